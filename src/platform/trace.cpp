// The wire trace. One line per direction and tick:
//
//      12 tx 61 4C 34 32
//      13 rx AA
//
// and, with --one-wire, "ec" for what came back of the bytes sent.
// Lines are gathered in a buffer and written whole, 8 KB at a time or
// whenever the host is about to wait for the bootloader; at 115200 baud that
// is some 40 KB of text a second. A line is finished when the direction or
// the tick changes, or when it holds 16 bytes.
#include "platform/trace.h"

#include "platform/console.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/state_resets.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int BYTES_PER_LINE = 16;
constexpr int LONGEST_LINE = 11 + 4 + BYTES_PER_LINE * 3 + 1;  // tick, " tx", bytes, newline

bool tracing = false;

char buffer[8192];
volatile size_t used = 0;  // finished lines in buffer

// The line being gathered.
char line[LONGEST_LINE + 1];
int line_length = 0;
int line_bytes = 0;
bool line_sent = false;
bool line_echo = false;
bool echoing = false;  // received bytes are echoes now
int32_t line_tick = 0;

void write_buffer()
{
    if (used == 0) return;
    err_write(buffer, (unsigned long)used);  // at most sizeof buffer
    used = 0;
}

void end_line()
{
    if (line_bytes == 0) return;
    line[line_length++] = '\n';
    if (used + size_t(line_length) > sizeof buffer) write_buffer();
    memcpy(buffer + used, line, size_t(line_length));
    used += size_t(line_length);  // only now may a signal handler write it
    line_length = 0;
    line_bytes = 0;
}

void begin_line(bool sent, bool echo, int32_t tick)
{
    line_length = snprintf(line, sizeof line, "%6ld %s", long(tick), sent ? "tx" : echo ? "ec" : "rx");
    line_sent = sent;
    line_echo = echo;
    line_tick = tick;
}

}  // namespace

// The trace and our diagnostics share stderr: each diagnostic writes the
// lines gathered so far first, so the two stay in order.
void wire_trace_start()
{
    tracing = true;
    console_before_diagnostic(trace_flush);
}

void wire_trace_stop()
{
    trace_flush();
    tracing = false;
    console_before_diagnostic(nullptr);
}

bool wire_trace_on() { return tracing; }

void trace_echo(bool on) { echoing = on; }

void trace_byte(bool sent, uint8_t byte)
{
    if (!tracing) return;
    static const char digits[] = "0123456789ABCDEF";
    const int32_t tick = tick_count();
    const bool echo = !sent && echoing;
    if (line_bytes > 0 && (sent != line_sent || echo != line_echo || tick != line_tick || line_bytes == BYTES_PER_LINE))
        end_line();
    if (line_bytes == 0) begin_line(sent, echo, tick);
    line[line_length++] = ' ';
    line[line_length++] = digits[byte >> 4];
    line[line_length++] = digits[byte & 15];
    ++line_bytes;
}

void trace_modem(uint8_t before, uint8_t after)
{
    if (!tracing) return;
    static const struct {
        uint8_t bit;
        const char* name;
    } lines[] = {{0x01, "dtr"}, {0x02, "rts"}};
    const int32_t tick = tick_count();
    for (const auto& l : lines) {
        if (((before ^ after) & l.bit) == 0) continue;
        end_line();
        char text[32];
        const int n = snprintf(text, sizeof text, "%6ld %s %s\n", long(tick), l.name, (after & l.bit) ? "on" : "off");
        if (used + size_t(n) > sizeof buffer) write_buffer();
        memcpy(buffer + used, text, size_t(n));
        used += size_t(n);
    }
}

void trace_flush()
{
    if (!tracing) return;
    end_line();
    write_buffer();
}

void trace_waiting()
{
    if (!tracing) return;
    // A line whose tick is over can take no more bytes: it is finished.
    if (line_bytes > 0 && tick_count() != line_tick) end_line();
    write_buffer();
}

void trace_flush_for_signal()
{
    if (!tracing) return;
    size_t n = used;
    if (n > sizeof buffer) n = sizeof buffer;
    os_write_for_signal(buffer, n);
    if (line_bytes > 0 && line_length < int(sizeof line)) {
        line[line_length] = '\n';
        os_write_for_signal(line, size_t(line_length) + 1);
    }
}

void trace_reset()
{
    tracing = false;
    console_before_diagnostic(nullptr);
    echoing = false;
    used = 0;
    line_length = 0;
    line_bytes = 0;
}

STATE_RESET(RESET_PLATFORM, trace_reset)
