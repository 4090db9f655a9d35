/*
 * avrload's bootloader for the ATtiny13 (1 KB of flash, 64 bytes of RAM,
 * 32-byte pages, no UART): the core and a software UART in one file, so
 * that both fit in 512 bytes. It speaks the wire protocol of the other
 * small bootloaders and keeps their virtual boot:
 *
 *   - Page 0 is the bootloader's: word 0 jumps to it, each other word i to
 *     word i of VECTORS, the page below it, which holds the application's
 *     page 0 with every rjmp and rcall re-aimed. Its first word, the
 *     application's reset jump, is left erased while an update runs and
 *     written after its last page, so a broken-off update never starts.
 *   - Verify compares page 0 with VECTORS turned back.
 *
 * What it leaves out, to fit: no 5 ms of quiet before an answer, no compare
 * of a page with the flash before it is written (every page is erased and
 * written), and a start bit that falls while the clock ticks is not timed
 * (that password is lost, the next one is measured). Every password is
 * measured afresh, so a rate is never kept from a byte that went wrong.
 *
 * Build settings as uart_soft.S: UART_ONE_WIRE, UART_RX_PIN, UART_TX_PIN,
 * UART_PIN (bits of port B).
 *
 * Registers: r1 zero; r2:r3 the bit time's 4-cycle turns, r5 its single
 * cycles (bits 0 and 1); r4 the UART's shift register.
 */
#include <avr/io.h>

#include "crc16.h"
#include "uart.h"

#ifndef BOOT_START
#error "BOOT_START (byte address where the bootloader begins) must be set by the build"
#endif
#ifndef BOOT_WAIT_MS
#define BOOT_WAIT_MS 1000
#endif
#ifndef PASSWORD_LENGTH
#error "PASSWORD_LENGTH and PASSWORD_BYTES (the password) must be set by the build"
#endif

/* Cycles from a start bit's edge to the first instruction of uart_rx: the
   receive loop looks at the pin every 16 cycles (some 30 when the clock
   ticks), and its way into uart_rx takes 5. */
#ifndef UART_RX_LATENCY
#define UART_RX_LATENCY 16
#endif
#include "soft_bits.h"

#define PAGE SPM_PAGESIZE
#define BUFFER_END (buffer + PAGE)
#define VECTORS (BOOT_START - PAGE)
#define LIMIT VECTORS
#define PASSWORD_AT (BOOT_START + 2)
#define ENTRY (PASSWORD_AT + ((PASSWORD_LENGTH + 1) & ~1))
#define JUMP_WORD (0xC000 | ((ENTRY / 2 - 1) & 0x0FFF))
#define ON_TO_PAGE1 (0xC000 | ((PAGE / 2 - BOOT_START / 2 - 1) & 0x0FFF))
#define VECTOR_JUMP (0xC000 | ((VECTORS / 2 - 1) & 0x0FFF))

#if BOOT_START % PAGE != 0 || BOOT_START > FLASHEND
#error "BOOT_START must be a page boundary inside the flash"
#endif
#if (PASSWORD_AT & 0xFF) + PASSWORD_LENGTH > 0xFF
#error "the password must not cross a 256-byte boundary of the flash"
#endif

/* Timer 0 runs free at clk/64: its compare flag comes every 16384 cycles
   (1.71 ms at 9.6 MHz); a wait of n ticks lasts n - 1 to n of them. */
#define TICKS(ms) (((ms) * (F_CPU / 1000) + 16383) / 16384 + 1)
#define STREAM_GAP TICKS(40)
#define SESSION TICKS(3000)
#define WAKE_UP TICKS(BOOT_WAIT_MS)

#define BYTE_ESCAPE 0xA5
#define BYTE_COMMAND 0xA6
#define REPLY_NOT_IMPLEMENTED 0xA7
#define REPLY_BLOCK_ACCEPTED 0xA9
#define REPLY_OK 0xAA
#define REPLY_ERROR 0xAB

#if defined(SELFPRGEN)
#define SPM_ENABLE SELFPRGEN
#else
#define SPM_ENABLE SPMEN
#endif

#define zero r1
#define crc_lo r6
#define crc_hi r7
#define reset_lo r8 /* the application's reset jump, re-aimed; reset_hi 0: none this stream */
#define reset_hi r9
#define tmp r16
#define arg r17
#define fault r18
#define cmd r22
#define base_lo r20
#define base_hi r21
/* X: RAM (XH 0), Y: ticks until the application starts, Z: flash */

/* after the settings and registers above, which its pieces use */
#include "core_bits.h"

    .section .bss
buffer: .skip PAGE

    page0_jumps

    .text
here:
    .word ON_TO_PAGE1
password:
    .byte PASSWORD_BYTES
    .org ENTRY - BOOT_START
    .global reset_entry
reset_entry:
    ldi YL, lo8(WAKE_UP)
    ldi YH, hi8(WAKE_UP)
/* Back to waiting for the password, from anywhere (a frame left
   unfinished, a finish without application, a session gone quiet). */
restart:
    clr zero
    ldi tmp, lo8(RAMEND)
    out _SFR_IO_ADDR(SPL), tmp
    ldi tmp, _BV(CS01) | _BV(CS00)
    out _SFR_IO_ADDR(TCCR0B), tmp
    clr XH
#if UART_ONE_WIRE
    sbi PORT, RX_PIN
#else
    sbi PORT, TX_PIN            ; high, then an output: never a low glitch
    sbi DDR, TX_PIN
    sbi PORT, RX_PIN
#endif
listen:
    rcall measure
    brcc 1f
    rcall tick
    rjmp listen
1:  ldi ZL, lo8(PASSWORD_AT + 1) /* the measured byte was the first */
    ldi ZH, hi8(PASSWORD_AT + 1)
2:  cpi ZL, lo8(PASSWORD_AT + PASSWORD_LENGTH)
    breq connected
    rcall receive_frame
    brcs listen
    lpm r0, Z+
    cp r24, r0
    breq 2b
    rjmp listen
connected:
    clr crc_lo
    clr crc_hi
    ldi r24, REPLY_OK
send_done:
    rcall send
/* Between commands: bytes other than a command's are dropped. */
session:
    ldi YL, lo8(SESSION)
    ldi YH, hi8(SESSION)
1:  rcall receive_frame
    brcs 1b
    cpi r24, BYTE_COMMAND
    brne 1b
    rcall frame_byte
    cpi r24, 4
    brsh 3f
    rjmp value_answer
3:  breq program_stream
    cpi r24, 6
    breq check_crc
    cpi r24, 7
    breq verify_stream
    cpi r24, 5
    brne 2f
    rcall start_if_present
    rjmp restart
2:  ldi r24, REPLY_NOT_IMPLEMENTED
    rjmp send_done

/* A6 04: pages from address 0 up, each answered A9 once written. */
program_stream:
    clr fault
    clr base_lo
    clr base_hi
    clr reset_hi
1:  ldi XL, lo8(buffer)
2:  rcall stream_byte
    brcs 5f
    st X+, r24
    cpi XL, lo8(BUFFER_END)
    brne 2b
    rcall page_done
    brne answer
    ldi r24, REPLY_BLOCK_ACCEPTED
    rcall send
    subi base_lo, lo8(-PAGE)
    sbci base_hi, hi8(-PAGE)
    rjmp 1b
5:  cpi XL, lo8(buffer)
    breq 7f
    ldi r24, 0xFF
6:  st X+, r24
    cpi XL, lo8(BUFFER_END)
    brne 6b
    rcall page_done
7:  tst fault
    brne answer
#ifndef BREAK_NO_RESET_SAVE
    /* the reset jump into its erased word, last */
    tst reset_hi
    breq answer
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
    movw r0, reset_lo
    ldi tmp, _BV(SPM_ENABLE)
    rcall do_spm
    clr zero
    ldi tmp, _BV(PGWRT) | _BV(SPM_ENABLE)
    rcall do_spm
#endif
    rjmp answer

check_crc:
    rcall frame_byte
    rcall frame_byte
    /* the host's CRC folded in leaves 0 */
    mov fault, crc_lo
    or fault, crc_hi
    clr crc_lo
    clr crc_hi
answer:
    ldi r24, REPLY_OK
    tst fault
    breq 1f
    ldi r24, REPLY_ERROR
1:  rjmp send_done

/* A6 07: AA, then the stream against the flash, page 0 against VECTORS
   turned back (in the buffer); nothing from VECTORS on is the
   application's. */
verify_stream:
    clr fault
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
    ldi XL, lo8(buffer)
1:  lpm r0, Z+
    st X+, r0
    cpi XL, lo8(BUFFER_END)
    brne 1b
    set
    rcall reaim_buffer
    ldi r24, REPLY_OK
    rcall send
    clr ZL
    clr ZH
    ldi XL, lo8(buffer)
2:  rcall stream_byte
    brcs answer
    lpm r0, Z+
    cpi XL, lo8(BUFFER_END)
    breq 3f
    ld r0, X+
3:  cpse r0, r24
    ser fault
    cpi ZL, lo8(LIMIT + 1)
    ldi tmp, hi8(LIMIT + 1)
    cpc ZH, tmp
    brlo 2b
    ser fault
    rjmp 2b

/* Version, buffer size, signature, size available, each answer in the
   table ending with its AA. */
value_answer:
    value_answer_body

/* The next data byte of a stream (r24, carry clear); carry set at the end
   pair. A silent host ends the session. */
stream_byte:
    rcall frame_byte
    cpi r24, BYTE_ESCAPE
    brne 1f
    rcall frame_byte
    cpi r24, 0xFF
    breq 2f
    cpi r24, BYTE_ESCAPE
    breq 1f
    ser fault /* a damaged escape */
1:  clc
    ret
2:  sec
    ret

/* The next byte of a frame: a host silent for 40 ms ends the session. */
frame_byte:
    rcall receive_frame
    brcs 9f
    ret
9:  rjmp restart

/* A page is in the buffer: into the flash at base (the host's page 0 at
   VECTORS, re-aimed, without its reset jump), erased, written and read
   back. The Z flag clear when anything was wrong: a line fault, a page at
   or past VECTORS, a failed write. */
page_done:
    cpi base_lo, lo8(LIMIT)
    ldi tmp, hi8(LIMIT)
    cpc base_hi, tmp
    brsh failed
    tst fault
    brne 9f
    movw ZL, base_lo
    sbiw ZL, 0
    brne 2f
#ifndef BREAK_NO_WORD0_PATCH
    clt
    rcall reaim_buffer
    ldi XL, lo8(buffer)
    ld reset_lo, X+
    ld reset_hi, X
    /* only an rjmp can be started from elsewhere */
    mov tmp, reset_hi
    andi tmp, 0xF0
    cpi tmp, 0xC0
    brne failed
    ser tmp
    st X, tmp
    st -X, tmp
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
#endif
2:  ldi tmp, _BV(PGERS) | _BV(SPM_ENABLE)
    rcall do_spm
    ldi XL, lo8(buffer)
3:  ld r0, X+
    ld r1, X+
    ldi tmp, _BV(SPM_ENABLE)
    rcall do_spm
    adiw ZL, 2
    cpi XL, lo8(BUFFER_END)
    brne 3b
    clr zero
    sbiw ZL, PAGE
    ldi tmp, _BV(PGWRT) | _BV(SPM_ENABLE)
    rcall do_spm
    ldi XL, lo8(buffer)
4:  lpm r0, Z+
    ld r24, X+
    cpse r0, r24
failed:
    ser fault
    cpi XL, lo8(BUFFER_END)
    brne 4b
    tst fault
9:  ret

/* Each rjmp and rcall of the buffer re-aimed from page 0 to VECTORS (T
   clear) or back (T set). */
    reaim_buffer_routine

/* SPM with the command in tmp at Z; the CPU stands still through an erase
   or a write. */
do_spm:
    out _SFR_IO_ADDR(SPMCSR), tmp
    spm
    ret

/* A tick passed: carry set. After the wake-up window, or once a session
   has gone quiet, the application starts. */
tick:
    wdr
    in tmp, _SFR_IO_ADDR(TIFR0)
    clc
    sbrs tmp, OCF0A
    ret
    out _SFR_IO_ADDR(TIFR0), tmp
    sbiw YL, 1
    brne 1f
    rcall start_if_present
1:  sec
    ret

/* The application, if its reset jump is there, with the pins as after a
   reset and timer 0 stopped (its count and flag as they were). */
start_if_present:
    ldi ZL, lo8(VECTORS + 1)
    ldi ZH, hi8(VECTORS + 1)
    lpm r24, Z
    andi r24, 0xF0
    cpi r24, 0xC0
    brne 1f
#if UART_ONE_WIRE
    cbi PORT, RX_PIN
#else
    cbi DDR, TX_PIN
    cbi PORT, TX_PIN
    cbi PORT, RX_PIN
#endif
    out _SFR_IO_ADDR(TCCR0B), zero
    .word 0xC000 | (((VECTORS - BOOT_START - (. - here)) / 2 - 1) & 0x0FFF)
1:  ret

/* The next byte inside a frame (r24, carry clear), or carry set after 40
   ms without one. Every byte goes into the CRC; a line fault sets
   `fault`. */
receive_frame:
    ldi arg, STREAM_GAP
1:  sbis PIN_IN, RX_PIN
    rjmp 2f
    rcall tick
    brcc 1b
    dec arg
    brne 1b
    ret
2:  rcall uart_rx
    brcc 3f
    ser fault
3:  mov r25, r24
    crc16_byte crc_lo, crc_hi, r25
    clc
    ret

    soft_delays

/* Eight samples, D apart, the first 1.5 D after the start bit's edge. It
   returns at once after bit 7 when that is high, else once the stop bit
   begins; carry set when it never does. */
uart_rx:
    soft_rx_bits
    clc
    sbrc r4, 7
    rjmp 2f                     ; the line stays high into the stop bit
    movw r24, r2
1:  sbic PIN_IN, RX_PIN
    rjmp 2f                     ; carry still clear: no borrow below
    sbiw r24, 1
    brne 1b
    sec                         ; the stop bit was low
2:  mov r24, r4
    ret

/* A bit of idle line, so that a host's stop bit has ended, then the start
   bit, the data bits from the lowest and the stop bit. */
send:
    mov r4, r24
    rcall wait_bit
    soft_tx_bits
    ret

/* Times the password's first byte from its start bit's falling edge to the
   one at the start of its bit 7, polling in 8-cycle turns (so the count is
   D); gives up when the clock ticks first. A line that is low already is
   timed from here: the byte under way is not taken, or the password's next
   bytes do not match, and the next password is measured. Carry
   clear: the rate is set, and bit 7 has ended. */
measure:
    ldi r24, FALLS
    mov r4, r24
m_start:
    in r25, _SFR_IO_ADDR(TIFR0)
    sbrc r25, OCF0A
    rjmp m_fail
    sbic PIN_IN, RX_PIN
    rjmp m_start
    soft_count_edges
    clc
    ret
m_fail:
    sec
    ret

    answer_table
#if ((LIMIT >> 8) & 0xFF) == REPLY_OK || (LIMIT & 0xFF) == REPLY_OK || (PAGE >> 8) == REPLY_OK || (PAGE & 0xFF) == REPLY_OK
#error "an answer byte would read as its end"
#endif
