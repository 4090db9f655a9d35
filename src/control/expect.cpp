// A part is expected by its name or its signature; the names are those the
// Target line prints, so what a line names in its script is what it sees.
#include "control/expect.h"

#include "control/control.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

#include <cstdio>
#include <cstring>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = upper(c);
    return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

// The signature a text names; negative when none.
int32_t expected_signature(const char* text)
{
    int32_t signature = 0;
    const char* name = "";
    for (size_t row = 0; device_table_row(row, &signature, &name); ++row)
        if (same_text(text, name)) return signature;
    if (text[0] == '0' && upper(text[1]) == 'X') text += 2;
    if (strlen(text) != 6) return -1;
    int32_t value = 0;
    for (const char* p = text; *p; ++p) {
        const int digit = hex_digit(*p);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

const char* name_of(int32_t signature)
{
    const char* name = device_name(signature);
    return name[0] ? name : "(a part avrload does not name)";
}

}  // namespace

const char* check_expect_value(const char* value)
{
    if (expected_signature(value) >= 0) return nullptr;
    return "names no part: give a name as the Target line prints it (ATmega328P) or a signature of six hex "
           "digits (1E950F)";
}

bool target_as_expected(const char* text, int32_t signature)
{
    if (text[0] == '\0') return true;
    const int32_t expected = expected_signature(text);
    if (expected < 0 || signature == expected) return true;
    if (signature < 0)
        diag_printf("--expect=%s: the target did not tell its signature, so it cannot be the expected %06lX %s; "
                    "nothing is sent to it",
                    text, (unsigned long)expected, name_of(expected));
    else
        diag_printf("--expect=%s: the target is %06lX %s, not the expected %06lX %s; nothing is sent to it", text,
                    (unsigned long)signature, name_of(signature), (unsigned long)expected, name_of(expected));
    return false;
}
