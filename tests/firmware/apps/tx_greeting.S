/*
 * A small application for the ATtiny13 that says GREETING over and over on
 * PB1 at a fixed BAUD, sending only (it must fit beside the bootloader).
 * Its start-up code begins in page 0, right after the reset jump and an
 * interrupt vector, and runs on into page 1, as a C program's does.
 */
#include <avr/io.h>

#define BIT_DELAY ((F_CPU / BAUD - 12) / 4)

    .section .text
    .global reset
reset:
    rjmp start
    rjmp start                  /* INT0: re-aimed with the reset jump */
start:
    ldi r24, lo8(RAMEND)
    out _SFR_IO_ADDR(SPL), r24
    .rept 14                    /* on past the end of page 0 */
    nop
    .endr
    sbi _SFR_IO_ADDR(PORTB), 1
    sbi _SFR_IO_ADDR(DDRB), 1
1:  ldi ZL, lo8(greeting)
    ldi ZH, hi8(greeting)
2:  lpm r24, Z+
    tst r24
    breq 1b
    rcall send
    rjmp 2b

/* start bit, eight data bits from the lowest, stop bit */
send:
    ldi r25, 10
    clc
3:  brcs 4f
    cbi _SFR_IO_ADDR(PORTB), 1
    rjmp 5f
4:  sbi _SFR_IO_ADDR(PORTB), 1
    nop
5:  ldi r26, lo8(BIT_DELAY)
    ldi r27, hi8(BIT_DELAY)
6:  sbiw r26, 1
    brne 6b
    sec
    ror r24
    dec r25
    brne 3b
    ret

greeting:
    .asciz GREETING
    .balign 2
