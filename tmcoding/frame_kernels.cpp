/*
 * Appends and checks a CRC-16 on unpacked bits, and permutes blocks of units, both within the
 * caller's span. The apply functions transform the span, and the undo functions check or reverse
 * that and can fill a check record. Both interleaving directions share one routine, which builds
 * the result in a scratch buffer before copying it back. The tables at the end bind the functions
 * to their stage kinds.
 */
#include "frame_kernels.h"

#include "crc16_bits.h"

#include <cstring>
#include <memory>
#include <new>

#include "clib_common.h"

uint16_t frame_crc16_bits(const uint8_t* bits, uint64_t n) { return zk::crc16_bits(bits, n); }

int32_t frame_crc16_apply(const frame_stage_t*, uint8_t* bits, uint64_t n, void*)
{
    // The minimum is one covered bit plus the 16 of the trailer.
    if (!bits || n < 17) return ZK_EINVAL;
    const uint64_t m = n - 16;
    const uint16_t c = frame_crc16_bits(bits, m);
    for (int k = 0; k < 16; ++k) bits[m + k] = static_cast<uint8_t>((c >> (15 - k)) & 1u);
    return ZK_OK;
}

int32_t frame_crc16_undo(const frame_stage_t*, uint8_t* bits, uint64_t n, frame_check_t* check, void*)
{
    if (!bits || n < 17) return ZK_EINVAL;
    const uint64_t m = n - 16;
    const uint16_t c = frame_crc16_bits(bits, m);
    uint32_t v = 0;
    for (int k = 0; k < 16; ++k) v = (v << 1) | (bits[m + k] & 1u);
    // A mismatch shows only in check->ok; the return value stays ZK_OK, so a caller that passes no
    // check record cannot see it.
    if (check) {
        check->units = 1;
        check->ok = v == c ? 1 : 0;
        check->checked = 1;
    }
    return ZK_OK;
}

namespace {

// Permutes units of u octets: forward moves unit i*C + j to j*R + i, the
// inverse moves unit j*R + i to i*C + j.
int32_t interleave(const frame_stage_t* stage, uint8_t* bits, uint64_t n, bool forward)
{
    if (!stage || !bits || n == 0) return ZK_EINVAL;
    const uint64_t R = stage->depth ? stage->depth : 1;
    const uint64_t u = stage->unit_bits ? stage->unit_bits : 1;
    const uint64_t block = R * u;  // two u32 values: no overflow
    if (n % block != 0) return ZK_EINVAL;
    const uint64_t C = n / block;
    // Returning here also spares the allocation.
    if (R == 1 || C == 1) return ZK_OK;  // the identity permutation
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[n]);
    if (!scratch) return ZK_EINVAL;
    uint8_t* s = scratch.get();
    // Single-octet units are moved by plain assignment, without a memcpy call for each. With R = 2
    // and C = 3, forward turns abcdef into adbecf.
    if (u == 1) {
        for (uint64_t i = 0; i < R; ++i) {
            const uint8_t* row = bits + i * C;
            if (forward)
                for (uint64_t j = 0; j < C; ++j) s[j * R + i] = row[j];
            else
                for (uint64_t j = 0; j < C; ++j) s[i * C + j] = bits[j * R + i];
        }
        std::memcpy(bits, s, n);
        return ZK_OK;
    }
    for (uint64_t i = 0; i < R; ++i) {
        for (uint64_t j = 0; j < C; ++j) {
            // a is the octet offset in row order, b in column order. For R = 2, C = 3, u = 8, the
            // unit at i = 1, j = 0 has a = 24 and b = 8.
            const uint64_t a = (i * C + j) * u, b = (j * R + i) * u;
            if (forward)
                std::memcpy(s + b, bits + a, u);
            else
                std::memcpy(s + a, bits + b, u);
        }
    }
    std::memcpy(bits, s, n);
    return ZK_OK;
}

}  // namespace

int32_t frame_interleave_apply(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void*)
{
    return interleave(stage, bits, n, true);
}

int32_t frame_interleave_undo(const frame_stage_t* stage, uint8_t* bits, uint64_t n, frame_check_t* check, void*)
{
    const int32_t r = interleave(stage, bits, n, false);
    // A permutation adds no redundancy, so ok = 1 says only that the reordering ran, not that the
    // bits are free of errors.
    if (r == 0 && check) {
        check->units = 1;
        check->ok = 1;
        check->checked = 1;
    }
    return r;
}

const frame_kernel_ops_t frame_crc16_ops = {TESSEL_STAGE_CRC16, frame_crc16_apply, nullptr, frame_crc16_undo};
const frame_kernel_ops_t frame_interleave_ops = {TESSEL_STAGE_INTERLEAVE, frame_interleave_apply, nullptr,
                                                 frame_interleave_undo};
