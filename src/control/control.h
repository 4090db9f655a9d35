// Run control: the options table, the option lookup, the help screens and
// the run sequence.
#pragma once

#include "control/expect.h"
#include "link/link.h"
#include "protocol/protocol.h"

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

// Letters of the command line and part names are read in any case: the
// letter in upper case, and whether two texts are the same but for case.
char upper(char c);
bool same_text(const char* a, const char* b);

// The row of a letter (any case) or of a long name; nullptr when none.
const Option* option_for_letter(char letter);
const Option* option_for_name(const char* name, size_t length);

// Look up option letter (behind "-" or "/", any case) among the arguments.
// Returns 1 when found (numbers: found with a text that converts) and writes
// the destination; returns 0 and leaves it alone otherwise. A string longer
// than capacity - 1 is refused: a message on stderr, result 0.
int16_t find_option(int16_t kind, char letter, void* destination, size_t capacity = 0);

// The same for a long option: "--name" (a switch, or a value option given
// without a value: found, empty text) or "--name=value".
int16_t find_long_option(int16_t kind, const char* name, void* destination, size_t capacity = 0);

// What the steps before the run return when the run goes on; otherwise they
// return the exit status the run ends with.
enum { RUN_GOES_ON = -1 };

// /? shows the old help screen, waits for a key: EXIT_HELP. RUN_GOES_ON
// when it is not given.
int show_help();

// --help (-h, /H) prints the full usage, --version the version: EXIT_OK.
// RUN_GOES_ON when neither is given. After check_arguments, so that
// /home/... is never taken for /H.
int show_usage();

// Every argument accounted for before anything is opened or sent: a word
// that is no option, a path where a switch stands, a value typed apart from
// its letter, a value that does not fit or that our own options cannot use
// give EXIT_INPUT after a message naming the argument and the fix;
// RUN_GOES_ON when every argument is one the run can use.
int check_arguments();

// Capacities of the string options' destinations (/S's and /I's are the
// link's and the wake-up's).
enum { FILE_NAME_SIZE = 130 };

// Everything the command line says to the run and the layers below it, read
// once, after check_arguments, and handed down from there.
struct RunSettings {
    LinkSettings link;
    WakeSettings wake;
    char program_file[FILE_NAME_SIZE] = {};  // /P; empty: no program pass
    char verify_file[FILE_NAME_SIZE] = {};   // /V; empty: no verify pass
    char expect[EXPECT_OPTION_SIZE] = {};    // --expect: the part the target must be; empty: any
};
void read_settings(RunSettings* settings);

// The whole run; returns the exit status it ends with.
int run_sequence();

constexpr double TICKS_PER_SECOND = 18.2;

// The highest --baud: what the fastest USB serial adapters run.
constexpr uint32_t MAX_EXACT_BAUD = 12000000;
