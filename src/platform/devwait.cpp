// What a wait for a device says, the same on every system: a user who
// typed --wait sees that the run is waiting and how to end it, and a key
// ends it as it ends the wake-up.
#include "platform/devwait.h"

#include "platform/platform.h"
#include "results.h"

void devwait_announce(const std::string& wanted, int32_t seconds)
{
    diag_printf("waiting up to %ld s for %s to appear (a key or Ctrl-C ends the wait)", long(seconds), wanted.c_str());
}

int devwait_aborted()
{
    con_printf("Aborted\n");
    return RESULT_ABORTED;
}
