// Run control: the option lookup, the help screen and the run sequence.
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

// Look up option letter (behind "-" or "/", any case) among the arguments.
// Returns 1 when found (numbers: found with a text that converts) and writes
// the destination; returns 0 and leaves it alone otherwise. A string longer
// than capacity - 1 is refused: a message on stderr, result 0, and
// option_refused is set.
int16_t find_option(int16_t kind, char letter, void* destination, size_t capacity = 0);

// --baud=RATE: the line runs at exactly RATE bits per second, in place of
// /B. Returns 1 and writes rate when given, 0 when not; a value that is no
// rate ends the program with a message and EXIT_INPUT.
int16_t find_exact_baud(uint32_t* rate);

// Set once any string option was refused as too long.
extern int16_t option_refused;

// Shows the help screen and ends the program with EXIT_HELP when /? is given.
void show_help();

// Refuses, before anything is sent, a run whose string options do not fit.
void check_option_lengths();

// The whole run; returns the exit status of a run that reaches its end.
int run_sequence();

constexpr double TICKS_PER_SECOND = 18.2;
extern char file_name[130];

// The highest --baud: what the fastest USB serial adapters run.
constexpr uint32_t MAX_EXACT_BAUD = 12000000;

// Capacities of the string options' destinations.
enum {
    FILE_NAME_SIZE = 130,
    PASSWORD_OPTION_SIZE = 82,
    DEVICE_PATH_SIZE = 256
};
