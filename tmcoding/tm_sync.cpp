/*
 * Produces the sync marker bits and XORs a pseudo-random sequence over unpacked bits. A record
 * that matches one of the two built-in parameter sets uses a stored period, repeated over the
 * span; another usable record steps the shift register bit by bit. The stage entry points choose a
 * built-in record by depth and run the same routine in both directions, because XOR with the same
 * sequence twice restores the bits.
 */
#include "tm_sync.h"

#include "clib_common.h"

const tmcoding_tm_randomiser_t tmcoding_tm_randomiser_131071 = {0x10004u, 0x38E3u, 17u, 131071u};
const tmcoding_tm_randomiser_t tmcoding_tm_randomiser_255 = {0x95u, 0xFFu, 8u, 255u};

void tmcoding_tm_asm_bits(uint8_t out[32])
{
    for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>((TMCODING_TM_ASM >> (31 - i)) & 1u);
}

namespace {

// The register recurrence, one output bit per step.  Works in 64 bits so a
// 32-stage register masks without overflow.
struct lfsr {
    uint64_t r, mask, taps;
    uint32_t top;

    explicit lfsr(const tmcoding_tm_randomiser_t& p)
        : r(p.seed), mask((uint64_t{1} << p.reg_bits) - 1), taps(p.taps), top(p.reg_bits - 1)
    {
    }
    uint8_t next()
    {
        // The shift below leaves one bit above the top stage, so it is cleared here at the start
        // of the next step; this also trims seed bits beyond reg_bits. With taps 0x95 and seed
        // 0xFF, the first step outputs 1, feeds back parity 0 (four tapped ones) and leaves 0xFE
        // after masking.
        r &= mask;
        const auto s = static_cast<uint8_t>((r >> top) & 1u);
        r = (r << 1) | static_cast<uint64_t>(__builtin_parityll(r & taps));
        return s;
    }
};

// With reg_bits 0 the lfsr constructor's top would wrap round to a huge shift count, so such
// records must not reach it.
bool usable(const tmcoding_tm_randomiser_t& p) { return p.reg_bits >= 1 && p.reg_bits <= 32; }

// The period is left out of the match, as nothing reads it.
bool same(const tmcoding_tm_randomiser_t& a, const tmcoding_tm_randomiser_t& b)
{
    return a.taps == b.taps && a.seed == b.seed && a.reg_bits == b.reg_bits;
}

// One whole period of a sequence as unpacked octets, built in place once per
// process (function-local statics are initialised exactly once, also under
// concurrent first use).
template <uint32_t L>
struct period_table {
    static constexpr uint64_t size = (uint64_t{1} << L) - 1;
    uint8_t v[size];
    explicit period_table(const tmcoding_tm_randomiser_t& p)
    {
        lfsr g(p);
        for (auto& s : v) s = g.next();
    }
};

const period_table<17>& period_131071()
{
    static const period_table<17> t(tmcoding_tm_randomiser_131071);
    return t;
}

const period_table<8>& period_255()
{
    static const period_table<8> t(tmcoding_tm_randomiser_255);
    return t;
}

void xor_periodic(uint8_t* bits, uint64_t n, const uint8_t* seq, uint64_t period)
{
    while (n) {
        // 300 bits over a period of 255 run as 255 and then 45, the second pass restarting at
        // seq[0].
        const uint64_t m = n < period ? n : period;
        for (uint64_t i = 0; i < m; ++i) bits[i] = static_cast<uint8_t>((bits[i] ^ seq[i]) & 1u);
        bits += m;
        n -= m;
    }
}

}  // namespace

void tmcoding_tm_randomise(const tmcoding_tm_randomiser_t* params, uint8_t* bits, uint64_t n)
{
    const tmcoding_tm_randomiser_t& p = params ? *params : tmcoding_tm_randomiser_131071;
    if (n == 0) return;
    if (same(p, tmcoding_tm_randomiser_131071)) {
        const auto& t = period_131071();
        xor_periodic(bits, n, t.v, t.size);
    } else if (same(p, tmcoding_tm_randomiser_255)) {
        const auto& t = period_255();
        xor_periodic(bits, n, t.v, t.size);
    } else if (usable(p)) {
        lfsr g(p);
        for (uint64_t i = 0; i < n; ++i) bits[i] = static_cast<uint8_t>((bits[i] ^ g.next()) & 1u);
    } else {
        for (uint64_t i = 0; i < n; ++i) bits[i] &= 1u;
    }
}

namespace {

// A null stage gets the default sequence.
const tmcoding_tm_randomiser_t* for_stage(const frame_stage_t* stage)
{
    return stage && stage->depth == 2 ? &tmcoding_tm_randomiser_255 : &tmcoding_tm_randomiser_131071;
}

}  // namespace

int32_t tmcoding_tm_randomise_apply(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void*)
{
    tmcoding_tm_randomise(for_stage(stage), bits, n);
    return ZK_OK;
}

int32_t tmcoding_tm_randomise_undo(const frame_stage_t* stage, uint8_t* bits, uint64_t n,
                                   frame_check_t* check, void*)
{
    tmcoding_tm_randomise(for_stage(stage), bits, n);
    if (check) {
        check->units = 1;
        check->ok = 1;
        check->checked = 1;
    }
    return ZK_OK;
}
