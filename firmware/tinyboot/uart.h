/*
 * The line of the small bootloader: what its core (tinyboot.S) expects of
 * the UART module that is linked with it. uart_hw.S drives the USART of the
 * ATtiny2313; a software UART for the parts without one (ATtiny13, ATtiny45)
 * provides the same symbols and keeps the same rules.
 *
 * Included by assembly sources only (avr-gcc, C preprocessor), after
 * <avr/io.h>. The build defines F_CPU (Hz), PASSWORD_FIRST (the first byte
 * of the wake-up password, for the rate measurement) and, for a fixed-rate
 * build, AUTOBAUD=0 and BAUD.
 *
 * Registers
 *   r1       always 0 (the core's zero register); the UART may rely on it.
 *   r2..r5   the UART's own: the core never touches them (a software UART
 *            keeps its bit time there; uart_hw.S uses none of them).
 *   r0, r24, r25 and SREG: any routine may clobber them. Every other
 *            register is kept. Arguments and results go in r24; the carry
 *            flag says success (clear) or failure (set).
 *   The stack is set; a routine may push and rcall (RAM is 128 bytes on the
 *   ATtiny2313 and 64 on the ATtiny13: a few bytes at most).
 *
 * Timers
 *   Timer 0 is the core's clock (tinyboot.S: CTC, a millisecond;
 *   softboot.S: running free at clk/64, 16384 cycles), compare flag OCF0A
 *   in TIFR (TIFR0 on the ATtiny13/45), which the core polls and clears.
 *   The UART may read that flag (never clear it) to bound its own waits;
 *   every other timer is the UART's.
 *
 * Routines (each entered by rcall)
 *   uart_init      Sets the pins and the UART up after a reset: the TXD pin
 *                  drives an idle line, the RXD pin reads the host (with its
 *                  pull-up). With AUTOBAUD the receiver stays off until
 *                  uart_measure has set a rate; a fixed-rate build is ready
 *                  to receive.
 *   uart_measure   Waits for a start bit until the core's millisecond flag
 *                  is (or already was) set, then times that byte, which is
 *                  taken only when it is PASSWORD_FIRST (its frame's edges
 *                  where that byte has them) at a plausible rate. Carry
 *                  clear: the rate is set and the receiver is on in time to
 *                  take the rest of the same password. Carry set: no start
 *                  bit came, or the byte was not taken; the receiver is off.
 *                  Once a start bit came it returns within one frame time of
 *                  the lowest rate it takes (a few ms), also on a line held
 *                  low. A start bit that falls after it gave up on an idle
 *                  line, while the core ticks, is taken by the next call,
 *                  which the core makes at once (with the T flag as this
 *                  call left it: the software UART keeps its note there).
 *   uart_rx_ready  Does not wait. Carry set: a byte is coming or waiting, so
 *                  uart_rx takes it without missing any of it (for the
 *                  USART: RXC; for a software UART: the line is low, a start
 *                  bit). While the core waits for a byte it calls this
 *                  about every 30 cycles (its receive loop, with the look at
 *                  the millisecond flag) and calls uart_rx at once.
 *   uart_rx        Called after uart_rx_ready said yes: the byte in r24.
 *                  Carry set: a framing error or an overrun (the byte in r24
 *                  is then not to be trusted). The software UART returns in
 *                  the middle of the byte's bit 7 when that is 1, else once
 *                  the stop bit begins: the core's longest path from there
 *                  to its next poll (about 80 cycles) must stay within a
 *                  bit time at its highest rate.
 *   uart_tx        Sends r24 and returns when its stop bit has left the
 *                  line (a reply is complete when uart_tx returns, and the
 *                  application can take an idle line over).
 *   uart_off       Puts the UART, its pins and its timers back as a reset
 *                  leaves them, just before the application starts.
 *
 * The core writes flash only while no byte can be on its way (the host
 * waits for the answer to each page), and the CPU is halted through every
 * erase and write on these parts: the UART needs no buffering beyond its
 * hardware.
 */
#ifndef TINYBOOT_UART_H
#define TINYBOOT_UART_H

#ifndef PASSWORD_FIRST
#error "PASSWORD_FIRST (the first byte of the password) must be defined by the build"
#endif
#ifndef F_CPU
#error "F_CPU must be defined by the build"
#endif
#ifndef AUTOBAUD
#define AUTOBAUD 1
#endif

/* A part without a USART runs the software UART, which leaves the core
   one bit time for each byte of a stream (see uart_rx): the core then takes
   the faster of its two ways where the other costs flash. */
#if !defined(UDR) && !defined(UDR0)
#define UART_SOFT 1
#else
#define UART_SOFT 0
#endif

/* The core's millisecond flag, as the UART may read it. */
#if defined(TIFR0)
#define MS_TIFR TIFR0
#else
#define MS_TIFR TIFR
#endif
#define MS_FLAG OCF0A

#endif
