// The run sequence's own decisions: which transfers it makes, in which order,
// and the exit status it makes of their outcomes.
#include "build_password.h"
#include "eco/bootloader_peer.h"
#include "harness.h"

#include "flash_file.h"
#include "platform/test_hooks.h"
#include "results.h"
#include "sim_debug.h"

#include <unistd.h>

#include <fstream>

namespace {

class RunSequence : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        sim_debug_install();
        sim_debug_use(nullptr);
        sim_debug_configure(sim::TargetConfig{});
        std::vector<uint8_t> image(300);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
        good = write("run_good.hex", sim::flash_hex_text(image));
        image[5] ^= 1;
        other = write("run_other.hex", sim::flash_hex_text(image));
        // The same data as good, one record's checksum wrong: refused.
        image[5] ^= 1;
        std::string text = sim::flash_hex_text(image);
        const size_t eol = text.find('\n');
        text[eol - 1] = text[eol - 1] == '0' ? '1' : '0';
        broken = write("run_broken.hex", text);
        // The same data as good and a last line that is no record: warned.
        doubtful = write("run_doubtful.hex", sim::flash_hex_text(image) + "end of file\n");
    }
    void TearDown() override
    {
        sim_debug_configure(sim::TargetConfig{});
        HostTest::TearDown();
    }
    static std::string write(const std::string& name, const std::string& text)
    {
        // Each test runs in a process of its own, side by side with others.
        const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
        std::ofstream(path) << text;
        return path;
    }
    void faults(const char* text)
    {
        sim::TargetConfig config;
        std::string error;
        ASSERT_TRUE(sim::fault_parse(text, &config.faults, &error)) << error;
        sim_debug_configure(config);
    }
    // The transfer lines of the run, in order, figures left out.
    std::vector<std::string> transfers() const
    {
        std::vector<std::string> lines;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            if (line.rfind("File ", 0) == 0 || line == "Verify not implemented !") {
                lines.push_back(line);
            } else if (line.rfind("Program ", 0) == 0 || line.rfind("Verify ", 0) == 0) {
                const size_t colon = line.find(": ");
                const bool ok = line.find(" successful") != std::string::npos;
                lines.push_back(line.substr(0, colon == std::string::npos ? line.size() : colon) +
                                (ok                                            ? " ok"
                                 : line.find(" failed !") != std::string::npos ? " failed"
                                                                               : ""));
            }
            at = end + 1;
        }
        return lines;
    }
    std::string good, other, doubtful, broken;
};

TEST_F(RunSequence, ProgramComesBeforeVerifyAndAFailureDoesNotStopTheRun)
{
    const struct {
        const char* fault;
        std::vector<std::string> args;
        std::vector<std::string> shown;
        int status;
    } cases[] = {
        {"", {"/D", "/V{good}", "/P{good}"}, {"Program {good} ok", "Verify {good} ok"}, EXIT_OK},
        {"", {"/D", "/P", "/V{good}"}, {"Verify {good} failed"}, EXIT_FAILED},  // nothing programmed: erased flash
        {"", {"/D", "/P{good}", "/V{other}"}, {"Program {good} ok", "Verify {other} failed"}, EXIT_FAILED},
        // After a program stream that was not confirmed no verify stream goes
        // out: the bootloader's state is unknown.
        {"refuse-block:1", {"/D", "/P{good}", "/V{good}"}, {"Program {good} failed"}, EXIT_FAILED},
        {"",
         {"/D", "/P/nonexistent/x.hex", "/V{good}"},
         {"File /nonexistent/x.hex open failed !", "Verify {good} failed"},
         EXIT_FAILED},
        {"", {"/D", "/P/nonexistent/x.hex"}, {"File /nonexistent/x.hex open failed !"}, EXIT_INPUT},
        // A warning never changes the status.
        {"", {"/D", "/P{doubtful}", "/V{good}"}, {"Program {doubtful} ok", "Verify {good} ok"}, EXIT_OK},
        // The verify file gone after the flash was changed: not "unchanged".
        {"",
         {"/D", "/P{good}", "/V/nonexistent/x.hex"},
         {"Program {good} ok", "File /nonexistent/x.hex open failed !"},
         EXIT_FAILED},
        // Refused before the port is opened: no transfer, no elapsed time.
        {"", {"/D", "/P{broken}", "/V{good}"}, {}, EXIT_INPUT},
        {"", {"/D", "/P{good}", "/V{broken}"}, {}, EXIT_INPUT},
        {"refuse-verify",
         {"/D", "/P{good}", "/V{good}"},
         {"Program {good} ok", "Verify not implemented !"},
         EXIT_FAILED},
        {"", {"/D"}, {}, EXIT_OK},
    };
    auto fill = [&](std::string s) {
        for (const auto& [key, path] : {std::pair<std::string, std::string>{"{good}", good},
                                        {"{other}", other},
                                        {"{doubtful}", doubtful},
                                        {"{broken}", broken}})
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), path);
        return s;
    };
    for (const auto& c : cases) {
        SetUp();
        if (*c.fault) faults(c.fault);
        std::vector<std::string> list;
        for (const std::string& a : c.args) list.push_back(fill(a));
        args(list);
        std::vector<std::string> shown;
        for (const std::string& s : c.shown) shown.push_back(fill(s));
        EXPECT_EQ(run(), c.status) << fill(c.args.back()) << "\n" << out << err;
        EXPECT_EQ(transfers(), shown) << out;
        const bool refused = c.status == EXIT_INPUT && c.shown.empty();
        EXPECT_EQ(out.find("Elapsed time: ") != std::string::npos, !refused) << out;
        TearDown();
    }
}

// The files are read ahead of the port, once: one that could not be held
// then is named at once, and at its turn it is not tried again.
TEST_F(RunSequence, AFileTheEarlyReadCouldNotHoldIsNotTriedAgain)
{
    args({"/D", "/P" + good});
    mem_fail_after(1);  // the read ahead of the port finds no memory
    EXPECT_EQ(run(), EXIT_INPUT) << out << err;
    EXPECT_EQ(err, "avrload: " + good +
                       ": no memory for its image; nothing of it will be sent\n"
                       "avrload: debug mode (/D): talking to the built-in simulated target, not a board\n");
    EXPECT_NE(out.find("Size available: 30720 Byte\nMemory allocation error !\nCRC: o.k.\n"), std::string::npos) << out;
}

TEST_F(RunSequence, ElapsedTimeCountsWholeTicksOfTheTimedStretch)
{
    // A bootloader that answers the final check late: the stretch is then
    // that long, to the tick.
    const struct {
        int32_t ticks;
        const char* shown;
    } cases[] = {{0, "Elapsed time: 0.00 seconds\n"}, {5, "Elapsed time: 0.27 seconds\n"}};
    for (const auto& c : cases) {
        SetUp();
        ScriptPeer& p = peer();
        p.reply_to(build_password_bytes(), {0xAA}, 0, true);
        p.reply_to({0xA6, 0x06, 0xFB, 0xA2}, {0xAA}, 0, true);
        for (uint8_t q : {0, 1, 2, 3}) p.reply_to({0xA6, q}, {0xA8, 0x02, 0x40, 0xAA});
        p.on_byte([&](ScriptPeer& peer, uint8_t, int64_t now) {
            const auto sent = peer.sent_bytes();
            // The printed check: the frame after the four queries.
            if (sent.size() >= 4 && sent[sent.size() - 4] == 0xA6 && sent[sent.size() - 3] == 0x06 && sent.size() > 12)
                peer.deliver({0xAA}, now + (tick_us(clock_tick_at(now) + c.ticks) - now));
        });
        EXPECT_EQ(run(), 0);
        ASSERT_GE(out.size(), 27u);
        EXPECT_EQ(out.substr(out.size() - 27), c.shown);
        TearDown();
    }
}

struct Row {
    const char* what;
    const char* faults;  // of the simulated target (/D), "" none
    std::vector<std::string> args;
    int status;
    std::string said;       // part of stderr; "" nothing in particular
    bool nothing_opened;    // refused before the port line
    const char* out_start;  // what stdout begins with, "" anything
};

// The exit status as scripts and avrload-gang read it, one command line per
// row: 0 everything asked for succeeded; 1 something failed once the flash
// may have changed; 2 the flash was not changed (a refusal before anything
// was programmed); 3 the device. A warning never changes it. Conflicting
// options are refused before anything is opened, naming both.
TEST_F(RunSequence, ExitContractCommandLines)
{
    std::ifstream in(good);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string no_end = write("run_no_end.hex", text.substr(0, text.rfind(":00000001FF")));
    const std::string missing = ::testing::TempDir() + "no_such_file.hex";
    const std::string password = "/I" + std::string(AVRLOAD_PASSWORD);

    const Row rows[] = {
        // 0, warnings included.
        {"program and verify", "", {"/D", "/P" + good, "/V" + good}, EXIT_OK, "", false, ""},
        {"no files", "", {"/D"}, EXIT_OK, "", false, ""},
        {"a file without its end record",
         "",
         {"/D", "/P" + no_end, "/V" + no_end},
         EXIT_OK,
         "no end-of-file record",
         false,
         ""},
        // 1: the flash may have changed.
        {"a refused block",
         "refuse-block:1",
         {"/D", "/P" + good},
         EXIT_FAILED,
         "the bootloader refused the block",
         false,
         ""},
        {"the board dead in the middle of the program stream, then the verify",
         "silent:200",
         {"/D", "/P" + good, "/V" + good},
         EXIT_FAILED,
         "the verify stream is not sent: the bootloader did not confirm the programming",
         false,
         ""},
        {"a verify that differs", "", {"/D", "/P" + good, "/V" + other}, EXIT_FAILED, "", false, ""},
        {"the verify file gone after programming",
         "",
         {"/D", "/P" + good, "/V" + missing},
         EXIT_FAILED,
         "cannot be opened",
         false,
         ""},
        {"a verify not implemented", "refuse-verify", {"/D", "/V" + good}, EXIT_FAILED, "", false, ""},
        // 2: the flash was not changed.
        {"a program file that is not there",
         "",
         {"/D", "/P" + missing},
         EXIT_INPUT,
         "no_such_file.hex: cannot be opened (No such file or directory); nothing of it will be sent",
         false,
         ""},
        {"a program file not there, the verify good",
         "",
         {"/D", "/P" + missing, "/V" + good},
         EXIT_FAILED,
         "",
         false,
         ""},
        {"a broken file", "", {"/D", "/P" + good, "/V" + broken}, EXIT_INPUT, "the file is refused", true, ""},
        {"an argument refused", "", {"/D", "/Wx"}, EXIT_INPUT, "option /W", true, ""},
        {"two /P",
         "",
         {"/D", "/P" + good, "-p" + other},
         EXIT_INPUT,
         ("-p" + other + ": given a second time (the first: /P" + good + "); give it once"),
         true,
         ""},
        {"an empty /P and a named one", "", {"/D", "/P", "/P" + good}, EXIT_INPUT, "given a second time", true, ""},
        {"two /V", "", {"/D", "/V" + good, "/V" + good}, EXIT_INPUT, "given a second time", true, ""},
        {"two /S",
         "",
         {"/S/dev/null", "/S/dev/zero"},
         EXIT_INPUT,
         "/S/dev/zero: given a second time (the first: /S/dev/null)",
         true,
         ""},
        {"two --baud",
         "",
         {"/D", "--baud=9600", "--baud=57600"},
         EXIT_INPUT,
         "--baud=57600: given a second time (the first: --baud=9600)",
         true,
         ""},
        {"two --reset", "", {"/D", "--reset", "--reset=dtr,50,-dtr"}, EXIT_INPUT, "given a second time", true, ""},
        {"two --wait", "", {"/D", "--wait", "--wait=5"}, EXIT_INPUT, "--wait=5: given a second time", true, ""},
        {"two --expect",
         "",
         {"/D", "--expect=ATmega328P", "--expect=ATmega644"},
         EXIT_INPUT,
         "--expect=ATmega644: given a second time (the first: --expect=ATmega328P)",
         true,
         ""},
        {"/S with /D",
         "",
         {"/S/dev/ttyUSB0", "/D", "/P" + good},
         EXIT_INPUT,
         "/S/dev/ttyUSB0 and /D: /D talks to the built-in simulated target and opens no port",
         true,
         ""},
        {"a bootloader image",
         "",
         {"/D", "/P" + write("run_boot.hex", ":017800003354\n:00000001FF\n")},
         EXIT_INPUT,
         "this looks like a bootloader image",
         false,
         ""},
        // 3: the device.
        {"no flash size told",
         "query-silent:3",
         {"/D", "/P" + good},
         EXIT_DEVICE,
         "the bootloader did not tell its flash size",
         false,
         ""},
        {"no block size told, no files", "query-silent:1", {"/D"}, EXIT_DEVICE, "", false, ""},
        {"a port that cannot be opened", "", {"/S/nonexistent/ttyUSB9"}, EXIT_DEVICE, "", false, ""},
        // The first one counts, as it always did, for /B, /C, /I and /W; /C
        // with /D keeps its port line.
        {"/B, /C, /I and /W twice",
         "",
         {"/D", "/C2", "/C3", "/B9600", "/B57600", password, "/Iwrong", "/W5", "/W1", "/P" + good},
         EXIT_OK,
         "",
         false,
         "COM 2 at 9600 Baud:  "},
    };
    for (const Row& r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        if (*r.faults) faults(r.faults);
        args(r.args);
        EXPECT_EQ(run(), r.status) << out << err;
        EXPECT_NE(err.find(r.said), std::string::npos) << err;
        if (r.nothing_opened) {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(out.rfind(r.out_start, 0), 0u) << out;
        TearDown();
    }
}

// A run whose outcomes differ ends with the worst of them, whichever came
// last: a bootloader that left a query unanswered is the device's fault,
// though the check at the end then only fails on a byte that answers
// nothing.
TEST_F(RunSequence, TheWorstOutcomeOutlastsALaterMilderOne)
{
    ScriptPeer& line = peer();
    line.reply_to(build_password_bytes(), {0xAA}, 0, true);
    line.reply_to({0xA6, 0x06, 0xFB, 0xA2}, {0xAA});
    line.reply_to({0xA6, 0x00}, {0xA8, 0x03, 0x01, 0x02, 0xAA}, 0, true);
    line.reply_to({0xA6, 0x02}, {0xA8, 0x04, 0x1E, 0x95, 0x0F, 0xAA}, 0, true);
    // no answer to the block size (A6 01)
    line.reply_to({0xA6, 0x03}, {0xA8, 0x03, 0x78, 0x00, 0xAA, 0x55}, 0, true);
    EXPECT_EQ(run(), EXIT_DEVICE) << out << err;
    EXPECT_NE(err.find("bytes that answer nothing"), std::string::npos) << err;
}

// A device lost in the middle of a program stream: the console line is
// ended and the flash is said to be partly written, as after a signal.
TEST_F(RunSequence, ExitContractADeviceLostWhileProgrammingSaysTheFlashIsPartlyWritten)
{
    const std::string large = write("run_lost.hex", sim::flash_hex_text(std::vector<uint8_t>(600, 0x5A)));
    ScriptPeer& line = peer();
    line.reply_to(build_password_bytes(), {0xAA}, 0, true);
    line.reply_to({0xA6, 0x06, 0xFB, 0xA2}, {0xAA}, 0, true);
    line.reply_to({0xA6, 0x00}, {0xA8, 0x03, 0x01, 0x02, 0xAA}, 0, true);
    line.reply_to({0xA6, 0x02}, {0xA8, 0x04, 0x1E, 0x95, 0x0F, 0xAA}, 0, true);
    line.reply_to({0xA6, 0x01}, {0xA8, 0x03, 0x00, 0x80, 0xAA}, 0, true);
    line.reply_to({0xA6, 0x03}, {0xA8, 0x03, 0x78, 0x00, 0xAA}, 0, true);
    size_t data = 0;
    line.on_byte([&](ScriptPeer& peer, uint8_t, int64_t) {
        if (out.find("Program ") != std::string::npos && ++data == 50) peer.lose();
    });
    args({"/P" + large});
    EXPECT_EQ(run(), EXIT_DEVICE) << out << err;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
    EXPECT_NE(err.find("avrload: " + large +
                       ": the run ended while programming; the flash is now partly written: "
                       "program it again\n"),
              std::string::npos)
        << err;
}

// The device lost at any byte the run sends, from the first password to
// the end command: the layers below hand the loss up, and the run ends with
// 3 at once, having shown nothing on stdout that the whole run would not
// have shown up to then (no verdict, no "Elapsed time"), and saying the
// flash is partly written exactly when the loss came inside a program stream.
TEST_F(RunSequence, ADeviceLostAtAnyByteEndsTheRunWithThreeAndNothingMore)
{
    std::string whole;
    size_t total = 0;
    {
        BootloaderPeer boot(peer(), 64);
        args({"/P" + good, "/V" + good});
        ASSERT_EQ(run(), EXIT_OK) << out << err;
        whole = out;
        total = boot.line.sent().size();
    }
    ASSERT_GT(total, 600u);
    for (size_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("lost at byte " + std::to_string(n));
        TearDown();
        SetUp();
        ScriptPeer& line = peer();
        BootloaderPeer boot(line, 64);
        size_t sent = 0;
        size_t in_program_line = 0;  // bytes sent while the Program line is open: A6 04, then the stream
        int64_t lost_at = -1;
        bool in_program_stream = false;
        boot.heard_byte = [&](uint8_t) {
            const size_t at = out.find("Program ");
            if (at != std::string::npos && out.find('\n', at) == std::string::npos) ++in_program_line;
            if (++sent != n) return;
            line.lose();
            lost_at = clock_now_us();
            in_program_stream = in_program_line > 2;
        };
        args({"/P" + good, "/V" + good});
        ASSERT_EQ(run(), EXIT_DEVICE) << out << err;
        ASSERT_GE(lost_at, 0);
        EXPECT_LT(clock_now_us() - lost_at, tick_us(2)) << "the run waited on a lost device";
        const std::string shown = !out.empty() && out.back() == '\n' ? out.substr(0, out.size() - 1) : out;
        EXPECT_EQ(whole.compare(0, shown.size(), shown), 0) << out;
        EXPECT_EQ(out.find("Elapsed time"), std::string::npos);
        // A loss noticed only after the bootloader confirmed the stream comes too late to matter.
        const size_t program = out.find("Program ");
        const bool confirmed = program != std::string::npos && out.find(" successful", program) != std::string::npos;
        EXPECT_EQ(err.find("partly written") != std::string::npos, in_program_stream && !confirmed) << err;
        if (HasFailure()) break;
    }
}

}  // namespace
