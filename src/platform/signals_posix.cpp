// Signals on POSIX: the terminal and the port put back, the trace written,
// 128 + the signal's number as shells expect; Ctrl-Z hands the terminal back
// while stopped. Also the standard descriptors that a caller left closed.
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/keyboard_posix.h"
#include "platform/line_tty.h"
#include "platform/os.h"
#include "platform/trace.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void write_all(int fd, const char* text)
{
    for (size_t left = strlen(text); left > 0;) {
        const ssize_t n = write(fd, text, left);
        if (n <= 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

[[noreturn]] void on_signal(int sig)
{
    os_key_restore();
    tty_restore_for_signal();
    trace_flush_for_signal();  // the bytes up to a hang are what /T is for
    if (console_line_open()) write_all(STDOUT_FILENO, "\n");
    const char* name = flash_writing_name();
    if (name) {
        write_all(STDERR_FILENO, "avrload: ");
        write_all(STDERR_FILENO, name);
        write_all(STDERR_FILENO, ": interrupted while programming; the flash is now partly written: "
                                 "program it again\n");
    }
    _exit(128 + sig);  // 130 for SIGINT, 143 for SIGTERM
}

// Ctrl-Z: the terminal gets its own settings back while we are stopped, and
// the raw mode again after fg. The port stays ours.
void on_stop(int)
{
    const int saved_errno = errno;
    termios raw_settings{};
    const bool raw = terminal_give_back(&raw_settings);
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
    if (raw) terminal_take_again(raw_settings);
    errno = saved_errno;
}

}  // namespace

void os_write_for_signal(const char* text, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(STDERR_FILENO, text + done, size - done);
        if (w <= 0) break;
        done += size_t(w);
    }
}

// A descriptor 0, 1 or 2 that the caller closed would be the next one open()
// hands out, and the serial device opened as stdout would get the console
// text written into the flash.
void os_standard_streams_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// A console that went away (stdout a closed pipe) costs its text, never the
// transfer.
void os_signals_install()
{
    struct sigaction sa {};
    sa.sa_handler = [](int sig) { on_signal(sig); };
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaction(sig, &sa, nullptr);
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
