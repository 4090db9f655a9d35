// The fuse and lock bytes of the simulated ATmega, and what the chip makes
// of them: where the boot section starts, where the reset vector is, which
// sections SPM may change, whether the watchdog is forced on.
#pragma once

#include <cstdint>
#include <string>

struct PartLayout {
    const char* mcu;
    uint32_t flash_size;
    uint32_t nrww_start;      // the CPU halts while a page at or above this is erased or written
    uint32_t boot_words[4];   // boot section size in words for BOOTSZ = 00, 01, 10, 11
    bool bootsz_in_extended;  // the ATmega168 keeps BOOTSZ and BOOTRST in the extended fuse
    // The older ATmega8, 16 and 32: no CKDIV8, UBRRH and UCSRC at one
    // address (URSEL), WDTCR and PIND in the I/O space; WDTON where there is
    // one (the ATmega8) is another bit of the high fuse.
    bool older = false;
    uint8_t wdton_bit = 0x10;  // in the high fuse; 0: the part has no WDTON
    uint16_t wdtcsr_address = 0x60;
    uint16_t pind_address = 0x29;
    // CLKPR's data address; 0: none (the older parts, where 0x61 is RAM)
    uint16_t clkpr_address = 0x61;
    // The ATtiny2313: no boot section and no BOOTRST (the chip starts at 0),
    // SPM from anywhere once SELFPRGEN (bit 0 of the extended fuse) is
    // programmed, every page erase and write halts the CPU (no RWW section),
    // and bit 4 of SPMCSR is CTPB (clear the page buffer), not RWWSRE.
    bool boot_section = true;
    uint32_t page_size = 0;  // for a core that keeps no page buffer of its own
    // The ATtiny13 and ATtiny45: no UART at all; the bootloader's software
    // UART runs on pins of port B (PIN, DDR and PORT at pind_address and the
    // two above it).
    bool software_uart = false;
    bool selfprgen_in_high = false;  // SELFPRGEN: bit 4 of the high fuse (ATtiny13), else bit 0 of the extended
    uint8_t ckdiv8_bit = 0x80;       // in the low fuse (bit 4 on the ATtiny13)
};

// nullptr for a part this simulator does not know
const PartLayout* find_part(const std::string& mcu);

struct Fuses {
    uint8_t low = 0xFF, high = 0xFF, extended = 0xFF, lock = 0xFF;  // 0 bits are programmed
};

// "LOW:HIGH:EXT:LOCK", each one or two hex digits (an optional 0x is allowed).
bool parse_fuses(const char* text, Fuses& fuses);

// The fuses our bootloader's README gives a board with a boot section of
// `boot_bytes` (BOOTRST as asked, a crystal with no delay after a reset, no
// clock division, no watchdog forced on, brown-out at 4.3 V, BLB1 mode 2);
// the smallest section that holds them.
Fuses default_fuses(const PartLayout& part, uint32_t boot_bytes, bool bootrst);

uint32_t boot_section_start(const PartLayout& part, const Fuses& f);
bool boot_reset(const PartLayout& part, const Fuses& f);  // BOOTRST programmed
inline bool watchdog_forced(const PartLayout& part, const Fuses& f)
{
    return part.wdton_bit && !(f.high & part.wdton_bit);
}
inline bool clock_divided(const PartLayout& part, const Fuses& f)  // CKDIV8
{
    return !part.older && !(f.low & part.ckdiv8_bit);
}

// How long the chip stays in reset after the reset itself ends, from
// CKSEL and SUT (low fuse): the time-out of every reset (14 clocks and 0,
// 4.1 or 65 ms), and at power-on also the oscillator's start-up (16K
// clocks for a crystal). `hz` is the clock the clocks are counted in.
double start_up_seconds(const PartLayout& part, const Fuses& f, bool power_on, double hz);

// Lock bits: BLB01 programmed forbids SPM writes to the application section
// (modes 2 and 3), BLB11 programmed those to the boot section.
bool spm_may_change(const PartLayout& part, const Fuses& f, uint32_t address);
