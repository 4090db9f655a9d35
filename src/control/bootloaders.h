// The parts our bootloader (firmware/) is built for: where its image goes,
// the fuses and lock byte a board needs for it, and the ISP commands that put
// it on. --bootloader prints them; the firmware README's table and the
// manual's list are held to the same rows by the tests.
#pragma once

#include <cstddef>
#include <cstdint>

enum { FUSE_LOW = 0, FUSE_HIGH = 1, FUSE_EXTENDED = 2, FUSE_NONE = 0xFF };

// What a part's fuse bytes hold besides BOOTSZ, BOOTRST and BODLEVEL.
enum {
    PART_JTAG = 1,       // the high fuse's bit 6 is JTAGEN (else DWEN)
    PART_CKDIV8 = 2,     // the low fuse's bit 7 is CKDIV8
    PART_SELFPRGEN = 4,  // the extended fuse's bit 0 is SELFPRGEN (parts without a boot section)
    // The ATmega8, 16 and 32: the high fuse's bit 4 is CKOPT (and bit 6 WDTON
    // on the ATmega8), the low fuse's bits 7 and 6 BODLEVEL and BODEN
    PART_CKOPT = 8,
    // The ATtiny2313: BODLEVEL in the high fuse's bits 3..1; no boot lock bits
    PART_TINY_FUSES = 16,
    PART_RC_CLOCK = 32,  // the low fuse's CKSEL 0010 is the internal 8 MHz RC oscillator (the ATtiny45)
    // The ATtiny13: two fuse bytes of its own layout (low: SPIEN, EESAVE,
    // WDTON, CKDIV8, SUT 3..2, CKSEL 1..0; high: SELFPRGEN bit 4, DWEN,
    // BODLEVEL 2..1, RSTDISBL) and only the two lock bits
    PART_TINY13_FUSES = 64
};

// The boot section the images are built for (firmware/, AVRLOAD_BOOT_SIZE).
enum { BOOTLOADER_SECTION_BYTES = 2048 };

// A row for a new part is one line in bootloaders.cpp. A part whose fuses put
// these settings elsewhere needs its own words in describe_fuse.
struct BootloaderPart {
    const char* mcu;      // avr-gcc's -mmcu and the image's name: bootloader-<mcu>.hex
    const char* avrdude;  // avrdude's -p
    int32_t signature;
    uint32_t flash_size;
    uint16_t page_size;
    // The boot section for BOOTSZ = 00 in bytes, each code above halving it;
    // on a part without one (bootsz_fuse FUSE_NONE) the bytes at the top of
    // the flash that the bootloader takes (with the page it keeps the
    // application's vectors in).
    uint32_t largest_boot;
    uint8_t fuse_count;  // fuse bytes the part has: 2 (low, high) or 3
    uint8_t fuse[3];     // low, high, extended
    uint8_t lock;
    uint8_t bootsz_fuse;  // the fuse byte holding BOOTSZ (bits 2..1) and BOOTRST (bit 0), or FUSE_NONE
    uint8_t bod_fuse;     // the fuse byte holding BODLEVEL (bits 2..0), or FUSE_NONE
    uint8_t flags;        // PART_*
};

// Row `row` of the table; nullptr past its end.
const BootloaderPart* bootloader_part(size_t row);

// The row named by text (the -mmcu name, the part's name, avrdude's id or
// the signature in hex, any case); nullptr when none.
const BootloaderPart* find_bootloader_part(const char* text);

// Start of the boot section the fuses give.
uint32_t bootloader_start(const BootloaderPart& part);

// One line for a part: "ATmega328P, boot section 0x7800 (2048 bytes), page
// 128 bytes; fuses low 0xDF, high 0xDA, extended 0xFC, lock 0xEF".
void bootloader_summary(const BootloaderPart& part, char* text, size_t size);

// --bootloader lists the parts, --bootloader=PART prints what PART needs;
// both give EXIT_OK, an unknown part EXIT_INPUT and the list. RUN_GOES_ON
// when the option is not given. After check_arguments.
int show_bootloader();

enum { BOOTLOADER_OPTION_SIZE = 32 };
