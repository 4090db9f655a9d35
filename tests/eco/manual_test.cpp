// The manual page, in its Linux form and in the Windows form the ZIP
// carries (-rwindows=1): renders without warnings, names this version, and
// describes every option the program looks up; the Windows form in Windows
// words only.
#include "control/control.h"

#include "text_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These are the pages in the source tree; the install test at the end reads the installed copies
// instead.
const std::string manual = std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload.1";
const std::string sim_manual = std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload-sim.1";

// The page as a user reads it on each system: man on Linux, the ZIP's text
// on Windows.
struct Form {
    const char* system;
    const char* groff_options;
    std::vector<const char*> statuses;  // the exit statuses it must describe
};
const Form forms[] = {
    {"Linux", "", {"0", "1", "2", "3", "128\\+n", "254", "255"}},
    {"Windows", "-rwindows=1", {"0", "1", "2", "3", "129", "130", "143", "254", "255"}},
};

std::string rendered(const Form& form, const char* more = "")
{
    return command_output(std::string("groff -man -Tascii -P-cbou ") + form.groff_options + " " + more + " '" + manual +
                          "' 2>/dev/null");
}

TEST(Manual, NamesThisVersion)
{
    const std::string page = read_all(manual);
    ASSERT_FALSE(page.empty()) << manual;
    // The line break in the pattern makes sure .TH starts a line. It also means th points at that
    // break, so the line itself begins at th + 1: with th at 40 and the next break at 75, it is
    // the 34 characters from 41.
    const size_t th = page.find("\n.TH AVRLOAD 1 ");
    ASSERT_NE(th, std::string::npos);
    const std::string line = page.substr(th + 1, page.find('\n', th + 1) - th - 1);
    // The quotes belong to the pattern, so a longer version that merely begins with this one does
    // not match.
    EXPECT_NE(line.find("\"avrload " AVRLOAD_VERSION "\""), std::string::npos) << line << ": not this version";
}

TEST(Manual, RendersWithoutWarnings)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    for (const std::string& page : {manual, sim_manual})
        EXPECT_EQ(command_output("groff -man -Tutf8 -ww -z '" + page + "' 2>&1"), "") << page;
    EXPECT_EQ(command_output("groff -man -Tutf8 -ww -z -rwindows=1 '" + manual + "' 2>&1"), "") << "Windows";
}

// Every row of the options table (the one --help lists on both systems), in
// the form the rendered page shows it, and every exit status of the system.
TEST(Manual, DescribesEveryOption)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    for (const Form& form : forms) {
        const std::string text = rendered(form);
        for (size_t i = 0; i < option_count; ++i) {
            const std::string item = std::string("\n       ") + options[i].usage;
            EXPECT_TRUE(text.find(item + " ") != std::string::npos || text.find(item + "\n") != std::string::npos)
                << form.system << ": " << options[i].usage;
        }
        for (const char* status : form.statuses)
            EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n       ") + status + "( |\n)")))
                << form.system << ": exit status " << status;
    }
}

// The Windows form names COM ports, the Device Manager and Ctrl-C: none of
// Linux's devices, its port list's sources or its signals. The words are
// those the Windows stage holds every text of the ZIP to.
TEST(Manual, TheWindowsFormSaysNothingOnlyLinuxHas)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    std::ifstream words(std::string(AVRLOAD_SOURCE_DIR) + "/tests/win32/linux_only_words.txt");
    ASSERT_TRUE(words.good());
    const std::string text = rendered(forms[1]);
    int patterns = 0;
    for (std::string word; std::getline(words, word);) {
        if (word.empty() || word[0] == '#') continue;
        ++patterns;
        std::smatch found;
        if (!std::regex_search(text, found, std::regex(word))) continue;
        const size_t from = text.rfind('\n', size_t(found.position(0))) + 1;
        ADD_FAILURE() << word << " in: " << text.substr(from, text.find('\n', from) - from);
    }
    EXPECT_GT(patterns, 10);
    const std::string read = std::regex_replace(text, std::regex("\\s+"), " ");
    for (const char* said : {"COM1 to COM4", "/SCOM7", "Device Manager", "Ctrl-C", "Latency Timer", "<NUL"})
        EXPECT_NE(read.find(said), std::string::npos) << said;
    // Only the Windows form changed: Linux's text keeps its words.
    const std::string linux_text = rendered(forms[0]);
    for (const char* said : {"/dev/ttyS0", "/dev/serial/by-id", "SIGTERM", "inotify", "flock"})
        EXPECT_NE(linux_text.find(said), std::string::npos) << said;
}

// Every long option avrload-sim --help lists has its item in its page.
#ifdef AVRLOAD_SIM_BINARY
TEST(Manual, TheSimulatorsPageDescribesEveryOption)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    const std::string help = command_output(std::string(AVRLOAD_SIM_BINARY) + " --help");
    const std::string text = command_output("groff -man -Tascii -P-cbou '" + sim_manual + "' 2>/dev/null");
    size_t count = 0;
    for (size_t at = 0; (at = help.find("--", at)) != std::string::npos; ++count) {
        size_t end = at + 2;
        while (end < help.size() && (isalnum(uint8_t(help[end])) || help[end] == '-')) ++end;
        const std::string option = help.substr(at, end - at);
        EXPECT_NE(text.find(option), std::string::npos) << option;
        at = end;
    }
    EXPECT_GT(count, 10u) << help;
}
#endif

// Installed under a prefix, both pages name that prefix's documentation, and
// the bootloader images built here come along.
TEST(Manual, InstallsBothPagesWithThePrefixsPaths)
{
    if (system("command -v cmake >/dev/null 2>&1 && command -v zcat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cmake or zcat is missing";
    const std::string build = std::string(AVRLOAD_BINARY).substr(0, std::string(AVRLOAD_BINARY).rfind('/'));
    char dir[] = "/tmp/avrload-install-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string prefix = std::string(dir) + "/opt";
    ASSERT_EQ(system(("cmake --install '" + build + "' --prefix '" + prefix + "' >/dev/null").c_str()), 0);
    for (const char* page : {"avrload.1", "avrload-sim.1"}) {
        const std::string text = command_output("zcat '" + prefix + "/share/man/man1/" + page + ".gz' 2>&1");
        EXPECT_NE(text.find(".TH AVRLOAD"), std::string::npos) << page << ": " << text.substr(0, 200);
        EXPECT_EQ(text.find("/usr/share/doc/avrload"), std::string::npos) << page;
    }
    EXPECT_NE(command_output("zcat '" + prefix + "/share/man/man1/avrload.1.gz'")
                  .find(prefix + "/share/doc/avrload/README.md"),
              std::string::npos);
    if (access((build + "/firmware/bootloader-atmega328p.hex").c_str(), R_OK) == 0) {
        EXPECT_EQ(access((prefix + "/share/avrload/firmware/bootloader-atmega328p.hex").c_str(), R_OK), 0);
        // The installed program finds the images under its own prefix.
        const std::string told = command_output("'" + prefix + "/bin/avrload' --bootloader=atmega328p");
        EXPECT_NE(told.find("\nImage: " + prefix + "/share/avrload/firmware/bootloader-atmega328p.hex ("),
                  std::string::npos)
            << told;
    }
    // Staged as a package build stages it: the files under DESTDIR, the
    // paths they name without it.
    const std::string stage = std::string(dir) + "/stage";
    ASSERT_EQ(system(("DESTDIR='" + stage + "' cmake --install '" + build + "' --prefix /usr >/dev/null").c_str()), 0);
    const std::string staged = command_output("zcat '" + stage + "/usr/share/man/man1/avrload.1.gz' 2>&1");
    EXPECT_NE(staged.find("\n.I /usr/share/doc/avrload/README.md\n"), std::string::npos) << staged.substr(0, 200);
    EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

// The exit contract is one text in four places: --help, the README, this
// page and avrload-gang's ranks. Each place is read as a user reads it
// (rendered, one blank between words, any case) and must say the same.
std::string as_read(const std::string& text)
{
    std::string plain;
    for (char c : text) {
        if (c == '`' || c == '*') continue;
        const char lower = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const bool blank = isspace(static_cast<unsigned char>(c)) != 0;
        if (blank && (plain.empty() || plain.back() == ' ')) continue;
        plain += blank ? ' ' : lower;
    }
    return plain;
}

TEST(Manual, TheExitContractReadsTheSameEverywhere)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    const std::string gang_manual = std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload-gang.1";
    const struct {
        const char* place;
        std::string text;
    } places[] = {
        {"avrload --help", as_read(command_output("'" AVRLOAD_BINARY "' --help"))},
        {"README.md", as_read(read_all(std::string(AVRLOAD_SOURCE_DIR) + "/README.md"))},
        {"avrload.1", as_read(rendered(forms[0], "-rHY=0"))},
        {"avrload.1 for Windows", as_read(rendered(forms[1], "-rHY=0"))},
    };
    const char* said[] = {
        "everything asked for succeeded",
        "something asked for failed once the flash may have changed",
        "the flash was not changed: the run, an argument or a hex file was refused or could not be opened "
        "before anything was programmed",
        "the device: ",
        "the bootloader stopped answering during the queries",
        "--expect names",
        "the wake-up was ended",
        "never changes",
        "3 over 1 over 2",
    };
    for (const auto& p : places)
        for (const char* s : said) EXPECT_NE(p.text.find(s), std::string::npos) << p.place << " lacks: " << s;

    // avrload-gang ranks the boards' statuses in one order in its --help and
    // its page.
    const std::string gang_help = as_read(command_output("'" AVRLOAD_GANG_BINARY "' --help"));
    const std::string gang_page =
        as_read(command_output("groff -man -rHY=0 -Tascii -P-cbou '" + gang_manual + "' 2>/dev/null"));
    for (const std::string* text : {&gang_help, &gang_page}) {
        size_t at = text->find("exit status");
        ASSERT_NE(at, std::string::npos);
        for (const char* rank : {" 1 (", " 128+n (", " 254 (", " 3 (", " 127 (", " 2 ("}) {
            const size_t next = text->find(rank, at);
            EXPECT_NE(next, std::string::npos) << rank << " not after the one before it in: " << text->substr(at, 600);
            if (next != std::string::npos) at = next;
        }
    }
}

}  // namespace
