// Waking the bootloader: the password, sent once per tick until it answers.
#include "control/control.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "protocol/wake_heard.h"
#include "results.h"

#include <cstring>

char password[130] = AVRLOAD_PASSWORD;
static_assert(sizeof(AVRLOAD_PASSWORD) == 5, "the built-in password is four characters");

namespace {
const char spinner_chars[4] = {'|', '/', '-', '\\'};
}

// A backslash and three characters c1 c2 c3 stand for the byte
// ((c1-'0')*8 + (c2-'0'))*8 + (c3-'0'), the characters taken as signed 8-bit
// codes and not checked to be octal digits. Negative: no escape here (-1 no
// backslash, -2 the text ends too soon; a negative value means the same).
int16_t decode_octal_escape(const char* text)
{
    if (text[0] != '\\') return -1;
    for (int i = 1; i <= 3; ++i)
        if (text[i] == '\0') return -2;
    const int16_t c1 = int16_t(int8_t(text[1])) - 48;
    const int16_t c2 = int16_t(int8_t(text[2])) - 48;
    const int16_t c3 = int16_t(int8_t(text[3])) - 48;
    return int16_t((c1 * 8 + c2) * 8 + c3);
}

void set_password()
{
    char option[PASSWORD_OPTION_SIZE];
    if (!find_option(OPT_STRING, 'I', option, sizeof option) || option[0] == '\0') return;
    size_t out = 0;
    for (const char* p = option; *p != '\0';) {
        const int16_t value = decode_octal_escape(p);
        if (value >= 0) {
            password[out++] = char(value & 0xFF);
            p += 4;
        } else {
            password[out++] = *p++;
        }
    }
    password[out] = '\0';
}

void send_string(const char* text)
{
    for (; *text != '\0'; ++text) link_send(uint8_t(*text));
}

// /W<seconds> bounds the wake-up for scripts and production lines, where no
// one is there to press a key. Without it (or with 0) the loop waits for the
// bootloader or a key as it always has. Returns the bound in ticks, 0 = none.
static int32_t wake_up_limit(int16_t* seconds)
{
    *seconds = 0;
    find_option(OPT_INT, 'W', seconds);
    if (*seconds <= 0) return 0;
    return (int32_t(*seconds) * 91 + 4) / 5;  // 18.2 ticks a second, rounded up
}

namespace {

[[noreturn]] void wake_up_timed_out(int16_t seconds)
{
    con_printf("\nAborted\n");
    diag_printf("wake-up: the bootloader did not answer within %d second%s; check the wiring, "
                "the baud rate and the password, and reset the board while avrload waits",
                seconds, seconds == 1 ? "" : "s");
    wake_up_gave_up();
    program_exit(EXIT_ABORTED);
}

// The password, each byte within the /W bound (at 2 baud one takes 5 s);
// a bound further off than a stuck transmitter's leaves that to link_send.
bool send_password_by(int32_t deadline)
{
    for (const char* p = password; *p != '\0'; ++p) {
        if (deadline - (tick_count() + LINK_STUCK_TICKS) >= 0)
            link_send(uint8_t(*p));
        else if (link_send_by(uint8_t(*p), deadline) != 0)
            return false;
    }
    return true;
}

}  // namespace

void connect()
{
    int16_t spinner = link_open();
    int16_t seconds;
    const int32_t limit = wake_up_limit(&seconds);
    const int32_t start = limit ? tick_count() : 0;
    for (;;) {
        ++spinner;
        con_printf("\b%c", spinner_chars[uint16_t(spinner) % 4]);
        if (key_waiting()) {
            key_read();
            key_release();
            con_printf("\nAborted\n");
            wake_up_gave_up();
            program_exit(EXIT_ABORTED);
        }
        if (limit && tick_count() - start >= limit) wake_up_timed_out(seconds);
        if (!limit)
            send_string(password);
        else if (!send_password_by(start + limit))
            wake_up_timed_out(seconds);
        heard_password_sent();
        const int16_t reply = link_receive(TIMEOUT_POLL);
        if (reply == REPLY_OK) {
            // Every answer would come after the bytes of its own request.
            if (heard_own_password()) wake_up_echoed();
            break;
        }
        if (reply >= 0) heard_byte(uint8_t(reply));
    }
    key_release();
    con_printf("\bConnected\n");
    tx_crc = 0;
}

void connect_reset()
{
    memset(password, 0, sizeof password);
    strcpy(password, AVRLOAD_PASSWORD);
}
