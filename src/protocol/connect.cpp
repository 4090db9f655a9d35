// Waking the bootloader: the password, sent once per tick until it answers.
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "protocol/wake_heard.h"
#include "results.h"

#include <cstring>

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

void set_password(const char* option, char* password)
{
    if (option[0] == '\0') {
        strcpy(password, AVRLOAD_PASSWORD);
        return;
    }
    size_t out = 0;
    for (const char* p = option; *p != '\0' && out < PASSWORD_SIZE - 1;) {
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

int16_t send_string(const char* text)
{
    for (; *text != '\0'; ++text)
        if (link_send(uint8_t(*text)) != 0) return link_failed();
    return 0;
}

namespace {

// /W<seconds> bounds the wake-up for scripts and production lines, where no
// one is there to press a key. Without it (or with 0) the loop waits for the
// bootloader or a key as it always has. The bound in ticks, 0 = none.
int32_t wake_up_limit(int16_t seconds)
{
    if (seconds <= 0) return 0;
    return (int32_t(seconds) * 91 + 4) / 5;  // 18.2 ticks a second, rounded up
}

// What the wake-up heard said, then the run ends: RESULT_ABORTED, or
// RESULT_DEVICE when the device failed while it was heard out.
int16_t gave_up(WakeHeard* heard, const WakeSettings& settings)
{
    const int16_t failed = wake_up_gave_up(heard, settings);
    return failed ? failed : int16_t(RESULT_ABORTED);
}

int16_t wake_up_timed_out(WakeHeard* heard, const WakeSettings& settings)
{
    const int16_t seconds = settings.limit_seconds;
    con_printf("\nAborted\n");
    diag_printf("wake-up: the bootloader did not answer within %d second%s; check the wiring, "
                "the baud rate and the password, and reset the board while avrload waits",
                seconds, seconds == 1 ? "" : "s");
    return gave_up(heard, settings);
}

// The password, each byte within the /W bound (at 2 baud one takes 5 s);
// a bound further off than a stuck transmitter's leaves that to link_send.
// 0 sent, RESULT_TIMEOUT the bound came first, RESULT_DEVICE.
int16_t send_password_by(const char* password, int32_t deadline)
{
    for (const char* p = password; *p != '\0'; ++p) {
        const int16_t sent = deadline - (tick_count() + LINK_STUCK_TICKS) >= 0 ? link_send(uint8_t(*p))
                                                                               : link_send_by(uint8_t(*p), deadline);
        if (sent != 0) return sent;
    }
    return 0;
}

}  // namespace

int16_t connect(const WakeSettings& settings, const char* password, int16_t spinner)
{
    WakeHeard heard;
    heard.password = password;
    const int32_t limit = wake_up_limit(settings.limit_seconds);
    const int32_t start = limit ? tick_count() : 0;
    for (;;) {
        ++spinner;
        con_printf("\b%c", spinner_chars[uint16_t(spinner) % 4]);
        if (key_waiting()) {
            key_read();
            key_release();
            con_printf("\nAborted\n");
            return gave_up(&heard, settings);
        }
        if (limit && tick_count() - start >= limit) return wake_up_timed_out(&heard, settings);
        const int16_t sent = limit ? send_password_by(password, start + limit) : send_string(password);
        if (sent == RESULT_TIMEOUT) return wake_up_timed_out(&heard, settings);
        if (sent != 0) return sent;
        heard_password_sent(&heard);
        const int16_t reply = link_receive(TIMEOUT_POLL);
        if (reply == REPLY_OK) {
            // Every answer would come after the bytes of its own request.
            if (heard_own_password(heard)) return wake_up_echoed();
            break;
        }
        if (reply == RESULT_DEVICE) return reply;
        if (reply >= 0) heard_byte(&heard, uint8_t(reply));
    }
    key_release();
    con_printf("\bConnected\n");
    link_crc_restart();
    return 0;
}
