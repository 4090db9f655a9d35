// Console, keyboard, files, memory, arguments and the end of the program.
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/line_tty.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "results.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::string* captured_out = nullptr;
std::string* captured_err = nullptr;
void (*exit_handler)(int) = nullptr;
bool console_line_open = false;  // the last text on stdout did not end its line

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

[[noreturn]] void on_signal(int sig)
{
    if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    tty_restore_for_signal();
    trace_flush_for_signal();  // the bytes up to a hang are what /T is for
    _exit(128 + sig);  // 130 for SIGINT, 143 for SIGTERM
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

int key_waiting()
{
    if (script_keys) return !scripted.empty() && scripted.begin()->first <= clock_now_us();
    if (pending_key >= 0) return 1;
    if (stdin_ended) return 0;  // no key will ever come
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
    terminal_raw();
    int key = -1;
    while (key < 0 && !stdin_ended) key = stdin_byte(-1);
    return key;
}

// Where a key would come from, for a wait that sleeps on other files too;
// -1 when none can come or the tests script the keys.
int key_poll_fd()
{
    if (script_keys || stdin_ended || pending_key >= 0) return -1;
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

// Installed by main: a signal restores the terminal and the port settings and
// ends with 128 + the signal's number, as shells expect.
void signals_install()
{
    struct sigaction sa{};
    sa.sa_handler = [](int sig) { on_signal(sig); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
