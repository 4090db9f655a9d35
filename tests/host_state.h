// Puts the module state of the tool's own parts back to what it is when the
// program starts, so that every test case and every fuzz input begins with a
// fresh program. Shared by the test bench and the fuzz targets.
#pragma once

void host_state_reset();
