/*
 * avrload serial bootloader for ATmega328P (also ATmega644, ATmega168 and the
 * older ATmega8, ATmega16 and ATmega32; part.h says what differs).
 *
 * Lives in the boot section (BOOTRST fuse programmed, so a reset starts here).
 * After a reset it listens for the wake-up password for BOOT_WAIT_MS; without it
 * the application starts, provided there is one (flash word 0 not erased).
 *
 * Wire protocol, as the host tool speaks it:
 *   password           -> AA, CRC register restarted
 *   A6 00              -> version      A8 03 major minor AA
 *   A6 01              -> buffer size  A8 03 hi lo AA        (one block: BLOCK_PAGES pages)
 *   A6 02              -> signature    A8 04 s0 s1 s2 AA     (read from the chip)
 *   A6 03              -> size free    A8 03 hi lo AA        (flash below the boot section)
 *   A6 04 stream       -> A9 after each block, AA/AB after the end pair
 *   A6 05              -> start the application
 *   A6 06 lo hi        -> AA when the CRC of all bytes since the last restart is 0, else AB;
 *                         the CRC register restarts either way
 *   A6 07 -> AA stream -> AA when flash equals the stream, else AB
 *   A6 other           -> A7
 * A stream carries data bytes from address 0 upwards; A5 A5 is one data byte A5,
 * A5 FF ends it. Bytes outside a frame are ignored, except that the password is
 * recognised (and acknowledged) there too, so a host can reconnect to a
 * bootloader that a previous session left in command mode.
 *
 * Programming is write-behind: the host waits for A9 only once a block (as
 * many pages as RAM holds twice over) is in RAM and there is room for the
 * next one, so that a USB adapter's latency is paid once a block, not once a
 * page. The pages go round a ring of two blocks and are compared, erased,
 * filled, written and read back one after the other, in small steps between
 * the bytes that come meanwhile. A page that failed turns the next reply into
 * AB. Pages where the CPU halts while the flash is busy (the NRWW section)
 * are written at their block's end, before its A9, while the host waits.
 * Page 0 is held back in a third buffer and written last, after the end pair,
 * and it is erased before the first other page changes; a flag in the last
 * EEPROM byte marks the update from before the first change until page 0 has
 * read back, for a reset in the erase or the write of page 0 itself: an
 * interrupted update never leaves a startable application.
 *
 * Nothing waits for input without a bound: a gap of STREAM_GAP_MS inside a
 * stream or a command frame ends it and the bootloader waits for the password
 * again; after SESSION_MS without a byte the application starts. The end of a
 * stream (or a refusal) is answered only once the line has been quiet for
 * QUIET_MS; what comes meanwhile is discarded and makes the answer AB.
 */
#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>
#include <stdint.h>
#include <util/crc16.h>

#include "part.h"

#ifndef F_CPU
#define F_CPU 16000000UL
#endif
#ifndef AUTOBAUD
#define AUTOBAUD 1
#endif
#ifndef BAUD
#define BAUD 115200UL
#endif
#ifndef AVRLOAD_PASSWORD
#error "AVRLOAD_PASSWORD (the wake-up password, a string) and PASSWORD_FIRST must be set by the build"
#endif
#ifndef BOOT_START
#error "BOOT_START (byte address of the boot section) must be defined by the build"
#endif
#ifndef BOOT_WAIT_MS
#define BOOT_WAIT_MS 1000UL
#endif

/* A gap inside a stream or a command frame longer than this ends it. Shorter
   than the host's 55 ms between two passwords (less the 4 ms a password takes
   at 9600 Bd), so that a host that broke off and starts again finds the
   bootloader waiting for the password; long enough for a host whose USB
   adapter holds bytes for its 16 ms latency timer, twice over. */
#define STREAM_GAP_MS 40
/* How long the line must stay quiet after a stream before the answer: more
   than a byte time at 2400 Bd, so that the rest of a stream that ended early
   cannot slip in between two of its own bytes. */
#define QUIET_MS 5
/* Outside a session, a measured rate that brings no password this long is
   measured again: longer than a byte at 2400 Bd, shorter than the host's
   55 ms between two passwords, so a wrong measurement (a reset in the
   middle of a password) costs no more than that password. */
#define REMEASURE_MS 10
/* A session that has gone quiet this long ends: the application starts. The
   host never pauses this long between two commands of a run. */
#ifndef SESSION_MS
#define SESSION_MS 3000
#endif

#define VERSION_MAJOR 1
#define VERSION_MINOR 0

#define BYTE_ESCAPE 0xA5
#define BYTE_COMMAND 0xA6
#define REPLY_NOT_IMPLEMENTED 0xA7
#define REPLY_VALUE 0xA8
#define REPLY_BLOCK_ACCEPTED 0xA9
#define REPLY_OK 0xAA
#define REPLY_ERROR 0xAB

#define CMD_GET_VERSION 0
#define CMD_GET_BUFFER_SIZE 1
#define CMD_GET_SIGNATURE 2
#define CMD_GET_FLASH_SIZE 3
#define CMD_PROGRAM 4
#define CMD_FINISH 5
#define CMD_CHECK_CRC 6
#define CMD_VERIFY 7

#define PAGE_SIZE SPM_PAGESIZE
/* A block is as many pages (a power of two) as RAM holds twice over, beside
   page 0's own buffer and 256 bytes for the stack and the rest. */
#define RAM_FREE ((RAMEND - RAMSTART + 1) - PAGE_SIZE - 256)
#if 2 * 8 * PAGE_SIZE <= RAM_FREE
#define BLOCK_PAGES 8
#elif 2 * 4 * PAGE_SIZE <= RAM_FREE
#define BLOCK_PAGES 4
#elif 2 * 2 * PAGE_SIZE <= RAM_FREE
#define BLOCK_PAGES 2
#else
#define BLOCK_PAGES 1
#endif
#define BLOCK_SIZE (BLOCK_PAGES * PAGE_SIZE)
#define RING_SIZE (2 * BLOCK_SIZE)
#define PASSWORD_LENGTH (sizeof(AVRLOAD_PASSWORD) - 1)

_Static_assert(PASSWORD_LENGTH >= 1 && PASSWORD_LENGTH <= 16, "the password must have 1 to 16 characters");
#if BOOT_START % SPM_PAGESIZE != 0 || BOOT_START > FLASHEND
#error "BOOT_START must be a page boundary inside the flash"
#endif

/* Timer 0 counts milliseconds (CTC at clk/64); every wait counts them. */
#define MS_TICKS (F_CPU / 64UL / 1000UL)
#if MS_TICKS < 2 || MS_TICKS > 256
#error "F_CPU out of range for the millisecond timer"
#endif

#if AUTOBAUD
/* The rate is measured on the first byte of the password, whose frame the
   bootloader knows: from the falling edge of its start bit to the falling
   edge of its bit 7, eight bit times, FALLS falling edges later. That edge
   comes two bit times before the next byte's start bit, time enough to set
   the UART and turn the receiver on, so the rest of the same password is
   received. Eight bit times are 64 counts of UBRR + 1 at double speed: a
   shift, not a division. */
#ifndef PASSWORD_FIRST
#error "PASSWORD_FIRST (the first byte of the password) must be defined with the password"
#endif
#define FRAME_BIT(i) ((i) == 0 ? 0 : (i) >= 9 ? 1 : ((PASSWORD_FIRST) >> ((i)-1)) & 1)
#define FALLS_AT(i) (!FRAME_BIT(i) && FRAME_BIT((i)-1))
#define FALLS                                                                                                          \
    (FALLS_AT(1) + FALLS_AT(2) + FALLS_AT(3) + FALLS_AT(4) + FALLS_AT(5) + FALLS_AT(6) + FALLS_AT(7) + FALLS_AT(8))
#if !FALLS_AT(8)
#error "the first byte of the password gives no measurable pattern: its bit 7 must be 0 and its bit 6 1"
#endif
/* The longest measurement: eight bit times at the lowest rate taken. */
#define SPAN_LIMIT 60000U
/* The two ends of the measurement are each seen up to 4 cycles late (no
   two tests of the pin in the polling loops are more than 5 cycles apart);
   this much of it is allowed on top of the 2.5 %, in 1/40 cycles: enough
   for 1 Mbaud (128 cycles), too little to take 230400 Bd (3.5 % off) or
   921600 Bd (8.5 %). */
#define SPAN_SLACK 60
/* Where the frame of the first byte has an edge: bit i set for one at the
   end of bit time i (1 to 7: b0 to b6, each differing from the bit before
   it, the start bit before b0), and how many edges lie between the start
   bit's and bit 7's: the measurement checks its byte's edges against them.
   A byte taken so is PASSWORD_FIRST at the host's rate, so no count of
   bytes without the password needs to end a measurement: a framing error
   or 10 ms of quiet does (a reset in the middle of a password finds no
   such byte there, only the next password's first). */
#define EDGE_MASK (((PASSWORD_FIRST ^ (PASSWORD_FIRST << 1)) & 0x7F) << 1)
#define EDGES (2 * FALLS - 1)
#define RXD_HIGH() (PIND & _BV(PD0))
#else
/* Pick single or double speed, whichever gives the smaller rate error.
   At 16 MHz and 115200 Bd: single 111111 Bd (-3.5 %), double 117647 Bd (+2.1 %). */
#define UBRR_1X ((F_CPU + 8UL * BAUD) / (16UL * BAUD) - 1UL)
#define UBRR_2X ((F_CPU + 4UL * BAUD) / (8UL * BAUD) - 1UL)
#define RATE_1X (F_CPU / (16UL * (UBRR_1X + 1UL)))
#define RATE_2X (F_CPU / (8UL * (UBRR_2X + 1UL)))
#define RATE_ERROR(r) ((r) > BAUD ? (r)-BAUD : BAUD - (r))
#if RATE_ERROR(RATE_2X) < RATE_ERROR(RATE_1X)
#define UBRR_VALUE UBRR_2X
#define UCSRA_VALUE _BV(U2X0)
#else
#define UBRR_VALUE UBRR_1X
#define UCSRA_VALUE 0
#endif
#if UBRR_VALUE > 4095
#error "baud rate too low for this clock"
#endif
#endif

static const char password[PASSWORD_LENGTH + 1] PROGMEM = AVRLOAD_PASSWORD;

/* Without the start-up files nothing clears .bss; every variable is set before
   it is read, so they live in .noinit. */
#define NOINIT __attribute__((section(".noinit")))
/* The state every step touches lives in registers (the code is smaller so);
   nothing else is linked in that could use them. */
register uint16_t crc asm("r2");      /* CRC-16/ARC of all bytes received since the last restart */
register uint16_t since asm("r4");    /* ms since the last byte of a session (or since the reset) */
register uint8_t connected asm("r7"); /* the password was acknowledged; commands are taken */
static uint16_t app_wait NOINIT;      /* the wake-up window, then the bound of a quiet session */
/* Since the stream began: an overrun or framing error, an escape that was
   neither A5 A5 nor A5 FF, or a page that the flash refused or that did not
   read back. */
register uint8_t fault asm("r6");
register uint16_t limit asm("r14");            /* first address refused: the boot start, by the build and the fuses */
static uint8_t window[PASSWORD_LENGTH] NOINIT; /* the last bytes received outside a frame */
#if AUTOBAUD
/* The timer at each edge of the measured byte between its start bit's and
   that of bit 7. */
static uint16_t edges[EDGES] NOINIT;
#endif

/* The page being written behind the stream; once it is done the next one
   that is in RAM follows, up to job_end. */
enum { JOB_IDLE, JOB_COMPARE, JOB_CLEAR_PAGE0, JOB_FILL, JOB_ERASE, JOB_WRITE, JOB_RWW, JOB_CHECK };
register uint8_t job asm("r8");
register uint16_t job_address asm("r10");
register uint8_t job_index asm("r9"); /* byte of the page; wraps to 0 after a 256-byte page */
/* What the comparison of the page found: it differs from the flash, the
   flash holds data (needs an erase), the page holds data (needs a write). */
#define JOB_DIFFERS 1
#define JOB_FLASH_USED 2
#define JOB_DATA 4
#ifdef GPIOR1
/* in a general purpose I/O register where there is one: IN and OUT are
   half the size of LDS and STS */
#define job_found GPIOR1
#else
static uint8_t job_found NOINIT;
#endif
register uint8_t* job_buffer asm("r12");
static uint16_t job_end NOINIT; /* past the last page handed to the flash */

#ifndef BREAK_PAGE0_FIRST
static uint8_t page0[PAGE_SIZE] NOINIT;
#endif
static uint8_t ring[RING_SIZE] NOINIT;
#define RING_PAGE(address) (ring + ((address) & (RING_SIZE - 1)))

static uint8_t application_present(void);
static void start_application(void);

/* The last EEPROM byte reads UPDATING from before page 0 is first touched
   until the new page 0 is written and read back: a reset in between (in the
   middle of the erase or the write of page 0, too, which can leave it
   neither old nor new but not blank) leaves no application to start. Any
   other value means no update is under way, so a write of the byte that a
   reset cuts short is harmless either way: page 0 is still the old one, or
   already the new one. */
#define UPDATING 0x5A
#define UPDATE_FLAG E2END

/* The flag as read after the reset and written since; EEAR points at it
   throughout. */
#ifdef GPIOR2
#define update_flag GPIOR2
#else
static uint8_t update_flag NOINIT;
#endif

/* The clock prescaler as the bootloader found it: after a reset, what the
   CKDIV8 fuse asks for (divide by 8, or not at all). The bootloader runs at
   the full clock, which every bound here is counted in, and gives the
   prescaler back to the application. */
static __attribute__((unused)) uint8_t prescaler NOINIT;

/* CLKPR takes a new value only within four cycles of CLKPCE. */
#define SET_PRESCALER(value)                                                                                           \
    __asm__ __volatile__("sts %0, %1\n\t"                                                                              \
                         "sts %0, %2" ::"n"(_SFR_MEM_ADDR(CLKPR)),                                                     \
                         "r"((uint8_t)_BV(CLKPCE)), "r"((uint8_t)(value)))

/* Starts the write; SPM waits until it is done (the chip ignores SPM while
   the EEPROM is written). Called only while the EEPROM is idle. */
static __attribute__((unused)) void set_update_flag(uint8_t value)
{
    update_flag = value;
    EEDR = value;
    EECR = _BV(EEMPE);
    EECR |= _BV(EEPE);
}

/* An SPM command on the page that holds `address`. SPMCSR lies in the I/O
   space on every part here: an OUT, where avr-libc's macros take an STS (two
   bytes more each). */
#define SPM(command, address)                                                                                          \
    __asm__ __volatile__("out %[reg], %[cmd]\n\tspm" ::[reg] "I"(_SFR_IO_ADDR(SPMCSR)), [cmd] "r"((uint8_t)(command)), \
                         "z"((uint16_t)(address))                                                                      \
                         : "memory")
/* The RWW section readable again, the page buffer cleared (Z is no matter). */
#define RWW_ENABLE()                                                                                                   \
    __asm__ __volatile__(                                                                                              \
        "out %[reg], %[cmd]\n\tspm" ::[reg] "I"(_SFR_IO_ADDR(SPMCSR)), [cmd] "r"((uint8_t)__BOOT_RWW_ENABLE)           \
        : "memory")
/* What an SPM command that reads (a fuse, a signature byte) gives at `address`. */
static inline __attribute__((always_inline)) uint8_t spm_read(uint8_t command, uint16_t address)
{
    uint8_t value;
    __asm__ __volatile__("out %[reg], %[cmd]\n\tlpm %[value], Z"
                         : [value] "=r"(value)
                         : [reg] "I"(_SFR_IO_ADDR(SPMCSR)), [cmd] "r"(command), "z"(address));
    return value;
}

#ifdef BREAK_NO_ERASE
#define page_erase(address) ((void)(address))
#else
#define page_erase(address) SPM(__BOOT_PAGE_ERASE, address)
#endif

/* One millisecond passed since the last call that said so. After the wake-up
   window, or once a session has gone quiet, the application starts (no page
   is being written then: a session with a page in work is never quiet). */
static uint8_t tick(void)
{
    wdt_reset();
    if (!(MS_TIFR & _BV(MS_FLAG))) return 0;
    MS_TIFR = _BV(MS_FLAG);
    if (++since >= app_wait && application_present()) start_application();
    return 1;
}

/* One byte of the flash (Z) and one of the buffer (X), both pointers moved
   on, gathered into the AND of the flash's bytes, the AND of the buffer's and
   the OR of their differences. The compiler's own code for this takes twice
   the cycles (it copies X for every byte). */
#define GATHER_BYTE                                                                                                    \
    "lpm %[t], Z+\n\t"                                                                                                 \
    "ld %[d], X+\n\t"                                                                                                  \
    "and %[fa], %[t]\n\t"                                                                                              \
    "and %[da], %[d]\n\t"                                                                                              \
    "eor %[t], %[d]\n\t"                                                                                               \
    "or %[df], %[t]\n\t"

/* One word of the page buffer (Z its address, X the data) filled, both
   pointers moved on. */
#define FILL_WORD                                                                                                      \
    "ld r0, X+\n\t"                                                                                                    \
    "ld r1, X+\n\t"                                                                                                    \
    "out %[spmcsr], %[spmen]\n\t"                                                                                      \
    "spm\n\t"                                                                                                          \
    "adiw r30, 2\n\t"

static void start_job(uint16_t address);

/* One short step of the page being written: a microsecond or two, so that
   the receiver, polled between the steps, never overruns at 1 Mbaud. */
static void service(void)
{
    wdt_reset();
    if (job == JOB_IDLE || boot_spm_busy() || (EECR & _BV(EEPE))) return;
    uint8_t* b = job_buffer + job_index;
    uint16_t a = job_address + job_index;
    uint8_t found;
    switch (job) {
    case JOB_COMPARE:
    case JOB_CHECK: {
        /* byte after byte until one is waiting in the receiver; the check
           after an erase alone finds the page as the buffer, all FF. When
           the flash sets the pace it stands idle through this loop and the
           next page's, so the loop is kept short: the bytes are gathered
           (AND of each side, OR of their differences) and turned into the
           findings once per call. */
        uint8_t i = job_index, flash_and = 0xFF, data_and = 0xFF, differ = 0, f, d;
        /* four bytes between two looks at the receiver (the page size is a
           multiple of 4) */
        __asm__ __volatile__("1: " GATHER_BYTE GATHER_BYTE GATHER_BYTE GATHER_BYTE "subi %[i], -4\n\t"
                             "cpi %[i], %[end]\n\t"
                             "breq 2f\n\t" SKIP_IF_RECEIVED "rjmp 1b\n\t"
                             "2:"
                             : [t] "=&r"(f), [d] "=&r"(d), "+z"(a),
                               "+x"(b), [fa] "+r"(flash_and), [da] "+r"(data_and), [df] "+r"(differ), [i] "+d"(i)
                             : [end] "n"((uint8_t)PAGE_SIZE), RECEIVER_OPERANDS);
        job_index = i;
        found = job_found;
        if (differ) found |= JOB_DIFFERS;
        if (flash_and != 0xFF) found |= JOB_FLASH_USED;
        if (data_and != 0xFF) found |= JOB_DATA;
        job_found = found;
        if (i != (uint8_t)PAGE_SIZE) return;
    }
        job_index = 0;
        if (job == JOB_CHECK) {
#ifndef BREAK_NO_READBACK
            if (job_found & JOB_DIFFERS) fault = 1;
#endif
        } else if (job_found & JOB_DIFFERS) {
            /* erased flash takes a write alone; a page of FF only needs the
               erase */
            job = JOB_CLEAR_PAGE0;
            return;
        }
        /* the page is done (or was identical): the next one */
        start_job(job_address + PAGE_SIZE);
        return;
    case JOB_CLEAR_PAGE0:
        /* a page that changes the flash: first the flag, then page 0 goes
           (it reads erased from then on) */
#if defined BREAK_EEPROM_DURING_SPM
        /* the flag's write started while page 0 is erased: the chip ignores it */
        if (update_flag != UPDATING) {
            if (job_address != 0 && pgm_read_word(0) != 0xFFFF) page_erase(0);
            set_update_flag(UPDATING);
        }
#elif !defined BREAK_PAGE0_FIRST
        if (update_flag != UPDATING) {
            set_update_flag(UPDATING);
            return; /* here again once the EEPROM is written */
        }
        if (job_address != 0 && pgm_read_word(0) != 0xFFFF) page_erase(0);
#endif
        job = (job_found & JOB_DATA) ? JOB_FILL : JOB_ERASE;
        return;
    case JOB_FILL: {
        /* before the erase, which leaves the temporary buffer as it is: the
           first page of a block comes to its fill right after the A9, before
           the host's next block is on the line. After the erase that fill
           fell into the stream at 1 Mbaud, where the receiver leaves it a
           few cycles a byte, and the flash stood idle 0.6 ms a block. */
        /* two words between two looks at the receiver (the page size is a
           multiple of 4); the words go through r0:r1, the zero register
           is cleared again after the loop. The compiler's own loop took 20
           cycles a word (an STS and a clear of r1 for each), this one 12. */
        uint8_t i = job_index, t;
        __asm__ __volatile__(
            "1: " FILL_WORD FILL_WORD "subi %[i], -4\n\t"
            "cpi %[i], %[end]\n\t"
            "breq 2f\n\t" SKIP_IF_RECEIVED "rjmp 1b\n\t"
            "2: clr __zero_reg__"
            : "+z"(a), "+x"(b), [i] "+d"(i), [t] "=&r"(t)
            : [spmcsr] "I"(_SFR_IO_ADDR(SPMCSR)), [spmen] "r"((uint8_t)_BV(SPMEN)), [end] "n"((uint8_t)PAGE_SIZE),
              RECEIVER_OPERANDS
            : "r0", "memory");
        job_index = i;
        if (i != (uint8_t)PAGE_SIZE) return;
    }
        job_index = 0;
        /* fall through */
    case JOB_ERASE:
        job = (job_found & JOB_DATA) ? JOB_WRITE : JOB_RWW;
        if (job_found & JOB_FLASH_USED) page_erase(job_address);
        return;
    case JOB_WRITE:
        SPM(__BOOT_PAGE_WRITE, job_address);
        job = JOB_RWW;
        return;
    default: /* JOB_RWW: the page reads as written only once the RWW section is enabled again */
#ifndef BREAK_NO_RWW_ENABLE
        RWW_ENABLE();
#endif
        job_found = 0;
        job = JOB_CHECK;
        return;
    }
}

/* The page at `address` is next; the flash starts on it unless it is not
   yet in RAM (job_end). */
static __attribute__((noinline)) void start_job(uint16_t address)
{
    job_address = address;
    job_buffer = RING_PAGE(address);
    job_index = 0;
    job_found = 0;
    job = address == job_end ? JOB_IDLE : JOB_COMPARE;
}

/* Every page handed to the flash is done. */
static void finish_job(void)
{
    while (job != JOB_IDLE) service();
}

/* Next byte from the line, or -1 when none came for `ms` milliseconds. The
   flash work goes on while it waits. */
static int16_t receive(uint8_t ms)
{
    uint8_t idle = 0;
    while (!(UCSR0A & _BV(RXC0))) {
        service();
        if (tick() && ++idle >= ms) return -1;
    }
#ifdef BREAK_NO_OVERRUN_CHECK
    if (UCSR0A & _BV(FE0)) fault = 1;
#else
    if (UCSR0A & (_BV(FE0) | _BV(DOR0))) fault = 1;
#endif
    uint8_t b = UDR0;
    crc = _crc16_update(crc, b);
    if (connected) since = 0;
    return b;
}

/* Waits until the byte has left the line: every reply is short and the host
   waits for it, and the application can then take over an idle UART. */
static void send(uint8_t b)
{
    UCSR0A = (UCSR0A & _BV(U2X0)) | _BV(TXC0); /* clears TXC0 */
    UDR0 = b;
    while (!(UCSR0A & _BV(TXC0))) service();
}

/* Discards input until the line has been quiet for QUIET_MS; 1 when nothing came. */
static __attribute__((noinline)) uint8_t quiet(void)
{
    uint8_t nothing = 1;
    while (receive(QUIET_MS) >= 0) nothing = 0;
    return nothing;
}

static uint8_t application_present(void)
{
    if (update_flag == UPDATING) return 0;
    return pgm_read_word(0) != 0xFFFF;
}

/* Leaves the chip as a reset would for everything used here, then jumps to
   the application's reset vector. */
static void start_application(void)
{
    UCSR0B = 0;
    UCSR0A = _BV(TXC0); /* clears TXC0 and U2X0 */
    SET_UBRR(0);
    PORTD &= ~_BV(PD0);
    MS_TIMER_STOP();
    /* timer 1 up to OCR1B, all 0 after a reset */
    for (volatile uint8_t* r = &TIMER1_FIRST; r <= &TIMER1_LAST; r++) *r = 0;
    MS_TIFR = 0xFF;
    TIFR1 = 0xFF;
#ifdef GPIOR1
    GPIOR1 = 0;
    GPIOR2 = 0;
#endif
#if defined(CLKPR) && !defined(BREAK_NO_PRESCALER)
    SET_PRESCALER(prescaler);
#endif
    __asm__ __volatile__(JUMP_TO_ZERO);
    __builtin_unreachable();
}

static inline __attribute__((always_inline)) void value_answer(uint8_t count, uint8_t b0, uint8_t b1, uint8_t b2)
{
    send(REPLY_VALUE);
    send(count + 1);
    send(b0);
    if (count > 1) send(b1);
    if (count > 2) send(b2);
    send(REPLY_OK);
}

#define STREAM_END -1
#define STREAM_GAP -2

/* Next data byte of a stream; STREAM_END at the end pair, STREAM_GAP when the
   host went silent. */
static int16_t stream_byte(void)
{
    int16_t b = receive(STREAM_GAP_MS);
    if (b == BYTE_ESCAPE) {
        b = receive(STREAM_GAP_MS);
        if (b == 0xFF) return STREAM_END;
        if (b >= 0 && b != BYTE_ESCAPE) fault = 1;
    }
    return b < 0 ? STREAM_GAP : b;
}

static void begin_stream(void) { fault = 0; }

/* The pages below `end` are in RAM: the flash takes them on. */
static __attribute__((noinline)) void hand_over(uint16_t end)
{
    job_end = end;
    if (job == JOB_IDLE) start_job(job_address);
}

/* After the end pair or a refusal: once the line is quiet and the stream was
   in step, the last partial page and page 0 are written. The answer goes out
   last. */
static void end_program(uint16_t address, uint8_t fill, uint8_t* buffer, uint8_t refused)
{
    uint16_t end = address; /* past the last page to write */
    /* Out of step with the host, or refused (the image reaches the boot
       section): nothing more is written, page 0 neither, so that no part of
       the image can start. */
    if (!quiet() || refused) fault = 1;
    if (!fault && fill != 0) {
        /* the padding runs fill round to 0 on a 256-byte page: from here on
           `end` says whether there was a last page */
        do buffer[fill] = 0xFF;
        while (++fill != (uint8_t)PAGE_SIZE);
        if (address >= limit)
            fault = 1;
        else
            end += PAGE_SIZE;
    }
    if (!fault) hand_over(end);
    finish_job();
#ifndef BREAK_PAGE0_FIRST
    if (!fault && end != 0) { /* page 0, unless no byte came */
        job_end = PAGE_SIZE;
        start_job(0);
        job_buffer = page0;
        finish_job();
        if (!fault && update_flag == UPDATING
#ifdef BREAK_PAD_WRAPS
            && fill != 0 /* taken as "no last page" where the padding ran it round to 0 */
#endif
        ) {
            set_update_flag(0xFF);
            /* the chip reads no signature byte while the EEPROM is
               written, and the host may ask for it right after the answer */
#ifndef BREAK_NO_EEPROM_WAIT
            while (EECR & _BV(EEPE))
                ;
#endif
        }
    }
#endif
    send(fault ? REPLY_ERROR : REPLY_OK);
}

/* 0 when the host went silent inside the stream. */
static uint8_t program_stream(void)
{
    uint16_t address = 0;
    uint8_t fill = 0; /* wraps to 0 at the end of a 256-byte page */
#ifdef BREAK_PAGE0_FIRST
    uint8_t* buffer = ring;
    job_end = 0;
#else
    uint8_t* buffer = page0; /* written last */
    job_end = PAGE_SIZE;
#endif
    int16_t d;

    begin_stream();
    start_job(job_end);
    while ((d = stream_byte()) >= 0) {
        buffer[fill] = (uint8_t)d;
        if (++fill != (uint8_t)PAGE_SIZE) continue;
        if (address >= limit || fault) break; /* refused: AB in place of the next A9 */
        fill = 0;
        address += PAGE_SIZE;
        buffer = RING_PAGE(address);
        /* a page of the RWW section goes to the flash behind the stream */
        if (address <= NRWW_START) hand_over(address);
        if (address & (BLOCK_SIZE - 1)) continue;
        /* A block is in RAM. The A9 waits until the block before is done,
           whose half of the ring the next block fills; pages where the CPU
           halts go to the flash only now, while the host waits, and are
           done before it. */
        if (address > NRWW_START) {
            hand_over(address);
            finish_job();
        }
        while (job_address < address - BLOCK_SIZE) service();
        if (fault) break;
        send(REPLY_BLOCK_ACCEPTED);
    }
    if (d == STREAM_GAP) {
        finish_job();
        return 0;
    }
    end_program(address, fill, buffer, d >= 0);
    return 1;
}

/* 0 when the host went silent inside the stream. */
static uint8_t verify_stream(void)
{
    uint16_t address = 0;
#if FLASHEND == 0xFFFF
    uint8_t beyond = 0; /* past the flash; the address wraps there on a 64 KiB part */
#endif
    int16_t d;

    begin_stream();
    send(REPLY_OK);
    /* a byte that differs from the flash is a fault of the stream, as one
       the line damaged */
    while ((d = stream_byte()) >= 0) {
#if FLASHEND == 0xFFFF
        if (beyond || (uint8_t)(pgm_read_byte(address) ^ d)) fault = 1;
        if (++address == 0) beyond = 1;
#else
        /* a byte past the flash is never equal (and the fault stays once
           the address has wrapped) */
        if (address > FLASHEND || (uint8_t)(pgm_read_byte(address) ^ d)) fault = 1;
        address++;
#endif
    }
    if (d == STREAM_GAP) return 0;
    if (!quiet()) fault = 1;
    send(fault ? REPLY_ERROR : REPLY_OK);
    return 1;
}

static uint8_t check_crc(void)
{
    if (receive(STREAM_GAP_MS) < 0 || receive(STREAM_GAP_MS) < 0) return 0;
    send(crc == 0 ? REPLY_OK : REPLY_ERROR);
    crc = 0;
    return 1;
}

/* Runs one command; returns 0 when the bootloader goes back to waiting for
   the password (a frame left unfinished, or a finish without application). */
static uint8_t command(void)
{
    int16_t r = receive(STREAM_GAP_MS);
    if (r < 0) return 0;
    /* an if for each code: smaller than the switch's 16-bit search */
    uint8_t code = (uint8_t)r;
    if (code == CMD_PROGRAM) return program_stream();
    if (code == CMD_VERIFY) return verify_stream();
    if (code == CMD_CHECK_CRC) return check_crc();
    if (code == CMD_FINISH) {
        if (application_present()) start_application();
        return 0;
    }
    if (code == CMD_GET_SIGNATURE) {
#ifdef SIGRD
        send(REPLY_VALUE);
        send(4);
        for (uint8_t z = 0; z < 6; z += 2) send(spm_read(__BOOT_SIGROW_READ, z));
        send(REPLY_OK);
#else
        /* parts without a readable signature row (the first ATmega168) */
        value_answer(3, SIGNATURE_0, SIGNATURE_1, SIGNATURE_2);
#endif
    } else if (code > CMD_GET_FLASH_SIZE) {
        send(REPLY_NOT_IMPLEMENTED);
    } else {
        uint16_t value = code == CMD_GET_VERSION       ? VERSION_MAJOR << 8 | VERSION_MINOR
                         : code == CMD_GET_BUFFER_SIZE ? BLOCK_SIZE
                                                       : limit;
        value_answer(2, value >> 8, value & 0xFF, 0);
    }
    return 1;
}

/* The boot start that the BOOTSZ fuses give; SPM works only above it, and a
   page there would overwrite the bootloader of a chip whose fuses give a
   larger boot section than this build needs. */
static uint16_t fuse_boot_start(void)
{
    /* BOOTSZ in bits 2:1, the others set: each step up to 0xFF halves the
       section, from the largest at BOOTSZ = 00 */
    uint8_t bootsz = spm_read(__BOOT_LOCK_BITS_SET, FUSE_BOOTSZ) | 0xF9;
    uint16_t size = BOOTSZ_UNIT;
    while (bootsz != 0xFF) {
        size <<= 1;
        bootsz += 2;
    }
    return (uint16_t)(FLASHEND + 1UL) - size; /* modulo 64 KiB on the ATmega644 */
}

#if AUTOBAUD
/* Times the first byte of a password on the RXD pin and sets the UART from
   it: returns the measured span less 32 cycles (the rounding), or 0 when no
   frame came within the millisecond that OCR1A marks or the byte was not
   PASSWORD_FIRST. At 1 Mbaud only 32
   cycles pass from the edge that ends the measurement to the next byte's
   start bit, so from that edge on it is straight code: UBRR + 1 at double
   speed is the span / 64, rounded; where that count is even, single speed
   makes the same rate with half of it and samples each bit more often. The
   receiver is on 25 cycles after the polling loop has seen the edge (a
   receiver turned on while the line is low waits for a falling edge);
   whether the rate is close enough is checked after that. The two ends are
   taken by the same loop, so their latencies cancel.
   Each edge must be seen within 4 cycles: at 1 Mbaud (16 cycles a bit) that
   is what the tolerance leaves for the two ends. A loop with the timer
   flag's SBIS takes 5 cycles. On the older parts the timer flags lie beyond
   the reach of SBIS and take IN and SBRS, a loop of 6 cycles in which a
   start bit in the wrong phase was refused: there the loops that time an
   edge test the pin twice a round, IN and SBRS around the second test, so
   that no two tests are more than 5 cycles apart. */
static uint16_t measure(void)
{
    register uint16_t span asm("r24");
    __asm__ __volatile__(
        "ldi r30, lo8(%[edges])\n\t"
        "ldi r31, hi8(%[edges])\n\t"
        "ldi r20, %[falls]\n\t"
        "clr r21\n\t"
        "ldi r26, %[on]\n\t"
        "ldi r27, %[u2x]\n\t"
        /* the line high, then a falling edge: a start bit */
        "1: sbic %[pin], 0\n\t"
        "rjmp 2f\n\t" SKIP_IF_TIMER_FLAG "rjmp 1b\n\t"
        "rjmp 9f\n\t"
        "2: sbis %[pin], 0\n\t"
        "rjmp 3f\n\t"
#ifdef OLDER_MEGA
        "in __tmp_reg__, %[tifr]\n\t"
        "sbis %[pin], 0\n\t"
        "rjmp 3f\n\t"
        "sbrs __tmp_reg__, %[ocf]\n\t"
#else
        "sbis %[tifr], %[ocf]\n\t"
#endif
        "rjmp 2b\n\t"
        "rjmp 9f\n\t"
        "3: lds r22, %[tcntl]\n\t"
        "lds r23, %[tcnth]\n\t"
        "movw r24, r22\n\t"
        "subi r24, lo8(-(%[limit]))\n\t"
        "sbci r25, hi8(-(%[limit]))\n\t"
        "sts %[ocrh], r25\n\t"
        "sts %[ocrl], r24\n\t"
        "ldi r24, 1 << %[ocf]\n\t"
        "out %[tifr], r24\n\t"
        "subi r22, lo8(-32)\n\t"
        "sbci r23, hi8(-32)\n\t"
        /* the byte's other falling edges, the last one that of bit 7 */
        "4: dec r20\n\t"
        "5: sbic %[pin], 0\n\t"
        "rjmp 14f\n\t"
#ifdef OLDER_MEGA
        "in __tmp_reg__, %[tifr]\n\t"
        "sbic %[pin], 0\n\t"
        "rjmp 14f\n\t"
        "sbrs __tmp_reg__, %[ocf]\n\t"
#else
        "sbis %[tifr], %[ocf]\n\t"
#endif
        "rjmp 5b\n\t"
        "rjmp 9f\n\t"
        /* a rising edge (the flags still hold what dec left) */
        "14: lds r24, %[tcntl]\n\t"
        "lds r25, %[tcnth]\n\t"
        "st Z+, r24\n\t"
        "st Z+, r25\n\t"
        "6: sbis %[pin], 0\n\t"
        "rjmp 7f\n\t"
#ifdef OLDER_MEGA
        "in __tmp_reg__, %[tifr]\n\t"
        "sbis %[pin], 0\n\t"
        "rjmp 7f\n\t"
        "sbrs __tmp_reg__, %[ocf]\n\t"
#else
        "sbis %[tifr], %[ocf]\n\t"
#endif
        "rjmp 6b\n\t"
        "rjmp 9f\n\t"
        "7: lds r24, %[tcntl]\n\t"
        "lds r25, %[tcnth]\n\t"
        "breq 13f\n\t"
        /* a falling edge before that of bit 7 */
        "st Z+, r24\n\t"
        "st Z+, r25\n\t"
        "rjmp 4b\n\t"
        "13: \n\t"
        "movw r18, r24\n\t"
        "sub r18, r22\n\t"
        "sbc r19, r23\n\t"
        "lsl r18\n\t"
        "rol r19\n\t"
        "rol r21\n\t"
        /* UBRR's high byte (below 7813 Bd at 16 MHz) takes effect with
           the write of the low one */
        "sbrs r18, 7\n\t"
        "rjmp 8f\n\t"
        "sts %[ucsra], __zero_reg__\n\t"
        "17: sts %[ubrrh], r21\n\t"
        "sts %[ubrrl], r19\n\t"
        "sts %[ucsrb], r26\n\t"
        "rjmp 12f\n\t"
        /* double speed: the rates this path takes leave time for the jump */
        "8: lsl r18\n\t"
        "rol r19\n\t"
        "rol r21\n\t"
        "sts %[ucsra], r27\n\t"
        "rjmp 17b\n\t"
        "12: movw r26, r24\n\t"
        "sub r24, r22\n\t"
        "sbc r25, r23\n\t"
#ifndef BREAK_FIRST_PATTERN_ONLY
        /* The byte's value, now that the receiver is on: each edge kept
           lies within half a bit of one of PASSWORD_FIRST's frame, so that
           the middle of each bit, where a receiver samples, sees
           PASSWORD_FIRST's bit (the rate alone would take any byte with as
           many falling edges, `b` or `q` for `a`). Counted back from bit 7's
           edge (X), a bit time (r18:r19, the span / 8 rounded) at a time,
           from half a bit before each bit time's end; the edges are read
           back from the last one. */
        "movw r18, r24\n\t"
        "subi r18, lo8(-36)\n\t"
        "sbci r19, hi8(-36)\n\t"
        "lsr r19\n\t"
        "ror r18\n\t"
        "lsr r19\n\t"
        "ror r18\n\t"
        "lsr r19\n\t"
        "ror r18\n\t"
        "movw r22, r18\n\t"
        "lsr r23\n\t"
        "ror r22\n\t"
        "sub r26, r22\n\t"
        "sbc r27, r23\n\t"
        "ldi r20, %[mask]\n\t"
        "15: sub r26, r18\n\t"
        "sbc r27, r19\n\t"
        "sbrs r20, 7\n\t"
        "rjmp 16f\n\t"
        "ld r23, -Z\n\t"
        "ld r22, -Z\n\t"
        "sub r22, r26\n\t"
        "sbc r23, r27\n\t"
        "cp r22, r18\n\t"
        "cpc r23, r19\n\t"
        "brsh 9f\n\t"
        "16: lsl r20\n\t"
        "brne 15b\n\t"
#endif
        "rjmp 11f\n\t"
        "9: ldi r24, 0\n\t"
        "ldi r25, 0\n\t"
        "11:"
        : [span] "=&w"(span)
        : [falls] "n"(FALLS), [on] "n"(_BV(RXEN0) | _BV(TXEN0)), [u2x] "n"(_BV(U2X0)), [pin] "I"(_SFR_IO_ADDR(PIND)),
          [tifr] "I"(_SFR_IO_ADDR(TIFR1)), [ocf] "I"(OCF1A), [tcntl] "n"(_SFR_MEM_ADDR(TCNT1L)),
          [tcnth] "n"(_SFR_MEM_ADDR(TCNT1H)), [limit] "n"(SPAN_LIMIT), [ocrl] "n"(_SFR_MEM_ADDR(OCR1AL)),
          [ocrh] "n"(_SFR_MEM_ADDR(OCR1AH)), [ubrrl] "n"(_SFR_MEM_ADDR(UBRR0L)), [ubrrh] "n"(_SFR_MEM_ADDR(UBRR0H)),
          [ucsra] "n"(_SFR_MEM_ADDR(UCSR0A)), [ucsrb] "n"(_SFR_MEM_ADDR(UCSR0B)), [edges] "i"(edges),
          [mask] "n"(EDGE_MASK)
        : "r18", "r19", "r20", "r21", "r22", "r23", "r26", "r27", "r30", "r31", "memory");
    return span;
}

/* Measures the host's rate on the first byte of a password until the UART
   makes it within 2.5 % (1.5 cycles more, for the resolution of the
   measurement); the receiver, already on, then takes the rest of that
   password. A fault of the line before it (a stream broken off) is not one
   of this password's. */
static void autobaud(void)
{
    PORTD |= _BV(PD0); /* an unconnected line reads idle */
    for (;;) {
        UCSR0B = 0;
        OCR1A = TCNT1 + (uint16_t)(F_CPU / 1000UL);
        TIFR1 = _BV(OCF1A);
        uint16_t x = measure();
        uint16_t expected = (x | 63) + 1; /* 64 (UBRR + 1) at double speed */
        uint8_t error = x & 63;
        error = error > 32 ? error - 32 : 32 - error;
        /* Below two counts (above F_CPU / 16, 1 Mbaud at 16 MHz) the
           receive loop, about 130 cycles a byte, could not keep up with a
           stream: silent there too. */
        if (x >= 64 && error * 40 <= expected + SPAN_SLACK) break;
        tick();
    }
    window[PASSWORD_LENGTH - 1] = PASSWORD_FIRST;
    fault = 0;
}
#endif

/* The build links without the C start-up files (no vector table: nothing
   here uses interrupts), so this is what sits at the boot reset vector. It
   sets the stack pointer itself: an application that runs into erased flash
   reaches this code with its own stack. r1 must be zero for C code. */
int main(void) __attribute__((OS_main));
__attribute__((naked, used, section(".vectors"))) static void reset_entry(void)
{
    __asm__ __volatile__("clr __zero_reg__\n\t"
                         "out __SREG__, __zero_reg__\n\t"
#ifndef BREAK_NO_SP_INIT
                         "ldi r28, lo8(%0)\n\t"
                         "ldi r29, hi8(%0)\n\t"
                         "out __SP_L__, r28\n\t"
                         "out __SP_H__, r29\n\t"
#endif
                         "rjmp main" ::"i"(RAMEND));
}

int main(void)
{
    /* A watchdog reset leaves the watchdog running; the reset cause goes on
       to the application in GPIOR0. (The older parts start with the
       watchdog off after any reset and have no GPIOR0: MCUCSR stays as the
       reset left it.) With WDTON it cannot be stopped: every wait here
       resets it. */
#ifdef GPIOR0
    GPIOR0 = MCUSR;
    MCUSR = 0;
#endif
    /* the older parts have no prescaler: they always run at the full clock */
#if defined(CLKPR) && !defined(BREAK_NO_PRESCALER)
    prescaler = CLKPR;
    __asm__ __volatile__("sts %0, %1\n\t"
                         "sts %0, __zero_reg__" ::"n"(_SFR_MEM_ADDR(CLKPR)),
                         "r"((uint8_t)_BV(CLKPCE)));
#endif
    /* what wdt_disable() does, without saving and restoring the interrupt
       flag: nothing here uses interrupts. The second write must follow the
       first within four cycles. */
    wdt_reset();
    __asm__ __volatile__("sts %0, %1\n\t"
                         "sts %0, __zero_reg__" ::"n"(_SFR_MEM_ADDR(WDTCSR)),
                         "r"((uint8_t)(_BV(WDCE) | _BV(WDE))));

    /* an application that ran into the bootloader may have left a write going */
    while (EECR & _BV(EEPE))
        ;
    EEAR = UPDATE_FLAG;
    EECR = _BV(EERE);
    update_flag = EEDR;

    limit = fuse_boot_start();
    if (limit > BOOT_START) limit = BOOT_START;
    connected = 0;
    app_wait = BOOT_WAIT_MS;
    job = JOB_IDLE;
    since = 0;
    for (uint8_t i = 0; i < PASSWORD_LENGTH; i++) window[i] = 0;

    MS_TIMER_START(MS_TICKS - 1);
    UART_8N1();
#if AUTOBAUD
    TCCR1A = 0;
    TCCR1B = _BV(CS10);
    /* At once: a host sends its first password as soon as it has opened the
       port, and the open is what resets the board. */
    autobaud();
#else
    SET_UBRR(UBRR_VALUE);
    UCSR0A = UCSRA_VALUE;
#ifdef OLDER_MEGA
    UART_8N1(); /* after UBRRH, which shares its address */
#endif
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
#endif

    for (;;) {
        int16_t r = receive(REMEASURE_MS);
        if (r < 0) {
#if AUTOBAUD
            if (!connected && PASSWORD_LENGTH > 1) autobaud();
#endif
            continue;
        }
        uint8_t b = (uint8_t)r;
        if (connected && b == BYTE_COMMAND) {
            connected = command();
            continue;
        }
        uint8_t match = 1;
        for (uint8_t i = 0; i < PASSWORD_LENGTH; i++) {
            uint8_t next = i + 1u < PASSWORD_LENGTH ? window[i + 1] : b;
            window[i] = next;
            if (next != pgm_read_byte(&password[i])) match = 0;
        }
        if (match) {
            send(REPLY_OK);
            crc = 0;
            since = 0;
            connected = 1;
            app_wait = SESSION_MS;
#if AUTOBAUD
#endif
        }
#if AUTOBAUD
        else if (!connected && fault) {
            /* not the password at this rate: measure it again */
            autobaud();
        }
#endif
    }
}
