// What tests, fuzz targets and benchmarks may do to the platform layer that
// a run of the program never does: record, capture, script and fail.
#pragma once

#include <cstdint>
#include <string>

// Tests: record every register access.
struct UartAccess {
    bool write;
    uint8_t offset;
    uint8_t value;
};
void uart_trace_to(void (*sink)(const UartAccess&));

// Tests: no line, no register trace, no debug-mode factory.
void uart_reset();

// Tests: capture stdout text into a string instead of printing it; nullptr
// goes back to stdout. Likewise for stderr diagnostics.
void console_capture(std::string* out, std::string* err);

// Tests: the keyboard. A key pressed at at_us (virtual time); keys_none
// makes key_read return at once as at end of file.
void keys_script_reset();
void keys_script_press(int64_t at_us, int key);
void keys_use_script(bool on);

// Tests: make the n-th next allocation fail (1 = the next one); 0 = never.
void mem_fail_after(int n);

// Tests: make the read of the n-th next line of a file fail as a read error
// does, and every read of that file after it (1 = the next line); 0 = never.
void file_fail_after(int lines);
