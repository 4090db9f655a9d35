/*
 * Example application for avrload: ATmega328P at 16 MHz (runs unchanged on an
 * ATmega644 too; built for the ATmega168, 8, 16, 32 or the ATtiny2313 it runs there, and takes
 * the older parts' register names). Prints a greeting on the UART at 115200 8N1, then
 * blinks the LED on PB5 (Arduino pin 13) twice a second and echoes every byte
 * it receives.
 *
 * The bootloader passes the reset cause (MCUSR) in GPIOR0; the second line
 * shows it. The older parts have no GPIOR0, and their bootloader leaves
 * MCUCSR as the resets set it: it is shown and cleared here, so that each
 * later start shows only its own reset.
 */
#include <avr/io.h>
#include <stdint.h>
#include <util/delay.h>

#ifndef GREETING
#define GREETING "Hello from the avrload example!"
#endif
#ifndef BAUD
#define BAUD 115200UL
#endif

/* 16 MHz / (8 * 17) = 117647 Bd, 2.1 % off; single speed would be 3.5 % off */
#define UBRR_VALUE ((F_CPU + 4UL * BAUD) / (8UL * BAUD) - 1UL)

#ifndef UCSR0A /* the ATmega8, 16 and 32 */
#define UCSR0A UCSRA
#define UCSR0B UCSRB
#define UDR0 UDR
#define U2X0 U2X
#define UDRE0 UDRE
#define RXC0 RXC
#define RXEN0 RXEN
#define TXEN0 TXEN
#define UBRR0 UBRRL /* below 256 at these rates; UBRRH stays 0 */
#define UCSR0C UCSRC
#define UCSZ01 UCSZ1
#define UCSZ00 UCSZ0
#ifdef URSEL
#define UCSRC_SELECT _BV(URSEL) /* UCSRC shares its address with UBRRH */
#else
#define UCSRC_SELECT 0 /* the ATtiny2313: UCSRC has an address of its own */
#endif
#define TOGGLE_LED() (PORTB ^= _BV(PB5))
#else
#define UCSRC_SELECT 0
#define TOGGLE_LED() (PINB = _BV(PB5)) /* writing PINB toggles the output */
#endif

static void uart_init(void)
{
    UBRR0 = UBRR_VALUE;
    UCSR0A = _BV(U2X0);
    UCSR0C = UCSRC_SELECT | _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
}

static void uart_put(uint8_t c)
{
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    UDR0 = c;
}

static void uart_print(const char* s)
{
    while (*s) uart_put((uint8_t)*s++);
}

static void print_hex(uint8_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    uart_put(digits[v >> 4]);
    uart_put(digits[v & 0x0F]);
}

int main(void)
{
#ifdef GPIOR0
    uint8_t reset_cause = GPIOR0;
#else
    uint8_t reset_cause = MCUCSR;
    MCUCSR = 0;
#endif

    uart_init();
    DDRB |= _BV(PB5);
    uart_print(GREETING "\r\n");
    uart_print("reset cause 0x");
    print_hex(reset_cause);
    uart_print("\r\n");

    for (uint16_t ms = 0;; ms++) {
        if (ms == 250) {
            TOGGLE_LED();
            ms = 0;
        }
        if (UCSR0A & _BV(RXC0)) uart_put(UDR0);
        _delay_ms(1);
    }
}
