// avrload-sim as a program: its pseudo-terminal in real time, first with a
// small host of the test's own, then with the built avrload.
#include "flash_file.h"
#include "pty.h"
#include "sim_bench.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

// The host end: the pseudo-terminal's slave, raw, at a chosen speed.
class Client {
public:
    // A constructor cannot use the ASSERT macros, so a failed open just leaves fd_ at -1, and each
    // test must check ok() before it sends.
    Client(const std::string& path, uint32_t baud)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios2 t{};
        ioctl(fd_, TCGETS2, &t);
        t.c_iflag = t.c_oflag = t.c_lflag = 0;
        // BOTHER lets the two speed fields hold a plain number of baud, so any speed can be asked
        // for and not only those with a B constant. The shifted copy does the same for the input
        // side.
        t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = t.c_ospeed = baud;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ioctl(fd_, TCSETS2, &t);
    }
    ~Client()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void send(const std::vector<uint8_t>& bytes)
    {
        // The CRC runs over whatever goes out, commands and doubled bytes included, so every byte
        // for the target has to pass through here.
        crc_bytes(bytes);
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Gives back what has come once count bytes are in or the time is up; a short answer shows as
    // a mismatch in the caller. It does not read past count, so later bytes wait for the next
    // call.
    std::vector<uint8_t> receive(size_t count, int timeout_ms = 2000)
    {
        std::vector<uint8_t> got;
        const auto start = std::chrono::steady_clock::now();
        while (got.size() < count && ms_since(start) < timeout_ms) {
            pollfd p{fd_, POLLIN, 0};
            // Short waits of 20 ms bring the loop back to its own time limit even when nothing
            // arrives.
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[256];
            const ssize_t n = read(fd_, buf, std::min(sizeof buf, count - got.size()));
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes, size_t count)
    {
        send(bytes);
        return receive(count);
    }

    // CRC-16 of the bytes sent since a test last set it to 0.
    uint16_t crc = 0;

private:
    void crc_bytes(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t b : bytes) crc = crc16_arc(crc, b);
    }
    int fd_ = -1;
};

class AvrloadSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SIM) GTEST_SKIP() << "avrload-sim was not built";
    }
    TempFiles temp;
};

TEST_F(AvrloadSim, ServesAWholeSessionAndSavesTheFlash)
{
    const std::string saved = temp("avrload_sim_saved.hex");
    // A file left by an earlier run must not pass for the one this run saves.
    std::remove(saved.c_str());
    SimProcess sim({"--runs", "1", "--save", saved, "--device", "atmega8", "--timeout", "30"});
    ASSERT_NE(sim.path(), "");
    Client host(sim.path(), 115200);
    ASSERT_TRUE(host.ok());

    EXPECT_EQ(host.exchange(build_password_bytes(), 1), bytes_of("AA"));
    // The check covers what follows the password, so the count starts again here, before the first
    // command.
    host.crc = 0;
    EXPECT_EQ(host.exchange({0xA6, 0x02}, 6), bytes_of("A8 04 1E 93 07 AA"));
    std::vector<uint8_t> image = {0x01, 0xA5, 0x02, 0xFF, 0xA6};
    host.send({0xA6, 0x04});
    // Inside a stream a data byte A5 is sent twice and A5 FF ends it, so these eight bytes carry
    // the five of the image. The A6 in the data goes as it is.
    EXPECT_EQ(host.exchange(bytes_of("01 A5 A5 02 FF A6 A5 FF"), 1), bytes_of("AA"));
    EXPECT_EQ(host.exchange({0xA6, 0x07}, 1), bytes_of("AA"));
    EXPECT_EQ(host.exchange(bytes_of("01 A5 A5 02 FF A6 A5 FF"), 1), bytes_of("AA"));
    host.send({0xA6, 0x06});
    // Taken before the exchange, because sending the two CRC bytes changes host.crc. It already
    // includes the A6 06 of the check itself, and goes out low byte first.
    const uint16_t crc = host.crc;
    EXPECT_EQ(host.exchange({uint8_t(crc), uint8_t(crc >> 8)}, 1), bytes_of("AA"));
    host.send({0xA6, 0x05});

    EXPECT_EQ(sim.wait(5000), 0);  // one run, then it ends
    // The HEX file leaves out erased lines, so the buffer must start as erased flash. 8192 is the
    // size of the ATmega8's flash.
    std::vector<uint8_t> flash(8192, 0xFF);
    std::string error;
    ASSERT_TRUE(sim::flash_load(saved, &flash, &error)) << error;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[5], 0xFF);
}

TEST_F(AvrloadSim, TimesBytesAtTheSpeedTheHostSets)
{
    SimProcess sim({"--quiet", "--timeout", "30"});
    ASSERT_NE(sim.path(), "");
    Client host(sim.path(), 1200);  // 8.3 ms a byte
    // The clock starts before the first byte goes out. At 115200 the same bytes would need only
    // about 1 ms of line time, so a simulator that ignored the host's speed would miss the lower
    // bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.exchange(build_password_bytes(), 1), bytes_of("AA"));
    EXPECT_EQ(host.exchange({0xA6, 0x00}, 5), bytes_of("A8 03 01 02 AA"));
    // Eleven bytes on the line at 1200 baud cannot take less than 91 ms.
    EXPECT_GE(ms_since(start), 91);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(AvrloadSim, FaultOptionReachesTheTarget)
{
    SimProcess sim({"--quiet", "--fault", "query-error:2,signature:1E9999", "--timeout", "30"});
    ASSERT_NE(sim.path(), "");
    Client host(sim.path(), 115200);
    EXPECT_EQ(host.exchange(build_password_bytes(), 1), bytes_of("AA"));
    EXPECT_EQ(host.exchange({0xA6, 0x02}, 1), bytes_of("AB"));
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(AvrloadSim, StopsOnSignalAndSavesBinary)
{
    const std::string loaded = temp("avrload_sim_load.hex");
    // Four bytes for address 0010. The sum of the record is BE, so its checksum is 42.
    std::ofstream(loaded) << ":040010001122334442\n:00000001FF\n";
    const std::string saved = temp("avrload_sim_saved.bin");
    std::remove(saved.c_str());
    SimProcess sim({"--quiet", "--load", loaded, "--save", saved});
    ASSERT_NE(sim.path(), "");
    EXPECT_EQ(sim.stop(), 0);
    std::ifstream file(saved, std::ios::binary);
    std::string bin((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A binary file holds the whole flash, erased bytes too, so the address is the offset in the
    // file.
    ASSERT_EQ(bin.size(), 32768u);
    EXPECT_EQ(bin.substr(0x10, 4), "\x11\x22\x33\x44");
    EXPECT_EQ(uint8_t(bin[0]), 0xFF);
}

TEST_F(AvrloadSim, BadOptionsAreRefused)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;  // on stderr, or on stdout for a status of 0
    } cases[] = {
        {{"--fault", "explode:1"}, 2, "unknown fault \"explode\""},
        {{"--device", "ATmega999"}, 2, "unknown device"},
        {{"--baud", "fast"}, 2, "--baud"},
        {{"--password", ""}, 2, "--password"},
        {{"--bootloader-version", "1"}, 2, "MAJOR.MINOR"},
        // Numbers past 32 bits must not wrap into the range (2^32 + 1 is 1).
        {{"--bootloader-version", "4294967296.1"}, 2, "MAJOR.MINOR"},
        {{"--bootloader-version", "1.4294967297"}, 2, "MAJOR.MINOR"},
        {{"--bootloader-version", "1.256"}, 2, "MAJOR.MINOR"},
        {{"--bootloader-version", "1.2.3"}, 2, "MAJOR.MINOR"},
        {{"--bootloader-version", "-1.2"}, 2, "MAJOR.MINOR"},
        {{"--frobnicate"}, 2, "unknown option"},
        {{"--device"}, 2, "needs a value"},
        {{"extra"}, 2, "unexpected argument"},
        {{"--adapter", "pl2303"}, 2, "unknown adapter \"pl2303\""},
        {{"--adapter=ch340", "--latency-ms=4"}, 2, "has no latency timer"},
        {{"--adapter=ftdi", "--latency-ms=256"}, 2, "from 1 to 255"},
        {{"--load", "/nonexistent/x.hex"}, 1, "/nonexistent/x.hex"},
        {{"--help"}, 0, "refuse-block:N"},
        {{"--list-devices"}, 0, "ATmega644"},
    };
    for (const auto& c : cases) {
        Ran r = run_binary(SIM, c.args, nullptr, 10000);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.args[0] << ": " << text;
    }
}

#ifdef AVRLOAD_BINARY
// The real program over the real serial path, no board needed: afterwards
// the flash that avrload-sim saves is the HEX file's image.
void program_through_pty(const std::string& hex, const std::string& saved, std::vector<std::string> sim_args = {})
{
    std::vector<uint8_t> expected(32768, 0xFF);
    std::string error;
    ASSERT_TRUE(sim::flash_load(hex, &expected, &error)) << error;
    std::remove(saved.c_str());

    sim_args.insert(sim_args.end(), {"--quiet", "--runs", "1", "--save", saved, "--timeout", "60"});
    SimProcess sim(sim_args);
    ASSERT_NE(sim.path(), "");
    Ran r = run_binary(AVRLOAD_BINARY, {"/S" + sim.path(), "/B115200", "/P" + hex, "/V" + hex}, nullptr, 60000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Target: 1E950F"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" successful\nVerify "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" successful\nCRC: o.k.\n"), std::string::npos) << r.out;
    EXPECT_EQ(sim.wait(10000), 0);

    std::vector<uint8_t> after(32768, 0xFF);
    ASSERT_TRUE(sim::flash_load(saved, &after, &error)) << error;
    EXPECT_EQ(after, expected);
}

TEST_F(AvrloadSim, AvrloadProgramsTheExampleThroughThePseudoTerminal)
{
    program_through_pty(std::string(AVRLOAD_SOURCE_DIR) + "/examples/hello.hex", temp("avrload_sim_hello.hex"));
}

TEST_F(AvrloadSim, AvrloadProgramsManyBlocksThroughThePseudoTerminal)
{
    std::vector<uint8_t> flash(32768, 0xFF);
    for (size_t i = 0; i < 3000; ++i) flash[i] = uint8_t(i * 31 + 7);
    flash[100] = 0xA5;
    const std::string hex = temp("avrload_sim_image.hex");
    std::ofstream(hex) << sim::flash_hex_text(flash);
    program_through_pty(hex, temp("avrload_sim_after.hex"));
    // the same through USB adapters: packets, frames and a latency timer
    program_through_pty(hex, temp("avrload_sim_after.hex"), {"--adapter=ftdi", "--latency-ms=4"});
    program_through_pty(hex, temp("avrload_sim_after.hex"), {"--adapter=ch340"});
}

// A run at 2 baud killed during the wake-up (SIGTERM, and SIGKILL, which
// leaves the terminal at 2 baud and the bytes the host wrote ahead): the
// next run at 115200 is answered.
TEST_F(AvrloadSim, AnswersAgainAfterARunAtTwoBaudWasKilledDuringTheWakeUp)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        SimProcess sim({"--quiet", "--timeout", "60"});
        ASSERT_NE(sim.path(), "");
        const Ran killed = run_binary(AVRLOAD_BINARY, {"/S" + sim.path(), "/B2"}, [sig](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            kill(pid, sig);
        });
        EXPECT_EQ(killed.status, 128 + sig) << killed.err;
        // Within the bound of /W, or it ends with 254.
        const Ran next = run_binary(AVRLOAD_BINARY, {"/S" + sim.path(), "/W5"}, nullptr, 20000);
        EXPECT_EQ(next.status, 0) << sig << ": " << next.out << next.err;
        EXPECT_NE(next.out.find("Connected\n"), std::string::npos) << next.out;
    }
}
// A run killed in the middle of its program stream: the target drops the
// stream after 40 ms, as our bootloader does, so the next run's passwords
// wake it instead of being written as pages, and that run puts the whole
// image in place.
TEST_F(AvrloadSim, ARunKilledMidStreamLeavesItListeningForTheNextRun)
{
    std::vector<uint8_t> expected(32768, 0xFF);
    for (size_t i = 0; i < 24000; ++i) expected[i] = uint8_t(i * 29 + 3);
    const std::string hex = temp("avrload_sim_killed.hex");
    std::ofstream(hex) << sim::flash_hex_text(expected);
    const std::string saved = temp("avrload_sim_killed_saved.hex");
    std::remove(saved.c_str());
    SimProcess sim({"--quiet", "--save", saved, "--timeout", "90"});
    ASSERT_NE(sim.path(), "");
    const Ran killed = run_binary(AVRLOAD_BINARY, {"/S" + sim.path(), "/W5", "/P" + hex}, [](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        kill(pid, SIGKILL);
    });
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    ASSERT_NE(killed.out.find("Program "), std::string::npos) << "killed before the stream: " << killed.out;

    const Ran next = run_binary(AVRLOAD_BINARY, {"/S" + sim.path(), "/W5", "/P" + hex, "/V" + hex}, nullptr, 60000);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find(" successful\nCRC: o.k.\n"), std::string::npos) << next.out;
    EXPECT_EQ(sim.stop(), 0);
    std::vector<uint8_t> after(32768, 0xFF);
    std::string error;
    ASSERT_TRUE(sim::flash_load(saved, &after, &error)) << error;
    EXPECT_EQ(after, expected);
}
#endif

}  // namespace
