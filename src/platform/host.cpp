// Console, keyboard, files, memory, arguments and the end of the program.
#include "platform/test_hooks.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/line_tty.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "results.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

std::string* captured_out = nullptr;
std::string* captured_err = nullptr;
void (*exit_handler)(int) = nullptr;
volatile bool console_line_open = false;  // the last text on stdout did not end its line
// The file being programmed, for a signal's message: its flash is then partly
// written. Points at the caller's text, which outlives the stream.
const char* volatile writing_name = nullptr;

void append_formatted(std::string* to, const char* format, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        to->append(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, ap);
    to->append(big.data(), size_t(n));
}

// ---- keyboard state ----
termios saved_termios{};
volatile bool terminal_changed = false;
int pending_key = -1;
bool stdin_ended = false;

bool script_keys = false;
std::multimap<int64_t, int> scripted;

bool stdin_is_terminal()
{
    static const bool terminal = isatty(STDIN_FILENO) == 1;
    return terminal;
}

void terminal_raw()
{
    if (terminal_changed || !stdin_is_terminal()) return;
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
    termios raw = saved_termios;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminal_changed = true;
}

// One byte from stdin if one is readable now (wait_ms -1: wait for it).
// Returns -1 when none, and notes the end of input.
int stdin_byte(int wait_ms)
{
    if (stdin_ended) return -1;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) return -1;
    if (r < 0 || (p.revents & POLLNVAL)) {
        stdin_ended = true;  // no standard input at all
        return -1;
    }
    if (r == 0) return -1;
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) stdin_ended = true;
    return -1;
}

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
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    tty_restore_for_signal();
    trace_flush_for_signal();  // the bytes up to a hang are what /T is for
    if (console_line_open) write_all(STDOUT_FILENO, "\n");
    const char* name = writing_name;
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
    const bool raw = terminal_changed;
    termios raw_settings{};
    if (raw) {
        tcgetattr(STDIN_FILENO, &raw_settings);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    }
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued.
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &raw_settings);
    errno = saved_errno;
}

}  // namespace

// ---- console ----

void con_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text;
    append_formatted(&text, format, ap);
    va_end(ap);
    if (text.empty()) return;
    console_line_open = text.back() != '\n';
    if (captured_out) {
        *captured_out += text;
    } else {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
    }
}

void diag_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = "avrload: ";
    append_formatted(&text, format, ap);
    text += '\n';
    va_end(ap);
    trace_flush();  // the wire trace shares stderr: keep the two in order
    // Our own message goes on a line of its own, not behind a spinner.
    if (console_line_open) con_printf("\n");
    if (captured_err) {
        *captured_err += text;
    } else {
        fflush(stdout);
        fputs(text.c_str(), stderr);
        fflush(stderr);
    }
}

void err_write(const char* text, unsigned long size)
{
    if (captured_err) {
        captured_err->append(text, size);
    } else {
        fwrite(text, 1, size, stderr);
        fflush(stderr);
    }
}

void console_capture(std::string* out, std::string* err)
{
    captured_out = out;
    captured_err = err;
    console_line_open = false;
}

// ---- keyboard ----

// Keys come only from a terminal: a pipe or a file on stdin belongs to the
// script around us (the next line of a while-read loop), never to avrload.
int key_waiting()
{
    if (script_keys) return !scripted.empty() && scripted.begin()->first <= clock_now_us();
    if (pending_key >= 0) return 1;
    if (stdin_ended || !stdin_is_terminal()) return 0;  // no key will ever come
    terminal_raw();
    pending_key = stdin_byte(0);
    return pending_key >= 0;
}

int key_read()
{
    if (script_keys) {
        if (scripted.empty()) return -1;
        auto first = scripted.begin();
        clock_sleep_until(first->first);
        const int key = first->second;
        scripted.erase(first);
        return key;
    }
    if (pending_key >= 0) {
        const int key = pending_key;
        pending_key = -1;
        return key;
    }
    if (!stdin_is_terminal()) return -1;
    terminal_raw();
    int key = -1;
    while (key < 0 && !stdin_ended) key = stdin_byte(-1);
    return key;
}

// Where a key would come from, for a wait that sleeps on other files too;
// -1 when none can come or the tests script the keys.
int key_poll_fd()
{
    if (script_keys || stdin_ended || pending_key >= 0 || !stdin_is_terminal()) return -1;
    return STDIN_FILENO;
}

void key_release()
{
    if (!terminal_changed) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    terminal_changed = false;
}

void keys_script_reset()
{
    scripted.clear();
}

void keys_script_press(int64_t at_us, int key) { scripted.emplace(at_us, key); }

void keys_use_script(bool on)
{
    script_keys = on;
    pending_key = -1;
    stdin_ended = false;
}

// ---- files ----

namespace {
// Tests: the file whose reads fail from a given line on, as a disk error
// makes them fail (a real one is hard to come by in the middle of a file).
int lines_until_read_error = 0;
FILE* failing_file = nullptr;
}  // namespace

FILE* file_open(const char* name) { return fopen(name, "rb"); }

char* file_read_line(char* buffer, int size, FILE* file)
{
    if (lines_until_read_error > 0 && --lines_until_read_error == 0) failing_file = file;
    if (file == failing_file) return nullptr;
    return fgets(buffer, size, file);
}

int file_failed(FILE* file) { return file == failing_file || ferror(file); }

void file_close(FILE* file)
{
    if (file == failing_file) failing_file = nullptr;
    fclose(file);
}

void file_fail_after(int lines)
{
    lines_until_read_error = lines;
    failing_file = nullptr;
}

// ---- memory ----

namespace {
int allocations_until_failure = 0;
}

void* mem_alloc(size_t size)
{
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
    return malloc(size);
}

void mem_free(void* block) { free(block); }

void mem_fail_after(int n) { allocations_until_failure = n; }

// ---- arguments ----

namespace {
int arg_count = 0;
char** arg_values = nullptr;
}

void args_set(int count, char** values)
{
    arg_count = count;
    arg_values = values;
}

int args_count() { return arg_count; }

const char* args_value(int index) { return index >= 0 && index < arg_count ? arg_values[index] : ""; }

// ---- ending ----

void exit_set_handler(void (*handler)(int)) { exit_handler = handler; }

void program_exit(int status)
{
    if (exit_handler) {
        exit_handler(status);  // tests: unwinds back into the test
    }
    key_release();
    line_close_all();
    trace_flush();
    fflush(stdout);
    exit(status);
}

void flash_writing(const char* name) { writing_name = name; }

// Before anything else is opened: a descriptor 0, 1 or 2 that the caller
// closed would be the next one open() hands out, and the serial device
// opened as stdout would get the console text written into the flash.
void standard_descriptors_open()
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

// Installed by main: a signal restores the terminal and the port settings and
// ends with 128 + the signal's number, as shells expect. A console that went
// away (stdout a closed pipe) costs its text, never the transfer.
void signals_install()
{
    struct sigaction sa{};
    sa.sa_handler = [](int sig) { on_signal(sig); };
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) sigaction(sig, &sa, nullptr);
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
}
