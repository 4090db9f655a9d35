// --one-wire: every byte sent comes back before any reply and is checked;
// an echo that differs or does not come ends the run with status 3 and no
// success, and the trace keeps the echo apart. Over a scripted line and the
// bootloader model under the virtual clock, then the built program over
// avrload-sim --one-wire on a pseudo-terminal.
#include "build_password.h"
#include "flash_file.h"
#include "harness.h"
#include "pty.h"
#include "sim_debug.h"
#include "sim_process.h"

#include "link/link.h"
#include "platform/test_hooks.h"
#include "platform/trace.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

constexpr int64_t BYTE_US = 87;  // one byte at 115200 baud

class OneWire : public HostTest {
protected:
    void TearDown() override
    {
        sim_debug_configure(sim::TargetConfig{});
        HostTest::TearDown();
    }
};

enum Echo { SAME, CHANGED, NONE };

// A line whose RX hears its TX (or, with CHANGED, the first byte ANDed with
// what another transmitter drove), and a peer that answers 0xAA to 0x41;
// with NONE, RX hears nothing at all.
void one_wire_peer(ScriptPeer& line, Echo echo)
{
    auto first = std::make_shared<bool>(true);
    line.on_byte([echo, first](ScriptPeer& l, uint8_t byte, int64_t now) {
        if (echo == SAME) l.deliver({byte}, now + BYTE_US);
        if (echo == CHANGED) l.deliver({uint8_t(*first ? byte & 0x0F : byte)}, now + BYTE_US);
        *first = false;
        if (byte == 0x41 && echo != NONE) l.deliver({0xAA}, now + 3 * BYTE_US);
    });
}

TEST_F(OneWire, TheEchoIsTakenAndCheckedBeforeTheReply)
{
    const struct {
        Echo echo;
        int status;  // 0: the reply was taken
        const char* said;
    } cases[] = {
        {SAME, 0, ""},
        {CHANGED, RESULT_DEVICE, "avrload: one-wire line fault: avrload sent 41 and heard 01 back"},
        {NONE, RESULT_DEVICE, "avrload: one-wire line: the byte sent (41) did not come back within 5 ticks"},
    };
    for (const auto& c : cases) {
        SetUp();
        one_wire_peer(peer(), c.echo);
        args({"--one-wire"});
        ASSERT_GE(open_link(), 0);
        EXPECT_EQ(link_send(0x41), 0);
        const int16_t reply = link_receive(2);
        EXPECT_EQ(link_failed(), c.status) << c.echo << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << c.echo << err;
        EXPECT_EQ(reply, c.status == 0 ? 0xAA : c.status);
        if (c.status != 0) {
            EXPECT_EQ(link_send(0x42), RESULT_DEVICE) << "a failed device takes nothing more";
            EXPECT_EQ(link_receive(2), RESULT_DEVICE);
        }
    }
}

// A stream runs ahead of its echoes; a look for an early answer sees none
// while echoes are still coming, and the reply only once they are in.
TEST_F(OneWire, PendingLooksPastTheEchoes)
{
    ScriptPeer& line = peer();
    line.on_byte([](ScriptPeer& l, uint8_t byte, int64_t now) { l.deliver({byte}, now + 10 * BYTE_US); });
    args({"--one-wire"});
    open_link();
    for (uint8_t b = 0; b < 200; ++b) link_send(b);
    EXPECT_EQ(link_pending(), 0);
    line.deliver({0xA9}, clock_now_us() + 100 * BYTE_US);  // after the last echo
    EXPECT_EQ(link_receive(4), 0xA9);
    EXPECT_EQ(link_pending(), 0);
    EXPECT_EQ(line.unread(), 0u);
}

TEST_F(OneWire, TheTraceShowsTheEchoApart)
{
    one_wire_peer(peer(), SAME);
    args({"--one-wire", "/T"});
    open_link();
    link_send(0x41);
    link_send(0x42);
    EXPECT_EQ(link_receive(2), 0xAA);
    trace_flush();
    EXPECT_NE(err.find("     0 tx 41 42\n     0 ec 41 42\n     0 rx AA\n"), std::string::npos) << err;
}

// A joined line and a target that never answers: the echo alone came back,
// and the wake-up says so when /W ends it.
TEST_F(OneWire, AnEchoAloneIsNoAnswer)
{
    ScriptPeer& line = peer();
    line.on_byte([](ScriptPeer& l, uint8_t byte, int64_t now) { l.deliver({byte}, now + BYTE_US); });
    args({"--one-wire", "/W1"});
    EXPECT_EQ(open_and_connect(), RESULT_ABORTED) << err;
    EXPECT_NE(err.find("avrload: wake-up: nothing came back but the echo of what avrload sent"), std::string::npos)
        << err;
}

// Whole runs in debug mode against the bootloader model on one wire.
struct Case {
    const char* name;
    const char* faults;
    bool host_one_wire;
    int status;
    const char* said;  // on stderr
};

class OneWireRun : public OneWire, public ::testing::WithParamInterface<Case> {};

TEST_P(OneWireRun, EndsAsExpected)
{
    const Case& c = GetParam();
    sim_debug_install();
    sim_debug_use(nullptr);
    sim::TargetConfig config;
    config.one_wire = true;
    config.reply_latency_us = 2000;
    std::string error;
    if (*c.faults) {
        ASSERT_TRUE(sim::fault_parse(c.faults, &config.faults, &error)) << error;
    }
    sim_debug_configure(config);
    const std::string hex = std::string(AVRLOAD_SOURCE_DIR) + "/examples/hello.hex";
    std::vector<std::string> list = {"/D", "/W3", "/P" + hex, "/V" + hex};
    if (c.host_one_wire) list.push_back("--one-wire");
    args(list);
    EXPECT_EQ(run(), c.status) << out << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    if (c.status != 0) {
        EXPECT_EQ(out.find(" successful"), std::string::npos) << out;
        EXPECT_EQ(out.find("CRC: o.k."), std::string::npos) << out;
        return;
    }
    EXPECT_NE(out.find(" successful\nCRC: o.k.\n"), std::string::npos) << out;
    std::vector<uint8_t> expected(32768, 0xFF);
    ASSERT_TRUE(sim::flash_load(hex, &expected, &error)) << error;
    EXPECT_EQ(sim_debug_target()->flash(), expected);
}

const Case cases[] = {
    {"Programmed", "", true, 0, ""},
    // Received byte 32 (C0 of the vectors) is inside the program stream, 300 inside the verify.
    {"CollisionWhileProgramming", "collide:32", true, EXIT_DEVICE, "one-wire line fault: avrload sent"},
    {"CollisionWhileVerifying", "collide:300", true, EXIT_DEVICE, "one-wire line fault: avrload sent"},
    // Noise: the target talks while the host does not expect it.
    {"TargetTalksOutOfTurn", "noise:12:1", true, EXIT_DEVICE, "one-wire line fault"},
    {"WithoutTheOption", "", false, EXIT_DEVICE, "the password came back first"},
};
INSTANTIATE_TEST_SUITE_P(Cases, OneWireRun, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --one-wire on a line with RX and TX apart: the acknowledgement comes where
// the echo of the password should.
TEST_F(OneWire, ATwoWireTargetIsALineFault)
{
    sim_debug_install();
    sim_debug_use(nullptr);
    sim_debug_configure(sim::TargetConfig{});
    args({"/D", "/W3", "--one-wire"});
    EXPECT_EQ(run(), EXIT_DEVICE);
    char said[64];
    std::snprintf(said, sizeof said, "one-wire line fault: avrload sent %02X and heard AA back",
                  unsigned(uint8_t(build_password[0])));
    EXPECT_NE(err.find(said), std::string::npos) << err;
}

// The built program over avrload-sim --one-wire.
TEST(OneWirePty, TheBuiltProgramChecksTheEcho)
{
    if (!SIM) GTEST_SKIP() << "avrload-sim was not built";
    const std::string hex = std::string(AVRLOAD_SOURCE_DIR) + "/examples/hello.hex";
    const struct {
        const char* fault;
        int status;
    } cases[] = {{"", 0}, {"collide:40", EXIT_DEVICE}};
    for (const auto& c : cases) {
        std::vector<std::string> sim_args = {"--quiet", "--timeout", "30", "--one-wire", "--latency-ms=2"};
        if (*c.fault) sim_args.insert(sim_args.end(), {"--fault", c.fault});
        SimProcess sim(sim_args);
        ASSERT_FALSE(sim.path().empty());
        const Ran r = run_binary(AVRLOAD_BINARY, {"/S" + sim.path(), "/W5", "--one-wire", "/P" + hex, "/V" + hex});
        EXPECT_EQ(r.status, c.status) << c.fault << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("CRC: o.k."), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.err.find("one-wire line fault"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(" successful"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
