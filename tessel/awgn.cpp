/*
 * Turns a seed into complex Gaussian samples by drawing integers serially and then transforming
 * them a block at a time. Creation and init prepare the sine table and derive the state from the
 * seed; reset and reseed repeat only the derivation. Generation advances the four-word state in
 * locals and stores it back at the end, so successive calls continue one stream. A saved blob
 * carries that state and the lanes but neither seed nor sigma, which stay the record's own on
 * restore.
 */
#include "awgn.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "blob_io.h"
#include "sine_table.h"

namespace {
constexpr char kMagic[4] = {'A', 'W', 'G', 'N'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = ZK_BLOB_HDR_BYTES + 4 * 8 + 32 * 8;
// 32 bytes of state and 256 of lanes leave 16 for the header; a change to any part fails here
// instead of altering the blob format silently.
static_assert(kBlobBytes == 304);
constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
// Samples transformed per block: the serial generator fills the block's
// draws first, then the transform runs over them without dependencies.
constexpr uint64_t kBlock = 256;

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// One xoshiro256++ step over the state words held in locals (the generate
// loop keeps them in registers).
inline uint64_t xoshiro_step(uint64_t& s0, uint64_t& s1, uint64_t& s2, uint64_t& s3)
{
    const uint64_t result = rotl(s0 + s3, 23) + s0;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
}

void seed_state(awgn_t* rec)
{
    const uint64_t seed = rec->seed;
    // Matches the first four outputs of a SplitMix64 generator started at seed; the sum and
    // product wrap modulo 2^64.
    for (uint64_t k = 0; k < 4; ++k) rec->s[k] = awgn_splitmix64_mix(seed + (k + 1) * kGamma);
    for (uint64_t L = 0; L < 8; ++L)
        for (uint64_t j = 0; j < 4; ++j)
            rec->lanes[8 * j + L] = awgn_splitmix64_mix(seed + (L + j + 1) * kGamma);
}
}  // namespace

uint64_t awgn_splitmix64_mix(uint64_t z)
{
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

uint64_t awgn_xoshiro_next(uint64_t s[4]) { return xoshiro_step(s[0], s[1], s[2], s[3]); }

awgn_t* awgn_create(uint64_t seed, float sigma)
{
    zk_sine_table();  // filled before the record is allocated
    auto* r = new (std::nothrow) awgn_t{};
    if (!r) return nullptr;
    awgn_init(r, seed, sigma);
    return r;
}

void awgn_destroy(awgn_t* rec) { delete rec; }

void awgn_init(awgn_t* rec, uint64_t seed, float sigma)
{
    zk_sine_table();
    rec->seed = seed;
    rec->sigma = sigma;
    seed_state(rec);
}

void awgn_reset(awgn_t* rec) { seed_state(rec); }

void awgn_reseed(awgn_t* rec, uint64_t seed)
{
    rec->seed = seed;
    seed_state(rec);
}

uint64_t awgn_generate(awgn_t* rec, uint64_t n, cf32* out, uint64_t cap)
{
    // Samples cut off by cap consume no draws, so the next call resumes right after the last one
    // written.
    const uint64_t count = std::min(n, cap);
    const float* T = zk_sine_table();
    const float sigma = rec->sigma;
    uint64_t s0 = rec->s[0], s1 = rec->s[1], s2 = rec->s[2], s3 = rec->s[3];
    float u[kBlock];
    uint32_t idx[kBlock];
    for (uint64_t base = 0; base < count; base += kBlock) {
        // The last block may be short: a count of 600 runs as 256, 256 and 88.
        const uint64_t nb = std::min(kBlock, count - base);
        for (uint64_t j = 0; j < nb; ++j) {
            uint64_t r[2];
            for (int d = 0; d < 2; ++d) r[d] = xoshiro_step(s0, s1, s2, s3);  // r1 (radius), r2 (angle)
            // (top 24 bits + 1) * 2^-24: exact in float32, in (0, 1].
            u[j] = static_cast<float>(static_cast<uint32_t>(r[0] >> 40) + 1u) * 0x1p-24f;
            idx[j] = static_cast<uint32_t>(r[1] >> 48);
        }
        for (uint64_t j = 0; j < nb; ++j) u[j] = logf(u[j]);
        cf32* o = out + base;
        for (uint64_t j = 0; j < nb; ++j) {
            const float R = sqrtf(-2.0f * u[j]) * sigma;
            const cf32 e = zk_sine_table_cis(T, idx[j]);
            o[j] = {R * e.real(), R * e.imag()};
        }
    }
    // Each sample has advanced the state by exactly two steps; without this store the next call
    // would repeat the same noise.
    rec->s[0] = s0;
    rec->s[1] = s1;
    rec->s[2] = s2;
    rec->s[3] = s3;
    return count;
}

uint64_t awgn_state_bytes() { return kBlobBytes; }

void awgn_get_state(const awgn_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, kBlobBytes);
    for (uint64_t w64 : rec->s) w.put<uint64_t>(w64);
    for (uint64_t w64 : rec->lanes) w.put<uint64_t>(w64);
}

int awgn_set_state(awgn_t* rec, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, kBlobBytes)) return ZK_EBLOB;
    // Read into locals first, so a blob refused for its zero state leaves the record untouched.
    uint64_t s[4], lanes[32];
    for (uint64_t& w64 : s) w64 = r.get<uint64_t>();
    for (uint64_t& w64 : lanes) w64 = r.get<uint64_t>();
    // xoshiro256++ never leaves a non-zero state and never reaches the zero
    // one: from zero it yields 0 for ever (constant noise).
    if ((s[0] | s[1] | s[2] | s[3]) == 0) return ZK_EBLOB;
    std::copy(s, s + 4, rec->s);
    std::copy(lanes, lanes + 32, rec->lanes);
    return ZK_OK;
}
