// Opening a serial device as a Line: one file per operating system
// (line_tty_posix.cpp) defines these, and port_<os>.cpp the two messages.
#pragma once

#include "platform/line.h"

#include <memory>
#include <string>

// Opens and locks the device. nullptr with *why set when it cannot be used.
std::unique_ptr<Line> tty_line_open(const char* path, std::string* why);

// Text to add to a refusal: who may open the device and how to join them.
std::string tty_permission_hint(const char* path);
// Text to add when a device is missing: the serial devices that do exist.
std::string tty_existing_devices();

// Restore what the open serial device's line changed: its settings, modem
// lines, latency and exclusive mode (async-signal-safe; signal handlers).
void tty_restore_for_signal();
