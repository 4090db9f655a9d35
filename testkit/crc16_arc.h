// CRC-16/ARC as the test side computes it (tests, fuzz targets, benchmarks,
// tools): reflected polynomial 0xA001, initial 0, no final XOR, every byte
// the host sends folded in. Three implementations exist on purpose and must
// agree: the host's own (src/link/link.cpp, crc16_update), the target
// model's (sim/target.cpp) and the bootloader's (firmware/); this one checks
// them from outside.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

inline uint16_t crc16_arc(uint16_t crc, uint8_t byte)
{
    crc = uint16_t(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    return crc;
}

inline uint16_t crc16_arc(const std::vector<uint8_t>& bytes, uint16_t crc = 0)
{
    for (uint8_t b : bytes) crc = crc16_arc(crc, b);
    return crc;
}

}  // namespace testkit
