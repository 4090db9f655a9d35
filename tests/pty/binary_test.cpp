// The built avrload, run as a user runs it, against a scripted bootloader on
// a pseudo-terminal: the console text byte for byte and the exit status.
#include "help_text.h"
#include "pty.h"
#include "pty/peer.h"
#include "testkit/ihex.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const std::string avrload = AVRLOAD_BINARY;

// These lines are the peer's default answers in print: 01 02 is V1.2, 1E 93 07 is the target, a
// block of 0x0040 is 64 bytes and 1C 00 is 7168. A change to the defaults in the PtyPeer
// constructor has to be made here too.
const char* const DEVICE_LINES =
    "Bootloader V1.2\nTarget: 1E9307 ATmega8\nBuffer: 64 Byte\nSize available: 7168 Byte\n";

// The spinner steps the wake-up printed, whatever their number.
std::string without_spinner(const std::string& out)
{
    const std::string head = "COM 1 at 115200 Baud:  ";
    if (out.compare(0, head.size(), head) != 0) return out;
    size_t pos = head.size();
    // A step is a pair, a backspace and one of the four spinner characters. The backspace before
    // "Connected" is followed by a C, so it stays in the text, which is why the expected strings
    // have \b after the marker.
    while (pos + 1 < out.size() && out[pos] == '\b' && std::string("|/-\\").find(out[pos + 1]) != std::string::npos)
        pos += 2;
    return head + "<spin>" + out.substr(pos);
}

TEST(Binary, AWholeRunWithoutFilesConnectsDescribesChecksAndFinishes)
{
    // The first reply goes to the silent check after the wake-up, the second to the check whose
    // verdict is printed. In the last row the empty verdict ends the text comparison after the
    // device lines, and the status of 1 shows that 00 fails the run.
    const struct {
        std::vector<uint8_t> crc_replies;
        const char* verdict;
        int status;
    } cases[] = {
        {{0xAA, 0xAA}, "CRC: o.k.\n", 0},
        {{0xAA, 0xAB}, "CRC: error !\n", 1},
        {{0xA7, 0xA7}, "CRC: not implemented\n", 0},
        {{0xAA, 0x00}, "", 1},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_TRUE(pty.ok());
        PeerScript script;
        script.crc_replies = c.crc_replies;
        PtyPeer peer(pty, script);
        const Ran r = run_binary(avrload, {"/S" + pty.path()});
        // stop() joins the peer's thread. Until then received may still grow while the checks
        // below read it.
        peer.stop();
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string expected =
            std::string("COM 1 at 115200 Baud:  <spin>\bConnected\n") + DEVICE_LINES + c.verdict;
        const std::string got = without_spinner(r.out);
        EXPECT_EQ(got.substr(0, expected.size()), expected);
        EXPECT_NE(got.find("Elapsed time: "), std::string::npos);
        EXPECT_EQ(got.substr(got.size() - 9), " seconds\n");
        EXPECT_TRUE(peer.finished) << "A6 05 ends every run";
        // The silent check right after the wake-up.
        ASSERT_GE(peer.received.size(), 4u);
        // The peer takes the two bytes after A6 06 without looking at them, so the check value FB
        // A2 is compared here. The wake-up bytes are not in front of it because the peer clears
        // received once the password has matched.
        EXPECT_EQ(std::vector<uint8_t>(peer.received.begin(), peer.received.begin() + 4),
                  (std::vector<uint8_t>{0xA6, 0x06, 0xFB, 0xA2}));
    }
}

// A small multi-record file: 200 bytes in four records, one of them out of
// order and one leaving a gap, with an A5 in it.
std::string write_firmware(const std::string& dir)
{
    const std::string path = dir + "/fw.hex";
    FILE* f = fopen(path.c_str(), "wb");
    auto record = [&](unsigned address, const std::vector<uint8_t>& data) {
        fprintf(f, "%s\r\n", testkit::ihex_record(uint16_t(address), data.data(), data.size()).c_str());
    };
    // b repeats A0 to AF, so A5 stands at its offsets 5, 21, 37 and 53; c counts down from 200 and
    // meets it at offset 35. The peer stores A5 as data only when it arrives doubled.
    std::vector<uint8_t> a(64), b(64), c(40);
    for (unsigned i = 0; i < 64; ++i) a[i] = uint8_t(i), b[i] = uint8_t(0xA0 + i % 16);
    for (unsigned i = 0; i < 40; ++i) c[i] = uint8_t(200 - i);
    record(0x0040, b);
    record(0x0000, a);
    record(0x00A0, c);  // 0x80..0x9F stays erased
    fprintf(f, ":00000001FF\r\n");
    fclose(f);
    return path;
}

TEST(Binary, ProgramsAndVerifiesAMultiRecordFile)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/avrload-bin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string fw = write_firmware(tmpl);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    PtyPeer peer(pty, PeerScript{});
    // Verify named first: programming still comes first.
    const Ran r = run_binary(avrload, {"/V" + fw, "/S" + pty.path(), "/P" + fw});
    peer.stop();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The four backspaces put the last address over the second 0000: 200 bytes from 0 end at 199,
    // which is 00C7.
    const std::string expected = std::string("COM 1 at 115200 Baud:  <spin>\bConnected\n") + DEVICE_LINES + "Program " +
                                 fw + ": 0000 - 0000\b\b\b\b00C7 successful\n" + "Verify " + fw +
                                 ": 0000 - 0000\b\b\b\b00C7 successful\n" + "CRC: o.k.\n";
    const std::string got = without_spinner(r.out);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    const std::string tail = got.substr(expected.size());
    // 14 characters of label, 4 of time and 9 of " seconds\n" make 27, so the time must have one
    // digit before the point and two places after it: a run of ten seconds or more fails here.
    EXPECT_TRUE(tail.size() == 27 && tail.compare(0, 14, "Elapsed time: ") == 0 && tail[15] == '.' &&
                tail.compare(18, 9, " seconds\n") == 0)
        << tail;
    // The peer counts addresses up from 0 and cannot skip any, so the 32 bytes of the gap must
    // have been sent as FF; without them the size would be 168. The verify stream is not stored
    // and adds nothing.
    ASSERT_EQ(peer.flash.size(), 200u);
    for (unsigned i = 0; i < 200; ++i) {
        const uint8_t want = i < 64    ? uint8_t(i)
                             : i < 128 ? uint8_t(0xA0 + i % 16)
                             : i < 160 ? 0xFF
                                       : uint8_t(200 - (i - 160));
        ASSERT_EQ(peer.flash[i], want) << i;
    }
    EXPECT_TRUE(peer.finished);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(Binary, AMissingDeviceIsNamedAndNothingElseHappens)
{
    const Ran r = run_binary(avrload, {"/S/dev/avrload-no-such-port"});
    EXPECT_EQ(r.status, 3);
    // The port line is printed before the device is opened, and the failure still ends that line
    // on the console.
    EXPECT_EQ(r.out, "COM 1 at 115200 Baud:  \n");
    EXPECT_NE(r.err.find("avrload: /dev/avrload-no-such-port: No such file or directory"), std::string::npos) << r.err;
}

TEST(Binary, HelpNeedsNoPortAndNoKey)
{
    const Ran r = run_binary(avrload, {"/C3", "/?"});
    EXPECT_EQ(r.status, 255);
    // The comparison is exact, so a port line for COM 3 ahead of the help would fail it.
    EXPECT_EQ(r.out, old_help_text + "\n");
}

}  // namespace
