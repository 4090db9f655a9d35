// The built avrload with its standard descriptors closed or pointed at a pipe
// that goes away, and the port's own settings: nothing typed, read or piped
// may reach the serial line, stop a transfer, or leave the port changed.
#include "reliability/terminal_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Spawned {
    int status = -1;
    std::string out, err;  // what the pipes that were left open carried
};

// Runs avrload with stdin /dev/null (or the given descriptor) and with
// stdout and stderr on pipes, after child_setup has had its way with the
// child's descriptors (between fork and exec: async-signal-safe calls only).
// read_limit: stdout's pipe is closed after that many bytes, as head -c does.
Spawned spawn(const std::vector<std::string>& args, const std::function<void()>& child_setup,
              size_t read_limit = SIZE_MAX, int stdin_fd = -1)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    std::vector<char*> argv{const_cast<char*>(AVRLOAD_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        child_setup();
        execv(AVRLOAD_BINARY, argv.data());
        _exit(127);
    }
    close(null_fd);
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
// have gone down the line and the bootloader's flash would be wrong.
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
    for (const auto& c : cases) {
        TempHex hex(300);
        PluggedPeer peer(PluggedPeer::NEVER);
        ASSERT_TRUE(peer.ok());
        std::vector<std::string> args = {"/S" + peer.path(), "/W10", "/P" + hex.path(), "/V" + hex.path()};
        if (c.trace) args.push_back("/T");
        const std::vector<int> closed = c.closed;
        const Spawned s = spawn(args, [&closed] {
            for (int fd : closed) close(fd);
        });
        EXPECT_EQ(s.status, 0) << c.what << "\n" << s.out << s.err;
        EXPECT_EQ(peer.flash(), hex.data()) << c.what;
    }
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

// The terminal avrload runs in is no port: its wire bytes would garble the
// screen and its settings would be changed under the shell.
TEST(PortRestore, TheControllingTerminalIsRefusedAsThePort)
{
    TerminalRun run(AVRLOAD_BINARY, {"/S/dev/tty", "/W1"});
    const Finished f = run.wait(5000);
    EXPECT_EQ(f.status, 3) << f.out << f.err;
    EXPECT_NE(f.err.find("avrload: /dev/tty: this is the terminal avrload runs in"), std::string::npos) << f.err;
    EXPECT_TRUE(same_settings(run.settings(), run.settings_before()));
}

}  // namespace
