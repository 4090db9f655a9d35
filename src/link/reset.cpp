// The reset sequence is played on the UART's modem-control register, as a
// DOS loader would toggle DTR and RTS, so the register model passes every
// change to the device and the wire trace shows it with its tick.
#include "link/reset.h"

#include "link/link.h"
#include "platform/modem.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "platform/uart16550.h"
#include "results.h"

#include <cstdio>
#include <cstring>

// Text turns into steps in reset_parse, reset_set copies them into the one sequence kept here, and
// reset_board plays that copy on the modem-control register. Playback and reset_left_asserted
// share apply, which computes a register value without touching the UART. Until reset_set has
// stored at least one step, reset_board returns at once.
const char RESET_DEFAULT[] = "dtr,rts,50,-dtr,-rts";

namespace {

enum { MCR_DTR = 0x01, MCR_RTS = 0x02 };

ResetStep sequence[RESET_MAX_STEPS];
int16_t sequence_length = 0;

// A pause: decimal digits only, 0..RESET_MAX_PAUSE_MS.
bool parse_pause(const char* item, size_t length, uint16_t* ms)
{
    // Five digits give at most 99999, so value cannot overflow before the range check. An empty
    // item, as in "dtr,,rts", is refused here.
    if (length == 0 || length > 5) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (item[i] < '0' || item[i] > '9') return false;
        value = value * 10 + uint32_t(item[i] - '0');
    }
    if (value > RESET_MAX_PAUSE_MS) return false;
    *ms = uint16_t(value);
    return true;
}

bool parse_item(const char* item, size_t length, ResetStep* step)
{
    static const struct {
        const char* word;
        uint8_t action;
    } words[] = {{"dtr", RESET_DTR_ON}, {"-dtr", RESET_DTR_OFF}, {"rts", RESET_RTS_ON}, {"-rts", RESET_RTS_OFF}};
    for (const auto& w : words) {
        // The item ends at a comma, not at a terminator, so the lengths must match too: strncmp
        // alone would take "dt" for "dtr".
        if (strlen(w.word) == length && strncmp(w.word, item, length) == 0) {
            step->action = w.action;
            step->ms = 0;
            return true;
        }
    }
    // The step is already changed when the pause turns out invalid, so its content counts only
    // after a true result.
    step->action = RESET_PAUSE;
    return parse_pause(item, length, &step->ms);
}

uint8_t apply(uint8_t mcr, uint8_t action)
{
    switch (action) {
    case RESET_DTR_ON:
        return uint8_t(mcr | MCR_DTR);
    case RESET_DTR_OFF:
        return uint8_t(mcr & ~MCR_DTR);
    case RESET_RTS_ON:
        return uint8_t(mcr | MCR_RTS);
    case RESET_RTS_OFF:
        return uint8_t(mcr & ~MCR_RTS);
    default:
        return mcr;
    }
}

}  // namespace

int16_t reset_parse(const char* text, ResetStep* steps, int16_t capacity, char* why, size_t why_size)
{
    int16_t count = 0;
    for (const char* item = text;;) {
        const char* end = strchr(item, ',');
        const size_t length = end ? size_t(end - item) : strlen(item);
        // Checked before parsing, because parse_item writes to steps[count]. Exactly capacity
        // items fit; one more is an error.
        if (count == capacity) {
            snprintf(why, why_size, "a sequence has at most %d steps", int(capacity));
            return RESULT_ERROR;
        }
        if (!parse_item(item, length, &steps[count])) {
            snprintf(why, why_size,
                     "\"%.*s\" is not dtr, -dtr, rts, -rts or a pause of 0 to %d milliseconds; "
                     "for example --reset=-dtr,-rts,rts,100,-rts",
                     int(length > 40 ? 40 : length), item, int(RESET_MAX_PAUSE_MS));
            return RESULT_ERROR;
        }
        ++count;
        if (!end) break;
        // After a trailing comma this points at the terminator, so the loop parses one more, empty
        // item and refuses the text.
        item = end + 1;
    }
    return count;
}

uint8_t reset_left_asserted(const ResetStep* steps, int16_t count)
{
    // Starts with both lines released: "dtr,rts,50,-dtr" goes 1, 3, 3, 2, so RTS is left asserted.
    uint8_t mcr = 0;
    for (int16_t i = 0; i < count; ++i) mcr = apply(mcr, steps[i].action);
    return mcr;
}

void reset_set(const ResetStep* steps, int16_t count)
{
    if (count > RESET_MAX_STEPS) count = RESET_MAX_STEPS;
    // A null pointer or negative count stores an empty sequence, which turns the reset off.
    if (!steps || count < 0) count = 0;
    if (count > 0) memcpy(sequence, steps, sizeof(ResetStep) * size_t(count));
    sequence_length = count;
}

void reset_board()
{
    if (sequence_length == 0) return;
    if (!port_modem_lines(port_base)) {
        diag_printf("--reset: %s has no modem lines (%s); the board is not reset", port_name(port_base),
                    system_text(TEXT_NO_MODEM_LINES));
        return;
    }
    const uint16_t mcr_address = uint16_t(port_base + UART_MCR);
    uint8_t mcr = uart_read(mcr_address);
    for (int16_t i = 0; i < sequence_length; ++i) {
        if (sequence[i].action == RESET_PAUSE) {
            delay_ms(sequence[i].ms);
            continue;
        }
        mcr = apply(mcr, sequence[i].action);
        uart_write(mcr_address, mcr);
    }
    // A line left asserted on a direct wire would hold the chip in reset.
    if (mcr & (MCR_DTR | MCR_RTS)) uart_write(mcr_address, uint8_t(mcr & ~(MCR_DTR | MCR_RTS)));
}

STATE_RESET(RESET_TOOL, [] { reset_set(nullptr, 0); })
