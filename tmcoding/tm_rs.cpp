#include "tm_rs.h"

#include <array>
#include <cstring>
#include <mutex>

#include "clib_common.h"

const rs_params_t tmcoding_tm_rs_255_223 = {8, 0x87, 32, 112, 11};

constexpr uint8_t tmcoding_tm_dual_to_conv[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};
constexpr uint8_t tmcoding_tm_conv_to_dual[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};

namespace {

constexpr uint32_t NN = 255, KK = 223, NR = 32;

// The bit-matrix product as one table per direction.
constexpr std::array<uint8_t, 256> basis_table(const uint8_t (&rows)[8])
{
    std::array<uint8_t, 256> t{};
    for (uint32_t x = 0; x < 256; ++x) {
        uint8_t v = 0;
        for (uint32_t k = 0; k < 8; ++k)
            if (x & (0x80u >> k)) v ^= rows[k];
        t[x] = v;
    }
    return t;
}

constexpr std::array<uint8_t, 256> D2C = basis_table(tmcoding_tm_dual_to_conv);
constexpr std::array<uint8_t, 256> C2D = basis_table(tmcoding_tm_conv_to_dual);

constexpr bool inverse_tables()
{
    for (uint32_t x = 0; x < 256; ++x)
        if (C2D[D2C[x]] != x || D2C[C2D[x]] != x) return false;
    return true;
}
static_assert(inverse_tables(), "the two basis matrices are inverses");

rs_codec_t tmcoding_tm_rs_codec;
std::once_flag tmcoding_tm_rs_once;

// Tables derived from the codec, built with it.
//   step[fb]: the 32 parity octets fb * g[31 - j], as four little-endian
//     words, so one division step is a one-octet shift of the register and
//     one XOR of a row.
//   root_mul[i][x]: x * root_i, for the syndromes of the remainder.
struct fast_tables {
    alignas(64) uint64_t step[256][4];
    alignas(64) uint8_t root_mul[NR][256];
};
fast_tables fast;

void build_fast(const rs_codec_t* c)
{
    for (uint32_t fb = 0; fb < 256; ++fb) {
        uint8_t row[NR];
        for (uint32_t j = 0; j < NR; ++j) row[j] = rs_gf_mul(c, static_cast<uint8_t>(fb), c->genpoly[NR - 1 - j]);
        std::memcpy(fast.step[fb], row, NR);
    }
    for (uint32_t i = 0; i < NR; ++i) {
        const uint8_t root = c->alpha_to[rs_root_log(c, i)];
        for (uint32_t x = 0; x < 256; ++x) fast.root_mul[i][x] = rs_gf_mul(c, static_cast<uint8_t>(x), root);
    }
}

// The 32 conventional-basis parity octets of the 223 octets at data[0],
// data[stride], data[2 stride], ...; Dual: those octets are in the dual
// basis and are converted on the way in.
template <bool Dual>
inline void remainder(const uint8_t* data, uint32_t stride, uint8_t out[NR])
{
    uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    for (uint32_t i = 0; i < KK; ++i) {
        const uint8_t d = data[static_cast<size_t>(i) * stride];
        const uint8_t fb = static_cast<uint8_t>((Dual ? D2C[d] : d) ^ static_cast<uint8_t>(w0));
        const uint64_t* row = fast.step[fb];
        w0 = ((w0 >> 8) | (w1 << 56)) ^ row[0];
        w1 = ((w1 >> 8) | (w2 << 56)) ^ row[1];
        w2 = ((w2 >> 8) | (w3 << 56)) ^ row[2];
        w3 = (w3 >> 8) ^ row[3];
    }
    const uint64_t w[4] = {w0, w1, w2, w3};
    std::memcpy(out, w, NR);
}

// Syndromes of a conventional-basis codeword: c(root_i) = r(root_i) for the
// remainder r = c mod g, which is (data x^32 mod g) + parity.  False when
// the codeword is clean (r = 0, so every syndrome is 0).
bool syndromes(const uint8_t cw[NN], uint8_t s[NR])
{
    uint8_t r[NR];
    remainder<false>(cw, 1, r);
    uint8_t any = 0;
    for (uint32_t j = 0; j < NR; ++j) {
        r[j] ^= cw[KK + j];
        any |= r[j];
    }
    if (!any) return false;
    for (uint32_t i = 0; i < NR; ++i) {
        const uint8_t* m = fast.root_mul[i];
        uint8_t v = r[0];
        for (uint32_t j = 1; j < NR; ++j) v = m[v] ^ r[j];
        s[i] = v;
    }
    return true;
}

// The 32 dual-basis parity octets of the 223 dual-basis octets at data[0],
// data[stride], ...; parity l goes to parity[l * pstride].
void encode_dual(const uint8_t* data, size_t stride, uint8_t* parity, size_t pstride)
{
    uint8_t p[NR];
    remainder<true>(data, static_cast<uint32_t>(stride), p);
    for (size_t l = 0; l < NR; ++l) parity[l * pstride] = C2D[p[l]];
}

// Decodes the dual-basis codeword at cw[0], cw[stride], ... in place; the
// octets are rewritten only when the result is positive.
int32_t decode_dual(uint8_t* cw, size_t stride)
{
    uint8_t c[NN], s[NR];
    for (size_t k = 0; k < NN; ++k) c[k] = D2C[cw[k * stride]];
    if (!syndromes(c, s)) return 0;
    const int32_t r = rs_decode_syndromes(&tmcoding_tm_rs_codec, c, s);
    if (r > 0)
        for (size_t k = 0; k < NN; ++k) cw[k * stride] = C2D[c[k]];
    return r;
}

bool depth_ok(uint32_t depth) { return (depth >= 1 && depth <= 5) || depth == 8; }

}  // namespace

uint8_t tmcoding_tm_to_conv(uint8_t dual) { return D2C[dual]; }
uint8_t tmcoding_tm_to_dual(uint8_t conv) { return C2D[conv]; }

int32_t tmcoding_tm_rs_init_once()
{
    if (rs_codec_init(&tmcoding_tm_rs_codec, &tmcoding_tm_rs_255_223)) build_fast(&tmcoding_tm_rs_codec);
    return 1;
}

const rs_codec_t* tmcoding_tm_rs_ready()
{
    std::call_once(tmcoding_tm_rs_once, [] { tmcoding_tm_rs_init_once(); });
    return &tmcoding_tm_rs_codec;
}

void tmcoding_tm_rs_encode(const uint8_t* data, uint8_t* parity)
{
    tmcoding_tm_rs_ready();
    encode_dual(data, 1, parity, 1);
}

int32_t tmcoding_tm_rs_decode(uint8_t* codeword)
{
    tmcoding_tm_rs_ready();
    return decode_dual(codeword, 1);
}

uint64_t tmcoding_tm_rs_encode_interleaved(const uint8_t* src, uint32_t depth, uint8_t* dst)
{
    if (!depth_ok(depth)) return 0;
    tmcoding_tm_rs_ready();
    const size_t I = depth;
    if (src != dst) std::memmove(dst, src, I * KK);
    for (size_t j = 0; j < I; ++j) encode_dual(dst + j, I, dst + I * KK + j, I);
    return uint64_t{depth} * NN;
}

uint64_t tmcoding_tm_rs_decode_interleaved(uint8_t* buf, uint32_t depth, tmcoding_tm_rs_stats_t* stats)
{
    if (!depth_ok(depth)) return 0;
    tmcoding_tm_rs_ready();
    const size_t I = depth;
    uint32_t corrected = 0, failed = 0, symbols = 0;
    for (size_t j = 0; j < I; ++j) {
        const int32_t r = decode_dual(buf + j, I);
        if (r == ZK_UNCORRECTABLE) {
            ++failed;
        } else if (r > 0) {
            ++corrected;
            symbols += static_cast<uint32_t>(r);
        }
    }
    if (stats) *stats = {depth, corrected, failed, symbols};
    return uint64_t{depth} * KK;
}

namespace {

constexpr uint32_t MAX_DEPTH = 8;
constexpr uint64_t CODEWORD_BITS = 8 * NN;

// 1 <= depth <= 8 and n = depth * 2040.
bool span_ok(const frame_stage_t* stage, uint64_t n)
{
    return stage && stage->depth >= 1 && stage->depth <= MAX_DEPTH && n == stage->depth * CODEWORD_BITS;
}

void pack(const uint8_t* bits, size_t octets, uint8_t* out)
{
    for (size_t k = 0; k < octets; ++k) {
        const uint8_t* b = bits + 8 * k;
        uint32_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 1) | (b[i] & 1u);
        out[k] = static_cast<uint8_t>(v);
    }
}

void unpack(const uint8_t* octets, size_t count, uint8_t* bits)
{
    for (size_t k = 0; k < count; ++k)
        for (int i = 0; i < 8; ++i) bits[8 * k + i] = static_cast<uint8_t>((octets[k] >> (7 - i)) & 1u);
}

}  // namespace

int32_t tmcoding_tm_rs_apply(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void*)
{
    if (!span_ok(stage, n)) return ZK_EINVAL;
    const uint32_t I = stage->depth;
    uint8_t block[MAX_DEPTH * NN];
    pack(bits, size_t{I} * KK, block);
    if (tmcoding_tm_rs_encode_interleaved(block, I, block) == 0) return ZK_EINVAL;
    unpack(block, size_t{I} * NN, bits);
    return ZK_OK;
}

int32_t tmcoding_tm_rs_undo(const frame_stage_t* stage, uint8_t* bits, uint64_t n, frame_check_t* check, void*)
{
    if (!span_ok(stage, n)) return ZK_EINVAL;
    const uint32_t I = stage->depth;
    uint8_t block[MAX_DEPTH * NN];
    pack(bits, size_t{I} * NN, block);
    tmcoding_tm_rs_stats_t st;
    if (tmcoding_tm_rs_decode_interleaved(block, I, &st) == 0) return ZK_EINVAL;
    unpack(block, size_t{I} * NN, bits);
    if (check) {
        check->units = I;
        check->ok = I - st.failed_codewords;
        check->corrected = st.corrected_codewords;
        check->symbols = st.corrected_symbols;
        check->checked = 1;
    }
    return ZK_OK;
}
