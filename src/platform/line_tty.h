// Opening a serial device as a Line: one file per operating system
// (line_tty_posix.cpp) defines these, and port_<os>.cpp the two messages.
#pragma once

#include "platform/line.h"

#include <cstdint>
#include <memory>
#include <string>

// One frame on the wire (start bit, 8 data bits, stop bit) at baud bits per
// second, in microseconds, rounded up so that a wait for it never ends early.
// A rate of 0 counts as 1.
inline int64_t tty_byte_us(uint32_t baud)
{
    const int64_t rate = baud ? baud : 1;
    return (10 * 1000000 + rate - 1) / rate;
}

// How many bytes the host may hand over ahead of the wire: lead_us of the
// line, but at least min_bytes (a 16550's FIFO) and at most max_bytes (the
// line's buffer).
inline int tty_lead_bytes(int64_t byte_us, int64_t lead_us, int min_bytes, int max_bytes)
{
    const int64_t lead = lead_us / byte_us;
    return lead < min_bytes ? min_bytes : lead > max_bytes ? max_bytes : int(lead);
}

// Opens and locks the device. nullptr with *why set when it cannot be used.
std::unique_ptr<Line> tty_line_open(const char* path, std::string* why);

// Text to add to a refusal: who may open the device and how to join them.
std::string tty_permission_hint(const char* path);
// Text to add when a device is missing: the serial devices that do exist.
std::string tty_existing_devices();

// Restore what the open serial device's line changed: its settings, modem
// lines and latency (async-signal-safe; signal handlers).
void tty_restore_for_signal();
