/*
 * Puts the tool's globals and test hooks back one by one; a new piece of module state needs its
 * own line here, or its value carries over into the next test.
 */
#include "host_state.h"

#include "control/control.h"
#include "image/image.h"
#include "link/link.h"
#include "link/reset.h"
#include "platform/devwait.h"
#include "platform/serial_list.h"
#include "platform/line.h"
#include "platform/test_hooks.h"
#include "protocol/protocol.h"

#include <cstring>

void host_state_reset()
{
    mem_fail_after(0);
    uart_trace_to(nullptr);
    port_base = 0;
    baud_rate = 115200;
    tx_crc = 0;
    buffer_size = 0;
    buffer_reply = -1;
    flash_size = -1;
    release_prepared();
    option_refused = 0;
    memset(password, 0, sizeof password);
    // Cleared first, so no tail of a longer password remains.
    strcpy(password, AVRLOAD_PASSWORD);
    memset(file_name, 0, sizeof file_name);
    reset_set(nullptr, 0);
    port_set_wait(0);
    serial_set_roots("/sys", "/dev");
    devwait_set_hook(nullptr);
}
