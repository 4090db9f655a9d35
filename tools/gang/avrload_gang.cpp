// avrload-gang: one avrload per port, all at once, for a tray of boards.
// Each board's whole output goes to a log file of its own; one line per
// board as it finishes, a tally at the end, and an exit status that is 0
// only when every board succeeded.
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const PROGRAM = "avrload-gang";

using Clock = std::chrono::steady_clock;

struct Board {
    std::string port;
    std::string log;
    int attempts = 0;
    pid_t pid = -1;
    Clock::time_point started;
    int status = -1;
};

struct Options {
    int retries = 0;
    std::string log_dir = ".";
    std::string avrload;
    std::vector<std::string> ports;
    std::vector<std::string> passed;  // the avrload options behind --
    std::string json;                 // --json: the record file
};

// --json: the record file, open for appending, and the files the boards get.
int json_fd = -1;
std::vector<HashedFile> json_files;

volatile sig_atomic_t stop_signal = 0;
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
    if (status == 2) std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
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
                "  --log-dir=DIR     where each board's log goes (.): DIR/<port>.log\n"
                "  --json=FILE       append one JSON line per board to FILE (a record to keep)\n"
                "  --expect=PART     pass --expect=PART on: a board with another chip is refused\n"
                "  --avrload=PATH    the avrload to run (the one beside avrload-gang, else\n"
                "                    avrload on the PATH)\n"
                "  -h, --help        show this help and end\n"
                "      --version     show the version and end\n"
                "\n"
                "One line per board as it finishes: port, target signature, result, exit\n"
                "status of its last run, seconds. Then the tally.\n"
                "Exit status: 0 when every board succeeded; otherwise the status of the\n"
                "highest-ranking failure: 1 (a transfer, verify or CRC check failed), then\n"
                "128+n (a run ended by signal n), 254 (the bootloader never answered),\n"
                "3 (the device could not be used), 127 (avrload could not be started),\n"
                "2 (an option or file was refused), any other; 2 also for a bad command line.\n",
                PROGRAM, PROGRAM);
    std::exit(0);
}

long number(const char* option, const char* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high)
        fail(2, "--%s: \"%s\" is not a whole number from %ld to %ld", option, text, low, high);
    return value;
}

// Options that would make the boards run something other than their own
// port, or nothing at all.
void refuse_passed(const std::string& arg)
{
    if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && arg[1] != '-') {
        const char letter = char(std::toupper(static_cast<unsigned char>(arg[1])));
        if (letter == 'S' || letter == 'C')
            fail(2, "%s among the avrload options: name the ports before --, each gets its own /S", arg.c_str());
        if (letter == 'D')
            fail(2, "%s among the avrload options: every board would talk to the simulated target", arg.c_str());
        if (letter == '?' || letter == 'H') fail(2, "%s among the avrload options: see avrload --help", arg.c_str());
    }
    if (arg == "--list" || arg == "--help" || arg == "--version")
        fail(2, "%s among the avrload options: run avrload %s by itself", arg.c_str(), arg.c_str());
}

// A port is a device path (it may not exist yet: avrload --wait), a usb:
// text, or something that exists; "/Pfw.hex" before -- is a misplaced option.
bool looks_like_port(const char* arg)
{
    return std::strncmp(arg, "/dev/", 5) == 0 || std::strncmp(arg, "usb:", 4) == 0 || access(arg, F_OK) == 0;
}

std::string beside_me(const char* name)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir = self;
    dir.erase(dir.rfind('/') + 1);
    const std::string path = dir + name;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

Options parse_options(int argc, char** argv)
{
    enum { RETRY = 1000, LOG_DIR, AVRLOAD, VERSION, JSON, EXPECT };
    static const option longs[] = {
        {"retry", required_argument, nullptr, RETRY},     {"log-dir", required_argument, nullptr, LOG_DIR},
        {"avrload", required_argument, nullptr, AVRLOAD}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VERSION},
        {"json", required_argument, nullptr, JSON},       {"expect", required_argument, nullptr, EXPECT},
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
        case LOG_DIR:
            if (!*optarg) fail(2, "--log-dir: an empty directory name");
            o.log_dir = optarg;
            break;
        case AVRLOAD:
            o.avrload = optarg;
            break;
        case JSON:
            if (!*optarg) fail(2, "--json: an empty file name");
            o.json = optarg;
            break;
        case EXPECT:
            expect = optarg;
            break;
        case 'h':
            usage();
        case VERSION:
            std::printf("%s %s\n", PROGRAM, AVRLOAD_VERSION);
            std::exit(0);
        default:
            fail(2, "unknown option '%s'", argv[optind - 1]);
        }
    }
    int i = optind;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!looks_like_port(argv[i]))
            fail(2,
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
    if (!expect.empty()) o.passed.push_back("--expect=" + expect);  // avrload checks the value
    if (o.ports.empty()) fail(2, "no port given");
    if (o.avrload.empty()) o.avrload = beside_me("avrload");
    if (o.avrload.empty()) o.avrload = "avrload";
    return o;
}

// The port lock of avrload refuses a second run on one adapter; naming the
// same adapter twice here is a mistake better caught before anything runs.
void refuse_duplicates(const std::vector<std::string>& ports)
{
    std::map<std::string, std::string> seen;
    for (const std::string& p : ports) {
        char real[PATH_MAX];
        const std::string key = realpath(p.c_str(), real) ? real : p;
        auto [it, fresh] = seen.emplace(key, p);
        if (!fresh) fail(2, "%s and %s are the same adapter", it->second.c_str(), p.c_str());
    }
}

// ttyUSB0.log, serial_by-id_usb-FTDI_...log, usb_A50285BI.log
std::string log_name(const std::string& port, std::set<std::string>* used)
{
    std::string name = port.compare(0, 5, "/dev/") == 0 ? port.substr(5) : port;
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    for (char& ch : name)
        if (ch == '/' || ch == ':' || ch == ' ') ch = '_';
    std::string unique = name;
    for (int n = 2; !used->insert(unique).second; ++n) unique = name + "-" + std::to_string(n);
    return unique + ".log";
}

// Starts one attempt. false (with a message, and the board's status set)
// when it cannot: the other boards go on.
bool start(Board& b, const Options& o)
{
    ++b.attempts;
    if (b.attempts == 1) b.started = Clock::now();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (b.attempts == 1 ? O_TRUNC : O_APPEND);
    const int log = open(b.log.c_str(), flags, 0644);
    if (log < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, b.log.c_str(), std::strerror(errno));
        b.status = 3;
        return false;
    }
    if (b.attempts > 1) {
        const std::string mark = "\n--- " + std::string(PROGRAM) + ": attempt " + std::to_string(b.attempts) + " ---\n";
        if (write(log, mark.data(), mark.size()) < 0) {}
    }
    b.pid = fork();
    if (b.pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);  // a blocked mask would outlive exec
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);  // no keys: a key would end the wake-up
        dup2(log, 1);
        dup2(log, 2);
        std::vector<std::string> args{o.avrload, "/S" + b.port};
        args.insert(args.end(), o.passed.begin(), o.passed.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "%s: cannot start %s: %s\n", PROGRAM, argv[0], std::strerror(errno));
        _exit(127);
    }
    close(log);
    if (b.pid < 0) {
        std::fprintf(stderr, "%s: %s: cannot start a process: %s\n", PROGRAM, b.port.c_str(), std::strerror(errno));
        b.status = 127;
        return false;
    }
    return true;
}

std::string signature_in(const std::string& log)
{
    std::ifstream in(log);
    std::string line, found = "-";
    while (std::getline(in, line)) {
        const size_t at = line.find("Target: ");
        if (at == std::string::npos) continue;
        const size_t end = line.find(' ', at + 8);
        found = line.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    }
    return found;
}

const char* result_word(int status)
{
    switch (status) {
    case 0:
        return "ok";
    case 1:
        return "failed";
    case 2:
        return "refused";
    case 3:
        return "no-device";
    case 127:
        return "not-run";
    case 254:
        return "no-answer";
    default:
        return status > 128 && status < 192 ? "killed" : "error";
    }
}

// Higher is worse: the board whose flash may be wrong comes first.
int rank(int status)
{
    if (status == 0) return 0;
    if (status == 1) return 7;
    if (status > 128 && status < 192) return 6;
    if (status == 254) return 5;
    if (status == 3) return 4;
    if (status == 127) return 3;
    if (status == 2) return 2;
    return 1;
}

struct Tally {
    int succeeded = 0;
    int worst = 0;
};

// A board refused for another chip than --expect names ends with 3 as a
// missing device does; its log tells the two apart.
std::string board_result(const Board& b)
{
    if (b.status == 3) {
        std::ifstream in(b.log);
        std::string line;
        while (std::getline(in, line))
            if (line.find("avrload: --expect=") == 0) return "wrong-mcu";
    }
    return result_word(b.status);
}

void record(const Board& b, double seconds)
{
    BoardRecord r;
    r.port = b.port;
    port_identity(b.port, &r.by_id, &r.usb_serial);
    target_in_log(b.log, &r.signature, &r.part);
    r.result = board_result(b);
    r.status = b.status;
    r.attempts = b.attempts;
    r.seconds = seconds;
    if (!append_record(json_fd, record_line(r, json_files)))
        std::fprintf(stderr, "%s: --json: the record of %s was not written: %s\n", PROGRAM, b.port.c_str(),
                     std::strerror(errno));
}

// The board's summary line, as it finishes.
void finish(const Board& b, Tally* t)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - b.started).count();
    if (json_fd >= 0) record(b, seconds);
    const std::string attempts = b.attempts > 1 ? "  (" + std::to_string(b.attempts) + " attempts)" : "";
    std::printf("%-20s %-6s %-9s exit %-3d %6.2f s%s\n", b.port.c_str(), signature_in(b.log).c_str(),
                board_result(b).c_str(), b.status, seconds, attempts.c_str());
    std::fflush(stdout);
    if (b.status == 0)
        ++t->succeeded;
    else if (rank(b.status) > rank(t->worst))
        t->worst = b.status;
}

void on_signal(int sig) { stop_signal = sig; }

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse_options(argc, argv);
    refuse_duplicates(o.ports);
    if (mkdir(o.log_dir.c_str(), 0755) != 0 && errno != EEXIST)
        fail(3, "--log-dir: %s: %s", o.log_dir.c_str(), std::strerror(errno));
    struct stat dir {};
    if (stat(o.log_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || access(o.log_dir.c_str(), W_OK | X_OK) != 0)
        fail(3, "--log-dir: %s: not a directory this user can write in", o.log_dir.c_str());
    if (!o.json.empty()) {
        // O_APPEND and one write per line: records of other runs interleave
        // whole, and a crash leaves no half line.
        json_fd = open(o.json.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (json_fd < 0) fail(3, "--json: %s: %s", o.json.c_str(), std::strerror(errno));
        json_files = hash_passed_files(o.passed);
    }

    // The signals are taken only inside sigsuspend, so one that comes while
    // a board is being reaped or started is not lost before the next wait.
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, sig);
    sigprocmask(SIG_BLOCK, &watched, &unblocked);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = [](int) {};  // SIGCHLD: only to end sigsuspend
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
    size_t running = 0;
    for (Board& b : boards) {
        if (start(b, o))
            ++running;
        else
            finish(b, &tally);
    }

    bool forwarded = false;
    while (running > 0) {
        if (stop_signal && !forwarded) {
            // Each avrload restores its port and terminal on SIGTERM.
            for (Board& b : boards)
                if (b.pid > 0) kill(b.pid, SIGTERM);
            forwarded = true;
        }
        int raw = 0;
        const pid_t pid = waitpid(-1, &raw, WNOHANG);
        if (pid == 0) {
            sigsuspend(&unblocked);
            continue;
        }
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (Board& b : boards) {
            if (b.pid != pid) continue;
            b.pid = -1;
            b.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            if (b.status != 0 && b.attempts <= o.retries && !stop_signal && start(b, o)) break;
            --running;
            finish(b, &tally);
            break;
        }
    }
    const size_t failed = boards.size() - size_t(tally.succeeded);
    std::printf("%zu board%s: %d succeeded, %zu failed\n", boards.size(), boards.size() == 1 ? "" : "s",
                tally.succeeded, failed);
    return tally.worst;
}
