// Every module that keeps state from one call to the next registers, beside
// that state, the reset that puts it back as the program starts; tests, fuzz
// targets and benchmarks run them all (program_state_reset) so that each case
// begins with a fresh program. A module that is not linked in has no state to
// reset, and one that gains some gains its reset in the same file.
#pragma once

#include <cstdio>
#include <cstdlib>

// The order the resets run in: the lines first, so that no line is open
// while the rest starts over; the platform; then the tool's own modules.
enum StateResetStage { RESET_LINES = 0, RESET_PLATFORM = 1, RESET_TOOL = 2 };

struct StateResets {
    enum { CAPACITY = 48 };
    void (*reset[CAPACITY])();
    int stage[CAPACITY];
    int count;
};

// One table for the whole program (an inline function's static is one
// object in every file), zero before any registration runs.
inline StateResets& state_resets()
{
    static StateResets all;
    return all;
}

inline bool state_reset_register(int stage, void (*reset)())
{
    StateResets& all = state_resets();
    if (all.count == StateResets::CAPACITY) {
        fputs("avrload: more module resets than the table holds; raise StateResets::CAPACITY\n", stderr);
        abort();
    }
    all.reset[all.count] = reset;
    all.stage[all.count] = stage;
    ++all.count;
    return true;
}

// The resets of one stage, in the order they registered.
inline void state_reset_stage(int stage)
{
    const StateResets& all = state_resets();
    for (int i = 0; i < all.count; ++i)
        if (all.stage[i] == stage) all.reset[i]();
}

#define STATE_RESET_JOIN2(a, b) a##b
#define STATE_RESET_JOIN(a, b) STATE_RESET_JOIN2(a, b)
// At namespace scope in the module's file: STATE_RESET(RESET_TOOL, link_reset);
#define STATE_RESET(stage, reset)                                                                                      \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool STATE_RESET_JOIN(state_reset_, __LINE__) = state_reset_register(stage, reset);         \
    }
