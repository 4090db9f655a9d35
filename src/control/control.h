// Run control: the options table, the option lookup, the help screens and
// the run sequence.
#pragma once

#include <cstddef>
#include <cstdint>

// Kinds of option, and what the destination of find_option is for each.
enum {
    OPT_SWITCH = 0,  // no destination; presence only
    OPT_INT = 1,     // int16_t
    OPT_LONG = 2,    // int32_t (or uint32_t: the 32 bits are stored)
    OPT_STRING = 3   // char[capacity]
};

// One row per option the program knows. A row has a letter (behind "/" or
// "-"), a long name (behind "--", with "=value" where it takes one), or both.
// check, where there is one, returns why a value cannot be used (nullptr: it
// can); it is for our own options only, the old ones keep their lenient
// reading. usage and help are the lines of --help and of the manual.
struct Option {
    char letter;        // 0: long name only
    const char* name;   // nullptr: letter only
    int16_t kind;       // OPT_*
    uint16_t capacity;  // strings: the destination's size, terminating NUL included
    const char* (*check)(const char* value);
    const char* used_by;  // the part that looks it up
    const char* usage;    // "/Brate"
    const char* help;
};
extern const Option options[];
extern const size_t option_count;

// The values our own options take: digits only (no sign, blank or suffix, so
// that a typo never passes for a number), at least one, at most max. True
// and *value written when text is such a number.
bool whole_number(const char* text, uint32_t max, uint32_t* value);

// The row of a letter (any case) or of a long name; nullptr when none.
const Option* option_for_letter(char letter);
const Option* option_for_name(const char* name, size_t length);

// Look up option letter (behind "-" or "/", any case) among the arguments.
// Returns 1 when found (numbers: found with a text that converts) and writes
// the destination; returns 0 and leaves it alone otherwise. A string longer
// than capacity - 1 is refused: a message on stderr, result 0, and
// option_refused is set.
int16_t find_option(int16_t kind, char letter, void* destination, size_t capacity = 0);

// The same for a long option: "--name" (a switch, or a value option given
// without a value: found, empty text) or "--name=value".
int16_t find_long_option(int16_t kind, const char* name, void* destination, size_t capacity = 0);

// --baud=RATE: the line runs at exactly RATE bits per second, in place of
// /B. Returns 1 and writes rate when given, 0 when not; the argument check
// has already refused a value that is no rate.
int16_t find_exact_baud(uint32_t* rate);

// Set once any string option was refused as too long.
extern int16_t option_refused;

// /? shows the old help screen, waits for a key and ends with EXIT_HELP.
// Returns when it is not given.
void show_help();

// --help (-h, /H) prints the full usage and ends with EXIT_OK; --version
// prints the version and ends with EXIT_OK. Returns when neither is given.
// After check_arguments, so that /home/... is never taken for /H.
void show_usage();

// Every argument accounted for before anything is opened or sent: a word
// that is no option, a path where a switch stands, a value typed apart from
// its letter, a value that does not fit or that our own options cannot use
// end the run with EXIT_INPUT and a message naming the argument and the fix.
void check_arguments();

// The whole run; returns the exit status of a run that reaches its end.
int run_sequence();

// Tests: each module's state as the program starts (options.cpp, run.cpp).
void options_reset();
void run_reset();

constexpr double TICKS_PER_SECOND = 18.2;
extern char file_name[130];

// The highest --baud: what the fastest USB serial adapters run.
constexpr uint32_t MAX_EXACT_BAUD = 12000000;

// Capacities of the string options' destinations.
enum { FILE_NAME_SIZE = 130, PASSWORD_OPTION_SIZE = 82, DEVICE_PATH_SIZE = 256 };
