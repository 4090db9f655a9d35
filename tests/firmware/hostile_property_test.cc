// Random hostile hosts: sessions of passwords, frames, program and verify
// streams broken off, damaged or at the wrong rate, noise, pauses, resets and
// reopened ports, drawn from a seed; then more resets at random moments, and
// one clean avrload run that must succeed and leave exactly its image, with
// the bootloader's own section byte for byte as it was built.
//
// A CI run tries a few sessions (AVRLOAD_HOSTILE_RUNS, default 6) from a seed
// that changes from run to run and is printed (AVRLOAD_HOSTILE_SEED repeats
// one). By hand, for a longer run:
//   AVRLOAD_HOSTILE_RUNS=200 build/tests/firmware/firmware_tests --gtest_filter='HostileSessions.*'
// The other parts each get a shorter run of their own (AVRLOAD_HOSTILE_PART_RUNS).
#include "hostile_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>

using namespace fwtest;
using namespace hostile;

namespace {

unsigned long env_number(const char* name, unsigned long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 0);
    return end && *end == '\0' ? value : fallback;
}

const std::vector<uint8_t>& password()
{
    static const std::string text = AVRLOAD_PASSWORD;
    static const std::vector<uint8_t> bytes(text.begin(), text.end());
    return bytes;
}

// One hostile session against one chip. Everything it does is written to
// `log`, so that a failure says what led to it.
class Session {
public:
    Session(uint32_t seed, const Part& part, SimChip& chip, uint32_t budget)
        : random_(seed), part_(part), chip_(chip), budget_(budget), data_(test_image(budget, seed ^ 0x5A5A))
    {
        host_ = std::make_unique<Wire>(chip.pty());
    }

    void run(int actions)
    {
        for (int i = 0; i < actions && sent_ < budget_; i++) {
            act();
            heard();
        }
    }

    // Resets at random moments, each perhaps followed by a little more of
    // the host, so that the clean run can meet the bootloader anywhere. The
    // run then starts at once, while the bootloader still listens after that
    // reset, with the port still open (no reset by its open) or closed.
    void finish()
    {
        for (int n = pick(1, 2); n > 0; n--) {
            host_->pause(pick(0, 20));
            reset("reset");
            if (chance(80) && sent_ < budget_) {
                act(true);
                heard();
            }
        }
        if (chance(30)) {
            // the run's open resets the board, and it may come at another rate
            static const char* const rates[] = {"115200", "1000000", "250000", "57600"};
            rerun_rate_ = rates[pick(0, 3)];
            host_.reset();
            note(std::string("port closed, the clean run at ") + rerun_rate_ + " Bd");
        } else {
            note("port left open");
        }
    }

    const std::string& log() const { return log_; }
    std::string rerun_rate() const { return rerun_rate_; }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    void note(const std::string& what) { log_ += what + "; "; }

    // What came back (replies, an application's output), the first bytes in the log.
    void heard()
    {
        if (!host_) return;
        const std::vector<uint8_t> bytes = host_->drain(25, 300);
        if (bytes.empty()) return;
        log_.insert(log_.size() - 2, " -> " + hex(bytes, 6));
    }

    void send(const std::vector<uint8_t>& bytes)
    {
        host_->send(bytes);
        sent_ += static_cast<uint32_t>(bytes.size());
    }

    void reset(const char* what)
    {
        press_reset(chip_);
        note(what);
    }

    // The data bytes [0, n) of a stream as the tool sends them, cut into
    // blocks, with perhaps one fault of a bad line or a bad host in them.
    std::vector<std::vector<uint8_t>> stream_blocks(uint32_t n, std::string& what)
    {
        std::vector<std::vector<uint8_t>> blocks;
        for (uint32_t from = 0; from < n; from += part_.block_size)
            blocks.push_back(escaped(data_, from, std::min(from + part_.block_size, n) - 1));
        std::vector<uint8_t>& block = blocks[static_cast<size_t>(pick(0, static_cast<int>(blocks.size()) - 1))];
        // word 0 is left alone: whatever starts stays a loop
        const size_t at = block.size() > 2 ? static_cast<size_t>(pick(2, static_cast<int>(block.size()) - 1)) : 0;
        switch (at ? pick(0, 5) : 0) {
        case 1:
            block[at] = static_cast<uint8_t>(pick(0, 255));
            what += ", a byte changed";
            break;
        case 2:
            block.erase(block.begin() + static_cast<long>(at));
            what += ", a byte lost";
            break;
        case 3:
            block.insert(block.begin() + static_cast<long>(at), 0xA5);
            what += ", a lone A5";
            break;
        case 4:
            block.insert(block.begin() + static_cast<long>(at), block[at]);
            what += ", a byte twice";
            break;
        default:
            break;
        }
        return blocks;
    }

    void stream(bool program)
    {
        const uint32_t n = static_cast<uint32_t>(pick(1, static_cast<int>(std::min(4 * part_.page_size, budget_))));
        std::string what = (program ? "program " : "verify ") + std::to_string(n) + " bytes";
        auto blocks = stream_blocks(n, what);
        const bool waits = chance(60);  // for each reply, as the tool does
        const bool end = chance(60);
        if (chance(70)) what = (host_->wake(300) ? "woken, " : "not woken, ") + what;  // as a host starts
        if (end) blocks.back().insert(blocks.back().end(), end_pair.begin(), end_pair.end());
        send({0xA6, static_cast<uint8_t>(program ? 0x04 : 0x07)});
        if (!program && waits) host_->receive(100);
        for (size_t i = 0; i < blocks.size(); i++) {
            send(blocks[i]);
            if (program && waits && (i + 1 < blocks.size() || n % part_.block_size == 0) &&
                host_->receive(200) != 0xA9) {
                what += ", stopped at a reply that was not A9";
                break;
            }
        }
        note(what + (waits ? ", waiting for replies" : ", not waiting") + (end ? ", end pair" : ", no end"));
    }

    // After a closing reset (`tail`) nothing starts the application on purpose
    // or takes long: the clean run must come while the bootloader listens.
    void act(bool tail = false)
    {
        static const uint32_t other_rates[] = {9600, 19200, 38400, 57600, 250000};
        switch (pick(0, tail ? 8 : 12)) {  // a tail has no pause, reset or reopened port
        case 0:
        case 1:
            send(password());
            note("password");
            break;
        case 2: {
            const int n = pick(1, static_cast<int>(password().size()) - 1);
            send(std::vector<uint8_t>(password().begin(), password().begin() + n));
            note("first " + std::to_string(n) + " bytes of the password");
            break;
        }
        case 3: {
            uint8_t code = static_cast<uint8_t>(chance(80) ? pick(0, 7) : pick(0, 255));
            if (tail && code == 0x05) code = 0x00;
            if (code == 0x04 || code == 0x07) return stream(code == 0x04);
            std::vector<uint8_t> frame{0xA6, code};
            if (code == 0x06) frame.resize(static_cast<size_t>(pick(2, 4)), static_cast<uint8_t>(pick(0, 255)));
            send(frame);
            note("frame A6 " + std::to_string(code) + (code == 0x06 ? " +" + std::to_string(frame.size() - 2) : ""));
            break;
        }
        case 4:
        case 5:
            return stream(true);
        case 6:
            return stream(false);
        case 7: {
            std::vector<uint8_t> noise(static_cast<size_t>(pick(1, 48)));
            for (auto& b : noise) b = static_cast<uint8_t>(pick(0, 255));
            send(noise);
            note(std::to_string(noise.size()) + " bytes of noise");
            break;
        }
        case 8: {
            const uint32_t rate = other_rates[pick(0, 4)];
            std::vector<uint8_t> bytes(static_cast<size_t>(pick(1, 24)));
            for (auto& b : bytes) b = static_cast<uint8_t>(pick(0, 255));
            if (chance(30)) bytes = password();
            host_->set_rate(rate);
            send(bytes);
            host_->set_rate(115200);
            note(std::to_string(bytes.size()) + " bytes at " + std::to_string(rate) + " Bd");
            break;
        }
        case 9:
        case 10: {
            const int ms = chance(70) ? pick(0, 60) : pick(60, 400);
            host_->pause(ms);
            note("pause " + std::to_string(ms) + " ms");
            break;
        }
        case 11:
            reset("reset");
            break;
        default:
            host_.reset();
            host_ = std::make_unique<Wire>(chip_.pty());
            note("port closed and opened again (a reset)");
            break;
        }
    }

    std::mt19937 random_;
    const Part& part_;
    SimChip& chip_;
    uint32_t budget_, sent_ = 0;
    Image data_;  // what program and verify streams carry
    std::unique_ptr<Wire> host_;
    std::string log_;
    const char* rerun_rate_ = "115200";
};

// `runs` sessions from the seed in AVRLOAD_HOSTILE_SEED (or the clock's),
// each on the part that `part_for` picks for its seed.
void hostile_sessions(const char* runs_variable, unsigned long default_runs,
                      const std::function<const Part&(uint32_t seed)>& part_for)
{
    const unsigned long runs = env_number(runs_variable, default_runs);
    const unsigned long first_seed =
        env_number("AVRLOAD_HOSTILE_SEED",
                   static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000));
    std::printf("hostile sessions: AVRLOAD_HOSTILE_SEED=%lu %s=%lu\n", first_seed, runs_variable, runs);
    std::fflush(stdout);
    for (unsigned long i = 0; i < runs; i++) {
        const uint32_t seed = static_cast<uint32_t>(first_seed + i);
        const Part& part = part_for(seed);
        if (!std::filesystem::exists(bootloader_elf(part))) GTEST_SKIP() << "no bootloader built for " << part.mcu;
        std::mt19937 chip_choice(seed);
        // a board as the README sets it up, or with no lock bits (the
        // bootloader alone keeps its section), perhaps with WDTON where the
        // part has it
        const bool locked = chip_choice() % 2, wdton = chip_choice() % 5 == 0 && part.wdton_bit != 0;
        std::vector<std::string> options{fuses_option(part, AVRLOAD_BOOT_SIZE, wdton, locked ? 0xEF : 0xFF)};
        const bool hello = chip_choice() % 3 == 0;
        if (hello) options.insert(options.end(), {"--app", example_hex(part, "hello")});  // an application to start
        const Image clean = test_image(24 * part.page_size, seed);
        SimChip chip(part, options);
        Session session(seed, part, chip, clean.top + 1 - 2 * part.page_size);
        session.run(static_cast<int>(chip_choice() % 12 + 4));
        session.finish();
        const std::string what = "AVRLOAD_HOSTILE_SEED=" + std::to_string(seed) + " " + runs_variable + "=1 (" +
                                 part.mcu + (locked ? ", BLB1 mode 2" : ", no lock bits") + (wdton ? ", WDTON" : "") +
                                 (hello ? ", with hello" : "") + "): " + session.log();
        std::printf("%s\n", what.c_str());
        std::fflush(stdout);
        SCOPED_TRACE(what);
        expect_clean_run(chip, part, clean, CleanRun{true, 0, true, {"--baud=" + session.rerun_rate()}});
        if (::testing::Test::HasFailure()) break;  // its seed repeats it
    }
}

TEST(HostileSessions, AResetAndOneCleanRunRecoverTheBoardFromAnyHost)
{
    // every fourth session on the ATmega644, if it was built
    hostile_sessions("AVRLOAD_HOSTILE_RUNS", 6, [](uint32_t seed) -> const Part& {
        return seed % 4 == 3 && std::filesystem::exists(bootloader_elf(part_644())) ? part_644() : part_328p();
    });
}

// The same on each of the other parts, fewer sessions a part
// (AVRLOAD_HOSTILE_PART_RUNS, default 2).
using HostileSessionsOnPart = PartTest;

TEST_P(HostileSessionsOnPart, AResetAndOneCleanRunRecoverTheBoardFromAnyHost)
{
    hostile_sessions("AVRLOAD_HOSTILE_PART_RUNS", 2, [this](uint32_t) -> const Part& { return part(); });
}

INSTANTIATE_TEST_SUITE_P(Parts, HostileSessionsOnPart,
                         ::testing::Values(&part_168(), &part_8(), &part_16(), &part_32()), part_name);

}  // namespace
