// --bootloader: the one table of parts against the firmware build (the parts
// it knows, their flash, the boot section it links to and checks the images
// against), the simulated chip's reading of the fuses, the firmware README's
// table and the manual's list.
#include "harness.h"

#include "control/bootloaders.h"
#include "testkit/ihex.h"
#include "tools/simchip/fuses.h"

#include "text_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::vector<const BootloaderPart*> table()
{
    std::vector<const BootloaderPart*> rows;
    for (size_t i = 0; bootloader_part(i); ++i) rows.push_back(bootloader_part(i));
    return rows;
}

std::string summary(const BootloaderPart& part)
{
    char text[300];
    bootloader_summary(part, text, sizeof text);
    return text;
}

// The byte counts firmware/CMakeLists.txt sets per part as set(<what>_<mcu> N):
// "flash" for every part it has a layout for, "tiny_boot" where the small
// bootloader takes a size of its own there.
std::map<std::string, uint32_t> firmware_sizes(const std::string& what)
{
    const std::string cmake = read_all(std::string(AVRLOAD_SOURCE_DIR) + "/firmware/CMakeLists.txt");
    std::map<std::string, uint32_t> sizes;
    const std::regex row("set\\(" + what + R"(_(\w+) (\d+)\))");
    for (std::sregex_iterator it(cmake.begin(), cmake.end(), row), end; it != end; ++it)
        sizes[(*it)[1]] = uint32_t(std::stoul((*it)[2]));
    return sizes;
}

TEST(BootloaderTable, HoldsThePartsTheFirmwareBuildKnows)
{
    const std::map<std::string, uint32_t> firmware = firmware_sizes("flash");
    ASSERT_GE(firmware.size(), 3u);
    EXPECT_EQ(table().size(), firmware.size());
    EXPECT_EQ(AVRLOAD_BOOT_SIZE, BOOTLOADER_SECTION_BYTES) << "the table's fuses are for the images' boot section";
    for (const BootloaderPart* part : table()) {
        SCOPED_TRACE(part->mcu);
        ASSERT_EQ(firmware.count(part->mcu), 1u) << "no firmware build for this row";
        EXPECT_EQ(part->flash_size, firmware.at(part->mcu));
        if (part->bootsz_fuse == FUSE_NONE) {
            // the small bootloader (AVRLOAD_TINY_BOOT_SIZE, or the part's own
            // tiny_boot_<mcu>) and the page below it with the vectors
            const std::map<std::string, uint32_t> own = firmware_sizes("tiny_boot");
            const uint32_t boot = own.count(part->mcu) ? own.at(part->mcu) : uint32_t(AVRLOAD_TINY_BOOT_SIZE);
            EXPECT_EQ(bootloader_start(*part), part->flash_size - boot - part->page_size);
            continue;
        }
        // The build links the image to flash - AVRLOAD_BOOT_SIZE; the fuses must start the section there.
        EXPECT_EQ(bootloader_start(*part), part->flash_size - BOOTLOADER_SECTION_BYTES);
    }
}

// The simulated chip decodes fuses as the datasheets do, and its defaults are
// those of the firmware README: the table's bytes must mean the same to it.
TEST(BootloaderTable, TheFusesMeanTheSameToTheSimulatedChip)
{
    for (const BootloaderPart* part : table()) {
        SCOPED_TRACE(part->mcu);
        const PartLayout* layout = find_part(part->mcu);
        ASSERT_NE(layout, nullptr) << "the simulated chip does not know this part";
        EXPECT_EQ(layout->flash_size, part->flash_size);
        if (part->bootsz_fuse == FUSE_NONE) {
            // no boot section: nothing of BOOTSZ to compare, but the chip's
            // defaults are the table's all the same
            const Fuses readme = default_fuses(*layout, 0, false);
            EXPECT_EQ(readme.low, part->fuse[FUSE_LOW]);
            EXPECT_EQ(readme.high, part->fuse[FUSE_HIGH]);
            EXPECT_EQ(readme.extended, part->fuse[FUSE_EXTENDED]);
            EXPECT_EQ(readme.lock, part->lock);
            continue;
        }
        for (unsigned code = 0; code < 4; ++code) EXPECT_EQ(layout->boot_words[code] * 2, part->largest_boot >> code);
        EXPECT_EQ(layout->bootsz_in_extended, part->bootsz_fuse == FUSE_EXTENDED);
        Fuses fuses;
        fuses.low = part->fuse[FUSE_LOW];
        fuses.high = part->fuse[FUSE_HIGH];
        fuses.extended = part->fuse[FUSE_EXTENDED];
        fuses.lock = part->lock;
        EXPECT_EQ(boot_section_start(*layout, fuses), bootloader_start(*part));
        EXPECT_TRUE(boot_reset(*layout, fuses));
        EXPECT_FALSE(watchdog_forced(*layout, fuses));
        EXPECT_FALSE(clock_divided(*layout, fuses));
        EXPECT_TRUE(spm_may_change(*layout, fuses, 0));
        EXPECT_FALSE(spm_may_change(*layout, fuses, bootloader_start(*part)));
        const Fuses readme = default_fuses(*layout, BOOTLOADER_SECTION_BYTES, true);
        EXPECT_EQ(readme.low, fuses.low);
        EXPECT_EQ(readme.high, fuses.high);
        EXPECT_EQ(readme.extended, fuses.extended);
        EXPECT_EQ(readme.lock, fuses.lock);
    }
}

// The recommended low fuse starts the chip without a delay after a reset,
// so that the password a host sends with its open lands. That is sound only
// where brown-out detection holds the chip in reset while the supply rises:
// every such row must have it on, read from the datasheets' bits here and
// not from the table's own description.
// The tinies read the low fuse with tables of their own (BODLEVEL sits in
// bits 3..1 of their high fuse, the ATtiny45 runs on its RC oscillator).
TEST(BootloaderTable, AStartWithoutDelayComesWithBrownOutDetection)
{
    for (const BootloaderPart* part : table()) {
        SCOPED_TRACE(part->mcu);
        const PartLayout* layout = find_part(part->mcu);
        ASSERT_NE(layout, nullptr);
        Fuses fuses;
        fuses.low = part->fuse[FUSE_LOW];
        fuses.high = part->fuse[FUSE_HIGH];
        fuses.extended = part->fuse[FUSE_EXTENDED];
        const bool tiny13 = (part->flags & PART_TINY13_FUSES) != 0;
        const bool rc = (part->flags & PART_RC_CLOCK) != 0 || tiny13;
        const double hz = tiny13 ? 9.6e6 : rc ? 8e6 : 16e6;
        EXPECT_LT(start_up_seconds(*layout, fuses, false, hz), 0.0001) << "a delay after every reset";
        EXPECT_LT(start_up_seconds(*layout, fuses, true, hz), 0.0011) << "16K clocks of 16 MHz at power-on";
        if (layout->older) {
            EXPECT_EQ(fuses.low & 0x40, 0) << "BODEN programmed";
            EXPECT_EQ(fuses.low & 0x80, 0) << "BODLEVEL 4.0 V";
        } else if (part->flags & PART_TINY_FUSES) {
            EXPECT_EQ(fuses.high >> 1 & 7, 4) << "BODLEVEL 4.3 V";
        } else if (tiny13) {
            EXPECT_EQ(fuses.high >> 1 & 3, 1) << "BODLEVEL 2.7 V: 9.6 MHz runs from 2.7 V up";
        } else if (rc) {
            ASSERT_LT(part->bod_fuse, part->fuse_count);
            EXPECT_EQ(part->fuse[part->bod_fuse] & 7, 5) << "BODLEVEL 2.7 V: 8 MHz runs from 2.7 V up";
        } else {
            ASSERT_LT(part->bod_fuse, part->fuse_count);
            EXPECT_EQ(part->fuse[part->bod_fuse] & 7, 4) << "BODLEVEL 4.3 V";
        }
        if (rc) {
            // the factory's SUT 10: 64 ms after every reset; 6 clocks of the
            // RC oscillator at power-on with SUT 00
            EXPECT_LT(start_up_seconds(*layout, fuses, true, hz), 0.00001) << "6 and 14 clocks at power-on";
            // (SUT is bits 3..2 of the ATtiny13's low fuse, 5..4 elsewhere)
            const int sut = tiny13 ? 2 : 4;
            fuses.low = static_cast<uint8_t>((fuses.low & ~(3 << sut)) | 2 << sut);
            EXPECT_NEAR(start_up_seconds(*layout, fuses, false, hz), 0.064, 0.0001);
            continue;
        }
        fuses.low |= 0x30;  // SUT 11, as an Uno comes: 65 ms after every reset
        EXPECT_NEAR(start_up_seconds(*layout, fuses, false, hz), 0.065, 0.0001);
    }
}

// The simulated tinies' own rows of the start-up time, from their
// datasheets' tables: the crystal as on the megas, the internal RC
// oscillators (and the ATtiny2313's watchdog oscillator and an external
// clock) 6 clocks at power-on and SUT's delay, the ATtiny45's 4 and 64 ms
// where the ATtiny2313 has 4.1 and 65 ms, and its low-frequency crystal.
TEST(BootloaderTable, TheTiniesStartUpAsTheirTablesSay)
{
    const struct Row {
        const char* mcu;
        uint8_t low;
        double hz;
        double reset_ms;      // after every reset, beyond its 14 clocks
        double power_clocks;  // more at power-on
    } rows[] = {
        {"attiny2313", 0xDF, 16e6, 0, 16384},    // crystal, SUT 01
        {"attiny2313", 0xFF, 16e6, 65, 16384},   // crystal, SUT 11
        {"attiny2313", 0xEF, 16e6, 4.1, 16384},  // crystal, SUT 10
        {"attiny2313", 0xCE, 16e6, 4.1, 258},    // ceramic resonator, SUT 00
        {"attiny2313", 0x64, 8e6, 65, 6},        // the factory's: 8 MHz RC, SUT 10
        {"attiny2313", 0xC4, 8e6, 0, 6},         // 8 MHz RC, SUT 00
        {"attiny2313", 0xD2, 4e6, 4.1, 6},       // 4 MHz RC, SUT 01
        {"attiny2313", 0xE0, 16e6, 65, 6},       // external clock, SUT 10
        {"attiny45", 0x62, 8e6, 64, 6},          // the factory's: 8 MHz RC, SUT 10
        {"attiny45", 0xC2, 8e6, 0, 6},           // 8 MHz RC, SUT 00
        {"attiny45", 0xD2, 8e6, 4, 6},           // 8 MHz RC, SUT 01
        {"attiny45", 0xFF, 16e6, 64, 16384},     // crystal, SUT 11
        {"attiny45", 0xDF, 16e6, 0, 16384},      // crystal, SUT 01
        {"attiny45", 0xE6, 32768, 64, 32768},    // low-frequency crystal, SUT 10
        {"attiny45", 0xC6, 32768, 4, 1024},      // low-frequency crystal, SUT 00
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mcu) + " low fuse " + std::to_string(row.low));
        const PartLayout* layout = find_part(row.mcu);
        ASSERT_NE(layout, nullptr);
        Fuses fuses;
        fuses.low = row.low;
        const double reset = 14 / row.hz + row.reset_ms / 1000;
        EXPECT_NEAR(start_up_seconds(*layout, fuses, false, row.hz), reset, 1e-7);
        EXPECT_NEAR(start_up_seconds(*layout, fuses, true, row.hz), reset + row.power_clocks / row.hz, 1e-7);
    }
}

// The images built here (with avr-gcc) start at the boot section and fit it.
TEST(BootloaderTable, TheBuiltImagesSitInTheBootSection)
{
    int built = 0;
    for (const BootloaderPart* part : table()) {
        const std::string hex = std::string(AVRLOAD_BUILD_DIR) + "/firmware/bootloader-" + part->mcu + ".hex";
        struct stat st {};
        if (stat(hex.c_str(), &st) != 0) continue;
        ++built;
        SCOPED_TRACE(hex);
        HexImage image;
        std::string error;
        ASSERT_TRUE(read_hex_file(hex, 0x20000, image, error)) << error;
        EXPECT_LT(image.highest, part->flash_size);
        if (part->bootsz_fuse == FUSE_NONE) {
            // page 0 is the bootloader's; the vectors' page stays for the application to fill
            EXPECT_EQ(image.lowest, 0u);
            for (uint32_t a = part->page_size; a < bootloader_start(*part) + part->page_size; a++)
                ASSERT_FALSE(image.written[a]) << a;
            continue;
        }
        EXPECT_EQ(image.lowest, bootloader_start(*part));
    }
    if (built == 0) GTEST_SKIP() << "no bootloader image built (avr-gcc missing)";
}

// The firmware README's table: one row per part, the same figures.
TEST(BootloaderTable, TheFirmwareReadmeShowsTheSameRows)
{
    const std::string readme = read_all(std::string(AVRLOAD_SOURCE_DIR) + "/firmware/README.md");
    const size_t head = readme.find("| part | boot section (2 KB) |");
    ASSERT_NE(head, std::string::npos);
    const std::string rows = readme.substr(head, readme.find("\n\n", head) - head);
    size_t count = 0;
    for (size_t at = 0; (at = rows.find("\n| AT", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, table().size()) << rows;
    for (const BootloaderPart* part : table()) {
        char row[200], extended[8] = "-";
        const std::string text = summary(*part);
        if (part->fuse_count > FUSE_EXTENDED) snprintf(extended, sizeof extended, "0x%02X", unsigned(part->fuse[2]));
        snprintf(row, sizeof row, "\n| %s | 0x%04X | %u bytes | %u bytes | 0x%02X | 0x%02X | %s | 0x%02X |",
                 text.substr(0, text.find(',')).c_str(), unsigned(bootloader_start(*part)),
                 unsigned(bootloader_start(*part)), unsigned(part->page_size), unsigned(part->fuse[0]),
                 unsigned(part->fuse[1]), extended, unsigned(part->lock));
        EXPECT_NE(rows.find(row), std::string::npos) << "firmware/README.md lacks the row" << row << "\n" << rows;
    }
}

// A row of a part without a boot section, or with two fuse bytes, takes one
// line too: its summary says where the bootloader sits and leaves out the
// byte the part does not have.
TEST(BootloaderTable, ARowWithoutBootSectionOrExtendedFuseIsSummedUp)
{
    const BootloaderPart top = {"attiny2313", "t2313",   0x1E910A,  2048,
                                32,           512,       3,         {0xFF, 0xDB, 0xFE},
                                0xFF,         FUSE_NONE, FUSE_HIGH, PART_CKDIV8 | PART_SELFPRGEN};
    EXPECT_EQ(bootloader_start(top), 1536u);
    EXPECT_EQ(summary(top), "ATtiny2313, top of flash 0x0600 (512 bytes), page 32 bytes; fuses low 0xFF, high 0xDB, "
                            "extended 0xFE, lock 0xFF");
    const BootloaderPart two = {"atmega8",          "m8", 0x1E9307,  8192,      64, 2048, 2,
                                {0xBF, 0xDA, 0xFF}, 0xEF, FUSE_HIGH, FUSE_NONE, 0};
    EXPECT_EQ(summary(two), "ATmega8, boot section 0x1C00 (1024 bytes), page 64 bytes; fuses low 0xBF, high 0xDA, "
                            "lock 0xEF");
}

class BootloaderOption : public HostTest {};

// The manual lists the parts with the same line --bootloader prints for each.
TEST_F(BootloaderOption, ListsThePartsAsTheManualDoes)
{
    const std::string manual = read_all(std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload.1");
    args({"--bootloader"});
    EXPECT_EQ(run(), 0);
    size_t items = 0;
    for (size_t at = 0; (at = manual.find(" bytes; fuses low 0x", at)) != std::string::npos; ++at) ++items;
    EXPECT_EQ(items, table().size());
    for (const BootloaderPart* part : table()) {
        const std::string line = summary(*part);
        EXPECT_NE(out.find(std::string(part->mcu) + " "), std::string::npos) << out;
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
        EXPECT_NE(manual.find(".B " + std::string(part->mcu) + "\n" + line + "\n"), std::string::npos)
            << "docs/avrload.1 lacks\n.B " << part->mcu << "\n"
            << line;
    }
    EXPECT_EQ(err, "");
}

// Each part by any of its names; the fuses and the three ISP commands, with
// the bytes of the table; nothing opened or sent.
TEST_F(BootloaderOption, PrintsWhatAPartNeedsAndTheIspCommands)
{
    for (const char* name : {"atmega328p", "ATmega328P", "m328p", "1e950f"}) {
        SCOPED_TRACE(name);
        ScriptPeer& line = peer();
        args({std::string("--bootloader=") + name});
        out.clear();
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(line.sent_bytes().empty());
        EXPECT_NE(out.find("ATmega328P (signature 1E950F)"), std::string::npos) << out;
        EXPECT_NE(out.find("Boot section: 0x7800 to 0x7FFF (2048 bytes); size available 30720 bytes"),
                  std::string::npos);
        EXPECT_NE(out.find("  hfuse 0xDA  BOOTSZ=01: a boot section of 2048 bytes from 0x7800; BOOTRST on"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("  lfuse 0xDF  external crystal of 8 MHz and more, started without a delay after a "
                           "reset (SUT=01: brown-out detection holds the chip in reset while the supply rises); "
                           "CKDIV8 off"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("  efuse 0xFC  brown-out reset at 4.3 V"), std::string::npos);
        EXPECT_NE(out.find("  lock  0xEF  BLB1 mode 2"), std::string::npos);
        const std::string writes = " -p m328p -e -U lfuse:w:0xDF:m -U hfuse:w:0xDA:m -U efuse:w:0xFC:m -U flash:w:";
        for (const char* programmer :
             {"avrdude -c usbasp", "avrdude -c avrisp -P /dev/ttyACM0 -b 19200", "avrdude -c avrisp2 -P usb"})
            EXPECT_NE(out.find(programmer + writes), std::string::npos) << programmer << "\n" << out;
        EXPECT_NE(out.find("bootloader-atmega328p.hex:i -U lock:w:0xEF:m\n"), std::string::npos);
    }
    // The ATmega168 keeps BOOTSZ in its extended fuse and BODLEVEL in its high one.
    args({"--bootloader=atmega168"});
    out.clear();
    EXPECT_EQ(run(), 0);
    EXPECT_NE(out.find("  hfuse 0xDC  brown-out reset at 4.3 V"), std::string::npos) << out;
    EXPECT_NE(out.find("  efuse 0xF8  BOOTSZ=00: a boot section of 2048 bytes from 0x3800; BOOTRST on"),
              std::string::npos)
        << out;
    // The older parts: two fuse bytes, CKOPT where the others have WDTON,
    // brown-out in the low fuse; JTAG on the ATmega16 and 32 only.
    for (const char* name : {"atmega8", "atmega16"}) {
        SCOPED_TRACE(name);
        args({std::string("--bootloader=") + name});
        out.clear();
        EXPECT_EQ(run(), 0);
        EXPECT_NE(out.find("  lfuse 0x1F  external crystal of 8 MHz and more, started without a delay after a "
                           "reset (SUT=01: brown-out detection holds the chip in reset while the supply rises); "
                           "brown-out reset at 4.0 V"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("hfuse 0xC8  BOOTSZ=00: a boot section of 2048 bytes from 0x"), std::string::npos) << out;
        EXPECT_NE(out.find("CKOPT on: the full-swing oscillator 16 MHz needs"), std::string::npos) << out;
        EXPECT_EQ(out.find("WDTON on"), std::string::npos) << out;
        EXPECT_EQ(out.find("efuse"), std::string::npos) << out;
        EXPECT_EQ(out.find("JTAG off") != std::string::npos, std::string(name) == "atmega16") << out;
    }
}

TEST_F(BootloaderOption, AnUnknownPartIsRefusedWithTheList)
{
    for (const char* name : {"attiny85", "atmega328", "x"}) {
        args({std::string("--bootloader=") + name});
        err.clear();
        EXPECT_EQ(run(), 2);
        EXPECT_NE(err.find("not built for that part; it is for atmega168, atmega328p, atmega644, atmega8, atmega16, "
                           "atmega32"),
                  std::string::npos)
            << err;
    }
}

}  // namespace
