/*
 * An application for the ATtiny13 and ATtiny45 that says GREETING over and over through
 * the software UART at a fixed BAUD (firmware/tinyboot/uart_soft.S), on two
 * wires or one as that is built. Its start-up code begins in page 0, right
 * after the reset jump, and runs on into page 1, as a C program's does on
 * the parts whose vector table is shorter than a page.
 */
#include <avr/io.h>
#include "uart.h"

    .section .text
    .global reset
reset:
    rjmp start
start:
    clr r1
    ldi r24, lo8(RAMEND)
    out _SFR_IO_ADDR(SPL), r24
#ifdef SPH
    ldi r24, hi8(RAMEND)
    out _SFR_IO_ADDR(SPH), r24
#endif
    .rept 24                    /* on past the end of page 0 */
    nop
    .endr
    rcall uart_init
1:  ldi ZL, lo8(greeting)
    ldi ZH, hi8(greeting)
2:  lpm r24, Z+
    tst r24
    breq 1b
    rcall uart_tx
    rjmp 2b

greeting:
    .asciz GREETING
    .balign 2
