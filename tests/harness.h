// The test bench: a virtual clock, a scripted peer behind the UART model,
// captured console text, scripted keys, and the settings the command line
// gives.
#pragma once

#include "control/control.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/test_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// Microseconds at which tick n begins (the clock starts at tick 0).
inline int64_t tick_us(int32_t n) { return clock_tick_start_us(n); }

// A peer that answers what a test scripts. Bytes the host sends are recorded;
// replies become readable at the times the script gives.
class ScriptPeer final : public Line {
public:
    struct Sent {
        uint8_t byte;
        int64_t at_us;
    };
    using Handler = std::function<void(ScriptPeer&, uint8_t byte, int64_t now_us)>;

    // Bytes that arrive at at_us (default: now), one after another.
    void deliver(const std::vector<uint8_t>& bytes, int64_t at_us = -1);
    // Whenever what the host sent ends with pattern, deliver reply delay_us
    // later. once: only the first time.
    void reply_to(const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& reply, int64_t delay_us = 0,
                  bool once = false);
    // Called for every byte the host sends, after the rules above.
    void on_byte(Handler handler) { handler_ = std::move(handler); }

    std::vector<uint8_t> sent_bytes() const;
    const std::vector<Sent>& sent() const { return sent_; }
    size_t unread() const { return rx_.size(); }
    uint32_t baud() const { return baud_; }
    uint8_t lcr() const { return lcr_; }
    int flushes() const { return flushes_; }

    // Line
    void set_format(uint32_t baud, uint8_t lcr) override { baud_ = baud, lcr_ = lcr; }
    void set_modem(uint8_t mcr) override { mcr_ = mcr; }
    void flush(bool rx, bool tx) override;
    bool tx_ready() override { return true; }
    bool tx_empty() override { return true; }
    void send(uint8_t byte) override;
    bool rx_ready() override;
    uint8_t take() override;
    void wait(int64_t deadline_us, bool for_tx) override;
    bool lost() const override { return lost_; }
    // The device goes away, as an adapter pulled out does.
    void lose() { lost_ = true; }

private:
    struct Rule {
        std::vector<uint8_t> pattern, reply;
        int64_t delay_us;
        bool once, used;
    };
    std::deque<std::pair<int64_t, uint8_t>> rx_;
    std::vector<Sent> sent_;
    std::vector<Rule> rules_;
    Handler handler_;
    uint32_t baud_ = 0;
    uint8_t lcr_ = 0, mcr_ = 0xFF;
    int flushes_ = 0;
    bool lost_ = false;
};

// Every test of the host's code starts from a fresh program: module state
// back at its start values, virtual time 0, console captured, no keys.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The command line behind the program's name.
    void args(std::vector<std::string> list);
    // A scripted peer behind the given port base (COM1 by default).
    ScriptPeer& peer(uint16_t base = 0x3F8);
    // What the command line of args() gives the run.
    static RunSettings settings();
    // The port opened as the run opens it: link_open's result.
    static int16_t open_link();
    // The port opened and the bootloader woken as the run does it, with the
    // password /I gives: RESULT_ERROR when the port did not open, else
    // connect's result.
    static int16_t open_and_connect();
    // The whole run as main would do it, its end included: the status.
    int run();

    std::string out, err;

private:
    std::vector<std::string> arg_text_;
    std::vector<char*> arg_ptrs_;
};

// Bytes from a text like "A6 06 FB A2".
std::vector<uint8_t> hex_bytes(const std::string& text);
std::string hex_text(const std::vector<uint8_t>& bytes);
