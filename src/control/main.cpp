// avrload: load firmware into an AVR through its serial bootloader.
#include "control/control.h"
#include "platform/platform.h"
#include "sim_debug.h"

int main(int argc, char** argv)
{
    program_start(argc, argv);
    // Debug mode (/D) talks to the built-in target: the one place that picks
    // the simulated line, so the platform layer knows only the OS's.
    sim_debug_install();
    program_exit(run_sequence());
}
