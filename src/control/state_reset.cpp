// Every module registers its own reset beside its state (platform/
// state_resets.h); this runs them in their stages.
#include "control/state_reset.h"

#include "platform/state_resets.h"

void program_state_reset()
{
    state_reset_stage(RESET_LINES);
    state_reset_stage(RESET_PLATFORM);
    state_reset_stage(RESET_TOOL);
}
