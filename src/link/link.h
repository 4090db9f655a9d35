// The serial link: one UART, one byte at a time, with timeouts in ticks, and
// a running CRC-16/ARC of every byte sent.
#pragma once

#include <cstdint>

extern const uint16_t com_ports[4];  // I/O bases of COM1..COM4
extern uint16_t port_base;           // the UART in use; 0 = none (debug mode)
extern uint32_t baud_rate;           // requested line speed: /B clamped to 2..115200, or --baud
extern uint16_t tx_crc;              // CRC-16/ARC over every byte link_send wrote
extern bool one_wire;                // --one-wire: every byte sent comes back first (RX and TX joined)

// Choose port and rate from /B or --baud, /C, /S and /D, print the port line,
// open the device and program the UART. Returns the port index 0..3. Ends the program
// with EXIT_DEVICE when the device cannot be opened.
int16_t link_open();

// Program the UART at port_base for baud_rate, 8N1, FIFOs on, no interrupts.
void uart_init();

// A transmitter that takes no byte for this long is stuck (180 ticks, ~10 s).
enum { LINK_STUCK_TICKS = 180 };

// Write one byte and fold it into tx_crc. Returns once the UART has it; a
// transmitter stuck for LINK_STUCK_TICKS ends the program with EXIT_DEVICE.
void link_send(uint8_t byte);

// The same with a deadline of the caller (a tick count): RESULT_TIMEOUT and
// nothing sent when the transmitter has no room by then, else 0.
int16_t link_send_by(uint8_t byte, int32_t deadline);

// One received byte 0..255, or RESULT_TIMEOUT when none came before the
// timeout-th tick boundary. A waiting byte is returned whatever the timeout.
// With one_wire, the echo of every byte sent is taken and compared first
// (the timeout starts after the last): an echo that differs is a line fault
// and one that does not come a wiring fault; either ends the program with a
// message and EXIT_DEVICE.
int16_t link_receive(int16_t timeout);

// 1 when a received byte is waiting, else 0. Nothing is read: the byte stays
// for the next link_receive. Before a request, a waiting byte answers nothing
// the host has asked yet, so the reply that follows cannot be told from it.
int16_t link_pending();

void crc16_update(uint8_t byte);

// Tests: port, rate and CRC as the program starts.
void link_reset();
