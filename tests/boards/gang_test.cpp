// avrload-gang over several avrload-sim targets: the summary lines, the logs
// and the exit status, with boards that fail by the targets' fault options.
// Also --wait with the built avrload, for a device that appears later.
#include "adapters.h"
#include "boards/json_line.h"
#include "fake_sysfs.h"
#include "flash_file.h"
#include "pty.h"
#include "sim_process.h"

#include "platform/serial_list.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

#ifdef AVRLOAD_GANG_BINARY
const char* const GANG = AVRLOAD_GANG_BINARY;
#else
// A null path makes the tests that need the binary skip instead of fail.
const char* const GANG = nullptr;
#endif

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Whether the process has an inotify instance open.
bool has_inotify(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    // Looks at the first 64 descriptors. readlink fails for those not open and writes no
    // terminating zero, so the text is built from the returned length.
    for (int fd = 0; fd < 64; ++fd) {
        char target[64];
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == "anon_inode:inotify") return true;
    }
    return false;
}

// Each test gets a temporary directory with a firmware file in it, and starts the simulated
// targets it needs with target(). They live in sims_ until the test ends, since destroying a
// SimProcess is left to TearDown. Logs are looked for in the "logs" directory below dir_, so a
// test that reads them must pass that as --log-dir.
class Gang : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SIM || !GANG) GTEST_SKIP() << "avrload-sim or avrload-gang was not built";
        char dir[] = "/tmp/avrload-gang-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        std::vector<uint8_t> image(700);
        // The step of 13 is odd, so the bytes run through all 256 values before they repeat: 1,
        // 14, 27 and so on.
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
        hex_ = dir_ + "/fw.hex";
        std::ofstream(hex_) << sim::flash_hex_text(image);
    }
    void TearDown() override
    {
        // The targets go before the directory. dir_ is still empty when SetUp skipped or could not
        // make the directory, as TearDown runs then too, and nothing is removed.
        sims_.clear();
        if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) {}
    }
    // A target that reports bootloader version 1.<minor>, so that its log
    // can be told from the others'.
    std::string target(int minor, const std::string& fault = "")
    {
        std::vector<std::string> args{"--quiet", "--timeout", "60", "--bootloader-version",
                                      "1." + std::to_string(minor)};
        if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
        // Kept in the fixture because the returned path is of use only while the target's process
        // runs.
        sims_.push_back(std::make_unique<SimProcess>(args));
        return sims_.back()->path();
    }
    Ran gang(const std::vector<std::string>& args, const std::function<void(pid_t)>& serve = nullptr)
    {
        return run_binary(GANG, args, serve, 60000);
    }
    std::string log_of(const std::string& port) const
    {
        // Works for ports of the form /dev/pts/N: "/dev/pts/5" loses its first five characters,
        // and the slash at index 3 of "pts/5" becomes "_", giving pts_5.log.
        return read_file(dir_ + "/logs/" + port.substr(5).replace(3, 1, "_") + ".log");
    }
    // The summary line of a port: "<result> <status>", or "" when absent.
    static std::string summary(const std::string& out, const std::string& port, std::string* signature = nullptr)
    {
        std::istringstream lines(out);
        std::string line;
        // The groups are port, signature, result, exit status and seconds, then the optional
        // attempts with their number in group 7. A line ending in "(2 attempts)" with result
        // failed and exit 1 is returned as "failed 1 x2"; without that part there is no "x".
        const std::regex shape(R"((\S+) +(\S+) +(\S+) +exit (\d+) +(\d+\.\d\d) s(  \((\d+) attempts\))?)");
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, shape) || m[1] != port) continue;
            if (signature) *signature = m[2];
            return m[3].str() + " " + m[4].str() + (m[7].matched ? " x" + m[7].str() : "");
        }
        return "";
    }
    std::string dir_, hex_;
    std::vector<std::unique_ptr<SimProcess>> sims_;
};

// Three boards run side by side and the middle one refuses a block. One retry is allowed, so its
// line must show two attempts while its neighbours succeed at the first, and the failure alone
// must decide the overall status.
TEST_F(Gang, EachBoardHasItsLineAndItsOwnLogAndAFailureSetsTheStatus)
{
    const std::string a = target(1), b = target(2, "refuse-block:2"), c = target(3);
    const Ran r = gang({"--retry=1", "--log-dir=" + dir_ + "/logs", a, b, c, "--", "/W10", "/P" + hex_, "/V" + hex_});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string signature;
    EXPECT_EQ(summary(r.out, a, &signature), "ok 0") << r.out;
    EXPECT_EQ(signature, "1E950F");
    EXPECT_EQ(summary(r.out, b, &signature), "failed 1 x2") << r.out;
    EXPECT_EQ(signature, "1E950F");
    EXPECT_EQ(summary(r.out, c), "ok 0") << r.out;
    EXPECT_NE(r.out.find("\n3 boards: 2 succeeded, 1 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    const struct {
        std::string port;
        const char* version;
        size_t runs;
    } logs[] = {{a, "Bootloader V1.1\n", 1}, {b, "Bootloader V1.2\n", 2}, {c, "Bootloader V1.3\n", 1}};
    for (const auto& l : logs) {
        SCOPED_TRACE(l.port);
        const std::string text = log_of(l.port);
        // Counts the version lines of all boards, and the next check those of this board. Equal
        // numbers show that no other board wrote into this log.
        EXPECT_EQ(count(text, "Bootloader V1."), l.runs) << text;
        EXPECT_EQ(count(text, l.version), l.runs) << "another board's output in this log:\n" << text;
        // The marker stands before a second attempt, so it is expected once for the board that ran
        // twice and not at all for the others.
        EXPECT_EQ(count(text, "--- avrload-gang: attempt 2 ---"), l.runs - 1);
    }
    EXPECT_NE(log_of(b).find("failed !"), std::string::npos);
}

// The ranking is not that of the numbers. Reading the rows together, a failed transfer (1)
// outranks a board that gave no answer (254), which outranks a missing device (3), which outranks
// success.
TEST_F(Gang, TheExitStatusIsTheHighestRankingFailure)
{
    const struct {
        std::vector<std::string> faults;  // one target each; "missing": no device
        int status;
        const char* results;  // in the order of the ports
    } cases[] = {
        {{"", ""}, 0, "ok ok"},
        {{"silent:0", ""}, 254, "no-answer ok"},
        {{"missing", "silent:0"}, 254, "no-device no-answer"},
        {{"missing", ""}, 3, "no-device ok"},
        {{"silent:0", "refuse-block:1"}, 1, "no-answer failed"},
    };
    // Gives every missing device a name of its own, also across the cases.
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> ports;
        for (const std::string& f : c.faults)
            ports.push_back(f == "missing" ? "/dev/avrload-no-such-" + std::to_string(n++) : target(0, f));
        std::vector<std::string> args{"--log-dir=" + dir_ + "/logs"};
        // The order matters: ports come before "--", and what follows it is passed on to each
        // avrload.
        args.insert(args.end(), ports.begin(), ports.end());
        args.insert(args.end(), {"--", "/W1", "/P" + hex_});
        const Ran r = gang(args);
        std::string results;
        for (const std::string& p : ports) {
            const std::string s = summary(r.out, p);
            // Keeps the result word and drops the status, so "no-device 3" and "ok 0" join to
            // "no-device ok", to be compared with the table.
            results += (results.empty() ? "" : " ") + s.substr(0, s.find(' '));
        }
        EXPECT_EQ(results, c.results) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
}

TEST_F(Gang, AnAdapterInUseIsNotShared)
{
    const std::string a = target(1);
    // The lock lasts as long as this open file, so it stays open until the gang run is over.
    // O_CLOEXEC keeps the descriptor out of the program started below, and O_NOCTTY keeps the
    // terminal from becoming this process's controlling one.
    const int held = open(a.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);  // as a running avrload holds it
    const Ran r = gang({"--log-dir=" + dir_ + "/logs", a, "--", "/W5"});
    close(held);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(summary(r.out, a), "no-device 3") << r.out;
    EXPECT_NE(log_of(a).find("in use"), std::string::npos) << log_of(a);
}

TEST_F(Gang, CommandLinesItCannotUseRunNothing)
{
    const std::string a = target(1);
    const std::string link = dir_ + "/board";
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    const std::string logs = "--log-dir=" + dir_ + "/logs";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{logs}, "no port given"},
        {{logs, a, "--", "/S/dev/ttyUSB0"}, "/S/dev/ttyUSB0 among the avrload options"},
        {{logs, a, "--", "-c2"}, "-c2 among the avrload options"},
        {{logs, a, "--", "/D"}, "every board would talk to the simulated target"},
        {{logs, a, "--", "--list"}, "--list among the avrload options"},
        {{logs, a, "/Pfw.hex"}, "/Pfw.hex is no port"},
        {{logs, a, link}, "are the same adapter"},
        {{logs, link, "/dev/../" + a.substr(1)}, "are the same adapter"},
        {{logs, "--retry=11", a}, "--retry: \"11\" is not a whole number from 0 to 10"},
        {{logs, "--bogus", a}, "unknown option"},
        {{logs, "--expect=ATmega999", a}, "--expect=ATmega999: names no part"},
    };
    for (const auto& c : cases) {
        const Ran r = gang(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    struct stat st {};
    EXPECT_NE(stat((dir_ + "/logs").c_str(), &st), 0) << "nothing was run";

    // A log directory that is a file: no board runs, status 3.
    const Ran r = gang({"--log-dir=" + hex_, a, "--", "/W5"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("not a directory this user can write in"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The built avrload waits for a node that appears after it started: a link
// to a target's terminal, made while it waits.
TEST_F(Gang, AvrloadWaitsForADeviceThatAppearsLater)
{
    const std::string a = target(1);
    const std::string node = dir_ + "/ttyUSB9";
    const Ran r = run_binary(AVRLOAD_BINARY, {"--wait=20", "/S" + node, "/P" + hex_}, [&](pid_t pid) {
        // Made once avrload watches for it, so the wait is what is tested.
        for (int i = 0; i < 1000 && !has_inotify(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The link makes the awaited name lead to a target that is already running. The loop
        // before it gives up after 1000 rounds of 10 ms, about 10 s, which is inside the 20 s
        // wait. A failed assertion here leaves the callback alone, so the checks after the run are
        // still made.
        ASSERT_EQ(symlink(a.c_str(), node.c_str()), 0);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("waiting up to 20 s for " + node), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" successful"), std::string::npos) << r.out;
}

// Ctrl-C ends the wait for a device as it ends the wake-up.
TEST_F(Gang, CtrlCEndsTheWaitForADevice)
{
    const std::string node = dir_ + "/ttyUSB8";
    const Ran r = run_binary(AVRLOAD_BINARY, {"--wait=30", "/S" + node}, [&](pid_t pid) {
        // Sending the signal before the wait has begun would test something else, so this looks
        // for the watch first, for about 10 s at most.
        for (int i = 0; i < 1000 && !has_inotify(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(pid, SIGINT);
    });
    // 128 + 2, the number of SIGINT. Reaching the 30 s bound would give another status.
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("waiting up to 30 s for " + node), std::string::npos) << r.err;
}

// SIGTERM to avrload-gang reaches every run: each ends as avrload ends on
// SIGTERM, is reported, and nothing is retried.
TEST_F(Gang, ASignalIsPassedOnToEveryRun)
{
    const std::string a = target(1, "silent:0"), b = target(2, "silent:0");
    const Ran r = gang({"--retry=3", "--log-dir=" + dir_ + "/logs", a, b, "--", "/P" + hex_}, [](pid_t pid) {
        // Once both runs are waking their boards (an avrload without /W waits for ever).
        const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(children);
            std::string first, second;
            if (in >> first >> second) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.status, 143) << r.out << r.err;
    EXPECT_EQ(summary(r.out, a), "killed 143") << r.out;
    EXPECT_EQ(summary(r.out, b), "killed 143") << r.out;
    EXPECT_NE(r.out.find("2 boards: 0 succeeded, 2 failed"), std::string::npos) << r.out;
    // The tally also on standard error, whatever became of standard output.
    EXPECT_NE(r.err.find("avrload-gang: stopped by Terminated; 2 boards: 0 succeeded, 2 failed\n"), std::string::npos)
        << r.err;
}

// A stand-in for avrload that ends each attempt of a board as its list says
// ("kill": by SIGKILL, as a run killed mid-flash) and notes when it started.
class GangAttempts : public Gang {
protected:
    std::string stand_in()
    {
        const std::string script = dir_ + "/avrload";
        std::ofstream(script)
            << "#!/bin/sh\n"
               "board=${1#/S}\n"
               "n=$(cat \"$board.count\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n >\"$board.count\"\n"
               "date +%s%N >>\"$board.times\"\n"
               "echo 'Target: 1E950F (ATmega328P)'\n"
               "status=$(sed -n \"${n}p\" \"$board.statuses\")\n"
               "[ \"$status\" = kill ] && kill -KILL $$\n"
               "exit $status\n";
        chmod(script.c_str(), 0755);
        return script;
    }
    std::string board(const std::string& name, const std::vector<std::string>& statuses)
    {
        const std::string port = dir_ + "/" + name;
        std::ofstream(port) << "";
        std::ofstream list(port + ".statuses");
        for (const std::string& s : statuses) list << s << "\n";
        return port;
    }
    std::vector<long long> start_times_ms(const std::string& port)
    {
        std::ifstream in(port + ".times");
        std::vector<long long> ms;
        for (long long ns; in >> ns;) ms.push_back(ns / 1000000);
        return ms;
    }
};

TEST_F(GangAttempts, TheWorstAttemptDecidesUnlessTheLastOneSucceeded)
{
    const struct {
        std::vector<std::string> attempts;
        const char* line;  // result, status, attempts
    } cases[] = {
        {{"kill", "254"}, "killed 137 x2"},  // killed mid-flash, then no bootloader: not "no-answer"
        {{"1", "254"}, "failed 1 x2"},      {{"254", "1"}, "failed 1 x2"}, {{"2", "3"}, "no-device 3 x2"},
        {{"3", "2"}, "no-device 3 x2"},     {{"1", "0"}, "ok 0 x2"},       {{"0"}, "ok 0"},
    };
    const std::string avrload = stand_in();
    int n = 0;
    for (const auto& c : cases) {
        const std::string port = board("board" + std::to_string(n++), c.attempts);
        SCOPED_TRACE(port);
        const Ran r = gang({"--retry=" + std::to_string(c.attempts.size() - 1), "--retry-delay=0",
                            "--avrload=" + avrload, "--log-dir=" + dir_ + "/logs", port});
        std::string signature;
        EXPECT_EQ(summary(r.out, port, &signature), c.line) << r.out << r.err;
        EXPECT_EQ(signature, "1E950F");
        const std::string line = c.line;
        EXPECT_EQ(r.status, std::stoi(line.substr(line.find(' ') + 1))) << r.out;
    }
}

// A failed board is tried again only after --retry-delay (500 ms unless
// given): a board that was reset or replugged has come back by then.
TEST_F(GangAttempts, ARetryWaitsTheDelayFirst)
{
    const std::string avrload = stand_in();
    const struct {
        const char* option;  // "" for the default
        long long at_least_ms;
    } cases[] = {{"", 500}, {"--retry-delay=250", 250}, {"--retry-delay=0", 0}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string port = board("delay" + std::to_string(n++), {"254", "254", "0"});
        SCOPED_TRACE(port);
        std::vector<std::string> args{"--retry=2", "--avrload=" + avrload, "--log-dir=" + dir_ + "/logs"};
        if (*c.option) args.push_back(c.option);
        args.push_back(port);
        const Ran r = gang(args);
        EXPECT_EQ(summary(r.out, port), "ok 0 x3") << r.out << r.err;
        const std::vector<long long> at = start_times_ms(port);
        ASSERT_EQ(at.size(), 3u);
        EXPECT_GE(at[1] - at[0], c.at_least_ms);
        EXPECT_GE(at[2] - at[1], c.at_least_ms);
    }
}

// A log that cannot be written (a full file system: here /dev/full) is a
// warning on the board's line, and the board does not count as succeeded.
TEST_F(Gang, ALogThatCannotBeWrittenIsAWarningAndAFailure)
{
    const std::string a = target(1), b = target(2);
    ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0755), 0);
    const std::string full_log = dir_ + "/logs/" + a.substr(5).replace(3, 1, "_") + ".log";
    ASSERT_EQ(symlink("/dev/full", full_log.c_str()), 0);
    const Ran r = gang({"--log-dir=" + dir_ + "/logs", a, b, "--", "/W10", "/P" + hex_});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("exit 0  " /* the run itself went well */), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  warning: log " + full_log + " not written: No space left on device\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(summary(r.out, b), "ok 0") << r.out;
    EXPECT_NE(r.out.find("2 boards: 1 succeeded, 1 failed"), std::string::npos) << r.out;
    EXPECT_NE(log_of(b).find(" successful"), std::string::npos);
}

// Without --log-dir the logs go to a new directory of their own, named on
// standard error.
TEST_F(Gang, TheDefaultLogDirectoryIsANewOneForEachRun)
{
    const std::string a = target(1);
    const std::string command = "cd '" + dir_ + "' && '" + GANG + "' " + a + " -- /W10 /P" + hex_;
    std::set<std::string> dirs;
    for (int run = 0; run < 2; ++run) {
        const Ran r = run_binary("/bin/sh", {"-c", command}, nullptr, 60000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(r.err, m, std::regex(R"(avrload-gang: logs go to (avrload-gang-\d{8}-\d{6}(-\d+)?)/\n)")))
            << r.err;
        dirs.insert(m[1]);
        EXPECT_NE(
            read_file(dir_ + "/" + m[1].str() + "/" + a.substr(5).replace(3, 1, "_") + ".log").find(" successful"),
            std::string::npos);
    }
    EXPECT_EQ(dirs.size(), 2u) << "the second run kept the first run's logs";
}

// A reader that goes away (| head -c1) costs the lines, not the runs: every
// board is still programmed and the status is still the boards'.
TEST_F(Gang, AReaderThatGoesAwayDoesNotEndTheGang)
{
    const std::string a = target(1), b = target(2), c = target(3);
    const std::string command = "'" + std::string(GANG) + "' --log-dir='" + dir_ + "/logs' " + a + " " + b + " " + c +
                                " -- /W10 /P" + hex_ + " | head -c1 >/dev/null; echo \"gang ${PIPESTATUS[0]}\"";
    const Ran r = run_binary("/bin/bash", {"-c", command}, nullptr, 60000);
    EXPECT_EQ(r.out, "gang 0\n") << r.err;
    for (const std::string& port : {a, b, c}) EXPECT_NE(log_of(port).find("CRC: o.k."), std::string::npos) << port;
}

// A pseudo-terminal has no modem lines: --reset warns and the run goes on.
TEST_F(Gang, ResetOnAPseudoTerminalIsAWarning)
{
    const std::string a = target(1);
    const Ran r = run_binary(AVRLOAD_BINARY, {"--reset", "/S" + a, "/W10", "/P" + hex_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole error output is compared, so a second message of any kind would fail the test too.
    EXPECT_EQ(r.err, "avrload: --reset: " + a + " has no modem lines (a pseudo-terminal?); the board is not reset\n");
    EXPECT_NE(r.out.find(" successful"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The manual page of avrload-gang renders cleanly and describes every option
// its --help lists and every result word of its summary lines.
TEST(GangManual, RendersAndDescribesEveryOptionAndResult)
{
    // Stands outside the Gang fixture because it needs neither targets nor a firmware file, and so
    // checks for the binary itself.
    if (!GANG) GTEST_SKIP() << "avrload-gang was not built";
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    const std::string manual = std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload-gang.1";
    // -z drops the formatted page and -ww turns on every warning, so with the error output
    // redirected, what is caught here is the warnings and nothing else.
    const Ran warnings = run_binary("/bin/sh", {"-c", "groff -man -Tutf8 -ww -z '" + manual + "' 2>&1"});
    EXPECT_EQ(warnings.out, "");
    // The options behind -P turn off colour sequences, overstriking and underlining, which would
    // otherwise put extra characters inside the words searched for.
    const Ran text = run_binary("/bin/sh", {"-c", "groff -man -Tascii -P-cbou '" + manual + "' 2>/dev/null"});
    const Ran help = run_binary(GANG, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Takes the bare name from the help text: from "--log-dir=DIR" it matches "--log-dir", which
    // must then occur in the manual.
    const std::regex option(R"(--[a-z-]+)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it)
        EXPECT_NE(text.out.find(it->str()), std::string::npos) << it->str();
    // The space before and the character after the word keep a short one such as "ok" from being
    // found inside a longer word.
    for (const char* word : {"ok", "failed", "refused", "no-device", "no-answer", "killed", "not-run", "error"})
        EXPECT_TRUE(std::regex_search(text.out, std::regex(std::string(" ") + word + "[ .,]"))) << word;
}

}  // namespace

namespace {

// One adapter by any of its names: path, by-id link, usb: text.
TEST(GangAdapters, OneAdapterNamedTwiceByAnyMeansIsFound)
{
    FakeSysfs sys;
    sys.usb("ttyUSB0", "1-1", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART",
            "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    sys.usb("ttyUSB1", "1-3", "1a86", "7523", "", "QinHeng", "USB Serial", "");
    const std::string d = sys.dev();
    const std::string by_id = d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const struct {
        std::vector<std::string> ports;
        const char* says;  // "" when every port is an adapter of its own
    } cases[] = {
        {{"usb:A50285BI", d + "/ttyUSB0"}, "usb:A50285BI and {d}/ttyUSB0 are the same adapter"},
        {{"usb:1a86:7523", d + "/ttyUSB1"}, "usb:1a86:7523 and {d}/ttyUSB1 are the same adapter"},
        {{by_id, "usb:0403:6001:A50285BI"}, "are the same adapter ({d}/ttyUSB0)"},
        {{"usb:A50285BI", "usb:0403:6001:A50285BI"}, "are the same adapter ({d}/ttyUSB0)"},
        {{"usb:NOPE", "usb:NOPE"}, "usb:NOPE and usb:NOPE are the same adapter"},
        {{"usb:A50285BI", "usb:1a86:7523", d + "/ttyUSB2"}, ""},
    };
    for (const auto& c : cases) {
        std::string says = c.says;
        for (size_t at; (at = says.find("{d}")) != std::string::npos;) says.replace(at, 3, d);
        const std::string got = gang_same_adapter(c.ports);
        if (says.empty())
            EXPECT_EQ(got, "");
        else
            EXPECT_NE(got.find(says), std::string::npos) << got;
    }
}

}  // namespace

namespace {

// ---- --json: the record of each board ----

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string sha256sum(const std::string& path)
{
    const Ran r = run_binary("/bin/sh", {"-c", "sha256sum '" + path + "'"});
    return r.out.substr(0, 64);
}

// The avrload runs the gang has started, once there are `count` of them.
std::vector<pid_t> runs_of(pid_t gang, size_t count)
{
    const std::string children = "/proc/" + std::to_string(gang) + "/task/" + std::to_string(gang) + "/children";
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(children);
        std::vector<pid_t> pids;
        for (pid_t p; in >> p;) pids.push_back(p);
        if (pids.size() >= count) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// One line per board, each whole JSON with every field; a board whose avrload
// is killed while it waits for its bootloader has its line too.
TEST_F(Gang, JsonEachBoardHasAWholeLineAKilledOneToo)
{
    const std::string good = target(1), silent = target(2, "silent:0");
    const std::string json = dir_ + "/record.jsonl";
    const std::string hex = dir_ + "/fw \"1\".hex";  // a name that needs escaping in JSON
    std::ofstream(hex) << read_file(hex_);
    const Ran r = gang({"--json=" + json, "--log-dir=" + dir_ + "/logs", good, silent, "--", "/P" + hex, "/V" + hex},
                       [&](pid_t pid) {
                           runs_of(pid, 2);
                           // The good board is done in a tenth of a second; then the silent one's run is killed.
                           for (int i = 0; i < 500 && lines_of(json).empty(); ++i)
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                           for (pid_t p : runs_of(pid, 1)) kill(p, SIGKILL);
                       });
    EXPECT_EQ(r.status, 137) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(json);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    std::map<std::string, JsonLine> by_port;
    for (const std::string& line : lines) {
        JsonLine record(line);
        ASSERT_TRUE(record.ok()) << line;
        by_port.emplace(record["port"], record);
    }
    ASSERT_EQ(by_port.count(good), 1u);
    ASSERT_EQ(by_port.count(silent), 1u);
    const JsonLine& ok = by_port.at(good);
    EXPECT_EQ(ok["result"], "ok");
    EXPECT_EQ(ok["status"], "0");
    EXPECT_EQ(ok["attempts"], "1");
    EXPECT_EQ(ok["signature"], "1E950F");
    EXPECT_EQ(ok["part"], "ATmega328P");
    EXPECT_EQ(ok["by_id"], "null") << "a pseudo-terminal has no by-id name";
    EXPECT_EQ(ok["usb_serial"], "null");
    EXPECT_EQ(ok["files.size"], "1") << "/P and /V name one file";
    EXPECT_EQ(ok["files[0].name"], hex);
    EXPECT_EQ(ok["files[0].sha256"], sha256sum(hex));
    EXPECT_GT(std::stod(ok["seconds"]), 0.0);
    EXPECT_TRUE(std::regex_match(ok["time"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << ok["time"];
    const JsonLine& killed = by_port.at(silent);
    EXPECT_EQ(killed["result"], "killed");
    EXPECT_EQ(killed["status"], "137");
    EXPECT_EQ(killed["signature"], "null");
    EXPECT_EQ(killed["part"], "null");
}

// A second gang appends to the same record; one killed itself leaves the
// lines written before whole, and nothing of the board it did not finish.
TEST_F(Gang, JsonAppendsAndAKilledGangLeavesWholeLines)
{
    const std::string good = target(1), silent = target(2, "silent:0");
    const std::string json = dir_ + "/record.jsonl";
    Ran first = gang({"--json=" + json, "--log-dir=" + dir_ + "/logs", good, "--", "/P" + hex_});
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<pid_t> orphans;
    const Ran r =
        gang({"--json=" + json, "--log-dir=" + dir_ + "/logs", good, silent, "--", "/P" + hex_}, [&](pid_t pid) {
            runs_of(pid, 2);
            for (int i = 0; i < 500 && lines_of(json).size() < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            orphans = runs_of(pid, 1);
            kill(pid, SIGKILL);
        });
    EXPECT_EQ(r.status, 137);
    for (pid_t p : orphans) kill(p, SIGTERM);  // the silent board's avrload, left without its gang
    const std::vector<std::string> lines = lines_of(json);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        JsonLine record(line);
        EXPECT_TRUE(record.ok()) << line;
        EXPECT_EQ(record["port"], good);
    }
    std::ifstream in(json, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(whole.back(), '\n');
}

// --expect is passed on: a board with another chip is refused with 3 and
// told apart from a missing device by its result word; the right part runs.
TEST_F(Gang, JsonExpectIsPassedOnToEveryBoard)
{
    const std::string a = target(1), b = target(2), json = dir_ + "/record.jsonl";
    Ran r =
        gang({"--json=" + json, "--expect=ATmega644", "--log-dir=" + dir_ + "/logs", a, b, "--", "/W10", "/P" + hex_});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(summary(r.out, a), "wrong-mcu 3") << r.out;
    EXPECT_EQ(summary(r.out, b), "wrong-mcu 3") << r.out;
    for (const std::string& line : lines_of(json)) {
        EXPECT_EQ(JsonLine(line)["result"], "wrong-mcu") << line;
        EXPECT_EQ(JsonLine(line)["part"], "ATmega328P") << line;
    }
    r = gang({"--json=" + json, "--expect=1E950F", "--log-dir=" + dir_ + "/logs", a, "--", "/W10", "/P" + hex_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(json);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(JsonLine(lines[2])["result"], "ok");
}

// A record line that cannot be written (a full file system: /dev/full) is a
// warning on the board's line, as a log is, and the board does not count as
// succeeded: the line's record of it is lost.
TEST_F(Gang, JsonARecordThatCannotBeWrittenIsAWarningAndAFailure)
{
    const std::string a = target(1);
    const Ran r = gang({"--json=/dev/full", "--log-dir=" + dir_ + "/logs", a, "--", "/W10", "/P" + hex_});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("exit 0  " /* the run itself went well */), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  warning: its --json record not written: No space left on device\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 board: 0 succeeded, 1 failed"), std::string::npos) << r.out;
    EXPECT_NE(log_of(a).find(" successful"), std::string::npos);
}

TEST_F(Gang, JsonARecordFileThatCannotBeOpenedRunsNothing)
{
    const std::string good = target(1);
    const Ran r = gang({"--json=" + dir_ + "/no/such/dir/r.jsonl", good, "--", "/P" + hex_});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("--json: " + dir_ + "/no/such/dir/r.jsonl: No such file or directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
