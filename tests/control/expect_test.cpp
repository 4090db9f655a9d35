// --expect=PART: a target with another signature is refused with status 3
// and both parts named, and nothing follows the device queries on the line.
#include "eco/bootloader_peer.h"
#include "harness.h"

#include "testkit/ihex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

class Expect : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        char name[] = "/tmp/avrload-expect-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const std::string text = testkit::ihex_data(0, data, sizeof data) + testkit::ihex_end();
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        hex = name;
    }
    void TearDown() override
    {
        unlink(hex.c_str());
        HostTest::TearDown();
    }
    std::string hex;
};

// The bytes of the wake-up and the queries: every byte up to the end of the
// flash size query (A6 03), the last of them.
size_t end_of_queries(const std::vector<uint8_t>& sent)
{
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        if (sent[i] == 0xA6 && sent[i + 1] == 0x03) return i + 2;
    return std::string::npos;
}

TEST_F(Expect, TheExpectedPartRunsAndAnotherIsRefusedUntouched)
{
    const struct {
        const char* expect;
        uint32_t signature;
        int status;
        const char* said;
    } cases[] = {
        {"ATmega328P", 0x1E950F, 0, ""},
        {"atmega328p", 0x1E950F, 0, ""},
        {"1E950F", 0x1E950F, 0, ""},
        {"0x1e950f", 0x1E950F, 0, ""},
        {"ATmega328P", 0x1E9406, 3,
         "avrload: --expect=ATmega328P: the target is 1E9406 ATmega168, not the expected 1E950F ATmega328P; nothing is "
         "sent to it\n"},
        {"1E9406", 0x1E950F, 3,
         "avrload: --expect=1E9406: the target is 1E950F ATmega328P, not the expected 1E9406 ATmega168; nothing is "
         "sent to it\n"},
        {"ATmega644", 0x1E9999, 3,
         "avrload: --expect=ATmega644: the target is 1E9999 (a part avrload does not name), not the expected 1E9609 "
         "ATmega644; nothing is sent to it\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        args({std::string("--expect=") + c.expect, "/P" + hex, "/V" + hex});
        ScriptPeer& line = peer();
        BootloaderPeer target(line, 64, c.signature);
        EXPECT_EQ(run(), c.status) << c.expect << "\n" << err;
        EXPECT_EQ(err, c.said) << c.expect;
        const std::vector<uint8_t> sent = line.sent_bytes();
        const size_t queries = end_of_queries(sent);
        ASSERT_NE(queries, std::string::npos) << c.expect;
        if (c.status != 0) {
            EXPECT_EQ(sent.size(), queries) << c.expect << ": sent after the queries: " << hex_text(sent);
            EXPECT_EQ(out.find("Program"), std::string::npos) << out;
            EXPECT_TRUE(target.flash.empty());
        } else {
            EXPECT_NE(out.find("CRC: o.k."), std::string::npos) << out;
        }
        TearDown();
    }
}

TEST_F(Expect, ATargetThatDoesNotTellItsSignatureIsRefused)
{
    args({"--expect=ATmega328P", "/P" + hex});
    ScriptPeer& line = peer();
    BootloaderPeer target(line, 64, 0x1E950F);
    target.unanswered = 2;
    EXPECT_EQ(run(), 3);
    EXPECT_NE(err.find("the target did not tell its signature, so it cannot be the expected 1E950F ATmega328P"),
              std::string::npos)
        << err;
    EXPECT_TRUE(target.flash.empty());
}

// A name no part has, or a signature that is not six hex digits, is refused
// before the port is opened.
TEST_F(Expect, AValueThatNamesNoPartIsRefusedBeforeAnythingIsOpened)
{
    for (const char* value : {"ATmega999", "1E95", "1E950G", "", "0x"}) {
        SetUp();
        args({std::string("--expect=") + value});
        ScriptPeer& line = peer();
        EXPECT_EQ(run(), 2) << value;
        EXPECT_NE(err.find("names no part"), std::string::npos) << value << err;
        EXPECT_TRUE(line.sent().empty());
        EXPECT_EQ(out, "");
    }
}

}  // namespace
