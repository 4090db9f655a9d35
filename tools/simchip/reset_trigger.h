// Resets the chip gives itself at a moment of its own clock or of its own
// work (--reset-when): a test that means "reset in the middle of page 0's
// erase" gets exactly that, however late a loaded machine runs the
// simulation, where a signal sent after a wall-clock sleep can fall before
// the erase or after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

struct ResetTrigger {
    enum Kind { AT_MS, ERASE, WRITE, BYTE };
    Kind kind = AT_MS;
    // AT_MS: the chip's time in ms; ERASE, WRITE, BYTE: the count (1 for the
    // first since the chip started) or, with by_address, a byte address in
    // the page whose next erase or write it waits for.
    double at_ms = 0;
    unsigned long count = 0;
    bool by_address = false;
    uint32_t address = 0;
    double delay_ms = 0;  // of the chip's time after the event

    bool seen = false;   // the event happened; the reset is due at due_s
    bool fired = false;  // the reset was given: every trigger fires once
    double due_s = 0;

    // The event of a step of the chip's work (erases, writes, bytes count
    // them, the one just done included) at the chip's time now_s.
    void spm_started(bool erase, uint32_t page_base, uint32_t page_bytes, unsigned long erases, unsigned long writes,
                     double now_s)
    {
        if (seen || (kind != ERASE && kind != WRITE) || erase != (kind == ERASE)) return;
        if (by_address ? (address - page_base < page_bytes) : (erase ? erases : writes) == count) happened(now_s);
    }
    void byte_taken(unsigned long bytes, double now_s)
    {
        if (!seen && kind == BYTE && bytes == count) happened(now_s);
    }
    // Whether the reset is due now; once true, never again.
    bool due(double now_s)
    {
        if (!seen && kind == AT_MS) {
            seen = true;
            due_s = (at_ms + delay_ms) / 1000;
        }
        if (fired || !seen || now_s < due_s) return false;
        fired = true;
        return true;
    }
    // Seconds of the chip's time until the reset, or a negative value while
    // it waits for an event of the chip's work.
    double seconds_left(double now_s) const
    {
        if (fired) return -1;
        if (kind == AT_MS) return std::max(0.0, (at_ms + delay_ms) / 1000 - now_s);
        return seen ? std::max(0.0, due_s - now_s) : -1;
    }

private:
    void happened(double now_s)
    {
        seen = true;
        due_s = now_s + delay_ms / 1000;
    }
};

// "ms:T", "erase:N", "write:N", "byte:K", "erase@ADDR", "write@ADDR" (ADDR
// in hex), each with an optional "+MS" (ms of the chip's time after it).
inline bool parse_reset_trigger(const std::string& text, ResetTrigger& t)
{
    t = ResetTrigger{};
    std::string event = text;
    const size_t plus = text.find('+');
    if (plus != std::string::npos) {
        event = text.substr(0, plus);
        const std::string delay = text.substr(plus + 1);
        char* end = nullptr;
        t.delay_ms = std::strtod(delay.c_str(), &end);
        if (delay.empty() || *end || !(t.delay_ms >= 0) || t.delay_ms > 1e9) return false;
    }
    const size_t colon = event.find_first_of(":@");
    if (colon == std::string::npos || colon + 1 >= event.size()) return false;
    const std::string name = event.substr(0, colon), value = event.substr(colon + 1);
    t.by_address = event[colon] == '@';
    char* end = nullptr;
    if (name == "ms" && !t.by_address) {
        t.kind = ResetTrigger::AT_MS;
        t.at_ms = std::strtod(value.c_str(), &end);
        return !*end && t.at_ms >= 0 && t.at_ms <= 1e9;
    }
    if (name == "erase" || name == "write") {
        t.kind = name == "erase" ? ResetTrigger::ERASE : ResetTrigger::WRITE;
    } else if (name == "byte" && !t.by_address) {
        t.kind = ResetTrigger::BYTE;
    } else {
        return false;
    }
    if (value[0] == '-' || value[0] == '+') return false;
    const unsigned long n = std::strtoul(value.c_str(), &end, t.by_address ? 16 : 10);
    if (*end || n > 0xFFFFFF) return false;
    if (t.by_address)
        t.address = static_cast<uint32_t>(n);
    else if ((t.count = n) == 0)
        return false;
    return true;
}
