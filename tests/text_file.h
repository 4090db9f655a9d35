// Reading a file whole, and the output of a shell command, for the tests of
// documents (manual pages, READMEs) and of what tools print.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

inline std::string read_all(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string command_output(const std::string& command)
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
