/*
 * avrload's compact bootloader for the parts with the software UART (the
 * ATtiny45, with uart_soft.S), written to fit in 1 KB with it. It speaks
 * the same wire protocol and keeps the same virtual boot as tinyboot.S (the
 * ATtiny2313's core):
 *
 *   - Page 0 is the bootloader's and is never erased or written by it:
 *     word 0 jumps to the bootloader, each other word i to word i of the
 *     page just below it (VECTORS). Whatever a reset cuts short, the next
 *     reset starts the bootloader, which listens before anything else.
 *   - The host's page 0 goes to VECTORS, each rjmp and rcall in it re-aimed
 *     at its new place. Its word 0, the application's reset jump, is the
 *     mark that an application is there: written 0 before the first page
 *     of an update changes, and put back after the last one, so a
 *     broken-off update never starts.
 *   - Verify compares page 0 with VECTORS turned back; the CRC covers what
 *     was sent.
 *
 * Stop-and-wait: the buffer it reports is one page, so the host waits for
 * A9 after every page and no byte is on its way while the CPU stands still
 * for an erase or a write. The page is compared with the flash first (an
 * equal page is neither erased nor written) and read back after.
 *
 * Registers: r1 zero; r2..r5 the UART's; r0, r24, r25 scratch of every call.
 */
#include <avr/io.h>

#include "crc16.h"
#include "uart.h"

#define send uart_tx

#ifndef BOOT_START
#error "BOOT_START (byte address where the bootloader begins) must be set by the build"
#endif
#ifndef BOOT_WAIT_MS
#define BOOT_WAIT_MS 1000
#endif
#ifndef PASSWORD_LENGTH
#error "PASSWORD_LENGTH and PASSWORD_BYTES (the password) must be set by the build"
#endif

#define PAGE SPM_PAGESIZE
#define BUFFER_END (buffer + PAGE)
/* the application's page 0, relocated */
#define VECTORS (BOOT_START - PAGE)
/* What the host may write: everything below it. */
#define LIMIT VECTORS
/* The password follows the bootloader's first word; word 0 jumps past both
   to reset_entry (rjmp wraps). */
#define PASSWORD_AT (BOOT_START + 2)
#define ENTRY (PASSWORD_AT + ((PASSWORD_LENGTH + 1) & ~1))
#define JUMP_WORD (0xC000 | ((ENTRY / 2 - 1) & 0x0FFF))
/* The first word of the bootloader: where the application's page 0 goes on
   past the end of VECTORS, into its page 1 (the vector tables of these
   parts are shorter than a page, and a C application's start-up code
   follows them in page 0). */
#define ON_TO_PAGE1 (0xC000 | ((PAGE / 2 - BOOT_START / 2 - 1) & 0x0FFF))
#define VECTOR_JUMP (0xC000 | ((VECTORS / 2 - 1) & 0x0FFF))

#if BOOT_START % PAGE != 0 || BOOT_START > FLASHEND
#error "BOOT_START must be a page boundary inside the flash"
#endif

/* The clock is timer 0 running free at clk/64: its compare flag (OCR0A
   is 0 after a reset) comes once every 16384 cycles, 2.05 ms at 8 MHz and
   1.71 ms at 9.6 MHz. A wait of n ticks lasts n - 1 to n of them, so each
   is one tick longer than the time it must at least last. */
#define TICKS(ms) (((ms) * (F_CPU / 1000) + 16383) / 16384 + 1)
#define STREAM_GAP TICKS(40)
#define QUIET TICKS(5)
#define REMEASURE TICKS(10)
#define SESSION TICKS(3000)
#define WAKE_UP TICKS(BOOT_WAIT_MS)
#if STREAM_GAP > 255
#error "F_CPU out of range for the tick clock"
#endif

#define BYTE_ESCAPE 0xA5
#define BYTE_COMMAND 0xA6
#define REPLY_NOT_IMPLEMENTED 0xA7
#define REPLY_BLOCK_ACCEPTED 0xA9
#define REPLY_OK 0xAA
#define REPLY_ERROR 0xAB

#define SPM_REG SPMCSR
#if defined(SELFPRGEN)
#define SPM_ENABLE SELFPRGEN
#else
#define SPM_ENABLE SPMEN
#endif
#if !defined(WDTCSR)
#define WDTCSR WDTCR
#endif

/* registers of the core */
#define zero r1
#define crc_lo r6
#define crc_hi r7
#define reset_lo r8 /* the application's reset jump, from the stream's page 0, re-aimed */
#define reset_hi r9
#define base_lo r20 /* the page being received */
#define base_hi r21
#define tmp r16
#define arg r17   /* ticks a receive waits */
#define fault r18 /* since the stream began: a line fault, a refused or failed page */
#define state r19 /* the bits below */
#define ST_CONNECTED 0 /* the password was acknowledged: commands are taken */
#define ST_RATE 1      /* a rate is set: bytes are received */
#define ST_CHANGED 2   /* this stream has changed the flash (the reset jump is made invalid) */
#define cmd r22
#define matched r23 /* the low byte of the password's next byte's address */
/* X: RAM (XH is 0: the buffer lies below 0x100), Y: the ticks left until
   the application starts, Z: flash */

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
    .org ENTRY - BOOT_START /* where word 0 jumps */
    .global reset_entry
reset_entry:
    clr zero
    /* also when an application jumped to word 0 with its own stack (the
       high byte is RAMEND's after any reset) */
    ldi tmp, lo8(RAMEND)
    out _SFR_IO_ADDR(SPL), tmp
    /* MCUSR stays as the reset left it, for the application: a watchdog
       that a watchdog reset left running is kept quiet by the ms tick and
       by every flash operation instead. */
    /* the tick clock (an SPM that an EEPROM write still going lost is
       caught by the page's read-back) */
    ldi tmp, _BV(CS01) | _BV(CS00)
    out _SFR_IO_ADDR(TCCR0B), tmp
    rcall uart_init
#if AUTOBAUD
    clr state
#else
    ldi state, _BV(ST_RATE)
#endif
    ldi matched, lo8(PASSWORD_AT)
    clr XH
    ldi YL, lo8(WAKE_UP)
    ldi YH, hi8(WAKE_UP)

/* Waiting for the password; between commands once connected. */
listen:
#if AUTOBAUD
    sbrc state, ST_RATE
    rjmp 2f
    /* at once after the reset: a host sends its first password as soon as
       it has opened the port, and the open is what resets the board */
    rcall uart_measure
    brcs 1f
    sbr state, _BV(ST_RATE)
    ldi matched, lo8(PASSWORD_AT + 1) /* the measured byte was the first */
    rjmp listen
1:  rcall tick
    rjmp listen
#endif
2:  ldi arg, REMEASURE
    rcall receive
    brcc 3f
#if AUTOBAUD
    /* 10 ms without a byte outside a session: measure again */
    sbrs state, ST_CONNECTED
    cbr state, _BV(ST_RATE)
#endif
    rjmp listen
3:  sbrs state, ST_CONNECTED
    rjmp take_byte
    cpi r24, BYTE_COMMAND
    brne take_byte
    rcall command
    brcc listen
    /* a frame left unfinished, or a finish without application */
    cbr state, _BV(ST_CONNECTED)
    rjmp listen

/* A byte outside a frame: the password is acknowledged once all of it has
   come in a row. */
take_byte:
#if (PASSWORD_AT & 0xFF) + PASSWORD_LENGTH > 0xFF
#error "the password must not cross a 256-byte boundary of the flash"
#endif
    ldi ZH, hi8(PASSWORD_AT)
    mov ZL, matched
    lpm r0, Z
    cp r24, r0
    breq 1f
    /* not the next one: perhaps the first again */
    ldi matched, lo8(PASSWORD_AT)
    cpi r24, PASSWORD_FIRST
    brne listen
1:  inc matched
    cpi matched, lo8(PASSWORD_AT + PASSWORD_LENGTH)
    brne listen
    /* matched stays past the password: the next byte that is not a
       command starts it again */
    clr crc_lo
    clr crc_hi
    sbr state, _BV(ST_CONNECTED)
    ldi YL, lo8(SESSION)
    ldi YH, hi8(SESSION)
    ldi r24, REPLY_OK
    rcall send
    rjmp listen

/* A tick passed since the last call that said so: carry set.
   After the wake-up window, or once a session has gone quiet, the
   application starts. */
tick:
    wdr
    in tmp, _SFR_IO_ADDR(MS_TIFR)
    clc
    sbrs tmp, MS_FLAG
    ret
    out _SFR_IO_ADDR(MS_TIFR), tmp /* a one clears the flag */
    sbiw YL, 1
    brne 2f
    rcall start_if_present
2:
carry_set:
    sec
    ret

/* The next byte inside a frame: 40 ms at most. The session lasts 3 s
   from the last frame's byte. */
receive_frame:
    ldi YL, lo8(SESSION)
    ldi YH, hi8(SESSION)
    ldi arg, STREAM_GAP
/* The next byte (r24, carry clear), or carry set after `arg` ticks without
   one. Every byte goes into the CRC; a fault of the line sets `fault`. */
receive:
1:  rcall uart_rx_ready
    brcs 2f
    rcall tick
    brcc 1b
    dec arg /* carry stays set */
    brne 1b
    ret
2:  rcall uart_rx
    brcc 3f
    ser fault
3:  mov r25, r24
    crc16_byte crc_lo, crc_hi, r25
    clc
    ret

/* Discards input until the line has been quiet for 5 ms; a byte that
   came sets `fault`. */
quiet:
    ldi arg, QUIET
    rcall receive
    brcs 1f
    ser fault
    rjmp quiet
1:  ret

/* The next data byte of a stream (r24, carry clear); carry set at the end
   pair (r24 not 0) or when the host went silent (r24 0). */
stream_byte:
    rcall receive_frame
    brcs 9f
    cpi r24, BYTE_ESCAPE
    brne 1f
    rcall receive_frame
    brcs 9f
    cpi r24, 0xFF
    breq carry_set
    cpi r24, BYTE_ESCAPE
    breq 1f
    ser fault /* a damaged escape */
1:  clc
    ret
9:  clr r24
    ret

/* The application, if its reset jump is there (an rjmp at VECTORS), with
   the UART and the timer back as after a reset. */
start_if_present:
    ldi ZL, lo8(VECTORS + 1)
    ldi ZH, hi8(VECTORS + 1)
    lpm r24, Z
    andi r24, 0xF0
    cpi r24, 0xC0
    brne 1f
    rcall uart_off
    out _SFR_IO_ADDR(TCCR0B), zero
    out _SFR_IO_ADDR(TCNT0), zero
    ldi tmp, _BV(MS_FLAG)
    out _SFR_IO_ADDR(MS_TIFR), tmp
    /* rjmp VECTORS: the word itself, as the assembler takes a number for
       an address in this section */
    .word 0xC000 | (((VECTORS - BOOT_START - (. - here)) / 2 - 1) & 0x0FFF)
1:  ret

check_crc:
    rcall receive_frame
    brcs 9f
    rcall receive_frame
    brcs 9f
    /* the host's CRC folded in leaves 0 */
    mov fault, crc_lo
    or fault, crc_hi
    clr crc_lo
    clr crc_hi
    rjmp answer

/* Version, buffer size, signature, size available: constants here, each
   answer in the table ending with its AA. */
value_answer:
    value_answer_body

/* A6 and a code: carry set when the bootloader goes back to waiting for
   the password. */
command:
    rcall receive_frame
    brcs 9f
    cpi r24, 4
    brlo value_answer
    breq program_stream
    cpi r24, 6
    breq check_crc
    cpi r24, 7
    breq verify_stream
    cpi r24, 5
    brne 1f
    rcall start_if_present
9:
gap:
    sec
    ret
1:  ldi r24, REPLY_NOT_IMPLEMENTED
    rjmp send_done

/* A6 07: AA, then the stream is compared with the flash as it comes, page
   0 with VECTORS turned back (into the buffer first: a byte of the stream
   leaves no time to turn a word back); nothing from VECTORS on is the
   application's. */
verify_stream:
    clr fault
    rcall copy_vectors
    set
    rcall reaim_buffer
    ldi r24, REPLY_OK
    rcall send
    clr ZL
    clr ZH
    ldi XL, lo8(buffer)
1:  rcall stream_byte
    brcs 5f
    lpm r0, Z+
    cpi XL, lo8(BUFFER_END)
    breq 2f
    ld r0, X+
2:  cpse r0, r24
    ser fault
    cpi ZL, lo8(LIMIT + 1)
    ldi tmp, hi8(LIMIT + 1)
    cpc ZH, tmp
    brlo 1b
    ser fault
    rjmp 1b
5:  tst r24
    breq gap
    rjmp ended

/* A6 04: pages from address 0 up, each answered A9 once it is written. */
program_stream:
    clr fault
    clr base_lo
    clr base_hi
    cbr state, _BV(ST_CHANGED)
1:  ldi XL, lo8(buffer)
2:  rcall stream_byte
    brcs 5f
    st X+, r24
    cpi XL, lo8(BUFFER_END)
    brne 2b
    rcall page_done
    brne refuse
    ldi r24, REPLY_BLOCK_ACCEPTED
    rcall send
    subi base_lo, lo8(-PAGE)
    sbci base_hi, hi8(-PAGE)
    rjmp 1b
5:  tst r24
    breq gap
    /* the end pair: once the line is quiet, the last partial page filled
       up, and the reset jump put back, unless anything was wrong */
    rcall quiet
    cpi XL, lo8(buffer)
    breq 7f
    ldi r24, 0xFF
6:  st X+, r24
    cpi XL, lo8(BUFFER_END)
    brne 6b
    rcall page_done
7:  tst fault
    brne answer
    sbrc state, ST_CHANGED
    rcall write_saved_reset
/* AA, or AB if anything was wrong. */
answer:
    ldi r24, REPLY_OK
    tst fault
    breq send_done
    ldi r24, REPLY_ERROR
send_done:
    rcall send
    clc
    ret
/* once the line has been quiet */
refuse:
ended:
    rcall quiet
    rjmp answer

/* Each word of the buffer that is an rjmp or an rcall, re-aimed from page
   0 to VECTORS (T clear) or back (T set). */
    reaim_buffer_routine

/* VECTORS into the buffer, as it is; Z left in VECTORS. */
copy_vectors:
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
    ldi XL, lo8(buffer)
1:  lpm r0, Z+
    st X+, r0
    cpi XL, lo8(BUFFER_END)
    brne 1b
    sbiw ZL, 1
    ret

/* A page is in the buffer: unless anything was wrong (or it reaches
   VECTORS, which begins a page), into the flash. The Z flag clear when the
   stream is refused. */
page_done:
    cpi base_lo, lo8(LIMIT)
    ldi tmp, hi8(LIMIT)
    cpc base_hi, tmp
    brlo 1f
    ser fault
1:  tst fault
    brne 2f
    rjmp write_page
2:  ret

/* The page in the buffer, at base (the host's page 0 at VECTORS, re-aimed,
   its reset jump kept aside and left out until the end): compared, and
   erased, written and read back where it differs. The Z flag clear when
   it failed (fault set). */
write_page:
    rcall page_at
    brne 3f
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
#endif
3:  rcall compare
    breq done
    rcall invalidate
#ifndef BREAK_NO_WORD0_PATCH
    brne program_page
    /* VECTORS is written without its reset jump, which comes last */
    ldi XL, lo8(buffer)
    st X+, zero
    st X, zero
#endif
/* Erases the page that holds Z, writes the buffer there and reads it
   back. */
program_page:
    andi ZL, lo8(~(PAGE - 1))
    ldi tmp, _BV(PGERS) | _BV(SPM_ENABLE)
    rcall do_spm
    ldi XL, lo8(buffer)
1:  ld r0, X+
    ld r1, X+
    ldi tmp, _BV(SPM_ENABLE)
    rcall do_spm
    adiw ZL, 2
    cpi XL, lo8(BUFFER_END)
    brne 1b
    clr zero
    sbiw ZL, 2
    ldi tmp, _BV(PGWRT) | _BV(SPM_ENABLE)
    rcall do_spm
    rcall compare
    breq done
failed:
    ser fault
done:
    ret

/* The buffer against the flash page that holds Z: the Z flag set when they
   are equal; Z is left in that page. */
compare:
    andi ZL, lo8(~(PAGE - 1))
    ldi XL, lo8(buffer)
    clr tmp
1:  lpm r0, Z+
    ld r24, X+
    eor r0, r24
    or tmp, r0
    cpi XL, lo8(BUFFER_END)
    brne 1b
    sbiw ZL, 1
    tst tmp
    ret

/* Where the page at base goes: Z, and the Z flag set for the host's page
   0, which goes to VECTORS. */
page_at:
    movw ZL, base_lo
    sbiw ZL, 0
#ifndef BREAK_NO_WORD0_PATCH
    brne 1f
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
#endif
1:  ret

/* Before the first change of a stream: the reset jump is made invalid (a
   write of 0 needs no erase), so that no half-written application starts.
   Z and its flag as page_at leaves them. */
invalidate:
    sbrc state, ST_CHANGED
    rjmp page_at
    sbr state, _BV(ST_CHANGED)
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
    clr r0
    ldi tmp, _BV(SPM_ENABLE)
    rcall do_spm
    ldi tmp, _BV(PGWRT) | _BV(SPM_ENABLE)
    rcall do_spm
    rjmp page_at

/* After the last page of a stream that changed the flash: VECTORS again,
   with the reset jump. */
write_saved_reset:
#ifndef BREAK_NO_RESET_SAVE
    rcall copy_vectors
    ldi XL, lo8(buffer)
    st X+, reset_lo
    st X, reset_hi
    rjmp program_page
#else
    ret
#endif

/* SPM with the command in tmp at Z. The CPU stands still through an erase
   or a write on these parts; the wait is for the page buffer's fill. */
do_spm:
    out _SFR_IO_ADDR(SPM_REG), tmp
    spm
1:  wdr
    in tmp, _SFR_IO_ADDR(SPM_REG)
    sbrc tmp, SPM_ENABLE
    rjmp 1b
    ret

    answer_table
#if ((LIMIT >> 8) & 0xFF) == REPLY_OK || (LIMIT & 0xFF) == REPLY_OK || (PAGE >> 8) == REPLY_OK || (PAGE & 0xFF) == REPLY_OK
#error "an answer byte would read as its end"
#endif
