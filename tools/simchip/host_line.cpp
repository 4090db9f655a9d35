/*
 * Reads and sets the line settings of a pseudo-terminal through its master descriptor, using
 * termios2 so that rates without a B constant can be read too. read_host_line turns the flags into
 * a bit rate and a frame length, with standard_rate translating the coded rates.
 * make_host_line_raw edits the current settings and writes them back.
 */
#include "host_line.h"

// termios2 lives in the kernel headers, which clash with <termios.h>; this
// file uses only the former.
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace {

uint32_t standard_rate(unsigned code)
{
    switch (code) {
    case B0:
        return 0;
    case B50:
        return 50;
    case B75:
        return 75;
    case B110:
        return 110;
    case B134:
        return 134;
    case B150:
        return 150;
    case B200:
        return 200;
    case B300:
        return 300;
    case B600:
        return 600;
    case B1200:
        return 1200;
    case B1800:
        return 1800;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    case B500000:
        return 500000;
    case B576000:
        return 576000;
    case B921600:
        return 921600;
    case B1000000:
        return 1000000;
    case B1152000:
        return 1152000;
    case B1500000:
        return 1500000;
    case B2000000:
        return 2000000;
    default:
        // An unlisted code looks the same as B0 to the caller.
        return 0;
    }
}

}  // namespace

bool read_host_line(int master_fd, HostLine& line)
{
    struct termios2 t {};
    if (ioctl(master_fd, TCGETS2, &t) != 0) return false;
    unsigned code = t.c_cflag & CBAUD;
    // With BOTHER the rate is a plain number in c_ospeed, not a code.
    line.baud = code == BOTHER ? t.c_ospeed : standard_rate(code);
    // CS5 to CS8 are 0 to 3 after the shift, so 8N1 gives 1 + 8 + 0 + 1 = 10 frame bits.
    unsigned data_bits = 5 + ((t.c_cflag & CSIZE) >> 4);
    line.frame_bits = 1 + data_bits + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
    return true;
}

bool make_host_line_raw(int master_fd)
{
    struct termios2 t {};
    if (ioctl(master_fd, TCGETS2, &t) != 0) return false;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Size and rate are multi-bit fields, so old bits must go before CS8 and B115200 are merged
    // in.
    t.c_cflag &= ~(CSIZE | PARENB | CBAUD);
    t.c_cflag |= CS8 | B115200;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ioctl(master_fd, TCSETS2, &t) == 0;
}
