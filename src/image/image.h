// The firmware image: an Intel HEX file loaded into a 64 KB buffer, and its
// transfer to the bootloader to be programmed or verified.
#pragma once

#include <cstdint>
#include <cstdio>

enum {
    IMAGE_SIZE = 65535,
    RECORD_DATA_SIZE = 256,
    HEX_LINE_SIZE = 524,
    PROGRESS_INTERVAL = 9
};

uint16_t parse_hex_digits(const char* text, uint16_t* value, uint16_t count);
int16_t read_hex_record(FILE* file, uint16_t* address, uint8_t* record_data);

// Outcomes of load_image and transfer_file, for the run's exit status.
enum {
    LOAD_OK = 0,          // loaded (transfer: and confirmed by the bootloader)
    LOAD_WARNED = 1,      // loaded, but the file had lines we warned about
    TRANSFER_FAILED = -2, // the bootloader did not confirm the transfer
    LOAD_FAILED = -3      // no image: no memory, not opened, or refused
};

// Loads the file. With LOAD_OK or LOAD_WARNED *image is the caller's (release
// it with mem_free); with LOAD_FAILED the message is printed and nothing is
// held.
int16_t load_image(const char* name, uint8_t** image, uint16_t* top_address);

// Program (verify 0) or verify the file; one of the outcomes above.
int16_t transfer_file(const char* name, int16_t verify);
