// The device names printed behind the signature.
#include "harness.h"

#include "link/link.h"
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class DeviceTable : public HostTest {
protected:
    // The Target line for a signature answer.
    std::string target_line(uint32_t signature)
    {
        SetUp();
        ScriptPeer& line = peer();
        line.reply_to({0xA6, 0x02},
                      {0xA8, 0x04, uint8_t(signature >> 16), uint8_t(signature >> 8), uint8_t(signature), 0xAA});
        port_base = 0x3F8;
        ::DeviceInfo info;
        show_device_info(&info);
        const size_t at = out.find("Target: ");
        if (at == std::string::npos) return out;
        return out.substr(at, out.find('\n', at) + 1 - at);
    }
};

// Signatures as the makers' datasheets publish them (manufacturer 0x1E, then
// the part's two bytes): a name that came out for the wrong signature, or a
// part lost from the table, shows here.
TEST_F(DeviceTable, PublishedSignaturesNameTheirParts)
{
    const struct {
        uint32_t signature;
        const char* name;
    } published[] = {
        {0x1E9007, "ATtiny13"},    {0x1E930B, "ATtiny85"},   {0x1E9307, "ATmega8"},     {0x1E9403, "ATmega16"},
        {0x1E9406, "ATmega168"},   {0x1E950F, "ATmega328P"}, {0x1E9516, "ATmega328PB"}, {0x1E9609, "ATmega644"},
        {0x1E9705, "ATmega1284P"}, {0x1E9801, "ATmega2560"}, {0x1E9587, "ATmega32U4"},  {0x1E9412, "ATtiny1634"},
    };
    for (const auto& p : published) {
        char expected[64];
        snprintf(expected, sizeof expected, "Target: %06X %s\n", unsigned(p.signature), p.name);
        EXPECT_EQ(target_line(p.signature), expected);
    }
}

// Every row of the tool's table is named by its own signature: a row shadowed
// by an earlier one with the same signature, or one that is not Atmel's,
// shows here.
TEST_F(DeviceTable, EveryRowIsReachedByItsSignature)
{
    int32_t signature = 0;
    const char* name = nullptr;
    size_t rows = 0;
    for (; device_table_row(rows, &signature, &name); ++rows) {
        EXPECT_EQ(signature >> 16, 0x1E) << name;
        EXPECT_EQ(std::string(name).substr(0, 2), "AT") << name;
        char expected[64];
        snprintf(expected, sizeof expected, "Target: %06X %s\n", unsigned(signature), name);
        EXPECT_EQ(target_line(uint32_t(signature)), expected);
    }
    EXPECT_GE(rows, 8u);  // at least the parts the tool has always named
}

// A signature in no row: its digits, the blank, and no name.
TEST_F(DeviceTable, AnUnknownSignatureKeepsItsBlankAndHasNoName)
{
    EXPECT_EQ(target_line(0x1E9999), "Target: 1E9999 \n");
    EXPECT_EQ(target_line(0x1F9307), "Target: 1F9307 \n");  // not Atmel's
    EXPECT_EQ(target_line(0x001E93), "Target: 001E93 \n");
}

}  // namespace
