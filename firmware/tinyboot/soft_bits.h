/*
 * The bit timing of the software UART, shared by uart_soft.S (beside a core)
 * and microboot.S (the ATtiny13's bootloader, core and UART in one file), so
 * that both time a bit, sample a byte and measure the rate alike. For
 * assembly sources, after <avr/io.h> and uart.h; the including file sets
 * UART_RX_LATENCY first.
 *
 * Build settings:
 *   UART_ONE_WIRE  0: two wires, RX on UART_RX_PIN and TX on UART_TX_PIN.
 *                  1: one wire, UART_PIN both ways.
 *   UART_RX_PIN, UART_TX_PIN, UART_PIN   bit numbers in port B (PB0, PB1,
 *                  PB1 by default).
 *   UART_MIN_BAUD  the lowest rate measured at the nominal clock.
 *
 * The rate is kept as the cycles of one bit, D = 4 n + r + BIT_CYCLES:
 * n (r3:r2) turns of a 4-cycle loop and r (bits 0 and 1 of r5) single
 * cycles. r4 is the shift register of the frame on its way in or out.
 */
#ifndef TINYBOOT_SOFT_BITS_H
#define TINYBOOT_SOFT_BITS_H

#ifndef UART_RX_LATENCY
#error "UART_RX_LATENCY must be set before soft_bits.h"
#endif

#ifndef UART_ONE_WIRE
#define UART_ONE_WIRE 0
#endif
#if UART_ONE_WIRE
#ifndef UART_PIN
#define UART_PIN 1
#endif
#define RX_PIN UART_PIN
#define TX_PIN UART_PIN
#else
#ifndef UART_RX_PIN
#define UART_RX_PIN 0
#endif
#ifndef UART_TX_PIN
#define UART_TX_PIN 1
#endif
#if UART_RX_PIN == UART_TX_PIN
#error "RX and TX on one pin: build with UART_ONE_WIRE=1 and UART_PIN"
#endif
#define RX_PIN UART_RX_PIN
#define TX_PIN UART_TX_PIN
#endif
#ifndef UART_MIN_BAUD
#define UART_MIN_BAUD 8000
#endif

#define PIN_IN _SFR_IO_ADDR(PINB)
#define PORT _SFR_IO_ADDR(PORTB)
#define DDR _SFR_IO_ADDR(DDRB)

/* Cycles of a bit's loop beyond the delay's 4 n + r: putting a bit on the
 * line takes 5 cycles on two wires and 7 on one (the pull-up and the driver
 * are switched in an order that never drives the line high); the receiving
 * loop is padded to the same length, so one D serves both directions. */
#if UART_ONE_WIRE
#define BIT_CYCLES 23
#else
#define BIT_CYCLES 21
#endif
/* The least n taken (D = 61 or 63 cycles): the core needs the time that
 * one and a half bits leave it for each byte. */
#define N_MIN 10
/* What uart_rx's first wait, 1.5 n turns of the 4-cycle loop, is short of:
 * it puts every sample in the middle of its bit when uart_rx starts
 * UART_RX_LATENCY cycles after the start bit's edge. */
#define RX_EARLY ((2 * UART_RX_LATENCY + 36 - 3 * BIT_CYCLES) / 8)

/* The password's first byte: bit 7 must be 0 and bit 6 1, so that its frame
 * ends with a falling edge at the start of bit 7, eight bit times after the
 * start bit's. FALLS is how many falling edges follow the start bit's. */
#if (PASSWORD_FIRST & 0xC0) != 0x40
#error "the password's first byte must lie in 0x40..0x7F for the rate measurement"
#endif
#define FALL_AT(i) (((PASSWORD_FIRST >> ((i) - 1)) & ~(PASSWORD_FIRST >> (i))) & 1)
#define FALLS (FALL_AT(1) + FALL_AT(2) + FALL_AT(3) + FALL_AT(4) + FALL_AT(5) + FALL_AT(6) + FALL_AT(7))

/* The measurement counts 8-cycle turns from the start bit's edge, one
 * turn a cycle of each of the eight bits, so that the count is D itself;
 * it gives up after the turns of eight bits at UART_MIN_BAUD. Its count c
 * comes out as c - C_MAX (the counter starts at -C_MAX and stops at 0).
 * The span of the eight bits is 8 c + FALLS - 1 cycles (the turns between
 * the loops are a cycle or two off 8), so D - BIT_CYCLES, rounded, is
 * c + (FALLS + 3) / 8 - BIT_CYCLES. */
#define C_MAX (F_CPU / UART_MIN_BAUD)
#define Y_ADD (C_MAX + (FALLS + 3) / 8 - BIT_CYCLES)

/* wait_bit and wait, the delays of every bit. */
.macro soft_delays
/* Waits 4 n + r + 11 cycles, from the rcall to the return. */
wait_bit:
    sbrc r5, 0
    rjmp .+0
    sbrc r5, 1
    lpm r24, Z                  ; 3 cycles; r25:r24 is set next
    movw r24, r2
/* Waits 4 r25:r24 + 6 cycles, from the rcall to the return (r25:r24 > 0). */
wait:
    sbiw r24, 1
    brne wait
    ret
.endm

/* Eight samples into r4, D cycles apart, the first 1.5 D after the start
 * bit's edge when this begins UART_RX_LATENCY cycles after it. */
.macro soft_rx_bits
    ldi r25, 8
    mov r0, r25
    movw r24, r2                ; 1.5 n turns, less the latency
    lsr r25
    ror r24
    add r24, r2
    adc r25, r3
#ifndef BREAK_SAMPLE_LATE
    sbiw r24, RX_EARLY
#else
    adiw r24, 39                ; each sample 156 cycles late: three
#endif
                                ; quarters of a bit at 38400 Bd, in the next
    rcall wait
    rjmp rx_sample
rx_bit:
    rcall wait_bit
    rjmp .+0
    nop
#if UART_ONE_WIRE
    rjmp .+0
#endif
rx_sample:
    clc
    sbic PIN_IN, RX_PIN
    sec
    ror r4
    dec r0
    brne rx_bit
.endm

/* The frame of r4 (start bit, data bits from the lowest, stop bit), each
 * bit D cycles. */
.macro soft_tx_bits
    ldi r25, 10
    mov r0, r25
    clc
tx_bit:
    brcs 1f
#if UART_ONE_WIRE
    cbi PORT, TX_PIN            ; pull-up off while still an input...
    sbi DDR, TX_PIN             ; ...then drive low
#else
    cbi PORT, TX_PIN
#endif
    rjmp 2f
1:
#if UART_ONE_WIRE
#ifndef BREAK_ONE_WIRE_DRIVES_HIGH
    cbi DDR, TX_PIN             ; release the line...
    sbi PORT, TX_PIN            ; ...then the pull-up on
#else
    sbi PORT, TX_PIN            ; a 1 driven high, against a host that
    sbi DDR, TX_PIN             ; may pull the line low at the same time
#endif
#else
    sbi PORT, TX_PIN
#endif
    nop
2:  rcall wait_bit
    sec                         ; what follows the data bits is the stop bit
    ror r4
    dec r0
    brne tx_bit
.endm

/* From the start bit's edge (r4: the falling edges to count): the count to
 * the edge at the start of bit 7, the rate set from it, then the end of bit
 * 7 awaited; m_fail (the including file's) when the count runs out, the
 * rate is too fast, or bit 7 does not end in time. */
.macro soft_count_edges
    ldi r24, lo8(-C_MAX)
    ldi r25, hi8(-C_MAX)
m_rise:
    adiw r24, 1
    breq m_fail
    rjmp .+0
    sbis PIN_IN, RX_PIN
    rjmp m_rise
m_fall:
    adiw r24, 1
    breq m_fail
    rjmp .+0
    sbic PIN_IN, RX_PIN
    rjmp m_fall
    dec r4
    brne m_rise
    subi r24, lo8(-(Y_ADD))     ; D - BIT_CYCLES = count + Y_ADD
    sbci r25, hi8(-(Y_ADD))
    mov r5, r24                 ; r in bits 0 and 1
    lsr r25
    ror r24
    lsr r25
    ror r24
    cpi r24, N_MIN              ; too fast to take
    cpc r25, r1
    brlo m_fail
    movw r2, r24
m_stop:                         ; bit 7 ends within 1.5 D (6 n cycles)
    sbiw r24, 1
    breq m_fail
    sbis PIN_IN, RX_PIN
    rjmp m_stop
.endm

#endif
