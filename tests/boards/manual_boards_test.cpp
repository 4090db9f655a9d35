// The manual page describes the options for real boards in the form the
// rendered page shows them, on Linux and in the Windows form, and --help
// lists them.
#include "pty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(BoardsManual, DescribesResetListWaitAndUsb)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    const std::string manual = std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload.1";
    const Ran help = run_binary(AVRLOAD_BINARY, {"--help"});
    // The page as man shows it, and in its Windows form, the ZIP's text.
    for (const char* form : {"", "-rwindows=1"}) {
        const Ran text = run_binary(
            "/bin/sh", {"-c", std::string("groff -man -Tascii -P-cbou ") + form + " '" + manual + "' 2>/dev/null"});
        for (const char* option : {"--reset[=seq]", "--wait[=seconds]", "--list", "/Susb:serial", "/Susb:vvvv:pppp",
                                   "/Susb:vvvv:pppp:serial"}) {
            const size_t at = text.out.find(std::string("\n       ") + option);
            ASSERT_NE(at, std::string::npos) << form << " " << option;
            const char next = text.out[at + 8 + strlen(option)];
            EXPECT_TRUE(next == ' ' || next == '\n') << form << " " << option;
        }
    }
    for (const char* usage : {"--reset[=seq]", "--wait[=seconds]", "--list", "/Susb:SERIAL"})
        EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
}

}  // namespace
