// What the end of the program (and a signal) needs beyond platform.h.
#pragma once

// The file whose program stream is going out, or nullptr (flash_writing).
// Safe in a signal handler.
const char* flash_writing_name();

// Tests: no file being written, no arguments.
void exit_reset();
