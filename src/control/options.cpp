// The command line is the only configuration. Nothing is parsed up front:
// each part looks up its own option when it needs it, and every lookup scans
// the whole argument list again.
#include "control/control.h"
#include "platform/platform.h"
#include "results.h"

#include <cstdint>
#include <cstring>

int16_t option_refused = 0;

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What "%d" and "%ld" take: blanks, a sign, digits up to the first
// non-digit. A number beyond the destination saturates at its limit, so a
// huge value never wraps round into something that looks valid.
bool convert_decimal(const char* text, int64_t low, int64_t high, int64_t* out)
{
    while (is_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (*text < '0' || *text > '9') return false;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value < INT64_C(1) << 40) value = value * 10 + (*text - '0');
    }
    if (negative) value = -value;
    *out = value < low ? low : value > high ? high : value;
    return true;
}

bool is_candidate(const char* arg, char letter)
{
    return (arg[0] == '-' || arg[0] == '/') && upper(arg[1]) == upper(letter) && arg[1] != '\0';
}

}  // namespace

int16_t find_option(int16_t kind, char letter, void* destination, size_t capacity)
{
    for (int i = 0; i < args_count(); ++i) {
        const char* arg = args_value(i);
        if (!is_candidate(arg, letter)) continue;
        const char* value = arg + 2;
        int64_t number = 0;
        switch (kind) {
        case OPT_SWITCH:
            return 1;
        case OPT_INT:
            if (!convert_decimal(value, INT16_MIN, INT16_MAX, &number)) continue;
            *static_cast<int16_t*>(destination) = int16_t(number);
            return 1;
        case OPT_LONG:
            if (!convert_decimal(value, INT32_MIN, INT32_MAX, &number)) continue;
            *static_cast<int32_t*>(destination) = int32_t(number);
            return 1;
        case OPT_STRING: {
            const size_t length = strlen(value);
            if (length >= capacity) {
                diag_printf("option %c%c: the value is %zu characters long; at most %zu fit", arg[0], arg[1],
                            length, capacity ? capacity - 1 : 0);
                option_refused = 1;
                return 0;
            }
            memcpy(destination, value, length + 1);
            return 1;
        }
        default:
            return 0;
        }
    }
    return 0;
}

int16_t find_exact_baud(uint32_t* rate)
{
    static const char name[] = "--baud";
    const size_t length = sizeof name - 1;
    int16_t found = 0;
    for (int i = 0; i < args_count(); ++i) {
        const char* arg = args_value(i);
        if (strncmp(arg, name, length) != 0 || (arg[length] != '=' && arg[length] != '\0')) continue;
        const char* text = arg[length] == '=' ? arg + length + 1 : "";
        // digits only: no sign, no blanks, no suffix; the last one given counts
        uint32_t value = 0;
        bool ok = *text != '\0';
        for (const char* p = text; ok && *p; ++p) {
            ok = *p >= '0' && *p <= '9' && value <= (MAX_EXACT_BAUD - uint32_t(*p - '0')) / 10;
            value = value * 10 + uint32_t(*p - '0');
        }
        if (!ok || value == 0) {
            diag_printf("--baud: \"%s\" is not a line speed; give --baud=RATE, RATE in bits per second from 1 "
                        "to %lu", text, static_cast<unsigned long>(MAX_EXACT_BAUD));
            program_exit(EXIT_INPUT);
        }
        *rate = value;
        found = 1;
    }
    return found;
}

// Our additions to the old options, for users of other command-line tools:
// --help, -h (and so /H, which no part asks for) show the help screen;
// --version prints the version and ends with status 0.
static bool argument_given(const char* text)
{
    for (int i = 0; i < args_count(); ++i)
        if (strcmp(args_value(i), text) == 0) return true;
    return false;
}

static bool help_asked()
{
    return find_option(OPT_SWITCH, '?', nullptr) || find_option(OPT_SWITCH, 'H', nullptr) ||
           argument_given("--help");
}

void show_help()
{
    if (!help_asked()) {
        if (!argument_given("--version")) return;
        con_printf("avrload %s\n", AVRLOAD_VERSION);
        program_exit(EXIT_OK);
    }
    con_printf("%s",
               "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial port n = 1..4\n"
               "/PFname,Ename\t Perform Program\n/VFname,Ename\t Perform Verify\n/D\t\t Debug Mode\n"
               "Press any Key ! ");
    key_read();
    key_release();
    con_printf("\n");
    program_exit(EXIT_HELP);
}

void check_option_lengths()
{
    static const struct {
        char letter;
        size_t capacity;
    } strings[] = {{'I', PASSWORD_OPTION_SIZE}, {'S', DEVICE_PATH_SIZE}, {'P', FILE_NAME_SIZE}, {'V', FILE_NAME_SIZE}};
    char scratch[DEVICE_PATH_SIZE];
    for (const auto& s : strings) find_option(OPT_STRING, s.letter, scratch, s.capacity);
    if (option_refused) program_exit(EXIT_INPUT);
}
