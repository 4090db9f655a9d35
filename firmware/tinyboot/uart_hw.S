/*
 * The line of the small bootloader on a part with a USART (the ATtiny2313):
 * the routines uart.h describes. With AUTOBAUD the host's rate is measured
 * on the RXD pin (PD0) with the receiver off, on the first byte of the
 * password, with timer 1 counting cycles: from the falling edge of its start
 * bit to that of its bit 7, eight bit times, which are 64 counts of
 * UBRR + 1 at double speed. The rest is the larger bootloader's measurement
 * (bootloader/bootloader.c explains the rounding and the tolerance).
 */
#include <avr/io.h>

#include "uart.h"

#define zero r1

#if AUTOBAUD
/* a falling edge between bit j - 1 and bit j of the byte (the start bit's
   own comes before) */
#define FALL(j) ((((PASSWORD_FIRST) >> ((j)-1)) & ~((PASSWORD_FIRST) >> (j))) & 1)
#define FALLS (FALL(1) + FALL(2) + FALL(3) + FALL(4) + FALL(5) + FALL(6) + FALL(7))
#if !FALL(7)
#error "the first byte of the password gives no measurable pattern: its bit 7 must be 0 and its bit 6 1"
#endif
/* the longest measurement: eight bit times at the lowest rate taken */
#define SPAN_LIMIT 60000
/* each end is seen up to 5 cycles late by the 6-cycle polling loops: this
   much (in 1/40 cycles) is allowed beyond the 2.5 % */
#define SPAN_SLACK 60
/* how long a start bit is waited for: about a millisecond */
#define START_WAIT (F_CPU / 1000)
#else
#define UBRR_1X ((F_CPU + 8 * BAUD) / (16 * BAUD) - 1)
#define UBRR_2X ((F_CPU + 4 * BAUD) / (8 * BAUD) - 1)
#define RATE_1X (F_CPU / (16 * (UBRR_1X + 1)))
#define RATE_2X (F_CPU / (8 * (UBRR_2X + 1)))
#define RATE_ERROR(r) ((r) > BAUD ? (r)-BAUD : BAUD - (r))
#if RATE_ERROR(RATE_2X) < RATE_ERROR(RATE_1X)
#define UBRR_VALUE UBRR_2X
#define UCSRA_VALUE _BV(U2X)
#else
#define UBRR_VALUE UBRR_1X
#define UCSRA_VALUE 0
#endif
#endif

#define IO(r) _SFR_IO_ADDR(r)

    .text
    .global uart_init, uart_measure, uart_rx_ready, uart_rx, uart_tx, uart_off

uart_init:
    sbi IO(PORTD), PD0 /* an unconnected line reads idle */
#if AUTOBAUD
    ldi r24, _BV(CS10)
    out IO(TCCR1B), r24
#else
    ldi r24, hi8(UBRR_VALUE)
    out IO(UBRRH), r24
    ldi r24, lo8(UBRR_VALUE)
    out IO(UBRRL), r24
    ldi r24, UCSRA_VALUE
    out IO(UCSRA), r24
    ldi r24, _BV(RXEN) | _BV(TXEN)
    out IO(UCSRB), r24
#endif
    ret

#if AUTOBAUD

/* Each wait for a level is bounded by OCF1A. The flags stay as `dec` left
   them through the polling loops (in, sbis, sbrs and rjmp change none). */
uart_measure:
    push r18
    push r19
    push r20
    push r21
    push r22
    push r23
    out IO(UCSRB), zero
    in r22, IO(TCNT1L)
    in r23, IO(TCNT1H)
    subi r22, lo8(-(START_WAIT))
    sbci r23, hi8(-(START_WAIT))
    out IO(OCR1AH), r23
    out IO(OCR1AL), r22
    ldi r24, _BV(OCF1A)
    out IO(TIFR), r24
    ldi r20, FALLS
    /* the line high, then a falling edge: a start bit */
1:  sbic IO(PIND), PD0
    rjmp 2f
    in r24, IO(TIFR)
    sbrs r24, OCF1A
    rjmp 1b
    rjmp 90f
2:  sbis IO(PIND), PD0
    rjmp 3f
    in r24, IO(TIFR)
    sbrs r24, OCF1A
    rjmp 2b
    rjmp 90f
3:  in r22, IO(TCNT1L)
    in r23, IO(TCNT1H)
    movw r24, r22
    subi r24, lo8(-(SPAN_LIMIT))
    sbci r25, hi8(-(SPAN_LIMIT))
    out IO(OCR1AH), r25
    out IO(OCR1AL), r24
    ldi r24, _BV(OCF1A)
    out IO(TIFR), r24
    subi r22, lo8(-32) /* the rounding */
    sbci r23, hi8(-32)
    /* the byte's other falling edges, the last one that of bit 7 */
4:  dec r20
5:  sbic IO(PIND), PD0
    rjmp 6f
    in r24, IO(TIFR)
    sbrs r24, OCF1A
    rjmp 5b
    rjmp 90f
6:  sbis IO(PIND), PD0
    rjmp 7f
    in r24, IO(TIFR)
    sbrs r24, OCF1A
    rjmp 6b
    rjmp 90f
7:  in r24, IO(TCNT1L)
    in r25, IO(TCNT1H)
    brne 4b
    /* From bit 7's edge to the next byte's start bit are two bit times (32
       cycles at 1 Mbaud): straight code until the receiver is on. */
    sub r24, r22
    sbc r25, r23
    movw r22, r24 /* the span less 32 */
    clr r21
    lsl r24
    rol r25
    rol r21
    sbrs r24, 7
    rjmp 8f
    /* an even count at double speed: single speed, half of it */
    out IO(UBRRH), r21
    out IO(UBRRL), r25
    out IO(UCSRA), zero
    rjmp 9f
8:  lsl r24
    rol r25
    rol r21
    out IO(UBRRH), r21
    out IO(UBRRL), r25
    ldi r24, _BV(U2X)
    out IO(UCSRA), r24
9:  ldi r24, _BV(RXEN) | _BV(TXEN)
    out IO(UCSRB), r24
    /* Close enough? The count's distance from its rounding, 40 times, is
       at most the count (2.5 %) and the slack. Below two counts the
       receive loop could not keep up with a stream. */
    cpi r22, 64
    cpc r23, zero
    brlo 80f
    mov r24, r22
    andi r24, 63
    subi r24, 32
    brpl 10f
    neg r24
10: mov r18, r24 /* 8 e */
    clr r19
    lsl r18
    rol r19
    lsl r18
    rol r19
    lsl r18
    rol r19
    movw r20, r18 /* 32 e */
    lsl r20
    rol r21
    lsl r20
    rol r21
    add r18, r20
    adc r19, r21
    movw r20, r22
    ori r20, 63
    subi r20, lo8(-(1 + SPAN_SLACK))
    sbci r21, hi8(-(1 + SPAN_SLACK))
    cp r20, r18
    cpc r21, r19
    brlo 80f
    clc
    rjmp 91f
80: out IO(UCSRB), zero
90: sec
91: pop r23
    pop r22
    pop r21
    pop r20
    pop r19
    pop r18
    ret
#else
uart_measure:
    clc
    ret
#endif

uart_rx_ready:
    clc
    sbic IO(UCSRA), RXC
    sec
    ret

/* FE and DOR belong to the byte at the head of the buffer: read first */
uart_rx:
    in r25, IO(UCSRA)
    in r24, IO(UDR)
    andi r25, _BV(FE) | _BV(DOR)
    neg r25 /* carry: not zero */
    ret

uart_tx:
    in r25, IO(UCSRA)
    andi r25, _BV(U2X)
    ori r25, _BV(TXC) /* clears TXC */
    out IO(UCSRA), r25
    out IO(UDR), r24
1:  sbis IO(UCSRA), TXC
    rjmp 1b
    ret

uart_off:
    out IO(UCSRB), zero
    ldi r24, _BV(TXC) /* clears TXC and U2X */
    out IO(UCSRA), r24
    out IO(UBRRH), zero
    out IO(UBRRL), zero
    cbi IO(PORTD), PD0
    out IO(TCCR1B), zero
    out IO(TCCR1A), zero
    out IO(TCNT1H), zero
    out IO(TCNT1L), zero
    out IO(OCR1AH), zero
    out IO(OCR1AL), zero
    ldi r24, _BV(OCF1A) | _BV(OCF1B) | _BV(TOV1) | _BV(ICF1)
    out IO(TIFR), r24
    ret
