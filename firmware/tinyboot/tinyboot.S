/*
 * avrload's small bootloader for the parts without a boot section (the
 * ATtiny2313 with uart_hw.S; the same core serves a software UART).
 *
 * It speaks the wire protocol of the larger bootloader (bootloader/), page
 * by page: the buffer size it reports is one flash page, so the host waits
 * for A9 after every page, and no byte is on its way while the CPU stands
 * still for an erase or a write.
 *
 * The chip starts at word 0 after every reset; there is no BOOTRST. So:
 *   - The bootloader sits at the top of the flash, BOOT_START up, and page 0
 *     is its own: word 0 jumps to it, each other word i of page 0 to word i
 *     of the page just below the bootloader (VECTORS). The image for the
 *     programmer carries that page 0, and the bootloader never erases or
 *     writes it: whatever a reset cuts short, the next reset starts the
 *     bootloader, which listens for the password before anything else.
 *   - The host's page 0 (the application's vector table) goes to VECTORS,
 *     each rjmp and rcall in it re-aimed at its new place, so an interrupt
 *     reaches its handler through page 0 with one rjmp more. Its word 0,
 *     the application's reset jump, is the mark that an application is
 *     there. Before the first page of an update changes, VECTORS is erased
 *     (no rjmp: no application); the host's page 0 waits in RAM and is
 *     written after the last page. So a broken-off update never starts,
 *     and the order costs no page operation that page 0's own erase and
 *     write would not.
 *   - Verify compares page 0 with VECTORS turned back, which is what the
 *     host sent; the CRC covers what was sent, as always.
 *   - The application starts at VECTORS: its own reset jump, re-aimed.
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
/* the application's page 0, relocated */
#define VECTORS (BOOT_START - PAGE)
/* What the host may write: everything below it. */
#define LIMIT VECTORS
/* rjmp from word 0 to the bootloader, and from word i of page 0 to word i
   of VECTORS */
/* word 0 jumps to the word after the first of the bootloader (rjmp wraps) */
#define JUMP_WORD (0xC000 | ((BOOT_START / 2) & 0x0FFF))
/* The first word of the bootloader: where the application's page 0 goes on
   past the end of VECTORS, into its page 1. On the ATtiny13 and ATtiny45
   the vector table is shorter than a page, and the start-up code that
   follows it in page 0 runs on into page 1 from VECTORS too. */
#define ON_TO_PAGE1 (0xC000 | ((PAGE / 2 - BOOT_START / 2 - 1) & 0x0FFF))
#define VECTOR_JUMP (0xC000 | ((VECTORS / 2 - 1) & 0x0FFF))

#if BOOT_START % PAGE != 0 || BOOT_START > FLASHEND
#error "BOOT_START must be a page boundary inside the flash"
#endif

#define STREAM_GAP_MS 40
#define QUIET_MS 5
#define REMEASURE_MS 10
#define SESSION_MS 3000
#define MS_TICKS (F_CPU / 64 / 1000)
#if MS_TICKS < 2 || MS_TICKS > 256
#error "F_CPU out of range for the millisecond timer"
#endif

#define BYTE_ESCAPE 0xA5
#define BYTE_COMMAND 0xA6
#define REPLY_NOT_IMPLEMENTED 0xA7
#define REPLY_BLOCK_ACCEPTED 0xA9
#define REPLY_OK 0xAA
#define REPLY_ERROR 0xAB

#if defined(SPMCSR)
#define SPM_REG SPMCSR
#else
#define SPM_REG SPMCR
#endif
#if defined(SELFPRGEN)
#define SPM_ENABLE SELFPRGEN
#else
#define SPM_ENABLE SPMEN
#endif
#if defined(TCCR0B)
#define MS_TCCRB TCCR0B
#endif
#if !defined(WDTCSR)
#define WDTCSR WDTCR /* the ATtiny13 and ATtiny45 */
#endif

/* registers of the core */
#define zero r1
#define crc_lo r6
#define crc_hi r7
#define base_lo r10 /* the page being received */
#define base_hi r11
#define tmp r16
#define arg r17    /* ms a receive waits; the AND of a page's buffer */
#define fault r18  /* since the stream began: a line fault, a refused or failed page */
#define state r19  /* the bits below */
#define ST_CONNECTED 0 /* the password was acknowledged: commands are taken */
#define ST_RATE 1      /* a rate is set: bytes are received */
#define ST_CHANGED 2   /* this stream has changed the flash (VECTORS is erased) */
#define found r20  /* what a page compare found: */
#define FOUND_DIFFERS 0
#define FOUND_FLASH 1 /* the flash page holds data: it needs an erase */
#define FOUND_DATA 2  /* the buffer holds data: it needs a write */
#define cmd r22
#define matched r23 /* bytes of the password received in a row */
/* X: RAM (XH is 0 outside verify: the buffer lies below 0x100), Y: the ms
   left until the application starts, Z: flash */

/* after the settings and registers above, which its pieces use */
#include "core_bits.h"

    .section .bss
buffer: .skip PAGE
/* the host's page 0, re-aimed, until the stream's end writes it to VECTORS */
page0: .skip PAGE

    page0_jumps

    .text
    .word ON_TO_PAGE1
    .global reset_entry
reset_entry:
    clr zero
    out _SFR_IO_ADDR(SREG), zero
    ldi tmp, lo8(RAMEND)
    out _SFR_IO_ADDR(SPL), tmp
    /* The reset cause goes on to the application in GPIOR0; MCUSR is
       cleared to stop the watchdog that a watchdog reset left running. */
    in tmp, _SFR_IO_ADDR(MCUSR)
#ifdef GPIOR0
    out _SFR_IO_ADDR(GPIOR0), tmp
#endif
    out _SFR_IO_ADDR(MCUSR), zero
    wdr
    ldi tmp, _BV(WDCE) | _BV(WDE)
    out _SFR_IO_ADDR(WDTCSR), tmp
    out _SFR_IO_ADDR(WDTCSR), zero
    /* an application that ran into the bootloader may have left an EEPROM
       write going, and SPM would wait for none */
1:  sbic _SFR_IO_ADDR(EECR), EEPE
    rjmp 1b
    /* the millisecond clock: CTC at clk/64 */
    ldi tmp, _BV(WGM01)
    out _SFR_IO_ADDR(TCCR0A), tmp
    ldi tmp, MS_TICKS - 1
    out _SFR_IO_ADDR(OCR0A), tmp
    ldi tmp, _BV(CS01) | _BV(CS00)
    out _SFR_IO_ADDR(MS_TCCRB), tmp
    rcall uart_init
    clr state
    clr matched
    clr XH
    ldi YL, lo8(BOOT_WAIT_MS)
    ldi YH, hi8(BOOT_WAIT_MS)

/* Waiting for the password; between commands once connected. */
listen:
    sbrc state, ST_RATE
    rjmp 2f
    /* at once after the reset: a host sends its first password as soon as
       it has opened the port, and the open is what resets the board */
    rcall uart_measure
    brcs 1f
    sbr state, _BV(ST_RATE)
    clr fault
#if AUTOBAUD
    ldi matched, 1 /* the measured byte was the password's first */
#endif
    rjmp listen
1:  rcall tick
    rjmp listen
2:  ldi arg, REMEASURE_MS
    rcall receive
    brcc 3f
    /* 10 ms without a byte outside a session: measure again */
    sbrs state, ST_CONNECTED
    cbr state, _BV(ST_RATE)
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
    ldi ZL, lo8(password)
    ldi ZH, hi8(password)
    add ZL, matched
    adc ZH, zero
    lpm r0, Z
    cp r24, r0
    breq 1f
    /* not the next one: perhaps the first again */
    clr matched
    ldi ZL, lo8(password)
    ldi ZH, hi8(password)
    lpm r0, Z
    cpse r24, r0
    rjmp 4f
1:  inc matched
    cpi matched, PASSWORD_LENGTH
    brne listen
    clr matched
    clr crc_lo
    clr crc_hi
    sbr state, _BV(ST_CONNECTED)
    ldi YL, lo8(SESSION_MS)
    ldi YH, hi8(SESSION_MS)
    ldi r24, REPLY_OK
    rcall send
    rjmp listen
    /* not the password at this rate: measure again */
4:  tst fault
    breq listen
    sbrs state, ST_CONNECTED
    cbr state, _BV(ST_RATE)
    rjmp listen

/* One millisecond passed since the last call that said so: carry set.
   After the wake-up window, or once a session has gone quiet, the
   application starts. */
tick:
    wdr
    in tmp, _SFR_IO_ADDR(MS_TIFR)
    clc
    sbrs tmp, MS_FLAG
    ret
    ldi tmp, _BV(MS_FLAG)
    out _SFR_IO_ADDR(MS_TIFR), tmp
    sbiw YL, 1
    brne 2f
    rcall start_if_present
2:  sec
    ret

/* The next byte inside a frame: 40 ms at most. */
receive_frame:
    ldi arg, STREAM_GAP_MS
/* The next byte (r24, carry clear), or carry set after `arg` ms without
   one. Every byte goes into the CRC; a fault of the line sets `fault`.
   The CRC goes a byte at a time (crc16.h). */
receive:
1:  rcall uart_rx_ready
    brcs 2f
    rcall tick
    brcc 1b
    dec arg
    brne 1b
    sec
    ret
2:  rcall uart_rx
    brcc 3f
    ser fault
3:  mov r25, r24
    crc16_byte crc_lo, crc_hi, r24
    mov r24, r25
    sbrs state, ST_CONNECTED
    rjmp 6f
    ldi YL, lo8(SESSION_MS)
    ldi YH, hi8(SESSION_MS)
6:  clc
    ret

/* Discards input until the line has been quiet for QUIET_MS; a byte that
   came sets `fault`. */
quiet:
    ldi arg, QUIET_MS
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
    breq 8f
    cpi r24, BYTE_ESCAPE
    breq 1f
    ser fault /* a damaged escape */
1:  clc
    ret
8:  sec
    ret
9:  clr r24
    ret

/* The application's reset jump in r24:r25; the Z flag set when it is an
   rjmp, the mark that an application is there. */
saved_reset:
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
    lpm r24, Z+
    lpm r25, Z
    mov tmp, r25
    andi tmp, 0xF0
    cpi tmp, 0xC0
    ret

/* The application, if its reset jump is there, with the UART and the
   timer back as after a reset. */
start_if_present:
    rcall saved_reset
    brne 1f
    rcall uart_off
    out _SFR_IO_ADDR(MS_TCCRB), zero
    out _SFR_IO_ADDR(TCCR0A), zero
    out _SFR_IO_ADDR(OCR0A), zero
    out _SFR_IO_ADDR(TCNT0), zero
    ldi tmp, _BV(MS_FLAG)
    out _SFR_IO_ADDR(MS_TIFR), tmp
    ldi ZL, lo8(VECTORS / 2)
    ldi ZH, hi8(VECTORS / 2)
    ijmp
1:  ret

check_crc:
    rcall receive_frame
    brcs 9f
    rcall receive_frame
    brcs 9f
    ldi r24, REPLY_OK
    or crc_lo, crc_hi
    breq 1f
    ldi r24, REPLY_ERROR
1:  clr crc_lo
    clr crc_hi
    rjmp send_done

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
9:  sec
    ret
1:  ldi r24, REPLY_NOT_IMPLEMENTED
    rjmp send_done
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
    cpi XL, lo8(buffer + PAGE)
    brne 2b
    rcall page_done
    brne refuse
    ldi r24, REPLY_BLOCK_ACCEPTED
    rcall send
    ldi tmp, PAGE
    add base_lo, tmp
    adc base_hi, zero
    rjmp 1b
5:  tst r24
    breq gap
    /* the end pair: once the line is quiet, the last partial page and the
       saved word, unless anything was wrong */
    rcall quiet
    cpi XL, lo8(buffer)
    breq 7f
    rcall check_limit
    ldi r24, 0xFF
6:  st X+, r24
    cpi XL, lo8(buffer + PAGE)
    brne 6b
    rcall page_checked
7:  tst fault
    brne answer
    sbrc state, ST_CHANGED
    rcall write_vectors
answer:
    ldi r24, REPLY_OK
    tst fault
    breq send_done
    ldi r24, REPLY_ERROR
send_done:
    rcall send
    clc
    ret
refuse:
    rcall quiet
    rjmp answer
gap:
    sec
    ret

/* A6 07: AA, then the stream is compared with the flash as it comes,
   page 0 with VECTORS turned back; nothing from VECTORS on is the
   application's. */
verify_stream:
    clr fault
#if UART_SOFT
    /* page 0 as the host sent it, VECTORS turned back, into the buffer
       first: a byte of the software UART's stream leaves no time to turn
       a word back */
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
    ldi XL, lo8(buffer)
1:  lpm r24, Z+
    lpm r25, Z+
    set
    rcall reaim
    st X+, r24
    st X+, r25
    cpi XL, lo8(buffer + PAGE)
    brne 1b
#endif
    ldi r24, REPLY_OK
    rcall send
    clr XL
    clr XH
1:  rcall stream_byte
    brcs 5f
    mov cmd, r24
    movw ZL, XL
    cpi XL, PAGE
    cpc XH, zero
    brsh 2f
#if UART_SOFT
    subi ZL, lo8(-(buffer))
    sbci ZH, hi8(-(buffer))
    ld r0, Z
#else
    andi ZL, ~1
    subi ZL, lo8(-(VECTORS))
    sbci ZH, hi8(-(VECTORS))
    lpm r24, Z+
    lpm r25, Z
    set
    rcall reaim
    sbrc XL, 0
    mov r24, r25
    mov r0, r24
#endif
    rjmp 3f
2:  lpm r0, Z
3:  cpse r0, cmd
    ser fault
    adiw XL, 1
    cpi XL, lo8(LIMIT + 1)
    ldi tmp, hi8(LIMIT + 1)
    cpc XH, tmp
    brlo 1b
    ser fault
    rjmp 1b
5:  clr XH
    tst r24
    breq gap
    rcall quiet
    rjmp answer

/* The word in r24:r25, if it is an rjmp or an rcall, re-aimed from page 0
   to VECTORS (T clear) or back (T set). */
reaim:
    reaim_word 2f
2:  ret

/* A byte at VECTORS or beyond is refused: VECTORS begins a page, so a
   page that holds one begins there or above. */
check_limit:
    ldi tmp, lo8(LIMIT)
    cp base_lo, tmp
    ldi tmp, hi8(LIMIT)
    cpc base_hi, tmp
    brlo 1f
    ser fault
1:  ret

/* A page is in the buffer: unless anything was wrong, into the flash. The
   Z flag clear when the stream is refused. */
page_done:
    rcall check_limit
page_checked:
    tst fault
    brne 1f
    rcall write_page
    tst fault
1:  ret

/* The page in the buffer, at base: compared, erased and written as it
   needs, read back. The host's page 0, re-aimed, goes to RAM instead: it is
   written last. */
write_page:
    movw ZL, base_lo
    sbiw ZL, 0
    brne write_other
#ifndef BREAK_NO_WORD0_PATCH
    ldi XL, lo8(buffer)
    ldi ZL, lo8(page0)
    ldi ZH, hi8(page0)
1:  ld r24, X+
    ld r25, X+
    clt
    rcall reaim
    st -X, r25
    st -X, r24
    adiw XL, 2
    st Z+, r24
    st Z+, r25
    cpi XL, lo8(buffer + PAGE)
    brne 1b
    /* only an rjmp can be started from elsewhere */
    lds tmp, page0 + 1
    andi tmp, 0xF0
    cpi tmp, 0xC0
    brne failed
    rcall compare
    sbrs found, FOUND_DIFFERS
    ret
    rjmp invalidate
#endif
write_other:
    rcall compare
    sbrs found, FOUND_DIFFERS
    ret
    rcall invalidate
/* Erases the flash page (FOUND_FLASH) and writes the buffer there
   (FOUND_DATA), then reads it back. The flash's page buffer is filled
   before the erase, which leaves it as it is, so that the write follows
   the erase at once. */
program_page:
    rcall page_at
    sbrs found, FOUND_DATA
    rjmp 6f
    ldi XL, lo8(buffer)
1:  ld r0, X+
    ld r1, X+
    rcall fill_word
    adiw ZL, 2
    cpi XL, lo8(buffer + PAGE)
    brne 1b
    subi ZL, lo8(PAGE)
    sbci ZH, hi8(PAGE)
6:  sbrc found, FOUND_FLASH
    rcall erase_page
    sbrc found, FOUND_DATA
    rcall write_flash_page
    rcall compare
    sbrs found, FOUND_DIFFERS
    ret
failed:
    ser fault
done:
    ret

/* Where the page at base goes: Z. */
page_at:
    movw ZL, base_lo
#ifndef BREAK_NO_WORD0_PATCH
    sbiw ZL, 0
    brne 1f
    ldi ZL, lo8(VECTORS)
    ldi ZH, hi8(VECTORS)
#endif
1:  ret

/* Before the first change of a stream: VECTORS erased, unless its reset
   jump is no rjmp already, so that no half-written application starts.
   The erase is page 0's own: its write comes after the last page. */
invalidate:
    sbrc state, ST_CHANGED
    ret
    sbr state, _BV(ST_CHANGED)
    rcall saved_reset
    brne done
    sbiw ZL, 1

/* Erases the page at Z. */
erase_page:
    ldi tmp, _BV(PGERS) | _BV(SPM_ENABLE)
    rjmp do_spm

/* The buffer against the flash page where the page at base goes: `found`. */
compare:
    rcall page_at
    clr found
    ldi XL, lo8(buffer)
    ser tmp /* AND of the flash */
    ser arg /* AND of the buffer */
2:  lpm r0, Z+
    ld r24, X+
    and tmp, r0
    and arg, r24
    cpse r0, r24
    sbr found, _BV(FOUND_DIFFERS)
    cpi XL, lo8(buffer + PAGE)
    brne 2b
    cpi tmp, 0xFF
    breq 4f
    sbr found, _BV(FOUND_FLASH)
4:  cpi arg, 0xFF
    breq 5f
    sbr found, _BV(FOUND_DATA)
5:  ret

/* After the last page of a stream that changed the flash: the host's page
   0 from RAM into VECTORS (erased already, unless something else was
   there), its reset jump the mark of a complete application. */
write_vectors:
#if !defined(BREAK_NO_RESET_SAVE) && !defined(BREAK_NO_WORD0_PATCH)
    ldi ZL, lo8(page0)
    ldi ZH, hi8(page0)
    ldi XL, lo8(buffer)
1:  ld r0, Z+
    st X+, r0
    cpi XL, lo8(buffer + PAGE)
    brne 1b
    clr base_lo
    clr base_hi
    rjmp write_other
#else
    ret
#endif

/* r1:r0 into the flash's page buffer at Z; r1 is zero again after. */
fill_word:
    ldi tmp, _BV(SPM_ENABLE)
    rcall do_spm
    clr zero
    ret

/* The flash's page buffer into the page at Z. */
write_flash_page:
    ldi tmp, _BV(PGWRT) | _BV(SPM_ENABLE)
/* SPM with the command in tmp at Z. The CPU stands still through an erase
   or a write on these parts; the wait is for a part that does not. */
do_spm:
    out _SFR_IO_ADDR(SPM_REG), tmp
    spm
1:  wdr
    in tmp, _SFR_IO_ADDR(SPM_REG)
    sbrc tmp, SPM_ENABLE
    rjmp 1b
    ret

password:
    .byte PASSWORD_BYTES
    answer_table
#if ((LIMIT >> 8) & 0xFF) == REPLY_OK || (LIMIT & 0xFF) == REPLY_OK || (PAGE >> 8) == REPLY_OK || (PAGE & 0xFF) == REPLY_OK
#error "an answer byte would read as its end"
#endif
