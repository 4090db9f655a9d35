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

// The run's exit status: a target that did not confirm outranks a file we
// had to warn about.
int run_status = EXIT_OK;

void note(int status)
{
    if (status == EXIT_FAILED || run_status == EXIT_OK) run_status = status;
}

void note_transfer(int16_t outcome)
{
    if (outcome == TRANSFER_FAILED)
        note(EXIT_FAILED);
    else if (outcome == LOAD_FAILED || outcome == LOAD_WARNED || outcome == LOAD_REFUSED)
        note(EXIT_INPUT);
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

void transfer_option(int16_t verify)
{
    if (file_option(verify)) note_transfer(transfer_file(file_name, verify));
}

// The files are read whole before the port is opened: a file that would be
// sent in part, or wrongly, ends the run before a byte is sent.
void prepare_files()
{
    for (int16_t verify = 0; verify < 2; ++verify) {
        if (!file_option(verify) || prepare_file(file_name, verify) != LOAD_REFUSED) continue;
        release_prepared();
        program_exit(EXIT_INPUT);
    }
}

// After the device information and before the first byte of a stream.
bool transfers_fit()
{
    for (int16_t verify = 0; verify < 2; ++verify)
        if (file_option(verify) && check_target_fit(file_name, verify) == LOAD_REFUSED) return false;
    return true;
}

}  // namespace

int run_sequence()
{
    run_status = EXIT_OK;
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
    if (!transfers_fit()) {
        release_prepared();
        return EXIT_INPUT;
    }

    const int32_t start = tick_count();
    transfer_option(0);  // program
    transfer_option(1);  // verify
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
}
