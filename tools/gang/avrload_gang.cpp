// avrload-gang: one avrload per port, all at once, for a tray of boards.
// Each board's whole output goes through avrload-gang into a log file of its
// own; one line per board as it finishes, a tally at the end, and an exit
// status that is 0 only when every board succeeded.
#include "adapters.h"
#include "control/expect.h"
#include "results.h"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const PROGRAM = "avrload-gang";
// What a run that could not be started ends with (as a shell says it).
constexpr int NOT_RUN = 127;

using Clock = std::chrono::steady_clock;

struct Board {
    std::string port;
    std::string log;
    int attempts = 0;
    pid_t pid = -1;   // the attempt running, or -1
    int output = -1;  // its standard output and error, read here
    int log_fd = -1;
    Clock::time_point started;
    Clock::time_point retry_at;
    bool retry_due = false;  // waiting for --retry-delay
    int status = -1;         // of the last attempt
    int worst = 0;           // of the worst attempt (by rank)
    // What the runs' output said, read as it goes to the log: the last
    // "Target: " line's signature and part, and whether --expect refused
    // the board.
    std::string signature = "-";
    std::string part;
    bool target_seen = false;
    bool expect_refused = false;
    std::string line;       // the output's last line so far
    std::string log_error;  // the first write to the log that failed
};

struct Options {
    int retries = 0;
    int retry_delay_ms = 500;
    std::string log_dir;  // "": a new avrload-gang-<date>-<time> here
    std::string avrload;
    std::vector<std::string> ports;
    std::vector<std::string> passed;  // the avrload options behind --
    std::string json;                 // --json: the record file
};

// --json: the record file, open for appending, and the files the boards get.
int json_fd = -1;
std::vector<HashedFile> json_files;

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t signals_seen = 0;
sigset_t unblocked;  // the signal mask the program started with

[[noreturn]] void fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fail(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", PROGRAM);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    if (status == EXIT_INPUT) std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
    std::exit(status);
}

[[noreturn]] void usage()
{
    std::printf("Usage: %s [OPTION]... PORT... [-- AVRLOAD-OPTION...]\n"
                "Runs one avrload per PORT at the same time, with /S<PORT> and the avrload\n"
                "options given behind --, e.g.: %s /dev/ttyUSB0 /dev/ttyUSB1 -- /W10 /Pfw.hex /Vfw.hex\n"
                "A PORT is a device path or usb:SERIAL, usb:VVVV:PPPP, usb:VVVV:PPPP:SERIAL.\n"
                "\n"
                "  --retry=N         run a failed board again, up to N more times (0..10; 0)\n"
                "  --retry-delay=MS  wait this long before trying a board again (0..60000; 500)\n"
                "  --log-dir=DIR     where each board's log goes: DIR/<port>.log (default a new\n"
                "                    avrload-gang-<date>-<time> in the current directory)\n"
                "  --json=FILE       append one JSON line per board to FILE (a record to keep)\n"
                "  --expect=PART     pass --expect=PART on: a board with another chip is refused\n"
                "  --avrload=PATH    the avrload to run (the one beside avrload-gang, else\n"
                "                    avrload on the PATH)\n"
                "  -h, --help        show this help and end\n"
                "      --version     show the version and end\n"
                "\n"
                "One line per board as it finishes: port, target signature, result, exit\n"
                "status, seconds. A board whose last attempt failed is reported by its worst\n"
                "attempt. Then the tally.\n"
                "Exit status: 0 when every board succeeded; otherwise the status of the\n"
                "highest-ranking failure: 1 (the flash may have changed and was not\n"
                "confirmed), then 128+n (a run ended by signal n), 254 (the bootloader never\n"
                "answered), 3 (the device could not be used, or a log or record not written),\n"
                "127 (avrload could not be started), 2 (refused before programming: nothing\n"
                "changed), any other; 2 also for a bad command line.\n",
                PROGRAM, PROGRAM);
    std::exit(0);
}

long number(const char* option, const char* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high)
        fail(EXIT_INPUT, "--%s: \"%s\" is not a whole number from %ld to %ld", option, text, low, high);
    return value;
}

// Options that would make the boards run something other than their own
// port, or nothing at all.
void refuse_passed(const std::string& arg)
{
    if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && arg[1] != '-') {
        const char letter = char(std::toupper(static_cast<unsigned char>(arg[1])));
        if (letter == 'S' || letter == 'C')
            fail(EXIT_INPUT, "%s among the avrload options: name the ports before --, each gets its own /S",
                 arg.c_str());
        if (letter == 'D')
            fail(EXIT_INPUT, "%s among the avrload options: every board would talk to the simulated target",
                 arg.c_str());
        if (letter == '?' || letter == 'H')
            fail(EXIT_INPUT, "%s among the avrload options: see avrload --help", arg.c_str());
    }
    if (arg == "--list" || arg == "--help" || arg == "--version")
        fail(EXIT_INPUT, "%s among the avrload options: run avrload %s by itself", arg.c_str(), arg.c_str());
}

// A port is a device path (it may not exist yet: avrload --wait), a usb:
// text, or something that exists; "/Pfw.hex" before -- is a misplaced option.
bool looks_like_port(const char* arg)
{
    // The two prefixes are accepted without looking at the disk. Any other text must exist as a
    // path, so a mistyped relative name is refused here.
    return std::strncmp(arg, "/dev/", 5) == 0 || std::strncmp(arg, "usb:", 4) == 0 || access(arg, F_OK) == 0;
}

// Gives the path of a program in the directory of this executable, or "" when it cannot be found
// or run, which makes parse_options fall back to the PATH.
std::string beside_me(const char* name)
{
    char self[PATH_MAX];
    // readlink writes no terminating NUL; one byte is kept free for the one added below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir = self;
    // The slash itself is kept: "/opt/bin/avrload-gang" becomes "/opt/bin/", ready for the name to
    // be appended.
    dir.erase(dir.rfind('/') + 1);
    const std::string path = dir + name;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

Options parse_options(int argc, char** argv)
{
    enum { RETRY = 1000, RETRY_DELAY, LOG_DIR, AVRLOAD, VERSION, JSON, EXPECT };
    static const option longs[] = {{"retry", required_argument, nullptr, RETRY},
                                   {"retry-delay", required_argument, nullptr, RETRY_DELAY},
                                   {"log-dir", required_argument, nullptr, LOG_DIR},
                                   {"avrload", required_argument, nullptr, AVRLOAD},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, VERSION},
                                   {"json", required_argument, nullptr, JSON},
                                   {"expect", required_argument, nullptr, EXPECT},
                                   {nullptr, 0, nullptr, 0}};
    std::string expect;
    Options o;
    // Stop at the first port: whatever follows belongs to the ports and to
    // avrload (its options start with / or -).
    int c;
    while ((c = getopt_long(argc, argv, "+h", longs, nullptr)) != -1) {
        switch (c) {
        case RETRY:
            o.retries = int(number("retry", optarg, 0, 10));
            break;
        case RETRY_DELAY:
            o.retry_delay_ms = int(number("retry-delay", optarg, 0, 60000));
            break;
        case LOG_DIR:
            if (!*optarg) fail(EXIT_INPUT, "--log-dir: an empty directory name");
            o.log_dir = optarg;
            break;
        case AVRLOAD:
            o.avrload = optarg;
            break;
        case JSON:
            if (!*optarg) fail(EXIT_INPUT, "--json: an empty file name");
            o.json = optarg;
            break;
        case EXPECT:
            // Refused here, once, rather than by every board's avrload.
            if (const char* why = check_expect_value(optarg)) fail(EXIT_INPUT, "--expect=%s: %s", optarg, why);
            expect = optarg;
            break;
        case 'h':
            usage();
        case VERSION:
            std::printf("%s %s\n", PROGRAM, AVRLOAD_VERSION);
            std::exit(0);
        default:
            fail(EXIT_INPUT, "unknown option '%s'", argv[optind - 1]);
        }
    }
    int i = optind;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!looks_like_port(argv[i]))
            fail(EXIT_INPUT,
                 "%s is no port (a device such as /dev/ttyUSB0, or usb:SERIAL); avrload's options go "
                 "behind --, after the ports",
                 argv[i]);
        o.ports.push_back(argv[i]);
    }
    if (i < argc) ++i;
    for (; i < argc; ++i) {
        refuse_passed(argv[i]);
        o.passed.push_back(argv[i]);
    }
    if (!expect.empty()) o.passed.push_back("--expect=" + expect);
    if (o.ports.empty()) fail(EXIT_INPUT, "no port given");
    if (o.avrload.empty()) o.avrload = beside_me("avrload");
    if (o.avrload.empty()) o.avrload = "avrload";
    return o;
}

// The port lock of avrload refuses a second run on one adapter; naming the
// same adapter twice here (by any of its names) is a mistake better caught
// before anything runs.
void refuse_duplicates(const std::vector<std::string>& ports)
{
    const std::string same = gang_same_adapter(ports);
    if (!same.empty()) fail(EXIT_INPUT, "%s", same.c_str());
}

// The default log directory: a new one per gang run, so that no run's logs
// overwrite another's.
std::string new_log_dir()
{
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = std::string(PROGRAM) + "-" + stamp;
    for (int n = 1; n < 100; ++n) {
        const std::string dir = n == 1 ? base : base + "-" + std::to_string(n);
        if (mkdir(dir.c_str(), 0755) == 0) return dir;
        if (errno != EEXIST)
            fail(EXIT_DEVICE, "cannot make the log directory %s: %s", dir.c_str(), std::strerror(errno));
    }
    fail(EXIT_DEVICE, "cannot make a log directory %s-N: every name is taken", base.c_str());
}

// ttyUSB0.log, serial_by-id_usb-FTDI_...log, usb_A50285BI.log
std::string log_name(const std::string& port, std::set<std::string>* used)
{
    // Only the /dev/ prefix is cut off. Slashes in the rest must become '_', or the log would land
    // in a subdirectory that may not exist.
    std::string name = port.compare(0, 5, "/dev/") == 0 ? port.substr(5) : port;
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    for (char& ch : name)
        if (ch == '/' || ch == ':' || ch == ' ') ch = '_';
    std::string unique = name;
    // insert both tests and reserves the name. Two ports can flatten to the same text: /dev/a/b
    // gives "a_b", and /dev/a_b after it gives "a_b-2".
    for (int n = 2; !used->insert(unique).second; ++n) unique = name + "-" + std::to_string(n);
    return unique + ".log";
}

// Everything a run writes goes to its log; a write that fails is kept to
// be reported on the board's line (the run itself goes on).
void log_write(Board& b, const char* data, size_t size)
{
    while (size > 0 && b.log_error.empty()) {
        const ssize_t n = write(b.log_fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            b.log_error = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        data += n;
        size -= size_t(n);
    }
}

// One whole line of the output, as the log holds it.
void scan_line(Board& b)
{
    const size_t at = b.line.find("Target: ");
    if (at != std::string::npos) {
        const std::string rest = b.line.substr(at + 8);
        const size_t blank = rest.find(' ');
        b.signature = rest.substr(0, blank);
        b.part = blank == std::string::npos ? "" : rest.substr(blank + 1);
        b.target_seen = true;
    }
    if (b.line.compare(0, 18, "avrload: --expect=") == 0) b.expect_refused = true;
    b.line.clear();
}

// The output of an attempt, which goes to the log: its lines are read once,
// here. The last one counts whole once the attempt has ended.
void scan_output(Board& b, const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            scan_line(b);
        else if (b.line.size() < 512)
            b.line.push_back(data[i]);
    }
}

// Starts one attempt. false (with a message, and the board's status set)
// when it cannot: the other boards go on.
bool start(Board& b, const Options& o)
{
    ++b.attempts;
    b.retry_due = false;
    if (b.attempts == 1) {
        b.started = Clock::now();
        b.log_fd = open(b.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (b.log_fd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, b.log.c_str(), std::strerror(errno));
            b.status = EXIT_DEVICE;
            return false;
        }
    } else {
        const std::string mark = "\n--- " + std::string(PROGRAM) + ": attempt " + std::to_string(b.attempts) + " ---\n";
        log_write(b, mark.data(), mark.size());
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: %s: cannot make a pipe: %s\n", PROGRAM, b.port.c_str(), std::strerror(errno));
        b.status = NOT_RUN;
        return false;
    }
    const pid_t gang = getpid();
    b.pid = fork();
    if (b.pid == 0) {
        // A run ends with the gang, however the gang ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != gang) _exit(143);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);  // a blocked mask would outlive exec
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);  // no keys: a key would end the wake-up
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        std::vector<std::string> args{o.avrload, "/S" + b.port};
        args.insert(args.end(), o.passed.begin(), o.passed.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "%s: cannot start %s: %s\n", PROGRAM, argv[0], std::strerror(errno));
        _exit(NOT_RUN);
    }
    close(pipe_fds[1]);
    if (b.pid < 0) {
        close(pipe_fds[0]);
        std::fprintf(stderr, "%s: %s: cannot start a process: %s\n", PROGRAM, b.port.c_str(), std::strerror(errno));
        b.status = NOT_RUN;
        return false;
    }
    b.output = pipe_fds[0];
    fcntl(b.output, F_SETFL, fcntl(b.output, F_GETFL) | O_NONBLOCK);
    return true;
}

// Takes what the run has written so far; false once it is all read.
bool drain(Board& b)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(b.output, buffer, sizeof buffer);
        if (n > 0) {
            log_write(b, buffer, size_t(n));
            scan_output(b, buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (!b.line.empty()) scan_line(b);
        close(b.output);
        b.output = -1;
        return false;
    }
}

const char* result_word(int status)
{
    switch (status) {
    case EXIT_OK:
        return "ok";
    case EXIT_FAILED:
        return "failed";
    case EXIT_INPUT:
        return "refused";
    case EXIT_DEVICE:
        return "no-device";
    case NOT_RUN:
        return "not-run";
    case EXIT_ABORTED:
        return "no-answer";
    default:
        return status > 128 && status < 192 ? "killed" : "error";
    }
}

// Higher is worse: the board whose flash may be wrong comes first, one whose
// flash is unchanged last. (A single run ranks its own phases otherwise, in
// exit_rank: for a board the question is what its flash may hold.)
int rank(int status)
{
    if (status == EXIT_OK) return 0;
    if (status == EXIT_FAILED) return 7;
    if (status > 128 && status < 192) return 6;
    if (status == EXIT_ABORTED) return 5;
    if (status == EXIT_DEVICE) return 4;
    if (status == NOT_RUN) return 3;
    if (status == EXIT_INPUT) return 2;
    return 1;
}

// worst stays 0 while no board has failed, and is what main returns.
struct Tally {
    int succeeded = 0;
    int worst = 0;
};

// A board refused for another chip than --expect names ends with 3 as a
// missing device does; its output tells the two apart.
std::string board_result(const Board& b, int status)
{
    return status == 3 && b.expect_refused ? "wrong-mcu" : result_word(status);
}

// Appends the board's line to the --json record; false (errno says why)
// when the line did not go out.
bool record(const Board& b, int status, const std::string& result, double seconds)
{
    BoardRecord r;
    r.port = b.port;
    port_identity(b.port, &r.by_id, &r.usb_serial);
    if (b.target_seen) {
        r.signature = b.signature;
        r.part = b.part;
    }
    r.result = result;
    r.status = status;
    r.attempts = b.attempts;
    r.seconds = seconds;
    if (append_record(json_fd, record_line(r, json_files))) return true;
    const int error = errno;
    std::fprintf(stderr, "%s: --json: the record of %s was not written: %s\n", PROGRAM, b.port.c_str(),
                 std::strerror(error));
    errno = error;
    return false;
}

// The board's summary line, as it finishes. A board whose last attempt
// succeeded is ok; else its worst attempt speaks for it (a run killed
// mid-flash followed by one that found no bootloader is a killed board, its
// flash partly written).
void finish(Board& b, Tally* t)
{
    const int status = b.status == 0 ? 0 : b.worst;
    if (b.log_fd >= 0) {
        if (fsync(b.log_fd) != 0 && errno != EINVAL && b.log_error.empty()) b.log_error = std::strerror(errno);
        if (close(b.log_fd) != 0 && b.log_error.empty()) b.log_error = std::strerror(errno);
        b.log_fd = -1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - b.started).count();
    std::string record_error;
    const std::string result = board_result(b, status);
    if (json_fd >= 0 && !record(b, status, result, seconds)) record_error = std::strerror(errno);
    std::string notes = b.attempts > 1 ? "  (" + std::to_string(b.attempts) + " attempts)" : "";
    if (!b.log_error.empty()) notes += "  warning: log " + b.log + " not written: " + b.log_error;
    if (!record_error.empty()) notes += "  warning: its --json record not written: " + record_error;
    std::printf("%-20s %-6s %-9s exit %-3d %6.2f s%s\n", b.port.c_str(), b.signature.c_str(), result.c_str(), status,
                seconds, notes.c_str());
    std::fflush(stdout);
    // A board without its log, or without its line in the record, is not
    // done: what the line keeps of its run is lost.
    const bool lost = !b.log_error.empty() || !record_error.empty();
    const int counted = status == EXIT_OK && lost ? EXIT_DEVICE : status;
    if (counted == 0)
        ++t->succeeded;
    else if (rank(counted) > rank(t->worst))
        t->worst = counted;
}

void on_signal(int sig)
{
    stop_signal = sig;
    signals_seen = signals_seen + 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse_options(argc, argv);
    refuse_duplicates(o.ports);
    if (o.log_dir.empty()) {
        o.log_dir = new_log_dir();
        std::fprintf(stderr, "%s: logs go to %s/\n", PROGRAM, o.log_dir.c_str());
    } else if (mkdir(o.log_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fail(EXIT_DEVICE, "--log-dir: %s: %s", o.log_dir.c_str(), std::strerror(errno));
    }
    struct stat dir {};
    if (stat(o.log_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || access(o.log_dir.c_str(), W_OK | X_OK) != 0)
        fail(EXIT_DEVICE, "--log-dir: %s: not a directory this user can write in", o.log_dir.c_str());
    if (!o.json.empty()) {
        // O_APPEND and one write per line: records of other runs interleave
        // whole, and a crash leaves no half line.
        json_fd = open(o.json.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (json_fd < 0) fail(EXIT_DEVICE, "--json: %s: %s", o.json.c_str(), std::strerror(errno));
        json_files = hash_passed_files(o.passed);
    }

    // A reader that goes away (| head -1) must not end the gang and orphan
    // its runs: its lines are then lost, the runs and the status are not.
    signal(SIGPIPE, SIG_IGN);
    // The signals are taken only inside ppoll, so one that comes while a
    // board is being reaped or started is not lost before the next wait.
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, sig);
    sigprocmask(SIG_BLOCK, &watched, &unblocked);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = [](int) {};  // SIGCHLD: only to end the wait
    sigaction(SIGCHLD, &sa, nullptr);

    std::vector<Board> boards;
    std::set<std::string> used;
    for (const std::string& p : o.ports) {
        Board b;
        b.port = p;
        b.log = o.log_dir + "/" + log_name(p, &used);
        boards.push_back(b);
    }
    Tally tally;
    size_t active = 0;  // boards running or waiting to be tried again
    for (Board& b : boards) {
        if (start(b, o))
            ++active;
        else
            finish(b, &tally);
    }

    int forwarded = 0;
    while (active > 0) {
        const auto now = Clock::now();
        if (signals_seen != forwarded) {
            // Each avrload restores its port and terminal on SIGTERM; a board
            // waiting to be tried again is not.
            for (Board& b : boards) {
                if (b.pid > 0) kill(b.pid, SIGTERM);
                if (b.retry_due) {
                    b.retry_due = false;
                    --active;
                    finish(b, &tally);
                }
            }
            forwarded = signals_seen;
        }
        for (Board& b : boards) {
            if (!b.retry_due || b.retry_at > now) continue;
            if (!start(b, o)) {
                b.worst = rank(b.status) > rank(b.worst) ? b.status : b.worst;
                --active;
                finish(b, &tally);
            }
        }
        // A run is over when it has ended and its output is all read.
        for (int raw = 0;;) {
            const pid_t pid = waitpid(-1, &raw, WNOHANG);
            if (pid <= 0) break;
            for (Board& b : boards) {
                if (b.pid != pid) continue;
                b.pid = -1;
                b.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                if (rank(b.status) > rank(b.worst)) b.worst = b.status;
            }
        }
        for (Board& b : boards) {
            if (b.output >= 0 && drain(b)) continue;
            if (b.pid > 0 || b.retry_due || b.status < 0 || b.log_fd < 0) continue;
            if (b.status != 0 && b.attempts <= o.retries && !stop_signal) {
                b.retry_due = true;
                b.retry_at = Clock::now() + std::chrono::milliseconds(o.retry_delay_ms);
                b.status = -1;
                continue;
            }
            --active;
            finish(b, &tally);
        }
        if (active == 0) break;

        std::vector<pollfd> fds;
        for (const Board& b : boards)
            if (b.output >= 0) fds.push_back({b.output, POLLIN, 0});
        timespec wait{}, *timeout = nullptr;
        for (const Board& b : boards) {
            if (!b.retry_due) continue;
            const auto left = std::max(Clock::duration::zero(), b.retry_at - Clock::now());
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            if (!timeout || ns < wait.tv_sec * 1000000000LL + wait.tv_nsec) {
                wait.tv_sec = time_t(ns / 1000000000);
                wait.tv_nsec = long(ns % 1000000000);
            }
            timeout = &wait;
        }
        // Reaped children whose output is still open wake the loop by their
        // pipes; SIGCHLD and the stop signals end the wait.
        if (ppoll(fds.data(), fds.size(), timeout, &unblocked) < 0 && errno != EINTR) break;
    }
    const size_t failed = boards.size() - size_t(tally.succeeded);
    char text[96];
    std::snprintf(text, sizeof text, "%zu board%s: %d succeeded, %zu failed", boards.size(),
                  boards.size() == 1 ? "" : "s", tally.succeeded, failed);
    std::printf("%s\n", text);
    std::fflush(stdout);
    // Stopped by a signal: the tally also where a user sees it, whatever
    // became of standard output.
    if (stop_signal) std::fprintf(stderr, "%s: stopped by %s; %s\n", PROGRAM, strsignal(stop_signal), text);
    return tally.worst;
}
