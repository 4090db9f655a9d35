// --reset: the modem-line changes the UART model passes to the device, in
// order and with their times, the release at the end, and what a device
// without modem lines gets.
#include "harness.h"

#include "control/board_options.h"
#include "control/control.h"
#include "link/link.h"
#include "link/reset.h"
#include "platform/trace.h"
#include "results.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A line that records every MCR write with the virtual time it came at, and
// says nothing back.
class RecordingLine final : public Line {
public:
    explicit RecordingLine(bool has_lines, std::vector<std::pair<int64_t, uint8_t>>* log)
        : has_lines_(has_lines), log_(log)
    {}
    void set_format(uint32_t, uint8_t) override { ++formats; }
    void set_modem(uint8_t mcr) override { log_->push_back({clock_now_us(), mcr}); }
    bool modem_lines() override { return has_lines_; }
    void flush(bool, bool) override {}
    bool tx_ready() override { return true; }
    bool tx_empty() override { return true; }
    void send(uint8_t) override
    {
        if (sent++ == 0) first_send_us = clock_now_us();
    }
    bool rx_ready() override { return false; }
    uint8_t take() override { return 0; }
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(deadline_us); }
    int formats = 0, sent = 0;
    int64_t first_send_us = -1;

private:
    bool has_lines_;
    std::vector<std::pair<int64_t, uint8_t>>* log_;
};

class Reset : public HostTest {
protected:
    RecordingLine& line(bool has_lines = true)
    {
        auto l = std::make_unique<RecordingLine>(has_lines, &mcr_log);
        RecordingLine& ref = *l;
        line_install(0x3F8, std::move(l));
        return ref;
    }
    // The MCR writes after uart_init's own (MCR 0), as "ms:DR" items (D and
    // R for asserted lines, - for none), times from uart_init's write.
    std::string changes() const
    {
        std::ostringstream s;
        for (size_t i = 1; i < mcr_log.size(); ++i) {
            const int64_t start = mcr_log[0].first;
            const uint8_t m = mcr_log[i].second;
            s << (s.tellp() ? " " : "") << (mcr_log[i].first - start) / 1000 << ":" << ((m & 3) == 0 ? "-" : "")
              << ((m & 1) ? "D" : "") << ((m & 2) ? "R" : "");
        }
        return s.str();
    }
    std::vector<std::pair<int64_t, uint8_t>> mcr_log;
};

TEST_F(Reset, SequencesDriveTheModemControlRegisterInOrderAndEndReleased)
{
    const struct {
        const char* option;
        const char* changes;  // after uart_init's MCR 0
        bool warns_left;      // the user's sequence leaves a line asserted
    } cases[] = {
        {"--reset", "0:D 0:DR 50:R 50:-", false},
        {"--reset=", "0:D 0:DR 50:R 50:-", false},
        {"--reset=-dtr,-rts,rts,100,-rts", "0:- 0:- 0:R 100:-", false},
        {"--reset=dtr,250,-dtr", "0:D 250:-", false},
        {"--reset=rts,20", "0:R 20:-", true},  // released by avrload
        {"--reset=dtr,rts,5", "0:D 0:DR 5:-", true},
        {"--reset=100,dtr,0,-dtr", "100:D 100:-", false},  // a pause before anything
        {"--reset=dtr,dtr,-dtr", "0:D 0:D 0:-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        SetUp();
        args({c.option});
        line();
        ASSERT_EQ(check_arguments(), RUN_GOES_ON) << err;
        ASSERT_EQ(board_options(), RUN_GOES_ON) << err;
        ASSERT_GE(open_link(), 0) << err;
        EXPECT_EQ(changes(), c.changes);
        ASSERT_FALSE(mcr_log.empty());
        EXPECT_EQ(mcr_log.back().second & 3, 0) << "both lines released at the end";
        EXPECT_EQ(err.find("asserted") != std::string::npos, c.warns_left) << err;
        TearDown();
        mcr_log.clear();
    }
}

TEST_F(Reset, TheWakeUpStartsAtOnceAfterTheRelease)
{
    args({"--reset=rts,100,-rts", "/W1"});
    RecordingLine& l = line();
    EXPECT_EQ(run(), EXIT_ABORTED);  // nobody answers the password
    ASSERT_EQ(mcr_log.size(), 3u);
    EXPECT_EQ(mcr_log.back().first - mcr_log[1].first, 100000);
    // The first byte of the password goes out the moment RTS is released,
    // not a tick or a pause later.
    EXPECT_EQ(l.first_send_us, mcr_log.back().first);
}

TEST_F(Reset, ADeviceWithoutModemLinesIsAWarningNotAFailure)
{
    args({"--reset", "/W1", "/S/dev/pts/7"});
    RecordingLine& l = line(false);
    EXPECT_EQ(run(), EXIT_ABORTED);  // the run went on to the wake-up
    EXPECT_NE(err.find("--reset: /dev/pts/7 has no modem lines"), std::string::npos) << err;
    EXPECT_EQ(mcr_log.size(), 1u) << "only uart_init's own write";
    EXPECT_GT(l.sent, 0);
}

TEST_F(Reset, NoResetLeavesTheModemLinesAsTheUartSetsThem)
{
    args({"/W1"});
    line();
    EXPECT_EQ(run(), EXIT_ABORTED);
    EXPECT_EQ(changes(), "");
    EXPECT_EQ(err, "avrload: wake-up: the bootloader did not answer within 1 second; check the wiring, the baud "
                   "rate and the password, and reset the board while avrload waits\n"
                   "avrload: wake-up: nothing came back at all: check the wiring (adapter TX to RXD, RX to TXD, GND "
                   "to GND) and the board's power; or the bootloader's window after a reset had passed: reset the "
                   "board while avrload waits, or give --reset for a board with auto-reset\n");
}

TEST_F(Reset, TheTraceShowsEveryLineChangeWithItsTick)
{
    args({"/T", "--reset=dtr,rts,60,-dtr,100,-rts", "/W1"});
    line();
    EXPECT_EQ(run(), EXIT_ABORTED);
    wire_trace_stop();
    // 60 ms is tick 1, 160 ms is tick 2 (a tick is 54.9 ms).
    const size_t at = err.find("     0 dtr on\n     0 rts on\n     1 dtr off\n     2 rts off\n     2 tx ");
    EXPECT_NE(at, std::string::npos) << err;
}

TEST_F(Reset, RefusedSequencesOpenNothing)
{
    const struct {
        const char* option;
        const char* message;
    } cases[] = {
        {"--reset=dtr,,-dtr", "--reset: \"\" is not dtr, -dtr, rts, -rts or a pause"},
        {"--reset=DTR", "\"DTR\" is not dtr"},
        {"--reset=dtr,10000,-dtr,10001", "\"10001\" is not"},
        {"--reset=dtr,-5", "\"-5\" is not"},
        {"--reset=dtr,1.5", "\"1.5\" is not"},
        {"--reset=dtr,", "\"\" is not"},
        {"--reset=d,t,r", "\"d\" is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        SetUp();
        args({c.option, "/W1"});
        RecordingLine& l = line();
        EXPECT_EQ(run(), EXIT_INPUT);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(out, "") << "refused before the port line";
        EXPECT_EQ(l.formats + l.sent, 0);
        EXPECT_TRUE(mcr_log.empty());
        TearDown();
        mcr_log.clear();
    }
}

TEST_F(Reset, ALongSequenceIsRefusedNotCut)
{
    std::string seq = "dtr";
    for (int i = 0; i < RESET_MAX_STEPS; ++i) seq += ",1";
    args({"--reset=" + seq});
    line();
    EXPECT_EQ(run(), EXIT_INPUT);
    EXPECT_NE(err.find("at most 32 steps"), std::string::npos) << err;
}

}  // namespace
