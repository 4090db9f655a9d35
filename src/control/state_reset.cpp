// The one list of every module that keeps state: a module that gains some
// gets its own reset, called here. The platform goes first, so that no line
// is open and the clock is real while the rest starts over.
#include "control/state_reset.h"

#include "control/control.h"
#include "image/image.h"
#include "link/link.h"
#include "link/reset.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/devwait.h"
#include "platform/exit.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/port.h"
#include "platform/serial_list.h"
#include "platform/test_hooks.h"
#include "platform/trace.h"
#include "protocol/protocol.h"
#include "protocol/wake_heard.h"
#include "sim_debug.h"

void program_state_reset()
{
    uart_reset();
    sim_debug_reset();
    clock_use_virtual(false);
    console_reset();
    keyboard_reset();
    exit_reset();
    files_reset();
    trace_reset();
    port_reset();
    devwait_reset();
    serial_list_reset();

    options_reset();
    run_reset();
    link_reset();
    reset_set(nullptr, 0);
    connect_reset();
    heard_reset();
    device_info_reset();
    release_prepared();
    hex_reset();
}
