// A HEX file is sent whole or not at all: one table of files, each looked at
// on the wire. A broken file is refused before the port is opened; one that
// does not fit the target, or a target that did not tell its sizes, is
// refused after the queries, and not a byte follows them; one that loads is
// programmed as its image, warning or not, and the status is 0 either way.
#include "eco/bootloader_peer.h"
#include "harness.h"

#include "image/image.h"
#include "results.h"

#include <unistd.h>

#include <fstream>

namespace {

class RefusedFile : public HostTest {
protected:
    std::string file(const std::string& content, const char* suffix = ".hex")
    {
        path_ = ::testing::TempDir() + std::to_string(getpid()) + "_refused" + suffix;
        std::ofstream(path_, std::ios::binary) << content;
        return path_;
    }
    void TearDown() override
    {
        if (!path_.empty()) unlink(path_.c_str());
        HostTest::TearDown();
    }
    std::string path_;
};

const std::string R0 = ":0100000011EE\n";  // 11 at 0000
const std::string R1 = ":0100100022CD\n";  // 22 at 0010
const std::string END = ":00000001FF\n";

// What the host sends up to and including the flash-size query.
std::string through_queries(const std::vector<uint8_t>& sent)
{
    const std::vector<uint8_t> last = {0xA6, 0x03};
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        if (sent[i] == last[0] && sent[i + 1] == last[1]) return hex_text({sent.begin(), sent.begin() + i + 2});
    return "";
}

bool holds(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& frame)
{
    return std::search(sent.begin(), sent.end(), frame.begin(), frame.end()) != sent.end();
}

enum Fate {
    REFUSED_AT_ONCE,        // before the port is opened: not a byte on the wire
    REFUSED_AFTER_QUERIES,  // the target's sizes decide: not a byte after the queries
    LOADED                  // programmed as its image, status 0
};

struct WireCase {
    WireCase(const char* what, std::string content, Fate fate, const char* said, std::vector<uint8_t> image = {},
             const char* suffix = ".hex")
        : what(what), content(std::move(content)), fate(fate), said(said), image(std::move(image)), suffix(suffix)
    {}
    const char* what;
    std::string content;
    Fate fate;
    const char* said;            // on stderr; nullptr: stderr stays empty
    std::vector<uint8_t> image;  // LOADED: what the program stream writes, from 0000
    const char* suffix;
};

std::vector<uint8_t> image_of(std::initializer_list<std::pair<unsigned, uint8_t>> bytes)
{
    std::vector<uint8_t> image;
    for (const auto& [address, value] : bytes) {
        if (image.size() <= address) image.resize(address + 1, 0xFF);
        image[address] = value;
    }
    return image;
}

const std::vector<uint8_t> both = image_of({{0x00, 0x11}, {0x10, 0x22}});

const WireCase wire_cases[] = {
    // The files of users' reports.
    {"two records on one line (a lost line end)", ":0100000011EE:0100100022CD\n" + END, REFUSED_AT_ONCE,
     "line 1: text after the checksum (two records on one line?)"},
    {"cat of a file without its last line end and another", R0 + ":00000001FF" + R1 + END, REFUSED_AT_ONCE,
     "line 2: text after the checksum (two records on one line?)"},
    {"lone CR line ends (old Mac tools)", ":0100000011EE\r:0100100022CD\r:00000001FF\r", LOADED, nullptr, both},
    {"cut in the middle of its last line (still being written)", R0 + ":0100100022", REFUSED_AT_ONCE,
     "line 2: data record without a checksum"},
    {"cut in the middle of a record's header", R0 + R1 + ":0100", REFUSED_AT_ONCE,
     "line 3: a record cut short at the end of the file (was it still being written?)"},
    // Loaded, with or without a word: the status stays 0.
    {"no end record", R0 + R1, LOADED, "no end-of-file record (:00000001FF), so the file may be cut off", both},
    {"a last line of junk", R0 + R1 + END + "made by hand\n", LOADED,
     "line 4: not a well-formed record; this last line is not loaded", both},
    {"blank lines and a DOS end mark after the data", R0 + R1 + END + "\r\n\n\x1A", LOADED, nullptr, both},
    {"CR LF line ends", ":0100000011EE\r\n:0100100022CD\r\n:00000001FF\r\n", LOADED, nullptr, both},
    // Refused with a message a user can act on.
    {"data above 64 KiB", ":020000040001F9\n" + R0 + END, REFUSED_AT_ONCE,
     "line 1: data above 64 KiB (extended address 0x10000): avrload programs parts up to 64 KiB"},
    {"the EEPROM section of an ELF file",
     R0 +
         ":020000040081"
         "79\n" +
         R1 + END,
     REFUSED_AT_ONCE,
     "line 2: EEPROM data (extended address 0x0081, the .eeprom section of an ELF file): not flash; make the HEX "
     "file without it: avr-objcopy -R .eeprom"},
    {"an .eep file", R0 + END, REFUSED_AT_ONCE, "EEPROM data: not flash; the file is refused", {}, ".eep"},
    {"a bootloader image (all of it above the 7168 bytes offered)",
     ":011C000033B0\n:011FFF0044"
     "9D\n" +
         END,
     REFUSED_AFTER_QUERIES,
     "all of its data lie at 1C00-1FFF, in the boot section above the 7168 bytes the bootloader offers: this "
     "looks like a bootloader image: it goes on with an ISP programmer; nothing is sent"},
    {"an application that reaches into the boot section", R0 + ":011C000033B0\n" + END, REFUSED_AFTER_QUERIES,
     "the image reaches address 1C00, beyond the 7168 bytes (0000-1BFF) the bootloader offers"},
    {"the last byte offered", R0 + ":011BFF0022C3\n" + END, LOADED, nullptr,
     image_of({{0x0000, 0x11}, {0x1BFF, 0x22}})},
    // Broken files.
    {"empty", "", REFUSED_AT_ONCE, "holds no data to program"},
    {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + R0, REFUSED_AT_ONCE, "holds no data to program"},
    {"a leading blank", " " + R0, REFUSED_AT_ONCE, "holds no data to program"},
    {"only an end record", END, REFUSED_AT_ONCE, "holds no data to program"},
    {"random bytes", std::string("\x01\x7F\xFEzz\n", 6), REFUSED_AT_ONCE, "holds no data to program"},
    {"a bad line in the middle", R0 + "garbage\n" + R1 + END, REFUSED_AT_ONCE,
     "line 2: not a well-formed record, and records follow"},
    {"a blank line in the middle", R0 + "\n" + R1 + END, REFUSED_AT_ONCE, "line 2: a blank line, and records follow"},
    {"a wrong checksum", R0 + ":0100100022CC\n" + END, REFUSED_AT_ONCE, "line 2: wrong checksum CC (CD expected)"},
};

TEST_F(RefusedFile, HexFilesOnTheWire)
{
    for (const WireCase& c : wire_cases) {
        for (const char* letter : {"/P", "/V"}) {
            const bool program = letter[1] == 'P';
            SCOPED_TRACE(std::string(c.what) + ", " + letter);
            // Only programming refuses what the flash offered cannot take,
            // and a name that says EEPROM.
            Fate fate = c.fate;
            if (!program && fate == REFUSED_AFTER_QUERIES) fate = LOADED;
            if (!program && std::string(c.suffix) == ".eep") fate = LOADED;
            SetUp();
            ScriptPeer& line = peer();
            BootloaderPeer target(line);
            args({letter + file(c.content, c.suffix)});
            const int status = run();
            const std::vector<uint8_t> sent = line.sent_bytes();
            if (!c.said) {
                EXPECT_EQ(err, "");
            } else if (fate == c.fate) {
                EXPECT_NE(err.find(c.said), std::string::npos) << err;
            }
            switch (fate) {
            case REFUSED_AT_ONCE:
                EXPECT_EQ(status, EXIT_INPUT);
                EXPECT_EQ(out, "") << "nothing is opened";
                EXPECT_NE(err.find("the file is refused, nothing of it is sent"), std::string::npos) << err;
                EXPECT_TRUE(sent.empty()) << hex_text(sent);
                break;
            case REFUSED_AFTER_QUERIES:
                EXPECT_EQ(status, EXIT_INPUT);
                EXPECT_EQ(hex_text(sent), through_queries(sent)) << "a byte after the queries";
                EXPECT_EQ(out.find("Program "), std::string::npos) << out;
                break;
            case LOADED:
                EXPECT_EQ(status, EXIT_OK) << out << err;
                EXPECT_NE(out.find(" successful\n"), std::string::npos) << out;
                if (program && !c.image.empty()) {
                    EXPECT_EQ(hex_text(target.flash), hex_text(c.image));
                }
                break;
            }
            TearDown();
        }
    }
}

// A file that cannot be opened is named at once, before the port line; at
// its turn the console says so, and nothing of it goes out. The flash is not
// changed: status 2.
TEST_F(RefusedFile, AFileThatCannotBeOpenedIsNamedBeforeThePortLine)
{
    const std::string missing = ::testing::TempDir() + "nope.hex";
    ScriptPeer& line = peer();
    BootloaderPeer target(line);
    args({"/P" + missing});
    EXPECT_EQ(run(), EXIT_INPUT);
    EXPECT_EQ(err, "avrload: " + missing +
                       ": cannot be opened (No such file or directory); nothing of it will be "
                       "sent\n");
    EXPECT_EQ(out.rfind("COM 1 at 115200 Baud:  ", 0), 0u) << out;
    EXPECT_NE(out.find("Size available: 7168 Byte\nFile " + missing + " open failed !\nCRC: o.k.\n"), std::string::npos)
        << out;
    EXPECT_FALSE(holds(line.sent_bytes(), {0xA6, 0x04})) << hex_text(line.sent_bytes());
}

// Every file is read once, before the port is opened: what is written to it
// afterwards, or a file that appears later, is not read.
TEST_F(RefusedFile, AFileIsReadOnceBeforeThePort)
{
    const std::string late = ::testing::TempDir() + std::to_string(getpid()) + "_late.hex";
    const std::string changed = file(R0 + END);
    unlink(late.c_str());
    ScriptPeer& line = peer();
    BootloaderPeer target(line);
    bool written = false;
    target.heard_byte = [&](uint8_t) {
        if (written) return;
        written = true;  // the first byte on the wire: the port is open
        std::ofstream(late) << R0 + END;
        std::ofstream(changed) << R1 + END;
    };
    args({"/P" + late, "/V" + changed});
    EXPECT_EQ(run(), EXIT_INPUT) << out << err;
    unlink(late.c_str());
    EXPECT_NE(out.find("File " + late + " open failed !\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Verify " + changed + ": 0000 - 0000"), std::string::npos) << out;
    EXPECT_FALSE(holds(line.sent_bytes(), {0xA6, 0x04})) << "the late file was programmed";
}

// The bootloader did not tell its sizes: the device, and nothing is sent.
TEST_F(RefusedFile, ATargetThatDidNotTellItsSizesEndsWith3)
{
    const struct {
        const char* what;
        const char* letter;
        int silent_query;
        const char* said;
    } cases[] = {
        {"no block size", "/P", 1, "the bootloader did not tell its block size"},
        {"no flash size", "/V", 3, "the bootloader did not tell its flash size"},
    };
    for (const auto& c : cases) {
        SetUp();
        ScriptPeer& line = peer();
        BootloaderPeer target(line);
        target.unanswered = c.silent_query;
        args({c.letter + file(R0 + END)});
        EXPECT_EQ(run(), EXIT_DEVICE) << c.what;
        const std::vector<uint8_t> sent = line.sent_bytes();
        EXPECT_NE(err.find(c.said), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(hex_text(sent), through_queries(sent)) << c.what << ": a byte after the queries";
        TearDown();
    }
}

}  // namespace
