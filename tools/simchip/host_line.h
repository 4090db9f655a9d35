// The line settings that the host program gave its end of the pseudo-terminal.
#pragma once

#include <cstdint>

struct HostLine {
    uint32_t baud = 0;         // bits per second; 0 when the host left the line at B0
    unsigned frame_bits = 10;  // start + data + parity + stop bits
};

// Reads the slave's termios through the master (the kernel answers termios
// requests on a pty master with the slave's settings). False when the
// request fails.
bool read_host_line(int master_fd, HostLine& line);

// Puts the slave end into raw mode, so that nothing the chip sends is echoed
// back into it or translated before a host program sets its own mode.
bool make_host_line_raw(int master_fd);
