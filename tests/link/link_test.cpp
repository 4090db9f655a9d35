// The serial link against the register model: what uart_init writes, how
// link_receive counts ticks, and the transmit CRC.
#include "harness.h"

#include "link/link.h"
#include "platform/platform.h"
#include "platform/uart16550.h"
#include "results.h"

#include <memory>

namespace {

// Drives the serial link against modelled hardware and checks it by register accesses, by the
// bytes the peer saw and by the virtual clock. A test installs a peer or a hand-written line, sets
// the port base or lets link_open do it, and then calls the link. Where the trace is hooked up,
// record() appends to this one shared list, so the fixture's setup empties it, and loops over
// table rows or start times call that setup again to keep earlier accesses out of the comparison.
std::vector<UartAccess> accesses;
void record(const UartAccess& a) { accesses.push_back(a); }

class Link : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        accesses.clear();
    }
    // The writes of uart_init, as offset/value pairs.
    std::vector<std::pair<int, int>> writes() const
    {
        std::vector<std::pair<int, int>> w;
        for (const UartAccess& a : accesses)
            if (a.write) w.push_back({a.offset, a.value});
        return w;
    }
};

TEST_F(Link, OpenProgramsTheUartInOrder)
{
    const struct {
        std::vector<std::string> args;
        uint16_t base;
        uint32_t baud;  // baud_rate afterwards
        int dll, dlm;
        const char* line;
    } cases[] = {
        {{}, 0x3F8, 115200, 0x01, 0x00, "COM 1 at 115200 Baud:  "},
        {{"/B9600"}, 0x3F8, 9600, 0x0C, 0x00, "COM 1 at 9600 Baud:  "},
        {{"/B300"}, 0x3F8, 300, 0x80, 0x01, "COM 1 at 300 Baud:  "},
        {{"/B0"}, 0x3F8, 2, 0x00, 0xE1, "COM 1 at 2 Baud:  "},
        {{"/B1"}, 0x3F8, 2, 0x00, 0xE1, "COM 1 at 2 Baud:  "},
        {{"/B-300"}, 0x3F8, 115200, 0x01, 0x00, "COM 1 at 115200 Baud:  "},
        {{"/B1000000"}, 0x3F8, 115200, 0x01, 0x00, "COM 1 at 115200 Baud:  "},
        {{"/B76800"}, 0x3F8, 76800, 0x01, 0x00, "COM 1 at 76800 Baud:  "},
        {{"/C2"}, 0x2F8, 115200, 0x01, 0x00, "COM 2 at 115200 Baud:  "},
        {{"/C4", "/B16457"}, 0x2E8, 16457, 0x07, 0x00, "COM 4 at 16457 Baud:  "},
        {{"/C0"}, 0x3F8, 115200, 0x01, 0x00, "COM 1 at 115200 Baud:  "},
        {{"/C5"}, 0x3F8, 115200, 0x01, 0x00, "COM 1 at 115200 Baud:  "},
        {{"/C-1"}, 0x3F8, 115200, 0x01, 0x00, "COM 1 at 115200 Baud:  "},
    };
    for (const auto& c : cases) {
        SetUp();
        uart_trace_to(record);
        ScriptPeer& p = peer(c.base);
        args(c.args);
        const int16_t index = open_link();
        EXPECT_EQ(port_base, c.base);
        EXPECT_EQ(index, int16_t((c.base == 0x3F8) ? 0 : (c.base == 0x2F8) ? 1 : 3));
        EXPECT_EQ(baud_rate, c.baud);
        EXPECT_EQ(out, c.line);
        const std::vector<std::pair<int, int>> expected = {{3, 0x87}, {0, c.dll}, {1, c.dlm}, {3, 0x03},
                                                           {1, 0x00}, {4, 0x00},  {2, 0x07}};
        EXPECT_EQ(writes(), expected) << c.line;
        EXPECT_EQ(p.baud(), 115200u / unsigned(c.dll | c.dlm << 8));
        EXPECT_EQ(p.lcr(), 0x03);
        for (const UartAccess& a : accesses) EXPECT_LE(a.offset, 5) << "offset 6 and 7 are never touched";
    }
}

TEST_F(Link, InitWaitsForTheTransmitterThenDrainsTheReceiver)
{
    ScriptPeer& p = peer();
    p.deliver({0x11, 0x22, 0x33});
    uart_trace_to(record);
    port_base = 0x3F8;
    uart_init();
    EXPECT_EQ(p.unread(), 0u);
    // LSR first (transmitter), then LSR/RBR pairs until DR clears, then the writes.
    ASSERT_GE(accesses.size(), 8u);
    EXPECT_FALSE(accesses[0].write);
    EXPECT_EQ(accesses[0].offset, 5);
    int rbr_reads = 0;
    // Only reads count here, because uart_init also writes offset 0 for the divisor.
    for (const UartAccess& a : accesses) rbr_reads += !a.write && a.offset == 0;
    EXPECT_EQ(rbr_reads, 3);
}

TEST_F(Link, DebugModeSelectsNoPort)
{
    args({"/D", "/C3"});
    ScriptPeer& p = peer(0);
    open_link();
    EXPECT_EQ(port_base, 0);
    EXPECT_EQ(out, "COM 3 at 115200 Baud:  ");
    EXPECT_EQ(p.baud(), 115200u);  // uart_init ran all the same
}

TEST_F(Link, ReceiveTestsTheReceiverBeforeTheClock)
{
    ScriptPeer& p = peer();
    port_base = 0x3F8;
    p.deliver({0x42});
    EXPECT_EQ(link_receive(0), 0x42);
    EXPECT_EQ(link_receive(0), RESULT_TIMEOUT);
    EXPECT_EQ(clock_now_us(), 0) << "a timeout of 0 waits for nothing";
    p.deliver({0x43});
    EXPECT_EQ(link_receive(-5), 0x43);
}

TEST_F(Link, ATimeoutOfNTicksEndsAtTheNthTickBoundary)
{
    for (int16_t n : {1, 9, 180}) {
        // Both starts lie in tick 5, at its beginning and one microsecond before its end.
        // Boundaries are counted, not elapsed time: with n = 1 both waits end at tick_us(6), the
        // second after a single microsecond.
        for (int64_t start : {tick_us(5), tick_us(6) - 1}) {
            SetUp();
            peer();
            port_base = 0x3F8;
            clock_sleep_until(start);
            EXPECT_EQ(link_receive(n), RESULT_TIMEOUT);
            EXPECT_EQ(clock_now_us(), tick_us(5 + n)) << n;
        }
    }
}

TEST_F(Link, ByteJustBeforeTheBoundaryIsTakenOneAfterItWaitsForTheNextCall)
{
    ScriptPeer& p = peer();
    port_base = 0x3F8;
    p.deliver({0x55}, tick_us(9) - 1);
    EXPECT_EQ(link_receive(9), 0x55);
    EXPECT_EQ(clock_now_us(), tick_us(9) - 1);

    p.deliver({0x66}, tick_us(18) + 1);
    // This wait starts in tick 8 and so ends at tick_us(17), before the byte arrives. The next one
    // could last until tick 26 and finds it on the way.
    EXPECT_EQ(link_receive(9), RESULT_TIMEOUT);
    EXPECT_EQ(link_receive(9), 0x66) << "a late byte stays for the next call";
}

TEST_F(Link, SendPassesEveryByteUnchangedAndFoldsItIntoTheCrc)
{
    ScriptPeer& p = peer();
    port_base = 0x3F8;
    for (char c : std::string("123456789")) link_send(uint8_t(c));
    EXPECT_EQ(link_tx_crc(), 0xBB3D);
    link_send_crc();
    EXPECT_EQ(link_tx_crc(), 0);
    link_send(0xA5);
    link_send(0xA6);
    link_send(0xFF);
    EXPECT_EQ(hex_text(p.sent_bytes()), "31 32 33 34 35 36 37 38 39 3D BB A5 A6 FF");
}

}  // namespace

namespace {

int lsr_reads()
{
    int n = 0;
    for (const UartAccess& a : accesses) n += !a.write && a.offset == 5;
    return n;
}

// Still sending what was handed over before, until busy_until_us.
class DrainingLine final : public Line {
public:
    int64_t busy_until_us = 0;
    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    bool tx_ready() override { return true; }
    bool tx_empty() override { return clock_now_us() >= busy_until_us; }
    void send(uint8_t) override {}
    bool rx_ready() override { return false; }
    uint8_t take() override { return 0; }
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(deadline_us); }
    // Wakes when the line drains, where wait() would sleep to the full deadline. The clock reading
    // of 5000 in the test therefore shows that uart_init used this call.
    void wait_silent(int64_t deadline_us) override { clock_sleep_until(std::min(deadline_us, busy_until_us)); }
};

}  // namespace

// The host sleeps only where it says what it waits for: a receive looks at
// the receiver once per tick and once when the byte comes, never in a spin.
TEST_F(Link, AReceiveLooksOncePerTickAndOnceWhenTheByteComes)
{
    // In the last row the looks fall at 0, at ticks 1, 2 and 3, and at the arrival, five in all.
    // In the third row the boundary and the arrival coincide and share one look.
    const struct {
        int64_t at_us;
        int looks;
    } cases[] = {{0, 1}, {100, 2}, {tick_us(1), 2}, {tick_us(3) + 100, 5}};
    for (const auto& c : cases) {
        SetUp();
        ScriptPeer& p = peer();
        port_base = 0x3F8;
        p.deliver({0x5A}, c.at_us);
        uart_trace_to(record);
        EXPECT_EQ(link_receive(9), 0x5A);
        EXPECT_EQ(clock_now_us(), c.at_us);
        EXPECT_EQ(lsr_reads(), c.looks) << c.at_us;
    }
}

TEST_F(Link, InitWaitsInOneSleepForTheLineToFallSilent)
{
    auto owned = std::make_unique<DrainingLine>();
    owned->busy_until_us = 5000;
    line_install(0x3F8, std::move(owned));
    port_base = 0x3F8;
    uart_trace_to(record);
    uart_init();
    EXPECT_EQ(clock_now_us(), 5000);
    EXPECT_EQ(lsr_reads(), 3) << "the look that finds it busy, the one after the sleep, the drain of the receiver";
}

TEST_F(Link, AByteArrivingAtTheTimeoutsBoundaryIsLeftForTheNextCall)
{
    for (int16_t n : {1, 9}) {
        SetUp();
        ScriptPeer& p = peer();
        port_base = 0x3F8;
        // Exactly on the final boundary the timeout wins, although the byte has arrived by then;
        // it must stay unread, not be dropped.
        p.deliver({0x77}, tick_us(n));
        EXPECT_EQ(link_receive(n), RESULT_TIMEOUT) << n;
        EXPECT_EQ(clock_now_us(), tick_us(n));
        EXPECT_EQ(link_receive(0), 0x77);
    }
}

namespace {

// Counts what the register model asks of the line.
class AskedLine final : public Line {
public:
    int rx_asked = 0, tx_asked = 0, empty_asked = 0;
    std::vector<uint8_t> waiting;

    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    bool tx_ready() override { return ++tx_asked, true; }
    bool tx_empty() override { return ++empty_asked, true; }
    void send(uint8_t) override {}
    bool rx_ready() override { return ++rx_asked, !waiting.empty(); }
    uint8_t take() override
    {
        if (waiting.empty()) return 0;
        const uint8_t b = waiting.front();
        waiting.erase(waiting.begin());
        return b;
    }
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(deadline_us); }
};

}  // namespace

// A line may pay for each question (TEMT costs a serial device a write of
// what it holds back), so a poll asks only what its caller tests.
TEST_F(Link, EachPollAsksTheLineOnlyWhatItTests)
{
    const struct {
        const char* what;
        std::function<void()> run;
        bool rx, tx, empty;
    } cases[] = {
        {"a stream of bytes",
         [] {
             for (int i = 0; i < 20; ++i) link_send(uint8_t(i));
         },
         false, true, false},
        {"a receive", [] { EXPECT_EQ(link_receive(9), 0x5A); }, true, false, false},
        {"a look for a pending byte", [] { EXPECT_EQ(link_pending(), 1); }, true, false, false},
        {"the start, which waits for silence, then drains", [] { uart_init(); }, true, true, true},
    };
    for (const auto& c : cases) {
        SetUp();
        auto owned = std::make_unique<AskedLine>();
        AskedLine& line = *owned;
        line.waiting = {0x5A};
        line_install(0x3F8, std::move(owned));
        port_base = 0x3F8;
        c.run();
        EXPECT_EQ(line.rx_asked > 0, c.rx) << c.what;
        EXPECT_EQ(line.tx_asked > 0, c.tx) << c.what;
        EXPECT_EQ(line.empty_asked > 0, c.empty) << c.what;
    }
}

TEST_F(Link, EveryBaseKeepsItsOwnLine)
{
    const uint16_t bases[] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8};
    std::vector<ScriptPeer*> peers;
    for (uint16_t base : bases) peers.push_back(&peer(base));
    for (size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(line_at(bases[i]), peers[i]);
        EXPECT_EQ(line_at(uint16_t(bases[i] + 5)), peers[i]) << "a register's address names its base";
        uart_write(bases[i], uint8_t(0x10 + i));
    }
    for (size_t i = 0; i < peers.size(); ++i)
        EXPECT_EQ(hex_text(peers[i]->sent_bytes()), hex_text({uint8_t(0x10 + i)}));
    EXPECT_EQ(line_at(0x100), nullptr);

    // More bases than the model keeps: the newest still has its line.
    for (uint16_t base = 0x100; base < 0x180; base += 8) peer(base);
    EXPECT_NE(line_at(0x178), nullptr);
    line_close_all();
    for (uint16_t base : bases) EXPECT_EQ(line_at(base), nullptr);
    EXPECT_EQ(uart_read(0x3F8 + 5) & LSR_DATA_READY, 0) << "an empty base reads as a line that carries nothing";
}
