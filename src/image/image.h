// The firmware image: an Intel HEX file loaded into a 64 KB buffer, and its
// transfer to the bootloader to be programmed or verified.
#pragma once

#include <cstdint>
#include <cstdio>

struct DeviceInfo;

enum { IMAGE_SIZE = 65535, RECORD_DATA_SIZE = 256, HEX_LINE_SIZE = 524, PROGRESS_INTERVAL = 9 };

uint16_t parse_hex_digits(const char* text, uint16_t* value, uint16_t count);
int16_t read_hex_record(FILE* file, uint16_t* address, uint8_t* record_data);

// Outcomes of load_image and transfer_file, for the run's exit status.
enum {
    LOAD_OK = 0,           // loaded (transfer: and confirmed by the bootloader)
    LOAD_WARNED = 1,       // loaded, but the file had lines we warned about
    TRANSFER_FAILED = -2,  // the bootloader did not confirm the transfer
    LOAD_FAILED = -3,      // no image: no memory or not opened
    LOAD_REFUSED = -4,     // no image: the file is broken, or does not fit the target
    TARGET_UNKNOWN = -5,   // check_target_fit: the bootloader did not tell its sizes
    TRANSFER_DEVICE = -6   // the device failed during the transfer (said); the run ends
};

// Loads the file. With LOAD_OK or LOAD_WARNED *image is the caller's (release
// it with mem_free); with LOAD_FAILED or LOAD_REFUSED the message is printed
// and nothing is held.
int16_t load_image(const char* name, uint8_t** image, uint16_t* top_address);

// The same ahead of the run, before the port is opened. A file that cannot
// be opened, and an image that finds no memory, are named on stderr at once
// and give LOAD_FAILED (*no_memory says which); what the file holds is
// reported as by load_image. *bottom_address: the lowest address loaded.
int16_t load_image_ahead(const char* name, uint8_t** image, uint16_t* top_address, uint16_t* bottom_address,
                         bool* no_memory);

// Loads the file of the program (verify 0) or verify pass ahead of the run,
// before the port is opened, so that a broken file is refused before a byte
// is sent; transfer_file then sends that image. Every file is read this once:
// one that could not be opened or loaded is reported at its turn without
// being tried again. A name ending in .eep is refused for programming: it
// holds EEPROM data. LOAD_REFUSED, LOAD_FAILED, or what the load gave.
int16_t prepare_file(const char* name, int16_t verify);

// Releases what prepare_file holds (a run that ends early; the tests).
void release_prepared();

// Tests: the HEX loader as the program starts.
void hex_reset();

// Before the transfers: TARGET_UNKNOWN (with its message) when the
// bootloader did not tell its block or flash size, LOAD_REFUSED when the
// prepared program image reaches beyond the flash it offers; LOAD_OK
// otherwise.
int16_t check_target_fit(const char* name, int16_t verify, const DeviceInfo& target);

// Program (verify 0) or verify the file in blocks of the target's block
// size; one of the outcomes above. After TRANSFER_DEVICE nothing more is
// printed: a program stream is left marked as under way (flash_writing), so
// that the end of the program says the flash is partly written.
int16_t transfer_file(const char* name, int16_t verify, const DeviceInfo& target);
