/*
 * Answers from the line installed at a base, and pauses on the program's clock.
 */
#include "platform/modem.h"

#include "platform/clock.h"
#include "platform/line.h"

int port_modem_lines(uint16_t base)
{
    Line* line = line_at(base);
    return line && line->modem_lines() ? 1 : 0;
}

void delay_ms(uint16_t ms) { clock_sleep_until(clock_now_us() + int64_t(ms) * 1000); }
