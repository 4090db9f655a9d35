/*
 * A probe of the software UART (firmware/tinyboot/uart_soft.S) on the
 * ATtiny13 or ATtiny45, linked with it as the bootloader's core is: timer 0
 * counts milliseconds in CTC mode, and the probe polls uart_rx_ready as the
 * core does, about every 15 cycles, and after each byte takes about as
 * long as the core's shortest path before it polls again.
 *
 * It measures the rate on the password's first byte, takes COUNT bytes
 * more (at line rate, with the CRC-16/ARC of each folded in as it comes, as
 * the core does), then sends them back, the CRC (low byte first) and '.',
 * or '!' in place of the '.' when a stop bit was low. A gap of 20 ms ends
 * the bytes early (or, before the first, starts the measurement again).
 */
#include <avr/io.h>
#include "crc16.h"
#include "uart.h"

#ifndef COUNT
#define COUNT 40
#endif
#define MS_TICKS (F_CPU / 64 / 1000)

#if defined(TIFR0)
#define TIFR_ TIFR0
#else
#define TIFR_ TIFR
#endif

    .section .text
    .global reset
reset:
    clr r1
    ldi r24, lo8(RAMEND)
    out _SFR_IO_ADDR(SPL), r24
#ifdef SPH
    ldi r24, hi8(RAMEND)
    out _SFR_IO_ADDR(SPH), r24
#endif
    ldi r24, 1 << WGM01
    out _SFR_IO_ADDR(TCCR0A), r24
    ldi r24, MS_TICKS - 1
    out _SFR_IO_ADDR(OCR0A), r24
    ldi r24, (1 << CS01) | (1 << CS00)
    out _SFR_IO_ADDR(TCCR0B), r24
    rcall uart_init
measure:
    ldi r24, 1 << OCF0A
    out _SFR_IO_ADDR(TIFR_), r24
#if AUTOBAUD
    rcall uart_measure
    brcs measure
#endif
    ldi r26, lo8(buffer)
    ldi r27, hi8(buffer)
    ldi r20, COUNT
    clr r22
    clr r23
    clr r18                     ; stop bits seen low
next:
    ldi r21, 20
poll:
    rcall uart_rx_ready
    brcs take
    in r25, _SFR_IO_ADDR(TIFR_)
    sbrs r25, OCF0A
    rjmp poll
    ldi r24, 1 << OCF0A
    out _SFR_IO_ADDR(TIFR_), r24
    dec r21
    brne poll
    cpi r20, COUNT              ; nothing came: measure again
    breq measure
    rjmp answer
take:
    rcall uart_rx
    rjmp .+0                    ; as long as the core's shortest path from
    rjmp .+0                    ; uart_rx to its next poll
    rjmp .+0
    rjmp .+0
    rjmp .+0
    adc r18, r1
    st X+, r24
    crc16_byte r22, r23, r24
    dec r20
    brne next
answer:
    mov r19, r26
    ldi r26, lo8(buffer)
1:  cp r26, r19
    breq 2f
    ld r24, X+
    rcall uart_tx
    rjmp 1b
2:  mov r24, r22
    rcall uart_tx
    mov r24, r23
    rcall uart_tx
    ldi r24, '.'
    tst r18
    breq 3f
    ldi r24, '!'
3:  rcall uart_tx
    rjmp measure

    .section .bss
buffer:
    .skip COUNT
