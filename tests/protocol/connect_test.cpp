// The wake-up password and the connection: decoding /I, the password on the
// line once per tick, the spinner on the console, and the key that aborts.
#include "harness.h"

#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how /I becomes the password and how connect() repeats it until the target acknowledges or
// a key is pressed. Each attempt shows a spinner step, looks for a key, sends the password and
// listens until the tick ends or a byte comes. The expected times rely on sending taking no
// virtual time. exits() yields -1 when connect() returns normally and the exit code when it ends
// the run.
const std::string builtin = AVRLOAD_PASSWORD;
const std::string port_line = "COM 1 at 115200 Baud:  ";

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The same bytes n times over.
std::vector<uint8_t> times(const std::vector<uint8_t>& bytes, int n)
{
    std::vector<uint8_t> all;
    while (n-- > 0) all.insert(all.end(), bytes.begin(), bytes.end());
    return all;
}

// The spinner steps of n attempts on COM1 (the first shows '/').
std::string spinner(int n, int first = 1)
{
    static const char chars[] = "|/-\\";
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string("\b") + chars[(first + i) % 4];
    return s;
}

class Connect : public HostTest {};

TEST_F(Connect, DecodeOctalEscape)
{
    const struct {
        const char* text;
        // Three digits a, b, c give (a * 8 + b) * 8 + c, each being its signed character code
        // minus 48 with no range check. -1 stands for no backslash and -2 for too few characters,
        // but the sum can be negative as well: digits 0, 0 and '/' also give -1.
        int16_t result;
    } cases[] = {
        {"A", -1},
        {"", -1},
        {"\\101", 65},
        {"\\101xyz", 65},  // only the three after the backslash count
        {"\\000", 0},
        {"\\377", 255},
        {"\\777", 511},
        {"\\400", 256},
        {"\\", -2},
        {"\\1", -2},
        {"\\12", -2},
        {"\\00/", -1},                     // '/' is one below '0'
        {"\\\\41", (44 * 8 + 4) * 8 + 1},  // a backslash as a digit counts 44
        {"\\1AB", (1 * 8 + 17) * 8 + 18},  // letters are not refused
        {"\\a00", 49 * 64},
        {"\\00\xB0", -128},  // codes above 0x7F are negative
        {"\\\x80"
         "00",
         -176 * 64},
        {"\\77\xFF", 63 * 8 - 49},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_octal_escape(c.text), c.result) << c.text;
}

TEST_F(Connect, SetPasswordDecodesTheOption)
{
    const struct {
        std::vector<std::string> args;
        std::string password;
    } cases[] = {
        {{}, builtin},
        {{"/I"}, builtin},
        {{"/Isecret"}, "secret"},
        {{"-isecret"}, "secret"},
        {{"/Ix"}, "x"},  // shorter than the built-in one: replaces it whole
        {{"/Ia\\101b"}, "aAb"},
        {{"/I\\101\\102"}, "AB"},
        {{"/I\\377"}, "\xFF"},
        {{"/I\\777x"}, "\xFFx"},
        {{"/I\\245\\246"}, "\xA5\xA6"},
        {{"/I\\000abc"}, ""},
        {{"/Iab\\000cd"}, "ab"},
        {{"/Iab\\"}, "ab\\"},
        {{"/Iab\\1"}, "ab\\1"},
        {{"/Iab\\12"}, "ab\\12"},
        {{"/I\\00/x"}, "\\00/x"},
        {{"/I\\\\41z"}, "!z"},
        {{"/I\\1ABq"}, "\xDAq"},
        {{"/I\\a00"}, "@"},
        {{"/Ip\xE9t\xFF"}, "p\xE9t\xFF"},
        {{"/I\\00\xB0"}, "\\00\xB0"},
        {{"/I\\77\xFF"}, "\xC7"},
        {{"/I" + std::string(81, 'z')}, std::string(81, 'z')},
        {{"/Pfile.hex", "/Ifirst", "/Isecond"}, "first"},
    };
    for (const auto& c : cases) {
        SetUp();
        args(c.args);
        char password[PASSWORD_SIZE];
        set_password(settings().wake.password_option, password);
        EXPECT_EQ(std::string(password), c.password) << (c.args.empty() ? "no /I" : c.args.back());
    }
}

TEST_F(Connect, TheBuiltInPasswordIsFourPrintableCharacters)
{
    // The send times in the next test divide the byte index by 4, so they hold only for this
    // length.
    ASSERT_EQ(builtin.size(), 4u);
    for (char ch : builtin) EXPECT_TRUE(ch >= ' ' && ch < 0x7F) << int(ch);
}

TEST_F(Connect, SilentTargetGetsThePasswordOncePerTick)
{
    ScriptPeer& p = peer();
    p.deliver({REPLY_OK}, tick_us(4) + 10);  // inside the fifth attempt's window
    EXPECT_EQ(open_and_connect(), 0);

    EXPECT_EQ(out, port_line + "\b/\b-\b\\\b|\b/" + "\bConnected\n");
    ASSERT_EQ(p.sent_bytes(), times(bytes_of(builtin), 5));
    for (size_t i = 0; i < p.sent().size(); ++i) EXPECT_EQ(p.sent()[i].at_us, tick_us(int32_t(i / 4))) << "byte " << i;
    EXPECT_EQ(clock_now_us(), tick_us(4) + 10);
    EXPECT_EQ(link_tx_crc(), 0);
    EXPECT_EQ(p.unread(), 0u);
}

TEST_F(Connect, TheFirstSpinnerStepDependsOnThePort)
{
    const struct {
        const char* option;
        uint16_t base;
        const char* text;
    } cases[] = {
        {"/C1", 0x3F8, "COM 1 at 115200 Baud:  \b/\bConnected\n"},
        {"/C2", 0x2F8, "COM 2 at 115200 Baud:  \b-\bConnected\n"},
        {"/C3", 0x3E8, "COM 3 at 115200 Baud:  \b\\\bConnected\n"},
        {"/C4", 0x2E8, "COM 4 at 115200 Baud:  \b|\bConnected\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        args({c.option});
        ScriptPeer& p = peer(c.base);
        p.reply_to(bytes_of(builtin), {REPLY_OK});
        EXPECT_EQ(open_and_connect(), 0);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(p.sent_bytes(), bytes_of(builtin));
    }
}

TEST_F(Connect, AnAcknowledgementAfterTheWindowIsTakenByTheNextAttempt)
{
    const struct {
        int64_t delay_us;  // from the end of the first password
        int attempts;
    } cases[] = {
        {0, 1},
        {tick_us(1) - 1, 1},
        {tick_us(1) + 5, 2},
        {tick_us(3) + 5, 4},
    };
    for (const auto& c : cases) {
        SetUp();
        ScriptPeer& p = peer();
        p.reply_to(bytes_of(builtin), {REPLY_OK}, c.delay_us, true);
        EXPECT_EQ(open_and_connect(), 0);
        EXPECT_EQ(p.sent_bytes(), times(bytes_of(builtin), c.attempts)) << c.delay_us;
        EXPECT_EQ(out, port_line + spinner(c.attempts) + "\bConnected\n") << c.delay_us;
        EXPECT_EQ(clock_now_us(), c.delay_us);
        EXPECT_EQ(p.unread(), 0u);
    }
}

TEST_F(Connect, OtherBytesEndAnAttemptEarlyAndAreIgnored)
{
    ScriptPeer& p = peer();
    const std::vector<uint8_t> answers = {0x55, REPLY_VALUE, REPLY_ERROR, REPLY_NOT_IMPLEMENTED, REPLY_OK};
    p.on_byte([&](ScriptPeer& self, uint8_t, int64_t) {
        const size_t n = self.sent().size();
        if (n % builtin.size() == 0 && n / builtin.size() <= answers.size())
            self.deliver({answers[n / builtin.size() - 1]});
    });
    EXPECT_EQ(open_and_connect(), 0);
    EXPECT_EQ(p.sent_bytes(), times(bytes_of(builtin), 5));
    EXPECT_EQ(out, port_line + spinner(5) + "\bConnected\n");
    EXPECT_EQ(clock_now_us(), 0) << "no attempt waited for its tick to end";
    EXPECT_EQ(link_tx_crc(), 0);
}

TEST_F(Connect, EachAttemptSendsTheDecodedPasswordUnescaped)
{
    const struct {
        const char* option;
        const char* per_attempt;
    } cases[] = {
        {nullptr, nullptr},  // the built-in one
        {"/I\\101\\102", "41 42"},
        {"/I\\377\\245", "FF A5"},
        {"/I\\000abc", ""},  // nothing on the line, the loop only listens
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.option) args({c.option});
        ScriptPeer& p = peer();
        p.deliver({REPLY_OK}, tick_us(2) + 5);
        EXPECT_EQ(open_and_connect(), 0);
        const std::vector<uint8_t> each = c.per_attempt ? hex_bytes(c.per_attempt) : bytes_of(builtin);
        EXPECT_EQ(hex_text(p.sent_bytes()), hex_text(times(each, 3))) << (c.option ? c.option : "built-in");
        EXPECT_EQ(out, port_line + spinner(3) + "\bConnected\n");
        EXPECT_EQ(link_tx_crc(), 0);
    }
}

TEST_F(Connect, AKeyAlreadyWaitingAbortsBeforeAnyPasswordByte)
{
    ScriptPeer& p = peer();
    p.reply_to(bytes_of(builtin), {REPLY_OK});
    keys_script_press(0, 'k');
    EXPECT_EQ(open_and_connect(), RESULT_ABORTED);
    EXPECT_EQ(out, port_line + "\b/\nAborted\n");
    EXPECT_TRUE(p.sent().empty());
    EXPECT_EQ(key_waiting(), 0) << "the key was consumed";
}

TEST_F(Connect, AKeyPressedLaterAbortsAtTheNextAttempt)
{
    ScriptPeer& p = peer();
    keys_script_press(tick_us(3) + 100, 'k');
    EXPECT_EQ(open_and_connect(), RESULT_ABORTED);
    EXPECT_EQ(out, port_line + spinner(5) + "\nAborted\n");
    EXPECT_EQ(p.sent_bytes(), times(bytes_of(builtin), 4));
    EXPECT_EQ(clock_now_us(), tick_us(4));
    EXPECT_EQ(key_waiting(), 0);
}

}  // namespace
