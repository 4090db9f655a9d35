// What came back while the wake-up sent its password, and what it says about
// the board once the wake-up gives up: nothing (wiring, power, a window that
// passed), bytes that are not our bootloader's (an application, a bootloader
// of another kind, another rate), or the password itself (a one-wire line).
#pragma once

#include <cstddef>
#include <cstdint>

struct WakeSettings;

enum { HEARD_SAMPLE_SIZE = 8 };  // the first bytes heard, shown in the message

// What one wake-up heard; the wake-up owns it, from nothing heard.
struct WakeHeard {
    const char* password = "";  // what the wake-up sends
    int32_t passwords_sent = 0;
    int32_t bytes_heard = 0;
    int32_t echo_bytes = 0;  // bytes that continued the password's sequence
    size_t echo_at = 0;      // the password byte the next echo would be
    uint8_t sample[HEARD_SAMPLE_SIZE] = {};
};

// A password has gone out once more.
void heard_password_sent(WakeHeard* heard);

// A byte that came back during the wake-up and was not the acknowledgement.
void heard_byte(WakeHeard* heard, uint8_t byte);

// The password came back whole before the acknowledgement (never with
// --one-wire, which takes the echo apart).
bool heard_own_password(const WakeHeard& heard);

// The bootloader answered on a line that echoes: says to add --one-wire.
// RESULT_DEVICE, as nothing it answers could be told from the echo.
int16_t wake_up_echoed();

// The wake-up was ended by a key or by /W: takes what is still waiting, says
// on stderr what was heard, and with --identify asks for an Arduino-type
// bootloader (the STK500 sync request) and says when one answers. 0, or
// RESULT_DEVICE when the device failed meanwhile; the caller ends the run.
int16_t wake_up_gave_up(WakeHeard* heard, const WakeSettings& settings);
