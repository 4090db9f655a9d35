// The fault knobs of the bootloader model: their text form and what each does.
#include "sim_bench.h"

#include <gtest/gtest.h>

using sim::Fault;
using sim::FaultKind;
using sim::TargetConfig;

namespace {

struct ParseCase {
    const char* text;
    FaultKind kind;
    uint32_t n;
    uint32_t value;
    // Not the same as a value other than 0: refuse-block:1:none keeps AB in value but has this
    // false, and that is what asks for silence in place of a reply.
    bool value_set;
    // Differs from text where the input has a second spelling: 0x80 comes back as 80, a7 as A7,
    // and refuse-verify as not-implemented:7.
    const char* canonical;  // what fault_text gives back
};

// GoogleTest finds this by its name and shows the fault's text for a failed case instead of the
// raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class SimFaultParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SimFaultParse, ReadsTheTextAndWritesItBack)
{
    const ParseCase& c = GetParam();
    std::vector<Fault> faults;
    std::string error;
    ASSERT_TRUE(sim::fault_parse(c.text, &faults, &error)) << error;
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, c.kind);
    EXPECT_EQ(faults[0].n, c.n);
    EXPECT_EQ(faults[0].value, c.value);
    EXPECT_EQ(faults[0].value_set, c.value_set);
    EXPECT_EQ(sim::fault_text(faults[0]), c.canonical);
}

// The prefix makes these run as Texts/SimFaultParse, so the plain tests below can share the name
// without sharing the fixture. In the cases, the value of a corrupt fault is hexadecimal and that
// of noise is decimal; refuse-block without a value means AB.
INSTANTIATE_TEST_SUITE_P(
    Texts, SimFaultParse,
    ::testing::Values(ParseCase{"drop-rx:120", FaultKind::DropRx, 120, 0, false, "drop-rx:120"},
                      ParseCase{"drop-tx:1", FaultKind::DropTx, 1, 0, false, "drop-tx:1"},
                      ParseCase{"corrupt-rx:7", FaultKind::CorruptRx, 7, 0, false, "corrupt-rx:7"},
                      ParseCase{"corrupt-tx:3:0x80", FaultKind::CorruptTx, 3, 0x80, true, "corrupt-tx:3:80"},
                      ParseCase{"dup-rx:9", FaultKind::DupRx, 9, 0, false, "dup-rx:9"},
                      ParseCase{"dup-tx:2", FaultKind::DupTx, 2, 0, false, "dup-tx:2"},
                      ParseCase{"silent:0", FaultKind::Silent, 0, 0, false, "silent:0"},
                      ParseCase{"noise:4:100", FaultKind::Noise, 4, 100, true, "noise:4:100"},
                      ParseCase{"refuse-block:2", FaultKind::RefuseBlock, 2, 0xAB, true, "refuse-block:2:AB"},
                      ParseCase{"refuse-block:1:none", FaultKind::RefuseBlock, 1, 0xAB, false, "refuse-block:1:none"},
                      ParseCase{"refuse-block:1:a7", FaultKind::RefuseBlock, 1, 0xA7, true, "refuse-block:1:A7"},
                      ParseCase{"refuse-verify", FaultKind::NotImplemented, 7, 0, false, "not-implemented:7"},
                      ParseCase{"not-implemented:6", FaultKind::NotImplemented, 6, 0, false, "not-implemented:6"},
                      ParseCase{"query-error:2", FaultKind::QueryError, 2, 0, false, "query-error:2"},
                      ParseCase{"query-malformed:0", FaultKind::QueryMalformed, 0, 0, false, "query-malformed:0"},
                      ParseCase{"query-silent:3", FaultKind::QuerySilent, 3, 0, false, "query-silent:3"},
                      ParseCase{"signature:1e9999", FaultKind::Signature, 0, 0x1E9999, true, "signature:1E9999"}));

TEST(SimFaultParse, SeveralFaultsSeparatedByCommas)
{
    std::vector<Fault> faults;
    std::string error;
    // The blank after the comma is skipped, not taken as part of the name.
    ASSERT_TRUE(sim::fault_parse("drop-rx:1, dup-tx:2", &faults, &error)) << error;
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[1].kind, FaultKind::DupTx);
}

TEST(SimFaultParse, BadTextsAreRefusedWithAReason)
{
    // The cases sit just past the limits: 100 is hexadecimal for corrupt-rx and so one more than a
    // byte holds, command codes end at 7 for not-implemented and at 3 for the query faults, and
    // 99999999999 does not fit in 32 bits.
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "empty fault"},
        {"drop-rx:1,", "empty fault"},
        {"explode:3", "unknown fault \"explode\""},
        {"drop-rx", "needs a number"},
        {"drop-rx:", "not a valid number"},
        {"drop-rx:0", "not a valid number"},  // bytes count from 1
        {"drop-rx:12x", "not a valid number"},
        {"drop-rx:-1", "not a valid number"},
        {"drop-rx:99999999999", "not a valid number"},
        {"drop-rx:1:5", "too many parts"},
        {"corrupt-rx:1:100", "not a valid value"},
        {"corrupt-rx:1:zz", "not a valid value"},
        {"corrupt-rx:1:1:1", "too many parts"},
        {"noise:1:0", "not a valid value"},
        {"not-implemented:8", "not a valid number"},
        {"query-error:4", "not a valid number"},
        {"signature", "needs a value"},
        {"signature:1234567", "not a valid value"},
        {"refuse-verify:1", "too many parts"},
    };
    for (const auto& c : cases) {
        std::vector<Fault> faults;
        std::string error;
        EXPECT_FALSE(sim::fault_parse(c.text, &faults, &error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
        // Holds for "drop-rx:1," too: its first part is good, but one bad part means that no fault
        // is handed over.
        EXPECT_TRUE(faults.empty()) << c.text;
    }
}

TEST(SimFaultParse, HelpNamesEveryFault)
{
    const std::string help = sim::fault_help();
    for (const char* name :
         {"drop-rx:N", "corrupt-tx:N", "dup-rx:N", "silent:N", "noise:N", "refuse-block:N", "refuse-verify",
          "not-implemented:C", "query-error:C", "query-malformed:C", "query-silent:C", "signature:XXXXXX"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

// A bench whose target shows the faults of a text.
SimBench faulty(const char* text, TargetConfig c = {})
{
    std::string error;
    // An ASSERT would need a function that returns void, so a bad text is only recorded here and
    // the bench is still built. The faults go into this function's own copy of the configuration.
    EXPECT_TRUE(sim::fault_parse(text, &c.faults, &error)) << error;
    return SimBench(c);
}

// The answer to A6 00. The 03 counts the bytes after it: 01, 02 and the closing AA.
const std::vector<uint8_t> VERSION = bytes_of("A8 03 01 02 AA");

TEST(SimFaults, DropReceivedByte)
{
    SimBench b = faulty("drop-rx:1");
    // Received bytes are counted from the end of the password, so byte 1 is the A6 of the first
    // command and waking is not disturbed.
    b.wake();
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of(""));  // A6 lost: 00 is outside a frame
    EXPECT_EQ(b.exchange({0xA6, 0x00}), VERSION);
}

TEST(SimFaults, CorruptReceivedByteIsWrittenAndSpoilsTheCrc)
{
    SimBench b = faulty("corrupt-rx:5:0F");  // A6 04, then data byte 3
    b.wake();
    std::vector<uint8_t> image(10, 0x20);
    EXPECT_EQ(b.program(image), bytes_of("AA"));
    // The value is XORed into the byte: 20 with 0F gives 2F. Bytes 1 and 2 are the command, so
    // byte 5 lands at address 2.
    EXPECT_EQ(b.t.flash()[2], 0x2F);
    EXPECT_EQ(b.t.flash()[3], 0x20);
    // AA accepts the command and AB reports the difference at the end. The fault struck once, so
    // the verify data arrives whole and differs from what was written.
    EXPECT_EQ(b.verify(image), bytes_of("AA AB"));
    // The target counted the spoiled byte and the host the one it sent, so the two CRCs cannot
    // agree.
    EXPECT_EQ(b.check_crc(), bytes_of("AB"));
}

TEST(SimFaults, DuplicateReceivedByteShiftsTheData)
{
    SimBench b = faulty("dup-rx:3");
    b.wake();
    EXPECT_EQ(b.program({1, 2, 3, 4}), bytes_of("AA"));
    // Byte 3 is the first data byte. Its double moves the rest up by one address, and the FF
    // behind shows that exactly five bytes were written.
    EXPECT_EQ(std::vector<uint8_t>(b.t.flash().begin(), b.t.flash().begin() + 6), bytes_of("01 01 02 03 04 FF"));
}

TEST(SimFaults, TransmittedByteDroppedCorruptedOrDoubled)
{
    // Byte 1 of a session is the acknowledgement of the password.
    SimBench drop = faulty("drop-tx:1");
    EXPECT_EQ(drop.exchange(build_password_bytes()), bytes_of(""));
    EXPECT_TRUE(drop.t.awake());  // it woke; the host just did not hear it
    // Byte 1 was the acknowledgement and byte 2 is the A8, so byte 3 is the length: 03 XOR FF is
    // FC.
    SimBench corrupt = faulty("corrupt-tx:3:FF");
    corrupt.wake();
    EXPECT_EQ(corrupt.exchange({0xA6, 0x00}), bytes_of("A8 FC 01 02 AA"));
    // Counted the same way, byte 6 is the AA that closes the version answer.
    SimBench dup = faulty("dup-tx:6");
    dup.wake();
    EXPECT_EQ(dup.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA AA"));
}

TEST(SimFaults, SilentFromTheStartNeverWakes)
{
    SimBench b = faulty("silent:0");
    // The password goes twice, so that a target which had merely missed the first one would still
    // answer.
    EXPECT_EQ(b.exchange(text_bytes(build_password + build_password)), bytes_of(""));
    EXPECT_TRUE(b.t.dead());
}

TEST(SimFaults, SilentFromAByteOnStopsAnswering)
{
    SimBench b = faulty("silent:3");
    b.wake();
    EXPECT_EQ(b.exchange({0xA6, 0x00}), VERSION);  // bytes 1 and 2
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of(""));
    // Silence lasts: not even the password brings an answer once byte 3 has come.
    EXPECT_EQ(b.exchange(build_password_bytes()), bytes_of(""));
}

TEST(SimFaults, NoiseBurstGoesToTheHost)
{
    SimBench at_wake = faulty("noise:0:5");
    at_wake.send(build_password_bytes());
    std::vector<uint8_t> got = at_wake.settle();
    // One acknowledgement and five bytes of noise. With 0 the burst comes at the wake-up, behind
    // the AA.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], 0xAA);

    // With 1 the burst is set off by the first byte after the wake-up, the A6, so it is out before
    // the command is complete and answered.
    SimBench later = faulty("noise:1:3");
    later.wake();
    got = later.exchange({0xA6, 0x00});
    ASSERT_EQ(got.size(), 8u);  // three bytes of noise ahead of the answer
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 3, got.end()), VERSION);

    // The same seed makes the same noise.
    SimBench again = faulty("noise:1:3");
    again.wake();
    EXPECT_EQ(again.exchange({0xA6, 0x00}), got);
}

TEST(SimFaults, RefusedBlockIsNotWritten)
{
    // As a page the flash refused: the blocks before it stay written, but
    // page 0, held back until the end, is not.
    SimBench b = faulty("refuse-block:3");
    b.wake();
    std::vector<uint8_t> image(400, 0x33);
    EXPECT_EQ(b.program(image), bytes_of("A9 A9 AB"));
    EXPECT_EQ(b.t.flash()[0], 0xFF);
    EXPECT_EQ(b.t.flash()[128], 0x33);
    EXPECT_EQ(b.t.flash()[255], 0x33);
    EXPECT_EQ(b.t.flash()[256], 0xFF);
    EXPECT_EQ(b.exchange({0xA6, 0x00}), VERSION);  // taking commands again

    SimBench quiet = faulty("refuse-block:1:none");
    quiet.wake();
    EXPECT_EQ(quiet.program(image), bytes_of(""));
    EXPECT_EQ(quiet.t.flash()[0], 0xFF);
}

TEST(SimFaults, RefusedVerify)
{
    SimBench b = faulty("refuse-verify");
    b.wake();
    // A7 comes in place of the AA that would accept the command, so no result of a comparison
    // follows.
    EXPECT_EQ(b.verify({1, 2, 3}), bytes_of("A7"));
    EXPECT_EQ(b.exchange({0xA6, 0x00}), VERSION);
}

TEST(SimFaults, CrcCheckNotImplementedStillTakesItsTwoBytes)
{
    // Were the A6 00 below read as a command, the version answer would follow the A7.
    SimBench b = faulty("not-implemented:6");
    b.wake();
    // CRC bytes that look like a frame must not be taken for one.
    EXPECT_EQ(b.exchange(bytes_of("A6 06 A6 00")), bytes_of("A7"));
}

TEST(SimFaults, ProgramNotImplementedSwallowsItsStream)
{
    SimBench b = faulty("not-implemented:4");
    b.wake();
    std::vector<uint8_t> image(200, 0xA6);  // frames, were it taken as commands
    // The image now starts with A6 05, the command that ends a session. A target that read the
    // stream as commands would leave, which the check of awake() would show.
    image[1] = 0x05;
    EXPECT_EQ(b.program(image), bytes_of("A7"));
    EXPECT_EQ(b.t.flash()[0], 0xFF);
    EXPECT_TRUE(b.t.awake());
    EXPECT_EQ(b.exchange({0xA6, 0x00}), VERSION);
}

TEST(SimFaults, QueryAnswersRefusedMalformedOrMissing)
{
    // Each fault names another command code, so all four can be set at once and none hides
    // another.
    SimBench b = faulty("query-error:2,query-malformed:0,query-silent:1,not-implemented:3");
    b.wake();
    EXPECT_EQ(b.exchange({0xA6, 0x02}), bytes_of("AB"));
    // Malformed means that the closing AA is replaced by 55, while length and data stay right.
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 55"));
    EXPECT_EQ(b.exchange({0xA6, 0x01}), bytes_of(""));
    EXPECT_EQ(b.exchange({0xA6, 0x03}), bytes_of("A7"));
}

TEST(SimFaults, WrongSignature)
{
    SimBench b = faulty("signature:1E9999");
    b.wake();
    EXPECT_EQ(b.exchange({0xA6, 0x02}), bytes_of("A8 04 1E 99 99 AA"));
}

TEST(SimFaults, EverySessionShowsItsFaultsAfresh)
{
    SimBench b = faulty("drop-rx:1");
    for (int session = 0; session < 2; ++session) {
        b.wake();
        EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("")) << session;
        EXPECT_EQ(b.exchange({0xA6, 0x00}), VERSION) << session;
        // A6 05 ends the session. The next wake-up starts the count of bytes again, so the first
        // A6 is lost once more.
        b.exchange({0xA6, 0x05});
    }
}

}  // namespace
