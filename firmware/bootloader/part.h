/*
 * What differs between the parts the bootloader is built for: where the
 * NRWW section and the boot size fuses are, and, on the older ATmega8, 16
 * and 32, the names and places of their registers.
 *
 * bootloader.c is written with the register names of the ATmega168, 328P and
 * 644 (USART0, timer 0 in CTC mode, SPMCSR, EEPE). On the older parts the
 * same names stand for their registers here: the one USART without the 0,
 * UBRRH shared with UCSRC (URSEL tells them apart), SPMCR, WDTCR, EEWE, one
 * TIFR for all timers, and timer 2 as the millisecond timer (timer 0 there
 * has no compare unit on the ATmega8).
 */
#ifndef AVRLOAD_PART_H
#define AVRLOAD_PART_H

#include <avr/io.h>

/* NRWW_START: the CPU halts while a page at or above it is erased or
   written. FUSE_BOOTSZ: the fuse byte that holds BOOTSZ. BOOTSZ_UNIT: the
   boot section of BOOTSZ = 11, in bytes. */
#if defined(__AVR_ATmega328P__)
#define NRWW_START 0x7000UL
#define FUSE_BOOTSZ GET_HIGH_FUSE_BITS
#define BOOTSZ_UNIT 512UL
#elif defined(__AVR_ATmega644__)
#define NRWW_START 0xE000UL
#define FUSE_BOOTSZ GET_HIGH_FUSE_BITS
#define BOOTSZ_UNIT 1024UL
#elif defined(__AVR_ATmega168__)
#define NRWW_START 0x3800UL
#define FUSE_BOOTSZ GET_EXTENDED_FUSE_BITS
#define BOOTSZ_UNIT 256UL
#elif defined(__AVR_ATmega8__)
#define NRWW_START 0x1800UL
#define FUSE_BOOTSZ GET_HIGH_FUSE_BITS
#define BOOTSZ_UNIT 256UL
#define OLDER_MEGA 1
#elif defined(__AVR_ATmega16__)
#define NRWW_START 0x3800UL
#define FUSE_BOOTSZ GET_HIGH_FUSE_BITS
#define BOOTSZ_UNIT 256UL
#define OLDER_MEGA 1
#elif defined(__AVR_ATmega32__)
#define NRWW_START 0x7000UL
#define FUSE_BOOTSZ GET_HIGH_FUSE_BITS
#define BOOTSZ_UNIT 512UL
#define OLDER_MEGA 1
#else
#error "no layout for this part"
#endif

#ifdef OLDER_MEGA
#define UCSR0A UCSRA
#define UCSR0B UCSRB
#define UDR0 UDR
#define UBRR0L UBRRL
#define UBRR0H UBRRH
#define RXC0 RXC
#define TXC0 TXC
#define U2X0 U2X
#define FE0 FE
#define DOR0 DOR
#define RXEN0 RXEN
#define TXEN0 TXEN
/* UCSRC shares its address with UBRRH: URSEL set writes UCSRC. */
#define UART_8N1() (UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0))
#define SET_UBRR(value) (UBRRH = (uint8_t)((value) >> 8), UBRRL = (uint8_t)(value))
#define SPMCSR SPMCR
#define WDTCSR WDTCR
#ifndef WDCE
#define WDCE WDTOE /* its name on the ATmega16 and 32 */
#endif
#define EEPE EEWE
#define EEMPE EEMWE
#define TIFR1 TIFR
#define MS_TIFR TIFR
#define MS_FLAG OCF2
/* CTC at clk/64 */
#define MS_TIMER_START(top) (OCR2 = (top), TCCR2 = _BV(WGM21) | _BV(CS22))
#define MS_TIMER_STOP() (TCCR2 = 0, OCR2 = 0, TCNT2 = 0)
/* timer 1's registers lie from OCR1BL up to TCCR1A here */
#define TIMER1_FIRST OCR1BL
#define TIMER1_LAST TCCR1A
#else
#define UART_8N1() (UCSR0C = _BV(UCSZ01) | _BV(UCSZ00))
#define SET_UBRR(value) (UBRR0 = (value))
#define MS_TIFR TIFR0
#define MS_FLAG OCF0A
#define MS_TIMER_START(top) (OCR0A = (top), TCCR0A = _BV(WGM01), TCCR0B = _BV(CS01) | _BV(CS00))
#define MS_TIMER_STOP() (TCCR0B = 0, TCCR0A = 0, OCR0A = 0, TCNT0 = 0)
#define TIMER1_FIRST TCCR1A
#define TIMER1_LAST OCR1BH
#endif

/* The timer flags lie beyond the reach of SBIS on the older parts: there the
   test of the measurement's bound takes a cycle more. In the rate
   measurement's inline assembly (the wait for the idle line); skips the
   next instruction when the flag is set. */
#ifndef OLDER_MEGA
#define SKIP_IF_TIMER_FLAG "sbis %[tifr], %[ocf]\n\t"
#else
#define SKIP_IF_TIMER_FLAG "in __tmp_reg__, %[tifr]\n\tsbrs __tmp_reg__, %[ocf]\n\t"
#endif

/* In the flash work's inline assembly, between two steps: skips the next
   instruction when a byte waits in the receiver. UCSR0A lies beyond the
   I/O space on the newer parts (LDS into the scratch register %[t]), UCSRA
   within it on the older ones. RECEIVER_OPERANDS names it for either. */
#ifndef OLDER_MEGA
#define SKIP_IF_RECEIVED "lds %[t], %[ucsra]\n\tsbrs %[t], %[rxc]\n\t"
#define RECEIVER_OPERANDS [ucsra] "n"(_SFR_MEM_ADDR(UCSR0A)), [rxc] "I"(RXC0)
#else
#define SKIP_IF_RECEIVED "sbis %[ucsra], %[rxc]\n\t"
#define RECEIVER_OPERANDS [ucsra] "I"(_SFR_IO_ADDR(UCSR0A)), [rxc] "I"(RXC0)
#endif

/* The ATmega8 has no JMP: Z = 0 and IJMP reach the whole flash. */
#ifdef __AVR_HAVE_JMP_CALL__
#define JUMP_TO_ZERO "jmp 0"
#else
#define JUMP_TO_ZERO "clr r30\n\tclr r31\n\tijmp"
#endif

#endif
