#include "control/board_options.h"

#include "control/control.h"
#include "link/reset.h"
#include "platform/boards.h"
#include "platform/platform.h"
#include "results.h"

#include <cstring>

namespace {

// Shared by the reset and usb checks: a returned reason lasts only until the next check writes
// here.
char refusal[240];  // the text a check returns; written by the checks only

// Whole seconds, 1..WAIT_MAX_SECONDS; empty is the default; -1 unusable.
int32_t wait_seconds_of(const char* text)
{
    if (text[0] == '\0') return WAIT_DEFAULT_SECONDS;
    uint32_t seconds = 0;
    // "60" gives 60; "0", "3601" and "5s" give -1.
    return whole_number(text, WAIT_MAX_SECONDS, &seconds) && seconds >= 1 ? int32_t(seconds) : -1;
}

}  // namespace

const char* check_reset_value(const char* value)
{
    ResetStep steps[RESET_MAX_STEPS];
    if (value[0] == '\0') return nullptr;  // the usual sequence
    return reset_parse(value, steps, RESET_MAX_STEPS, refusal, sizeof refusal) < 0 ? refusal : nullptr;
}

const char* check_wait_value(const char* value)
{
    if (wait_seconds_of(value) > 0) return nullptr;
    // Fixed text: keep its numbers in step with WAIT_MAX_SECONDS and WAIT_DEFAULT_SECONDS.
    return "the wait is a whole number of seconds from 1 to 3600 (for example --wait=60); --wait alone waits 30";
}

const char* check_usb_device(const char* value)
{
    return usb_text_check(value, refusal, sizeof refusal) == 0 ? nullptr : refusal;
}

namespace {

void reset_option()
{
    char text[RESET_OPTION_SIZE];
    if (!find_long_option(OPT_STRING, "reset", text, sizeof text)) return;
    ResetStep steps[RESET_MAX_STEPS];
    char why[200];
    const int16_t count = reset_parse(text[0] ? text : RESET_DEFAULT, steps, RESET_MAX_STEPS, why, sizeof why);
    if (count < 0) return;  // refused by check_arguments already
    // A bit mask: 1 is DTR, 2 RTS, 3 both.
    const uint8_t left = reset_left_asserted(steps, count);
    if (left)
        diag_printf("--reset=%s leaves %s asserted; avrload releases %s at the end, since a line held "
                    "asserted on a direct wire keeps the chip in reset",
                    text,
                    left == 3   ? "DTR and RTS"
                    : left == 1 ? "DTR"
                                : "RTS",
                    left == 3 ? "both" : "it");
    reset_set(steps, count);
}

void wait_option()
{
    char text[WAIT_OPTION_SIZE];
    // The first --wait counts: --wait=5 --wait=9 waits 5.
    if (!find_long_option(OPT_STRING, "wait", text, sizeof text)) return;
    const int32_t seconds = wait_seconds_of(text);
    if (seconds > 0) port_set_wait(seconds);
}

}  // namespace

int board_options()
{
    if (find_long_option(OPT_SWITCH, "list", nullptr)) {
        serial_list_print();
        return EXIT_OK;
    }
    reset_option();
    wait_option();
    return RUN_GOES_ON;
}
