// The bootloader against hosts that break the rules the way a broken cable, a
// crashed host or a noisy line does, each followed by the run that must
// recover the board: avrload programs and verifies a clean image, and the
// flash then holds exactly that image and the untouched bootloader.
#include "hostile_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

using namespace fwtest;
using namespace hostile;

namespace {

const uint32_t page = 128;   // the ATmega328P's
const uint32_t block = 512;  // what the bootloader there takes between two A9s

bool have(const Part& part) { return std::filesystem::exists(bootloader_elf(part)); }

#define REQUIRE_BOOTLOADER(part)                                                                                       \
    if (!have(part)) GTEST_SKIP() << "no bootloader built for " << (part).mcu

std::string probe_hex()
{
#ifdef AVRLOAD_TEST_APPS_DIR
    return std::string(AVRLOAD_TEST_APPS_DIR) + "/probe.hex";
#else
    return "";
#endif
}

// A clean image that covers every byte of the probe application.
Image clean_over_probe(uint32_t seed)
{
    const uint32_t top = load_hex(probe_hex()).top;
    return test_image((top / page + 2) * page, seed);
}

// The rows that hold on every part the bootloader is built for; those with
// the probe application, which is built for the ATmega328P, stand below.
class HostileHostPart : public PartTest {
protected:
    const uint32_t page = GetParam()->page_size;
    const uint32_t block = GetParam()->block_size;
};

INSTANTIATE_TEST_SUITE_P(Parts, HostileHostPart, ::testing::ValuesIn(all_parts()), part_name);

#define REQUIRE_PROBE()                                                                                                \
    REQUIRE_BOOTLOADER(part_328p());                                                                                   \
    if (!std::filesystem::exists(probe_hex())) GTEST_SKIP() << "the probe application was not built"

// ---- a host that broke off ----

// The port is left open (a board without auto-reset, or the crashed host
// still holds it), so the next run meets the bootloader where the stream
// stopped; or it was closed, and the next run's open resets the board.
TEST_P(HostileHostPart, AProgramStreamThatBrokeOffIsDroppedBeforeTheNextRun)
{
    struct Case {
        const char* what;
        uint32_t bytes;
        bool half_escape;  // the last byte sent is the first of an A5 A5
        bool port_closed;
        const char* rerun_rate;  // of the next run; the broken one ran at 115200
    } cases[] = {
        {"in the middle of a block", block + block / 2, false, false, "115200"},
        {"at a block end, after its A9", 2 * block, false, false, "115200"},
        {"between the two bytes of an escape", block / 2, true, false, "115200"},
        {"in the middle of a block, the port closed", block + block / 2, false, true, "115200"},
        {"in the middle of a block, the next run at 1 Mbaud", block + block / 2, false, false, "1000000"},
    };
    const Image clean = test_image(6 * block, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image broken = test_image(4 * block, 2);
        if (c.half_escape) broken.bytes[c.bytes - 1] = 0xA5;
        SimChip chip(part());
        auto host = std::make_unique<Wire>(chip.pty());
        ASSERT_TRUE(host->wake()) << chip.errors();
        if (c.half_escape) {
            host->send({0xA6, 0x04});
            host->send(escaped(broken, 0, c.bytes - 2));
            host->send({0xA5});
        } else {
            EXPECT_EQ(program_blocks(*host, broken, c.bytes, block), std::vector<int>(c.bytes / block, 0xA9));
        }
        if (c.port_closed) host.reset();
        // the next run comes after the stream's 40 ms bound of the chip's
        // time, as any next run does, also where a loaded machine runs the
        // chip late and would squeeze the host's pause into less of its time
        // (300 ms: the chip may still have the stream's last bytes to take)
        ASSERT_TRUE(fwtest::wait_chip_ms(chip, 300, 20000));
        expect_clean_run(chip, part(), clean, CleanRun{true, 0, false, {std::string("--baud=") + c.rerun_rate}});
    }
}

TEST_P(HostileHostPart, AVerifyStreamThatBrokeOffIsDroppedBeforeTheNextRun)
{
    const Image clean = test_image(6 * page, 3);
    for (bool half_escape : {false, true}) {
        SCOPED_TRACE(half_escape ? "between the two bytes of an escape" : "in the middle of the stream");
        SimChip chip(part());
        {
            const std::string file = save_hex(clean, "verify-broke-off");
            const Finished setup = run_avrload({"/S" + chip.pty(), "/W20", "/P" + file});
            ASSERT_EQ(setup.status, 0) << setup.out;
        }
        Wire host(chip.pty());  // its open resets the board: the application does not run
        ASSERT_TRUE(host.wake()) << chip.errors();
        host.send({0xA6, 0x07});
        ASSERT_EQ(host.receive(5000), 0xAA);
        Image sent = clean;
        uint32_t upto = 3 * page + 17;
        if (half_escape) sent.bytes[upto] = 0xA5;
        std::vector<uint8_t> stream = escaped(sent, 0, upto);
        if (half_escape) stream.pop_back();  // the A5 went out, its twin did not
        host.send(stream);
        // the host is gone, but the port stays open: the next run is no
        // reset, and it comes after the stream's 40 ms bound
        ASSERT_TRUE(fwtest::wait_chip_ms(chip, 300, 20000));
        expect_clean_run(chip, part(), clean, CleanRun{false});
    }
}

// A byte damaged into A5 just before a data byte FF ends the stream early:
// the rest of the image comes on as if it were commands, and here it holds
// A6 04 and a block of zeros. None of it may run, and the verdict is AB.
TEST_P(HostileHostPart, AnEndPairMadeByADamagedByteLetsNothingAfterItRun)
{
    const uint32_t damaged = 2 * block + 10;  // the byte turned into A5, in the third block
    Image clean = test_image(6 * block, 4);
    clean.bytes[damaged] = 0x33;
    clean.bytes[damaged + 1] = 0xFF;
    clean.bytes[damaged + 2] = 0xA6;
    clean.bytes[damaged + 3] = 0x04;
    for (uint32_t a = damaged + 4; a < damaged + 4 + block; a++) clean.bytes[a] = 0x00;
    // The bytes of each block on the line; the damaged byte is a single A5.
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t from = 0; from <= clean.top; from += block) {
        const uint32_t to = std::min(from + block, clean.top + 1) - 1;
        std::vector<uint8_t> bytes;
        if (damaged >= from && damaged <= to) {
            bytes = escaped(clean, from, damaged - 1);
            bytes.push_back(0xA5);
            std::vector<uint8_t> rest = escaped(clean, damaged + 1, to);
            bytes.insert(bytes.end(), rest.begin(), rest.end());
        } else {
            bytes = escaped(clean, from, to);
        }
        blocks.push_back(bytes);
    }
    blocks.back().insert(blocks.back().end(), end_pair.begin(), end_pair.end());

    struct Case {
        const char* what;
        bool verify;
        std::vector<uint8_t> replies;
    } cases[] = {
        {"inside a verify", true, {0xAB}},
        {"inside a program stream (the blocks before it taken)", false, {0xA9, 0xA9, 0xAB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimChip chip(part());
        {
            const std::string file = save_hex(clean, "early-end");
            const Finished setup = run_avrload({"/S" + chip.pty(), "/W20", "/P" + file});
            ASSERT_EQ(setup.status, 0) << setup.out;
        }
        Wire host(chip.pty());
        ASSERT_TRUE(host.wake()) << chip.errors();
        std::vector<uint8_t> replies;
        if (c.verify) {
            host.send({0xA6, 0x07});
            ASSERT_EQ(host.receive(5000), 0xAA);
            // a verify stream goes out without a pause: a gap of 5 ms on the
            // chip's line after the damaged end pair would rightly let what
            // follows run as commands
            std::vector<uint8_t> all;
            for (const auto& bytes : blocks) all.insert(all.end(), bytes.begin(), bytes.end());
            host.send_burst(all);
        } else {
            // as the tool does it: after each block the reply, and the stream
            // ends at the first reply that is not A9
            host.send({0xA6, 0x04});
            for (const auto& bytes : blocks) {
                host.send_burst(bytes);
                int reply = host.receive(10000);
                if (reply < 0) break;
                replies.push_back(static_cast<uint8_t>(reply));
                if (reply != 0xA9) break;
            }
        }
        // quiet for longer than the burst still on its way to the chip takes
        auto rest = host.drain(chip, 1500);
        replies.insert(replies.end(), rest.begin(), rest.end());
        EXPECT_EQ(hex(replies), hex(c.replies));
        expect_clean_run(chip, part(), clean, CleanRun{!c.verify});
    }
}

// ---- a bootloader left waiting ----

// Woken by a stray password, or by a host that then went away: after a few
// quiet seconds the application runs again.
TEST_P(HostileHostPart, ASessionLeftSilentStartsTheApplication)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> after_wake;
    } cases[] = {
        {"after the password", {}},
        {"inside a command frame", {0xA6}},
        {"inside a CRC check", {0xA6, 0x06, 0x12}},
        {"inside a program stream, in its first block", {0xA6, 0x04, 0x01, 0x02, 0x03}},
        {"inside a verify stream", {0xA6, 0x07, 0x0C, 0x94}},
    };
    const std::string greeting = "Hello from the avrload example!\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimChip chip(part(), {"--app", example_hex(part(), "hello"), "--trace"});
        auto host = std::make_unique<Wire>(chip.pty());
        ASSERT_TRUE(host->wake()) << chip.errors();
        host->send(c.after_wake);
        // a bound for a busy machine; the bootloader's own is 3 s
        std::string line;
        for (int i = 0; i < 3 && line.find("Hello") == std::string::npos; i++) line = host->receive_line(20000);
        EXPECT_NE(line.find(greeting), std::string::npos) << "got: " << line;
        // 3 s of quiet in the chip's time, from the last byte it took (3000
        // ticks of a millisecond timer that runs free: the first may be short,
        // and one already due as the byte came counts at once)
        const std::string report = chip.errors();
        const double last = fwtest::chip_seconds_of(chip, "to chip", count(report, "to chip") - 1);
        const double started =
            fwtest::chip_seconds_of(chip, "application started", count(report, "application started") - 1);
        EXPECT_GT(started - last, 2.998);
        EXPECT_LT(started - last, 3.01);
        host.reset();  // the next run's open resets the board
        // it covers every byte of hello (on the ATmega8 4 pages would not)
        const uint32_t hello_pages = load_hex(example_hex(part(), "hello")).top / page + 1;
        expect_clean_run(chip, part(), test_image(std::max(4u, hello_pages + 1) * page, 5));
    }
}

// ---- entered without a reset ----

struct Report {
    std::map<std::string, unsigned> values;
    std::string text;
};

Report read_report(Wire& host)
{
    Report r;
    r.text = host.receive_line(5000);
    std::istringstream in(r.text);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) r.values[word.substr(0, eq)] = std::stoul(word.substr(eq + 1), nullptr, 16);
    }
    return r;
}

// An application that jumps into the bootloader (as one that runs into
// erased flash does) hands it whatever stack it had. The bootloader sets its
// own: the application it starts finds the same stack pointer after every
// entry, and one entered with a stack that leaked into the I/O registers
// answers as usual.
TEST(HostileHost, EnteredByAJumpTheBootloaderKeepsItsStack)
{
    REQUIRE_PROBE();
    SimChip chip(part_328p(), {"--app", probe_hex()});
    Wire host(chip.pty());
    Report first = read_report(host);  // after the host's open: a reset
    ASSERT_EQ(first.values.count("SP"), 1u) << first.text;
    for (int entry = 1; entry <= 3; entry++) {
        host.send({'J'});
        Report r = read_report(host);
        ASSERT_EQ(r.values.count("SP"), 1u) << "entry " << entry << ": " << r.text;
        EXPECT_EQ(r.values["SP"], first.values["SP"]) << "entry " << entry << ": " << r.text;
    }
    // 350 entries that each leaked 6 bytes would leave the stack at 0x00CC,
    // below the RAM, among the UART's registers
    host.send({'S', 0x00, 0xCC});
    ASSERT_TRUE(host.wake()) << chip.errors();
    EXPECT_EQ(host.drain(100).size(), 0u);
    host.send({0xA6, 0x00});
    EXPECT_EQ(hex(host.drain(chip, 300)), hex({0xA8, 0x03, 0x01, 0x00, 0xAA}));
    CleanRun no_reset;
    no_reset.start_noted = false;
    expect_clean_run(chip, part_328p(), clean_over_probe(6), no_reset);
}

// The application starts with the UART, the timers and their flags, and
// the general purpose I/O registers the flash work keeps its findings and
// the update flag in, as a reset leaves them, however it was started.
TEST(HostileHost, TheApplicationFindsThePeripheralsInTheirResetState)
{
    REQUIRE_PROBE();
    struct Case {
        const char* what;
        std::vector<uint8_t> commands;  // after the wake-up, each after the reply to the one before
        bool wake;
    } cases[] = {
        {"no password within the window", {}, false},
        {"A6 05 after replies (TXC0 set by the last one)", {0x00, 0x01, 0x05}, true},
        {"a session that went quiet", {0x02}, true},
    };
    const std::map<std::string, unsigned> reset_state{
        {"UCSR0A", 0x20},  {"UCSR0B", 0x00}, {"UCSR0C", 0x06}, {"UBRR0", 0x0000}, {"TCCR0A", 0x00},
        {"TCCR0B", 0x00},  {"TIMSK0", 0x00}, {"TIFR0", 0x00},  {"TCNT0", 0x00},   {"OCR0A", 0x00},
        {"TCCR1A", 0x00},  {"TCCR1B", 0x00}, {"TIMSK1", 0x00}, {"TIFR1", 0x00},   {"TCNT1", 0x0000},
        {"OCR1A", 0x0000}, {"WDTCSR", 0x00}, {"GPIOR1", 0x00}, {"GPIOR2", 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimChip chip(part_328p(), {"--app", probe_hex()});
        auto host = std::make_unique<Wire>(chip.pty());
        if (c.wake) {
            ASSERT_TRUE(host->wake()) << chip.errors();
        }
        for (uint8_t code : c.commands) {
            host->send({0xA6, code});
            if (code == 0x05) continue;
            const std::vector<uint8_t> answer = host->drain(chip, 200);
            EXPECT_TRUE(answer.size() > 2 && answer.front() == 0xA8 && answer.back() == 0xAA) << hex(answer);
        }
        Report r;
        for (int i = 0; i < 4 && r.values.empty(); i++) r = read_report(*host);  // skips the replies' line
        ASSERT_FALSE(r.values.empty()) << "no report: " << r.text;
        for (const auto& [name, value] : reset_state) {
            ASSERT_EQ(r.values.count(name), 1u) << name << " missing: " << r.text;
            EXPECT_EQ(r.values[name], value) << name << ": " << r.text;
        }
        EXPECT_EQ(r.values["SREG"] & 0x80, 0u) << "interrupts enabled: " << r.text;
        host.reset();
        expect_clean_run(chip, part_328p(), clean_over_probe(7));
    }
}

// ---- resets and fuses ----

// A reset while an update works on the flash must not leave a half-written
// application to start. The flash is made slow (40 ms an erase or a write)
// and the chip resets itself at a moment of that work (--reset-when): with an
// older application on the chip the update erases its page 0 first, then
// erases and writes page 1; on a blank chip page 1 is only written.
struct UpdateCut {
    const char* what;
    bool old_application;
    const char* step;  // "erase" or "write"
    bool page_zero;    // of page 0, else of page 1
    int ms_in;         // of the chip's time into that step
};

// Returns whether the reset fell inside an erase or a write.
bool cut_an_update(const Part& part, const UpdateCut& c)
{
    SCOPED_TRACE(c.what);
    const Image update = load_hex(example_hex("blink"));
    char when[64];
    std::snprintf(when, sizeof when, "--reset-when=%s@%X+%d", c.step, c.page_zero ? 0u : part.page_size, c.ms_in);
    std::vector<std::string> options{"--flash-write-ms", "40", when};
    if (c.old_application) options.insert(options.end(), {"--app", example_hex(part, "hello")});
    SimChip chip(part, options);
    Wire host(chip.pty());
    EXPECT_TRUE(host.wake()) << chip.errors();
    host.send({0xA6, 0x04});
    // less than a block on the 328P (no A9 comes); a block where two pages are one
    host.send(escaped(update, 0, 2 * part.page_size - 1));
    EXPECT_TRUE(fwtest::notes(chip, "reset at the moment given", 30000)) << chip.errors();
    // the bootloader's window passes (1 s of the chip's time); an application
    // would greet
    EXPECT_TRUE(fwtest::wait_chip_ms(chip, 2500, 60000));
    const std::vector<uint8_t> heard = host.drain(100);
    const std::string text(heard.begin(), heard.end());
    EXPECT_EQ(text.find("Hello"), std::string::npos);
    EXPECT_EQ(text.find("Blink"), std::string::npos);
    EXPECT_EQ(count(chip.errors(), "application started"), 0u) << chip.errors();
    const bool in_flash_work = count(chip.errors(), "page damaged") > 0;
    // the port stays open: the next run is no reset
    expect_clean_run(chip, part, test_image(5 * part.page_size, 8));
    return in_flash_work;
}

TEST_P(HostileHostPart, AResetDuringTheSecondPageOfAnUpdateLeavesNoApplicationToStart)
{
    const UpdateCut cases[] = {
        {"blank chip, early in the write of page 1", false, "write", false, 10},
        {"blank chip, late in the write of page 1", false, "write", false, 30},
        {"older application, in the erase of page 1", true, "erase", false, 20},
        {"older application, in the write of page 1", true, "write", false, 20},
    };
    for (const UpdateCut& c : cases) EXPECT_TRUE(cut_an_update(part(), c)) << "the reset fell outside the flash's work";
}

// A reset while the update erases the older application's page 0 leaves that
// page neither old nor erased; its word 0 is not FFFF, so it looks startable,
// and only the bootloader's own record of the update keeps it from starting.
TEST_P(HostileHostPart, AResetWhileTheOlderPageZeroIsErasedLeavesNoApplicationToStart)
{
    EXPECT_TRUE(cut_an_update(part(), {"older application, in the erase of its page 0", true, "erase", true, 20}))
        << "the reset did not fall inside the erase";
}

// Fuses that give a boot section twice the size the bootloader was built
// for: the chip starts below it, runs through the erased flash into the
// bootloader, and that must keep the whole section free of the application,
// or the next reset runs into whatever was written there.
TEST_P(HostileHostPart, PagesInTheBootSectionTheFusesGiveAreRefused)
{
    if (8 * part().boot_unit < 2 * AVRLOAD_BOOT_SIZE) GTEST_SKIP() << "no larger boot section than the build's";
    const uint32_t fused_boot = part().flash_size - 2 * AVRLOAD_BOOT_SIZE;
    SimChip chip(part(), {fuses_option(part(), 2 * AVRLOAD_BOOT_SIZE)});
    Image image = test_image(fused_boot + block, 9);
    Wire host(chip.pty());
    ASSERT_TRUE(host.wake(10000));
    std::vector<int> replies = program_blocks(host, image, image.top + 1, block);
    ASSERT_EQ(replies.size(), fused_boot / block + 1);
    EXPECT_EQ(replies.back(), 0xAB) << "the first block in the boot section";
    EXPECT_EQ(std::count(replies.begin(), replies.end(), 0xA9), static_cast<long>(fused_boot / block));
    press_reset(chip);  // the port stays open: this is the only reset
    image.top = fused_boot - 1;
    expect_clean_run(chip, part(), image, CleanRun{true, fused_boot});
}

// With WDTON the watchdog runs in reset mode and the firmware cannot stop
// it: the bootloader must keep it from resetting the chip while it listens,
// between commands, and while a run programs and verifies.
TEST_P(HostileHostPart, TheWatchdogFuseDoesNotCutASessionShort)
{
    if (part().wdton_bit == 0) GTEST_SKIP() << part().mcu << " has no WDTON fuse";
    SimChip chip(part(), {fuses_option(part(), AVRLOAD_BOOT_SIZE, true)});
    Wire host(chip.pty());
    ASSERT_TRUE(host.wake()) << chip.errors();
    for (uint8_t code : {0x00, 0x02, 0x01}) {
        host.pause(300);
        host.send({0xA6, code});
        std::vector<uint8_t> answer = host.drain(chip, 300);
        ASSERT_FALSE(answer.empty()) << "no answer to A6 " << int(code);
        EXPECT_EQ(answer.front(), 0xA8) << hex(answer);
    }
    EXPECT_EQ(chip.stat("resets", true), 2) << "power-on and the host's open only: " << chip.errors();
    // the host's port stays open: no reset before the run
    expect_clean_run(chip, part(), test_image(8 * page, 10));
}

// Lock bits that forbid SPM in the application section (BLB0 mode 2): no
// page can be written, so every program run must fail, never be reported
// as written; the bootloader goes on answering, and the flash stays as it was.
TEST_P(HostileHostPart, LockBitsThatForbidWritingTheApplicationFailEveryProgramRun)
{
    SimChip chip(part(), {fuses_option(part(), AVRLOAD_BOOT_SIZE, false, 0xFB), "--app", example_hex(part(), "hello")});
    const Image hello = load_hex(example_hex(part(), "hello"));
    const std::string file = save_hex(test_image(4 * page, 14), "locked");
    const Finished run = run_avrload({"/S" + chip.pty(), "/W20", "/P" + file});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(" failed !\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" successful"), std::string::npos) << run.out;
    const Finished again = run_avrload({"/S" + chip.pty(), "/W20", "/V" + example_hex(part(), "hello")});
    EXPECT_EQ(again.status, 0) << "the older application is still there, whole: " << again.out;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    EXPECT_TRUE(holds_exactly(part(), chip.flash(), hello, boot_start(part())));
}

// ---- receiver errors ----

// Bytes the receiver took with a framing error, or lost to an overrun, make
// the next reply AB: a block that lost bytes must not be padded and taken.
TEST_P(HostileHostPart, ReceiverErrorsInsideAStreamMakeTheNextReplyAB)
{
    const Image image = test_image(4 * block, 11);
    for (bool last_block : {false, true}) {
        SCOPED_TRACE(last_block ? "framing errors in the last, partial block" : "framing errors in a full block");
        SimChip chip(part(), {"--trace"});
        Wire host(chip.pty());
        ASSERT_TRUE(host.wake()) << chip.errors();
        std::vector<int> replies = program_blocks(host, image, block + page / 2, block);
        ASSERT_EQ(replies, std::vector<int>{0xA9});
        const size_t sent = count(chip.errors(), "host sent");
        host.set_rate(57600);  // the host's line setting went wrong mid-stream
        host.send(std::vector<uint8_t>(16, 0x00));
        // The chip takes a byte at the rate the pty has as the byte goes onto
        // its line: the wrong rate is held until the chip reports the last of
        // them there, however late a loaded machine runs it.
        ASSERT_TRUE(fwtest::notes(chip, "host sent", 20000, sent + 15)) << "the 16 bytes never reached the line";
        host.set_rate(115200);
        std::vector<uint8_t> answer;
        if (last_block) {
            host.send(end_pair);
        } else {
            // How many bytes the chip made of the 16 is not known: the rest of
            // the block, then more data a byte at a time until a reply comes,
            // each once the chip has taken the one before and stayed silent
            // for 2 ms of its time (bytes that pile up on a loaded machine
            // would run on into the session after the reply).
            host.send(escaped(image, block + page / 2, 2 * block - 1 - 16));
            for (uint32_t a = 2 * block - 16; a < 4 * block; a++) {
                answer = host.drain(chip, 2);
                if (!answer.empty()) break;
                const size_t taken = count(chip.errors(), "to chip");
                host.send(escaped(image, a, a));
                ASSERT_TRUE(fwtest::notes(chip, "to chip", 20000, taken)) << "the chip never took the byte";
            }
        }
        std::vector<uint8_t> rest = host.drain(chip, 300);
        answer.insert(answer.end(), rest.begin(), rest.end());
        ASSERT_FALSE(answer.empty()) << "no reply";
        EXPECT_EQ(answer.front(), 0xAB) << hex(answer);
        EXPECT_GT(chip.stat("frame_errors", true), 0) << "the test made no framing error";
        expect_clean_run(chip, part(), image);
    }
}

// A host that streams without waiting for A9 runs into the pages where the
// CPU halts while the flash is written (from 0x7000 on the 328P): the bytes
// that come meanwhile overrun the receiver, and the bootloader must say so.
// The image holds no A5, so that no lost byte can damage an escape: DOR
// alone tells the bootloader, and the build that ignores it takes the short
// blocks.
TEST_P(HostileHostPart, AnOverrunInsideAStreamMakesTheNextReplyAB)
{
    const uint32_t nrww = part().nrww_start;
    if (nrww >= boot_start(part()))
        GTEST_SKIP() << "the bootloader's section is all of " << part().mcu << "'s NRWW section";
    Image image = test_image(nrww + 6 * page, 12);
    for (uint32_t a = 0; a <= image.top; a++)
        if (image.bytes[a] == 0xA5) image.bytes[a] = 0x5A;
    for (const char* variant : {"", "break-no_overrun_check"}) {
        SCOPED_TRACE(*variant ? variant : "sound build");
        const bool sound = *variant == '\0';
        SimChip chip(part().mcu, sound ? bootloader_elf(part()) : bootloader_elf(part(), variant), {});
        Wire host(chip.pty());
        ASSERT_TRUE(host.wake()) << chip.errors();
        host.send({0xA6, 0x04});
        std::vector<uint8_t> stream = escaped(image, 0, image.top);
        stream.insert(stream.end(), end_pair.begin(), end_pair.end());
        host.send(stream);
        std::vector<uint8_t> replies = host.drain(chip, 500);
        EXPECT_GT(chip.stat("overruns", true), 0) << "the test made no overrun";
        auto first_ab = std::find(replies.begin(), replies.end(), 0xAB);
        if (!sound) {
            EXPECT_EQ(first_ab, replies.end()) << "the broken build noticed the loss: " << hex(replies);
            chip.stop();
            continue;
        }
        ASSERT_NE(first_ab, replies.end()) << "no AB after the overrun: " << hex(replies);
        EXPECT_EQ(std::count(first_ab, replies.end(), 0xA9), 0) << "a block taken after the refusal";
        EXPECT_EQ(std::count(first_ab, replies.end(), 0xAA), 0) << "the stream confirmed after the refusal";
        Image clean = image;
        clean.top = nrww + 6 * page - 1;
        // at 1 Mbaud after the open's reset (the session keeps its rate): the
        // whole flash at 115200 takes the chip so many cycles that a loaded
        // machine runs it past avrload's own bounds
        host.close();
        expect_clean_run(chip, part(), clean, CleanRun{true, 0, true, {"--baud=1000000"}});
    }
}

// ---- limits of the part ----

// A verify stream one flash and 16 bytes long: the 16 bytes lie beyond the
// flash and are mismatches, even where a 16-bit address would wrap to the
// bytes at 0 that they equal.
TEST(HostileHost, AVerifyPastTheEndOfTheFlashIsAMismatch)
{
    for (const Part* part : all_parts()) {
        SCOPED_TRACE(part->mcu);
        if (!have(*part)) continue;
        const Image clean = test_image(4 * part->page_size, 13);
        SimChip chip(*part);
        {
            const std::string file = save_hex(clean, std::string("past-the-end-") + part->mcu);
            const Finished setup = run_avrload({"/S" + chip.pty(), "/W20", "/P" + file});
            ASSERT_EQ(setup.status, 0) << setup.out;
        }
        // the whole flash as it is, then the wrapped bytes
        Image flash;
        flash.bytes.assign(part->flash_size, 0xFF);
        const Image boot = bootloader_image(*part);
        for (uint32_t a = 0; a < part->flash_size; a++)
            flash.bytes[a] = a <= clean.top ? clean.bytes[a] : a < boot.bytes.size() ? boot.bytes[a] : 0xFF;
        flash.top = part->flash_size - 1;
        Wire host(chip.pty());
        ASSERT_TRUE(host.wake()) << chip.errors();
        for (bool past_the_end : {false, true}) {
            host.send({0xA6, 0x07});
            ASSERT_EQ(host.receive(5000), 0xAA);
            host.send(escaped(flash, 0, flash.top));
            if (past_the_end) host.send(escaped(flash, 0, 15));
            host.send(end_pair);
            // a bound for a loaded machine, whose simulation lags the wall clock
            EXPECT_EQ(host.receive(15000), past_the_end ? 0xAB : 0xAA)
                << (past_the_end ? "16 bytes past the end" : "the flash exactly");
        }
        expect_clean_run(chip, *part, clean, CleanRun{false});
    }
}

}  // namespace
