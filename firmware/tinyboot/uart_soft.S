/*
 * A software UART for the small bootloader on parts without a UART (the
 * ATtiny13 and ATtiny45): half duplex, 8N1, on port B, behind the interface
 * of uart.h.
 *
 * Build settings (the build passes them with -D):
 *   UART_ONE_WIRE  0: two wires, RX on UART_RX_PIN and TX on UART_TX_PIN.
 *                  1: one wire, UART_PIN both ways. It is an input with its
 *                  pull-up while the bootloader listens and is driven low
 *                  only for the 0 bits it sends: the host's TX joins it
 *                  through a resistor or a diode, so that either end can
 *                  pull the line low and neither ever drives it high.
 *   UART_RX_PIN, UART_TX_PIN, UART_PIN   bit numbers in port B (PB0, PB1,
 *                  PB1 by default).
 *   UART_RX_LATENCY  cycles from a start bit's edge to the first instruction
 *                  of uart_rx, the middle of what the core takes: it polls
 *                  uart_rx_ready about every 27 cycles (40 when its
 *                  millisecond comes), and its answer takes 14 more to
 *                  reach uart_rx, so uart_rx starts 14 to 54 cycles after
 *                  the edge; each sample is within 20 cycles of its bit's
 *                  middle.
 *   UART_MIN_BAUD  the lowest rate measured at the nominal clock (a slower
 *                  byte is not taken); the highest is set by the cycles a
 *                  bit needs (UART_MIN_BIT below).
 *   UART_LATE_START  a start bit that falls while the core takes its turn
 *                  between two calls of uart_measure (its tick, some 45
 *                  cycles from the last look at the idle line to the next)
 *                  is timed as if it had come about this many cycles before
 *                  the next call saw it low, in whole turns of the count
 *                  (8 cycles) less a cycle: 30 (31). Found for 6-cycle
 *                  turns (29) by putting the start bit at each cycle of the
 *                  turn in the simulated chip, where it takes the password
 *                  at 115200 Bd on the 8 MHz ATtiny45 wherever in the turn
 *                  its start bit falls; with 8-cycle turns the probe's
 *                  sweep still passes, and the bootloader's sweep passes
 *                  with or without the note (its turn was not found
 *                  there).
 *
 * The rate is kept as the cycles of one bit, D = 4 n + r + BIT_CYCLES:
 * n (r3:r2) turns of a 4-cycle loop and r (bits 0 and 1 of r5) single
 * cycles, so that a bit is timed to the cycle and no rounding grows over a
 * frame. r4 is the shift register of the frame on its way in or out.
 */
#include <avr/io.h>
#include "uart.h"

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
#ifndef UART_RX_LATENCY
#define UART_RX_LATENCY 32
#endif
#ifndef UART_MIN_BAUD
#define UART_MIN_BAUD 8000
#endif
#ifndef UART_LATE_START
#define UART_LATE_START 30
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
/* The count of a start bit that fell during the core's turn. */
#define C_LATE (C_MAX - (UART_LATE_START + 4) / 8)

#if !AUTOBAUD
#define FIXED_X ((F_CPU + BAUD / 2) / BAUD - BIT_CYCLES)
#if FIXED_X < 4 * N_MIN
#error "BAUD is too fast for the software UART at this F_CPU"
#endif
#endif

    .section .text.uart, "ax", @progbits

    .global uart_init
uart_init:
#if UART_ONE_WIRE
    sbi PORT, RX_PIN            ; an input with its pull-up: the line is idle
#else
    sbi PORT, TX_PIN            ; TX high, then an output: never a low glitch
    sbi DDR, TX_PIN
    sbi PORT, RX_PIN
#endif
#if !AUTOBAUD
    ldi r24, lo8(FIXED_X >> 2)
    ldi r25, hi8(FIXED_X >> 2)
    movw r2, r24
    ldi r24, FIXED_X & 3
    mov r5, r24
#endif
    ret

    .global uart_off
uart_off:
#if UART_ONE_WIRE
    cbi PORT, RX_PIN
#else
    cbi DDR, TX_PIN             ; an input with its pull-up, then without
    cbi PORT, TX_PIN
    cbi PORT, RX_PIN
#endif
    ret

/* A start bit is a low line, unless the last frame's stop bit was low
 * (bit 7 of r5): then only after the line has been high again. */
    .global uart_rx_ready
uart_rx_ready:
    sbic PIN_IN, RX_PIN
    rjmp 1f
    sbrc r5, 7
    rjmp 2f
    sec
    ret
1:  clt
    bld r5, 7
2:  clc
    ret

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

/* Eight samples, one in the middle of each data bit, D cycles apart and
 * the first 1.5 D after the start bit's edge. It returns at once after bit
 * 7 when that is high, else once the stop bit begins: the core then has
 * one bit time (one and a half) before the next start bit, of which its
 * longest path takes about 80 cycles. */
    .global uart_rx
uart_rx:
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
    sbrc r4, 7                  ; bit 7 high: the line stays high into the
    rjmp 2f                     ; stop bit, which is not waited for
    movw r24, r2                ; bit 7 low: until the stop bit begins,
1:  sbic PIN_IN, RX_PIN         ; at most 5 n cycles (1.25 D)
    rjmp 2f
    sbiw r24, 1
    brne 1b
    set                         ; the stop bit was low: a framing error;
    bld r5, 7                   ; the next start bit comes out of a high line
    sec
    rjmp 3f
2:  clc
3:  mov r24, r4
    set                         ; a reply waits for the stop bit
    bld r5, 6
    ret

/* The start bit, the data bits from the lowest and the stop bit, each D
 * cycles; it returns once the stop bit has lasted a whole bit. */
    .global uart_tx
uart_tx:
    mov r4, r24
    sbrs r5, 6
    rjmp 1f
    rcall wait_bit              ; a byte just received: its stop bit first
    rcall wait_bit              ; (on one wire the host's, which a start
    clt                         ; bit would cut short)
    bld r5, 6
1:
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
    ret

/* Times the password's first byte from the start bit's falling edge to
 * the one at the start of its bit 7, FALLS falling edges later, polling
 * the pin in turns of 8 cycles. The T flag says that the last call gave
 * up on an idle line (or that a byte was just received): a low line now is
 * a start bit that fell during the core's turn since, not a frame under
 * way whose next edges are inside the byte (timed from those, the
 * password's first byte would be taken from the middle of its frame and
 * the rest of the password lost). The core keeps T between the calls. */
    .global uart_measure
uart_measure:
#if AUTOBAUD
    ldi r24, FALLS
    mov r4, r24
    brtc m_idle
    clt
    sbic PIN_IN, RX_PIN         ; still idle: the start bit is to come
    rjmp m_start
    ldi r24, lo8(-C_LATE)       ; counted from before the core's turn
    ldi r25, hi8(-C_LATE)
    nop                         ; a cycle less: the middle of what works
    rjmp m_rise
m_idle:                         ; a start bit comes out of an idle line
    in r25, _SFR_IO_ADDR(MS_TIFR)
    sbrc r25, MS_FLAG
    rjmp m_fail
    sbis PIN_IN, RX_PIN
    rjmp m_idle
m_start:
    in r25, _SFR_IO_ADDR(MS_TIFR)
    sbrc r25, MS_FLAG
    rjmp m_quiet
    sbic PIN_IN, RX_PIN
    rjmp m_start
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
    clc
    ret
m_quiet:
    set
#endif
m_fail:
    sec
    ret
