// The Intel HEX loader on arbitrary file contents.
//
// The input is the file. load_image reads it by name (a memfd), and
// read_hex_record is also run over it directly through a memory FILE. Both
// are held to a plain re-reading of the format: the same image byte for
// byte, the same top_address (never above 0xFFFE), a refusal exactly for the
// files that would be sent in part or wrongly (data above 64 KB, a bad or
// missing checksum, text behind the checksum of a record the loader reads, a
// record after a line that stopped the loading, a record cut short at the
// end, no data byte at all), and a warning exactly when something after the
// data was left out, data lie past 0xFFFE, or the end record is missing.
#include "fuzz_support.h"

#include "image/image.h"
#include "platform/platform.h"
#include "results.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A hex digit as the reader counts them: '0'-'9', 'A'-'F', 'a'-'f', and
// ':'-'?' as 10-15 (they follow '9' in ASCII); -1 for anything else.
int digit(uint8_t c)
{
    if (c >= '0' && c <= '?') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// n digits at text (a NUL-terminated piece), or -1.
int number(const char* text, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const int d = digit(uint8_t(text[i]));
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The file cut as the line read cuts it: through LF, CR LF or a lone CR, or
// at 523 bytes (a CR that would take the last place waits for the next
// piece, so that CR LF stays together). The loader reads a NUL as 0x01.
std::vector<std::string> pieces_of(const uint8_t* data, size_t size)
{
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < size) {
        std::string p;
        while (i < size && p.size() < HEX_LINE_SIZE - 1) {
            const char c = data[i] ? char(data[i]) : '\x01';
            if (c == '\r' && p.size() == HEX_LINE_SIZE - 2) break;
            p += c;
            ++i;
            if (c == '\n') break;
            if (c != '\r') continue;
            if (i < size && data[i] == '\n') {
                p += '\n';
                ++i;
            }
            break;
        }
        pieces.push_back(p);
    }
    return pieces;
}

bool ends_line(const std::string& piece) { return piece.back() == '\n' || piece.back() == '\r'; }

// Text as a C string holds only white space (or nothing).
bool blank_text(const char* p)
{
    for (; *p; ++p)
        if (!strchr(" \t\r\n\v\f\x1A", *p)) return false;
    return true;
}

bool blank(const std::string& piece) { return blank_text(piece.c_str()); }

// What the loader takes for a record line when it looks on past a stop.
bool record_like(const std::string& piece)
{
    const char* p = piece.c_str();
    while (*p && strchr(" \t\r\n\v\f\x1A", *p)) ++p;
    return *p == ':';
}

struct Reference {
    std::vector<uint8_t> image = std::vector<uint8_t>(IMAGE_SIZE, 0xFF);
    uint32_t top = 0;
    bool refused = false;
    bool warned = false;
};

Reference read_reference(const uint8_t* data, size_t size)
{
    Reference r;
    const std::vector<std::string> pieces = pieces_of(data, size);
    size_t placed = 0;
    bool end_seen = false;
    bool tail_checked = false;  // only blanks may continue this line
    size_t i = 0;
    for (; i < pieces.size(); ++i) {
        const char* p = pieces[i].c_str();
        if (i > 0 && !ends_line(pieces[i - 1])) {
            // The rest of a line longer than the buffer.
            if (tail_checked && !blank(pieces[i])) {
                r.refused = true;
                return r;
            }
            continue;
        }
        if (p[0] != ':') break;
        // Field by field: a field is only looked at when the ones before it
        // were all digits, so nothing past the piece's end is read.
        const int count = number(p + 1, 2);
        if (count < 0) break;
        const int address = number(p + 3, 4);
        if (address < 0) break;
        const int type = number(p + 7, 2);
        if (type < 0) break;
        std::vector<int> bytes;
        for (int k = 0; k < count; ++k) {
            const int b = number(p + 9 + 2 * k, 2);
            if (b < 0 && type == 0) goto malformed;
            bytes.push_back(b);
            if (b < 0) break;  // the rest of the line is not read
        }
        if (type == 2 || type == 4) {
            // Only a zero base is harmless; another one, or one that cannot
            // be read, would place the data after it wrongly.
            for (int b : bytes)
                if (b != 0) {
                    r.refused = true;
                    return r;
                }
        }
        if (type == 0 && count > 0) {
            unsigned sum = unsigned(count + (address >> 8) + (address & 0xFF));
            for (int b : bytes) sum += unsigned(b);
            if (number(p + 9 + 2 * count, 2) != int((0x100 - (sum & 0xFF)) & 0xFF)) {
                r.refused = true;
                return r;
            }
        }
        // Behind the checksum of a data, end or extended address record
        // only blanks may follow: anything else is a record whose line end
        // was lost. Other types are passed over whatever they hold.
        tail_checked = false;
        if (type == 0 || type == 1 || type == 2 || type == 4) {
            bool readable = true;
            for (int k = 0; k <= count && readable; ++k) readable = number(p + 9 + 2 * k, 2) >= 0;
            if (readable) {
                tail_checked = true;
                if (type == 1) end_seen = true;
                if (!blank_text(p + 9 + 2 * count + 2)) {
                    r.refused = true;
                    return r;
                }
            }
        }
        if (type != 0 || count == 0) continue;
        for (int k = 0; k < count; ++k) {
            const uint32_t at = uint32_t(address + k);
            if (at > IMAGE_SIZE - 1) {
                r.warned = true;
                break;
            }
            r.image[at] = uint8_t(bytes[size_t(k)]);
            ++placed;
            if (at > r.top) r.top = at;
        }
    }
malformed:
    if (i < pieces.size()) {
        // Loading stopped at pieces[i]. A piece after it that reads as a
        // record would be left out: the file is refused, and so is a record
        // cut short there. Anything else that is not white space is warned
        // about.
        bool junk = false;
        for (size_t k = i + 1; k < pieces.size(); ++k) {
            if (record_like(pieces[k])) {
                r.refused = true;
                return r;
            }
            junk = junk || !blank(pieces[k]);
        }
        if (!blank(pieces[i])) {
            if (pieces[i][0] == ':') {
                r.refused = true;
                return r;
            }
            junk = true;
        }
        if (junk) r.warned = true;
    }
    if (placed == 0) r.refused = true;
    if (!end_seen) r.warned = true;
    return r;
}

// read_hex_record through a memory FILE: results in range, data as the
// reference reads them.
void check_records(const uint8_t* data, size_t size)
{
    if (size == 0) return;  // fmemopen refuses an empty buffer
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    FUZZ_CHECK(f, "fmemopen failed");
    const std::vector<std::string> pieces = pieces_of(data, size);
    uint8_t record[RECORD_DATA_SIZE];
    for (size_t i = 0;; ++i) {
        uint16_t address = 0;
        const int16_t n = read_hex_record(f, &address, record);
        FUZZ_CHECK(n >= RESULT_ERROR && n <= 255, "read_hex_record returned %d", int(n));
        if (n == RESULT_END_OF_FILE) {
            FUZZ_CHECK(i == pieces.size(), "end of file after %zu of %zu lines", i, pieces.size());
            break;
        }
        FUZZ_CHECK(i < pieces.size(), "a record after the end of the file");
        const char* p = pieces[i].c_str();
        if (n > 0) {
            FUZZ_CHECK(number(p + 1, 2) == n && number(p + 7, 2) == 0, "line %zu is no data record of %d bytes", i + 1,
                       int(n));
            FUZZ_CHECK(number(p + 3, 4) == address, "line %zu: address %04X", i + 1, unsigned(address));
            for (int k = 0; k < n; ++k)
                FUZZ_CHECK(number(p + 9 + 2 * k, 2) == record[k], "line %zu: byte %d", i + 1, k);
        }
    }
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string out, err;
    fuzz_host_reset(&out, &err);

    check_records(data, size);

    const char* name = fuzz_file_with(data, size);
    uint8_t* image = nullptr;
    uint16_t top = 0xABCD;
    const int16_t outcome = load_image(name, &image, &top);
    const Reference r = read_reference(data, size);

    FUZZ_CHECK(outcome == LOAD_OK || outcome == LOAD_WARNED || outcome == LOAD_REFUSED, "load_image returned %d",
               int(outcome));
    if (r.refused) {
        FUZZ_CHECK(outcome == LOAD_REFUSED, "a file that would be sent in part or wrongly was not refused");
        FUZZ_CHECK(image == nullptr, "a refused file left an image");
        FUZZ_CHECK(err.find("the file is refused, nothing of it is sent") != std::string::npos,
                   "refused without saying so: %s", err.c_str());
        return 0;
    }
    FUZZ_CHECK(outcome != LOAD_REFUSED, "a loadable file was refused: %s", err.c_str());
    FUZZ_CHECK(image != nullptr, "no image");
    FUZZ_CHECK(top <= IMAGE_SIZE - 1, "top_address %04X", unsigned(top));
    FUZZ_CHECK(top == r.top, "top_address %04X, the file gives %04X", unsigned(top), unsigned(r.top));
    if (memcmp(image, r.image.data(), IMAGE_SIZE) != 0)
        for (uint32_t a = 0; a < IMAGE_SIZE; ++a)
            FUZZ_CHECK(image[a] == r.image[a], "image byte %04X is %02X, the file gives %02X", unsigned(a), image[a],
                       r.image[a]);
    FUZZ_CHECK((outcome == LOAD_WARNED) == r.warned, "outcome %s, but the file %s doubtful",
               outcome == LOAD_WARNED ? "warned" : "ok", r.warned ? "is" : "is not");
    FUZZ_CHECK(out.empty(), "console text on a load that opened the file: %s", out.c_str());
    mem_free(image);
    return 0;
}
