// One reset for the whole program, and the one way it ends: what a test
// starts from is what main starts from, and the end releases the port before
// the status is handed on.
#include "eco/bootloader_peer.h"
#include "harness.h"

#include "flash_file.h"
#include "sim_debug.h"

#include "control/control.h"
#include "control/state_reset.h"
#include "image/image.h"
#include "link/link.h"
#include "platform/boards.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "platform/serial_list.h"
#include "platform/trace.h"
#include "protocol/protocol.h"
#include "results.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace {

class StateReset : public HostTest {};

TEST_F(StateReset, EveryModuleStartsOverAsTheProgramDoes)
{
    port_set_path(0x3F8, "/dev/ttyUSB7");
    wire_trace_start();
    port_set_wait(30);
    serial_set_roots("/tmp/fake-sys", "/tmp/fake-dev");
    file_fail_after(1);
    mem_fail_after(1);
    port_base = 0x2F8;
    baud_rate = 300;
    link_send(0x41);
    peer();
    const auto kept_board = std::make_shared<sim::Target>(sim::TargetConfig{});
    sim_debug_use(kept_board);

    program_state_reset();

    EXPECT_STREQ(port_name(0x3F8), "/dev/ttyS0");
    EXPECT_FALSE(wire_trace_on());
    EXPECT_EQ(port_wait_seconds(), 0);
    EXPECT_EQ(serial_dev_root(), "/dev");
    void* block = mem_alloc(16);
    EXPECT_NE(block, nullptr) << "no allocation failure left over";
    mem_free(block);
    EXPECT_EQ(port_base, 0);
    EXPECT_EQ(baud_rate, 115200u);
    EXPECT_EQ(link_tx_crc(), 0);
    EXPECT_EQ(link_failed(), 0);
    EXPECT_EQ(line_at(0x3F8), nullptr);
    // Debug mode's line is there again, as main installs it, to a fresh target.
    const LineFactory debug_line = line_debug_factory();
    ASSERT_NE(debug_line, nullptr);
    EXPECT_NE(debug_line(), nullptr);
    EXPECT_NE(sim_debug_target(), kept_board);
}

// What a run showed and sent, to hold one against another.
struct Seen {
    int status;
    std::string out, err, wire;
    uint32_t baud;
    std::vector<uint8_t> flash;
};

// A run after another one in the same process, with the reset between them
// that every test gets, behaves as the same run alone: nothing of the first
// (its options, a port that failed, a wake-up given up, a trace) reaches the
// second.
TEST_F(StateReset, ASecondRunBehavesAsIfItWereAlone)
{
    const std::string image = ::testing::TempDir() + std::to_string(getpid()) + "_state_reset.hex";
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = i % 3 ? uint8_t(i) : 0xA5;
    std::ofstream(image) << sim::flash_hex_text(data);
    const auto second_run = [&] {
        BootloaderPeer boot(peer(), 16);
        args({"/P" + image, "/V" + image});
        Seen seen;
        seen.status = run();
        seen.out = out;
        seen.err = err;
        seen.wire = hex_text(boot.line.sent_bytes());
        seen.baud = boot.line.baud();
        seen.flash = boot.flash;
        return seen;
    };
    const Seen alone = second_run();
    ASSERT_EQ(alone.status, EXIT_OK) << alone.out << alone.err;

    const struct {
        const char* what;
        std::vector<std::string> args;
        int lose_after;  // the device goes away after this many bytes; 0: never
        int status;
    } firsts[] = {
        {"every option of the run's own",
         {"/C2", "/B9600", "/T", "/W3", "/I\\101BC", "--identify", "--one-wire", "--expect=ATmega8",
          "--reset=dtr,20,-dtr", "/P" + image},
         0,
         EXIT_DEVICE},
        {"a wake-up given up", {"/C2", "/W1", "/Iwrong", "/P" + image}, 0, EXIT_ABORTED},
        {"a device lost while programming", {"/C2", "--baud=250000", "/P" + image}, 30, EXIT_DEVICE},
        {"a completed run elsewhere", {"/C2", "/B57600", "/P" + image, "/V" + image}, 0, EXIT_OK},
    };
    for (const auto& first : firsts) {
        SCOPED_TRACE(first.what);
        SetUp();
        ScriptPeer& line = peer(0x2F8);
        BootloaderPeer boot(line, 32);
        int sent = 0;
        if (first.lose_after) {
            boot.heard_byte = [&](uint8_t) {
                if (++sent == first.lose_after) line.lose();
            };
        }
        args(first.args);
        EXPECT_EQ(run(), first.status) << out << err;

        SetUp();  // the reset between two runs, and nothing else
        const Seen after = second_run();
        EXPECT_EQ(after.status, alone.status);
        EXPECT_EQ(after.out, alone.out);
        EXPECT_EQ(after.err, alone.err);
        EXPECT_EQ(after.wire, alone.wire);
        EXPECT_EQ(after.baud, alone.baud);
        EXPECT_EQ(after.flash, alone.flash);
    }
}

// Records what the end of the program does to it.
class WatchedLine final : public Line {
public:
    // Belongs to the test, not to the line: the line is handed over to line_install, so the test
    // reads the result from its own variable, which must outlive the line.
    bool* released;
    // When set, the first send marks the device as lost, and lost() stays true from then on.
    bool gone_after_send = false;
    explicit WatchedLine(bool* r) : released(r) {}
    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    bool tx_ready() override { return true; }
    bool tx_empty() override { return true; }
    void send(uint8_t) override
    {
        if (gone_after_send) gone_ = true;
    }
    bool rx_ready() override { return false; }
    uint8_t take() override { return 0; }
    // No byte ever arrives on this line, so a wait lasts until its deadline.
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(deadline_us); }
    bool lost() const override { return gone_; }
    void release() override { *released = true; }

private:
    bool gone_ = false;
};

TEST_F(StateReset, TheEndReleasesThePort)
{
    bool released = false;
    line_install(0x3F8, std::make_unique<WatchedLine>(&released));
    program_cleanup();
    EXPECT_TRUE(released);
}

// A device that goes away fails the link: it takes nothing more, and the run
// above it ends (EXIT_DEVICE) with the port released as at every end.
TEST_F(StateReset, ALostDeviceFailsTheLinkAndTheRunEndsWithEXIT_DEVICE)
{
    bool released = false;
    auto line = std::make_unique<WatchedLine>(&released);
    line->gone_after_send = true;
    line_install(0x3F8, std::move(line));
    port_base = 0x3F8;
    EXPECT_EQ(link_send(0x41), RESULT_DEVICE);
    EXPECT_EQ(link_failed(), RESULT_DEVICE);
    EXPECT_EQ(link_send(0x42), RESULT_DEVICE);
    EXPECT_EQ(link_receive(5), RESULT_DEVICE);
    EXPECT_EQ(clock_now_us(), 0) << "a failed link waits for nothing";
    EXPECT_FALSE(released);

    SetUp();
    released = false;
    line = std::make_unique<WatchedLine>(&released);
    line->gone_after_send = true;
    line_install(0x3F8, std::move(line));
    EXPECT_EQ(run(), EXIT_DEVICE) << out << err;
    EXPECT_EQ(out, "COM 1 at 115200 Baud:  \b/") << "nothing after the loss";
    EXPECT_TRUE(released);
}

}  // namespace
