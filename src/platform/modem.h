// The modem lines behind a port, and millisecond pauses, for the reset
// sequence that runs before the wake-up.
#pragma once

#include <cstdint>

// 1 when the device behind the base has DTR and RTS (a real serial port or
// USB adapter), 0 when it has none (a pseudo-terminal) or nothing is open.
int port_modem_lines(uint16_t base);

// Sleep for ms milliseconds of the program's clock (no real time under the
// virtual clock of the tests).
void delay_ms(uint16_t ms);
