// Result and exit codes shared by every part of avrload.
#pragma once

// Small integer results of operations: a value of 0 or more is a result,
// the negative ones below are outcomes.
enum {
    RESULT_TIMEOUT = -1,      // no byte came within the timeout
    RESULT_END_OF_FILE = -1,  // the HEX reader found no line left
    RESULT_ERROR = -2,        // refused, malformed or failed
    RESULT_DEVICE = -3,       // the device failed (went away, stuck, its echo wrong); said on stderr
    RESULT_ABORTED = -4       // a key (or the wake-up's bound) ended a wait
};

// Exit statuses of the program: the contract with scripts and avrload-gang.
// A warning never changes the status.
enum {
    EXIT_OK = 0,      // everything asked for succeeded
    EXIT_FAILED = 1,  // something asked for failed once the flash may have changed (a transfer, the
                      // verify or the CRC check not confirmed; a file missing after programming)
    EXIT_INPUT = 2,   // the flash was not changed: the run, an argument or a /P file was refused or
                      // could not be opened before anything was programmed
    EXIT_DEVICE = 3,  // the device: it could not be opened, was busy, went away or was stuck, its one-wire
                      // line echoed a byte wrong or not at all (at any point of the run), or the
                      // bootloader stopped answering during the queries, or the target is not the part
                      // --expect names
    // 128 + the signal's number (130 for SIGINT, 143 for SIGTERM): ended by a signal
    EXIT_ABORTED = 254,  // a key ended the wake-up
    EXIT_HELP = 255      // the help screen was shown
};

// How bad a status of a completed run is, for the worst of several outcomes
// (a run's phases, a board's attempts): a device that failed outranks a
// failure, which outranks a refusal before anything was programmed.
inline int exit_rank(int status)
{
    switch (status) {
    case EXIT_OK:
        return 0;
    case EXIT_INPUT:
        return 1;
    case EXIT_FAILED:
        return 2;
    case EXIT_DEVICE:
        return 3;
    default:
        return 4;  // ended by a signal, a key or the help screen
    }
}
