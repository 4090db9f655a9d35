#include "harness.h"
#include "control/state_reset.h"

#include "control/control.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

#include <cstdio>
#include <cstring>
#include <sstream>

void ScriptPeer::deliver(const std::vector<uint8_t>& bytes, int64_t at_us)
{
    const int64_t at = at_us < 0 ? clock_now_us() : at_us;
    for (uint8_t b : bytes) {
        // The search runs from the back and passes only later times, so the queue stays sorted and
        // bytes with equal times keep their order.
        auto pos = rx_.end();
        while (pos != rx_.begin() && std::prev(pos)->first > at) --pos;
        rx_.insert(pos, {at, b});
    }
}

void ScriptPeer::reply_to(const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& reply, int64_t delay_us,
                          bool once)
{
    rules_.push_back({pattern, reply, delay_us, once, false});
}

std::vector<uint8_t> ScriptPeer::sent_bytes() const
{
    std::vector<uint8_t> v;
    for (const Sent& s : sent_) v.push_back(s.byte);
    return v;
}

void ScriptPeer::flush(bool rx, bool)
{
    ++flushes_;
    if (!rx) return;
    // Only bytes that have already arrived are dropped; a reply stamped later survives the flush.
    const int64_t now = clock_now_us();
    while (!rx_.empty() && rx_.front().first <= now) rx_.pop_front();
}

void ScriptPeer::send(uint8_t byte)
{
    const int64_t now = clock_now_us();
    sent_.push_back({byte, now});
    for (Rule& r : rules_) {
        if (r.once && r.used) continue;
        // The index below subtracts the pattern's length from the history's, which must not go
        // below zero.
        if (r.pattern.size() > sent_.size()) continue;
        bool match = true;
        for (size_t i = 0; i < r.pattern.size() && match; ++i)
            match = sent_[sent_.size() - r.pattern.size() + i].byte == r.pattern[i];
        if (!match) continue;
        r.used = true;
        deliver(r.reply, now + r.delay_us);
    }
    if (handler_) handler_(*this, byte, now);
}

bool ScriptPeer::rx_ready() { return !rx_.empty() && rx_.front().first <= clock_now_us(); }

uint8_t ScriptPeer::take()
{
    if (!rx_ready()) return 0;
    const uint8_t b = rx_.front().second;
    rx_.pop_front();
    return b;
}

void ScriptPeer::wait(int64_t deadline_us, bool for_tx)
{
    if (for_tx) return;
    int64_t until = deadline_us;
    // Wakes at the next arrival if that comes before the deadline.
    if (!rx_.empty() && rx_.front().first < until) until = rx_.front().first;
    clock_sleep_until(until);
}

void HostTest::SetUp()
{
    program_state_reset();
    clock_use_virtual(true, 0);
    out.clear();
    err.clear();
    console_capture(&out, &err);
    keys_use_script(true);
    args({});
}

void HostTest::TearDown() { program_state_reset(); }

void HostTest::args(std::vector<std::string> list)
{
    arg_text_ = std::move(list);
    arg_ptrs_.clear();
    // The pointers lead into arg_text_, so the strings must be in their final place first and live
    // on as a member.
    for (std::string& s : arg_text_) arg_ptrs_.push_back(&s[0]);
    arg_ptrs_.push_back(nullptr);
    args_set(int(arg_text_.size()), arg_ptrs_.data());
}

ScriptPeer& HostTest::peer(uint16_t base)
{
    auto p = std::make_unique<ScriptPeer>();
    ScriptPeer& ref = *p;
    line_install(base, std::move(p));
    return ref;
}

RunSettings HostTest::settings()
{
    RunSettings s;
    read_settings(&s);
    return s;
}

int16_t HostTest::open_link() { return link_open(settings().link); }

int16_t HostTest::open_and_connect()
{
    const RunSettings s = settings();
    char password[PASSWORD_SIZE];
    set_password(s.wake.password_option, password);
    const int16_t port = link_open(s.link);
    if (port < 0) return port;
    return connect(s.wake, password, port);
}

int HostTest::run()
{
    const int status = run_sequence();
    program_cleanup();
    return status;
}

std::vector<uint8_t> hex_bytes(const std::string& text)
{
    std::vector<uint8_t> v;
    std::istringstream in(text);
    std::string word;
    while (in >> word) v.push_back(uint8_t(std::stoul(word, nullptr, 16)));
    return v;
}

std::string hex_text(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", b);
        s += buf;
    }
    return s;
}
