// Every argument accounted for before anything is opened or sent: command
// lines that must be refused, and the ones that must keep working.
#include "harness.h"

#include "control/control.h"
#include "platform/platform.h"
#include "results.h"

#include <string>
#include <vector>

namespace {

// Runs the whole program on tables of command lines and checks how far each one gets. A mistyped
// line must stop with EXIT_INPUT before the port line is printed, the UART programmed or a byte
// sent; an accepted one must print the port line and reach the wake-up. Each row calls SetUp
// again, because the checks look at the very start of the captured output. The last test checks
// the option table itself.
class Arguments : public HostTest {};

TEST_F(Arguments, WordsPathsAndValuesTypedApartAreRefusedBeforeThePortIsTouched)
{
    const struct {
        std::vector<std::string> args;
        std::string said;  // the start of stderr
    } cases[] = {
        {{"/S", "/dev/ttyUSB0", "/Pfw.hex", "/Vfw.hex"},
         "avrload: /dev/ttyUSB0: a value goes directly behind its letter: /S/dev/ttyUSB0\n"},
        {{"/P", "fw.hex"}, "avrload: fw.hex: a value goes directly behind its letter: /Pfw.hex\n"},
        {{"/V", "fw.hex"}, "avrload: fw.hex: a value goes directly behind its letter: /Vfw.hex\n"},
        {{"/C", "2"}, "avrload: 2: a value goes directly behind its letter: /C2\n"},
        {{"/W", "20"}, "avrload: 20: a value goes directly behind its letter: /W20\n"},
        {{"/P", "/home/user/fw.hex"},
         "avrload: /home/user/fw.hex: a value goes directly behind its letter: "
         "/P/home/user/fw.hex\n"},
        {{"/dev/ttyUSB0"},
         "avrload: /dev/ttyUSB0: a path, not an option; put it directly behind its letter, e.g. "
         "/S/dev/ttyUSB0\n"},
        {{"/home/user/fw.hex"}, "avrload: /home/user/fw.hex: a path, not an option"},
        {{"/tmp/fw.hex"}, "avrload: /tmp/fw.hex: a path, not an option"},
        {{"/Dx/y"}, "avrload: /Dx/y: a path, not an option"},
        {{"/usr"}, "avrload: /usr: a path, not an option"},  // an existing directory
        {{"fw.hex"}, "avrload: fw.hex: not an option (options begin with / or -"},
        {{"--bogus"}, "avrload: --bogus: unknown option; avrload --help lists the options\n"},
        {{"--version=2"}, "avrload: --version=2: takes no value\n"},
        {{"/W0.5"}, "avrload: option /W: takes whole seconds"},
        {{"/Wx"}, "avrload: option /W: takes whole seconds"},
        {{"/S"}, std::string("avrload: option /S: ") + system_text(TEXT_DEVICE_MISSING) + "\n"},
        {{"/Tx"}, "avrload: option /T: takes no value\n"},
        {{"/S/dev/ttyUSB0", "/P" + std::string(130, 'x')}, "avrload: option /P: the value is 130 characters long"},
    };
    for (const auto& c : cases) {
        SetUp();
        args(c.args);
        ScriptPeer& com1 = peer();
        ScriptPeer& debug = peer(0);
        EXPECT_EQ(run(), EXIT_INPUT) << c.args[0];
        EXPECT_EQ(out, "") << c.args[0];
        EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
        EXPECT_TRUE(com1.sent().empty() && debug.sent().empty()) << c.args[0];
        EXPECT_EQ(com1.baud(), 0u) << "the UART was programmed";
    }
}

// What is no mistake goes on to the wake-up (ended here by a key), as the
// lookups always took it.
TEST_F(Arguments, WhatTheLookupsTakeStillRuns)
{
    const struct {
        std::vector<std::string> args;
        std::string port_line;
        std::string said;  // stderr
    } cases[] = {
        {{"/Dxyz"},
         "COM 1 at 115200 Baud:  ",
         "avrload: debug mode (/D): talking to the built-in simulated target, "
         "not a board\n"},
        {{"/D-"}, "COM 1 at 115200 Baud:  ", "avrload: debug mode (/D)"},
        {{"/S/dev/ttyUSB0", "/P/abs/path.hex"},
         "COM 1 at 115200 Baud:  ",
         "avrload: /abs/path.hex: cannot be opened (No such file or directory); nothing of it will be sent\n"},
        {{"/X", "-", "/", ""}, "COM 1 at 115200 Baud:  ", ""},
        {{"/Cx", "/Baud=9600"}, "COM 1 at 115200 Baud:  ", ""},
        {{"/C2/D"}, "COM 2 at 115200 Baud:  ", ""},
        {{"/B9600baud", "/W0"}, "COM 1 at 9600 Baud:  ", ""},
        {{"/P"}, "COM 1 at 115200 Baud:  ", ""},
        {{"/C7"},
         "COM 1 at 115200 Baud:  ",
         std::string("avrload: option /C7: COM ports are 1 to 4, so COM1 is used; name any other port with /S, "
                     "e.g. ") +
             system_text(TEXT_DEVICE_EXAMPLE) + "\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        args(c.args);
        peer();
        peer(0x2F8);
        peer(0);
        keys_script_press(tick_us(2), ' ');
        EXPECT_EQ(run(), EXIT_ABORTED) << c.args[0];
        EXPECT_EQ(out.rfind(c.port_line, 0), 0u) << c.args[0] << ": " << out;
        if (c.said.empty())  // only what the wake-up heard: nothing
            EXPECT_EQ(err.rfind("avrload: wake-up: nothing came back at all", 0), 0u) << c.args[0] << err;
        else
            EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
    }
}

TEST_F(Arguments, EveryOptionHasOneRowAndAUsageLine)
{
    for (size_t i = 0; i < option_count; ++i) {
        const Option& o = options[i];
        EXPECT_TRUE(o.letter || o.name) << i;
        EXPECT_TRUE(o.usage && *o.usage && o.help && *o.help && o.used_by) << i;
        // The capacity counts the terminating zero, so a string option needs at least 2 to hold
        // one character.
        EXPECT_TRUE(o.kind != OPT_STRING || o.capacity > 1) << o.usage;
        // Starting at i + 1 compares each pair once. The letter and name checks come first because
        // a row may lack either one: two rows without a letter are no clash, and a null name must
        // not reach std::string.
        for (size_t j = i + 1; j < option_count; ++j) {
            EXPECT_FALSE(o.letter && o.letter == options[j].letter) << o.usage;
            EXPECT_FALSE(o.name && options[j].name && std::string(o.name) == options[j].name) << o.usage;
        }
    }
}

}  // namespace
