// The wire trace (/T): every byte both ways on stderr, stdout untouched.
#include "build_password.h"
#include "eco/bootloader_peer.h"
#include "harness.h"
#include "pty.h"
#include "pty/peer.h"
#include "testkit/ihex.h"

#include "platform/platform.h"
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A HEX file of count bytes from address 0; 0xA5 and the reply codes are in
// it, so escapes go over the line too.
std::string write_hex(const std::string& dir, size_t count)
{
    const std::string path = dir + "/firmware.hex";
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(0xA0 + i % 16);
    FILE* f = fopen(path.c_str(), "w");
    fputs((testkit::ihex_data(0, bytes.data(), count) + testkit::ihex_end()).c_str(), f);
    fclose(f);
    return path;
}

struct TraceLine {
    long tick;
    bool sent;
    std::vector<uint8_t> bytes;
};

// The trace lines of stderr; anything else (our messages) is left out.
std::vector<TraceLine> trace_lines(const std::string& err, std::vector<std::string>* malformed = nullptr)
{
    static const std::regex form("^ *([0-9]+) (tx|rx)((?: [0-9A-F]{2}){1,16})$");
    std::vector<TraceLine> lines;
    std::istringstream in(err);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, form)) {
            if (malformed && text.compare(0, 9, "avrload: ") != 0) malformed->push_back(text);
            continue;
        }
        TraceLine l{std::stol(m[1]), m[2] == "tx", hex_bytes(m[3])};
        lines.push_back(l);
    }
    return lines;
}

std::vector<uint8_t> bytes_of(const std::vector<TraceLine>& lines, bool sent)
{
    std::vector<uint8_t> all;
    for (const auto& l : lines)
        if (l.sent == sent) all.insert(all.end(), l.bytes.begin(), l.bytes.end());
    return all;
}

class Trace : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        char dir_template[] = "/tmp/avrload-trace-XXXXXX";
        dir = mkdtemp(dir_template);
        hex = write_hex(dir, 300);
    }
    void TearDown() override
    {
        wire_trace_stop();
        HostTest::TearDown();
        std::remove(hex.c_str());
        rmdir(dir.c_str());
    }

    struct Outcome {
        int status;
        std::string out, err;
        std::vector<uint8_t> sent, delivered;
    };

    Outcome whole_run(const std::vector<std::string>& arguments)
    {
        HostTest::SetUp();  // a fresh program for each run
        wire_trace_stop();
        args(arguments);
        BootloaderPeer boot(peer(), 64);
        const int status = run();
        wire_trace_stop();  // what the end of the program writes
        return {status, out, err, boot.line.sent_bytes(), boot.delivered};
    }

    std::string dir, hex;
};

TEST_F(Trace, StdoutIsTheSameWithAndWithoutItAndStderrHoldsEveryByteBothWays)
{
    const Outcome plain = whole_run({"/P" + hex, "/V" + hex});
    const Outcome traced = whole_run({"/T", "/P" + hex, "/V" + hex});

    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(traced.status, 0) << traced.err;
    ASSERT_NE(plain.out.find("Program " + hex + ": 0000 - 0000"), std::string::npos) << plain.out;
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(traced.sent, plain.sent) << "the trace must not change what goes over the line";

    std::vector<std::string> malformed;
    const auto lines = trace_lines(traced.err, &malformed);
    EXPECT_TRUE(malformed.empty()) << malformed.front();
    EXPECT_EQ(hex_text(bytes_of(lines, true)), hex_text(traced.sent));
    EXPECT_EQ(hex_text(bytes_of(lines, false)), hex_text(traced.delivered));

    // Stamps never go back; the first line is the password going out.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().sent);
    EXPECT_EQ(hex_text(lines.front().bytes).substr(0, 11), hex_text(build_password_bytes()));
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].tick, lines[i - 1].tick);
}

TEST_F(Trace, ALineHoldsOneDirectionAndOneTickAndAtMostSixteenBytes)
{
    const Outcome traced = whole_run({"/T", "/P" + hex});
    const auto lines = trace_lines(traced.err);
    ASSERT_GT(lines.size(), 3u);
    // The regular form allows 1 to 16 bytes; the stream fills lines.
    size_t full = 0;
    for (const auto& l : lines) full += l.bytes.size() == 16;
    EXPECT_GE(full, 300u / 16 - 2) << traced.err;
    // A value answer arrives in one tick and reads as one line.
    EXPECT_NE(traced.err.find(" rx A8 03 01 02 AA\n"), std::string::npos) << traced.err;
}

TEST_F(Trace, AByteDrainedAtTheOpeningIsTracedToo)
{
    args({"/T"});
    ScriptPeer& line = peer();
    line.deliver({0x55});  // noise waiting in the receiver before the run
    BootloaderPeer boot(line);
    EXPECT_EQ(run(), 0);
    wire_trace_stop();
    const auto lines = trace_lines(err);
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(lines.front().sent);
    EXPECT_EQ(hex_text(lines.front().bytes), "55");
}

TEST_F(Trace, OurMessagesStayInOrderWithTheBytes)
{
    args({"/T", "/P" + dir + "/missing.hex", "/V" + hex});
    BootloaderPeer boot(peer());
    boot.unanswered = 7;  // the verify command
    run();
    wire_trace_stop();
    const size_t early = err.find("avrload: " + dir + "/missing.hex: cannot be opened (No such file or directory)");
    const size_t first_byte = err.find(" tx ");
    const size_t queries = err.find(" tx A6 03\n");
    const size_t message = err.find("avrload: " + hex + ": the bootloader did not answer the verify command");
    const size_t final_check = err.rfind(" tx A6 06 ");
    ASSERT_NE(early, std::string::npos) << err;
    ASSERT_NE(queries, std::string::npos) << err;
    ASSERT_NE(message, std::string::npos) << err;
    EXPECT_LT(early, first_byte) << "the file is named before the port is opened";
    EXPECT_LT(queries, message);
    EXPECT_LT(message, final_check);
}

// Bytes still gathered on a line of their own tick go out ahead of a
// diagnostic, and once the trace is stopped a diagnostic writes no trace.
TEST_F(Trace, ADiagnosticFollowsTheBytesTracedBeforeIt)
{
    wire_trace_start();
    trace_byte(true, 0x61);
    trace_byte(true, 0x4C);
    diag_printf("first");
    wire_trace_stop();
    trace_byte(true, 0x34);
    diag_printf("second");
    EXPECT_TRUE(std::regex_match(err, std::regex(" *[0-9]+ tx 61 4C\navrload: first\navrload: second\n"))) << err;
}

const std::string avrload = AVRLOAD_BINARY;

std::string without_spinner(const std::string& out)
{
    const std::string head = "COM 1 at 115200 Baud:  ";
    size_t pos = head.size();
    while (pos + 1 < out.size() && out[pos] == '\b' && std::string("|/-\\").find(out[pos + 1]) != std::string::npos)
        pos += 2;
    return out.substr(0, head.size()) + "<spin>" + out.substr(pos);
}

// The built program: the trace goes to file descriptor 2, stdout keeps its
// text byte for byte (apart from how often the spinner turned, which depends
// on real time).
TEST(TraceBinary, GoesToStderrAndLeavesStdoutAlone)
{
    std::string outs[2], errs[2];
    for (int traced = 0; traced < 2; ++traced) {
        Pty pty;
        ASSERT_TRUE(pty.ok());
        PtyPeer peer(pty, PeerScript{});
        std::vector<std::string> a{"/S" + pty.path()};
        if (traced) a.push_back("/T");
        const Ran r = run_binary(avrload, a);
        peer.stop();
        EXPECT_EQ(r.status, 0) << r.err;
        outs[traced] = without_spinner(r.out);
        errs[traced] = r.err;
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(errs[0], "");
    const auto lines = trace_lines(errs[1]);
    ASSERT_FALSE(lines.empty()) << errs[1];
    EXPECT_NE(errs[1].find(" tx A6 06 FB A2\n"), std::string::npos) << errs[1];
    EXPECT_NE(errs[1].find(" tx A6 05\n"), std::string::npos) << "the last line is written at the end";
}

}  // namespace
