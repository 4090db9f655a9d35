// The Intel HEX loader, fed small files written to a temporary directory.
#include "image/image.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "results.h"
#include "testkit/ihex.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A well-formed record with its checksum.
std::string rec(unsigned address, const std::string& data, unsigned type = 0, const char* end = "\n")
{
    std::vector<uint8_t> bytes;
    // Two digits make one byte, so data needs an even number of them: "AABB" gives AA and BB,
    // while a lone last digit would become a byte of its own.
    for (size_t i = 0; i < data.size(); i += 2) bytes.push_back(uint8_t(std::stoul(data.substr(i, 2), nullptr, 16)));
    return testkit::ihex_record(uint16_t(address), bytes.data(), bytes.size(), uint8_t(type)) + end;
}

std::string repeat(const std::string& s, int n)
{
    std::string r;
    while (n-- > 0) r += s;
    return r;
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, which a plain char above 7F can be;
    // hence the cast.
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Counts upwards from first and wraps after FF, so that a misplaced byte shows in a comparison.
// bytes_hex(255) runs from 00 to FE, bytes_hex(15, 0x40) from 40 to 4E.
std::string bytes_hex(unsigned count, unsigned first = 0)
{
    std::string s;
    char b[3];
    for (unsigned i = 0; i < count; i++) {
        snprintf(b, sizeof b, "%02X", (first + i) & 0xFF);
        s += b;
    }
    return s;
}

// The count includes the entries "." and ".." and the descriptor opendir itself uses. They are
// there at each call, so only the difference between two counts means something.
int open_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// What one call of load_image left behind, copied out so that a test can look at it after the
// loader's buffer is freed.
struct Loaded {
    int16_t outcome = 0;
    std::vector<uint8_t> image;  // empty when no image was handed over
    uint16_t top = 0;
    std::string out, err;
};

// Gives each test a directory of its own and removes it with all its files afterwards. Tests go
// through load() or load_path(), which capture the console only while the loader runs.
class Loader : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/avrload-hex-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        console_capture(nullptr, nullptr);
        // Disarms an allocation failure that a test has set, so that it cannot strike in the next
        // one.
        mem_fail_after(0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string write(const std::string& content, const std::string& name = "f.hex")
    {
        std::string path = dir + "/" + name;
        // Binary mode and an explicit size bring CR LF, 1A and NUL bytes into the file just as the
        // case spells them. An existing file of that name is replaced.
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }

    Loaded load_path(const std::string& path)
    {
        Loaded r;
        uint8_t* image = nullptr;
        // Counted before the call and compared after it, so a file left open is noticed on the
        // refused and failed paths as well.
        int fds = open_fds();
        console_capture(&r.out, &r.err);
        r.outcome = load_image(path.c_str(), &image, &r.top);
        // The capture holds the addresses of r's strings, so it must end before r leaves this
        // function.
        console_capture(nullptr, nullptr);
        EXPECT_EQ(open_fds(), fds) << "the file was left open";
        // Only these two outcomes hand over an image. The caller then owns it and must give it
        // back with mem_free; for the others the pointer is not touched and r.image stays empty.
        if (r.outcome == LOAD_OK || r.outcome == LOAD_WARNED) {
            r.image.assign(image, image + IMAGE_SIZE);
            mem_free(image);
        }
        return r;
    }

    Loaded load(const std::string& content) { return load_path(write(content)); }
};

// ---- digits -----------------------------------------------------------------

struct DigitCase {
    const char* text;
    uint16_t count;
    uint16_t value;
    // How many of the count digits were not converted: "12/4" with a count of 4 stops at the
    // slash, giving value 12 and 2 left. With "123" and a count of 2 the third digit is not looked
    // at and nothing is left.
    uint16_t left;
};

TEST(ParseHexDigits, ConvertsUntilTheFirstNonDigit)
{
    // The characters from ':' to '?' follow '9' in ASCII and count as A to F, so "1?" is 1F and
    // ":;" is AB. The neighbours '/', '@', 'G' and '`' mark the edges of the accepted ranges, and
    // FF is a negative value where char is signed.
    const DigitCase cases[] = {
        {"1F", 2, 0x1F, 0},     {"1f", 2, 0x1F, 0}, {"aB", 2, 0xAB, 0}, {"FFFF", 4, 0xFFFF, 0},
        {"c0dE", 4, 0xC0DE, 0}, {"1?", 2, 0x1F, 0}, {":;", 2, 0xAB, 0}, {"<=>?", 4, 0xCDEF, 0},
        {"@0", 2, 0, 2},        {"9G", 2, 9, 1},    {"9g", 2, 9, 1},    {"12/4", 4, 0x12, 2},
        {" 1", 2, 0, 2},        {"\xFF", 2, 0, 2},  {"`1", 2, 0, 2},    {"123", 2, 0x12, 0},
    };
    for (const DigitCase& c : cases) {
        // A start value that no case expects: it shows that the result is written even when no
        // digit converts, as with "@0", which gives 0.
        uint16_t value = 0x5555;
        EXPECT_EQ(parse_hex_digits(c.text, &value, c.count), c.left) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ParseHexDigits, StopsAtTheNulWithoutReadingPastIt)
{
    // An exactly sized buffer: a read past the NUL shows under AddressSanitizer.
    std::vector<char> text = {'A', '\0'};
    uint16_t value = 0x5555;
    EXPECT_EQ(parse_hex_digits(text.data(), &value, 4), 3);
    EXPECT_EQ(value, 0xA);
    std::vector<char> empty = {'\0'};
    EXPECT_EQ(parse_hex_digits(empty.data(), &value, 2), 2);
    EXPECT_EQ(value, 0);
}

// ---- one record ---------------------------------------------------------------

TEST_F(Loader, ReadHexRecordResults)
{
    // Five lines, one for each of the first five calls below: the longest data record, a type 01
    // record, a data record without bytes, one that announces 16 bytes (10) but holds two, and a
    // line that is no record. A failed call uses up its line too, so the sixth call meets the end
    // of the file.
    std::string content =
        rec(0x1234, bytes_hex(255)) + rec(0x4321, "", 1) + rec(0x0010, "") + ":10000000AABB\n" + "x\n";
    FILE* f = fopen(write(content).c_str(), "rb");
    uint8_t data[RECORD_DATA_SIZE];
    uint16_t address = 0;

    EXPECT_EQ(read_hex_record(f, &address, data), 255);
    EXPECT_EQ(address, 0x1234);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[254], 254);
    EXPECT_EQ(read_hex_record(f, &address, data), 0);  // type 01: passed over
    EXPECT_EQ(address, 0x4321);                        // the address is read all the same
    EXPECT_EQ(read_hex_record(f, &address, data), 0);  // a data record of no bytes
    EXPECT_EQ(read_hex_record(f, &address, data), RESULT_ERROR);
    EXPECT_EQ(read_hex_record(f, &address, data), RESULT_ERROR);
    EXPECT_EQ(read_hex_record(f, &address, data), RESULT_END_OF_FILE);
    fclose(f);
}

// ---- whole files ----------------------------------------------------------------

struct FileCase {
    // One file and what loading it must give. For a refused file top and bytes are not compared,
    // so those cases carry 0 and an empty map.
    const char* what;
    std::string content;
    int16_t outcome;
    uint16_t top;
    std::map<unsigned, std::string> bytes;  // address -> hex bytes there; all else 0xFF
    const char* warning;                    // part of stderr; nullptr: stderr stays empty
};

const std::string R0 = rec(0x0000, "11");
const std::string R1 = rec(0x0010, "22");
const std::string END = rec(0, "", 1);                               // ":00000001FF\n"
const std::string LONG_RECORD = rec(0x0100, bytes_hex(255), 0, "");  // 521 characters

// The file as a loader takes it in: LF, CR LF or lone CR line ends, text
// behind a checksum, a file cut off while it was written, or without its end
// record.
const FileCase file_cases[] = {
    {"upper- and lower-case digits in every field",
     rec(0x0A0B, "ABCDEF") + lower(rec(0x0C0D, "ABCDEF")) + END,
     LOAD_OK,
     0x0C0F,
     {{0x0A0B, "ABCDEF"}, {0x0C0D, "ABCDEF"}},
     nullptr},
    {"':' to '?' count as digits: a count of 1? is 31 bytes",
     ":1?1:0000" + repeat("0:", 31) + "91\n" + END,
     LOAD_OK,
     0x1A1E,
     {{0x1A00, repeat("0A", 31)}},
     nullptr},
    {"type 01 does not end the load", R0 + END + R1, LOAD_OK, 0x10, {{0, "11"}, {0x10, "22"}}, nullptr},
    {"types 02 and 04 with a zero base are passed over",
     ":020000020000FC\n" + R0 + ":020000040000FA\n" + R1 + END,
     LOAD_OK,
     0x10,
     {{0, "11"}, {0x10, "22"}},
     nullptr},
    {"types 03 and 05 are passed over, whatever follows their checksum",
     ":0400000300001234B3 start\n" + R0 + ":04000005000000CD2A\n" + R1 + END,
     LOAD_OK,
     0x10,
     {{0, "11"}, {0x10, "22"}},
     nullptr},
    {"a wrong checksum refuses the file",
     ":010000001100\n" + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "f.hex: line 1: wrong checksum 00 (EE expected); the file is refused"},
    {"a missing checksum refuses the file",
     R0 + ":020020003344\r\n" + END,
     LOAD_REFUSED,
     0,
     {},
     "f.hex: line 2: data record without a checksum; the file is refused"},
    {"two records on one line refuse the file",
     R0 + rec(0x0010, "22", 0, "") + rec(0x0020, "33") + END,
     LOAD_REFUSED,
     0,
     {},
     "f.hex: line 2: text after the checksum (two records on one line?); the file is refused"},
    {"a record glued behind the end record (cat of a file without its last line end) refuses the file",
     R0 + rec(0, "", 1, "") + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "line 2: text after the checksum (two records on one line?)"},
    {"a record glued behind an extended address refuses the file",
     rec(0, "0000", 4, "") + R0 + END,
     LOAD_REFUSED,
     0,
     {},
     "line 1: text after the checksum"},
    {"text after the checksum past the line buffer refuses the file",
     rec(0, "11", 0, "") + std::string(600, ' ') + "x\n" + END,
     LOAD_REFUSED,
     0,
     {},
     "line 1: text after the checksum (two records on one line?)"},
    {"a NUL behind a checksum hides no record",
     rec(0, "11", 0, "") + std::string("\0", 1) + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "line 1: text after the checksum (two records on one line?)"},
    {"blanks after the checksum are normal", rec(0, "11", 0, " \t\r\n") + END, LOAD_OK, 0, {{0, "11"}}, nullptr},
    {"lone CR line ends (old Mac tools)",
     rec(0, "11", 0, "\r") + rec(0x10, "22", 0, "\r") + rec(0, "", 1, "\r"),
     LOAD_OK,
     0x10,
     {{0, "11"}, {0x10, "22"}},
     nullptr},
    {"CR LF line ends",
     rec(0, "11", 0, "\r\n") + rec(0x10, "22", 0, "\r\n") + rec(0, "", 1, "\r\n"),
     LOAD_OK,
     0x10,
     {{0, "11"}, {0x10, "22"}},
     nullptr},
    {"a last record cut short refuses the file (a file still being written)",
     R0 + R1 + ":10002000AABB",
     LOAD_REFUSED,
     0,
     {},
     "f.hex: line 3: a record cut short at the end of the file (was it still being written?); the file is refused"},
    {"a count longer than the last line refuses the file",
     R0 + ":10001000AABB\n",
     LOAD_REFUSED,
     0,
     {},
     "line 2: a record cut short at the end of the file"},
    {"no end record: loaded, with a warning",
     R0 + R1,
     LOAD_WARNED,
     0x10,
     {{0, "11"}, {0x10, "22"}},
     "f.hex: no end-of-file record (:00000001FF), so the file may be cut off; it is loaded as it is"},
    {"an end record cut short counts as none", R0 + ":00000001", LOAD_WARNED, 0, {{0, "11"}}, "no end-of-file record"},
    {"a blank line with records after it refuses the file",
     R0 + "\n\n" + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "f.hex: line 2: a blank line, and records follow from line 4; the file is refused"},
    {"a line with a leading blank and records after it refuses the file",
     R0 + " " + R1 + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "f.hex: line 2: not a well-formed record, and records follow from line 3; the file is refused"},
    {"a last line of junk is warned about",
     R0 + END + "junk\n",
     LOAD_WARNED,
     0,
     {{0, "11"}},
     "line 3: not a well-formed record; this last line is not loaded"},
    {"a leading-blank line that is the last one is warned about",
     R0 + END + " " + R1,
     LOAD_WARNED,
     0,
     {{0, "11"}},
     "line 3: not a well-formed record; this last line is not loaded"},
    {"blank lines at the end are normal", R0 + END + "\n  \r\n\t\n\r\n", LOAD_OK, 0, {{0, "11"}}, nullptr},
    {"a DOS end-of-file mark at the end is normal", R0 + END + "\x1A", LOAD_OK, 0, {{0, "11"}}, nullptr},
    {"a DOS end-of-file mark right behind the end record is normal",
     R0 + rec(0, "", 1, "\x1A"),
     LOAD_OK,
     0,
     {{0, "11"}},
     nullptr},
    {"binary after a blank line is warned about",
     R0 + END + "\n" + std::string("\0\0", 2),
     LOAD_WARNED,
     0,
     {{0, "11"}},
     "line 3: a blank line ends the loading; what follows from line 4 is no record and is not loaded"},
    {"a UTF-8 byte order mark before the first record refuses the file",
     "\xEF\xBB\xBF" + R0 + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "line 1: not a well-formed record, and records follow from line 2"},
    {"a longest record with CR LF just fits the line buffer",
     LONG_RECORD + "\r\n" + R1 + END,
     LOAD_OK,
     0x01FE,
     {{0x10, "22"}, {0x100, bytes_hex(255)}},
     nullptr},
    {"a longest record with a lone CR",
     LONG_RECORD + "\r" + R1 + END,
     LOAD_OK,
     0x01FE,
     {{0x10, "22"}, {0x100, bytes_hex(255)}},
     nullptr},
    {"text behind a longest record refuses the file",
     LONG_RECORD + "XXXX\n" + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "line 1: text after the checksum"},
    {"a junk line over 523 characters with records after it refuses the file",
     std::string(600, 'x') + "\n" + R1 + END,
     LOAD_REFUSED,
     0,
     {},
     "line 1: not a well-formed record, and records follow from line 2"},
    {"white space making a line over 523 characters is normal",
     rec(0, "11", 0, "") + std::string(600, ' ') + "\r\n" + R1 + END,
     LOAD_OK,
     0x10,
     {{0, "11"}, {0x10, "22"}},
     nullptr},
    {"the last line needs no line end",
     R0 + rec(0x0010, "22") + rec(0, "", 1, ""),
     LOAD_OK,
     0x10,
     {{0, "11"}, {0x10, "22"}},
     nullptr},
    // One erased byte and the end pair would erase the page at 0000.
    {"an empty file is refused", "", LOAD_REFUSED, 0, {}, "f.hex: holds no data to program; the file is refused"},
    {"a file of other record types only is refused",
     ":020000040000FA\n" + END,
     LOAD_REFUSED,
     0,
     {},
     "f.hex: holds no data to program"},
    {"a file with a leading blank line only is refused",
     "\n" + R0 + END,
     LOAD_REFUSED,
     0,
     {},
     "line 1: a blank line, and records follow from line 2"},
    {"data only at a high address", rec(0xF000, "0102") + END, LOAD_OK, 0xF001, {{0xF000, "0102"}}, nullptr},
    {"later records overwrite; top is the greatest last address",
     rec(0x100, "11223344") + rec(0x102, "AABBCCDD") + rec(0, "55") + END,
     LOAD_OK,
     0x105,
     {{0, "55"}, {0x100, "1122AABBCCDD"}},
     nullptr},
    {"a record past FFFE keeps the bytes that fit",
     R0 + rec(0xFFFC, "01020304") + END,
     LOAD_WARNED,
     0xFFFE,
     {{0, "11"}, {0xFFFC, "010203"}},
     "f.hex: line 2: record FFFC-FFFF reaches past FFFE; its last 1 byte"},
    {"a record running past FFFF does not wrap to 0000",
     rec(0xFFF0, bytes_hex(0x20, 0x40)) + END,
     LOAD_WARNED,
     0xFFFE,
     {{0xFFF0, bytes_hex(15, 0x40)}},
     "record FFF0-1000F reaches past FFFE; its last 17 byte"},
    {"a record at FFFF alone places nothing and is refused",
     rec(0xFFFF, "01") + END,
     LOAD_REFUSED,
     0,
     {},
     "f.hex: holds no data to program"},
};

TEST_F(Loader, Files)
{
    for (const FileCase& c : file_cases) {
        SCOPED_TRACE(c.what);
        Loaded r = load(c.content);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.out, "");
        // A case without a warning demands an empty stderr, so a message nobody expected fails the
        // test as well.
        if (c.warning)
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
        if (c.outcome == LOAD_REFUSED) {
            EXPECT_TRUE(r.image.empty()) << "a refused file holds no image";
            continue;
        }
        // Fatal, unlike the checks around it, because the loop below indexes the image up to
        // IMAGE_SIZE.
        ASSERT_EQ(r.image.size(), size_t(IMAGE_SIZE));
        EXPECT_EQ(r.top, c.top);
        // Starts as erased flash and gets only the bytes the case lists, so a byte the loader puts
        // anywhere else shows up too. Two digits make one byte, hence i / 2: "AABB" at 0010 fills
        // 0010 and 0011.
        std::vector<uint8_t> expected(IMAGE_SIZE, 0xFF);
        for (const auto& [address, hex] : c.bytes)
            for (size_t i = 0; i < hex.size(); i += 2)
                expected[address + i / 2] = uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16));
        for (unsigned a = 0; a < IMAGE_SIZE; a++)
            if (r.image[a] != expected[a]) {
                ADD_FAILURE() << "first difference at " << std::hex << a << ": " << int(r.image[a]);
                // One difference is enough; a shifted image would otherwise report thousands.
                break;
            }
    }
}

TEST_F(Loader, WarningsAreWholeLinesOnStderr)
{
    Loaded r = load(":010000001100\n" + END);
    EXPECT_EQ(r.err, "avrload: " + dir +
                         "/f.hex: line 1: wrong checksum 00 (EE expected); "
                         "the file is refused, nothing of it is sent\n");
}

TEST_F(Loader, TheFirstBadChecksumRefusesTheFile)
{
    std::string content = R0;
    for (unsigned i = 0; i < 6; i++) content += ":01000000" + bytes_hex(1, i) + "00\n";
    Loaded r = load(content);
    EXPECT_EQ(r.outcome, LOAD_REFUSED);
    EXPECT_NE(r.err.find("line 2:"), std::string::npos);
    EXPECT_EQ(r.err.find("line 3:"), std::string::npos) << "one message is enough: " << r.err;
}

// ---- refused files ------------------------------------------------------------------

TEST_F(Loader, NonzeroExtendedAddressIsRefused)
{
    const struct {
        std::string content;
        const char* message;
    } cases[] = {
        {R0 + ":020000040001F9\n" + R1,
         "f.hex: line 2: data above 64 KiB (extended address 0x10000): avrload programs parts up to 64 KiB"},
        {R0 + R1 + ":020000021000EC\n" + R1, "f.hex: line 3: data above 64 KiB (extended address 0x10000)"},
        {R0 + ":020000040081" + "79\n" + R1,
         "f.hex: line 2: EEPROM data (extended address 0x0081, the .eeprom section of an ELF file): not flash; "
         "make the HEX file without it: avr-objcopy -R .eeprom"},
        {R0 + ":020000040082" + "78\n" + R1, "fuse settings (extended address 0x0082, the .fuse section"},
        {":020000020001FB\n" + R0, "f.hex: line 1: extended segment address 0001 is not supported"},
        {":0200000400\n" + R0, "f.hex: line 1: extended linear address record without a readable address"},
    };
    for (const auto& c : cases) {
        Loaded r = load(c.content + END);
        EXPECT_EQ(r.outcome, LOAD_REFUSED);
        EXPECT_TRUE(r.image.empty());
        EXPECT_EQ(r.out, "");  // the refusal replaces the transfer line, on stderr
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the file is refused"), std::string::npos) << r.err;
    }
}

TEST_F(Loader, MissingFile)
{
    Loaded r = load_path(dir + "/none.hex");
    EXPECT_EQ(r.outcome, LOAD_FAILED);
    // The short message goes to stdout and the system's reason to stderr; both are checked, each
    // on its own stream.
    EXPECT_EQ(r.out, "File " + dir + "/none.hex open failed !\n");
    EXPECT_NE(r.err.find("none.hex: No such file or directory"), std::string::npos) << r.err;
}

TEST_F(Loader, NameIsUsedUnchanged)
{
    std::string path = write(R1 + END, "a,b .hex");
    Loaded r = load_path(path);
    EXPECT_EQ(r.outcome, LOAD_OK);
    EXPECT_EQ(r.top, 0x10);
}

TEST_F(Loader, AllocationFailureWinsOverAMissingFile)
{
    // Both faults are present at once, and the output must name only the allocation. The empty
    // stderr shows that the missing file was not reported as well.
    mem_fail_after(1);
    Loaded r = load_path(dir + "/none.hex");
    EXPECT_EQ(r.outcome, LOAD_FAILED);
    EXPECT_EQ(r.out, "Memory allocation error !\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Loader, OnlyRegularFilesAreRead)
{
    // Nobody writes to this pipe, so a plain blocking open for reading would wait forever and hang
    // the test.
    std::string fifo = dir + "/pipe.hex";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {dir, "is a directory"},
        {"/dev/zero", "/dev/zero: is not a regular file"},
        {fifo, "pipe.hex: is not a regular file"},  // and opening it does not block
    };
    for (const auto& c : cases) {
        Loaded r = load_path(c.path);
        EXPECT_EQ(r.outcome, LOAD_FAILED);
        EXPECT_EQ(r.out, "File " + c.path + " open failed !\n");
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
}

TEST_F(Loader, ReadErrorRefusesTheFile)
{
    // A regular file whose first read fails: offset 0 of a process's memory
    // is never mapped.
    Loaded r = load_path("/proc/self/mem");
    // Refused and not failed: the file did open, and the error came with the first read. That is
    // also why stdout lacks the "open failed" line.
    EXPECT_EQ(r.outcome, LOAD_REFUSED);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("/proc/self/mem: line 1: read error; the file is refused"), std::string::npos) << r.err;
}

}  // namespace
