// Intel HEX as the test side reads and writes it (tests, fuzz targets,
// benchmarks, the simulated chip's flash images). The tool's own loader is
// src/image/hex.cpp; this one builds its inputs and checks its work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HexImage {
    std::vector<uint8_t> bytes;  // the whole address space read, 0xFF where no record wrote
    std::vector<bool> written;   // which bytes a data record set
    uint32_t lowest = 0;         // lowest and highest address written (valid when any_data)
    uint32_t highest = 0;
    bool any_data = false;
};

// Reads data (00), end (01), extended segment (02) and extended linear (04)
// records; start address records (03, 05) are passed over. Checksums are
// checked. Every address must lie below `limit`, unless `dropped` is given:
// then bytes at or above it are left out and counted there. On failure
// returns false with a message naming the file and line in `error`.
bool read_hex_file(const std::string& path, uint32_t limit, HexImage& image, std::string& error,
                   unsigned long* dropped = nullptr);

// Writes bytes [0, size) as 16-byte data records with 16-bit addresses (an
// extended linear address record precedes each 64 KB bank above the first);
// rows that hold only 0xFF are left out. Ends with the end-of-file record.
bool write_hex_file(const std::string& path, const uint8_t* data, uint32_t size, std::string& error);

namespace testkit {

// One record: ':', count, 16-bit address, type, the bytes and the checksum,
// upper-case hex digits, no line end.
std::string ihex_record(uint16_t address, const uint8_t* data, size_t count, uint8_t type = 0x00);

// data[0, size) from `address` on as data records of up to `per_line` bytes
// (as linkers write them: 16), each ended by `eol`. 16-bit addresses only.
std::string ihex_data(uint16_t address, const uint8_t* data, size_t size, const char* eol = "\n", size_t per_line = 16);

// The end-of-file record ":00000001FF" and `eol`.
std::string ihex_end(const char* eol = "\n");

}  // namespace testkit
