// Every module registers its own reset beside its state (platform/
// state_resets.h); this runs them in their stages. Debug mode's target goes
// back to its defaults once no line is left that talks to it.
#include "control/state_reset.h"

#include "platform/state_resets.h"
#include "sim_debug.h"

void program_state_reset()
{
    state_reset_stage(RESET_LINES);
    sim_debug_reset();
    state_reset_stage(RESET_PLATFORM);
    state_reset_stage(RESET_TOOL);
}
