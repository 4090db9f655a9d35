// Options for real boards and production lines: --list, --reset[=SEQ],
// --wait[=SECONDS] and the usb: forms of /S. Their rows in the options table
// use the checks below, so a value that cannot be used ends the run before
// anything is opened; board_options then hands the values on.
#pragma once

#include <cstddef>
#include <cstdint>

// Checks of the options table: nullptr when the value can be used, else why
// not and how to write it.
const char* check_reset_value(const char* value);
const char* check_wait_value(const char* value);
const char* check_usb_device(const char* value);

// --list prints the serial ports: EXIT_OK. Otherwise --reset and --wait go
// to the link and the platform, and the run goes on (RUN_GOES_ON). After
// check_arguments.
int board_options();

enum { WAIT_DEFAULT_SECONDS = 30, WAIT_MAX_SECONDS = 3600, RESET_OPTION_SIZE = 256, WAIT_OPTION_SIZE = 64 };
