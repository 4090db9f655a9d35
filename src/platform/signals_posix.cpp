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
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// The console may be a pipe nobody reads or a terminal stopped with Ctrl-S:
// a handler that waited on it would keep the process, and the next run would
// find the port in use. A handler's writes together wait at most this long.
constexpr int64_t SIGNAL_WRITE_US = 500000;
volatile int64_t handler_gives_up_us = 0;  // set as the handler starts

int64_t write_deadline() { return handler_gives_up_us ? handler_gives_up_us : os_monotonic_us() + SIGNAL_WRITE_US; }

void write_bounded(int fd, const char* text, size_t left, int64_t give_up_us)
{
    while (left > 0) {
        const int64_t wait_us = give_up_us - os_monotonic_us();
        if (wait_us <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, int(wait_us / 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
        const ssize_t n = write(fd, text, left);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

void write_all(int fd, const char* text) { write_bounded(fd, text, strlen(text), write_deadline()); }

[[noreturn]] void on_signal(int sig)
{
    os_key_restore();
    tty_restore_for_signal();
    console_drain_for_signal();  // what was printed before the signal comes first
    handler_gives_up_us = os_monotonic_us() + SIGNAL_WRITE_US;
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

// Something harmless to stand in for a descriptor the caller closed: the
// null device, else (a chroot or sandbox without /dev) the root directory,
// opened for reading only (reads and writes fail at once), else an end of a
// pipe whose other end is closed (reads see the end, writes fail). Returns
// the descriptor (fd itself when it landed there), or -1.
int stand_in(int fd)
{
    int got = open("/dev/null", O_RDWR);
    if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);
    if (got >= 0) return got;
    int ends[2];
    if (pipe(ends) != 0) return -1;
    // The ends land on the lowest free numbers, fd among them.
    const int keep = ends[fd == 0 ? 0 : 1], other = ends[fd == 0 ? 1 : 0];
    if (other == fd) {
        dup2(keep, fd);  // closes the other end as it takes its number
        close(keep);
        return fd;
    }
    close(other);
    return keep;
}

}  // namespace

void os_write_for_signal(const char* text, size_t size) { write_bounded(STDERR_FILENO, text, size, write_deadline()); }

// A descriptor 0, 1 or 2 that the caller closed would be the next one open()
// hands out, and the serial device opened as stdout would get the console
// text written into the flash. Lower ones are filled first, so a stand-in
// lands on the closed number itself or above it.
void os_standard_streams_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int got = stand_in(fd);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

// The console's writer takes no signal: every one comes to the main thread,
// whose handler knows the port.
void os_thread_start_quiet(void (*body)())
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(body).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Every signal whose default would end the process is handled, so that the
// port gets its settings back whatever ended the run: the usual ones, and
// the file size limit (a /T 2>file under ulimit -f), profiling and I/O
// timers, power failure and a system call refused (a seccomp filter).
// A console that went away (stdout a closed pipe) costs its text, never the
// transfer.
void os_signals_install()
{
    static const int ending[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                 SIGXFSZ, SIGPROF, SIGIO,  SIGPWR,  SIGVTALRM, SIGSYS};
    struct sigaction sa {};
    sa.sa_handler = [](int sig) { on_signal(sig); };
    sigemptyset(&sa.sa_mask);
    for (int sig : ending) sigaddset(&sa.sa_mask, sig);
    for (int sig : ending) sigaction(sig, &sa, nullptr);
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
