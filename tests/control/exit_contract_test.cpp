// The exit status as scripts and avrload-gang read it, one command line per
// row: 0 everything asked for succeeded; 1 something failed once the flash
// may have changed; 2 the flash was not changed (a refusal before anything
// was programmed); 3 the device. A warning never changes it. Conflicting
// options are refused before anything is opened, naming both.
#include "build_password.h"
#include "harness.h"

#include "flash_file.h"
#include "results.h"
#include "sim_debug.h"

#include <unistd.h>

#include <fstream>

namespace {

class ExitContract : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        sim_debug_install();
        sim_debug_use(nullptr);
        sim_debug_configure(sim::TargetConfig{});
    }
    void TearDown() override
    {
        sim_debug_configure(sim::TargetConfig{});
        HostTest::TearDown();
    }
    void faults(const std::string& text)
    {
        sim::TargetConfig config;
        std::string error;
        ASSERT_TRUE(sim::fault_parse(text, &config.faults, &error)) << error;
        sim_debug_configure(config);
    }
};

std::string temp_file(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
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

TEST_F(ExitContract, CommandLines)
{
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    const std::string text = sim::flash_hex_text(image);
    const std::string good = temp_file("good.hex", text);
    const std::string no_end = temp_file("no_end.hex", text.substr(0, text.rfind(":00000001FF")));
    image[5] ^= 1;
    const std::string other = temp_file("other.hex", sim::flash_hex_text(image));
    const std::string broken = temp_file("broken.hex", text + ":0100000011\n");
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
        {"/S with /D",
         "",
         {"/S/dev/ttyUSB0", "/D", "/P" + good},
         EXIT_INPUT,
         "/S/dev/ttyUSB0 and /D: /D talks to the built-in simulated target and opens no port",
         true,
         ""},
        {"a bootloader image",
         "",
         {"/D", "/P" + temp_file("boot.hex", ":017800003354\n:00000001FF\n")},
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

// A device lost in the middle of a program stream: the console line is
// ended and the flash is said to be partly written, as after a signal.
TEST_F(ExitContract, ADeviceLostWhileProgrammingSaysTheFlashIsPartlyWritten)
{
    std::vector<uint8_t> image(600, 0x5A);
    const std::string good = temp_file("lost.hex", sim::flash_hex_text(image));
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
    args({"/P" + good});
    EXPECT_EQ(run(), EXIT_DEVICE) << out << err;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
    EXPECT_NE(err.find("avrload: " + good +
                       ": the run ended while programming; the flash is now partly written: "
                       "program it again\n"),
              std::string::npos)
        << err;
}

}  // namespace
