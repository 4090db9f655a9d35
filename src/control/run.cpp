// One run: wake the bootloader, describe the target, program and/or verify,
// check the CRC of everything sent, finish, and say how long it took.
#include "control/board_options.h"
#include "control/bootloaders.h"
#include "control/expect.h"
#include "control/control.h"
#include "image/image.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstring>

char file_name[FILE_NAME_SIZE];

namespace {

// The run's exit status, the worst outcome so far (results.h ranks them).
// A warning is no outcome: the file loaded and was sent as it is.
int run_status = EXIT_OK;
// A program stream went out: from then on the flash may have changed, and
// nothing that fails can be reported as "not changed".
bool flash_touched = false;

void note(int status)
{
    if (status == EXIT_INPUT && flash_touched) status = EXIT_FAILED;
    if (exit_rank(status) > exit_rank(run_status)) run_status = status;
}

// A transfer's outcome into the status; true when its stream was confirmed.
bool note_transfer(int16_t outcome, int16_t verify)
{
    if (outcome == LOAD_FAILED || outcome == LOAD_REFUSED) {
        note(EXIT_INPUT);
        return false;
    }
    if (!verify) flash_touched = true;
    if (outcome != TRANSFER_FAILED) return true;
    note(EXIT_FAILED);
    return false;
}

// The flash is vouched for only by an o.k., or by a bootloader that has no
// check at all and said so at the silent check too. An error, silence or a
// stray byte is no verdict to trust; nor is an A7 from a bootloader that
// answered the silent check otherwise (a command read out of the data of a
// stream it took for ended says A7 too), nor any reply when bytes that answer
// nothing were waiting before the check went out: the reply read may be one
// of those.
void note_crc(int16_t reply, int16_t silent_reply, bool stray)
{
    if (stray) {
        note(EXIT_FAILED);
        diag_printf("CRC check: the bootloader had sent bytes that answer nothing before the check, so its "
                    "reply cannot be told from them; the check does not count");
    } else if (reply == REPLY_NOT_IMPLEMENTED && silent_reply != REPLY_NOT_IMPLEMENTED) {
        note(EXIT_FAILED);
        diag_printf("CRC check: the bootloader says it has no check, but it did not say so at the first check "
                    "of this run; the check does not count");
    } else if (reply != REPLY_OK && reply != REPLY_NOT_IMPLEMENTED) {
        note(EXIT_FAILED);
    }
}

// The file of the program (verify 0) or of the verify pass (verify 1) into
// file_name; false when there is none.
bool file_option(int16_t verify)
{
    const char letter = verify ? 'V' : 'P';
    return find_option(OPT_STRING, letter, file_name, sizeof file_name) && file_name[0] != '\0';
}

// The program pass, then the verify pass. After a program stream the
// bootloader did not confirm, its state is unknown: it may still be inside
// that stream, or reset and listening for its password, so no verify stream
// goes after it.
void transfer_files()
{
    bool confirmed = true;
    if (file_option(0)) confirmed = note_transfer(transfer_file(file_name, 0), 0);
    if (!file_option(1)) return;
    if (!confirmed && flash_touched) {
        diag_printf("%s: the verify stream is not sent: the bootloader did not confirm the programming, so its "
                    "state is unknown",
                    file_name);
        note(EXIT_FAILED);
        return;
    }
    if (!note_transfer(transfer_file(file_name, 1), 1) && !flash_touched && find_option(OPT_SWITCH, 'D', nullptr))
        diag_printf("debug mode (/D): the simulated target starts blank (erased) at every run, so a verify alone "
                    "finds nothing of the file; program and verify in one run: /P%s /V%s",
                    file_name, file_name);
}

// The files are read whole, and only here, before the port is opened: a file
// that would be sent in part, or wrongly, ends the run before a byte is sent,
// and one that cannot be opened is named before anybody waits on a board.
void prepare_files()
{
    for (int16_t verify = 0; verify < 2; ++verify) {
        if (!file_option(verify) || prepare_file(file_name, verify) != LOAD_REFUSED) continue;
        release_prepared();
        program_exit(EXIT_INPUT);
    }
}

// After the device information and before the first byte of a stream:
// EXIT_OK, or the status of a run that sends nothing more.
int transfers_fit()
{
    for (int16_t verify = 0; verify < 2; ++verify) {
        if (!file_option(verify)) continue;
        const int16_t fit = check_target_fit(file_name, verify);
        if (fit == TARGET_UNKNOWN) return EXIT_DEVICE;
        if (fit == LOAD_REFUSED) return EXIT_INPUT;
    }
    return EXIT_OK;
}

}  // namespace

int run_sequence()
{
    run_status = EXIT_OK;
    flash_touched = false;
    show_help();
    check_arguments();
    show_usage();
    show_bootloader();
    board_options();
    prepare_files();
    set_password();
    connect();
    const int16_t silent_reply = check_crc(0);
    show_device_info();
    if (!target_as_expected(target_signature)) {
        release_prepared();
        return EXIT_DEVICE;
    }
    const int fit = transfers_fit();
    if (fit != EXIT_OK) {
        release_prepared();
        return fit;
    }
    // A bootloader that stopped answering during the queries is the
    // device's fault, whatever the check after them says.
    if (buffer_reply == RESULT_TIMEOUT || flash_size == RESULT_TIMEOUT) note(EXIT_DEVICE);

    const int32_t start = tick_count();
    transfer_files();
    const bool stray = link_pending() != 0;
    note_crc(check_crc(1), silent_reply, stray);
    send_command(CMD_FINISH);
    const int32_t elapsed = tick_count() - start;
    con_printf("Elapsed time: %4.2f seconds\n", double(elapsed) / TICKS_PER_SECOND);
    return run_status;
}

void run_reset()
{
    memset(file_name, 0, sizeof file_name);
    run_status = EXIT_OK;
    flash_touched = false;
}
