// A line is whatever carries the bytes of the 16550 model: a serial device,
// the simulated target, or a test's scripted peer. The register model in
// uart.cpp calls these; the platform's port code, the simulated target's
// line, the tests, fuzz targets and benchmarks include this header to put a
// line behind a port base. The tool's own code never sees it.
#pragma once

#include "platform/clock.h"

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
    // Sleep until everything handed over may have left the line, or the
    // clock reaches deadline_us. A line that cannot tell sleeps to the
    // deadline.
    virtual void wait_silent(int64_t deadline_us) { clock_sleep_until(deadline_us); }

    // The device went away or refused its settings; it said so on stderr.
    // Its calls do nothing from then on, and the run ends at the next look.
    virtual bool lost() const { return false; }

    // Drain what is still batched, put the device back as it was found and
    // give it up. Called once, at the end of the program; the line does
    // nothing afterwards.
    virtual void release() {}
};

// Put a line behind a port base in place of what port_open would open there
// (tests, the debug-mode target). The previous line at that base is dropped.
void line_install(uint16_t base, std::unique_ptr<Line> line);

// The line behind a base, or nullptr when none is open.
Line* line_at(uint16_t base);

// Drop every line (releases each first).
void line_close_all();

// Makes the line for base 0 (debug mode). main() sets it to the simulated
// target's (sim/sim_debug.h); without it debug mode has a line that never
// answers.
using LineFactory = std::unique_ptr<Line> (*)();
void line_set_debug_factory(LineFactory factory);
LineFactory line_debug_factory();

// The end of the program: every line drains and gives its device back as it
// was found (Line::release). The lines stay in place until line_close_all,
// so that a test can still look at its peer.
void line_release_all();
