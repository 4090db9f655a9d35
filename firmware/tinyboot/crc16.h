/*
 * The CRC-16/ARC (reflected polynomial 0xA001) of the protocol, one byte at
 * a time in 23 cycles rather than a loop over its bits (about 70): the
 * software UART leaves the core one and a half bits for each byte of a
 * stream. For assembly sources (avr-gcc, C preprocessor).
 *
 * crc16_byte lo, hi, byte: the byte (a register from r16 up, which it
 * destroys) into the CRC register hi:lo; r0 is scratch.
 */
#ifndef TINYBOOT_CRC16_H
#define TINYBOOT_CRC16_H

.macro crc16_byte lo, hi, byte
    eor \lo, \byte
    mov r0, \lo
    swap r0
    eor r0, \lo
    mov \byte, r0
    lsr r0
    lsr r0
    eor r0, \byte
    mov \byte, r0
    lsr \byte
    eor \byte, r0
    andi \byte, 0x07
    mov r0, \lo
    mov \lo, \hi
    lsr \byte
    ror r0
    ror \byte
    mov \hi, r0
    eor \lo, \byte
    lsr r0
    ror \byte
    eor \hi, r0
    eor \lo, \byte
.endm

#endif
