// The simulated target of debug mode (/D): with no port selected, the UART's
// line leads to a Target in the same process. The line keeps time with the
// program clock, so debug mode shows real elapsed times and tests under the
// virtual clock run at full speed.
#pragma once

#include <memory>

#include "target.h"

class Line;

// Make debug mode's line lead to the simulated target. main() calls this once.
void sim_debug_install();
// Tests: the default target, none chosen, the factory installed as main does.
void sim_debug_reset();

// Every debug line opened from now on gets a fresh target of this
// configuration (by default an ATmega328P with an erased flash and no faults).
void sim_debug_configure(const sim::TargetConfig& config);
// Debug lines opened from now on lead to this very target, which keeps its
// flash and state from run to run, like a board that stays powered; nullptr
// goes back to a fresh target per line.
void sim_debug_use(std::shared_ptr<sim::Target> target);
// The target behind the debug line opened last (nullptr before the first);
// it outlives the line, so a test can look at the flash after a run.
std::shared_ptr<sim::Target> sim_debug_target();

// A line to a target, timed by the program clock.
std::unique_ptr<Line> sim_line_make(std::shared_ptr<sim::Target> target);
