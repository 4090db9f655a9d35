// The command line is the only configuration. The one table below lists
// every option; before anything is opened check_arguments holds every
// argument against it, and read_settings then reads the run's options once
// into the settings the layers below are handed. Every lookup scans the
// whole argument list again: the first argument that gives an option counts.
#include "control/board_options.h"
#include "control/bootloaders.h"
#include "control/control.h"
#include "control/expect.h"
#include "platform/platform.h"
#include "results.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool same_text(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (upper(*a) != upper(*b)) return false;
    return *a == *b;
}

namespace {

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

// ---- checks of our own options' values ----

const char* check_seconds(const char* value)
{
    uint32_t seconds = 0;
    if (!whole_number(value, INT16_MAX, &seconds))
        return "takes whole seconds, 0 (no bound) to 32767, directly behind the letter: /W20";
    return nullptr;
}

const char* check_no_value(const char* value) { return value[0] ? "takes no value" : nullptr; }

const char* check_exact_baud(const char* value)
{
    uint32_t rate = 0;
    if (!whole_number(value, MAX_EXACT_BAUD, &rate) || rate == 0)
        return "is not a line speed; give --baud=RATE, RATE in bits per second from 1 to 12000000";
    return nullptr;
}

const char* check_device(const char* value)
{
    if (value[0] == '\0') return system_text(TEXT_DEVICE_MISSING);
    if (strncmp(value, "usb:", 4) == 0) return check_usb_device(value);
    return nullptr;
}

}  // namespace

// To add an option: one row here (letter and/or long name, kind, capacity, check, usage), then
// its reading in read_settings (or in the run control's file that uses it); --help, check_arguments and the manual's test read it.
const Option options[] = {
    {'?', nullptr, OPT_SWITCH, 0, nullptr, "run control", "/?", "the old help screen; waits for a key, ends with 255"},
    {'B', nullptr, OPT_LONG, 0, nullptr, "serial link", "/Brate", "line speed, 2 to 115200 baud (default 115200)"},
    {'C', nullptr, OPT_INT, 0, nullptr, "serial link", "/Cn", system_text(TEXT_PORT_NUMBER_HELP)},
    {'D', nullptr, OPT_SWITCH, 0, nullptr, "serial link", "/D",
     "debug mode: the built-in simulated target, not a board"},
    {'I', nullptr, OPT_STRING, PASSWORD_OPTION_SIZE, nullptr, "connection", "/Ipassword",
     "the wake-up password; \\nnn is the byte of octal nnn"},
    {'P', nullptr, OPT_STRING, FILE_NAME_SIZE, nullptr, "run sequence", "/Pfile",
     "program the flash from this Intel HEX file"},
    {'V', nullptr, OPT_STRING, FILE_NAME_SIZE, nullptr, "run sequence", "/Vfile",
     "verify the flash against this Intel HEX file"},
    {'S', nullptr, OPT_STRING, DEVICE_PATH_SIZE, check_device, "serial link", "/Sdevice",
     system_text(TEXT_DEVICE_HELP)},
    {'T', nullptr, OPT_SWITCH, 0, check_no_value, "serial link", "/T",
     "wire trace: every byte on the line, on standard error"},
    {'W', nullptr, OPT_INT, 0, check_seconds, "connection", "/Wseconds",
     "give up the wake-up after this many seconds (0: never)"},
    {0, "baud", OPT_LONG, 0, check_exact_baud, "serial link", "--baud=rate",
     "the line at exactly this rate, e.g. 1000000, in place of /B"},
    {0, "reset", OPT_STRING, RESET_OPTION_SIZE, check_reset_value, "serial link", "--reset[=seq]",
     "reset the board by DTR/RTS first (seq: dtr,-dtr,rts,-rts,ms)"},
    {0, "wait", OPT_STRING, WAIT_OPTION_SIZE, check_wait_value, "serial link", "--wait[=seconds]",
     "wait up to 30 (1 to 3600) seconds for the device to appear"},
    {0, "one-wire", OPT_SWITCH, 0, nullptr, "serial link", "--one-wire",
     "RX and TX on one wire: each byte sent is heard back and checked"},
    {0, "expect", OPT_STRING, EXPECT_OPTION_SIZE, check_expect_value, "run sequence", "--expect=part",
     "refuse a target with another signature (a name or 1E950F); exit 3"},
    {0, "identify", OPT_SWITCH, 0, nullptr, "connection", "--identify",
     "when the wake-up gives up, ask for an Arduino-type bootloader"},
    {0, "list", OPT_SWITCH, 0, nullptr, "serial link", "--list", system_text(TEXT_LIST_HELP)},
    {0, "bootloader", OPT_STRING, BOOTLOADER_OPTION_SIZE, nullptr, "run control", "--bootloader[=part]",
     "what a board needs for our bootloader, and the ISP commands; ends"},
    {'H', "help", OPT_SWITCH, 0, nullptr, "run control", "--help, -h, /H", "this text; ends with 0"},
    {0, "version", OPT_SWITCH, 0, nullptr, "run control", "--version", "the version; ends with 0"},
};
const size_t option_count = sizeof options / sizeof options[0];

bool whole_number(const char* text, uint32_t max, uint32_t* value)
{
    if (*text == '\0') return false;
    uint32_t number = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
        const uint32_t digit = uint32_t(*text - '0');
        if (number > (max - digit) / 10) return false;
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

const Option* option_for_letter(char letter)
{
    for (const Option& o : options)
        if (o.letter && upper(o.letter) == upper(letter)) return &o;
    return nullptr;
}

const Option* option_for_name(const char* name, size_t length)
{
    for (const Option& o : options)
        if (o.name && strlen(o.name) == length && strncmp(o.name, name, length) == 0) return &o;
    return nullptr;
}

namespace {

// False, with the message, when value does not fit a destination of capacity
// bytes (its terminating NUL included); shown is the option as typed.
bool value_fits(const char* shown, const char* value, size_t capacity)
{
    const size_t length = strlen(value);
    if (length < capacity) return true;
    diag_printf("option %s: the value is %zu characters long; at most %zu fit", shown, length,
                capacity ? capacity - 1 : 0);
    return false;
}

// One candidate's value into its destination, as find_option defines it;
// 1 taken, 0 passed over (a number that does not convert), -1 refused.
int16_t take_value(int16_t kind, const char* shown, const char* value, void* destination, size_t capacity)
{
    int64_t number = 0;
    switch (kind) {
    case OPT_SWITCH:
        return 1;
    case OPT_INT:
        if (!convert_decimal(value, INT16_MIN, INT16_MAX, &number)) return 0;
        *static_cast<int16_t*>(destination) = int16_t(number);
        return 1;
    case OPT_LONG:
        if (!convert_decimal(value, INT32_MIN, INT32_MAX, &number)) return 0;
        *static_cast<int32_t*>(destination) = int32_t(number);
        return 1;
    case OPT_STRING:
        if (!value_fits(shown, value, capacity)) return -1;
        memcpy(destination, value, strlen(value) + 1);
        return 1;
    default:
        return -1;
    }
}

}  // namespace

int16_t find_option(int16_t kind, char letter, void* destination, size_t capacity)
{
    for (int i = 0; i < args_count(); ++i) {
        const char* arg = args_value(i);
        if (!is_candidate(arg, letter)) continue;
        const char shown[3] = {arg[0], arg[1], '\0'};
        const int16_t taken = take_value(kind, shown, arg + 2, destination, capacity);
        if (taken == 0) continue;
        return taken > 0 ? 1 : 0;
    }
    return 0;
}

int16_t find_long_option(int16_t kind, const char* name, void* destination, size_t capacity)
{
    const size_t length = strlen(name);
    for (int i = 0; i < args_count(); ++i) {
        const char* arg = args_value(i);
        if (strncmp(arg, "--", 2) != 0 || strncmp(arg + 2, name, length) != 0) continue;
        const char* rest = arg + 2 + length;
        if (*rest != '\0' && *rest != '=') continue;
        if (*rest == '=' && kind == OPT_SWITCH) continue;
        char shown[64];
        snprintf(shown, sizeof shown, "--%s", name);
        const int16_t taken = take_value(kind, shown, *rest ? rest + 1 : rest, destination, capacity);
        if (taken == 0) continue;
        return taken > 0 ? 1 : 0;
    }
    return 0;
}

// ---- the help screens ----

namespace {

void print_usage()
{
    con_printf("Usage: avrload [/Sdevice | /Cn] [/Brate] [/Ipassword] [/Wseconds] [/T] [/Pfile] [/Vfile]\n"
               "       avrload /D [/Pfile] [/Vfile]\n"
               "Wakes the bootloader of an AVR on a serial port, shows the target, and programs\n"
               "and/or verifies its flash from Intel HEX files.\n\n"
               "Options, behind / or - in any case; a value goes directly behind its letter:\n");
    for (const Option& o : options) con_printf("  %-16s %s\n", o.usage, o.help);
    con_printf("\nExit status (a warning never changes it):\n"
               "  0    everything asked for succeeded\n"
               "  1    something asked for failed once the flash may have changed: a transfer,\n"
               "       the verify or the CRC check was not confirmed\n"
               "  2    the flash was not changed: the run, an argument or a HEX file was refused\n"
               "       or could not be opened before anything was programmed\n"
               "  3    the device: it could not be opened, was in use, went away or was stuck,\n"
               "       or the bootloader stopped answering during the queries, or the target\n"
               "       is not the part --expect names\n"
               "%s"
               "  254  the wake-up was ended by a key or by /W\n"
               "  255  the old help screen (/?) was shown\n"
               "Of several outcomes the worst decides: 3 over 1 over 2.\n",
               system_text(TEXT_INTERRUPTED_STATUS));
}

}  // namespace

int show_help()
{
    if (!find_option(OPT_SWITCH, '?', nullptr)) return RUN_GOES_ON;
    con_printf("%s", "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial port n = "
                     "1..4\n/PFname,Ename\t Perform Program\n/VFname,Ename\t Perform Verify\n/D\t\t Debug Mode\n"
                     "Press any Key ! ");
    key_read();
    key_release();
    con_printf("\n");
    return EXIT_HELP;
}

int show_usage()
{
    if (find_option(OPT_SWITCH, 'H', nullptr) || find_long_option(OPT_SWITCH, "help", nullptr)) {
        print_usage();
        return EXIT_OK;
    }
    if (find_long_option(OPT_SWITCH, "version", nullptr)) {
        con_printf("avrload %s\n", AVRLOAD_VERSION);
        return EXIT_OK;
    }
    return RUN_GOES_ON;
}

// ---- every argument accounted for ----

namespace {

// Each check below says why an argument is refused and gives false, or
// gives true when the argument can be used.
bool refuse(const char* arg, const char* why, const char* fix = "")
{
    diag_printf("%s: %s%s", arg, why, fix);
    return false;
}

// A value that does not fit its destination, or that an option of ours
// cannot use; shown is the option as typed ("/W", "--baud").
bool check_option_value(const char* shown, const Option* o, const char* value)
{
    if (o->kind == OPT_STRING && !value_fits(shown, value, o->capacity)) return false;
    const char* why = o->check ? o->check(value) : nullptr;
    if (why) {
        diag_printf("option %s: %s", shown, why);
        return false;
    }
    return true;
}

bool names_existing_path(const char* arg) { return file_kind(arg) != FILE_MISSING; }

// The option a typed-apart value belongs to: an empty /P, /V or /S (or any
// value option) right before it.
const Option* empty_value_option_before(int index, char* letter_typed)
{
    if (index == 0) return nullptr;
    const char* before = args_value(index - 1);
    if ((before[0] != '-' && before[0] != '/') || before[1] == '\0' || before[2] != '\0') return nullptr;
    const Option* o = option_for_letter(before[1]);
    if (!o || o->kind == OPT_SWITCH) return nullptr;
    *letter_typed = before[1];
    return o;
}

// A word or path where an option should be.
bool refuse_stray(int index, const char* arg, bool is_path)
{
    char letter = 0;
    const Option* owner = empty_value_option_before(index, &letter);
    char fix[DEVICE_PATH_SIZE + 8];
    if (owner) {
        snprintf(fix, sizeof fix, "/%c%s", upper(letter), arg);
        return refuse(arg, "a value goes directly behind its letter: ", fix);
    }
    const bool device = strncmp(arg, "/dev/", 5) == 0;
    snprintf(fix, sizeof fix, "%s%s", device ? "/S" : "/P", arg);
    if (is_path) return refuse(arg, "a path, not an option; put it directly behind its letter, e.g. ", fix);
    return refuse(arg,
                  "not an option (options begin with / or -; avrload --help lists them); a value goes directly "
                  "behind its letter, e.g. ",
                  fix);
}

bool check_long(const char* arg)
{
    const char* name = arg + 2;
    const char* equals = strchr(name, '=');
    const size_t length = equals ? size_t(equals - name) : strlen(name);
    const Option* o = option_for_name(name, length);
    if (!o) return refuse(arg, "unknown option; avrload --help lists the options");
    if (equals && o->kind == OPT_SWITCH) return refuse(arg, "takes no value");
    char shown[64];
    snprintf(shown, sizeof shown, "--%s", o->name);
    return check_option_value(shown, o, equals ? equals + 1 : "");
}

// A word, or a path where a switch stands.
bool check_placement(int index, const char* arg)
{
    if (arg[0] == '\0') return true;  // an empty argument ("$EXTRA" unset) names nothing
    if (arg[0] != '-' && arg[0] != '/') return refuse_stray(index, arg, strchr(arg, '/') != nullptr);
    if (arg[1] == '\0' || arg[1] == '-') return true;  // "-" or "/" alone names nothing: passed over
    const Option* o = option_for_letter(arg[1]);
    if (o && o->kind == OPT_STRING) return true;
    // /dev/ttyUSB0 is no /D, /home/... no /H, /tmp/... no /T. A number keeps
    // the lenient reading (/C2/D is port 2), unless the whole names a file.
    const bool path_in_switch = (!o || o->kind == OPT_SWITCH) && strchr(arg + 2, '/') != nullptr;
    if (path_in_switch || names_existing_path(arg)) return refuse_stray(index, arg, true);
    return true;
}

bool check_value(const char* arg)
{
    const Option* o = option_for_letter(arg[1]);
    const char shown[3] = {arg[0], arg[1], '\0'};
    return !o || check_option_value(shown, o, arg + 2);
}

// The argument that gives the letter (any case) or the long option, from
// index on; -1 when none does.
int next_given(int index, char letter, const char* name)
{
    for (int i = index; i < args_count(); ++i) {
        const char* arg = args_value(i);
        if (letter && is_candidate(arg, letter)) return i;
        if (!name || strncmp(arg, "--", 2) != 0) continue;
        const size_t length = strlen(name);
        if (strncmp(arg + 2, name, length) == 0 && (arg[2 + length] == '\0' || arg[2 + length] == '=')) return i;
    }
    return -1;
}

// Options that name one thing each: a second one is a mistake to be told
// about, not a choice to be made in silence. (/B, /C, /I and /W keep their
// old reading: the first one counts.)
bool check_conflicts()
{
    const struct {
        char letter;
        const char* name;
    } single[] = {{'P', nullptr}, {'V', nullptr}, {'S', nullptr}, {0, "baud"},
                  {0, "reset"},   {0, "wait"},    {0, "expect"}};
    for (const auto& o : single) {
        const int first = next_given(0, o.letter, o.name);
        const int second = first < 0 ? -1 : next_given(first + 1, o.letter, o.name);
        if (second < 0) continue;
        diag_printf("%s: given a second time (the first: %s); give it once", args_value(second), args_value(first));
        return false;
    }
    const int device = next_given(0, 'S', nullptr);
    const int debug = next_given(0, 'D', nullptr);
    if (device < 0 || debug < 0) return true;
    diag_printf("%s and %s: /D talks to the built-in simulated target and opens no port; give one of them",
                args_value(device), args_value(debug));
    return false;
}

}  // namespace

// Words and paths first, so that "/S /dev/ttyUSB0" is answered with where
// the value goes rather than with the empty /S.
int check_arguments()
{
    for (int i = 0; i < args_count(); ++i) {
        const char* arg = args_value(i);
        const bool long_option = arg[0] == '-' && arg[1] == '-' && arg[2] != '\0';
        if (!(long_option ? check_long(arg) : check_placement(i, arg))) return EXIT_INPUT;
    }
    for (int i = 0; i < args_count(); ++i) {
        const char* arg = args_value(i);
        const bool letter_option = (arg[0] == '-' || arg[0] == '/') && arg[1] != '\0' && arg[1] != '-';
        if (letter_option && !check_value(arg)) return EXIT_INPUT;
    }
    return check_conflicts() ? int(RUN_GOES_ON) : int(EXIT_INPUT);
}

// ---- the run's settings ----

namespace {

void read_link_settings(LinkSettings* link)
{
    int32_t rate = 0;
    if (find_long_option(OPT_LONG, "baud", &rate)) {
        link->rate = uint32_t(rate);
        link->exact_rate = true;
    } else if (find_option(OPT_LONG, 'B', &rate)) {
        link->rate = uint32_t(rate);  // the 32 bits as given: the link keeps it within its range
    }
    link->port_given = find_option(OPT_INT, 'C', &link->port_number) != 0;
    find_option(OPT_STRING, 'S', link->device, sizeof link->device);
    link->debug = find_option(OPT_SWITCH, 'D', nullptr) != 0;
    link->trace = find_option(OPT_SWITCH, 'T', nullptr) != 0;
    link->one_wire = find_long_option(OPT_SWITCH, "one-wire", nullptr) != 0;
    link->bare = args_count() == 0;
}

void read_wake_settings(WakeSettings* wake)
{
    find_option(OPT_STRING, 'I', wake->password_option, sizeof wake->password_option);
    find_option(OPT_INT, 'W', &wake->limit_seconds);
    wake->identify = find_long_option(OPT_SWITCH, "identify", nullptr) != 0;
}

}  // namespace

void read_settings(RunSettings* settings)
{
    *settings = RunSettings{};
    read_link_settings(&settings->link);
    read_wake_settings(&settings->wake);
    find_option(OPT_STRING, 'P', settings->program_file, sizeof settings->program_file);
    find_option(OPT_STRING, 'V', settings->verify_file, sizeof settings->verify_file);
    find_long_option(OPT_STRING, "expect", settings->expect, sizeof settings->expect);
}
