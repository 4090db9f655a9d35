// The keyboard on POSIX: stdin when it is a terminal, read byte by byte in
// non-canonical mode without echo.
#include "platform/keyboard_posix.h"
#include "platform/os.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Valid only while terminal_changed is true, which is set once the raw settings are in place, so a
// restore never applies these initial zeros.
termios saved_termios{};
volatile bool terminal_changed = false;

}  // namespace

bool os_key_terminal()
{
    static const bool terminal = isatty(STDIN_FILENO) == 1;
    return terminal;
}

void os_key_raw()
{
    // key_waiting and key_read call this every time; saving again would record the raw settings as
    // the user's own.
    if (terminal_changed || !os_key_terminal()) return;
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
    termios raw = saved_termios;
    // ISIG is left as found, so Ctrl-C can still raise its signal.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminal_changed = true;
}

int os_key_byte(int wait_ms)
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    // A signal does not end the input: key_read polls again.
    if (r < 0 && errno == EINTR) return OS_KEY_NONE;
    if (r < 0 || (p.revents & POLLNVAL)) return OS_KEY_ENDED;  // no standard input at all
    if (r == 0) return OS_KEY_NONE;
    // Unsigned, so byte 0xFF returns 255, not a negative value that next_byte takes for no key.
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return OS_KEY_ENDED;
    return OS_KEY_NONE;
}

intptr_t os_key_handle() { return STDIN_FILENO; }

void os_key_restore()
{
    if (!terminal_changed) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    terminal_changed = false;
}

// Leaves terminal_changed set, so os_key_restore still works after the stop; on false, *raw is not
// written.
bool terminal_give_back(termios* raw)
{
    if (!terminal_changed) return false;
    tcgetattr(STDIN_FILENO, raw);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    return true;
}

void terminal_take_again(const termios& raw) { tcsetattr(STDIN_FILENO, TCSANOW, &raw); }
