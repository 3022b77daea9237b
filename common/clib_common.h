// Shared definitions of every engine core: status codes, the 16-byte
// state-blob header, checked size arithmetic, the power-of-two helper and
// the FFT-bin fold.  Header-only, no Python, no allocation.
//
// Blobs are little-endian; this code runs only on little-endian hosts and
// reads and writes every field with memcpy because nested blobs sit at
// arbitrary, unaligned offsets.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "zelkor blobs are little-endian");

// Status returned by engine calls that can refuse.
enum : int {
    ZK_OK = 0,       // success
    ZK_EINVAL = -1,  // refused argument, or impossible in the present state
    ZK_EBLOB = -4,   // state blob does not match (and some refusals of subsystem 2)
};

// Not a refusal but a finding: a decoder's input is beyond repair (the
// Reed-Solomon decoders; the check that ran it counts the codeword failed).
inline constexpr int32_t ZK_UNCORRECTABLE = -1;

struct state_blob_hdr_t {
    char magic[4];     // four ASCII characters ("PSD " ends with a space)
    uint16_t version;  // the engine's blob version
    uint16_t one;      // always 1; readers test only its first byte
    uint32_t total;    // whole blob length in bytes, header included, low 32 bits
    uint32_t zero;     // always 0, never examined
};
static_assert(sizeof(state_blob_hdr_t) == 16, "state blob header is 16 bytes");

inline constexpr size_t ZK_BLOB_HDR_BYTES = sizeof(state_blob_hdr_t);

// Writes a header whose total is `total` taken to 32 bits.
inline void state_blob_hdr_write(void* out, const char magic[4], uint16_t version, uint64_t total)
{
    state_blob_hdr_t h;
    std::memcpy(h.magic, magic, 4);
    h.version = version;
    h.one = 1;
    h.total = static_cast<uint32_t>(total);
    h.zero = 0;
    std::memcpy(out, &h, sizeof h);
}

// True when the magic, the version, byte 6 and the 32-bit total all match.
// Byte 7 and bytes 12-15 are not examined.
inline bool state_blob_hdr_check(const void* blob, const char magic[4], uint16_t version,
                                 uint64_t expected_total)
{
    const auto* b = static_cast<const unsigned char*>(blob);
    uint16_t v;
    uint32_t t;
    std::memcpy(&v, b + 4, 2);
    std::memcpy(&t, b + 8, 4);
    return std::memcmp(b, magic, 4) == 0 && v == version && b[6] == 1 &&
           t == static_cast<uint32_t>(expected_total);
}

// Smallest power of two not below n.  0, 1 and 2 come back unchanged; an n
// above 2^63 has no such power in 64 bits and gives 0, which callers refuse.
inline uint64_t next_pow_two(uint64_t n)
{
    if (n <= 2) return n;
    if (n > (uint64_t{1} << 63)) return 0;
    return std::bit_ceil(n);
}

// FFT bin index to signed index, as numpy.fft.fftfreq(n) * n: bins above
// (n - 1) / 2 fold to bin - n.  Unsigned arithmetic, no range check; n = 0
// returns bin.
inline int32_t zk_fftfreq_index(uint64_t bin, uint64_t n)
{
    return bin > (n - 1) / 2 ? static_cast<int32_t>(bin - n) : static_cast<int32_t>(bin);
}

// Checked size arithmetic: every size that comes from outside goes through
// these before it sizes a buffer.  They return false on overflow.
inline bool zk_checked_mul(uint64_t a, uint64_t b, uint64_t* out)
{
    return !__builtin_mul_overflow(a, b, out);
}

inline bool zk_checked_add(uint64_t a, uint64_t b, uint64_t* out)
{
    return !__builtin_add_overflow(a, b, out);
}

// a + b and a * b held at UINT64_MAX where they would overflow: bounds
// (a scene's length, a count of slots) that only need to compare as large.
inline uint64_t zk_saturating_add(uint64_t a, uint64_t b)
{
    uint64_t s;
    return zk_checked_add(a, b, &s) ? s : UINT64_MAX;
}

inline uint64_t zk_saturating_mul(uint64_t a, uint64_t b)
{
    uint64_t p;
    return zk_checked_mul(a, b, &p) ? p : UINT64_MAX;
}

// a * b + c, false on overflow.
inline bool zk_checked_mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t* out)
{
    uint64_t p;
    return zk_checked_mul(a, b, &p) && zk_checked_add(p, c, out);
}
