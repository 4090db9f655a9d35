// The wake-up listens while it sends: every byte that is not the
// acknowledgement is counted here, and held against the password, since a
// line that echoes what it is sent (RX and TX joined, as on a one-wire
// wiring) brings the password back byte for byte.
#include "protocol/wake_heard.h"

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
    SAMPLE_SIZE = HEARD_SAMPLE_SIZE,
    DRAIN_LIMIT = 65536,  // what is still waiting at the end, read at most
    SYNC_TRIES = 5,       // STK500 sync requests, as its own tools send several
    SYNC_WAIT_TICKS = 3   // for each answer (165 ms: a bootloader at 19200 Bd answers in 1 ms)
};

// STK500 version 1, as factory bootloaders of Arduino boards speak it.
enum : uint8_t { STK_GET_SYNC = 0x30, STK_CRC_EOP = 0x20, STK_INSYNC = 0x14, STK_OK = 0x10 };

void note_echo(WakeHeard* heard, uint8_t byte)
{
    const char* password = heard->password;
    const size_t length = strlen(password);
    if (length == 0) return;
    size_t& at = heard->echo_at;
    if (uint8_t(password[at]) != byte) at = 0;  // a byte lost: the next password starts afresh
    if (uint8_t(password[at]) != byte) return;
    ++heard->echo_bytes;
    at = (at + 1) % length;
}

void take_waiting(WakeHeard* heard)
{
    for (int32_t n = 0; n < DRAIN_LIMIT && link_pending(); ++n) {
        const int16_t byte = link_receive(0);
        if (byte < 0) break;
        heard_byte(heard, uint8_t(byte));
    }
}

void say_heard(const WakeHeard& heard, bool identify)
{
    const size_t length = strlen(heard.password);
    const int32_t bytes_heard = heard.bytes_heard;
    const int32_t echo_bytes = heard.echo_bytes;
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
        snprintf(shown + strlen(shown), sizeof shown - strlen(shown), "%s%02X", i ? " " : "",
                 unsigned(heard.sample[i]));
    if (bytes_heard > SAMPLE_SIZE) strcat(shown, " ...");
    diag_printf("wake-up: heard %ld byte%s that %s not our bootloader's (%s): an application is running, or a "
                "bootloader of another kind%s, or the board talks at another rate (/B, --baud)",
                long(bytes_heard), bytes_heard == 1 ? "" : "s", bytes_heard == 1 ? "is" : "are", shown,
                identify ? "" : " (--identify asks for an Arduino's)");
}

// The sync request until the answer INSYNC OK comes, or the tries run out
// (or the device fails).
bool stk500_answers()
{
    if (port_modem_lines(port_base)) reset_board();  // its window, too, is short after a reset
    for (int tries = 0; tries < SYNC_TRIES && !link_failed(); ++tries) {
        if (link_send(STK_GET_SYNC) != 0 || link_send(STK_CRC_EOP) != 0) return false;
        // A board that keeps talking (an application) must not hold the probe beyond its wait.
        const int32_t start = tick_count();
        for (int16_t previous = -1; tick_count() - start < SYNC_WAIT_TICKS;) {
            const int16_t byte = link_receive(1);
            if (byte == RESULT_DEVICE) return false;
            if (byte < 0) continue;
            if (previous == STK_INSYNC && byte == STK_OK) return true;
            previous = byte;
        }
    }
    return false;
}

}  // namespace

void heard_password_sent(WakeHeard* heard) { ++heard->passwords_sent; }

void heard_byte(WakeHeard* heard, uint8_t byte)
{
    if (heard->bytes_heard < SAMPLE_SIZE) heard->sample[heard->bytes_heard] = byte;
    if (heard->bytes_heard < INT32_MAX) ++heard->bytes_heard;
    note_echo(heard, byte);
}

int16_t wake_up_gave_up(WakeHeard* heard, const WakeSettings& settings)
{
    if (heard->passwords_sent == 0) return 0;  // a key before the first password: nothing was asked
    take_waiting(heard);
    if (link_failed()) return link_failed();
    say_heard(*heard, settings.identify);
    if (!settings.identify) return 0;
    const bool answered = stk500_answers();
    if (link_failed()) return link_failed();
    if (answered)
        diag_printf("this board runs an Arduino-type bootloader; put ours on with an ISP programmer: avrload "
                    "--bootloader=PART");
    else
        diag_printf("--identify: no answer to the STK500 sync request either");
    return 0;
}

bool heard_own_password(const WakeHeard& heard)
{
    const size_t length = strlen(heard.password);
    return length > 0 && heard.echo_bytes >= int32_t(length);
}

int16_t wake_up_echoed()
{
    diag_printf("wake-up: the bootloader answered, but the password came back first: the line echoes what "
                "avrload sends, as the one-wire wiring does (RX and TX joined); run again with --one-wire");
    return RESULT_DEVICE;
}
