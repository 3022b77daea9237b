// CRC-16 over unpacked bits, the CCSDS / CCITT form: polynomial 0x1021,
// register preset to 0xFFFF, no reflection, no final XOR.  Bits are taken in
// array order (the first is the most significant of the message) and only
// bit 0 of each octet is read; no bits leave 0xFFFF.  The frame CRC stage and
// the waveform library's crc16 both compute it here.
#pragma once

#include <cstdint>

namespace zk {

namespace detail {
// Register after eight more bits, for every (register high octet ^ data
// octet): the table-driven form of the bitwise recurrence.
struct crc16_table {
    uint16_t t[256];
    constexpr crc16_table() : t{}
    {
        for (uint32_t x = 0; x < 256; ++x) {
            uint32_t c = x << 8;
            for (int i = 0; i < 8; ++i) c = ((c << 1) ^ ((c & 0x8000u) ? 0x1021u : 0u)) & 0xFFFFu;
            t[x] = static_cast<uint16_t>(c);
        }
    }
};
inline constexpr crc16_table crc16_octet{};
}  // namespace detail

inline uint16_t crc16_bits(const uint8_t* bits, uint64_t n)
{
    uint32_t c = 0xFFFF;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t v = 0;
        for (int k = 0; k < 8; ++k) v = (v << 1) | (bits[i + k] & 1u);
        c = ((c << 8) ^ detail::crc16_octet.t[((c >> 8) ^ v) & 0xFFu]) & 0xFFFFu;
    }
    for (; i < n; ++i) {
        const uint32_t fb = ((c >> 15) ^ bits[i]) & 1u;
        c = ((c << 1) ^ (fb ? 0x1021u : 0u)) & 0xFFFFu;
    }
    return static_cast<uint16_t>(c);
}

}  // namespace zk
