// Which device stands behind which port base, and opening it.
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/line_tty.h"
#include "platform/platform.h"
#include "results.h"

#include <glob.h>
#include <grp.h>
#include <sys/stat.h>

#include <map>
#include <string>

LineFactory line_debug_factory();

namespace {

// Linux's names for the PC's four COM ports.
std::map<uint16_t, std::string> paths = {
    {0x3F8, "/dev/ttyS0"}, {0x2F8, "/dev/ttyS1"}, {0x3E8, "/dev/ttyS2"}, {0x2E8, "/dev/ttyS3"}};

}  // namespace

void port_set_path(uint16_t base, const char* path) { paths[base] = path; }

int port_open(uint16_t base)
{
    if (line_at(base)) return 0;  // a test or the debug target stands there already
    if (base == UART_NO_PORT) {
        LineFactory make = line_debug_factory();
        if (make) line_install(base, make());
        return 0;
    }
    const std::string& path = paths[base];
    std::string why;
    auto line = tty_line_open(path.c_str(), &why);
    if (!line) {
        diag_printf("%s: %s", path.c_str(), why.c_str());
        return RESULT_ERROR;
    }
    line_install(base, std::move(line));
    return 0;
}

std::string tty_permission_hint(const char* path)
{
    struct stat st{};
    if (stat(path, &st) != 0) return "";
    const group* g = getgrgid(st.st_gid);
    if (!g) return "";
    const std::string name = g->gr_name;
    return " (the device belongs to group " + name + "; join it with: sudo usermod -aG " + name +
           " $USER, then log in again)";
}

std::string tty_existing_devices()
{
    std::string found;
    for (const char* pattern : {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        glob_t g{};
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) found += std::string(found.empty() ? "" : ", ") + g.gl_pathv[i];
        globfree(&g);
    }
    return found.empty() ? " (no USB serial device is connected)" : " (serial devices present: " + found + ")";
}
