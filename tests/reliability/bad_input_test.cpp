// Bad input to the built avrload: options far too long, HEX "files" that are
// no such thing, a file that fails to read, and one of a gigabyte. Each ends
// with a clear message and a status that says so, never with a crash, and
// memory stays bounded whatever the size of the file.
#include "harness.h"
#include "pty.h"
#include "reliability/terminal_run.h"

#include "flash_file.h"
#include "platform/platform.h"
#include "sim_debug.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

const std::string avrload = AVRLOAD_BINARY;

// Stderr without the notes that a run in debug mode or with a /C out of
// range always has.
std::string without_notes(std::string err)
{
    for (const char* note : {"avrload: debug mode (/D)", "avrload: option /C"}) {
        const size_t at = err.find(note);
        if (at != std::string::npos) err.erase(at, err.find('\n', at) + 1 - at);
    }
    return err;
}

// A signal ends a crashed run: 128 + its number.
void expect_no_crash(const Ran& r, const std::string& what)
{
    EXPECT_GE(r.status, 0) << what;
    EXPECT_LT(r.status, 128) << what << " died by signal " << r.status - 128 << "\n" << r.err;
    EXPECT_TRUE(r.status != 0 || without_notes(r.err).empty()) << what << r.err;
}

TEST(BadInput, StringOptionsOfAHundredThousandCharactersAreRefusedBeforeAnythingIsSent)
{
    const std::string value(100000, 'a');
    const struct {
        char letter;
        int fit;
    } cases[] = {{'P', 129}, {'V', 129}, {'I', 81}, {'S', 255}};
    for (const auto& c : cases) {
        const std::string option = std::string("/") + c.letter;
        const Ran r = run_binary(avrload, {"/D", option + value});
        expect_no_crash(r, option);
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_EQ(r.out, "") << option << ": nothing happens before the refusal";
        EXPECT_NE(r.err.find("avrload: option " + option + ": the value is 100000 characters long; at most " +
                             std::to_string(c.fit) + " fit"),
                  std::string::npos)
            << r.err;
    }
}

// Numbers of a hundred thousand digits saturate and are then brought into
// range as any number out of range is: the run goes on as with the limit.
TEST(BadInput, NumbersOfAHundredThousandDigitsAreBroughtIntoRange)
{
    const std::string nines(100000, '9');
    const struct {
        std::string option;
        const char* port_line;
    } cases[] = {
        {"/B" + nines, "COM 1 at 115200 Baud:  "},
        {"/B-" + nines, "COM 1 at 115200 Baud:  "},
        {"/C" + nines, "COM 1 at 115200 Baud:  "},
        {"/C-" + nines, "COM 1 at 115200 Baud:  "},
    };
    for (const auto& c : cases) {
        const Ran r = run_binary(avrload, {"/D", c.option});
        const std::string head = c.option.substr(0, 3);
        expect_no_crash(r, head);
        EXPECT_EQ(r.status, 0) << head << r.err;
        EXPECT_EQ(r.out.compare(0, strlen(c.port_line), c.port_line), 0) << head << ": " << r.out.substr(0, 40);
        EXPECT_NE(r.out.find("CRC: o.k.\n"), std::string::npos) << head;
    }
    // Our own /W takes no number it cannot use.
    const Ran r = run_binary(avrload, {"/D", "/W" + nines});
    expect_no_crash(r, "/W");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

class BadFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/avrload-badfile-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override
    {
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(BadFile, WhatIsNoHexFileIsNamedAndNothingIsSent)
{
    std::mt19937 random(7);
    std::string noise(65536, '\0');
    for (char& ch : noise) ch = char(random());
    noise[0] = 'x';  // not a ':' by chance
    const std::string binary = file("noise.bin", noise);
    const struct {
        std::string path;
        const char* said;  // on stderr
        bool opened;       // refused before the port is opened; else "File ... open failed !"
    } cases[] = {
        {dir_, "is a directory, not a HEX file", false},
        {"/dev/zero", "is not a regular file", false},
        {"/dev/null", "is not a regular file", false},
        {dir_ + "/missing.hex", "No such file or directory", false},
        {binary, "the file is refused, nothing of it is sent", true},
        // A real read error: this file cannot be read from its start.
        {"/proc/self/mem", "line 1: read error; the file is refused", true},
    };
    for (const auto& c : cases) {
        const Ran r = run_binary(avrload, {"/D", "/P" + c.path, "/V" + c.path}, nullptr, 20000);
        expect_no_crash(r, c.path);
        EXPECT_EQ(r.status, 2) << c.path << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("avrload: " + c.path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.path << ": " << r.err;
        if (!c.opened) {
            EXPECT_NE(r.out.find("File " + c.path + " open failed !\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Program "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Elapsed time: "), std::string::npos) << c.path << ": the run goes on to its end";
        } else {
            EXPECT_EQ(r.out, "") << c.path << ": refused before the port is opened";
        }
    }
}

// A read error in the middle of a file, made by the platform's file layer
// (a disk that fails on demand is hard to come by): the file is refused
// whole, before the port is opened, and the flash is not touched.
class ReadError : public HostTest {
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
        file_fail_after(0);
        HostTest::TearDown();
    }
};

TEST_F(ReadError, InTheMiddleOfAFileRefusesTheWholeFile)
{
    TempHex hex(40 * 16);  // 40 records of 16 bytes, one a line
    file_fail_after(21);   // lines 1 to 20 read, line 21 fails
    args({"/D", "/P" + hex.path()});
    EXPECT_EQ(run(), 2) << out << err;
    EXPECT_NE(err.find("avrload: " + hex.path() + ": line 21: read error; the file is refused, nothing of it is sent"),
              std::string::npos)
        << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(sim_debug_target(), nullptr) << "the simulated target was opened";
}

// A gigabyte of valid records (the same 16 KB again and again): the loader
// keeps one line and one image, so memory stays where a small file leaves
// it. Behind the label slow (the suite name is filtered on).
TEST(HugeFile, AGigabyteOfRecordsLoadsInBoundedMemory)
{
    char dir[] = "/tmp/avrload-huge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/huge.hex";
    std::vector<uint8_t> image(0x4000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    const std::string block = sim::flash_hex_text(image);
    const std::string body = block.substr(0, block.rfind(":00000001FF"));  // the end record once, at the end
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t written = 0; written < (size_t(1) << 30); written += body.size()) out << body;
        out << ":00000001FF\n";
        ASSERT_TRUE(out.good());
    }
    TerminalRun run(avrload, {"/D", "/P" + path, "/V" + path}, false);
    const Finished f = run.wait(240000);
    std::remove(path.c_str());
    rmdir(dir);

    EXPECT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_NE(f.out.find(": 0000 - 0000"), std::string::npos);
    EXPECT_NE(f.out.find("3FFF successful\nVerify "), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("3FFF successful\nCRC: o.k.\n"), std::string::npos) << f.out;
    // A small run of avrload takes a few megabytes; a file kept in memory
    // would take a gigabyte.
    EXPECT_LT(f.max_rss_kb, 64 * 1024) << f.max_rss_kb << " KB";
}

}  // namespace
