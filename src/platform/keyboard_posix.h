// The terminal's settings around a stop (Ctrl-Z), for signals_posix.cpp.
#pragma once

#include <termios.h>

// Gives the terminal its own settings back; true (with the raw settings in
// *raw) when avrload had changed them. Async-signal-safe.
bool terminal_give_back(termios* raw);
// After fg: the raw settings again.
void terminal_take_again(const termios& raw);
