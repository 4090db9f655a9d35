// The flash of a simulated target as a file: Intel HEX, or raw binary for a
// name that ends in ".bin".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

bool flash_file_is_binary(const std::string& path);

// HEX: 16-byte data records for every line of 16 that holds a byte other than
// 0xFF (an erased flash gives a file with only the end record), extended
// linear address records above 64 KB. Binary: the whole flash.
// On failure returns false with the reason in *error.
bool flash_save(const std::string& path, const std::vector<uint8_t>& flash, std::string* error);

// Reads a HEX file (data, end and extended address records, checksums
// checked) or a binary file into flash, which keeps its size; bytes outside
// it are an error.
bool flash_load(const std::string& path, std::vector<uint8_t>* flash, std::string* error);

// The HEX text that flash_save writes.
std::string flash_hex_text(const std::vector<uint8_t>& flash);

}  // namespace sim
