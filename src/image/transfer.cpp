// Programming and verifying: the image streamed to the bootloader in blocks of
// buffer_size data bytes, with the address reached shown in place on the
// console line.
#include "image/image.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstring>

enum { END_OF_STREAM = 0xFF };  // after BYTE_ESCAPE: the stream is over

namespace {

// The images prepare_file loaded ahead of the run: [0] program, [1] verify.
struct Prepared {
    char name[130];
    uint8_t* image;
    uint16_t top_address;
    int16_t outcome;
};
Prepared prepared[2];

void release_slot(Prepared& p)
{
    if (p.image) mem_free(p.image);
    p = Prepared{};
}

// Why a transfer cannot start, for the message; nullptr when it can.
const char* missing_info()
{
    if (buffer_reply < 0 && flash_size < 0) return "its block size and its flash size";
    if (buffer_reply < 0) return "its block size";
    if (flash_size < 0) return "its flash size";
    return nullptr;
}

}  // namespace

int16_t prepare_file(const char* name, int16_t verify)
{
    Prepared& p = prepared[verify ? 1 : 0];
    release_slot(p);
    if (strlen(name) >= sizeof p.name) return LOAD_OK;
    const int16_t outcome = load_image_quietly(name, &p.image, &p.top_address);
    if (outcome == LOAD_FAILED || outcome == LOAD_REFUSED) {
        p.image = nullptr;
        return outcome == LOAD_REFUSED ? LOAD_REFUSED : LOAD_OK;
    }
    memcpy(p.name, name, strlen(name) + 1);
    p.outcome = outcome;
    return outcome;
}

bool prepared_top(uint16_t* top_address)
{
    if (!prepared[0].image) return false;
    *top_address = prepared[0].top_address;
    return true;
}

void release_prepared()
{
    release_slot(prepared[0]);
    release_slot(prepared[1]);
}

int16_t check_target_fit(const char* name, int16_t verify)
{
    const char* missing = missing_info();
    if (missing) {
        diag_printf("%s: the bootloader did not tell %s, so no stream can be sent safely; nothing is sent "
                    "(check the baud rate, and reset the board while avrload waits)",
                    name, missing);
        return LOAD_REFUSED;
    }
    uint16_t top = 0;
    if (verify || !prepared_top(&top) || int32_t(top) < flash_size) return LOAD_OK;
    diag_printf("%s: the image reaches address %04X, beyond the %ld bytes (0000-%04lX) the bootloader offers "
                "(\"Size available\"); nothing is sent",
                name, unsigned(top), long(flash_size), (unsigned long)(flash_size - 1));
    return LOAD_REFUSED;
}

// Opens the stream. False when the bootloader refuses to verify; the line is
// then closed and nothing more is sent.
static bool start_stream(const char* name, int16_t verify)
{
    if (verify) {
        send_command(CMD_VERIFY);
        // Anything but a refusal, silence included, lets the data go out.
        if (link_receive(TIMEOUT_REPLY) == REPLY_NOT_IMPLEMENTED) {
            con_printf("Verify not implemented !\n");
            return false;
        }
        con_printf("Verify %s: 0000 - 0000", name);
    } else {
        // The line is up before the command, so it shows even if the
        // bootloader takes its time over the first block.
        con_printf("Program %s: 0000 - 0000", name);
        send_command(CMD_PROGRAM);
    }
    return true;
}

static void send_data_byte(uint8_t byte)
{
    link_send(byte);
    if (byte == BYTE_ESCAPE) link_send(BYTE_ESCAPE);
}

// Where and why a stream was not confirmed, on stderr: the block, its range
// and the reply.
static void say_block_failed(const char* name, uint32_t last, int16_t reply)
{
    const uint32_t first = last + 1 - buffer_size;
    if (reply == RESULT_TIMEOUT)
        diag_printf("%s: the bootloader did not take the block %04lX-%04lX (no reply within %d ticks, about "
                    "10 s); pages before it are written",
                    name, (unsigned long)first, (unsigned long)last, int(TIMEOUT_BLOCK));
    else
        diag_printf("%s: the bootloader refused the block %04lX-%04lX (%02X); pages before it are written", name,
                    (unsigned long)first, (unsigned long)last, unsigned(reply));
}

static void say_end_failed(const char* name, uint16_t top_address, int16_t verify, int16_t reply)
{
    char why[40];
    if (reply == RESULT_TIMEOUT)
        snprintf(why, sizeof why, "no reply within %d ticks", int(TIMEOUT_BLOCK));
    else
        snprintf(why, sizeof why, "%02X", unsigned(reply));
    if (verify)
        diag_printf("%s: the bootloader did not confirm the verify of 0000-%04X (%s): the flash may differ "
                    "from the file",
                    name, unsigned(top_address), why);
    else
        diag_printf("%s: the bootloader did not confirm the end of the stream 0000-%04X (%s); the flash is "
                    "written but not confirmed",
                    name, unsigned(top_address), why);
}

// The block a program stream stopped at, for the message once the console
// line is closed.
struct StoppedBlock {
    uint32_t last;
    int16_t reply;
};

// Sends bytes 0 to top_address. At each block end the figure moves on (at
// most every PROGRESS_INTERVAL ticks) and a program stream waits for the
// bootloader to take the block. False when it did not: the stream is
// abandoned, with no end pair, so the bootloader cannot take a short image
// for a whole one.
static bool send_image(const uint8_t* image, uint16_t top_address, int16_t verify, int32_t progress_start,
                       StoppedBlock* stopped)
{
    uint16_t block_left = buffer_size;
    for (uint32_t address = 0; address <= top_address; address++) {
        send_data_byte(image[address]);
        // 16 bits on purpose: a buffer_size of 0 wraps to 65535 and so never
        // ends a block within the image.
        block_left = uint16_t(block_left - 1);
        if (block_left != 0) continue;
        if (tick_count() - progress_start > PROGRESS_INTERVAL) {
            progress_start += PROGRESS_INTERVAL;
            con_printf("\b\b\b\b%04X", unsigned(address + 1));
        }
        if (!verify) {
            const int16_t reply = link_receive(TIMEOUT_BLOCK);
            if (reply != REPLY_BLOCK_ACCEPTED) {
                *stopped = {address, reply};
                return false;
            }
        }
        block_left = buffer_size;
    }
    return true;
}

// The end pair, the range sent, and the bootloader's verdict on the whole.
// A byte that is already waiting before the end pair goes out answers
// something else: noise, or a bootloader that lost an escape, took a data
// A5 FF for the end and answered early. The verdict read next is then that
// old byte, so the transfer is not confirmed, whatever it says.
static bool finish_stream(uint16_t top_address, bool* answered_early, int16_t* reply)
{
    *answered_early = link_pending() != 0;
    link_send(BYTE_ESCAPE);
    link_send(END_OF_STREAM);
    con_printf("\b\b\b\b%04X", unsigned(top_address));
    *reply = link_receive(TIMEOUT_BLOCK);
    return *reply == REPLY_OK && !*answered_early;
}

// Takes the image prepare_file loaded for this pass, or loads the file now.
static int16_t take_image(const char* name, int16_t verify, uint8_t** image, uint16_t* top_address)
{
    Prepared& p = prepared[verify ? 1 : 0];
    if (!p.image || strcmp(p.name, name) != 0) return load_image(name, image, top_address);
    *image = p.image;
    *top_address = p.top_address;
    const int16_t outcome = p.outcome;
    p.image = nullptr;
    release_slot(p);
    return outcome;
}

int16_t transfer_file(const char* name, int16_t verify)
{
    int32_t progress_start = tick_count();
    uint8_t* image = nullptr;
    uint16_t top_address = 0;

    int16_t loaded = take_image(name, verify, &image, &top_address);
    if (loaded == LOAD_FAILED || loaded == LOAD_REFUSED) return loaded;
    if (!start_stream(name, verify)) {
        mem_free(image);
        return TRANSFER_FAILED;
    }
    bool answered_early = false;
    int16_t end_reply = REPLY_OK;
    if (!verify) flash_writing(name);
    StoppedBlock stopped{0, REPLY_BLOCK_ACCEPTED};
    const bool sent = send_image(image, top_address, verify, progress_start, &stopped);
    bool confirmed = sent && finish_stream(top_address, &answered_early, &end_reply);
    flash_writing(nullptr);
    con_printf(confirmed ? " successful" : " failed !");
    mem_free(image);
    con_printf("\n");
    if (!sent) say_block_failed(name, stopped.last, stopped.reply);
    if (sent && !answered_early && end_reply != REPLY_OK) say_end_failed(name, top_address, verify, end_reply);
    if (answered_early)
        diag_printf("%s: the bootloader sent a byte before the stream had ended, so the reply to the end of "
                    "the stream cannot be told from it; the %s is not confirmed",
                    name, verify ? "verify" : "programming");
    return confirmed ? loaded : int16_t(TRANSFER_FAILED);
}
