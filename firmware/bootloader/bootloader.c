/*
 * avrload serial bootloader for ATmega328P (also ATmega644 and ATmega168).
 *
 * Lives in the boot section (BOOTRST fuse programmed, so a reset starts here).
 * After a reset it listens for the wake-up password for BOOT_WAIT_MS; without it
 * the application starts, provided there is one (flash word 0 not erased).
 *
 * Wire protocol, as the host tool speaks it:
 *   password           -> AA, CRC register restarted
 *   A6 00              -> version      A8 03 major minor AA
 *   A6 01              -> buffer size  A8 03 hi lo AA        (one flash page)
 *   A6 02              -> signature    A8 04 s0 s1 s2 AA     (read from the chip)
 *   A6 03              -> size free    A8 03 hi lo AA        (flash below the boot section)
 *   A6 04 stream       -> A9 after each page written, AA/AB after the end pair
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
 * The host streams a whole page at line rate and then sends nothing until it
 * has the A9 for it, so the page is received into RAM while the flash is idle
 * and written afterwards; the next byte can only come after the A9.
 *
 * Refusals: a page in the boot section (or beyond the flash), a page that does
 * not read back as written, and any stream with a damaged escape (A5 followed by
 * neither A5 nor FF) are answered AB instead of A9 at the end of that page, and
 * the bootloader leaves the stream at once, just as the host abandons it when it
 * sees anything but A9. A refusal at the end pair is the AB reply to it.
 */
#include <avr/io.h>
#include <avr/boot.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>
#include <util/crc16.h>
#include <stdint.h>

#ifndef F_CPU
#define F_CPU 16000000UL
#endif
#ifndef BAUD
#define BAUD 115200UL
#endif
#ifndef AVRLOAD_PASSWORD
#define AVRLOAD_PASSWORD "aL42"
#endif
#ifndef BOOT_START
#error "BOOT_START (byte address of the boot section) must be defined by the build"
#endif
#ifndef BOOT_WAIT_MS
#define BOOT_WAIT_MS 1000UL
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
#define PASSWORD_LENGTH (sizeof(AVRLOAD_PASSWORD) - 1)

_Static_assert(PASSWORD_LENGTH >= 1 && PASSWORD_LENGTH <= 16, "the password must have 1 to 16 characters");
#if BOOT_START % SPM_PAGESIZE != 0 || BOOT_START > FLASHEND
#error "BOOT_START must be a page boundary inside the flash"
#endif

/* Pick single or double speed, whichever gives the smaller rate error.
   At 16 MHz and 115200 Bd: single 111111 Bd (-3.5 %), double 117647 Bd (+2.1 %). */
#define UBRR_1X ((F_CPU + 8UL * BAUD) / (16UL * BAUD) - 1UL)
#define UBRR_2X ((F_CPU + 4UL * BAUD) / (8UL * BAUD) - 1UL)
#define RATE_1X (F_CPU / (16UL * (UBRR_1X + 1UL)))
#define RATE_2X (F_CPU / (8UL * (UBRR_2X + 1UL)))
#define RATE_ERROR(r) ((r) > BAUD ? (r) - BAUD : BAUD - (r))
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

/* Timer 1 at clk/1024 in CTC mode measures the wake-up window. */
#define WAIT_TICKS (F_CPU / 1024UL * BOOT_WAIT_MS / 1000UL)
#if WAIT_TICKS < 1 || WAIT_TICKS > 65535
#error "BOOT_WAIT_MS out of range for timer 1"
#endif

static const char password[PASSWORD_LENGTH + 1] PROGMEM = AVRLOAD_PASSWORD;

/* Without the start-up files nothing clears .bss; every variable is set before
   it is read, so they live in .noinit. */
#define NOINIT __attribute__((section(".noinit")))
static uint16_t crc NOINIT;            /* CRC-16/ARC of all bytes received since the last restart */
static uint8_t stream_damaged NOINIT;  /* an escape in the current stream was neither A5 A5 nor A5 FF */
static uint8_t page[PAGE_SIZE] NOINIT;

static uint8_t receive(void)
{
    while (!(UCSR0A & _BV(RXC0)))
        ;
    uint8_t b = UDR0;
    crc = _crc16_update(crc, b);
    return b;
}

/* Waits until the byte has left the line: every reply is short and the host
   waits for it, and the application can then take over an idle UART. */
static void send(uint8_t b)
{
    UCSR0A = UCSRA_VALUE | _BV(TXC0);  /* clears TXC0 */
    UDR0 = b;
    while (!(UCSR0A & _BV(TXC0)))
        ;
}

static uint8_t application_present(void)
{
    return pgm_read_word(0) != 0xFFFF;
}

/* Leaves the chip as a reset would for the peripherals used here, then jumps
   to the application's reset vector. */
static void start_application(void)
{
    UCSR0B = 0;
    UCSR0A = 0;
    UBRR0 = 0;
    TCCR1B = 0;
    TCNT1 = 0;
    OCR1A = 0;
    TIFR1 = 0xFF;
    __asm__ __volatile__("jmp 0");
    __builtin_unreachable();
}

static void value_answer(uint8_t count, uint8_t b0, uint8_t b1, uint8_t b2)
{
    send(REPLY_VALUE);
    send(count + 1);
    send(b0);
    if (count > 1)
        send(b1);
    if (count > 2)
        send(b2);
    send(REPLY_OK);
}

/* Next data byte of a stream; -1 at the end pair. */
static int16_t stream_byte(void)
{
    uint8_t b = receive();
    if (b != BYTE_ESCAPE)
        return b;
    b = receive();
    if (b == 0xFF)
        return -1;
    if (b != BYTE_ESCAPE)
        stream_damaged = 1;
    return b;
}

static void clear_page(void)
{
    for (uint16_t i = 0; i < PAGE_SIZE; i++)
        page[i] = 0xFF;
}

/* Erases and writes one page from the RAM buffer; 0 when it is refused. */
static uint8_t write_page(uint16_t address)
{
    if (stream_damaged || address >= BOOT_START)
        return 0;
    boot_page_erase(address);
    boot_spm_busy_wait();
    for (uint16_t i = 0; i < PAGE_SIZE; i += 2)
        boot_page_fill(address + i, page[i] | (page[i + 1] << 8));
    boot_page_write(address);
    boot_spm_busy_wait();
    boot_rww_enable();
    for (uint16_t i = 0; i < PAGE_SIZE; i++)
        if (pgm_read_byte(address + i) != page[i])
            return 0;
    return 1;
}

static void program_stream(void)
{
    uint16_t address = 0;
    uint16_t fill = 0;
    int16_t d;

    stream_damaged = 0;
    clear_page();
    while ((d = stream_byte()) >= 0) {
        page[fill++] = (uint8_t)d;
        if (fill == PAGE_SIZE) {
            if (!write_page(address)) {
                send(REPLY_ERROR);
                return;
            }
            send(REPLY_BLOCK_ACCEPTED);
            address += PAGE_SIZE;
            fill = 0;
            clear_page();
        }
    }
    send(fill == 0 ? (stream_damaged ? REPLY_ERROR : REPLY_OK)
                   : (write_page(address) ? REPLY_OK : REPLY_ERROR));
}

static void verify_stream(void)
{
    uint16_t address = 0;
    uint8_t equal = 1;
    int16_t d;

    stream_damaged = 0;
    send(REPLY_OK);
    while ((d = stream_byte()) >= 0) {
#if FLASHEND < 0xFFFF
        if (address > FLASHEND)
            equal = 0;
        else
#endif
        if (pgm_read_byte(address) != (uint8_t)d)
            equal = 0;
        address++;
    }
    send(equal && !stream_damaged ? REPLY_OK : REPLY_ERROR);
}

static void check_crc(void)
{
    receive();
    receive();
    send(crc == 0 ? REPLY_OK : REPLY_ERROR);
    crc = 0;
}

/* Runs one command; returns 0 when the host asked to leave the bootloader
   but there is no application to start. */
static uint8_t command(uint8_t code)
{
    switch (code) {
    case CMD_GET_VERSION:
        value_answer(2, VERSION_MAJOR, VERSION_MINOR, 0);
        break;
    case CMD_GET_BUFFER_SIZE:
        value_answer(2, PAGE_SIZE >> 8, PAGE_SIZE & 0xFF, 0);
        break;
    case CMD_GET_SIGNATURE:
#ifdef SIGRD
        value_answer(3, boot_signature_byte_get(0), boot_signature_byte_get(2),
                     boot_signature_byte_get(4));
#else
        /* parts without a readable signature row (the first ATmega168) */
        value_answer(3, SIGNATURE_0, SIGNATURE_1, SIGNATURE_2);
#endif
        break;
    case CMD_GET_FLASH_SIZE:
        value_answer(2, (uint16_t)BOOT_START >> 8, (uint16_t)BOOT_START & 0xFF, 0);
        break;
    case CMD_PROGRAM:
        program_stream();
        break;
    case CMD_FINISH:
        if (application_present())
            start_application();
        return 0;
    case CMD_CHECK_CRC:
        check_crc();
        break;
    case CMD_VERIFY:
        verify_stream();
        break;
    default:
        send(REPLY_NOT_IMPLEMENTED);
        break;
    }
    return 1;
}

/* The build links without the C start-up files (no vector table: nothing
   here uses interrupts), so this is what sits at the boot reset vector. The
   stack pointer starts at RAMEND by itself, and r1 must be zero for C code. */
int main(void) __attribute__((OS_main));
__attribute__((naked, used, section(".vectors"))) static void reset_entry(void)
{
    __asm__ __volatile__("clr __zero_reg__\n\t"
                         "out __SREG__, __zero_reg__\n\t"
                         "rjmp main");
}

int main(void)
{
    uint8_t window[PASSWORD_LENGTH];  /* the last bytes received outside a frame */
    uint8_t connected = 0;

    /* A watchdog reset leaves the watchdog running; the reset cause goes on
       to the application in GPIOR0. */
    GPIOR0 = MCUSR;
    MCUSR = 0;
    wdt_disable();

    UBRR0 = UBRR_VALUE;
    UCSR0A = UCSRA_VALUE;
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);

    OCR1A = WAIT_TICKS - 1;
    TIFR1 = _BV(OCF1A);
    TCCR1B = _BV(WGM12) | _BV(CS12) | _BV(CS10);

    for (uint8_t i = 0; i < PASSWORD_LENGTH; i++)
        window[i] = 0;

    for (;;) {
        if (!(UCSR0A & _BV(RXC0))) {
            if (!connected && (TIFR1 & _BV(OCF1A)) && application_present())
                start_application();
            continue;
        }
        uint8_t b = receive();
        if (connected && b == BYTE_COMMAND) {
            connected = command(receive());
            continue;
        }
        uint8_t match = 1;
        for (uint8_t i = 0; i < PASSWORD_LENGTH; i++) {
            uint8_t next = i + 1u < PASSWORD_LENGTH ? window[i + 1] : b;
            window[i] = next;
            if (next != pgm_read_byte(&password[i]))
                match = 0;
        }
        if (match) {
            send(REPLY_OK);
            crc = 0;
            connected = 1;
        }
    }
}
