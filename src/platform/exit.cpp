// The start and the one end of the program: arguments, the cleanup order,
// and what a signal's message needs to know.
#include "platform/exit.h"

#include "platform/console.h"
#include "platform/line.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "platform/test_hooks.h"
#include "platform/trace.h"

#include <cstdio>
#include <cstdlib>

namespace {

int arg_count = 0;
char** arg_values = nullptr;
// The file being programmed, for a signal's message and for the end of a run
// that stopped inside the stream: its flash is then partly written. A copy,
// since the end comes after the run that named it has returned; the pointer
// is set only once the copy is whole, so a signal reads either nothing or it.
char writing_copy[512];
const char* volatile writing_name = nullptr;

}  // namespace

void program_start(int argc, char** argv)
{
    os_standard_streams_open();  // before anything else is opened
    os_arguments(&argc, &argv);
    args_set(argc - 1, argv + 1);
    os_signals_install();
}

void args_set(int count, char** values)
{
    arg_count = count;
    arg_values = values;
}

int args_count() { return arg_count; }

const char* args_value(int index) { return index >= 0 && index < arg_count ? arg_values[index] : ""; }

// The terminal first (the user gets the shell back as it was), then the port
// (drained, settings as found, lock released), then what the trace and the
// console still hold.
void program_cleanup()
{
    // Ended inside a program stream (a device lost or stuck): the pages
    // sent so far are written, the rest is not.
    if (const char* name = writing_name) {
        writing_name = nullptr;
        diag_printf("%s: the run ended while programming; the flash is now partly written: program it again", name);
    }
    key_release();
    line_release_all();
    trace_flush();
    console_flush();
}

void program_exit(int status)
{
    program_cleanup();
    exit(status);
}

void flash_writing(const char* name)
{
    writing_name = nullptr;
    if (!name) return;
    snprintf(writing_copy, sizeof writing_copy, "%s", name);
    writing_name = writing_copy;
}

const char* flash_writing_name() { return writing_name; }

void exit_reset()
{
    writing_name = nullptr;
    args_set(0, nullptr);
}

STATE_RESET(RESET_PLATFORM, exit_reset)
