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
        show_device_info();
        const size_t at = out.find("Target: ");
        if (at == std::string::npos) return out;
        return out.substr(at, out.find('\n', at) + 1 - at);
    }
};

// Every row, as the datasheets give the signatures. A name that came out for
// the wrong signature, or a row shadowed by an earlier one with the same
// signature, shows here.
TEST_F(DeviceTable, EachPartIsNamedByItsSignature)
{
    const struct {
        uint32_t signature;
        const char* name;
    } parts[] = {
        // the eight rows the tool has always had
        {0x1E9007, "ATtiny13"}, {0x1E910A, "ATtiny2313"}, {0x1E9206, "ATtiny45"}, {0x1E9307, "ATmega8"},
        {0x1E9403, "ATmega16"}, {0x1E9406, "ATmega168"}, {0x1E9502, "ATmega32"}, {0x1E9609, "ATmega644"},
        // ATmega48/88/168/328
        {0x1E9205, "ATmega48"}, {0x1E920A, "ATmega48P"}, {0x1E9210, "ATmega48PB"}, {0x1E930A, "ATmega88"},
        {0x1E930F, "ATmega88P"}, {0x1E9316, "ATmega88PB"}, {0x1E940B, "ATmega168P"}, {0x1E9415, "ATmega168PB"},
        {0x1E9514, "ATmega328"}, {0x1E950F, "ATmega328P"}, {0x1E9516, "ATmega328PB"},
        // ATmega164/324/644/1284
        {0x1E940F, "ATmega164A"}, {0x1E940A, "ATmega164P"}, {0x1E9515, "ATmega324A"}, {0x1E9508, "ATmega324P"},
        {0x1E9511, "ATmega324PA"}, {0x1E9517, "ATmega324PB"}, {0x1E960A, "ATmega644P"}, {0x1E9706, "ATmega1284"},
        {0x1E9705, "ATmega1284P"},
        // older parts
        {0x1E9306, "ATmega8515"}, {0x1E9308, "ATmega8535"}, {0x1E9404, "ATmega162"}, {0x1E9602, "ATmega64"},
        {0x1E9702, "ATmega128"},
        // ATmega640/1280/1281/2560/2561
        {0x1E9608, "ATmega640"}, {0x1E9703, "ATmega1280"}, {0x1E9704, "ATmega1281"}, {0x1E9801, "ATmega2560"},
        {0x1E9802, "ATmega2561"},
        {0x1E9587, "ATmega32U4"},
        // ATtiny
        {0x1E910B, "ATtiny24"}, {0x1E9207, "ATtiny44"}, {0x1E930C, "ATtiny84"}, {0x1E9108, "ATtiny25"},
        {0x1E930B, "ATtiny85"}, {0x1E910C, "ATtiny261"}, {0x1E9208, "ATtiny461"}, {0x1E930D, "ATtiny861"},
        {0x1E920D, "ATtiny4313"}, {0x1E9215, "ATtiny441"}, {0x1E9315, "ATtiny841"}, {0x1E9412, "ATtiny1634"},
    };
    for (const auto& p : parts) {
        char expected[64];
        snprintf(expected, sizeof expected, "Target: %06X %s\n", unsigned(p.signature), p.name);
        EXPECT_EQ(target_line(p.signature), expected);
    }
}

// A signature in no row: its digits, the blank, and no name.
TEST_F(DeviceTable, AnUnknownSignatureKeepsItsBlankAndHasNoName)
{
    EXPECT_EQ(target_line(0x1E9999), "Target: 1E9999 \n");
    EXPECT_EQ(target_line(0x1F9307), "Target: 1F9307 \n");  // not Atmel's
    EXPECT_EQ(target_line(0x001E93), "Target: 001E93 \n");
}

}  // namespace
