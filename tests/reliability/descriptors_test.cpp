// The built avrload with its standard descriptors closed or pointed at a pipe
// that goes away, and the port's own settings: nothing typed, read or piped
// may reach the serial line, stop a transfer, or leave the port changed.
#include "reliability/terminal_run.h"

#include "platform/console.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Spawned {
    int status = -1;
    std::string out, err;  // what the pipes that were left open carried
};

// Starts avrload with stdin /dev/null (or stdin_fd) and stdout and stderr on
// these descriptors (-1: /dev/null), after child_setup has had its way with
// the child's descriptors (between fork and exec: async-signal-safe calls
// only). The caller reaps it.
pid_t spawn_onto(const std::vector<std::string>& args, int out_fd, int err_fd,
                 const std::function<void()>& child_setup = {}, int stdin_fd = -1)
{
    std::vector<char*> argv{const_cast<char*>(AVRLOAD_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
        dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        dup2(err_fd >= 0 ? err_fd : null_fd, 2);
        if (child_setup) child_setup();
        execv(AVRLOAD_BINARY, argv.data());
        _exit(127);
    }
    close(null_fd);
    return pid;
}

// Runs avrload as spawn_onto does with stdout and stderr on pipes, and
// collects what they carry.
// read_limit: stdout's pipe is closed after that many bytes, as head -c does.
Spawned spawn(const std::vector<std::string>& args, const std::function<void()>& child_setup,
              size_t read_limit = SIZE_MAX, int stdin_fd = -1)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn_onto(args, out[1], err[1], child_setup, stdin_fd);
    close(out[1]);
    close(err[1]);
    Spawned s;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int open_count = 2; open_count > 0 && std::chrono::steady_clock::now() < end;) {
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                --open_count;
                continue;
            }
            (i ? s.err : s.out).append(buf, size_t(n));
            if (i == 0 && s.out.size() >= read_limit) {
                s.out.resize(read_limit);
                close(p[0].fd);  // the reader is gone: the next write gets EPIPE
                p[0].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (const pollfd& q : p)
        if (q.fd >= 0) close(q.fd);
    return s;
}

// A run whose console cannot be written must still program exactly the file:
// had the device been opened as descriptor 1 or 2, the console text would
// have gone down the line and the bootloader's flash would be wrong. Also
// where no /dev/null stands in for them (a chroot, a minimal sandbox).
TEST(Descriptors, ClosedStandardDescriptorsNeverBecomeThePort)
{
    const struct {
        const char* what;
        std::vector<int> closed;
        bool trace;
    } cases[] = {
        {"stdout closed", {1}, false},
        {"stderr closed, with the wire trace", {2}, true},
        {"stdin, stdout and stderr closed", {0, 1, 2}, true},
    };
    bool skipped = false;
    for (bool without_null : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (without_null ? ", no /dev/null" : "");
            TempHex hex(300);
            PluggedPeer peer(PluggedPeer::NEVER);
            ASSERT_TRUE(peer.ok());
            // In the namespace without devices the peer's pseudo-terminal is
            // reached through a directory of the test's own.
            const std::string pts = hex.dir() + "/pts";
            ASSERT_EQ(mkdir(pts.c_str(), 0700), 0);
            const std::string port = without_null ? pts + peer.path().substr(strlen("/dev/pts")) : peer.path();
            std::vector<std::string> args = {"/S" + port, "/W10", "/P" + hex.path(), "/V" + hex.path()};
            if (c.trace) args.push_back("/T");
            const std::vector<int> closed = c.closed;
            const char* keep = pts.c_str();
            const Spawned s = spawn(args, [&closed, without_null, keep] {
                if (without_null && !child_dev_emptied(keep)) _exit(TerminalRun::SETUP_FAILED);
                for (int fd : closed) close(fd);
            });
            if (without_null && s.status == TerminalRun::SETUP_FAILED) {
                skipped = true;
                continue;
            }
            EXPECT_EQ(s.status, 0) << what << "\n" << s.out << s.err;
            EXPECT_EQ(peer.flash(), hex.data()) << what;
        }
    }
    if (skipped)
        GTEST_SKIP() << "no mount namespace without /dev/null can be made here (needs CAP_SYS_ADMIN); "
                        "the cases with /dev/null passed";
}

// stdout a pipe whose reader quits after 30 bytes (avrload ... | head -c 30):
// the console text is lost, the transfer is not.
TEST(Descriptors, AConsoleThatGoesAwayDoesNotStopTheTransfer)
{
    TempHex hex(600);
    PluggedPeer peer(PluggedPeer::NEVER, 20);
    ASSERT_TRUE(peer.ok());
    const Spawned s = spawn(
        {"/S" + peer.path(), "/W10", "/P" + hex.path(), "/V" + hex.path()}, [] {}, 30);
    EXPECT_EQ(s.status, 0) << "not ended by SIGPIPE (141): " << s.status << "\n" << s.err;
    EXPECT_EQ(s.out.size(), 30u);
    EXPECT_EQ(peer.flash(), hex.data());
}

// ---- a console that takes nothing ----

// A console that stalls: a pipe of one page that is full before the run
// starts (a pager nobody scrolls, a reader that sleeps), or a terminal whose
// output is stopped (Ctrl-S). Until resume() every write to it blocks.
class StalledConsole {
public:
    explicit StalledConsole(bool terminal) : terminal_(terminal)
    {
        if (terminal) {
            read_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (read_fd_ < 0 || grantpt(read_fd_) != 0 || unlockpt(read_fd_) != 0) return;
            write_fd_ = open(ptsname(read_fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (write_fd_ >= 0) tcflow(write_fd_, TCOOFF);
            return;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_fd_ = ends[0];
        write_fd_ = ends[1];
        fcntl(write_fd_, F_SETPIPE_SZ, 4096);
        const std::string page(4096, '.');
        while (write(write_fd_, page.data(), page.size()) > 0) {}
        fcntl(write_fd_, F_SETFL, 0);  // the run's writes block, as on any pipe
    }
    ~StalledConsole()
    {
        for (int fd : {read_fd_, write_fd_})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return write_fd_ >= 0; }
    int write_fd() const { return write_fd_; }
    // The parent keeps a terminal open to start its output again.
    void parent_done()
    {
        if (!terminal_) close(write_fd_), write_fd_ = -1;
    }
    void resume()
    {
        if (terminal_ && write_fd_ >= 0) tcflow(write_fd_, TCOON);
    }
    // What came through, up to the end of the run (pid) and the text after.
    std::string read_until_exit(pid_t pid, int* status)
    {
        fcntl(read_fd_, F_SETFL, O_NONBLOCK);
        std::string got;
        bool ended = false;
        for (int waited_ms = 0; waited_ms < 30000; waited_ms += 10) {
            char buf[4096];
            ssize_t n;
            while ((n = read(read_fd_, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
            if (ended) break;
            if (waitpid(pid, status, WNOHANG) == pid)
                ended = true;  // one more read gets the rest
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
        }
        return got;
    }

private:
    bool terminal_;
    int read_fd_ = -1, write_fd_ = -1;
};

// Neither the console nor the wire trace may hold up the stream: a run whose
// stdout or stderr takes nothing programs and verifies the whole file while
// nobody reads, and what it printed comes out once the console takes it.
TEST(StalledConsole, TheTransferGoesOnWhileNobodyReads)
{
    enum Stalled { STDOUT, STDERR_TRACE, BOTH_TRACE };
    const struct {
        const char* what;
        Stalled stalled;
        bool terminal;
    } cases[] = {
        {"stdout a full pipe", STDOUT, false},
        {"the wire trace into a full pipe on stderr", STDERR_TRACE, false},
        {"stdout and the trace into one full pipe (/T 2>&1 | less)", BOTH_TRACE, false},
        {"stdout a terminal stopped with Ctrl-S", STDOUT, true},
    };
    for (const auto& c : cases) {
        TempHex hex(2000);
        PluggedPeer peer(PluggedPeer::NEVER);
        ASSERT_TRUE(peer.ok());
        StalledConsole console(c.terminal);
        ASSERT_TRUE(console.ok()) << c.what;
        std::vector<std::string> args = {"/S" + peer.path(), "/W10", "/P" + hex.path(), "/V" + hex.path()};
        if (c.stalled != STDOUT) args.push_back("/T");
        const int to = console.write_fd();
        const pid_t pid = spawn_onto(args, c.stalled == STDERR_TRACE ? -1 : to, c.stalled == STDOUT ? -1 : to);
        console.parent_done();
        // Everything up to the end command goes through while the console
        // still takes nothing.
        for (int waited = 0; !peer.finished() && waited < 20000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(peer.finished()) << c.what << ": the run waited for its console";
        console.resume();
        int status = -1;
        const std::string text = console.read_until_exit(pid, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status << "\n" << text;
        EXPECT_EQ(peer.flash(), hex.data()) << c.what;
        if (c.stalled != STDERR_TRACE) {
            EXPECT_NE(text.find("successful"), std::string::npos) << c.what << "\n" << text;
        }
        if (c.stalled != STDOUT) {
            EXPECT_NE(text.find(" tx A6 04"), std::string::npos) << c.what << "\n" << text;
        }
        EXPECT_EQ(text.find("console output lost"), std::string::npos) << c.what << ": all of it was kept";
    }
}

// A signal while the console takes nothing: the handler waits for the
// console only a moment, so the run still ends with its status and the port
// is free for the next run at once.
TEST(StalledConsole, ASignalEndsTheRunAllTheSame)
{
    TempHex hex(2000);
    PluggedPeer peer(PluggedPeer::NEVER, 3000);
    ASSERT_TRUE(peer.ok());
    ASSERT_GE(peer.hold_slave(), 0);
    StalledConsole console(false);
    ASSERT_TRUE(console.ok());
    const int to = console.write_fd();
    const pid_t pid = spawn_onto({"/S" + peer.path(), "/W10", "/P" + hex.path(), "/T"}, to, to);
    console.parent_done();
    for (int waited = 0; !peer.awaiting_ack() && waited < 10000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(peer.awaiting_ack());
    kill(pid, SIGTERM);
    int status = -1;
    pid_t ended = 0;
    for (int waited = 0; ended != pid && waited < 10000; waited += 10) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended != pid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended, pid) << "the handler waits for the console";
    if (ended != pid) {
        console.read_until_exit(pid, &status);
        return;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    const int fd = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the port is free";
    close(fd);
}

// A console that refuses text (a file size limit, ulimit -f, on a file that
// takes stdout) costs that text, not the transfer; the end says so.
TEST(StalledConsole, TextTheConsoleRefusesIsLostAndTheEndSaysSo)
{
    TempHex hex(600);
    PluggedPeer peer(PluggedPeer::NEVER);
    ASSERT_TRUE(peer.ok());
    const std::string log = hex.dir() + "/out.txt";
    const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const Spawned s = spawn({"/S" + peer.path(), "/W10", "/P" + hex.path(), "/V" + hex.path()}, [file] {
        dup2(file, 1);
        const rlimit limit{40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    close(file);
    EXPECT_EQ(s.status, 0) << "ended by SIGXFSZ (153)? " << s.status << "\n" << s.err;
    EXPECT_EQ(peer.flash(), hex.data());
    EXPECT_NE(s.err.find("avrload: console output lost: "), std::string::npos) << s.err;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 40);
}

// In process: text printed while stdout takes nothing is queued without a
// wait; what finds the queue full is dropped and counted, and the end of the
// program says how much. Everything else comes out, in order.
TEST(StalledConsole, TextThatFindsNoRoomIsDroppedAndTheEndSaysHowMuch)
{
    console_reset();  // the real stdout and stderr, not a capture
    fflush(stdout);
    fflush(stderr);
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    size_t full = 0;  // what stood in the pipe before the first text
    for (char page[4096] = {}; write(out[1], page, sizeof page) > 0;) full += sizeof page;
    fcntl(out[1], F_SETFL, 0);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(out[1], 1);
    dup2(err[1], 2);

    const std::string line = std::string(1023, 'x') + "\n";
    const size_t lines = 6 * 1024;  // 6 MiB: more than the queue holds
    auto printing = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < lines; ++i) con_printf("%s", line.c_str());
    });
    const bool returned = printing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "con_printf waited for the console";
    std::string got;
    std::thread reader([&] {
        fcntl(out[0], F_SETFL, 0);
        char buf[65536];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    });
    printing.get();
    console_flush();
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, out[1], err[1]}) close(fd);
    reader.join();
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    close(out[0]);
    close(err[0]);

    const size_t printed = lines * line.size(), delivered = got.size() - full;
    EXPECT_GT(delivered, printed / 2) << "the queue holds most of it";
    EXPECT_LT(delivered, printed);
    EXPECT_EQ(delivered % line.size(), 0u) << "whole texts are kept or dropped";
    EXPECT_EQ(said, "avrload: console output lost: " + std::to_string(printed - delivered) +
                        " bytes that the console did not take in time were dropped, so as not to hold up the line\n");
}

// Keys come only from a terminal: a script's stdin (the next line of a
// while-read loop) is neither read nor taken for a key.
TEST(Descriptors, AScriptsStdinIsNeverReadAsKeys)
{
    PluggedPeer peer(PluggedPeer::MUTE);
    ASSERT_TRUE(peer.ok());
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const std::string next = "/dev/ttyUSB1\n";
    ASSERT_EQ(write(in[1], next.data(), next.size()), ssize_t(next.size()));
    const Spawned s = spawn(
        {"/S" + peer.path(), "/W1"}, [] {}, SIZE_MAX, in[0]);
    EXPECT_EQ(s.status, 254);
    EXPECT_NE(s.err.find("did not answer within 1 second"), std::string::npos) << "ended by a key: " << s.err;
    close(in[1]);
    char buf[64];
    EXPECT_EQ(read(in[0], buf, sizeof buf), ssize_t(next.size())) << "the loop's next line was eaten";
    close(in[0]);
}

// ---- the port as it was found ----

termios line_settings(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

void expect_same_line(const termios& a, const termios& b, const std::string& what)
{
    EXPECT_EQ(a.c_iflag, b.c_iflag) << what;
    EXPECT_EQ(a.c_oflag, b.c_oflag) << what;
    EXPECT_EQ(a.c_cflag, b.c_cflag) << what;
    EXPECT_EQ(a.c_lflag, b.c_lflag) << what;
    EXPECT_EQ(cfgetospeed(&a), cfgetospeed(&b)) << what;
    EXPECT_EQ(cfgetispeed(&a), cfgetispeed(&b)) << what;
}

// A port set to 9600 baud and cooked before the run is at 9600 and cooked
// after it, however the run ended.
TEST(PortRestore, TheLineSettingsAreLeftAsTheyWereFound)
{
    enum End { COMPLETED, WAKE_UP_BOUND, SIGTERM_IN_TRANSFER, SIGQUIT_IN_WAKE_UP };
    for (End end : {COMPLETED, WAKE_UP_BOUND, SIGTERM_IN_TRANSFER, SIGQUIT_IN_WAKE_UP}) {
        const std::string what = "end " + std::to_string(int(end));
        TempHex hex(600);
        PluggedPeer peer(end == WAKE_UP_BOUND || end == SIGQUIT_IN_WAKE_UP ? PluggedPeer::MUTE : PluggedPeer::NEVER,
                         end == SIGTERM_IN_TRANSFER ? 3000 : 0);
        ASSERT_TRUE(peer.ok());
        const int held = peer.hold_slave();
        ASSERT_GE(held, 0);
        termios t = line_settings(held);
        cfsetspeed(&t, B9600);
        t.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(held, TCSANOW, &t), 0);
        const termios before = line_settings(held);

        TerminalRun run(AVRLOAD_BINARY, {"/S" + peer.path(), "/W1", "/P" + hex.path()}, false);
        if (end == SIGTERM_IN_TRANSFER) {
            for (int waited = 0; !peer.awaiting_ack() && waited < 5000; waited += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(peer.awaiting_ack()) << run.out();
            run.signal(SIGTERM);
        } else if (end == SIGQUIT_IN_WAKE_UP) {
            ASSERT_TRUE(run.wait_for("Baud:  \b", 5000)) << run.out();
            run.signal(SIGQUIT);
        }
        const Finished f = run.wait(10000);
        const int expected[] = {0, 254, 143, 128 + SIGQUIT};
        EXPECT_EQ(f.status, expected[end]) << what << "\n" << f.out << f.err;
        expect_same_line(line_settings(held), before, what);
        if (end == SIGTERM_IN_TRANSFER) {
            EXPECT_NE(f.err.find(": interrupted while programming; the flash is now partly written"), std::string::npos)
                << f.err;
            EXPECT_EQ(f.out.back(), '\n') << "the console line is ended";
        }
    }
}

// A terminal program that leaves the port at VMIN 0 (reads return at once,
// with 0 bytes when nothing waits) must not make the empty receiver look
// like a device that went away.
TEST(PortRestore, APortLeftAtVminZeroIsNoLostDevice)
{
    TempHex hex(600);
    PluggedPeer peer(PluggedPeer::NEVER, 0);
    ASSERT_TRUE(peer.ok());
    const int held = peer.hold_slave();
    ASSERT_GE(held, 0);
    termios t = line_settings(held);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(held, TCSANOW, &t), 0);
    const termios before = line_settings(held);

    TerminalRun run(AVRLOAD_BINARY, {"/S" + peer.path(), "/W5", "/P" + hex.path()}, false);
    const Finished f = run.wait(10000);
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_EQ(f.err.find("went away"), std::string::npos) << f.err;
    const termios after = line_settings(held);
    expect_same_line(after, before, "VMIN 0");
    EXPECT_EQ(after.c_cc[VMIN], 0) << "VMIN is put back too";
}

// The terminal avrload runs in is no port, under whatever name it is given:
// its wire bytes would garble the screen, the password would be shown and
// its settings would be changed under the shell. Also the default COM1 of a
// user logged in on the serial console /dev/ttyS0.
TEST(PortRestore, TheControllingTerminalIsRefusedAsThePortUnderAnyName)
{
    enum Terminal { CONTROLLING, SERIAL_CONSOLE, STDOUT_ONLY };
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* named;  // the device the message names; nullptr: a pseudo-terminal's name
        Terminal terminal;
    } cases[] = {
        {"/dev/tty", {"/S/dev/tty", "/W1"}, "/dev/tty", CONTROLLING},
        {"its own name, /S$(tty)", {std::string("/S") + TerminalRun::TERMINAL_PATH, "/W1"}, nullptr, CONTROLLING},
        {"COM1, the login's /dev/ttyS0", {"/W1"}, "/dev/ttyS0", SERIAL_CONSOLE},
        // No controlling terminal (a job started with setsid), but the screen
        // is what stdout writes to.
        {"the terminal stdout is", {"/W1"}, nullptr, STDOUT_ONLY},
    };
    for (const auto& c : cases) {
        const Terminal kind = c.terminal;
        TempHex dir(0);
        const std::string pts = dir.dir() + "/pts";
        ASSERT_EQ(mkdir(pts.c_str(), 0700), 0);
        const char* keep = pts.c_str();
        std::vector<std::string> args = c.args;
        int screen_master = -1, screen = -1;
        termios screen_before{};
        if (kind == STDOUT_ONLY) {
            screen_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(screen_master, 0);
            ASSERT_EQ(grantpt(screen_master), 0);
            ASSERT_EQ(unlockpt(screen_master), 0);
            args.push_back(std::string("/S") + ptsname(screen_master));
            screen = open(ptsname(screen_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(screen, 0);
            screen_before = line_settings(screen);
        }
        TerminalRun run(AVRLOAD_BINARY, args, kind != STDOUT_ONLY, [kind, keep, screen] {
            if (kind == SERIAL_CONSOLE && !(child_dev_emptied(keep) && child_terminal_also_at(0, "/dev/ttyS0", keep)))
                _exit(TerminalRun::SETUP_FAILED);
            if (kind == STDOUT_ONLY) dup2(screen, 1);
        });
        const Finished f = run.wait(5000);
        if (kind == SERIAL_CONSOLE && f.status == TerminalRun::SETUP_FAILED) {
            GTEST_SKIP() << "no mount namespace with the terminal at /dev/ttyS0 can be made here (needs "
                            "CAP_SYS_ADMIN); the other names were refused";
        }
        EXPECT_EQ(f.status, 3) << c.what << "\n" << f.out << f.err;
        const std::string said =
            c.named ? std::string("avrload: ") + c.named + ": " : std::string("avrload: /dev/pts/");
        EXPECT_NE(f.err.find(said), std::string::npos) << c.what << "\n" << f.err;
        EXPECT_NE(f.err.find(": this is the terminal avrload runs in, not a serial port"), std::string::npos)
            << c.what << "\n"
            << f.err;
        if (kind == STDOUT_ONLY) {
            expect_same_line(line_settings(screen), screen_before, c.what);
            close(screen);
            close(screen_master);
        } else {
            EXPECT_TRUE(same_settings(run.settings(), run.settings_before())) << c.what;
        }
    }
}

}  // namespace
