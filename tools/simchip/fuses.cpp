#include "fuses.h"

#include <cstdlib>
#include <cstring>

namespace {

const PartLayout parts[] = {
    {"atmega328p", 0x8000, 0x7000, {2048, 1024, 512, 256}, false},
    {"atmega644", 0x10000, 0xE000, {4096, 2048, 1024, 512}, false},
    {"atmega168", 0x4000, 0x3800, {1024, 512, 256, 128}, true},
    {"atmega8", 0x2000, 0x1800, {1024, 512, 256, 128}, false, true, 0x40, 0x41, 0x30, 0},
    {"atmega16", 0x4000, 0x3800, {1024, 512, 256, 128}, false, true, 0, 0x41, 0x30, 0},
    {"atmega32", 0x8000, 0x7000, {2048, 1024, 512, 256}, false, true, 0, 0x41, 0x30, 0},
    {"attiny2313", 0x800, 0, {0, 0, 0, 0}, false, false, 0x10, 0x41, 0x30, 0x46, false, 32},
    // WDTON of the ATtiny13 is in its low fuse, which is not modelled (--wdton is)
    {"attiny13", 0x400, 0, {0, 0, 0, 0}, false, false, 0, 0x41, 0x36, 0x46, false, 32, true, true, 0x10},
    {"attiny45", 0x1000, 0, {0, 0, 0, 0}, false, false, 0x10, 0x41, 0x36, 0x46, false, 64, true},
};

bool self_programming_enabled(const PartLayout& part, const Fuses& f)  // SELFPRGEN
{
    // the ATtiny13's SELFPRGEN is bit 4 of its high fuse, whose bit 0 is
    // RSTDISBL
    return part.selfprgen_in_high ? !(f.high & 0x10) : !(f.extended & 0x01);
}

uint8_t bootsz_byte(const PartLayout& part, const Fuses& f) { return part.bootsz_in_extended ? f.extended : f.high; }

// The ATtiny2313's and ATtiny45's low fuse has the megas' layout (SUT in
// bits 5:4, CKSEL in bits 3:0) and their crystal table for CKSEL 1xxx, but
// their own oscillators below it: the internal RC oscillators, the
// watchdog oscillator and an external clock start in 6 clocks, with SUT
// 00 (brown-out detection on), 01 and 10 giving 0, 4.1 and 65 ms after
// every reset (4 and 64 ms on the ATtiny45); the ATtiny45's low-frequency
// crystal (CKSEL 0110) takes 1K or 32K clocks.
double tiny_start_up(const PartLayout& part, unsigned cksel, unsigned sut, bool power_on, double hz)
{
    const bool tiny45 = part.software_uart;
    const double short_ms = tiny45 ? 4 : 4.1, long_ms = tiny45 ? 64 : 65;
    unsigned start_clocks = 6;
    double delay_ms = sut == 0 ? 0 : sut == 1 ? short_ms : long_ms;
    if (cksel >= 8) {
        // CKSEL0 and SUT: a ceramic resonator's or a crystal's start-up
        static const unsigned clocks[8] = {258, 258, 1024, 1024, 1024, 16384, 16384, 16384};
        static const int delay[8] = {1, 2, 0, 1, 2, 0, 1, 2};  // none, short, long
        const unsigned row = (cksel & 1) * 4 + sut;
        start_clocks = clocks[row];
        delay_ms = delay[row] == 0 ? 0 : delay[row] == 1 ? short_ms : long_ms;
    } else if (tiny45 && cksel == 6) {
        start_clocks = sut == 2 ? 32768 : 1024;
        delay_ms = sut == 0 ? short_ms : long_ms;
    }
    return (power_on ? start_clocks : 0) / hz + 14 / hz + delay_ms / 1000.0;
}

}  // namespace

const PartLayout* find_part(const std::string& mcu)
{
    for (const PartLayout& p : parts)
        if (mcu == p.mcu) return &p;
    return nullptr;
}

bool parse_fuses(const char* text, Fuses& fuses)
{
    uint8_t* fields[4] = {&fuses.low, &fuses.high, &fuses.extended, &fuses.lock};
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        // A text that ends early fails here on its terminator, before anything past it is read;
        // fields already parsed stay overwritten.
        if (i > 0 && *p++ != ':') return false;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
        size_t digits = std::strspn(p, "0123456789abcdefABCDEF");
        if (digits < 1 || digits > 2) return false;
        *fields[i] = static_cast<uint8_t>(std::strtoul(std::string(p, digits).c_str(), nullptr, 16));
        p += digits;
    }
    return *p == '\0';
}

Fuses default_fuses(const PartLayout& part, uint32_t boot_bytes, bool bootrst)
{
    Fuses f;
    int bootsz = 0;  // the largest section unless a smaller one holds the boot loader
    for (int code = 3; code >= 0; code--) {
        if (part.boot_words[code] * 2 >= boot_bytes) {
            bootsz = code;
            break;
        }
    }
    uint8_t bits = static_cast<uint8_t>(0xF8 | (bootsz << 1) | (bootrst ? 0 : 1));
    if (!part.boot_section) {
        // the internal oscillator undivided (8 MHz; 9.6 MHz on the
        // ATtiny13), without a delay after a reset (SUT 00),
        // brown-out at 2.7 V, SPI programming on, SELFPRGEN programmed, no
        // lock bits
        f.low = part.selfprgen_in_high ? 0x72 : 0xC2;
        f.high = part.selfprgen_in_high ? 0xEB : 0xDD;
        if (!part.software_uart) {
            // the ATtiny2313: a 16 MHz crystal started without a delay
            // after a reset (CKSEL 1111, SUT 01), brown-out at 4.3 V
            f.low = 0xDF;
            f.high = 0xD9;
        }
        f.extended = part.selfprgen_in_high ? 0xFF : 0xFE;
        f.lock = 0xFF;
        return f;
    }
    // a 16 MHz crystal started without a delay after a reset (CKSEL 1111,
    // SUT 01), which the brown-out detection below makes safe: it holds the
    // chip in reset until the supply is up
    f.low = 0xDF;
    if (part.older) {
        // brown-out at 4.0 V in the low fuse, CKOPT programmed; SPI
        // programming on, JTAG off on the ATmega16 and 32; no extended fuse
        f.low = 0x1F;
        f.high = static_cast<uint8_t>(0xC8 | (bits & 0x07));
        f.extended = 0xFF;
    } else if (part.bootsz_in_extended) {
        f.high = 0xDC;  // brown-out at 4.3 V, SPI programming on
        f.extended = bits;
    } else {
        // SPI programming on (and, on the ATmega644, JTAG off), BOOTSZ, BOOTRST
        f.high = static_cast<uint8_t>(bits & 0xDF);
        f.extended = 0xFC;  // brown-out at 4.3 V
    }
    f.lock = 0xEF;  // BLB1 mode 2: SPM may not change the boot section
    return f;
}

uint32_t boot_section_start(const PartLayout& part, const Fuses& f)
{
    // without a boot section SPM runs from anywhere, or nowhere
    if (!part.boot_section) return self_programming_enabled(part, f) ? 0 : part.flash_size;
    unsigned bootsz = (bootsz_byte(part, f) >> 1) & 3;
    return part.flash_size - part.boot_words[bootsz] * 2;
}

bool boot_reset(const PartLayout& part, const Fuses& f) { return part.boot_section && !(bootsz_byte(part, f) & 1); }

bool spm_may_change(const PartLayout& part, const Fuses& f, uint32_t address)
{
    if (address >= part.flash_size) return false;
    if (!part.boot_section) return true;  // LB1 and LB2 lock the chip against a programmer only
    bool boot = address >= boot_section_start(part, f);
    return boot ? (f.lock & 0x10) != 0 : (f.lock & 0x04) != 0;
}

double start_up_seconds(const PartLayout& part, const Fuses& f, bool power_on, double hz)
{
    if (part.software_uart && part.selfprgen_in_high) {
        // the ATtiny13's low fuse: SUT in bits 3:2, CKSEL in bits 1:0; its
        // RC oscillators start in 6 clocks, then 14 clocks and 0, 4 or 64 ms
        const unsigned sut = (f.low >> 2) & 3;
        const double ms = sut == 1 ? 4 : sut >= 2 ? 64 : 0;
        return (power_on ? 6 : 0) / hz + 14 / hz + ms / 1000.0;
    }
    const unsigned cksel = f.low & 0x0F, sut = (f.low >> 4) & 3;
    if (!part.boot_section) return tiny_start_up(part, cksel, sut, power_on, hz);
    unsigned start_clocks = 6;  // external clock, calibrated RC oscillators
    double delay_ms = sut == 0 ? 0 : sut == 1 ? 4.1 : 65;
    if (cksel >= 6) {
        // low power and full swing crystal oscillator: CKSEL0 and SUT pick
        // a ceramic resonator's or a crystal's start-up, then the delay
        static const unsigned clocks[8] = {258, 258, 1024, 1024, 1024, 16384, 16384, 16384};
        static const double ms[8] = {4.1, 65, 0, 4.1, 65, 0, 4.1, 65};
        const unsigned row = (cksel & 1) * 4 + sut;
        start_clocks = clocks[row];
        delay_ms = ms[row];
    } else if (cksel == 4 || cksel == 5) {
        // low frequency crystal
        start_clocks = sut == 0 ? 1024 : 32768;
        delay_ms = sut == 0 ? 4.1 : 65;
    }
    return (power_on ? start_clocks : 0) / hz + 14 / hz + delay_ms / 1000.0;
}
