// Programming and verifying: the image streamed to the bootloader in blocks of
// buffer_size data bytes, with the address reached shown in place on the
// console line.
#include "image/image.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

enum { END_OF_STREAM = 0xFF };  // after BYTE_ESCAPE: the stream is over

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

// Sends bytes 0 to top_address. At each block end the figure moves on (at
// most every PROGRESS_INTERVAL ticks) and a program stream waits for the
// bootloader to take the block. False when it did not: the stream is
// abandoned, with no end pair, so the bootloader cannot take a short image
// for a whole one.
static bool send_image(const uint8_t* image, uint16_t top_address, int16_t verify,
                       int32_t progress_start)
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
        if (!verify && link_receive(TIMEOUT_BLOCK) != REPLY_BLOCK_ACCEPTED) return false;
        block_left = buffer_size;
    }
    return true;
}

// The end pair, the range sent, and the bootloader's verdict on the whole.
// A byte that is already waiting before the end pair goes out answers
// something else: noise, or a bootloader that lost an escape, took a data
// A5 FF for the end and answered early. The verdict read next is then that
// old byte, so the transfer is not confirmed, whatever it says.
static bool finish_stream(uint16_t top_address, bool* answered_early)
{
    *answered_early = link_pending() != 0;
    link_send(BYTE_ESCAPE);
    link_send(END_OF_STREAM);
    con_printf("\b\b\b\b%04X", unsigned(top_address));
    return link_receive(TIMEOUT_BLOCK) == REPLY_OK && !*answered_early;
}

int16_t transfer_file(const char* name, int16_t verify)
{
    int32_t progress_start = tick_count();
    uint8_t* image = nullptr;
    uint16_t top_address = 0;

    int16_t loaded = load_image(name, &image, &top_address);
    if (loaded == LOAD_FAILED) return LOAD_FAILED;
    if (!start_stream(name, verify)) {
        mem_free(image);
        return TRANSFER_FAILED;
    }
    bool answered_early = false;
    bool confirmed =
        send_image(image, top_address, verify, progress_start) && finish_stream(top_address, &answered_early);
    con_printf(confirmed ? " successful" : " failed !");
    mem_free(image);
    con_printf("\n");
    if (answered_early)
        diag_printf("%s: the bootloader sent a byte before the stream had ended, so the reply to the end of "
                    "the stream cannot be told from it; the %s is not confirmed",
                    name, verify ? "verify" : "programming");
    return confirmed ? loaded : int16_t(TRANSFER_FAILED);
}
