// The option lookup and the help screen.
#include "harness.h"
#include "help_text.h"

#include "control/control.h"
#include "results.h"

#include <climits>
#include <cstring>

namespace {

// Tests find_option, which searches the stored arguments for a letter and converts what follows it
// according to the option kind, and then the help screen through whole runs. The lookups are
// called directly with a destination preset to a known value, so a test can tell a value that was
// stored from one left alone. A string that does not fit also sets the shared option_refused flag,
// and a full run then ends before the port is touched.
class Options : public HostTest {};

// found is the return value of the lookup. With 0 the destination must still hold its starting 1.
struct IntCase {
    std::vector<std::string> args;
    char letter;
    int16_t found;
    int16_t value;  // the destination afterwards (starts at 1)
};

TEST_F(Options, NumbersTakeTheFirstCandidateThatConverts)
{
    // A candidate without a number is skipped, so /C followed by /C3 gives 3, but the first that
    // converts wins, so /C3 before /C2 also gives 3. Digits count up to the first other character
    // (/C2x is 2), and a number in the next word is not picked up.
    const IntCase cases[] = {
        {{"-c2"}, 'C', 1, 2},
        {{"/c2"}, 'C', 1, 2},
        {{"-C2"}, 'C', 1, 2},
        {{"/C2"}, 'C', 1, 2},
        {{"/C3", "/C2"}, 'C', 1, 3},
        {{"/C", "/C3"}, 'C', 1, 3},
        {{"/Cx", "/C3"}, 'C', 1, 3},
        {{"/Cx"}, 'C', 0, 1},
        {{"/C2x"}, 'C', 1, 2},
        {{"/C2/D"}, 'C', 1, 2},
        {{"/C", "2"}, 'C', 0, 1},
        {{"/C  +4"}, 'C', 1, 4},
        {{"/C-1"}, 'C', 1, -1},
        {{"/C+"}, 'C', 0, 1},
        {{"/C99999"}, 'C', 1, INT16_MAX},  // saturates instead of wrapping
        {{"/C-99999"}, 'C', 1, INT16_MIN},
        {{"C2", "-", "/"}, 'C', 0, 1},
        {{"/X5"}, 'C', 0, 1},
    };
    for (const IntCase& c : cases) {
        args(c.args);
        int16_t value = 1;
        EXPECT_EQ(find_option(OPT_INT, c.letter, &value), c.found) << c.args[0];
        EXPECT_EQ(value, c.value) << c.args[0];
    }
}

TEST_F(Options, LongsStoreTheirBits)
{
    const struct {
        std::vector<std::string> args;
        int16_t found;
        int32_t value;
    } cases[] = {
        {{"/B9600baud"}, 1, 9600}, {{"/Baud=9600"}, 0, 7},           {{"/Baud=9600", "-b300"}, 1, 300},
        {{"/B-300"}, 1, -300},     {{"/B4294967296"}, 1, INT32_MAX},
    };
    for (const auto& c : cases) {
        args(c.args);
        int32_t value = 7;
        EXPECT_EQ(find_option(OPT_LONG, 'B', &value), c.found) << c.args[0];
        EXPECT_EQ(value, c.value) << c.args[0];
    }
}

TEST_F(Options, SwitchesAndStringsTakeTheFirstCandidate)
{
    // A switch ignores what follows its letter, so /D- still counts as on, and it needs no
    // destination. A string is taken whole, comma included.
    args({"name.hex", "/D-", "/Pa.hex,b.hex", "/Pother.hex"});
    EXPECT_EQ(find_option(OPT_SWITCH, 'd', nullptr), 1);
    char name[130] = "unchanged";
    EXPECT_EQ(find_option(OPT_STRING, 'P', name, sizeof name), 1);
    EXPECT_STREQ(name, "a.hex,b.hex");

    // Unlike a number, a string option takes its first candidate even when bare: /P counts as
    // found, and name.hex in the next word is not used.
    args({"/P", "name.hex"});
    strcpy(name, "unchanged");
    EXPECT_EQ(find_option(OPT_STRING, 'P', name, sizeof name), 1);
    EXPECT_STREQ(name, "");

    args({"/Dxyz"});
    EXPECT_EQ(find_option(OPT_SWITCH, 'D', nullptr), 1);
    EXPECT_EQ(find_option(OPT_SWITCH, 'P', nullptr), 0);
}

TEST_F(Options, AStringThatDoesNotFitIsRefusedNotCut)
{
    char name[8] = "keep";
    args({"/P12345678", "/Pshort"});
    EXPECT_EQ(find_option(OPT_STRING, 'P', name, sizeof name), 0);
    EXPECT_STREQ(name, "keep");
    EXPECT_NE(err.find("/P"), std::string::npos) << err;

    args({"/P1234567"});
    EXPECT_EQ(find_option(OPT_STRING, 'P', name, sizeof name), 1);
    EXPECT_STREQ(name, "1234567");
}

TEST_F(Options, TooLongStringOptionsEndTheRunBeforeThePortIsTouched)
{
    for (char letter : {'P', 'V', 'I', 'S'}) {
        args({std::string("/") + letter + std::string(100000, 'x')});
        ScriptPeer& p = peer();
        // SetUp is not repeated in this loop, so the captured output is emptied before each run.
        out.clear();
        EXPECT_EQ(run(), EXIT_INPUT) << letter;
        EXPECT_EQ(out, "") << letter;
        EXPECT_TRUE(p.sent().empty());
    }
}

TEST_F(Options, HelpScreenEndsTheRunWith255)
{
    // Guards the reference text itself, since the comparisons below are only as good as it is.
    ASSERT_EQ(old_help_text.size(), 180u);
    // /? wins wherever it stands, even behind /C2 and /Pfile.hex, and with extra characters after
    // it. The output must be the help text alone, with no port line.
    for (const std::vector<std::string>& a :
         {std::vector<std::string>{"/?"}, {"-?"}, {"/?x"}, {"/C2", "/Pfile.hex", "/?"}}) {
        ScriptPeer& p = peer();
        args(a);
        keys_script_press(tick_us(3), 'q');
        out.clear();
        EXPECT_EQ(run(), EXIT_HELP);
        EXPECT_EQ(out, old_help_text + "\n");
        EXPECT_TRUE(p.sent().empty());
        EXPECT_EQ(p.baud(), 0u) << "the UART was programmed";
    }
}

TEST_F(Options, HelpScreenDoesNotHangWhenNoKeyCanCome)
{
    args({"/?"});
    EXPECT_EQ(run(), EXIT_HELP);  // no key scripted: the read returns at once
}

}  // namespace
