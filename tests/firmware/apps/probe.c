/*
 * Probe application for the firmware tests (ATmega328P). It reports the state
 * in which the bootloader handed over the chip, then obeys the host:
 *
 *   at start   "probe SP=08F9 SREG=00 UCSR0A=20 ... \r\n" on the UART at
 *              115200 8N1 (double speed): SP and SREG as they were before
 *              the C start-up code set them, the peripherals as found
 *   'J'        jump to the boot section with the stack pointer found at
 *              start, as an application that runs into erased flash does
 *   'S' hi lo  jump to the boot section with SP = hi:lo (a stack that has
 *              leaked into the I/O registers, say)
 *
 * Nothing else is done on the way to the bootloader: the UART stays enabled
 * at this application's rate, as a crashed application would leave it.
 */
#include <avr/io.h>
#include <stdint.h>

#ifndef BOOT_START
#error "BOOT_START (byte address of the bootloader) must be defined by the build"
#endif

#define UBRR_VALUE ((F_CPU + 4UL * 115200UL) / (8UL * 115200UL) - 1UL)

/* Filled before the start-up code runs, so nothing may clear them. */
uint8_t entry_spl __attribute__((section(".noinit")));
uint8_t entry_sph __attribute__((section(".noinit")));
uint8_t entry_sreg __attribute__((section(".noinit")));

/* .init1 runs before .init2, where the start-up code sets SP and SREG. */
__attribute__((naked, used, section(".init1"))) static void save_entry_state(void)
{
    __asm__ __volatile__("in r24, __SREG__\n\t"
                         "sts entry_sreg, r24\n\t"
                         "in r24, __SP_L__\n\t"
                         "sts entry_spl, r24\n\t"
                         "in r24, __SP_H__\n\t"
                         "sts entry_sph, r24\n\t" ::
                             : "r24");
}

static void put(uint8_t c)
{
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    UDR0 = c;
}

static uint8_t get(void)
{
    while (!(UCSR0A & _BV(RXC0)))
        ;
    return UDR0;
}

static void print(const char* s)
{
    while (*s) put((uint8_t)*s++);
}

static void field(const char* name, uint16_t value, uint8_t digits)
{
    static const char hex[] = "0123456789ABCDEF";
    put(' ');
    print(name);
    put('=');
    while (digits--) put(hex[(value >> (4 * digits)) & 0x0F]);
}

static void __attribute__((noreturn)) enter_bootloader(uint16_t sp)
{
    __asm__ __volatile__("cli\n\t"
                         "out __SP_H__, %B0\n\t"
                         "out __SP_L__, %A0\n\t"
                         "jmp %1" ::"r"(sp),
                         "i"(BOOT_START));
    __builtin_unreachable();
}

int main(void)
{
    /* read before this program changes any of them */
    const uint8_t ucsr0a = UCSR0A, ucsr0b = UCSR0B, ucsr0c = UCSR0C;
    const uint16_t ubrr0 = UBRR0;
    const uint8_t tccr0a = TCCR0A, tccr0b = TCCR0B, timsk0 = TIMSK0, tifr0 = TIFR0, tcnt0 = TCNT0;
    const uint8_t ocr0a = OCR0A;
    const uint8_t tccr1a = TCCR1A, tccr1b = TCCR1B, timsk1 = TIMSK1, tifr1 = TIFR1;
    const uint16_t tcnt1 = TCNT1, ocr1a = OCR1A;
    const uint8_t wdtcsr = WDTCSR, gpior0 = GPIOR0, gpior1 = GPIOR1, gpior2 = GPIOR2;
    const uint16_t entry_sp = (uint16_t)entry_sph << 8 | entry_spl;

    UCSR0B = 0;
    UBRR0 = UBRR_VALUE;
    UCSR0A = _BV(U2X0) | _BV(TXC0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);

    print("probe");
    field("SP", entry_sp, 4);
    field("SREG", entry_sreg, 2);
    field("UCSR0A", ucsr0a, 2);
    field("UCSR0B", ucsr0b, 2);
    field("UCSR0C", ucsr0c, 2);
    field("UBRR0", ubrr0, 4);
    field("TCCR0A", tccr0a, 2);
    field("TCCR0B", tccr0b, 2);
    field("TIMSK0", timsk0, 2);
    field("TIFR0", tifr0, 2);
    field("TCNT0", tcnt0, 2);
    field("OCR0A", ocr0a, 2);
    field("TCCR1A", tccr1a, 2);
    field("TCCR1B", tccr1b, 2);
    field("TIMSK1", timsk1, 2);
    field("TIFR1", tifr1, 2);
    field("TCNT1", tcnt1, 4);
    field("OCR1A", ocr1a, 4);
    field("WDTCSR", wdtcsr, 2);
    field("GPIOR0", gpior0, 2);
    field("GPIOR1", gpior1, 2);
    field("GPIOR2", gpior2, 2);
    print("\r\n");

    for (;;) {
        uint8_t c = get();
        if (c == 'J') {
            enter_bootloader(entry_sp);
        } else if (c == 'S') {
            uint8_t hi = get();
            enter_bootloader((uint16_t)hi << 8 | get());
        }
    }
}
