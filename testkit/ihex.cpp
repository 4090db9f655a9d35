/*
 * Turns Intel HEX text into a flash image and back. Reading takes a line at a time: parse_bytes
 * makes it raw bytes, length and checksum are judged before any byte is used, and then the record
 * type decides whether data lands in the image or the base for later addresses moves. Writing goes
 * the other way, with ihex_record forming the records for both the in-memory text and the file.
 * The base address is the one thing carried from record to record, so the order of lines in a file
 * matters.
 */
#include "testkit/ihex.h"

#include <cstdio>
#include <fstream>

namespace {

// Gives -1 for a character that is no hex digit, which parse_bytes takes as the sign to refuse the
// line.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two digits make one byte, so "1F" gives 1 * 16 + 15 = 31. On a bad digit `out` keeps the bytes
// before it, so it may be used only after true.
bool parse_bytes(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

bool read_hex_file(const std::string& path, uint32_t limit, HexImage& image, std::string& error, unsigned long* dropped)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    // Reset after the open has succeeded: a path that cannot be opened leaves the caller's image
    // as it was, while a later failure leaves it partly filled.
    image = HexImage{};
    if (dropped) *dropped = 0;
    image.bytes.assign(limit, 0xFF);
    image.written.assign(limit, false);

    uint32_t base = 0;
    std::string line;
    std::vector<uint8_t> rec;
    // Blank lines are counted too, so the number in a message is the line's place in the file.
    for (int number = 1; std::getline(in, line); number++) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        auto fail = [&](const char* what) {
            error = path + ":" + std::to_string(number) + ": " + what;
            return false;
        };
        if (line[0] != ':' || !parse_bytes(line.substr(1), rec) || rec.size() < 5)
            return fail("not an Intel HEX record");
        // The five extra bytes are count, two of address, type and checksum: a record of 16 data
        // bytes has 21. This check also keeps the reads of rec[4 + i] below inside the vector.
        if (rec.size() != rec[0] + 5u) return fail("record length does not match its count");
        uint8_t sum = 0;
        for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) return fail("checksum mismatch");
        uint32_t offset = (rec[1] << 8) | rec[2];
        switch (rec[3]) {
        case 0x00:
            for (unsigned i = 0; i < rec[0]; i++) {
                uint32_t a = base + offset + i;
                if (a >= limit) {
                    if (!dropped) return fail("data beyond the end of the flash (is --mcu right?)");
                    ++*dropped;
                    continue;
                }
                image.bytes[a] = rec[4 + i];
                image.written[a] = true;
                // any_data is set last because both comparisons need its old value: the first byte
                // must set lowest and highest whatever their initial 0 says.
                if (!image.any_data || a < image.lowest) image.lowest = a;
                if (!image.any_data || a > image.highest) image.highest = a;
                image.any_data = true;
            }
            break;
        case 0x01:
            return true;
        case 0x02:
            if (rec[0] != 2) return fail("bad extended segment address record");
            // Segment 0x1000 gives base 0x10000. The base holds until the next 02 or 04 record
            // replaces it.
            base = ((rec[4] << 8) | rec[5]) << 4;
            break;
        case 0x04:
            if (rec[0] != 2) return fail("bad extended linear address record");
            // The cast comes before the shift so that an upper half of 0x8000 or more does not
            // overflow a signed int.
            base = static_cast<uint32_t>((rec[4] << 8) | rec[5]) << 16;
            break;
        case 0x03:
        case 0x05:
            break;
        default:
            return fail("unknown record type");
        }
    }
    return true;
}

namespace testkit {

std::string ihex_record(uint16_t address, const uint8_t* data, size_t count, uint8_t type)
{
    char field[16];
    std::snprintf(field, sizeof field, ":%02X%04X%02X", unsigned(count & 0xFF), unsigned(address), unsigned(type));
    std::string text = field;
    unsigned sum = unsigned(count) + (address >> 8) + (address & 0xFF) + type;
    for (size_t i = 0; i < count; i++) {
        std::snprintf(field, sizeof field, "%02X", unsigned(data[i]));
        text += field;
        sum += data[i];
    }
    // The checksum brings the sum of all bytes to 0 modulo 256. The end record sums to 1 and gets
    // FF; the outer mask turns 0x100 into 00 when the sum is already 0.
    std::snprintf(field, sizeof field, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return text + field;
}

std::string ihex_data(uint16_t address, const uint8_t* data, size_t size, const char* eol, size_t per_line)
{
    std::string text;
    // The last record takes what is left: 20 bytes at 16 per line give records of 16 and 4.
    // per_line must be above 0, or `at` would not advance.
    for (size_t at = 0; at < size; at += per_line) {
        const size_t count = size - at < per_line ? size - at : per_line;
        text += ihex_record(uint16_t(address + at), data + at, count) + eol;
    }
    return text;
}

std::string ihex_end(const char* eol) { return std::string(":00000001FF") + eol; }

}  // namespace testkit

bool write_hex_file(const std::string& path, const uint8_t* data, uint32_t size, std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = path + ": cannot create";
        return false;
    }
    auto record = [f](uint8_t type, uint16_t address, const uint8_t* bytes, unsigned count) {
        std::fprintf(f, "%s\n", testkit::ihex_record(address, bytes, count, type).c_str());
    };
    for (uint32_t row = 0; row < size; row += 16) {
        // Comes before the test for a blank row, so a bank whose first row is skipped still has
        // its upper address set for the rows after it. At row 0x10000 the two bytes are 00 01.
        if (row > 0 && row % 0x10000 == 0) {
            uint8_t bank[2] = {static_cast<uint8_t>(row >> 24), static_cast<uint8_t>(row >> 16)};
            record(0x04, 0, bank, 2);
        }
        unsigned count = size - row < 16 ? size - row : 16;
        bool blank = true;
        for (unsigned i = 0; i < count; i++) blank = blank && data[row + i] == 0xFF;
        if (!blank) record(0x00, static_cast<uint16_t>(row), data + row, count);
    }
    record(0x01, 0, nullptr, 0);
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    // fclose stands first in the expression so that the file is closed even when the flush has
    // already failed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) error = path + ": write failed";
    return ok;
}
