/*
 * Turns a flash image held in memory into Intel HEX text or raw bytes on disk, and back. The file
 * name alone picks the format, for saving and loading alike. Saving builds the complete output
 * first and then replaces the target file by a rename. Loading reads the whole file into memory
 * and changes the caller's flash only once the content has been accepted, so a failed load leaves
 * it as it was.
 */
#include "flash_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace sim {

namespace {

void hex_record(std::string* out, uint8_t type, uint16_t address, const uint8_t* data, size_t size)
{
    char text[16];
    // The checksum runs over count, both address bytes, type and data, modulo 256.
    uint8_t sum = static_cast<uint8_t>(size + (address >> 8) + (address & 0xFF) + type);
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(size), address, type);
    *out += text;
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        *out += text;
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    // The two's complement makes all bytes of a record add up to 0. The end record sums to 01, so
    // it closes with FF: ":00000001FF".
    std::snprintf(text, sizeof text, "%02X\n", static_cast<uint8_t>(-sum));
    *out += text;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Writes records into flash as they come, so after a failure flash may already hold the earlier
// ones; flash_load passes a copy for that reason.
bool parse_hex_text(const std::string& text, std::vector<uint8_t>* flash, std::string* error)
{
    std::istringstream lines(text);
    std::string line;
    uint32_t upper = 0;
    for (int number = 1; std::getline(lines, line); ++number) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        std::string where = "line " + std::to_string(number) + ": ";
        std::vector<uint8_t> bytes;
        // The shortest record is the colon and five bytes (count, two address, type, checksum), 11
        // characters; whole bytes after the colon make the length odd.
        bool ok = line[0] == ':' && line.size() % 2 == 1 && line.size() >= 11;
        for (size_t i = 1; ok && i + 1 < line.size(); i += 2) {
            int high = hex_digit(line[i]), low = hex_digit(line[i + 1]);
            ok = high >= 0 && low >= 0;
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        // The count byte covers the data only: 16 data bytes make 21 in all.
        if (!ok || bytes.size() != bytes[0] + 5u) {
            *error = where + "not an Intel HEX record";
            return false;
        }
        uint8_t sum = 0;
        for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) {
            *error = where + "checksum does not match";
            return false;
        }
        uint32_t address = upper + (bytes[1] << 8 | bytes[2]);
        switch (bytes[3]) {
        case 0x00:
            if (address + bytes[0] > flash->size()) {
                *error = where + "data beyond the end of the flash";
                return false;
            }
            std::memcpy(flash->data() + address, bytes.data() + 4, bytes[0]);
            break;
        case 0x01:
            // Whatever follows the end record is not looked at.
            return true;
        case 0x02:
            // A segment base counts in units of 16: 0x1000 gives 0x10000.
            upper = (bytes[4] << 8 | bytes[5]) * 16u;
            break;
        case 0x04:
            upper = (bytes[4] << 8 | bytes[5]) << 16;
            break;
        default:
            break;  // start addresses mean nothing to a flash
        }
    }
    return true;
}

}  // namespace

bool flash_file_is_binary(const std::string& path)
{
    return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".bin") == 0;
}

std::string flash_hex_text(const std::vector<uint8_t>& flash)
{
    std::string out;
    uint32_t upper = 0;
    for (size_t at = 0; at < flash.size(); at += 16) {
        size_t size = std::min<size_t>(16, flash.size() - at);
        bool erased = true;
        for (size_t i = 0; i < size; ++i) erased = erased && flash[at + i] == 0xFF;
        // Skipped lines leave no trace in the file, so loading it keeps what the flash already
        // held there.
        if (erased) continue;
        // Compared only for lines that are written, so an erased 64 KB stretch gets no address
        // record. At 0x10000 upper becomes 1 and the segment bytes are 00 01.
        if ((at >> 16) != upper) {
            upper = static_cast<uint32_t>(at >> 16);
            uint8_t segment[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            hex_record(&out, 0x04, 0, segment, 2);
        }
        // The cast keeps the offset within 64 KB: 0x10010 becomes 0x0010.
        hex_record(&out, 0x00, static_cast<uint16_t>(at), flash.data() + at, size);
    }
    hex_record(&out, 0x01, 0, nullptr, 0);
    return out;
}

bool flash_save(const std::string& path, const std::vector<uint8_t>& flash, std::string* error)
{
    // Must outlive the write, since data points into it for HEX.
    std::string text;
    if (!flash_file_is_binary(path)) text = flash_hex_text(flash);
    const char* data = flash_file_is_binary(path) ? reinterpret_cast<const char*>(flash.data()) : text.data();
    size_t size = flash_file_is_binary(path) ? flash.size() : text.size();

    // Written beside the target and renamed over it, so that a reader never
    // sees half a file.
    std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        *error = temporary + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(data, 1, size, file) == size;
    // Kept at once, because fclose and remove may overwrite errno.
    int saved_errno = errno;
    // Buffered bytes may reach the disk only here, so a full disk can first show up now.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        std::remove(temporary.c_str());
        *error = path + ": " + std::strerror(saved_errno);
    }
    return ok;
}

bool flash_load(const std::string& path, std::vector<uint8_t>* flash, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        *error = path + ": read error";
        return false;
    }
    if (flash_file_is_binary(path)) {
        if (text.size() > flash->size()) {
            *error = path + ": " + std::to_string(text.size()) + " bytes do not fit a flash of " +
                     std::to_string(flash->size());
            return false;
        }
        // A shorter file replaces only the start of the flash; the rest keeps its bytes.
        std::memcpy(flash->data(), text.data(), text.size());
        return true;
    }
    std::vector<uint8_t> loaded = *flash;
    if (!parse_hex_text(text, &loaded, error)) {
        *error = path + ": " + *error;
        return false;
    }
    *flash = std::move(loaded);
    return true;
}

}  // namespace sim
