// Damaged HEX files against our bootloader on the simulated chip, the flash
// compared afterwards: two records on one line and a file cut in the middle
// of its last line change nothing on the board, a file with CR-only line
// ends is programmed whole.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace fwtest;

namespace {

class HexIntake : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(bootloader_elf(part_328p()))) GTEST_SKIP() << "no bootloader built";
    }
};

// The example's text with LF line ends, whatever it was stored with.
std::string blink_text()
{
    const std::string text = read_text(example_hex("blink"));
    std::string lf;
    for (char c : text)
        if (c != '\r') lf += c;
    return lf;
}

std::string file_with(const std::string& name, const std::string& text)
{
    const std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The application section after the chip has stopped, against an image.
void expect_flash(SimChip& chip, const Image& image)
{
    ASSERT_EQ(chip.stop(), 0) << chip.errors();
    const auto flash = chip.flash();
    ASSERT_EQ(flash.size(), part_328p().flash_size);
    for (uint32_t a = 0; a < boot_start(part_328p()); a++)
        ASSERT_EQ(flash[a], a <= image.top ? image.bytes[a] : 0xFF) << "at address " << a;
}

TEST_F(HexIntake, DamagedFilesLeaveTheFlashAsItWas)
{
    const std::string blink = blink_text();
    std::string glued = blink;
    glued.erase(glued.find('\n', glued.size() / 2), 1);  // a line end lost in the middle
    std::string cut = blink.substr(0, blink.rfind(":00000001FF"));
    cut = cut.substr(0, cut.size() - 12);  // read while the compiler was still writing it
    const struct {
        const char* what;
        std::string text;
        const char* said;
    } cases[] = {
        {"two records on one line", glued, "text after the checksum (two records on one line?)"},
        {"cut in its last line", cut, "the file is refused, nothing of it is sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimChip chip(part_328p());
        const Finished first = run_avrload({"/S" + chip.pty(), "/P" + example_hex("hello")});
        ASSERT_EQ(first.status, 0) << first.out;
        const Finished damaged = run_avrload({"/S" + chip.pty(), "/P" + file_with("damaged.hex", c.text)});
        EXPECT_EQ(damaged.status, 2) << damaged.out;
        EXPECT_NE(damaged.out.find(c.said), std::string::npos) << damaged.out;
        EXPECT_EQ(damaged.out.find("Program "), std::string::npos) << damaged.out;
        expect_flash(chip, load_hex(example_hex("hello")));
    }
}

TEST_F(HexIntake, AFileWithCrOnlyLineEndsIsProgrammedWhole)
{
    std::string text = blink_text();
    for (char& c : text)
        if (c == '\n') c = '\r';
    SimChip chip(part_328p());
    const Finished run = run_avrload({"/S" + chip.pty(), "/P" + file_with("mac.hex", text)});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(" successful\n"), std::string::npos) << run.out;
    expect_flash(chip, load_hex(example_hex("blink")));
}

}  // namespace
