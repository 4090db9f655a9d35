// Which device stands behind which port base, and opening it.
#include "platform/port.h"
#include "platform/clock.h"
#include "platform/devwait.h"
#include "platform/line.h"
#include "platform/line_tty.h"
#include "platform/modem.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "results.h"

#include <map>
#include <string>

namespace {

// The PC's four COM ports at their I/O bases; what each is called is the
// system's (os_com_port_path).
std::map<uint16_t, std::string> default_paths()
{
    static const uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    std::map<uint16_t, std::string> named;
    for (int i = 0; i < 4; ++i) named[bases[i]] = os_com_port_path(i + 1);
    return named;
}

std::map<uint16_t, std::string> paths = default_paths();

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

void port_reset() { paths = default_paths(); }

STATE_RESET(RESET_PLATFORM, port_reset)
