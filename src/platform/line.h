// A line is whatever carries the bytes of the 16550 model: a serial device,
// the simulated target, or a test's scripted peer. The register model in
// uart.cpp calls these; nothing outside platform/ and the tests sees them.
#pragma once

#include <cstdint>
#include <memory>

class Line {
public:
    virtual ~Line() = default;

    // The divisor and LCR were programmed: bits per second as the divisor
    // gives them (115200 / divisor) and the line control byte (0x03: 8N1).
    virtual void set_format(uint32_t baud, uint8_t lcr) = 0;
    // From now on the rate of set_format is the rate asked for by the user:
    // a line that cannot run at exactly that rate ends the program with a
    // message and EXIT_DEVICE. Lines without a device of their own take any.
    virtual void demand_exact_rate() {}
    // MCR was written: bit 0 DTR, bit 1 RTS.
    virtual void set_modem(uint8_t mcr) = 0;
    // Whether the device has DTR and RTS at all (a pseudo-terminal has not).
    virtual bool modem_lines() { return true; }
    // FCR asked to clear the receiver and/or the transmitter.
    virtual void flush(bool rx, bool tx) = 0;

    // THRE: the transmitter takes another byte without the host running more
    // than a 16550 FIFO ahead of the line.
    virtual bool tx_ready() = 0;
    // TEMT: everything handed over has left the line.
    virtual bool tx_empty() = 0;
    // Hand one byte to the transmitter.
    virtual void send(uint8_t byte) = 0;

    // DR: a received byte is waiting. Never blocks.
    virtual bool rx_ready() = 0;
    // Take the waiting byte (0 when there is none, as RBR would read).
    virtual uint8_t take() = 0;

    // Sleep until a byte may have arrived (or, with for_tx, the transmitter
    // may have room) or the clock reaches deadline_us, whichever is first.
    virtual void wait(int64_t deadline_us, bool for_tx) = 0;
};

// Put a line behind a port base in place of what port_open would open there
// (tests, the debug-mode target). The previous line at that base is dropped.
void line_install(uint16_t base, std::unique_ptr<Line> line);

// The line behind a base, or nullptr when none is open.
Line* line_at(uint16_t base);

// Drop every line (closes devices, releases locks).
void line_close_all();

// Makes the line for base 0 (debug mode). Set by whoever links the simulated
// target into the program; without it debug mode has a line that never
// answers.
using LineFactory = std::unique_ptr<Line> (*)();
void line_set_debug_factory(LineFactory factory);

// Tests: record every register access.
struct UartAccess {
    bool write;
    uint8_t offset;
    uint8_t value;
};
void uart_trace_to(void (*sink)(const UartAccess&));

// Tests and tools: replace what program_exit does after cleaning up (a test
// throws, so that an exit inside a Part returns control to the test).
void exit_set_handler(void (*handler)(int status));

// Tests: capture stdout text into a string instead of printing it; nullptr
// goes back to stdout. Likewise for stderr diagnostics.
#include <string>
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
