// Programming and verifying: the image streamed to the bootloader in blocks of
// buffer_size data bytes, with the address reached shown in place on the
// console line.
#include "image/image.h"
#include "link/link.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstring>

enum { END_OF_STREAM = 0xFF };  // after BYTE_ESCAPE: the stream is over

namespace {

// The images prepare_file loaded ahead of the run: [0] program, [1] verify.
// A file that could not be loaded keeps its slot too, so that its turn says
// so without looking at the file again.
struct Prepared {
    char name[130];
    bool taken;  // prepare_file looked at this name
    uint8_t* image;
    uint16_t top_address;
    uint16_t bottom_address;
    int16_t outcome;
    bool no_memory;  // LOAD_FAILED for want of memory, not of the file
};
Prepared prepared[2];
void release_slot(Prepared& p)
{
    if (p.image) mem_free(p.image);
    p = Prepared{};
}

// Why a transfer cannot start, for the message; nullptr when it can.
const char* missing_info(const DeviceInfo& target)
{
    if (target.buffer < 0 && target.flash < 0) return "its block size and its flash size";
    if (target.buffer < 0) return "its block size";
    if (target.flash < 0) return "its flash size";
    return nullptr;
}

}  // namespace

// A name that says EEPROM data (avr-objcopy -j .eeprom writes name.eep).
static bool names_eeprom_data(const char* name)
{
    const size_t length = strlen(name);
    if (length < 4) return false;
    const char* end = name + length - 4;
    return end[0] == '.' && (end[1] | 0x20) == 'e' && (end[2] | 0x20) == 'e' && (end[3] | 0x20) == 'p';
}

int16_t prepare_file(const char* name, int16_t verify)
{
    Prepared& p = prepared[verify ? 1 : 0];
    release_slot(p);
    if (strlen(name) >= sizeof p.name) return LOAD_OK;  // longer than /P and /V take
    if (!verify && names_eeprom_data(name)) {
        diag_printf("%s: EEPROM data: not flash; the file is refused, nothing of it is sent", name);
        return LOAD_REFUSED;
    }
    const int16_t outcome = load_image_ahead(name, &p.image, &p.top_address, &p.bottom_address, &p.no_memory);
    if (outcome == LOAD_REFUSED) {
        p = Prepared{};
        return LOAD_REFUSED;
    }
    memcpy(p.name, name, strlen(name) + 1);
    p.taken = true;
    p.outcome = outcome;
    return outcome;
}

void release_prepared()
{
    release_slot(prepared[0]);
    release_slot(prepared[1]);
}

int16_t check_target_fit(const char* name, int16_t verify, const DeviceInfo& target)
{
    const int32_t flash_size = target.flash;
    const char* missing = missing_info(target);
    if (missing) {
        diag_printf("%s: the bootloader did not tell %s, so no stream can be sent safely; nothing is sent "
                    "(check the baud rate, and reset the board while avrload waits)",
                    name, missing);
        return TARGET_UNKNOWN;
    }
    const Prepared& p = prepared[0];
    if (verify || !p.image || int32_t(p.top_address) < flash_size) return LOAD_OK;
    // Above "Size available" lies the boot section, which the bootloader
    // does not write.
    if (int32_t(p.bottom_address) >= flash_size)
        diag_printf("%s: all of its data lie at %04X-%04X, in the boot section above the %ld bytes the bootloader "
                    "offers: this looks like a bootloader image: it goes on with an ISP programmer; nothing is sent",
                    name, unsigned(p.bottom_address), unsigned(p.top_address), long(flash_size));
    else
        diag_printf("%s: the image reaches address %04X, beyond the %ld bytes (0000-%04lX) the bootloader offers "
                    "(\"Size available\"), into the boot section; an image with a bootloader in it goes on with "
                    "an ISP programmer; nothing is sent",
                    name, unsigned(p.top_address), long(flash_size), (unsigned long)(flash_size - 1));
    return LOAD_REFUSED;
}

// Opens the stream. False when the bootloader refuses to verify (the line is
// then closed and nothing more is sent) or the device failed.
static bool start_stream(const char* name, int16_t verify)
{
    if (verify) {
        if (send_command(CMD_VERIFY) != 0) return false;
        // Any answer but a refusal lets the data go out. Silence does not: a
        // bootloader that was reset meanwhile would measure its rate on the
        // stream, could find its password in the image and run image bytes
        // as commands.
        const int16_t reply = link_receive(TIMEOUT_REPLY);
        if (reply == RESULT_DEVICE) return false;
        if (reply == REPLY_NOT_IMPLEMENTED) {
            con_printf("Verify not implemented !\n");
            return false;
        }
        if (reply == RESULT_TIMEOUT) {
            diag_printf("%s: the bootloader did not answer the verify command within %d ticks, so its state is "
                        "unknown; the verify stream is not sent",
                        name, int(TIMEOUT_REPLY));
            return false;
        }
        con_printf("Verify %s: 0000 - 0000", name);
    } else {
        // The line is up before the command, so it shows even if the
        // bootloader takes its time over the first block.
        con_printf("Program %s: 0000 - 0000", name);
        if (send_command(CMD_PROGRAM) != 0) return false;
    }
    return true;
}

static int16_t send_data_byte(uint8_t byte)
{
    const int16_t sent = link_send(byte);
    if (sent != 0 || byte != BYTE_ESCAPE) return sent;
    return link_send(BYTE_ESCAPE);
}

// Where and why a stream was not confirmed, on stderr: the block, its range
// and the reply.
static void say_block_failed(const char* name, uint32_t last, int16_t reply, uint16_t buffer_size)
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
// for a whole one. False too when the device failed.
static bool send_image(const uint8_t* image, uint16_t top_address, int16_t verify, int32_t progress_start,
                       uint16_t buffer_size, StoppedBlock* stopped)
{
    uint16_t block_left = buffer_size;
    for (uint32_t address = 0; address <= top_address; address++) {
        if (send_data_byte(image[address]) != 0) return false;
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
    if (link_send(BYTE_ESCAPE) != 0 || link_send(END_OF_STREAM) != 0) return false;
    con_printf("\b\b\b\b%04X", unsigned(top_address));
    *reply = link_receive(TIMEOUT_BLOCK);
    return *reply == REPLY_OK && !*answered_early;
}

// Takes the image prepare_file loaded for this pass, or loads the file now
// when it was not prepared (a transfer on its own, in the tests).
static int16_t take_image(const char* name, int16_t verify, uint8_t** image, uint16_t* top_address)
{
    Prepared& p = prepared[verify ? 1 : 0];
    if (!p.taken || strcmp(p.name, name) != 0) return load_image(name, image, top_address);
    if (!p.image) {
        if (p.no_memory)
            con_printf("Memory allocation error !\n");
        else
            con_printf("File %s open failed !\n", name);
        release_slot(p);
        return LOAD_FAILED;
    }
    *image = p.image;
    *top_address = p.top_address;
    const int16_t outcome = p.outcome;
    p.image = nullptr;
    release_slot(p);
    return outcome;
}

int16_t transfer_file(const char* name, int16_t verify, const DeviceInfo& target)
{
    const uint16_t buffer_size = uint16_t(target.buffer);
    int32_t progress_start = tick_count();
    uint8_t* image = nullptr;
    uint16_t top_address = 0;

    int16_t loaded = take_image(name, verify, &image, &top_address);
    if (loaded == LOAD_FAILED || loaded == LOAD_REFUSED) return loaded;
    if (!start_stream(name, verify)) {
        mem_free(image);
        return link_failed() ? TRANSFER_DEVICE : TRANSFER_FAILED;
    }
    bool answered_early = false;
    int16_t end_reply = REPLY_OK;
    if (!verify) flash_writing(name);
    StoppedBlock stopped{0, REPLY_BLOCK_ACCEPTED};
    const bool sent = send_image(image, top_address, verify, progress_start, buffer_size, &stopped);
    bool confirmed = sent && finish_stream(top_address, &answered_early, &end_reply);
    if (link_failed()) {
        mem_free(image);
        return TRANSFER_DEVICE;
    }
    flash_writing(nullptr);
    con_printf(confirmed ? " successful" : " failed !");
    mem_free(image);
    con_printf("\n");
    if (!sent) say_block_failed(name, stopped.last, stopped.reply, buffer_size);
    if (sent && !answered_early && end_reply != REPLY_OK) say_end_failed(name, top_address, verify, end_reply);
    if (answered_early)
        diag_printf("%s: the bootloader sent a byte before the stream had ended, so the reply to the end of "
                    "the stream cannot be told from it; the %s is not confirmed",
                    name, verify ? "verify" : "programming");
    return confirmed ? loaded : int16_t(TRANSFER_FAILED);
}

STATE_RESET(RESET_TOOL, release_prepared)
