#include "control/board_options.h"

#include "control/control.h"
#include "link/reset.h"
#include "platform/devwait.h"
#include "platform/platform.h"
#include "platform/serial_list.h"
#include "results.h"

#include <cstring>

int16_t find_long_option(const char* name, char* value, size_t capacity)
{
    const size_t length = strlen(name);
    for (int i = 0; i < args_count(); ++i) {
        const char* arg = args_value(i);
        if (arg[0] != '-' || arg[1] != '-' || strncmp(arg + 2, name, length) != 0) continue;
        const char* rest = arg + 2 + length;
        if (*rest == '\0') {
            if (capacity) value[0] = '\0';
            return 1;
        }
        if (*rest != '=') continue;
        if (capacity == 0) {
            diag_printf("--%s takes no value: write --%s alone", name, name);
            program_exit(EXIT_INPUT);
        }
        if (strlen(rest) >= capacity) {
            diag_printf("--%s: the value is %zu characters long; at most %zu fit", name, strlen(rest + 1),
                        capacity ? capacity - 2 : 0);
            program_exit(EXIT_INPUT);
        }
        strcpy(value, rest + 1);
        return 2;
    }
    return 0;
}

namespace {

[[noreturn]] void refuse(const char* option, const char* value, const char* why)
{
    diag_printf("%s%s%s: %s", option, value[0] ? "=" : "", value, why);
    program_exit(EXIT_INPUT);
}

void reset_option()
{
    char text[256];
    const int16_t found = find_long_option("reset", text, sizeof text);
    if (!found) return;
    if (found == 2 && text[0] == '\0')
        refuse("--reset", "", "an empty sequence; write --reset alone for the usual one, or a list such as "
                              "--reset=-dtr,-rts,rts,100,-rts");
    ResetStep steps[RESET_MAX_STEPS];
    char why[200];
    const int16_t count = reset_parse(text[0] ? text : RESET_DEFAULT, steps, RESET_MAX_STEPS, why, sizeof why);
    if (count < 0) refuse("--reset", text, why);
    const uint8_t left = reset_left_asserted(steps, count);
    if (left)
        diag_printf("--reset=%s leaves %s asserted; avrload releases %s at the end, since a line held "
                    "asserted on a direct wire keeps the chip in reset",
                    text, left == 3 ? "DTR and RTS" : left == 1 ? "DTR" : "RTS", left == 3 ? "both" : "it");
    reset_set(steps, count);
}

// Whole seconds, 1..WAIT_MAX_SECONDS; the bare form waits the default.
void wait_option()
{
    char text[64];
    const int16_t found = find_long_option("wait", text, sizeof text);
    if (!found) return;
    int32_t seconds = found == 1 ? WAIT_DEFAULT_SECONDS : text[0] ? 0 : -1;
    for (const char* p = text; *p && seconds >= 0 && seconds <= WAIT_MAX_SECONDS; ++p) {
        if (*p < '0' || *p > '9') {
            seconds = -1;
            break;
        }
        seconds = seconds * 10 + (*p - '0');
    }
    if (seconds < 1 || seconds > WAIT_MAX_SECONDS)
        refuse("--wait", text, "the wait is a whole number of seconds from 1 to 3600 (for example --wait=60); "
                               "--wait alone waits 30");
    port_set_wait(seconds);
}

void usb_option()
{
    char path[DEVICE_PATH_SIZE];
    if (!find_option(OPT_STRING, 'S', path, sizeof path) || strncmp(path, "usb:", 4) != 0) return;
    char why[200];
    if (usb_spec_check(path, why, sizeof why) != 0) {
        diag_printf("/S%s: %s", path, why);
        program_exit(EXIT_INPUT);
    }
}

}  // namespace

void board_options()
{
    if (find_long_option("list", nullptr, 0)) {
        serial_list_print();
        program_exit(EXIT_OK);
    }
    reset_option();
    wait_option();
    usb_option();
}
