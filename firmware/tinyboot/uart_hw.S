/*
 * The line of the small bootloader on a part with a USART (the ATtiny2313):
 * the routines uart.h describes. With AUTOBAUD the host's rate is measured
 * on the RXD pin (PD0) with the receiver off, on the first byte of the
 * password, with timer 1 counting cycles: from the falling edge of its start
 * bit to that of its bit 7, eight bit times, which are 64 counts of
 * UBRR + 1 at double speed, as in the larger bootloader
 * (bootloader/bootloader.c), which also checks each edge and the rate's
 * tolerance; this one takes any byte with PASSWORD_FIRST's number of falling
 * edges, and a rate off the host's shows itself in framing errors, which
 * make the core measure again.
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
/* The edges are timed on timer 1, restarted at the start bit's: the span
   to bit 7's is read straight off it. Each wait for a level is bounded: by
   the core's millisecond flag until the start bit, by timer 1's overflow
   (4 ms at 16 MHz) inside the byte. The flags stay as `dec` left them
   through the polling loops (in, sbis, sbrs and rjmp change none). */
uart_measure:
    out IO(UCSRB), zero
    ldi r25, FALLS
    /* the line high, then a falling edge: a start bit */
1:  sbic IO(PIND), PD0
    rjmp 2f
    in r24, IO(TIFR)
    sbrs r24, MS_FLAG
    rjmp 1b
    rjmp 90f
2:  sbis IO(PIND), PD0
    rjmp 3f
    in r24, IO(TIFR)
    sbrs r24, MS_FLAG
    rjmp 2b
    rjmp 90f
3:  out IO(TCNT1H), zero
    out IO(TCNT1L), zero
    ldi r24, _BV(TOV1)
    out IO(TIFR), r24
    /* the byte's other falling edges, the last one that of bit 7 */
4:  dec r25
5:  sbic IO(PIND), PD0
    rjmp 6f
    in r24, IO(TIFR)
    sbrs r24, TOV1
    rjmp 5b
    rjmp 90f
6:  sbis IO(PIND), PD0
    rjmp 7f
    in r24, IO(TIFR)
    sbrs r24, TOV1
    rjmp 6b
    rjmp 90f
7:  brne 4b
    /* From bit 7's edge to the next byte's start bit are two bit times (32
       cycles at 1 Mbaud): straight code until the receiver is on. UBRR + 1
       at double speed is the span / 64, rounded: (span - 32) >> 6. */
    in r24, IO(TCNT1L)
    in r25, IO(TCNT1H)
    sbiw r24, 32
    clr r0
    lsl r24
    rol r25
    rol r0
    lsl r24
    rol r25
    rol r0
    ldi r24, _BV(U2X)
    /* an even count at double speed: single speed, half of it */
    sbrs r25, 0
    rjmp 8f
    lsr r0
    ror r25
    clr r24
8:  out IO(UBRRH), r0
    out IO(UBRRL), r25
    out IO(UCSRA), r24
    ldi r24, _BV(RXEN) | _BV(TXEN)
    out IO(UCSRB), r24
    clc
    ret
90: sec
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
    out IO(TCNT1H), zero
    out IO(TCNT1L), zero
    ldi r24, _BV(TOV1)
    out IO(TIFR), r24
    ret
