// Resetting the board through the adapter's modem lines before the wake-up,
// so that nobody has to press its reset button inside the bootloader's
// window. An Arduino-style board has a capacitor from DTR to RESET: asserting
// DTR gives RESET a short low pulse. Other boards wire RTS (or DTR) straight
// to RESET; they need a sequence of their own.
#pragma once

#include <cstddef>
#include <cstdint>

// One step of a sequence: a line asserted or released, or a pause.
enum { RESET_DTR_ON = 1, RESET_DTR_OFF = 2, RESET_RTS_ON = 3, RESET_RTS_OFF = 4, RESET_PAUSE = 5 };
struct ResetStep {
    uint8_t action;
    uint16_t ms;  // RESET_PAUSE only
};

enum { RESET_MAX_STEPS = 32, RESET_MAX_PAUSE_MS = 10000 };

// What --reset without a sequence does: assert both lines (a capacitor on
// either passes the edge on to RESET), hold them 50 ms, release both.
extern const char RESET_DEFAULT[];

// Reads a comma list of dtr, -dtr, rts, -rts and pauses in milliseconds into
// steps. Returns the number of steps, or RESULT_ERROR with why filled in
// (a sentence naming the item and what is accepted).
int16_t reset_parse(const char* text, ResetStep* steps, int16_t capacity, char* why, size_t why_size);

// Which lines a sequence leaves asserted: bit 0 DTR, bit 1 RTS.
uint8_t reset_left_asserted(const ResetStep* steps, int16_t count);

// The sequence to run before the wake-up (count 0: no reset).
void reset_set(const ResetStep* steps, int16_t count);

// Runs the sequence on the UART at port_base, then releases both lines.
// Where the device has no modem lines, says so on stderr and goes on.
void reset_board();
