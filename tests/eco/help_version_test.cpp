// --help, -h and --version, our additions for users of other command-line
// tools, next to the old /?.
#include "harness.h"
#include "pty.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string help_text =
    "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial port n = 1..4\n"
    "/PFname,Ename\t Perform Program\n/VFname,Ename\t Perform Verify\n/D\t\t Debug Mode\nPress any Key ! ";

class HelpVersion : public HostTest {};

TEST_F(HelpVersion, HelpFormsShowTheOldScreenAndTouchNoPort)
{
    ASSERT_EQ(help_text.size(), 180u);
    const std::vector<std::vector<std::string>> lines = {
        {"--help"}, {"-h"}, {"-H"}, {"/h"}, {"/C2", "-h", "/Pfile.hex"}, {"--version", "--help"}, {"-?"},
    };
    for (const auto& l : lines) {
        SetUp();
        args(l);
        ScriptPeer& line = peer();
        EXPECT_EQ(run(), 255) << l[0];
        EXPECT_EQ(out, help_text + "\n") << l[0];
        EXPECT_TRUE(line.sent().empty());
    }
}

TEST_F(HelpVersion, VersionIsPrintedAndTheProgramEndsWithZero)
{
    args({"/C2", "--version"});
    ScriptPeer& line = peer(0x2F8);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(out, std::string("avrload ") + AVRLOAD_VERSION + "\n");
    EXPECT_TRUE(line.sent().empty());
}

// Near misses are ordinary arguments, ignored as every unknown one is: the
// run goes on to the port.
TEST_F(HelpVersion, NearMissesAreNotHelpOrVersion)
{
    for (const char* a : {"--version2", "help", "--hel", "version"}) {
        SetUp();
        args({a});
        peer();
        keys_script_press(0, ' ');
        EXPECT_EQ(run(), 254) << a;
        EXPECT_EQ(out.compare(0, 9, "COM 1 at "), 0) << a;
    }
}

const std::string avrload = AVRLOAD_BINARY;

TEST(HelpVersionBinary, BothWorkInTheBuiltProgram)
{
    const Ran help = run_binary(avrload, {"--help"});
    EXPECT_EQ(help.status, 255);
    EXPECT_EQ(help.out, help_text + "\n");
    const Ran version = run_binary(avrload, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("avrload ") + AVRLOAD_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
