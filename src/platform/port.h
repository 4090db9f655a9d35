// Which device stands behind which port base (port_set_path, port_name and
// port_open are in platform.h).
#pragma once

// Tests: COM1..COM4 on /dev/ttyS0..3 again.
void port_reset();
