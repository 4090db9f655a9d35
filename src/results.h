// Result and exit codes shared by every part of avrload.
#pragma once

// Small integer results of operations: a value of 0 or more is a result,
// the negative ones below are outcomes.
enum {
    RESULT_TIMEOUT = -1,      // no byte came within the timeout
    RESULT_END_OF_FILE = -1,  // the HEX reader found no line left
    RESULT_ERROR = -2         // refused, malformed or failed
};

// Exit statuses of the program.
enum {
    EXIT_OK = 0,      // everything asked for succeeded
    EXIT_FAILED = 1,  // the target did not confirm: a transfer, verify or CRC check failed
    EXIT_INPUT = 2,   // an option or a HEX file could not be used
    EXIT_DEVICE = 3,  // the serial device could not be opened, was busy, or went away
    // 128 + the signal's number (130 for SIGINT, 143 for SIGTERM): ended by a signal
    EXIT_ABORTED = 254,  // a key ended the wake-up
    EXIT_HELP = 255      // the help screen was shown
};
