// The wire trace (/T): every byte that crosses the UART, with its tick and
// direction, as text on stderr. stdout is never touched, so a traced run
// prints exactly what an untraced one does.
#pragma once

#include <cstdint>

// Ends the trace (wire_trace_start is in platform.h), writing what is still
// buffered.
void wire_trace_stop();
bool wire_trace_on();

// A byte went out (sent) or came in. Bytes of one direction within one tick
// share a line of at most 16.
void trace_byte(bool sent, uint8_t byte);

// While on, received bytes are the line's echo of bytes sent (--one-wire)
// and go on lines of their own, "    12 ec 61 4C", apart from the replies.
void trace_echo(bool on);

// MCR went from before to after: one line per modem line that changed,
// "    12 dtr on", in order with the bytes.
void trace_modem(uint8_t before, uint8_t after);

// Write every line, the one being gathered too. Called before a diagnostic
// and at the end of the program, so that the trace stays in order with our
// messages and nothing is lost.
void trace_flush();

// Write the finished lines; called whenever the host is about to sleep for a
// byte, so the trace is never more than a tick behind while it waits.
void trace_waiting();

// Tests: off, with nothing buffered.
void trace_reset();

// The same from a signal handler: only write(2), no locks, no allocation.
void trace_flush_for_signal();
