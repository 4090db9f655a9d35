// Which device stands behind which port base, and opening it.
#include "platform/port.h"
#include "platform/clock.h"
#include "platform/devwait.h"
#include "platform/line.h"
#include "platform/line_tty.h"
#include "platform/modem.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "results.h"

#include <map>
#include <string>

namespace {

#ifdef _WIN32
// The PC's four COM ports keep their names on Windows.
const std::map<uint16_t, std::string> default_paths = {
    {0x3F8, "COM1"}, {0x2F8, "COM2"}, {0x3E8, "COM3"}, {0x2E8, "COM4"}};
#else
// Linux's names for the PC's four COM ports.
const std::map<uint16_t, std::string> default_paths = {
    {0x3F8, "/dev/ttyS0"}, {0x2F8, "/dev/ttyS1"}, {0x3E8, "/dev/ttyS2"}, {0x2E8, "/dev/ttyS3"}};
#endif
std::map<uint16_t, std::string> paths = default_paths;

}  // namespace

void port_set_path(uint16_t base, const char* path) { paths[base] = path; }

const char* port_name(uint16_t base)
{
    if (base == UART_NO_PORT) return "the simulated target";
    return paths[base].c_str();
}

int port_open(uint16_t base)
{
    if (line_at(base)) return 0;  // a test or the debug target stands there already
    if (base == UART_NO_PORT) {
        LineFactory make = line_debug_factory();
        if (make) line_install(base, make());
        return 0;
    }
    std::string path;
    const int located = device_locate(paths[base], &path);
    if (located != 0) return located;  // RESULT_ERROR, or RESULT_ABORTED by a key
    std::string why;
    auto line = tty_line_open(path.c_str(), &why);
    if (!line) {
        diag_printf("%s: %s", path.c_str(), why.c_str());
        return RESULT_ERROR;
    }
    line_install(base, std::move(line));
    return 0;
}

void port_reset() { paths = default_paths; }

STATE_RESET(RESET_PLATFORM, port_reset)
