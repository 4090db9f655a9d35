// --help, -h and --version, our additions for users of other command-line
// tools, next to the old /?.
#include "control/control.h"
#include "harness.h"
#include "help_text.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class HelpVersion : public HostTest {};

TEST_F(HelpVersion, OnlyTheOldFormShowsTheOldScreen)
{
    // Pins the length of the expected text itself, since the comparison below would still pass if
    // the text and the program changed together.
    ASSERT_EQ(old_help_text.size(), 180u);
    // Only the first list spells out its type; the others are converted to it. The last one shows
    // that /? wins over a --help that follows it.
    for (const std::vector<std::string>& l : {std::vector<std::string>{"/?"}, {"-?"}, {"/C2", "/?", "--help"}}) {
        // gtest has called SetUp once for the whole test; calling it again gives each command line
        // a fresh start.
        SetUp();
        args(l);
        ScriptPeer& line = peer();
        EXPECT_EQ(run(), 255) << l[0];
        EXPECT_EQ(out, old_help_text + "\n") << l[0];
        EXPECT_TRUE(line.sent().empty());
    }
}

// --help is the whole usage: every row of the options table, the exit
// statuses, on stdout, status 0, no key awaited, no port touched.
TEST_F(HelpVersion, HelpFormsPrintTheFullUsageAndEndWithZero)
{
    // Case and the leading character make no difference to the short form, options around it are
    // not acted on, and --help wins over a --version before it.
    const std::vector<std::vector<std::string>> lines = {
        {"--help"}, {"-h"}, {"-H"}, {"/h"}, {"/C2", "-h", "/Pfile.hex"}, {"--version", "--help"},
    };
    for (const auto& l : lines) {
        SetUp();
        args(l);
        ScriptPeer& line = peer();
        EXPECT_EQ(run(), 0) << l[0];
        EXPECT_EQ(out.rfind("Usage: avrload ", 0), 0u) << l[0];
        // The line break and two blanks in front, and the blank behind, tie the match to the start
        // of a row, so an option merely mentioned in another row's text does not count.
        for (size_t i = 0; i < option_count; ++i)
            EXPECT_NE(out.find(std::string("\n  ") + options[i].usage + " "), std::string::npos) << options[i].usage;
        for (const char* status : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  128+n ", "\n  254 ", "\n  255 "})
            EXPECT_NE(out.find(status), std::string::npos) << status;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(line.sent().empty());
        // Stricter than the check above: a baud rate of 0 means the line was never even set up,
        // not only that nothing was sent.
        EXPECT_EQ(line.baud(), 0u);
    }
}

TEST_F(HelpVersion, VersionIsPrintedAndTheProgramEndsWithZero)
{
    args({"/C2", "--version"});
    // /C2 selects the second port, so the peer has to listen at 0x2F8 to notice a byte sent there.
    ScriptPeer& line = peer(0x2F8);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(out, std::string("avrload ") + AVRLOAD_VERSION + "\n");
    EXPECT_TRUE(line.sent().empty());
}

// Near misses are refused, saying where the options are, before the port
// is touched.
TEST_F(HelpVersion, NearMissesAreRefusedWithAPointerToHelp)
{
    // An option counts only as a whole word: one character more, one less, missing dashes or an
    // added value are each refused.
    for (const char* a : {"--version2", "help", "--hel", "version", "--help=all"}) {
        SetUp();
        args({a});
        ScriptPeer& line = peer();
        EXPECT_EQ(run(), 2) << a;
        EXPECT_EQ(out, "") << a;
        // Only the start of the message is fixed: the program's name and the argument as typed.
        // The wording behind it is free to change.
        EXPECT_EQ(err.rfind(std::string("avrload: ") + a + ": ", 0), 0u) << err;
        EXPECT_TRUE(line.sent().empty());
    }
}

const std::string avrload = AVRLOAD_BINARY;

// The tests above call run() inside the test process; this one starts the built executable and
// sees its real exit status and output.
TEST(HelpVersionBinary, BothWorkInTheBuiltProgram)
{
    const Ran help = run_binary(avrload, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: avrload ", 0), 0u) << help.out;
    const Ran old = run_binary(avrload, {"/?"});
    EXPECT_EQ(old.status, 255);
    EXPECT_EQ(old.out, old_help_text + "\n");
    const Ran version = run_binary(avrload, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("avrload ") + AVRLOAD_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
