// Throughput and CPU of the built avrload over a pseudo-terminal.
//
//   transfer_bench --avrload=PATH --sim=PATH --hex=FILE [--baud=N]...
//                  [--latency-ms=N] [--repeat=N] [--silent-seconds=N]
//   transfer_bench --make-hex=PATH:SIZE      (writes a test image)
//
// For every baud rate (and once more at the first rate with the adapter
// latency), avrload programs and verifies the file through avrload-sim. The
// wall time of the avrload process is held against what the line and the
// target impose: every byte that crossed the line, 10 bit times each, plus
// the time the target's answers waited for its pages (and, with latency,
// that latency once per reply the host waited for). Those counts come from the same run
// replayed in this process against the same model under the virtual clock,
// where the host's own code costs no time. CPU is the child's user + system
// time over its wall time; peak memory its maximum resident set.
//
// Then avrload tries to wake a target that never answers (a pseudo-terminal
// nobody reads but us) until its /W bound ends it, for the CPU of the wake-up.
//
// One line per measurement on stdout, "key=value" pairs, for bench/run.sh.
#include "control/control.h"
#include "control/state_reset.h"
#include "link/link.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "protocol/protocol.h"
#include "sim_debug.h"
#include "target.h"
#include "testkit/ihex.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Args {
    std::string avrload, sim, hex;
    std::vector<uint32_t> bauds;
    int latency_ms = 16;
    int repeat = 3;
    int silent_seconds = 10;
};

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "transfer_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A HEX file of size random bytes from address 0 (16-byte records, CR LF).
void make_hex(const std::string& path, uint32_t size)
{
    std::vector<uint8_t> image(size);
    uint32_t seed = 20240601;
    for (uint8_t& b : image) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        b = uint8_t(seed & 0xFF);
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) die(path.c_str());
    fputs((testkit::ihex_data(0, image.data(), image.size(), "\r\n") + testkit::ihex_end("\r\n")).c_str(), f);
    if (fclose(f) != 0) die(path.c_str());
}

// ---- The same run in this process, under the virtual clock ----

struct Model {
    sim::TargetStats stats;
    double seconds = 0;    // virtual time of the whole run
    uint64_t replies = 0;  // bursts from the target the host waited for
    std::string out;
};

Model replay(const Args& a, uint32_t baud, int latency_ms)
{
    std::vector<std::string> text = {"/D", "/B" + std::to_string(baud), "/P" + a.hex, "/V" + a.hex, "/W5"};
    std::vector<char*> argv;
    for (std::string& s : text) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    std::string out, err;
    program_state_reset();
    clock_use_virtual(true, 0);
    console_capture(&out, &err);
    keys_use_script(true);
    args_set(int(text.size()), argv.data());

    sim::TargetConfig config;
    config.reply_latency_us = int64_t(latency_ms) * 1000;
    sim_debug_configure(config);
    run_sequence();

    Model m;
    m.seconds = double(clock_now_us()) * 1e-6;
    m.stats = sim_debug_target()->stats();
    // Password, silent check, four queries, every block, both end pairs, the
    // verify command and the printed check: each is one reply awaited.
    const uint64_t blocks = m.stats.pages_written / config.buffer_pages;
    m.replies = 1 + 1 + 4 + blocks + 1 + 1 + 1 + 1;
    m.out = out;
    program_state_reset();
    return m;
}

// ---- Child processes ----

struct Child {
    double wall = 0, cpu = 0;
    long max_rss_kb = 0;
    int status = 0;
    std::string out;
};

pid_t spawn(const std::vector<std::string>& args, int out_fd, int in_fd, int err_fd = -1)
{
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        std::vector<char*> argv;
        for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs avrload with these arguments, its stdout collected, stdin empty.
// While it runs, serve(fd-ready) is called for an extra descriptor.
Child run_avrload(const Args& a, const std::vector<std::string>& options, int extra_fd = -1, bool quiet = false)
{
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) die("pipe");
    const int null_fd = open("/dev/null", O_RDONLY);
    std::vector<std::string> args = {a.avrload};
    args.insert(args.end(), options.begin(), options.end());
    const double start = now_s();
    const int err_fd = quiet ? open("/dev/null", O_WRONLY) : -1;
    const pid_t pid = spawn(args, pipe_fd[1], null_fd, err_fd);
    close(pipe_fd[1]);
    close(null_fd);
    if (err_fd >= 0) close(err_fd);

    Child c;
    char buffer[4096];
    for (;;) {
        pollfd p[2] = {{pipe_fd[0], POLLIN, 0}, {extra_fd, POLLIN, 0}};
        if (poll(p, extra_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) die("poll");
        if (extra_fd >= 0 && (p[1].revents & POLLIN)) {
            if (read(extra_fd, buffer, sizeof buffer) < 0 && errno != EAGAIN && errno != EIO) die("read");
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(pipe_fd[0], buffer, sizeof buffer);
            if (n <= 0) break;
            c.out.append(buffer, size_t(n));
        }
    }
    rusage ru{};
    if (wait4(pid, &c.status, 0, &ru) < 0) die("wait4");
    c.wall = now_s() - start;
    close(pipe_fd[0]);
    c.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    c.max_rss_kb = ru.ru_maxrss;
    return c;
}

// avrload-sim for one run; returns its pid and the terminal's path.
pid_t start_sim(const Args& a, int latency_ms, std::string* path)
{
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) die("pipe");
    const int null_fd = open("/dev/null", O_RDONLY);
    std::vector<std::string> args = {a.sim, "--quiet", "--runs=1", "--timeout=300"};
    if (latency_ms) args.push_back("--latency-ms=" + std::to_string(latency_ms));
    const pid_t pid = spawn(args, pipe_fd[1], null_fd);
    close(pipe_fd[1]);
    close(null_fd);
    path->clear();
    char c;
    while (read(pipe_fd[0], &c, 1) == 1 && c != '\n') *path += c;
    close(pipe_fd[0]);
    if (path->empty()) {
        fprintf(stderr, "transfer_bench: avrload-sim printed no terminal\n");
        exit(1);
    }
    return pid;
}

int count(const std::string& text, const char* word)
{
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

void transfer(const Args& a, uint32_t baud, int latency_ms, int repeat)
{
    const Model m = replay(a, baud, latency_ms);
    const uint64_t bytes = m.stats.rx_bytes + m.stats.tx_bytes;
    const double line_s = double(bytes) * 10.0 / baud;
    // The model writes pages behind the stream: what counts is how long its
    // answers waited for pages to be done, not the sum of all page times.
    const double pages_s = double(m.stats.flash_wait_us) * 1e-6;
    const double latency_s = double(m.replies) * latency_ms * 1e-3;
    const double bound = line_s + pages_s + latency_s;
    if (count(m.out, "successful") != 2) {
        fprintf(stderr, "transfer_bench: the in-process replay did not succeed:\n%s\n", m.out.c_str());
        exit(1);
    }

    std::vector<Child> runs;
    for (int i = 0; i < repeat; ++i) {
        std::string path;
        const pid_t sim = start_sim(a, latency_ms, &path);
        Child c = run_avrload(a, {"/S" + path, "/B" + std::to_string(baud), "/P" + a.hex, "/V" + a.hex, "/W5"});
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
        if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0 || count(c.out, "successful") != 2) {
            fprintf(stderr, "transfer_bench: the run failed (status %d):\n%s\n", c.status, c.out.c_str());
            exit(1);
        }
        runs.push_back(c);
    }
    std::sort(runs.begin(), runs.end(), [](const Child& x, const Child& y) { return x.wall < y.wall; });
    const Child& median = runs[runs.size() / 2];
    double worst_cpu = 0;
    long rss = 0;
    for (const Child& c : runs) {
        worst_cpu = std::max(worst_cpu, c.cpu / c.wall);
        rss = std::max(rss, c.max_rss_kb);
    }
    printf("transfer baud=%u latency_ms=%d runs=%d wall_s=%.3f min_wall_s=%.3f bound_s=%.3f line_s=%.3f "
           "pages_s=%.3f latency_s=%.3f model_s=%.3f bytes=%llu pages=%llu replies=%llu cpu=%.4f "
           "worst_cpu=%.4f max_rss_kb=%ld\n",
           unsigned(baud), latency_ms, repeat, median.wall, runs.front().wall, bound, line_s, pages_s, latency_s,
           m.seconds, (unsigned long long)bytes, (unsigned long long)m.stats.pages_written,
           (unsigned long long)m.replies, median.cpu / median.wall, worst_cpu, rss);
    fflush(stdout);
}

// A pseudo-terminal whose other side nobody answers; we only drain it.
void silent(const Args& a)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) die("posix_openpt");
    const std::string path = ptsname(master);
    Child c = run_avrload(a, {"/S" + path, "/W" + std::to_string(a.silent_seconds)}, master, true);
    close(master);
    printf("silent seconds=%d wall_s=%.3f cpu=%.4f status=%d max_rss_kb=%ld\n", a.silent_seconds, c.wall,
           c.cpu / c.wall, WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1, c.max_rss_kb);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        auto value = [&](const char* name) -> const char* {
            const size_t n = strlen(name);
            return s.compare(0, n, name) == 0 ? s.c_str() + n : nullptr;
        };
        if (const char* v = value("--avrload="))
            a.avrload = v;
        else if (const char* v = value("--sim="))
            a.sim = v;
        else if (const char* v = value("--hex="))
            a.hex = v;
        else if (const char* v = value("--baud="))
            a.bauds.push_back(uint32_t(atol(v)));
        else if (const char* v = value("--latency-ms="))
            a.latency_ms = atoi(v);
        else if (const char* v = value("--repeat="))
            a.repeat = atoi(v);
        else if (const char* v = value("--silent-seconds="))
            a.silent_seconds = atoi(v);
        else if (const char* v = value("--make-hex=")) {
            // --make-hex=PATH:SIZE writes the test image and ends.
            std::string spec = v;
            const size_t colon = spec.rfind(':');
            make_hex(spec.substr(0, colon),
                     colon == std::string::npos ? 30720 : uint32_t(atol(spec.c_str() + colon + 1)));
            return 0;
        } else {
            fprintf(stderr, "transfer_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (a.avrload.empty() || a.sim.empty() || a.hex.empty()) {
        fprintf(stderr, "usage: transfer_bench --avrload=PATH --sim=PATH --hex=FILE [--baud=N]... "
                        "[--latency-ms=N] [--repeat=N] [--silent-seconds=N]\n");
        return 2;
    }
    if (a.bauds.empty()) a.bauds = {115200};
    signal(SIGPIPE, SIG_IGN);

    for (size_t i = 0; i < a.bauds.size(); ++i) {
        // The slow rates take a minute a run: once is enough there.
        const int repeat = a.bauds[i] < 19200 ? 1 : a.repeat;
        transfer(a, a.bauds[i], 0, repeat);
        if (i == 0 && a.latency_ms > 0) transfer(a, a.bauds[i], a.latency_ms, repeat);
    }
    if (a.silent_seconds > 0) silent(a);
    return 0;
}
