// The console: the tool's text on stdout, our diagnostics and the wire trace
// on stderr, or the tests' capture of both.
#include "platform/console.h"

#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string* captured_out = nullptr;
std::string* captured_err = nullptr;
volatile bool line_open = false;  // the last text on stdout did not end its line

void append_formatted(std::string* to, const char* format, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        to->append(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, ap);
    to->append(big.data(), size_t(n));
}

}  // namespace

void con_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text;
    append_formatted(&text, format, ap);
    va_end(ap);
    if (text.empty()) return;
    line_open = text.back() != '\n';
    if (captured_out) {
        *captured_out += text;
    } else {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
}

void diag_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = "avrload: ";
    append_formatted(&text, format, ap);
    text += '\n';
    va_end(ap);
    trace_flush();  // the wire trace shares stderr: keep the two in order
    // Our own message goes on a line of its own, not behind a spinner.
    if (line_open) con_printf("\n");
    if (captured_err) {
        *captured_err += text;
    } else {
        fflush(stdout);
        fputs(text.c_str(), stderr);
        fflush(stderr);
    }
}

void err_write(const char* text, unsigned long size)
{
    if (captured_err) {
        captured_err->append(text, size);
    } else {
        fwrite(text, 1, size, stderr);
        fflush(stderr);
    }
}

bool console_line_open() { return line_open; }

void console_flush() { fflush(stdout); }

void console_capture(std::string* out, std::string* err)
{
    captured_out = out;
    captured_err = err;
    line_open = false;
}

void console_reset() { console_capture(nullptr, nullptr); }
