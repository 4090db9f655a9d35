// A HEX file is sent whole or not at all: files that must send nothing,
// looked at on the wire. A broken file is refused before the port is opened;
// one that does not fit the target, or a target that did not tell its sizes,
// is refused after the queries, and not a byte follows them.
#include "eco/bootloader_peer.h"
#include "harness.h"

#include "image/image.h"
#include "results.h"

#include <unistd.h>

#include <fstream>

namespace {

class RefusedFile : public HostTest {
protected:
    std::string file(const std::string& content)
    {
        path_ = ::testing::TempDir() + std::to_string(getpid()) + "_refused.hex";
        std::ofstream(path_, std::ios::binary) << content;
        return path_;
    }
    void TearDown() override
    {
        if (!path_.empty()) unlink(path_.c_str());
        HostTest::TearDown();
    }
    std::string path_;
};

const std::string R0 = ":0100000011EE\n";  // 11 at 0000
const std::string R1 = ":0100100022CD\n";  // 22 at 0010

// What the host sends up to and including the flash-size query.
std::string through_queries(const std::vector<uint8_t>& sent)
{
    const std::vector<uint8_t> last = {0xA6, 0x03};
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        if (sent[i] == last[0] && sent[i + 1] == last[1]) return hex_text({sent.begin(), sent.begin() + i + 2});
    return "";
}

TEST_F(RefusedFile, BrokenFilesSendNothingAtAll)
{
    const struct {
        const char* what;
        std::string content;
        const char* said;
    } cases[] = {
        {"empty", "", "holds no data to program"},
        {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + R0, "holds no data to program"},
        {"a leading blank", " " + R0, "holds no data to program"},
        {"only an end record", ":00000001FF\n", "holds no data to program"},
        {"random bytes", std::string("\x01\x7F\xFEzz\n", 6), "holds no data to program"},
        {"a bad line in the middle", R0 + "garbage\n" + R1, "line 2: not a well-formed record, and records follow"},
        {"a blank line in the middle", R0 + "\n" + R1, "line 2: a blank line, and records follow"},
        {"a wrong checksum", R0 + ":0100100022CC\n", "line 2: wrong checksum CC (CD expected)"},
        {"a missing checksum", R0 + ":0100100022\n", "line 2: data record without a checksum"},
        {"an extended address", ":020000040001F9\n" + R0, "extended linear address 0001 is not supported"},
    };
    for (const auto& c : cases) {
        for (const char* letter : {"/P", "/V"}) {
            SetUp();
            ScriptPeer& line = peer();
            BootloaderPeer target(line);
            args({letter + file(c.content)});
            EXPECT_EQ(run(), EXIT_INPUT) << c.what;
            EXPECT_EQ(out, "") << c.what << ": nothing is opened";
            EXPECT_NE(err.find(c.said), std::string::npos) << c.what << ": " << err;
            EXPECT_NE(err.find("the file is refused, nothing of it is sent"), std::string::npos) << err;
            EXPECT_TRUE(line.sent().empty()) << c.what << ": " << hex_text(line.sent_bytes());
            TearDown();
        }
    }
}

// The bootloader offers 7168 bytes (1C00).
TEST_F(RefusedFile, WhatTheTargetCannotTakeSendsNothingAfterTheQueries)
{
    const std::string fits = ":01000000"
                             "11"
                             "EE\n"
                             ":011BFF0022C3\n";         // 0000 and 1BFF, the last byte offered
    const std::string beyond = R0 + ":011C000033B0\n";  // 1C00, one byte too far
    const struct {
        const char* what;
        std::string content;
        const char* letter;
        int silent_query;  // the query the target leaves unanswered, -1 none
        const char* said;  // nullptr: the transfer goes ahead
    } cases[] = {
        {"the last byte offered", fits, "/P", -1, nullptr},
        {"one byte beyond", beyond, "/P", -1,
         "the image reaches address 1C00, beyond the 7168 bytes (0000-1BFF) the bootloader offers"},
        {"beyond, verified only", beyond, "/V", -1, nullptr},
        {"no block size", R0, "/P", 1, "the bootloader did not tell its block size"},
        {"no flash size", R0, "/V", 3, "the bootloader did not tell its flash size"},
    };
    for (const auto& c : cases) {
        SetUp();
        ScriptPeer& line = peer();
        BootloaderPeer target(line);
        target.unanswered = c.silent_query;
        args({c.letter + file(c.content)});
        const int status = run();
        const std::vector<uint8_t> sent = line.sent_bytes();
        const std::string queries = through_queries(sent);
        ASSERT_FALSE(queries.empty()) << c.what;
        if (c.said) {
            EXPECT_EQ(status, EXIT_INPUT) << c.what;
            EXPECT_NE(err.find(c.said), std::string::npos) << c.what << ": " << err;
            EXPECT_NE(err.find("; nothing is sent"), std::string::npos) << err;
            EXPECT_EQ(hex_text(sent), queries) << c.what << ": a byte after the queries";
            EXPECT_EQ(out.find("Program "), std::string::npos) << out;
        } else {
            EXPECT_GT(sent.size(), (queries.size() + 1) / 3) << c.what;
            EXPECT_NE(out.find(" successful\n"), std::string::npos) << c.what << ": " << out << err;
        }
        TearDown();
    }
}

}  // namespace
