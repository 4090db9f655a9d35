// The manual page: renders without warnings, names this version, and
// describes every option the program looks up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string manual = std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload.1";

std::string read_all(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string command_output(const std::string& command)
{
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
}

TEST(Manual, NamesThisVersion)
{
    const std::string page = read_all(manual);
    ASSERT_FALSE(page.empty()) << manual;
    const size_t th = page.find("\n.TH AVRLOAD 1 ");
    ASSERT_NE(th, std::string::npos);
    const std::string line = page.substr(th + 1, page.find('\n', th + 1) - th - 1);
    EXPECT_NE(line.find("\"avrload " AVRLOAD_VERSION "\""), std::string::npos) << line << ": not this version";
}

TEST(Manual, RendersWithoutWarnings)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    EXPECT_EQ(command_output("groff -man -Tutf8 -ww -z '" + manual + "' 2>&1"), "");
}

// Every option, in the form the rendered page shows it.
TEST(Manual, DescribesEveryOption)
{
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    const std::string text = command_output("groff -man -Tascii -P-cbou '" + manual + "' 2>/dev/null");
    for (const char* option : {"/?", "/Brate", "/Cn", "/D ", "/Ipassword", "/Pfile", "/Vfile", "/Sdevice", "/T ",
                               "/Wseconds", "--help, -h, /H", "--version"})
        EXPECT_NE(text.find(std::string("\n       ") + option), std::string::npos) << option;
    for (const char* status : {"\n       0 ", "\n       1 ", "\n       2 ", "\n       3 ", "\n       254 ",
                               "\n       255 "})
        EXPECT_NE(text.find(status), std::string::npos) << "exit status" << status;
}

}  // namespace
