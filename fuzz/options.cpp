// The option lookup (find_option, every kind), the check of the whole line
// (check_arguments) and the password decoding (set_password,
// decode_octal_escape) on arbitrary command lines.
//
// Input: byte 0 the letter asked for, byte 1 the capacity of the string
// destination, then the arguments, separated by NUL bytes (at most 24).
// Every destination is a heap block of exactly its size, so a write past it
// is caught; a destination must keep its old content when the lookup says 0;
// the arguments must not change; the results must be those of the lookup
// rules read plainly; the password must never grow longer than the /I text.
#include "fuzz_support.h"

#include "control/control.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "protocol/protocol.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string* candidate(const std::vector<std::string>& args, size_t from, char letter, size_t* at)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        const char* s = a.c_str();
        if ((s[0] == '-' || s[0] == '/') && s[1] != 0 && upper(s[1]) == upper(letter)) {
            *at = i;
            return &a;
        }
    }
    return nullptr;
}

// "%d"/"%ld" as the lookup takes them, held to the destination's range.
bool decimal(const char* s, int64_t low, int64_t high, int64_t* out)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool minus = false;
    if (*s == '+' || *s == '-') minus = *s++ == '-';
    if (*s < '0' || *s > '9') return false;
    int64_t v = 0;
    bool big = false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v > (INT64_C(1) << 50))
            big = true;
        else
            v = v * 10 + (*s - '0');
    }
    if (minus) v = -v;
    *out = big ? (minus ? low : high) : v < low ? low : v > high ? high : v;
    return true;
}

// What the lookup must give: 1 and the number, or 0.
int number_option(const std::vector<std::string>& args, char letter, int64_t low, int64_t high, int64_t* value)
{
    size_t at = 0;
    for (size_t from = 0; const std::string* a = candidate(args, from, letter, &at); from = at + 1)
        if (decimal(a->c_str() + 2, low, high, value)) return 1;
    return 0;
}

std::vector<uint8_t> decode_password(const char* text)
{
    std::vector<uint8_t> out;
    for (size_t p = 0; text[p];) {
        if (text[p] == '\\' && text[p + 1] && text[p + 2] && text[p + 3]) {
            const int v =
                ((int8_t(text[p + 1]) - 48) * 8 + (int8_t(text[p + 2]) - 48)) * 8 + (int8_t(text[p + 3]) - 48);
            if (v >= 0) {
                out.push_back(uint8_t(v & 0xFF));
                p += 4;
                continue;
            }
        }
        out.push_back(uint8_t(text[p++]));
    }
    return out;
}

void check_lookups(const std::vector<std::string>& args, char letter, size_t capacity, std::string* err)
{
    size_t at = 0;
    const std::string* first = candidate(args, 0, letter, &at);

    FUZZ_CHECK(find_option(OPT_SWITCH, letter, nullptr) == (first != nullptr), "switch %c", letter);

    auto small = std::make_unique<int16_t>(int16_t(0x5A5A));
    int64_t want = 0;
    int found = number_option(args, letter, INT16_MIN, INT16_MAX, &want);
    FUZZ_CHECK(find_option(OPT_INT, letter, small.get()) == found, "int %c: result", letter);
    FUZZ_CHECK(*small == (found ? int16_t(want) : int16_t(0x5A5A)), "int %c: %d, expected %d", letter, *small,
               found ? int(want) : 0x5A5A);

    auto wide = std::make_unique<int32_t>(int32_t(0x5A5A5A5A));
    found = number_option(args, letter, INT32_MIN, INT32_MAX, &want);
    FUZZ_CHECK(find_option(OPT_LONG, letter, wide.get()) == found, "long %c: result", letter);
    FUZZ_CHECK(*wide == (found ? int32_t(want) : int32_t(0x5A5A5A5A)), "long %c: %ld, expected %ld", letter,
               long(*wide), found ? long(want) : 0x5A5A5A5AL);

    std::unique_ptr<char[]> text(new char[capacity]);
    memset(text.get(), 0x5A, capacity);
    err->clear();
    const int16_t got = find_option(OPT_STRING, letter, text.get(), capacity);
    const char* value = first ? first->c_str() + 2 : nullptr;
    const bool fits = value && strlen(value) < capacity;
    FUZZ_CHECK(got == (fits ? 1 : 0), "string %c, capacity %zu: result %d", letter, capacity, int(got));
    FUZZ_CHECK(err->empty() == !(value && !fits), "string %c: a message %s", letter,
               err->empty() ? "missing for a refusal" : "without a refusal");
    if (fits) {
        FUZZ_CHECK(strcmp(text.get(), value) == 0, "string %c: copied wrongly", letter);
    } else {
        for (size_t i = 0; i < capacity; ++i) FUZZ_CHECK(text[i] == 0x5A, "string %c: destination written", letter);
    }
}

void check_password(const std::vector<std::string>& args)
{
    size_t at = 0;
    const std::string* option = candidate(args, 0, 'I', &at);
    const char* text = option ? option->c_str() + 2 : "";
    RunSettings settings;
    read_settings(&settings);
    char password[PASSWORD_SIZE];
    memset(password, 0x5A, sizeof password);
    set_password(settings.wake.password_option, password);

    if (!option || !*text || strlen(text) >= PASSWORD_OPTION_SIZE) {
        FUZZ_CHECK(strcmp(password, AVRLOAD_PASSWORD) == 0, "not the built-in password without a usable /I");
        return;
    }
    const std::vector<uint8_t> want = decode_password(text);
    FUZZ_CHECK(want.size() <= strlen(text), "the reference decoded more than it read");
    FUZZ_CHECK(memcmp(password, want.data(), want.size()) == 0 && password[want.size()] == 0,
               "password decoded wrongly from \"%s\"", text);
    FUZZ_CHECK(strlen(password) <= strlen(text), "password longer than the /I text");
}

// Every position of every argument, from an exact-size copy so that a look
// past the closing NUL is caught.
void check_escapes(const std::vector<std::string>& args)
{
    for (const std::string& a : args) {
        std::unique_ptr<char[]> copy(new char[a.size() + 1]);
        memcpy(copy.get(), a.c_str(), a.size() + 1);
        for (size_t p = 0; p < a.size(); ++p) {
            const char* s = copy.get() + p;
            int want;
            if (s[0] != '\\')
                want = -1;
            else if (!s[1] || !s[2] || !s[3])
                want = -2;
            else
                want = ((int8_t(s[1]) - 48) * 8 + (int8_t(s[2]) - 48)) * 8 + (int8_t(s[3]) - 48);
            const int16_t got = decode_octal_escape(s);
            FUZZ_CHECK(got == want, "decode_octal_escape(\"%s\") gave %d, expected %d", s, int(got), want);
        }
    }
}

// The check before anything is opened: it returns for a command line whose
// every argument is an option, an empty argument, or "-" or "/" alone, and
// else ends with EXIT_INPUT and one message in the usual form. It never
// prints on the console.
void check_whole_line(const std::vector<std::string>& args, std::string* err)
{
    err->clear();
    const int status = check_arguments();
    if (status != RUN_GOES_ON) {
        FUZZ_CHECK(status == 2, "check_arguments ended with %d", status);
        FUZZ_CHECK(err->rfind("avrload: ", 0) == 0 && err->back() == '\n', "refused without a message");
        return;
    }
    for (const std::string& a : args)
        FUZZ_CHECK(a.empty() || a[0] == '-' || a[0] == '/', "the word \"%s\" was let through", a.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    static std::string out, err;
    fuzz_host_reset(&out, &err);

    const char letter = char(data[0]);
    const size_t capacity = data[1];
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 2; i < size && args.size() < 24; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    if (args.size() < 24) args.push_back(current);

    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    args_set(int(args.size()), argv.data());

    for (char l : {letter, 'I', 'B', 'C', 'P', '?'}) check_lookups(args, l, l == letter ? capacity : 130, &err);
    check_password(args);
    check_escapes(args);
    check_whole_line(args, &err);

    for (size_t i = 0; i < args.size(); ++i) FUZZ_CHECK(args[i] == storage[i].data(), "argument %zu was changed", i);
    FUZZ_CHECK(out.empty(), "the lookup printed on the console");
    return 0;
}
