// The flash as a file: what avrload-sim saves and loads.
#include "flash_file.h"
#include "sim_bench.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

// Reads the bytes unchanged, line ends included. A file that cannot be opened gives an empty
// string.
std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(SimFlashFile, ErasedFlashIsOnlyTheEndRecord)
{
    TempFiles temp;
    EXPECT_EQ(sim::flash_hex_text(std::vector<uint8_t>(32768, 0xFF)), ":00000001FF\n");
}

TEST(SimFlashFile, HexLeavesOutErasedLinesAndChecksumsEveryRecord)
{
    TempFiles temp;
    std::vector<uint8_t> flash(64, 0xFF);
    flash[0x21] = 0x00;
    // Of the four lines of 16 bytes only the one at 0020 holds something other than FF, and it is
    // written whole. Length, address and data add up to 21 in the low byte, so the checksum is DF.
    EXPECT_EQ(sim::flash_hex_text(flash), ":10002000FF00FFFFFFFFFFFFFFFFFFFFFFFFFFFFDF\n"
                                          ":00000001FF\n");
}

TEST(SimFlashFile, HexAndBinaryRoundTrip)
{
    TempFiles temp;
    // 128 KB reach past 64 KB: extended linear address records.
    std::vector<uint8_t> flash(131072, 0xFF);
    // Steps of 97 are longer than a line of 16 bytes, so the file has both written and omitted
    // lines, on both sides of 64 KB.
    for (size_t i = 0; i < flash.size(); i += 97) flash[i] = uint8_t(i >> 3);
    // The ending chooses the format whatever its case; the size checked below shows that .BIN was
    // written as binary.
    for (const char* name : {"sim_flash.hex", "sim_flash.BIN"}) {
        const std::string path = temp(name);
        std::string error;
        ASSERT_TRUE(sim::flash_save(path, flash, &error)) << error;
        std::vector<uint8_t> back(flash.size(), 0xFF);
        ASSERT_TRUE(sim::flash_load(path, &back, &error)) << error;
        EXPECT_EQ(back, flash) << name;
    }
    EXPECT_NE(read_file(temp("sim_flash.hex")).find(":020000040001F9\n"), std::string::npos);
    EXPECT_EQ(read_file(temp("sim_flash.BIN")).size(), 131072u);
}

TEST(SimFlashFile, BadFilesAreRefusedAndLeaveTheFlashAlone)
{
    TempFiles temp;
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {":0400100011223344E2\n", "line 1: checksum"},
        {":00000001FF\n", ""},  // fine: nothing loaded
        {":040010001122334442\nxyz\n", "line 2: not an Intel HEX record"},
        {":04001000112233\n", "not an Intel HEX record"},
        {":04FFFE001122334455\n", "beyond the end of the flash"},
    };
    for (const auto& c : cases) {
        const std::string path = temp("sim_bad.hex");
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // it is loaded.
        std::ofstream(path) << c.text;
        std::vector<uint8_t> flash(256, 0x77);
        std::string error;
        const bool ok = sim::flash_load(path, &flash, &error);
        // An empty says marks the one case that must load.
        EXPECT_EQ(ok, *c.says == 0) << c.text;
        if (!ok) {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            // In the third case a good record comes before the bad line, and even its four bytes
            // must not reach the flash.
            EXPECT_EQ(flash, std::vector<uint8_t>(256, 0x77)) << c.text;
        }
    }
    std::vector<uint8_t> small(4);
    std::string error;
    // Five bytes for a flash of four.
    std::ofstream(temp("sim_big.bin")) << "12345";
    EXPECT_FALSE(sim::flash_load(temp("sim_big.bin"), &small, &error));
    EXPECT_NE(error.find("do not fit"), std::string::npos) << error;
    EXPECT_FALSE(sim::flash_load(temp("sim_none.hex"), &small, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(SimFlashFile, FailedSaveSaysWhyAndLeavesNoPart)
{
    TempFiles temp;
    std::string error;
    EXPECT_FALSE(sim::flash_save("/nonexistent/dir/flash.hex", {1, 2}, &error));
    EXPECT_NE(error.find("/nonexistent/dir/flash.hex"), std::string::npos) << error;
    struct stat st {};
    EXPECT_NE(stat("/nonexistent/dir/flash.hex.part", &st), 0);
}

}  // namespace
