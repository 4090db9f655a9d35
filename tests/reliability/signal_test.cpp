// SIGINT, SIGTERM and the other signals that end a run, in every phase of a
// run started from a terminal, Ctrl-Z and fg, and a
// key that aborts the wake-up: the terminal gets its settings back, the port
// is free for the next run at once, and the status says what happened.
#include "reliability/terminal_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Phase { WAKE_UP, TRANSFER, HELP };

struct SignalCase {
    const char* name;
    Phase phase;
    int sig;
};

// What the next run finds: the port neither locked nor exclusive.
void expect_port_free(PluggedPeer& peer, const char* phase)
{
    const int held = peer.hold_slave();
    ASSERT_GE(held, 0);
    int exclusive = -1;
    ASSERT_EQ(ioctl(held, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << phase << ": the device is left in exclusive mode, so no other user can open it";
    const int fd = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << phase;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << phase;
    close(fd);
}

class Signals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signals, RestoreTheTerminalAndReleaseThePort)
{
    const SignalCase& c = GetParam();
    TempHex hex(600);
    // The transfer's bootloader takes its time over each block, so that the
    // signal finds the host waiting for an acknowledgement.
    PluggedPeer peer(c.phase == WAKE_UP ? PluggedPeer::MUTE : PluggedPeer::NEVER, 3000);
    ASSERT_TRUE(peer.ok());
    // Held from the start, as avrload-sim holds it: the device outlives the
    // run, and so would anything the run leaves set on it.
    ASSERT_GE(peer.hold_slave(), 0);
    std::vector<std::string> args = {"/S" + peer.path(), "/P" + hex.path()};
    if (c.phase == HELP) args.push_back("/?");
    TerminalRun run(AVRLOAD_BINARY, args);

    switch (c.phase) {
    case WAKE_UP:
        // The spinner turns: the terminal is in its raw mode now.
        ASSERT_TRUE(run.wait_for("Baud:  \b", 5000)) << run.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    case TRANSFER:
        for (int waited = 0; !peer.awaiting_ack() && waited < 5000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(peer.awaiting_ack()) << run.out();
        break;
    case HELP:
        ASSERT_TRUE(run.wait_for("Press any Key ! ", 5000)) << run.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
    }
    if (c.phase != TRANSFER) {
        EXPECT_FALSE(same_settings(run.settings(), run.settings_before())) << "the key wait makes the terminal raw";
    }
    run.signal(c.sig);
    const Finished f = run.wait(5000);

    EXPECT_EQ(f.status, 128 + c.sig) << f.out << f.err;
    const termios now = run.settings();
    EXPECT_TRUE(same_settings(now, run.settings_before()));
    EXPECT_TRUE(now.c_lflag & ICANON);
    EXPECT_TRUE(now.c_lflag & ECHO);
    if (c.phase != HELP) expect_port_free(peer, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, Signals,
    ::testing::Values(SignalCase{"WakeUpSigint", WAKE_UP, SIGINT}, SignalCase{"WakeUpSigterm", WAKE_UP, SIGTERM},
                      SignalCase{"TransferSigint", TRANSFER, SIGINT}, SignalCase{"TransferSigterm", TRANSFER, SIGTERM},
                      SignalCase{"HelpSigint", HELP, SIGINT}, SignalCase{"HelpSigterm", HELP, SIGTERM},
                      SignalCase{"WakeUpSigquit", WAKE_UP, SIGQUIT}, SignalCase{"WakeUpSigusr1", WAKE_UP, SIGUSR1},
                      SignalCase{"WakeUpSigusr2", WAKE_UP, SIGUSR2}, SignalCase{"TransferSigalrm", TRANSFER, SIGALRM},
                      SignalCase{"TransferSigquit", TRANSFER, SIGQUIT},
                      // Limits, timers and the system: the same end as SIGTERM's.
                      SignalCase{"TransferSigxfsz", TRANSFER, SIGXFSZ}, SignalCase{"WakeUpSigprof", WAKE_UP, SIGPROF},
                      SignalCase{"TransferSigio", TRANSFER, SIGIO}, SignalCase{"WakeUpSigpwr", WAKE_UP, SIGPWR},
                      SignalCase{"WakeUpSigvtalrm", WAKE_UP, SIGVTALRM},
                      SignalCase{"TransferSigsys", TRANSFER, SIGSYS}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-Z and fg: the run goes on with its keys raw and a key still ends the
// wake-up. (The run here leads a session of its own, an orphaned process
// group that the kernel does not stop; under a shell the handler gives the
// terminal back while stopped.)
TEST(Signals, StopAndContinueLeaveTheKeysWorking)
{
    PluggedPeer peer(PluggedPeer::MUTE);
    ASSERT_TRUE(peer.ok());
    TerminalRun run(AVRLOAD_BINARY, {"/S" + peer.path()});
    ASSERT_TRUE(run.wait_for("Baud:  \b", 5000)) << run.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.signal(SIGTSTP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(same_settings(run.settings(), run.settings_before())) << "after fg the keys are raw again";
    run.type("x");
    const Finished f = run.wait(5000);
    EXPECT_EQ(f.status, 254) << f.err;
    EXPECT_TRUE(same_settings(run.settings(), run.settings_before()));
}

// After a run that a signal ended, the next run takes the same port at once.
TEST(Signals, ASecondRunTakesThePortAtOnce)
{
    PluggedPeer peer(PluggedPeer::MUTE);
    ASSERT_TRUE(peer.ok());
    ASSERT_GE(peer.hold_slave(), 0);
    {
        TerminalRun first(AVRLOAD_BINARY, {"/S" + peer.path()});
        ASSERT_TRUE(first.wait_for("Baud:  \b", 5000));
        first.signal(SIGTERM);
        EXPECT_EQ(first.wait(5000).status, 143);
    }
    TerminalRun second(AVRLOAD_BINARY, {"/S" + peer.path(), "/W1"});
    const Finished f = second.wait(10000);
    EXPECT_EQ(f.status, 254) << f.err;  // it woke nobody, but it had the port
    EXPECT_EQ(f.err.find("in use"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("did not answer within 1 second"), std::string::npos) << f.err;
}

// A run killed outright (SIGKILL, the OOM killer) can restore nothing, and
// need not: its lock goes with it. While it lives a second run is told the
// port is in use; once it is gone, any user's next run takes the port, even
// where another program keeps the device open.
TEST(Signals, TheLockOfAKilledRunGoesWithIt)
{
    PluggedPeer peer(PluggedPeer::MUTE);
    ASSERT_TRUE(peer.ok());
    ASSERT_GE(peer.hold_slave(), 0);
    TerminalRun holder(AVRLOAD_BINARY, {"/S" + peer.path()});
    ASSERT_TRUE(holder.wait_for("Baud:  \b", 5000)) << holder.out();
    {
        TerminalRun second(AVRLOAD_BINARY, {"/S" + peer.path(), "/W1"}, false);
        const Finished f = second.wait(10000);
        EXPECT_EQ(f.status, 3) << f.err;
        EXPECT_NE(f.err.find(": in use; another program holds it"), std::string::npos) << f.err;
    }
    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait(5000).status, 128 + SIGKILL);
    expect_port_free(peer, "after SIGKILL");

    // Another user: root would pass an exclusive device by.
    const bool as_other_user = geteuid() == 0 && chmod(peer.path().c_str(), 0666) == 0;
    TerminalRun next(AVRLOAD_BINARY, {"/S" + peer.path(), "/W1"}, false, [as_other_user] {
        if (as_other_user && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(TerminalRun::SETUP_FAILED);
    });
    const Finished f = next.wait(10000);
    EXPECT_EQ(f.status, 254) << f.err;  // it woke nobody, but it had the port
    EXPECT_NE(f.err.find("did not answer within 1 second"), std::string::npos) << f.err;
}

// A key typed on the terminal ends the wake-up.
TEST(Keys, AKeyOnTheTerminalAbortsTheWakeUp)
{
    PluggedPeer peer(PluggedPeer::MUTE);
    ASSERT_TRUE(peer.ok());
    TerminalRun run(AVRLOAD_BINARY, {"/S" + peer.path()});
    ASSERT_TRUE(run.wait_for("Baud:  \b", 5000)) << run.out();
    run.type("x");
    const Finished f = run.wait(5000);
    EXPECT_EQ(f.status, 254);
    ASSERT_GE(f.out.size(), 9u);
    EXPECT_EQ(f.out.substr(f.out.size() - 9), "\nAborted\n");
    EXPECT_EQ(f.out.find("Connected"), std::string::npos);
    EXPECT_TRUE(same_settings(run.settings(), run.settings_before()));
}

TEST(Keys, AKeyOnTheTerminalEndsTheHelpScreen)
{
    TerminalRun run(AVRLOAD_BINARY, {"/?"});
    ASSERT_TRUE(run.wait_for("Press any Key ! ", 5000)) << run.out();
    run.type(" ");
    const Finished f = run.wait(5000);
    EXPECT_EQ(f.status, 255);
    EXPECT_EQ(f.out.substr(f.out.size() - 17), "Press any Key ! \n");
    EXPECT_TRUE(same_settings(run.settings(), run.settings_before()));
}

}  // namespace
