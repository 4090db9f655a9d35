// The scripted host's line rate, set exactly (250000 and 1000000 included)
// with termios2 and BOTHER. The kernel's termios2 clashes with <termios.h>,
// so this file uses only the former.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>
#include <cstring>

#include "support.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace fwtest {

bool set_line_rate(int fd, uint32_t baud)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

static_assert(sizeof(struct termios2) <= sizeof(LineSettings::raw), "termios2 fits");

bool save_line_settings(int fd, LineSettings& saved)
{
    struct termios2 t {};
    saved.valid = ioctl(fd, TCGETS2, &t) == 0;
    std::memcpy(saved.raw, &t, sizeof t);
    return saved.valid;
}

void restore_line_settings(int fd, const LineSettings& saved)
{
    if (!saved.valid) return;
    struct termios2 now {
    }, t{};
    if (ioctl(fd, TCGETS2, &now) != 0) return;
    std::memcpy(&t, saved.raw, sizeof t);
    t.c_cflag = (t.c_cflag & ~CBAUD) | (now.c_cflag & CBAUD);
    t.c_ispeed = now.c_ispeed;
    t.c_ospeed = now.c_ospeed;
    ioctl(fd, TCSETS2, &t);
}

}  // namespace fwtest
