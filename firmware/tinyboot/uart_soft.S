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
#ifndef UART_RX_LATENCY
#define UART_RX_LATENCY 32
#endif
#ifndef UART_LATE_START
#define UART_LATE_START 30
#endif
#include "soft_bits.h"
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

    soft_delays

/* Eight samples, one in the middle of each data bit, D cycles apart and
 * the first 1.5 D after the start bit's edge. It returns at once after bit
 * 7 when that is high, else once the stop bit begins: the core then has
 * one bit time (one and a half) before the next start bit, of which its
 * longest path takes about 80 cycles. */
    .global uart_rx
uart_rx:
    soft_rx_bits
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
    soft_tx_bits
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
    soft_count_edges
    clc
    ret
m_quiet:
    set
#endif
m_fail:
    sec
    ret
