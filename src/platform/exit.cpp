// The start and the one end of the program: arguments, the cleanup order,
// and what a signal's message needs to know.
#include "platform/exit.h"

#include "platform/console.h"
#include "platform/line.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "platform/trace.h"

#include <cstdlib>

namespace {

int arg_count = 0;
char** arg_values = nullptr;
void (*exit_handler)(int) = nullptr;
// The file being programmed, for a signal's message: its flash is then partly
// written. Points at the caller's text, which outlives the stream.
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
// console still hold. Tests take the status after all of this.
void program_exit(int status)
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
    if (exit_handler) exit_handler(status);  // tests: unwinds back into the test
    exit(status);
}

void exit_set_handler(void (*handler)(int)) { exit_handler = handler; }

void flash_writing(const char* name) { writing_name = name; }

const char* flash_writing_name() { return writing_name; }

void exit_reset()
{
    exit_handler = nullptr;
    writing_name = nullptr;
    args_set(0, nullptr);
}
