// avrload: load firmware into an AVR through its serial bootloader.
#include "control/control.h"
#include "platform/platform.h"

void signals_install();
void standard_descriptors_open();
#ifdef AVRLOAD_WITH_SIM
void sim_debug_install();
#endif

int main(int argc, char** argv)
{
    standard_descriptors_open();
    args_set(argc - 1, argv + 1);
    signals_install();
#ifdef AVRLOAD_WITH_SIM
    sim_debug_install();  // debug mode (/D) talks to the built-in target
#endif
    program_exit(run_sequence());
}
