// The serial link: one UART, one byte at a time, with timeouts in ticks, and
// a running CRC-16/ARC of every byte sent.
#pragma once

#include <cstdint>

enum { DEVICE_PATH_SIZE = 256 };  // /S's text, its terminating NUL included

// What the command line says about the line, read once by the run control.
struct LinkSettings {
    uint32_t rate = 115200;              // /B as given (the link keeps it within 2..115200), or --baud
    bool exact_rate = false;             // --baud: the line runs at exactly rate
    int16_t port_number = 1;             // /C: COM1..COM4; anything else is COM1
    bool port_given = false;             // /C was given
    char device[DEVICE_PATH_SIZE] = {};  // /S; empty: the COM port's own device
    bool debug = false;                  // /D: the built-in simulated target, no port
    bool trace = false;                  // /T: the wire trace
    bool one_wire = false;               // --one-wire: every byte sent comes back first (RX and TX joined)
    bool bare = false;                   // no argument at all: say where the run looks for the bootloader
};

extern const uint16_t com_ports[4];  // I/O bases of COM1..COM4
extern uint16_t port_base;           // the UART in use; 0 = none (debug mode)
extern uint32_t baud_rate;           // the line speed in use: /B clamped to 2..115200, or --baud
extern bool one_wire;                // --one-wire for this run

// Choose port and rate, print the port line, open the device, program the
// UART and reset the board (--reset). Returns the port index 0..3; or, with
// the reason said on stderr, RESULT_ERROR when the device cannot be opened,
// RESULT_ABORTED when a key ended the wait for it, RESULT_DEVICE when it
// failed once open.
int16_t link_open(const LinkSettings& settings);

// Program the UART at port_base for baud_rate, 8N1, FIFOs on, no interrupts.
// 0, or RESULT_DEVICE when the device failed.
int16_t uart_init();

// A transmitter that takes no byte for this long is stuck (180 ticks, ~10 s).
enum { LINK_STUCK_TICKS = 180 };

// Write one byte and fold it into the transmit CRC. Returns 0 once the UART
// has it; RESULT_DEVICE when the device failed (a transmitter stuck for
// LINK_STUCK_TICKS among the ways).
int16_t link_send(uint8_t byte);

// The same with a deadline of the caller (a tick count): RESULT_TIMEOUT and
// nothing sent when the transmitter has no room by then, else 0 or
// RESULT_DEVICE.
int16_t link_send_by(uint8_t byte, int32_t deadline);

// One received byte 0..255, or RESULT_TIMEOUT when none came before the
// timeout-th tick boundary. A waiting byte is returned whatever the timeout.
// With one_wire, the echo of every byte sent is taken and compared first
// (the timeout starts after the last): an echo that differs is a line fault
// and one that does not come a wiring fault; either is said on stderr and
// fails the device (RESULT_DEVICE).
int16_t link_receive(int16_t timeout);

// 1 when a received byte is waiting, else 0. Nothing is read: the byte stays
// for the next link_receive. Before a request, a waiting byte answers nothing
// the host has asked yet, so the reply that follows cannot be told from it.
int16_t link_pending();

// RESULT_DEVICE once the device failed (it went away, refused its settings,
// its transmitter was stuck, its one-wire echo was wrong or missing): the
// reason has been said on stderr, and from then on the link sends and reads
// nothing, every call returning at once. 0 while the device works.
int16_t link_failed();

// The CRC-16/ARC of every byte sent since the link opened or since the CRC
// went out last (link_send_crc).
uint16_t link_tx_crc();
// The CRC check's two bytes, low byte first: the CRC, which covers
// everything before them; it starts again from 0 after them.
int16_t link_send_crc();
// The wake-up's bytes are no part of what the first check covers.
void link_crc_restart();

// Tests: port, rate and CRC as the program starts.
void link_reset();
