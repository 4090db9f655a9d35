// Whole runs in debug mode against the bootloader model, under the virtual
// clock: what the console shows, the exit status and what ends up in flash.
#include "harness.h"

#include "flash_file.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "sim_bench.h"
#include "sim_debug.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

namespace {

// 600 bytes: four full blocks of an ATmega328P and a part, escapes included.
std::vector<uint8_t> image_a()
{
    std::vector<uint8_t> image(600);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
    image[10] = image[11] = 0xA5;
    image[127] = 0xA5;
    image[599] = 0x42;
    return image;
}

std::vector<uint8_t> image_b()
{
    std::vector<uint8_t> image = image_a();
    image[300] ^= 0x01;
    return image;
}

TempFiles temp_files;

std::string write_hex(const std::string& name, const std::vector<uint8_t>& image)
{
    const std::string path = temp_files(name);
    std::ofstream(path) << sim::flash_hex_text(image);
    return path;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

const char* const CONNECTED = "COM 1 at 115200 Baud:  \b/\bConnected\n";
const char* const DESCRIBED = "Bootloader V1.2\n"
                              "Target: 1E950F ATmega328P\n"
                              "Buffer: 128 Byte\n"
                              "Size available: 30720 Byte\n";

struct Scenario {
    const char* name;
    const char* faults;
    const char* program;  // "A", "B" or ""
    const char* verify;
    std::string shown;  // the console, elapsed-time line aside; {A} {B}: file names
    int status;
    bool flash_is_a;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario scenarios[] = {
    {"ProgramAndVerify", "", "A", "A",
     std::string(CONNECTED) + DESCRIBED +
         "Program {A}: 0000 - 0000\b\b\b\b0257 successful\n"
         "Verify {A}: 0000 - 0000\b\b\b\b0257 successful\n"
         "CRC: o.k.\n",
     0, true},
    {"VerifyAgainstAnotherFile", "", "A", "B",
     std::string(CONNECTED) + DESCRIBED +
         "Program {A}: 0000 - 0000\b\b\b\b0257 successful\n"
         "Verify {B}: 0000 - 0000\b\b\b\b0257 failed !\n"
         "CRC: o.k.\n",
     1, true},
    // Received byte 21 of the session is data byte 6: the silent check took
    // bytes 1 to 4, the queries 5 to 12, A6 04 13 and 14.
    {"CorruptedDataByte", "corrupt-rx:21:10", "A", "A",
     std::string(CONNECTED) + DESCRIBED +
         "Program {A}: 0000 - 0000\b\b\b\b0257 successful\n"
         "Verify {A}: 0000 - 0000\b\b\b\b0257 failed !\n"
         "CRC: error !\n",
     1, false},
    {"RefusedBlock", "refuse-block:2", "A", "",
     std::string(CONNECTED) + DESCRIBED +
         "Program {A}: 0000 - 0000 failed !\n"
         "CRC: o.k.\n",
     1, false},
    {"VerifyRefused", "refuse-verify", "A", "A",
     std::string(CONNECTED) + DESCRIBED +
         "Program {A}: 0000 - 0000\b\b\b\b0257 successful\n"
         "Verify not implemented !\n"
         "CRC: o.k.\n",
     1, true},
    // The version query times out after 9 ticks; the run goes on.
    {"QueryTimeout", "query-silent:0", "A", "",
     std::string(CONNECTED) + "Bootloader VFFFFFFFF.FF\n"
                              "Target: 1E950F ATmega328P\n"
                              "Buffer: 128 Byte\n"
                              "Size available: 30720 Byte\n"
                              "Program {A}: 0000 - 0000\b\b\b\b0257 successful\n"
                              "CRC: o.k.\n",
     0, true},
    {"WrongSignature", "signature:1E9307", "", "",
     std::string(CONNECTED) + "Bootloader V1.2\n"
                              "Target: 1E9307 ATmega8\n"
                              "Buffer: 128 Byte\n"
                              "Size available: 30720 Byte\n"
                              "CRC: o.k.\n",
     0, false},
};

class SimRun : public HostTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        sim_debug_install();
        sim_debug_use(nullptr);
        sim_debug_configure(sim::TargetConfig{});
        file_a = write_hex("sim_run_a.hex", image_a());
        file_b = write_hex("sim_run_b.hex", image_b());
    }
    void TearDown() override
    {
        sim_debug_configure(sim::TargetConfig{});
        HostTest::TearDown();
    }

    void configure(const char* faults)
    {
        sim::TargetConfig config;
        std::string error;
        if (*faults) {
            ASSERT_TRUE(sim::fault_parse(faults, &config.faults, &error)) << error;
        }
        sim_debug_configure(config);
    }

    // The elapsed-time line, taken off the end of out.
    double take_elapsed()
    {
        std::smatch m;
        static const std::regex line("Elapsed time: ([ 0-9.]+) seconds\n$");
        if (!std::regex_search(out, m, line)) return -1;
        const double seconds = std::stod(m[1]);
        out.erase(size_t(m.position(0)));
        return seconds;
    }

    std::string file_a, file_b;
};

TEST_P(SimRun, ShowsAndEndsAsExpected)
{
    const Scenario& s = GetParam();
    configure(s.faults);
    std::vector<std::string> list = {"/D"};
    auto file = [&](const char* which) { return std::string(which) == "A" ? file_a : file_b; };
    if (*s.program) list.push_back("/P" + file(s.program));
    if (*s.verify) list.push_back("/V" + file(s.verify));
    args(list);

    EXPECT_EQ(run(), s.status);
    EXPECT_GE(take_elapsed(), 0.0) << out;
    EXPECT_EQ(out, replace_all(replace_all(s.shown, "{A}", file_a), "{B}", file_b));
    auto target = sim_debug_target();
    ASSERT_TRUE(target);
    const std::vector<uint8_t> a = image_a();
    EXPECT_EQ(std::equal(a.begin(), a.end(), target->flash().begin()), s.flash_is_a);
    EXPECT_EQ(target->stats().finishes, 1u);  // the run ended with CMD_FINISH
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SimRun, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimRun, TheExampleIsProgrammedAndVerified)
{
    const std::string hex = std::string(AVRLOAD_SOURCE_DIR) + "/examples/hello.hex";
    args({"/D", "/P" + hex, "/V" + hex});
    EXPECT_EQ(run(), 0) << out;
    EXPECT_NE(out.find(" successful\nVerify "), std::string::npos) << out;
    EXPECT_NE(out.find(" successful\nCRC: o.k.\nElapsed time: "), std::string::npos) << out;
    std::vector<uint8_t> expected(32768, 0xFF);
    std::string error;
    ASSERT_TRUE(sim::flash_load(hex, &expected, &error)) << error;
    EXPECT_EQ(sim_debug_target()->flash(), expected);
}

// The debug target starts erased at every run, so a verify alone fails; the
// message says why, and a program and verify in one run has no such word.
TEST_F(SimRun, AVerifyAloneOnTheFreshTargetSaysItStartsBlank)
{
    const std::string hex = std::string(AVRLOAD_SOURCE_DIR) + "/examples/hello.hex";
    args({"/D", "/V" + hex});
    EXPECT_EQ(run(), 1) << out;
    EXPECT_NE(err.find("avrload: debug mode (/D): the simulated target starts blank (erased) at every run, so a "
                       "verify alone finds nothing of the file; program and verify in one run: /P" +
                       hex + " /V" + hex + "\n"),
              std::string::npos)
        << err;
    SetUp();
    args({"/D", "/P" + hex, "/V" + hex});
    EXPECT_EQ(run(), 0) << out;
    EXPECT_EQ(err.find("starts blank"), std::string::npos) << err;
}

TEST_F(SimRun, RefusedBlockEndsTheStreamWithoutAnEndPair)
{
    configure("refuse-block:1");
    args({"/D", "/P" + file_a});
    run();
    // Password 4, silent check 4, queries 8, A6 04 and the first block of
    // 128 data bytes with its escapes, printed check 4, finish 2: after the
    // refused block the host sent only the check and the finish.
    const std::vector<uint8_t> a = image_a();
    const size_t block = 128 + size_t(std::count(a.begin(), a.begin() + 128, 0xA5));
    EXPECT_EQ(sim_debug_target()->stats().rx_bytes, 4 + 4 + 8 + 2 + block + 4 + 2);
    EXPECT_EQ(sim_debug_target()->flash()[0], 0xFF);
}

TEST_F(SimRun, SilentTargetRunsUntilAKeyIsPressed)
{
    configure("silent:0");
    keys_script_press(tick_us(40), 'x');
    args({"/D", "/P" + file_a});
    EXPECT_EQ(run(), 254);
    EXPECT_EQ(out.rfind("\nAborted\n"), out.size() - 9);
    EXPECT_EQ(out.find("Connected"), std::string::npos);
    EXPECT_GE(clock_now_us(), tick_us(40));
}

TEST_F(SimRun, ElapsedTimeIsTheLineTimeOfTheTransfer)
{
    // 8 KB at 115200: 8192 data bytes each way; the pages are written behind
    // the stream, faster than blocks come, so only the last one adds its time.
    std::vector<uint8_t> image(8192, 0x5A);
    const std::string big = write_hex("sim_run_big.hex", image);
    args({"/D", "/P" + big, "/V" + big});
    EXPECT_EQ(run(), 0);
    const double seconds = take_elapsed();
    const sim::TargetConfig c;
    const double line = 2 * 8192 * 87e-6 + (c.page_write_us + c.page_work_us) * 1e-6;  // 1.43 s
    EXPECT_GE(seconds, line - 0.06);
    EXPECT_LE(seconds, line + 0.12);
    // A progress figure in each stream, about every half second (once in each
    // stream of 0.72 s), besides the final one.
    size_t figures = 0;
    for (size_t at = 0; (at = out.find("\b\b\b\b", at)) != std::string::npos; at += 4) ++figures;
    EXPECT_EQ(figures, 4u) << out;
}

TEST_F(SimRun, SlowLineAndSeveralRunsOnOneBoard)
{
    // A board that stays powered: the second run verifies what the first
    // programmed, at 9600 baud.
    auto board = std::make_shared<sim::Target>();
    sim_debug_use(board);
    args({"/D", "/B9600", "/P" + file_a});
    EXPECT_EQ(run(), 0) << out;
    EXPECT_EQ(board->baud(), 9600u);
    line_close_all();
    // Some time between the runs: the first one's last bytes are still on
    // the line when it ends.
    clock_sleep_until(clock_now_us() + 1000000);
    out.clear();
    args({"/D", "/B9600", "/V" + file_a});
    EXPECT_EQ(run(), 0) << out;
    EXPECT_NE(out.find("Verify " + file_a + ": 0000 - 0000"), std::string::npos);
    EXPECT_NE(out.find(" successful\nCRC: o.k.\n"), std::string::npos);
    EXPECT_EQ(board->stats().wakes, 2u);
    sim_debug_use(nullptr);
}

}  // namespace
