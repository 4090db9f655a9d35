// The wake-up listens while it sends: every byte that is not the
// acknowledgement is counted here, and held against the password, since a
// line that echoes what it is sent (RX and TX joined, as on a one-wire
// wiring) brings the password back byte for byte.
#include "protocol/wake_heard.h"

#include "control/control.h"
#include "link/link.h"
#include "link/reset.h"
#include "platform/modem.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstdio>
#include <cstring>

namespace {

enum {
    SAMPLE_SIZE = 8,      // the first bytes heard, shown in the message
    DRAIN_LIMIT = 65536,  // what is still waiting at the end, read at most
    SYNC_TRIES = 5,       // STK500 sync requests, as its own tools send several
    SYNC_WAIT_TICKS = 3   // for each answer (165 ms: a bootloader at 19200 Bd answers in 1 ms)
};

// STK500 version 1, as factory bootloaders of Arduino boards speak it.
enum : uint8_t { STK_GET_SYNC = 0x30, STK_CRC_EOP = 0x20, STK_INSYNC = 0x14, STK_OK = 0x10 };

int32_t passwords_sent = 0;
int32_t bytes_heard = 0;
int32_t echo_bytes = 0;  // bytes that continued the password's sequence
size_t echo_at = 0;      // the password byte the next echo would be
uint8_t sample[SAMPLE_SIZE];

void note_echo(uint8_t byte)
{
    const size_t length = strlen(password);
    if (length == 0) return;
    if (uint8_t(password[echo_at]) != byte) echo_at = 0;  // a byte lost: the next password starts afresh
    if (uint8_t(password[echo_at]) != byte) return;
    ++echo_bytes;
    echo_at = (echo_at + 1) % length;
}

void take_waiting()
{
    for (int32_t n = 0; n < DRAIN_LIMIT && link_pending(); ++n) {
        const int16_t byte = link_receive(0);
        if (byte < 0) break;
        heard_byte(uint8_t(byte));
    }
}

void say_heard()
{
    const size_t length = strlen(password);
    if (bytes_heard == 0 && one_wire) {
        diag_printf("wake-up: nothing came back but the echo of what avrload sent: the one-wire line is joined, "
                    "but the target never answered; check the target's pin and power, or the bootloader's window "
                    "after a reset had passed: reset the board while avrload waits");
        return;
    }
    if (bytes_heard == 0) {
        diag_printf("wake-up: nothing came back at all: check the wiring (adapter TX to RXD, RX to TXD, GND to "
                    "GND) and the board's power; or the bootloader's window after a reset had passed: reset the "
                    "board while avrload waits, or give --reset for a board with auto-reset");
        return;
    }
    // Nearly all of it the password again: a lost byte or two may break the sequence.
    if (length > 0 && echo_bytes >= int32_t(length) && (bytes_heard - echo_bytes) * 8 <= bytes_heard) {
        diag_printf("wake-up: what came back was the password itself (%ld bytes): the line echoes what avrload "
                    "sends, as the one-wire wiring does (RX and TX joined); that wiring needs --one-wire",
                    long(bytes_heard));
        return;
    }
    char shown[SAMPLE_SIZE * 3 + 4] = "";
    const int32_t count = bytes_heard < SAMPLE_SIZE ? bytes_heard : SAMPLE_SIZE;
    for (int32_t i = 0; i < count; ++i)
        snprintf(shown + strlen(shown), sizeof shown - strlen(shown), "%s%02X", i ? " " : "", unsigned(sample[i]));
    if (bytes_heard > SAMPLE_SIZE) strcat(shown, " ...");
    const bool identify = find_long_option(OPT_SWITCH, "identify", nullptr) != 0;
    diag_printf("wake-up: heard %ld byte%s that %s not our bootloader's (%s): an application is running, or a "
                "bootloader of another kind%s, or the board talks at another rate (/B, --baud)",
                long(bytes_heard), bytes_heard == 1 ? "" : "s", bytes_heard == 1 ? "is" : "are", shown,
                identify ? "" : " (--identify asks for an Arduino's)");
}

// The sync request until the answer INSYNC OK comes, or the tries run out.
bool stk500_answers()
{
    if (port_modem_lines(port_base)) reset_board();  // its window, too, is short after a reset
    for (int tries = 0; tries < SYNC_TRIES; ++tries) {
        link_send(STK_GET_SYNC);
        link_send(STK_CRC_EOP);
        // A board that keeps talking (an application) must not hold the probe beyond its wait.
        const int32_t start = tick_count();
        for (int16_t previous = -1; tick_count() - start < SYNC_WAIT_TICKS;) {
            const int16_t byte = link_receive(1);
            if (byte < 0) continue;
            if (previous == STK_INSYNC && byte == STK_OK) return true;
            previous = byte;
        }
    }
    return false;
}

}  // namespace

void heard_password_sent() { ++passwords_sent; }

void heard_byte(uint8_t byte)
{
    if (bytes_heard < SAMPLE_SIZE) sample[bytes_heard] = byte;
    if (bytes_heard < INT32_MAX) ++bytes_heard;
    note_echo(byte);
}

void wake_up_gave_up()
{
    if (passwords_sent == 0) return;  // a key before the first password: nothing was asked
    take_waiting();
    say_heard();
    if (!find_long_option(OPT_SWITCH, "identify", nullptr)) return;
    if (stk500_answers())
        diag_printf("this board runs an Arduino-type bootloader; put ours on with an ISP programmer: avrload "
                    "--bootloader=PART");
    else
        diag_printf("--identify: no answer to the STK500 sync request either");
}

bool heard_own_password()
{
    const size_t length = strlen(password);
    return length > 0 && echo_bytes >= int32_t(length);
}

void wake_up_echoed()
{
    diag_printf("wake-up: the bootloader answered, but the password came back first: the line echoes what "
                "avrload sends, as the one-wire wiring does (RX and TX joined); run again with --one-wire");
    program_exit(EXIT_DEVICE);
}

void heard_reset()
{
    passwords_sent = 0;
    bytes_heard = 0;
    echo_bytes = 0;
    echo_at = 0;
    memset(sample, 0, sizeof sample);
}
