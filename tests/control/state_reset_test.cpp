// One reset for the whole program, and the one way it ends: what a test
// starts from is what main starts from, and the end releases the port before
// the status is handed on.
#include "harness.h"

#include "control/control.h"
#include "control/state_reset.h"
#include "image/image.h"
#include "link/link.h"
#include "platform/boards.h"
#include "platform/platform.h"
#include "platform/serial_list.h"
#include "platform/trace.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstring>
#include <memory>

namespace {

class StateReset : public HostTest {};

// Each setting below gets a value unlike its start value, so a variable the reset leaves out still
// holds the odd value when it is compared.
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
    tx_crc = 0x1234;
    strcpy(password, "Zz99");
    buffer_size = 128;
    flash_size = 30720;
    option_refused = 1;
    strcpy(file_name, "old.hex");
    // This installs a line on 0x3F8; the last check expects the reset to have taken it off again.
    peer();

    program_state_reset();

    EXPECT_STREQ(port_name(0x3F8), "/dev/ttyS0");
    EXPECT_FALSE(wire_trace_on());
    EXPECT_EQ(port_wait_seconds(), 0);
    EXPECT_EQ(serial_dev_root(), "/dev");
    // The failure armed above is due at the very next allocation, so a single mem_alloc is enough
    // to show whether it was cleared.
    void* block = mem_alloc(16);
    EXPECT_NE(block, nullptr) << "no allocation failure left over";
    mem_free(block);
    EXPECT_EQ(port_base, 0);
    EXPECT_EQ(baud_rate, 115200u);
    EXPECT_EQ(tx_crc, 0);
    EXPECT_STREQ(password, AVRLOAD_PASSWORD);
    EXPECT_EQ(buffer_size, 0);
    // Only the sign is pinned: zero would fail here as well as the 30720 set above.
    EXPECT_LT(flash_size, 0);
    EXPECT_EQ(option_refused, 0);
    EXPECT_STREQ(file_name, "");
    EXPECT_EQ(line_at(0x3F8), nullptr);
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

TEST_F(StateReset, TheEndReleasesThePortBeforeTheStatusIsHandedOn)
{
    bool released = false;
    line_install(0x3F8, std::make_unique<WatchedLine>(&released));
    // exits catches the status on its way out, so the test goes on and can look at released.
    EXPECT_EQ(exits([] { program_exit(EXIT_FAILED); }), EXIT_FAILED);
    EXPECT_TRUE(released);
}

TEST_F(StateReset, ALostDeviceEndsTheRunAtTheLinkWithEXIT_DEVICE)
{
    bool released = false;
    auto line = std::make_unique<WatchedLine>(&released);
    // Set before the move below, which leaves this pointer empty.
    line->gone_after_send = true;
    line_install(0x3F8, std::move(line));
    // link_send is given no port, so port_base has to name the one the line was installed on.
    port_base = 0x3F8;
    EXPECT_EQ(exits([] { link_send(0x41); }), EXIT_DEVICE);
    EXPECT_TRUE(released);
}

}  // namespace
