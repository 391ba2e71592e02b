/*
 * Computes an 8-bit CRC one byte at a time from a 256-entry table built at compile time.
 * crc8_create starts the register at 0 and folds in each byte, and crc8_check recomputes the CRC
 * and compares it with the one given.
 */
#include "Tandril2/common/crc8.h"

#include <array>

namespace {

// 0x8C is the polynomial 0x31 bit-reversed, for the right-shifting form.
constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C)
                            : static_cast<uint8_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

} // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
    // The register is only 8 bits, so xoring in the byte and looking up the table does the work of
    // eight shift-and-xor steps.
    return kTable[crc ^ byte];
}

uint8_t crc8_create(const uint8_t* data, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = crc8_update(crc, data[i]);
    return crc;
}

bool crc8_check(const uint8_t* data, size_t n, uint8_t crc) {
    return crc8_create(data, n) == crc;
}
