// Intel HEX reading and writing for the simulated chip's flash images.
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
bool read_hex_file(const std::string &path, uint32_t limit, HexImage &image, std::string &error,
                   unsigned long *dropped = nullptr);

// Writes bytes [0, size) as 16-byte data records with 16-bit addresses (an
// extended linear address record precedes each 64 KB bank above the first);
// rows that hold only 0xFF are left out. Ends with the end-of-file record.
bool write_hex_file(const std::string &path, const uint8_t *data, uint32_t size, std::string &error);
