// Tests, fuzz targets and benchmarks: every module's state back to what it is
// when the program starts, so that each case begins with a fresh program.
#pragma once

void program_state_reset();
