// Options for real boards and production lines: --list, --reset[=SEQ],
// --wait[=SECONDS] and the usb: forms of /S. Each is checked before anything
// is opened, so a value that cannot be used ends the run with EXIT_INPUT and
// a message that names the option and what it takes.
#pragma once

#include <cstddef>
#include <cstdint>

// Looks up --name or --name=VALUE. Returns 1 for the bare form (value ""),
// 2 for --name=VALUE (what follows "=" copied), 0 when absent. A value that
// does not fit capacity, or any value for capacity 0 (a switch), ends the
// program with EXIT_INPUT and a message.
int16_t find_long_option(const char* name, char* value, size_t capacity);

// --list prints the serial ports and ends the program with EXIT_OK; the
// others are checked and handed to the link and the platform.
void board_options();

enum { WAIT_DEFAULT_SECONDS = 30, WAIT_MAX_SECONDS = 3600 };
