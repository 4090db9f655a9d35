/*
 * Pieces that the small bootloaders' cores (tinyboot.S, softboot.S,
 * microboot.S) share word for word. For assembly sources; the including
 * file defines the registers (cmd), the constants (PAGE, LIMIT, VECTORS,
 * REPLY_OK), buffer and BUFFER_END, and send_done and send.
 */
#ifndef TINYBOOT_CORE_BITS_H
#define TINYBOOT_CORE_BITS_H

/* Version, buffer size, signature, size available (the code in r24):
 * constants, each answer in the table ending with its AA. */
.macro value_answer_body
    mov cmd, r24
    ldi ZL, lo8(answers)
    ldi ZH, hi8(answers)
1:  lpm r24, Z+
    cpi r24, REPLY_OK
    breq 2f
    tst cmd
    brne 1b
    rcall send
    rjmp 1b
2:  dec cmd
    brpl 1b
    rjmp send_done
.endm

/* (each including file checks that no byte of it reads as REPLY_OK) */
.macro answer_table
answers:
    .byte 0xA8, 3, 1, 0, REPLY_OK
    .byte 0xA8, 3, (PAGE >> 8), (PAGE & 0xFF), REPLY_OK
    .byte 0xA8, 4, SIGNATURE_0, SIGNATURE_1, SIGNATURE_2, REPLY_OK
    .byte 0xA8, 3, ((LIMIT >> 8) & 0xFF), (LIMIT & 0xFF), REPLY_OK
    .balign 2
.endm

/* The word in r24:r25, if it is an rjmp or an rcall, re-aimed from page 0
 * to VECTORS (T clear) or back (T set); on to `not_jump` when it is
 * neither. */
.macro reaim_word not_jump
    mov tmp, r25
    andi tmp, 0xE0
    cpi tmp, 0xC0
    brne \not_jump
    mov tmp, r25
    andi tmp, 0xF0
    brts 11f
    subi r24, lo8(VECTORS / 2)
    sbci r25, hi8(VECTORS / 2)
    rjmp 12f
11: subi r24, lo8(-(VECTORS / 2))
    sbci r25, hi8(-(VECTORS / 2))
12: andi r25, 0x0F
    or r25, tmp
.endm

/* Each word of the buffer that is an rjmp or an rcall, re-aimed from page
 * 0 to VECTORS (T clear) or back (T set). */
.macro reaim_buffer_routine
reaim_buffer:
    ldi XL, lo8(buffer)
1:  ld r24, X+
    ld r25, X
    reaim_word 2f
    st X, r25
    st -X, r24
    adiw XL, 1
2:  adiw XL, 1
    cpi XL, lo8(BUFFER_END)
    brne 1b
    ret
.endm

/* Page 0, which the programmer puts there with the bootloader: word 0
 * jumps to it, each other word i to word i of VECTORS. */
.macro page0_jumps
    .section .jump, "ax", @progbits
    .word JUMP_WORD
    .rept PAGE / 2 - 1
    .word VECTOR_JUMP
    .endr
.endm

#endif
