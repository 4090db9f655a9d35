// The console's state, for the rest of the platform layer (con_printf and
// diag_printf are in platform.h).
#pragma once

// Text of the trace on stderr (or the tests' capture), as it is.
void err_write(const char* text, unsigned long size);

// Called before each diagnostic, so that what another part holds back for
// stderr (the wire trace) goes out ahead of it; nullptr: nothing to call.
void console_before_diagnostic(void (*flush)());

// The last text on stdout did not end its line (a spinner, the port line):
// whoever ends the program ends that line first. Safe in a signal handler.
bool console_line_open();

// Write out everything printed, waiting for the console as long as it takes
// (the end of the program, the port released), and say when text was lost.
void console_flush();

// From a signal handler: give the console's writer a moment to write what
// was printed before the signal, so that the handler's own text follows it.
void console_drain_for_signal();

// Tests: back to stdout and stderr, no line open.
void console_reset();
