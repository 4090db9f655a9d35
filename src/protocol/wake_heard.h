// What came back while the wake-up sent its password, and what it says about
// the board once the wake-up gives up: nothing (wiring, power, a window that
// passed), bytes that are not our bootloader's (an application, a bootloader
// of another kind, another rate), or the password itself (a one-wire line).
#pragma once

#include <cstdint>

// A password has gone out once more.
void heard_password_sent();

// A byte that came back during the wake-up and was not the acknowledgement.
void heard_byte(uint8_t byte);

// The password came back whole before the acknowledgement (never with
// --one-wire, which takes the echo apart).
bool heard_own_password();

// The bootloader answered on a line that echoes: says to add --one-wire and
// ends the program with EXIT_DEVICE, as nothing it answers could be told
// from the echo.
[[noreturn]] void wake_up_echoed();

// The wake-up was ended by a key or by /W: takes what is still waiting, says
// on stderr what was heard, and with --identify asks for an Arduino-type
// bootloader (the STK500 sync request) and says when one answers. Returns;
// the caller ends the run.
void wake_up_gave_up();

// Tests: nothing heard yet.
void heard_reset();
