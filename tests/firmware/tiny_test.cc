// The small bootloader on the ATtiny2313 (firmware/tinyboot), on the simulated
// chip: no boot section, so page 0 is the bootloader's and the host's page 0
// lives in the page below it (VECTORS), re-aimed; the application's reset jump
// there is written last.
#include "hostile_support.h"
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace fwtest;

namespace {

constexpr uint32_t flash_size = 2048;
constexpr uint32_t page = 32;
constexpr uint32_t boot_start = flash_size - AVRLOAD_TINY_BOOT_SIZE;
constexpr uint32_t vectors = boot_start - page;  // also the size available
const char* const greeting = "Hello from the avrload example!";
// A 16 MHz crystal started without a delay after a reset (CKSEL 1111, SUT
// 01), brown-out at 4.3 V, SELFPRGEN.
const char* const fuses = "--fuses=DF:D9:FE:FF";

std::string tinyboot(const std::string& variant = "")
{
    return std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-attiny2313" + (variant.empty() ? "" : "-" + variant) +
           ".hex";
}

std::string hello_hex() { return std::string(AVRLOAD_EXAMPLES_BUILD_DIR) + "/hello-attiny2313.hex"; }

uint16_t word_at(const std::vector<uint8_t>& bytes, uint32_t address)
{
    return static_cast<uint16_t>(bytes[address] | bytes[address + 1] << 8);
}

// rjmp and rcall of page 0 as they read at VECTORS.
uint16_t reaimed(uint16_t w)
{
    if ((w & 0xE000) != 0xC000) return w;
    return static_cast<uint16_t>((w & 0xF000) | ((w - vectors / 2) & 0x0FFF));
}

// What the flash must hold once `image` is programmed: the bootloader's
// page 0 and its own pages as it came, the image above page 0, its page 0
// re-aimed at VECTORS.
void expect_flash_holds(const std::vector<uint8_t>& flash, const Image& image, const Image& bootloader)
{
    ASSERT_EQ(flash.size(), flash_size);
    for (uint32_t a = 0; a < page; a += 2)
        ASSERT_EQ(word_at(flash, a), word_at(bootloader.bytes, a)) << "page 0 stays the bootloader's, word " << a / 2;
    for (uint32_t a = page; a <= image.top; a++) ASSERT_EQ(flash[a], image.bytes[a]) << "at " << a;
    for (uint32_t a = 0; a < page; a += 2)
        ASSERT_EQ(word_at(flash, vectors + a), reaimed(word_at(image.bytes, a))) << "vector " << a / 2;
    for (uint32_t a = boot_start; a < flash_size; a++)
        ASSERT_EQ(flash[a], bootloader.bytes[a]) << "the bootloader at " << a;
}

// The application greets once the bootloader hands over: a host's open
// resets the chip, and after the wake-up window the application starts.
bool greets(SimChip& chip) { return greets_in_chip_time(chip, greeting, 115200, 4000); }

class TinyBoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(tinyboot()))
            GTEST_SKIP() << "the small bootloader for the ATtiny2313 is not built (AVRLOAD_TINY_MCUS)";
    }
};

}  // namespace

// A file that fills every byte the bootloader offers, programmed, verified and
// CRC-checked by avrload from one autobaud build at two rates, then started;
// also on a board left at the slowest start-up (SUT 11: 65 ms after the
// open's reset, in which the first passwords are lost).
TEST_F(TinyBoot, ProgramsVerifiesAndStartsAFullImageAtTwoRates)
{
    const Image bootloader = load_hex(tinyboot());
    const struct Case {
        uint32_t baud;
        const char* fuses;
    } cases[] = {{115200, fuses}, {1000000, fuses}, {115200, "--fuses=FF:D9:FE:FF"}};
    for (const Case& c : cases) {
        const uint32_t baud = c.baud;
        SCOPED_TRACE(std::to_string(baud) + " " + c.fuses);
        const Image image = app_then_random(hello_hex(), vectors, baud);
        const std::string file = hostile::save_hex(image, "tiny-full-" + std::to_string(baud));
        SimChip chip("attiny2313", tinyboot(), {c.fuses});
        const Finished run =
            run_avrload({"/S" + chip.pty(), "--baud=" + std::to_string(baud), "/P" + file, "/V" + file});
        EXPECT_EQ(run.status, 0) << run.out << chip.errors();
        EXPECT_NE(run.out.find("Target: 1E910A ATtiny2313"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Buffer: 32 Byte"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Size available: " + std::to_string(vectors) + " Byte"), std::string::npos) << run.out;
        EXPECT_EQ(count(run.out, "successful"), 2u) << run.out;
        EXPECT_NE(run.out.find("CRC: o.k."), std::string::npos) << run.out;
        EXPECT_TRUE(greets(chip)) << chip.uart_log() << chip.errors();
        ASSERT_EQ(chip.stop(), 0) << chip.errors();
        expect_flash_holds(chip.flash(), image, bootloader);
    }
}

// A second run of the same file changes nothing in the flash, and verifying
// it succeeds: page 0 is compared with VECTORS turned back.
TEST_F(TinyBoot, TheSameFileAgainNeitherErasesNorWrites)
{
    const std::string file = hello_hex();
    SimChip chip("attiny2313", tinyboot(), {fuses});
    ASSERT_EQ(run_avrload({"/S" + chip.pty(), "/P" + file}).status, 0) << chip.errors();
    const long erases = chip.stat("erases", true), writes = chip.stat("writes", true);
    const Finished again = run_avrload({"/S" + chip.pty(), "/P" + file, "/V" + file});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(chip.stat("erases", true), erases);
    EXPECT_EQ(chip.stat("writes", true), writes);
    const Finished other = run_avrload({"/S" + chip.pty(), "/V" + example_hex("blink")});
    EXPECT_NE(other.status, 0) << "another file does not verify: " << other.out;
}

// The page `p` as the flash holds it once `image` is programmed (page 0 at
// VECTORS, re-aimed); all 0xFF for no image.
std::vector<uint8_t> flash_page(const Image* image, uint32_t p)
{
    std::vector<uint8_t> bytes(page, 0xFF);
    if (!image) return bytes;
    for (uint32_t a = 0; a < page; a += 2) {
        const uint16_t w = p == 0 ? reaimed(word_at(image->bytes, a)) : word_at(image->bytes, p * page + a);
        bytes[a] = static_cast<uint8_t>(w);
        bytes[a + 1] = static_cast<uint8_t>(w >> 8);
    }
    return bytes;
}

// An update erases the pages it changes that hold data and writes those
// that get data, and nothing more: VECTORS is erased before the first change
// and written last, from RAM, which is page 0's own erase and write. Where
// page 0 stays and another page changes, VECTORS is erased and written all
// the same, since its reset jump marks a complete application. Each run
// verifies and starts the image.
TEST_F(TinyBoot, AnUpdateErasesAndWritesOnlyThePagesItChanges)
{
    const Image hello = load_hex(hello_hex());
    const Image full = app_then_random(hello_hex(), vectors, 11);
    Image other = app_then_random(hello_hex(), vectors, 12);
    other.bytes[10] = other.bytes[0];  // vector 5: another page 0
    other.bytes[11] = other.bytes[1];
    Image one_page = full;
    one_page.bytes[5 * page + 1] ^= 0x10;
    const struct Case {
        const char* what;
        const Image* before;  // nullptr: a chip with the bootloader alone
        const Image& after;
    } cases[] = {
        {"every page changes", &other, full},
        {"onto a chip without application", nullptr, full},
        {"a long image over a short one", &hello, full},
        {"page 0 stays, one page changes", &full, one_page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long erases = 0, writes = 0;
        bool changed = false;
        const auto ff = [](const std::vector<uint8_t>& b) {
            return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
        };
        for (uint32_t p = c.after.top / page; p > 0; p--) {
            const std::vector<uint8_t> old = flash_page(c.before, p), now = flash_page(&c.after, p);
            if (old == now) continue;
            changed = true;
            erases += !ff(old);
            writes += !ff(now);
        }
        if (changed || flash_page(c.before, 0) != flash_page(&c.after, 0)) {
            erases += !ff(flash_page(c.before, 0));
            writes += 1;
        }
        SimChip chip("attiny2313", tinyboot(), {fuses});
        if (c.before) {
            const std::string before = hostile::save_hex(*c.before, "tiny-ops-before");
            ASSERT_EQ(run_avrload({"/S" + chip.pty(), "/P" + before}).status, 0) << chip.errors();
        }
        const long erased = chip.stat("erases", true), written = chip.stat("writes", true);
        const std::string after = hostile::save_hex(c.after, "tiny-ops-after");
        const Finished run = run_avrload({"/S" + chip.pty(), "/P" + after, "/V" + after});
        EXPECT_EQ(run.status, 0) << run.out << chip.errors();
        EXPECT_EQ(chip.stat("erases", true) - erased, erases);
        EXPECT_EQ(chip.stat("writes", true) - written, writes);
        EXPECT_TRUE(greets(chip)) << chip.uart_log();
        ASSERT_EQ(chip.stop(), 0) << chip.errors();
        expect_flash_holds(chip.flash(), c.after, load_hex(tinyboot()));
    }
}

// A stream the host breaks off after it changed pages (it goes silent
// inside a page) leaves no application to start: VECTORS is erased, so
// the old image does not verify and nothing runs; one clean run recovers.
TEST_F(TinyBoot, AStreamBrokenOffAfterAChangeLeavesNoApplication)
{
    Image before = app_then_random(hello_hex(), vectors, 21);
    before.bytes[10] = before.bytes[0];  // another page 0: the first page changes
    before.bytes[11] = before.bytes[1];
    const Image after = app_then_random(hello_hex(), vectors, 22);
    const std::string before_file = hostile::save_hex(before, "tiny-cut-before");
    const std::string after_file = hostile::save_hex(after, "tiny-cut-after");
    SimChip chip("attiny2313", tinyboot(), {fuses});
    ASSERT_EQ(run_avrload({"/S" + chip.pty(), "/P" + before_file}).status, 0) << chip.errors();
    {
        Host host(chip.pty());
        ASSERT_TRUE(host.wake()) << chip.errors();
        // page by page, each after the last one's A9, the first with the
        // command in one write: no gap inside the stream until the end
        std::vector<uint8_t> bytes{0xA6, 0x04};
        for (uint32_t p = 0; p < 3; p++) {
            const std::vector<uint8_t> data = escaped(after, p * page, p * page + page - 1);
            bytes.insert(bytes.end(), data.begin(), data.end());
            host.send(bytes);
            ASSERT_EQ(host.receive(10000), 0xA9) << "page " << p;
            bytes.clear();
        }
        host.send(escaped(after, 3 * page, 3 * page + 9));
        ASSERT_TRUE(wait_chip_ms(chip, 100, 60000));
        EXPECT_EQ(host.receive(50), -1) << "no answer to a stream the host left";
    }
    const Finished old = run_avrload({"/S" + chip.pty(), "/V" + before_file});
    EXPECT_NE(old.status, 0) << "the old image is gone: " << old.out;
    EXPECT_FALSE(greets(chip)) << chip.uart_log();
    const Finished clean = run_avrload({"/S" + chip.pty(), "/P" + after_file, "/V" + after_file});
    EXPECT_EQ(clean.status, 0) << clean.out << chip.errors();
    EXPECT_TRUE(greets(chip)) << chip.uart_log();
    ASSERT_EQ(chip.stop(), 0) << chip.errors();
    expect_flash_holds(chip.flash(), after, load_hex(tinyboot()));
}

// The builds with one fault of the virtual boot each, which the chip shows:
// without the jump at word 0 kept, a reset starts the application and the
// bootloader is out of reach; without the reset jump saved, the application
// never starts.
TEST_F(TinyBoot, TheSimulatedChipCatchesTheBrokenBuilds)
{
    for (const BrokenBoot& c : broken_boots) {
        SCOPED_TRACE(c.variant);
        SimChip chip("attiny2313", tinyboot(c.variant), {fuses});
        const Finished run = run_avrload({"/S" + chip.pty(), "/P" + hello_hex()});
        EXPECT_EQ(run.status, 0) << run.out << chip.errors();
        EXPECT_EQ(greets(chip), c.starts) << chip.uart_log();
        if (!c.starts) {
            EXPECT_EQ(count(chip.uart_log(), greeting), 0u) << chip.uart_log();
        }
        const Finished second = run_avrload({"/S" + chip.pty(), "/W3"});
        EXPECT_EQ(second.status == 0, c.reachable) << second.out;
        // the application that took over echoes the passwords, faster than
        // it reads them: the receiver loses bytes
        EXPECT_EQ(chip.stop(), c.reachable ? 0 : 3) << chip.errors();
    }
}

// What a hostile or broken host sends, as the scripted host sends it; each
// row starts from a chip programmed with the greeting application.
TEST_F(TinyBoot, HostileHostRows)
{
    const Image hello = load_hex(hello_hex());
    Image too_long = app_then_random(hello_hex(), vectors, 7);
    too_long.top = vectors;  // one byte into VECTORS
    Image not_rjmp = hello;
    not_rjmp.bytes[0] = 0x00;  // a nop where the reset jump belongs
    not_rjmp.bytes[1] = 0x00;
    Image other = hello;
    other.bytes[page + 3] ^= 0x40;

    struct Row {
        const char* what;
        int (*act)(Host&, const Image&, const Image&, const Image&);
        int expected;
        bool still_starts;  // the old application still starts after it
    };
    const Row rows[] = {
        {"a stream that reaches VECTORS is refused",
         [](Host& h, const Image& t, const Image&, const Image&) { return h.program(t, page); }, 0xAB, false},
        {"a page 0 without a reset jump is refused",
         [](Host& h, const Image&, const Image& n, const Image&) { return h.program(n, page); }, 0xAB, true},
        {"a verify of another image fails",
         [](Host& h, const Image&, const Image&, const Image& o) { return h.verify(o); }, 0xAB, true},
        {"a damaged escape refuses the stream",
         [](Host& h, const Image&, const Image&, const Image&) {
             std::vector<uint8_t> bytes{0xA6, 0x04, 0x12, 0xC0, 0xA5, 0x01};
             bytes.resize(bytes.size() + page - 3, 0x00);
             h.send(bytes);
             return h.receive(10000);
         },
         0xAB, true},
        {"bytes after the end pair make it AB",
         [](Host& h, const Image&, const Image&, const Image& o) {
             std::vector<uint8_t> block{0xA6, 0x04};  // in one write: no gap inside the stream
             const std::vector<uint8_t> data = escaped(o, 0, page - 1);
             block.insert(block.end(), data.begin(), data.end());
             h.send(block);
             if (h.receive(10000) != 0xA9) return -1;
             h.send({0x12, 0xA5, 0xFF, 0x55});
             return h.receive(10000);
         },
         0xAB, true},
        {"an unknown command",
         [](Host& h, const Image&, const Image&, const Image&) {
             h.send({0xA6, 0x09});
             return h.receive(10000);
         },
         0xA7, true},
        {"the values",
         [](Host& h, const Image&, const Image&, const Image&) {
             const bool ok =
                 h.query(0) == 0x0100 && h.query(1) == page && h.query(2) == 0x1E910A && h.query(3) == vectors;
             return ok ? 1 : 0;
         },
         1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SimChip chip("attiny2313", tinyboot(), {fuses});
        ASSERT_EQ(run_avrload({"/S" + chip.pty(), "/P" + hello_hex()}).status, 0) << chip.errors();
        {
            Host host(chip.pty());
            ASSERT_TRUE(host.wake()) << chip.errors();
            EXPECT_EQ(row.act(host, too_long, not_rjmp, other), row.expected);
            // a command after it is answered: the bootloader is in step
            EXPECT_EQ(host.query(0), 0x0100);
        }
        EXPECT_EQ(greets(chip), row.still_starts) << chip.uart_log();
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

// A gap of more than 40 ms inside a stream drops it: the bootloader waits for
// the password again, and takes the next session whole.
TEST_F(TinyBoot, AGapInsideAStreamDropsIt)
{
    SimChip chip("attiny2313", tinyboot(), {fuses});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake()) << chip.errors();
    host.send({0xA6, 0x04, 0x12});
    ASSERT_TRUE(wait_chip_ms(chip, 100, 60000));
    host.send({0xA6, 0x00});
    // an answer would be out well within 100 ms of the chip's time
    ASSERT_TRUE(wait_chip_ms(chip, 100, 60000));
    EXPECT_EQ(host.receive(50), -1) << "no command is taken before the password";
    ASSERT_TRUE(host.wake()) << chip.errors();
    EXPECT_EQ(host.program(load_hex(hello_hex()), page), 0xAA);
    EXPECT_EQ(host.check_crc(), 0xAA);
}

// Resets at random moments of an update (in the chip's own clock), each
// followed by one clean run, which must leave the exact image and start it.
// The image before has another page 0, so that VECTORS changes too.
TEST_F(TinyBoot, AResetAtAnyMomentIsRecoveredByOneCleanRun)
{
    const Image bootloader = load_hex(tinyboot());
    const char* env = std::getenv("AVRLOAD_TINY_RESET_RUNS");
    const int runs = env ? std::atoi(env) : 3;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE(run);
        std::mt19937 random(2027u + static_cast<uint32_t>(run));
        Image before = app_then_random(hello_hex(), vectors, random());
        before.bytes[10] = before.bytes[0];  // vector 5: the reset jump's target, re-aimed from word 5
        before.bytes[11] = before.bytes[1];
        const Image after = app_then_random(hello_hex(), vectors, random());
        const std::string before_file = hostile::save_hex(before, "tiny-before");
        const std::string after_file = hostile::save_hex(after, "tiny-after");
        const long delay = static_cast<long>(random() % 450);

        SimChip chip("attiny2313", tinyboot(), {fuses});
        ASSERT_EQ(run_avrload({"/S" + chip.pty(), "/P" + before_file}).status, 0) << chip.errors();
        {
            Host host(chip.pty());
            ASSERT_TRUE(host.wake()) << chip.errors();
            update_cut_by_reset(chip, host, after, page, delay);
        }
        const Finished clean = run_avrload({"/S" + chip.pty(), "/P" + after_file, "/V" + after_file});
        EXPECT_EQ(clean.status, 0) << "reset " << delay << " ms into the update\n" << clean.out << chip.errors();
        EXPECT_TRUE(greets(chip)) << chip.uart_log();
        ASSERT_EQ(chip.stop(), 0) << chip.errors();
        expect_flash_holds(chip.flash(), after, bootloader);
    }
}

// An application whose byte comes back through an interrupt: the USART's
// receive vector (number 7, in page 0) reaches its handler through the
// bootloader's page 0 and the re-aimed vectors' page. Greets with 'I'.
const char interrupt_app[] = R"(
#include <avr/interrupt.h>
#include <avr/io.h>
ISR(USART_RX_vect) { UDR = (uint8_t)(UDR + 1); }
int main(void)
{
    UBRRL = 16; /* 115200 at double speed, 16 MHz */
    UCSRA = _BV(U2X);
    UCSRB = _BV(RXEN) | _BV(TXEN) | _BV(RXCIE);
    sei();
    UDR = 'I';
    for (;;) {}
}
)";

// An interrupt of the application reaches its handler.
TEST_F(TinyBoot, TheApplicationsInterruptsReachTheirHandlers)
{
    const std::string base = temp_dir() + "/tiny-interrupt";
    {
        std::ofstream out(base + ".c");
        out << interrupt_app;
    }
    const std::string build = "avr-gcc -mmcu=attiny2313 -Os -DF_CPU=16000000UL -o " + base + ".elf " + base +
                              ".c && avr-objcopy -O ihex -R .eeprom " + base + ".elf " + base + ".hex";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    SimChip chip("attiny2313", tinyboot(), {fuses});
    const Finished run = run_avrload({"/S" + chip.pty(), "/P" + base + ".hex", "/V" + base + ".hex"});
    ASSERT_EQ(run.status, 0) << run.out << chip.errors();
    Host host(chip.pty());
    ASSERT_EQ(host.receive_until("I", 20000), "I") << chip.errors();
    host.send({'a'});
    EXPECT_EQ(host.receive(5000), 'b');
    host.send({'x'});
    EXPECT_EQ(host.receive(5000), 'y');
}
