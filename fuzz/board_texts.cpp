// The texts of the options for real boards on arbitrary input: a --reset
// sequence (reset_parse), a usb: text (usb_text_check) and a --wait value.
//
// The parse must never write past its step array or its message buffer, must
// leave the message a terminated string within its size, and must accept a
// sequence exactly when every comma item is dtr, -dtr, rts, -rts or a whole
// number of milliseconds up to the limit, with the steps it reports being
// those items in order. The other two checks must agree with the forms they
// document.
#include "fuzz_support.h"

#include "control/board_options.h"
#include "link/reset.h"
#include "platform/serial_list.h"
#include "results.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool reference_item(const std::string& item, ResetStep* step)
{
    static const char* const words[] = {"dtr", "-dtr", "rts", "-rts"};
    for (int i = 0; i < 4; ++i)
        if (item == words[i]) {
            step->action = uint8_t(RESET_DTR_ON + i);
            return true;
        }
    if (item.empty() || item.size() > 5) return false;
    for (char c : item)
        if (c < '0' || c > '9') return false;
    const long ms = std::stol(item);
    if (ms > RESET_MAX_PAUSE_MS) return false;
    step->action = RESET_PAUSE;
    step->ms = uint16_t(ms);
    return true;
}

void check_reset(const std::string& text, int16_t capacity)
{
    auto steps = std::make_unique<ResetStep[]>(size_t(capacity > 0 ? capacity : 1));
    constexpr size_t WHY = 64;
    auto why = std::make_unique<char[]>(WHY);
    memset(why.get(), 'x', WHY);
    const int16_t n = reset_parse(text.c_str(), steps.get(), capacity, why.get(), WHY);

    std::vector<ResetStep> expected;
    bool ok = true;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        ResetStep s{0, 0};
        if (!reference_item(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), &s))
            ok = false;
        expected.push_back(s);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (expected.size() > size_t(capacity)) ok = false;
    if (!ok) {
        FUZZ_CHECK(n == RESULT_ERROR, "accepted a sequence it should refuse: %d steps", n);
        FUZZ_CHECK(memchr(why.get(), '\0', WHY) != nullptr, "the message is not terminated within its buffer");
        return;
    }
    FUZZ_CHECK(n == int16_t(expected.size()), "%d steps where %zu were written", n, expected.size());
    for (int16_t i = 0; i < n; ++i) {
        FUZZ_CHECK(steps[i].action == expected[i].action, "step %d: action %d, not %d", i, steps[i].action,
                   expected[i].action);
        if (expected[i].action == RESET_PAUSE)
            FUZZ_CHECK(steps[i].ms == expected[i].ms, "step %d: %u ms, not %u", i, steps[i].ms, expected[i].ms);
    }
    const uint8_t left = reset_left_asserted(steps.get(), n);
    FUZZ_CHECK(left <= 3, "left asserted %u", left);
}

bool hex4(const std::string& s)
{
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return isxdigit((unsigned char)c); });
}

// A serial as written: non-empty; ':' only behind the ids or inside double
// quotes, which may hold anything.
bool usb_serial_valid(std::string serial, bool colon_allowed)
{
    if (serial.size() >= 2 && serial.front() == '"' && serial.back() == '"') {
        serial = serial.substr(1, serial.size() - 2);
        colon_allowed = true;
    }
    return !serial.empty() && (colon_allowed || serial.find(':') == std::string::npos);
}

void check_usb(const std::string& text)
{
    char why[240];
    const int r = usb_text_check(text.c_str(), why, sizeof why);
    bool valid = false;
    if (text.compare(0, 4, "usb:") == 0) {
        const std::string rest = text.substr(4);
        const bool ids = rest.size() >= 9 && hex4(rest.substr(0, 4)) && rest[4] == ':' && hex4(rest.substr(5, 4)) &&
                         (rest.size() == 9 || rest[9] == ':');
        if (ids)
            valid = rest.size() == 9 || usb_serial_valid(rest.substr(10), true);
        else
            valid = usb_serial_valid(rest, false);
    }
    FUZZ_CHECK((r == 0) == valid, "usb text \"%s\" %s", text.c_str(), r == 0 ? "accepted" : "refused");
}

void check_wait(const std::string& text)
{
    bool valid = text.empty();
    if (!valid && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long s = 0;
        for (char c : text) s = s > 100000 ? s : s * 10 + (c - '0');
        valid = s >= 1 && s <= WAIT_MAX_SECONDS;
    }
    FUZZ_CHECK((check_wait_value(text.c_str()) == nullptr) == valid, "wait \"%s\"", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const int16_t capacity = int16_t(data[0] % (RESET_MAX_STEPS + 1));
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    check_reset(text, capacity);
    check_usb(text);
    check_wait(text);
    return 0;
}
