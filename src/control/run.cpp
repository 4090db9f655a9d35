// One run: wake the bootloader, describe the target, program and/or verify,
// check the CRC of everything sent, finish, and say how long it took.
#include "control/board_options.h"
#include "control/bootloaders.h"
#include "control/control.h"
#include "control/expect.h"
#include "image/image.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstring>

namespace {

// What the run has found so far.
struct RunState {
    // The exit status, the worst outcome so far (results.h ranks them). A
    // warning is no outcome: the file loaded and was sent as it is.
    int status = EXIT_OK;
    // A program stream went out: from then on the flash may have changed,
    // and nothing that fails can be reported as "not changed".
    bool flash_touched = false;
};

void note(RunState* run, int status)
{
    if (status == EXIT_INPUT && run->flash_touched) status = EXIT_FAILED;
    if (exit_rank(status) > exit_rank(run->status)) run->status = status;
}

// A transfer's outcome into the status; true when its stream was confirmed.
bool note_transfer(RunState* run, int16_t outcome, int16_t verify)
{
    if (outcome == LOAD_FAILED || outcome == LOAD_REFUSED) {
        note(run, EXIT_INPUT);
        return false;
    }
    if (!verify) run->flash_touched = true;
    if (outcome != TRANSFER_FAILED) return true;
    note(run, EXIT_FAILED);
    return false;
}

// The flash is vouched for only by an o.k., or by a bootloader that has no
// check at all and said so at the silent check too. An error, silence or a
// stray byte is no verdict to trust; nor is an A7 from a bootloader that
// answered the silent check otherwise (a command read out of the data of a
// stream it took for ended says A7 too), nor any reply when bytes that answer
// nothing were waiting before the check went out: the reply read may be one
// of those.
void note_crc(RunState* run, int16_t reply, int16_t silent_reply, bool stray)
{
    if (stray) {
        note(run, EXIT_FAILED);
        diag_printf("CRC check: the bootloader had sent bytes that answer nothing before the check, so its "
                    "reply cannot be told from them; the check does not count");
    } else if (reply == REPLY_NOT_IMPLEMENTED && silent_reply != REPLY_NOT_IMPLEMENTED) {
        note(run, EXIT_FAILED);
        diag_printf("CRC check: the bootloader says it has no check, but it did not say so at the first check "
                    "of this run; the check does not count");
    } else if (reply != REPLY_OK && reply != REPLY_NOT_IMPLEMENTED) {
        note(run, EXIT_FAILED);
    }
}

// The file of the program pass (verify 0) or of the verify pass (verify 1);
// nullptr when there is none.
const char* file_of(const RunSettings& settings, int16_t verify)
{
    const char* name = verify ? settings.verify_file : settings.program_file;
    return name[0] ? name : nullptr;
}

// The program pass, then the verify pass. After a program stream the
// bootloader did not confirm, its state is unknown: it may still be inside
// that stream, or reset and listening for its password, so no verify stream
// goes after it. A device that failed ends the passes (EXIT_DEVICE).
int transfer_files(RunState* run, const RunSettings& settings, const DeviceInfo& target)
{
    bool confirmed = true;
    if (const char* name = file_of(settings, 0)) {
        const int16_t outcome = transfer_file(name, 0, target);
        if (outcome == TRANSFER_DEVICE) return EXIT_DEVICE;
        confirmed = note_transfer(run, outcome, 0);
    }
    const char* name = file_of(settings, 1);
    if (!name) return EXIT_OK;
    if (!confirmed && run->flash_touched) {
        diag_printf("%s: the verify stream is not sent: the bootloader did not confirm the programming, so its "
                    "state is unknown",
                    name);
        note(run, EXIT_FAILED);
        return EXIT_OK;
    }
    const int16_t outcome = transfer_file(name, 1, target);
    if (outcome == TRANSFER_DEVICE) return EXIT_DEVICE;
    if (!note_transfer(run, outcome, 1) && !run->flash_touched && settings.link.debug)
        diag_printf("debug mode (/D): the simulated target starts blank (erased) at every run, so a verify alone "
                    "finds nothing of the file; program and verify in one run: /P%s /V%s",
                    name, name);
    return EXIT_OK;
}

// The files are read whole, and only here, before the port is opened: a file
// that would be sent in part, or wrongly, ends the run before a byte is sent,
// and one that cannot be opened is named before anybody waits on a board.
int prepare_files(const RunSettings& settings)
{
    for (int16_t verify = 0; verify < 2; ++verify) {
        const char* name = file_of(settings, verify);
        if (name && prepare_file(name, verify) == LOAD_REFUSED) return EXIT_INPUT;
    }
    return EXIT_OK;
}

// After the device information and before the first byte of a stream:
// EXIT_OK, or the status of a run that sends nothing more.
int transfers_fit(const RunSettings& settings, const DeviceInfo& target)
{
    for (int16_t verify = 0; verify < 2; ++verify) {
        const char* name = file_of(settings, verify);
        if (!name) continue;
        const int16_t fit = check_target_fit(name, verify, target);
        if (fit == TARGET_UNKNOWN) return EXIT_DEVICE;
        if (fit == LOAD_REFUSED) return EXIT_INPUT;
    }
    return EXIT_OK;
}

// The options that answer on their own (help, the version, --list,
// --bootloader) or that refuse the command line: their exit status, or
// RUN_GOES_ON.
int answered_before_the_run()
{
    int status = show_help();
    if (status == RUN_GOES_ON) status = check_arguments();
    if (status == RUN_GOES_ON) status = show_usage();
    if (status == RUN_GOES_ON) status = show_bootloader();
    if (status == RUN_GOES_ON) status = board_options();
    return status;
}

// What ends a run before its first transfer: a key or /W during a wait, or
// a device that failed or could not be opened.
int status_of(int16_t result) { return result == RESULT_ABORTED ? EXIT_ABORTED : EXIT_DEVICE; }

int run_with(const RunSettings& settings)
{
    const int prepared = prepare_files(settings);
    if (prepared != EXIT_OK) return prepared;
    char password[PASSWORD_SIZE];
    set_password(settings.wake.password_option, password);

    const int16_t port_index = link_open(settings.link);  // where the spinner starts
    if (port_index < 0) return status_of(port_index);
    const int16_t woke = connect(settings.wake, password, port_index);
    if (woke != 0) return status_of(woke);
    const int16_t silent_reply = check_crc(0);
    if (link_failed()) return EXIT_DEVICE;
    DeviceInfo target;
    if (show_device_info(&target) != 0) return EXIT_DEVICE;
    if (!target_as_expected(settings.expect, target.signature)) return EXIT_DEVICE;
    const int fit = transfers_fit(settings, target);
    if (fit != EXIT_OK) return fit;

    RunState run;
    // A bootloader that stopped answering during the queries is the
    // device's fault, whatever the check after them says.
    if (target.buffer == RESULT_TIMEOUT || target.flash == RESULT_TIMEOUT) note(&run, EXIT_DEVICE);
    const int32_t start = tick_count();
    if (transfer_files(&run, settings, target) != EXIT_OK) return EXIT_DEVICE;
    const bool stray = link_pending() != 0;
    const int16_t reply = check_crc(1);
    if (link_failed()) return EXIT_DEVICE;
    note_crc(&run, reply, silent_reply, stray);
    if (send_command(CMD_FINISH) != 0) return EXIT_DEVICE;
    const int32_t elapsed = tick_count() - start;
    con_printf("Elapsed time: %4.2f seconds\n", double(elapsed) / TICKS_PER_SECOND);
    return run.status;
}

}  // namespace

// Check, settings, files, the port, the wake-up, the device information,
// the transfers, the check, the end.
int run_sequence()
{
    const int answered = answered_before_the_run();
    if (answered != RUN_GOES_ON) return answered;
    RunSettings settings;
    read_settings(&settings);
    const int status = run_with(settings);
    release_prepared();  // what a run that ended early did not send
    return status;
}
