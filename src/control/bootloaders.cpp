// --bootloader: how a board as bought gets our bootloader. The images go into
// the boot section with an ISP programmer, together with the fuses that make
// a reset start them; avrload only prints the commands, it never runs one.
#include "control/bootloaders.h"

#include "control/control.h"
#include "image/image.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

#include <cstdio>
#include <cstring>

#ifndef AVRLOAD_FIRMWARE_INSTALL_DIR
#define AVRLOAD_FIRMWARE_INSTALL_DIR "/usr/local/share/avrload/firmware"
#endif
#ifndef AVRLOAD_FIRMWARE_BUILD_DIR
#define AVRLOAD_FIRMWARE_BUILD_DIR ""
#endif

namespace {

// One row per part that firmware/CMakeLists.txt knows. Fuses as the firmware
// README explains them: full-speed crystal with the short start-up (SUT = 01:
// brown-out detection holds the reset while the supply rises, so no 65 ms
// after every reset eat a host's first passwords), a 2 KB boot section with
// BOOTRST, SPI programming on, JTAG off, brown-out at 4.3 V (4.0 V on the
// older parts), BLB1 mode 2.
const BootloaderPart parts[] = {
    // mcu, avrdude, signature, flash, page, largest boot, fuses, low/high/ext, lock, BOOTSZ in, BODLEVEL in, flags
    {"atmega168",
     "m168",
     0x1E9406,
     16384,
     128,
     2048,
     3,
     {0xDF, 0xDC, 0xF8},
     0xEF,
     FUSE_EXTENDED,
     FUSE_HIGH,
     PART_CKDIV8},
    {"atmega328p",
     "m328p",
     0x1E950F,
     32768,
     128,
     4096,
     3,
     {0xDF, 0xDA, 0xFC},
     0xEF,
     FUSE_HIGH,
     FUSE_EXTENDED,
     PART_CKDIV8},
    {"atmega644",
     "m644",
     0x1E9609,
     65536,
     256,
     8192,
     3,
     {0xDF, 0xDC, 0xFC},
     0xEF,
     FUSE_HIGH,
     FUSE_EXTENDED,
     PART_CKDIV8 | PART_JTAG},
    {"atmega8", "m8", 0x1E9307, 8192, 64, 2048, 2, {0x1F, 0xC8, 0xFF}, 0xEF, FUSE_HIGH, FUSE_NONE, PART_CKOPT},
    {"atmega16",
     "m16",
     0x1E9403,
     16384,
     128,
     2048,
     2,
     {0x1F, 0xC8, 0xFF},
     0xEF,
     FUSE_HIGH,
     FUSE_NONE,
     PART_CKOPT | PART_JTAG},
    {"atmega32",
     "m32",
     0x1E9502,
     32768,
     128,
     4096,
     2,
     {0x1F, 0xCA, 0xFF},
     0xEF,
     FUSE_HIGH,
     FUSE_NONE,
     PART_CKOPT | PART_JTAG},
    // the small bootloader (firmware/tinyboot): 1120 bytes and the page of
    // the application's vectors below them; a 16 MHz crystal with the same
    // short start-up, brown-out at 4.3 V
    {"attiny2313",
     "t2313",
     0x1E910A,
     2048,
     32,
     1152,
     3,
     {0xDF, 0xD9, 0xFE},
     0xFF,
     FUSE_NONE,
     FUSE_HIGH,
     PART_CKDIV8 | PART_SELFPRGEN | PART_TINY_FUSES},
    // the compact core with the software UART: 1 KB and the vectors' page;
    // the internal 8 MHz RC oscillator started without a delay after a
    // reset (SUT 00), brown-out at 2.7 V
    {"attiny45",
     "t45",
     0x1E9206,
     4096,
     64,
     1088,
     3,
     {0xC2, 0xDD, 0xFE},
     0xFF,
     FUSE_NONE,
     FUSE_HIGH,
     PART_CKDIV8 | PART_SELFPRGEN | PART_RC_CLOCK},
    // microboot.S, core and software UART in 800 bytes, and the vectors'
    // page; the internal 9.6 MHz RC oscillator undivided and started
    // without a delay after a reset (SUT 00), brown-out at 2.7 V (9.6 MHz
    // needs it), SELFPRGEN
    {"attiny13", "t13", 0x1E9007, 1024, 32, 832, 2, {0x72, 0xEB, 0xFF}, 0xFF, FUSE_NONE, FUSE_NONE, PART_TINY13_FUSES},
};
const size_t part_count = sizeof parts / sizeof parts[0];

const char* const fuse_names[3] = {"lfuse", "hfuse", "efuse"};

const char* part_name(const BootloaderPart& part)
{
    const char* name = device_name(part.signature);
    return name[0] ? name : part.mcu;
}

uint32_t boot_bytes(const BootloaderPart& part)
{
    if (part.bootsz_fuse == FUSE_NONE) return part.largest_boot;
    const unsigned code = (part.fuse[part.bootsz_fuse] >> 1) & 3u;
    return part.largest_boot >> code;
}

const char* brown_out(uint8_t fuse)
{
    switch (fuse & 7) {
    case 7:
        return "brown-out detection off";
    case 6:
        return "brown-out reset at 1.8 V";
    case 5:
        return "brown-out reset at 2.7 V";
    case 4:
        return "brown-out reset at 4.3 V (a supply that sags while a page is written would corrupt it)";
    default:
        return "BODLEVEL reserved";
    }
}

// The internal RC oscillators' SUT: 6 clocks and 0, 4 or 64 ms after a reset.
const char* const rc_start_up[4] = {
    ("started without a delay after a reset (SUT=00: brown-out detection holds the chip in reset while the "
     "supply rises)"),
    "4 ms after every reset (SUT=01)",
    "64 ms after every reset (SUT=10, as the factory sets it, in which a host's first passwords are lost)",
    "SUT=11 reserved"};

// The ATtiny13's two fuse bytes, whose bits lie elsewhere than on the other
// parts.
void describe_tiny13_fuse(uint8_t value, int which, char* text, size_t size)
{
    static const char* const brown_out13[4] = {
        "brown-out reset at 4.3 V", "brown-out reset at 2.7 V", "brown-out reset at 1.8 V (too low for 9.6 MHz)",
        "brown-out detection off (a supply that sags while a page is written would corrupt it)"};
    if (which == FUSE_LOW)
        snprintf(text, size, "%s; %s; %s; %s%s",
                 (value & 0x03) == 0x02 ? "the internal 9.6 MHz RC oscillator, a few per cent off (the bootloader "
                                          "measures the host's rate)"
                                        : "another clock source",
                 rc_start_up[(value >> 2) & 3],
                 value & 0x10 ? "CKDIV8 off: the clock is not divided by 8 (the factory's 0x6A divides it)"
                              : "CKDIV8 on: the clock is divided by 8",
                 value & 0x80 ? "SPIEN off: no more ISP" : "SPIEN on: ISP stays possible",
                 value & 0x20 ? "" : "; WDTON on: the watchdog always runs");
    else
        snprintf(text, size, "%s; %s%s%s",
                 value & 0x10 ? "SELFPRGEN off: the bootloader could not write the flash"
                              : "SELFPRGEN on: the bootloader may write the flash",
                 brown_out13[(value >> 1) & 3], value & 0x08 ? "" : "; DWEN on: debugWIRE takes the reset pin",
                 value & 0x01 ? "" : "; RSTDISBL on: the reset pin is an I/O pin, no more ISP");
}

// What the bits of fuse byte `which` do, in the words of the datasheet.
void describe_fuse(const BootloaderPart& part, int which, char* text, size_t size)
{
    const uint8_t value = part.fuse[which];
    if (part.flags & PART_TINY13_FUSES) {
        describe_tiny13_fuse(value, which, text, size);
        return;
    }
    size_t used = 0;
    auto add = [&](const char* phrase) {
        const int n = snprintf(text + used, size - used, "%s%s", used ? "; " : "", phrase);
        if (n > 0) used = used + size_t(n) < size ? used + size_t(n) : size - 1;
    };
    char phrase[160];
    if (which == FUSE_LOW) {
        // CKSEL 1111 and SUT: how long the chip stays in reset after a reset
        static const char* const start_up[4] = {
            "ceramic resonator of 8 MHz and more, 65 ms after every reset (SUT=00)",
            "external crystal of 8 MHz and more, started without a delay after a reset (SUT=01: brown-out "
            "detection holds the chip in reset while the supply rises)",
            "external crystal of 8 MHz and more, 4.1 ms after every reset (SUT=10)",
            "external crystal of 8 MHz and more, slowest start-up (SUT=11: 65 ms after every reset, in which a "
            "host's first passwords are lost)"};
        if ((part.flags & PART_RC_CLOCK) && (value & 0x0F) == 0x02) {
            add("the internal 8 MHz RC oscillator, a few per cent off (the bootloader measures the host's rate)");
            add(rc_start_up[(value >> 4) & 3]);
        } else
            add((value & 0x0F) != 0x0F ? "another clock source" : start_up[(value >> 4) & 3]);
        if (part.flags & PART_CKDIV8)
            add(value & 0x80 ? (part.flags & PART_TINY_FUSES
                                    ? "CKDIV8 off: the clock is not divided by 8 (the factory's 0x64 divides it)"
                                    : "CKDIV8 off: the clock is not divided by 8 (the factory's 0x62 divides it)")
                             : "CKDIV8 on: the clock is divided by 8");
        if (part.flags & PART_CKOPT)
            add(value & 0x40 ? "brown-out detection off"
                : value & 0x80
                    ? "brown-out reset at 2.7 V"
                    : "brown-out reset at 4.0 V (a supply that sags while a page is written would corrupt it)");
    }
    if (which == FUSE_EXTENDED && (part.flags & PART_SELFPRGEN))
        add(value & 1 ? "SELFPRGEN off: the bootloader could not write the flash"
                      : "SELFPRGEN on: the bootloader may write the flash");
    if (which == part.bootsz_fuse) {
        snprintf(phrase, sizeof phrase, "BOOTSZ=%u%u: a boot section of %lu bytes from 0x%04lX", (value >> 2) & 1u,
                 (value >> 1) & 1u, (unsigned long)boot_bytes(part), (unsigned long)bootloader_start(part));
        add(phrase);
        add(value & 1 ? "BOOTRST off: a reset starts the application, not the bootloader"
                      : "BOOTRST on: a reset starts the bootloader");
    }
    if (which == part.bod_fuse) add(brown_out(part.flags & PART_TINY_FUSES ? uint8_t(value >> 1) : value));
    if (which == FUSE_HIGH) {
        add(value & 0x20 ? "SPIEN off: no more ISP" : "SPIEN on: ISP stays possible");
        const bool ckopt = (part.flags & PART_CKOPT) != 0, jtag = (part.flags & PART_JTAG) != 0;
        if (ckopt)
            add(value & 0x10 ? "CKOPT off: a crystal above 8 MHz may not start"
                             : "CKOPT on: the full-swing oscillator 16 MHz needs");
        else if (!(value & 0x10))
            add("WDTON on: the watchdog always runs");
        if (jtag && (value & 0x40)) add("JTAG off: port C keeps its four pins");
        if (!jtag && !(value & 0x40))
            add(ckopt ? "WDTON on: the watchdog always runs" : "DWEN on: debugWIRE takes the reset pin");
    }
    if (used == 0) add("no setting of ours");
}

void describe_lock(const BootloaderPart& part, uint8_t lock, char* text, size_t size)
{
    if (part.flags & (PART_TINY_FUSES | PART_TINY13_FUSES)) {
        snprintf(text, size, "%s",
                 lock == 0xFF ? "no lock bits: the bootloader keeps its own pages and page 0 itself"
                              : "lock bits set: the programmer can no longer read or write the flash");
        return;
    }
    snprintf(text, size, "%s; %s",
             (lock & 0x30) == 0x20 ? "BLB1 mode 2: SPM cannot change the boot section"
                                   : "BLB1 not mode 2: the boot section is not protected from SPM",
             (lock & 0x0C) == 0x0C ? "BLB0 mode 1: the bootloader may write the application section"
                                   : "BLB0 programmed: the bootloader could not write the application");
}

// Where the image is: installed, or built in this tree. nullptr: neither.
const char* find_image(const BootloaderPart& part, char* path, size_t size)
{
    const char* const dirs[] = {firmware_beside_program(), AVRLOAD_FIRMWARE_INSTALL_DIR, "/usr/share/avrload/firmware",
                                "/usr/local/share/avrload/firmware", AVRLOAD_FIRMWARE_BUILD_DIR};
    for (const char* dir : dirs) {
        if (dir[0] == '\0') continue;
        snprintf(path, size, "%s/bootloader-%s.hex", dir, part.mcu);
        if (file_kind(path) == FILE_REGULAR) return path;
    }
    return nullptr;
}

// The bytes the image spans; 0 when it does not load (the loader has said why).
uint32_t image_bytes(const char* path)
{
    uint8_t* image = nullptr;
    uint16_t top = 0, bottom = 0;
    bool no_memory = false;
    const int16_t loaded = load_image_ahead(path, &image, &top, &bottom, &no_memory);
    if (loaded != LOAD_OK && loaded != LOAD_WARNED) return 0;
    mem_free(image);
    return top >= bottom ? uint32_t(top) - bottom + 1 : 0;
}

void print_part(const BootloaderPart& part)
{
    char path[300];
    const char* image = find_image(part, path, sizeof path);
    const uint32_t start = bootloader_start(part);
    con_printf("%s (signature %06lX): our bootloader goes into %s\n", part_name(part), (unsigned long)part.signature,
               part.bootsz_fuse == FUSE_NONE ? "the top of its flash (word 0 jumps to it)" : "its boot section");
    if (image) {
        con_printf("Image: %s (%lu bytes)\n", image, (unsigned long)image_bytes(image));
    } else {
        snprintf(path, sizeof path, "bootloader-%s.hex", part.mcu);
        if (firmware_beside_program()[0])
            con_printf("Image: %s, not found here; the images of the parts built come in %s, beside the "
                       "program\n",
                       path, firmware_beside_program());
        else
            con_printf("Image: %s, not found here; cmake --install puts it into %s/ when avr-gcc built it (the "
                       "parts built are AVRLOAD_BOOT_MCUS, which %s must be in; see firmware/README.md)\n",
                       path, AVRLOAD_FIRMWARE_INSTALL_DIR, part.mcu);
    }
    con_printf("%s: 0x%04lX to 0x%04lX (%lu bytes); size available %lu bytes, page %u bytes\n",
               part.bootsz_fuse == FUSE_NONE ? "Bootloader" : "Boot section", (unsigned long)start,
               (unsigned long)(part.flash_size - 1), (unsigned long)boot_bytes(part), (unsigned long)start,
               unsigned(part.page_size));
    con_printf("Fuses and lock byte:\n");
    char text[600];
    for (int which = FUSE_LOW; which < part.fuse_count; ++which) {
        describe_fuse(part, which, text, sizeof text);
        con_printf("  %-5s 0x%02X  %s\n", fuse_names[which], unsigned(part.fuse[which]), text);
    }
    describe_lock(part, part.lock, text, sizeof text);
    con_printf("  %-5s 0x%02X  %s\n", "lock", unsigned(part.lock), text);

    char word[320];
    shell_word(path, word, sizeof word);
    char writes[500];
    int used = snprintf(writes, sizeof writes, "-p %s -e", part.avrdude);
    for (int which = FUSE_LOW; which < part.fuse_count; ++which)
        used += snprintf(writes + used, sizeof writes - size_t(used), " -U %s:w:0x%02X:m", fuse_names[which],
                         unsigned(part.fuse[which]));
    snprintf(writes + used, sizeof writes - size_t(used), " -U flash:w:%s:i -U lock:w:0x%02X:m", word,
             unsigned(part.lock));
    con_printf("Put it on with an ISP programmer on the board's 6-pin ISP header (avrdude):\n"
               "  USBasp:          avrdude -c usbasp %s\n"
               "  Arduino as ISP:  avrdude -c avrisp -P %s -b 19200 %s\n"
               "  AVRISP mkII:     avrdude -c avrisp2 -P usb %s\n",
               writes, system_text(TEXT_ISP_PORT_EXAMPLE), writes, writes);
    con_printf("-e erases the chip (flash, EEPROM, lock bits) first. A chip fresh from the factory runs at 1 MHz "
               "until its fuses are written: add -B 10 (a slower ISP clock) for USBasp and AVRISP mkII. Then load "
               "the application with avrload.\n");
}

void print_list()
{
    con_printf("Parts our bootloader is built for (avrload --bootloader=PART):\n");
    char text[200];
    for (const BootloaderPart& part : parts) {
        bootloader_summary(part, text, sizeof text);
        con_printf("  %-11s %s\n", part.mcu, text);
    }
}

}  // namespace

const BootloaderPart* bootloader_part(size_t row) { return row < part_count ? &parts[row] : nullptr; }

const BootloaderPart* find_bootloader_part(const char* text)
{
    char signature[8];
    for (const BootloaderPart& part : parts) {
        snprintf(signature, sizeof signature, "%06lX", (unsigned long)part.signature);
        if (same_text(text, part.mcu) || same_text(text, part_name(part)) || same_text(text, part.avrdude) ||
            same_text(text, signature))
            return &part;
    }
    return nullptr;
}

uint32_t bootloader_start(const BootloaderPart& part) { return part.flash_size - boot_bytes(part); }

void bootloader_summary(const BootloaderPart& part, char* text, size_t size)
{
    char extended[24] = "";
    if (part.fuse_count > FUSE_EXTENDED)
        snprintf(extended, sizeof extended, ", extended 0x%02X", unsigned(part.fuse[2]));
    snprintf(text, size, "%s, %s 0x%04lX (%lu bytes), page %u bytes; fuses low 0x%02X, high 0x%02X%s, lock 0x%02X",
             part_name(part), part.bootsz_fuse == FUSE_NONE ? "top of flash" : "boot section",
             (unsigned long)bootloader_start(part), (unsigned long)boot_bytes(part), unsigned(part.page_size),
             unsigned(part.fuse[0]), unsigned(part.fuse[1]), extended, unsigned(part.lock));
}

int show_bootloader()
{
    char value[BOOTLOADER_OPTION_SIZE];
    if (!find_long_option(OPT_STRING, "bootloader", value, sizeof value)) return RUN_GOES_ON;
    if (value[0] == '\0') {
        print_list();
        return EXIT_OK;
    }
    const BootloaderPart* part = find_bootloader_part(value);
    if (!part) {
        char names[200] = "";
        for (const BootloaderPart& p : parts) {
            const size_t used = strlen(names);
            snprintf(names + used, sizeof names - used, "%s%s", used ? ", " : "", p.mcu);
        }
        diag_printf("--bootloader=%s: our bootloader is not built for that part; it is for %s", value, names);
        return EXIT_INPUT;
    }
    print_part(*part);
    return EXIT_OK;
}
