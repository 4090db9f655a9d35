// avrload: load firmware into an AVR through its serial bootloader.
#include "control/control.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    program_start(argc, argv);
    program_exit(run_sequence());
}
