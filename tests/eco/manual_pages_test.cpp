// The manual pages as a set: one date on all of them, and the page of
// avrload-simchip (installed with it) rendering cleanly and describing every
// option its --help lists.
#include "text_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(ManualPages, ShareOneDate)
{
    const std::string docs = std::string(AVRLOAD_SOURCE_DIR) + "/docs";
    DIR* dir = opendir(docs.c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> dates;
    int pages = 0;
    const std::regex th(R"(\n\.TH \S+ 1 "([^"]+)"
                        ")");
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 3 || name.compare(name.size() - 2, 2, ".1") != 0) continue;
        ++pages;
        std::smatch m;
        const std::string page = read_all(docs + "/" + name);
        ASSERT_TRUE(std::regex_search(page, m, th)) << name;
        dates.insert(m[1]);
    }
    closedir(dir);
    EXPECT_GE(pages, 4);
    EXPECT_EQ(dates.size(), 1u) << "the pages name different dates";
}

TEST(ManualPages, TheSimulatedChipsPageDescribesEveryOption)
{
    const std::string chip = std::string(AVRLOAD_BUILD_DIR) + "/bin/avrload-simchip";
    if (access(chip.c_str(), X_OK) != 0) GTEST_SKIP() << "avrload-simchip was not built (libsimavr-dev, libelf-dev)";
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
    const std::string page = std::string(AVRLOAD_SOURCE_DIR) + "/docs/avrload-simchip.1";
    EXPECT_EQ(command_output("groff -man -Tutf8 -ww -z '" + page + "' 2>&1"), "");
    const std::string text = command_output("groff -man -Tascii -P-cbou '" + page + "' 2>/dev/null");
    const std::string help = command_output("'" + chip + "' --help 2>&1");
    const std::regex option(R"(--[a-z][a-z-]+)");
    int count = 0;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it, ++count)
        EXPECT_NE(text.find(it->str()), std::string::npos) << it->str();
    EXPECT_GT(count, 10) << help;
}

}  // namespace
