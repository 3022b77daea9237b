#include "rs_codec.h"

#include <cstring>

#include "clib_common.h"

namespace {

constexpr uint8_t LOG_ZERO = 0xFF;  // index_of sentinel of the zero symbol

uint32_t gcd(uint32_t a, uint32_t b)
{
    while (b) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// alpha^e for any exponent e.
inline uint8_t gf_pow(const rs_codec_t* c, uint64_t e) { return c->alpha_to[e % c->nn]; }

}  // namespace

int32_t rs_codec_init(rs_codec_t* codec, const rs_params_t* p)
{
    if (!codec || !p) return 0;
    const uint32_t m = p->symsize;
    if (m < 2 || m > 8) return 0;
    const uint32_t nn = (1u << m) - 1;
    if ((p->gfpoly & 1u) == 0 || p->gfpoly >= (1u << m)) return 0;
    if (p->nroots % 2 != 0 || p->nroots < 2 || p->nroots > RS_MAX_ROOTS || p->nroots >= nn) return 0;
    if (p->prim == 0 || gcd(p->prim % nn, nn) != 1) return 0;

    std::memset(codec, 0, sizeof *codec);
    codec->symsize = m;
    codec->gfpoly = p->gfpoly;
    codec->nroots = p->nroots;
    codec->fcr = p->fcr;
    codec->prim = p->prim;
    codec->nn = nn;
    codec->kk = nn - p->nroots;
    codec->t = p->nroots / 2;
    std::memset(codec->index_of, LOG_ZERO, sizeof codec->index_of);

    // Field tables: a repeated element means the polynomial is not primitive.
    uint32_t sr = 1;
    for (uint32_t i = 0; i < nn; ++i) {
        if (codec->index_of[sr] != LOG_ZERO) return 0;
        codec->alpha_to[i] = static_cast<uint8_t>(sr);
        codec->index_of[sr] = static_cast<uint8_t>(i);
        sr <<= 1;
        if (sr & (1u << m)) sr ^= (1u << m) | p->gfpoly;
    }
    if (sr != 1) return 0;
    for (uint32_t i = 0; i + 1 < nn; ++i) codec->alpha_to[nn + i] = codec->alpha_to[i];

    // g(x) = prod (x + root_i), low degree first.
    codec->genpoly[0] = 1;
    for (uint32_t i = 0; i < p->nroots; ++i) {
        const uint8_t root = codec->alpha_to[rs_root_log(codec, i)];
        for (uint32_t k = i + 1; k > 0; --k)
            codec->genpoly[k] = codec->genpoly[k - 1] ^ rs_gf_mul(codec, root, codec->genpoly[k]);
        codec->genpoly[0] = rs_gf_mul(codec, root, codec->genpoly[0]);
    }
    return 1;
}

void rs_encode(const rs_codec_t* c, const uint8_t* data, uint8_t* parity)
{
    const uint32_t nr = c->nroots;
    // The generator in index form, so each step costs one lookup per tap.
    uint8_t glog[RS_MAX_ROOTS + 1];
    for (uint32_t k = 0; k <= nr; ++k) glog[k] = c->index_of[c->genpoly[k]];

    std::memset(parity, 0, nr);
    for (uint32_t i = 0; i < c->kk; ++i) {
        const uint8_t fb = data[i] ^ parity[0];
        if (fb != 0) {
            const uint32_t lf = c->index_of[fb];
            for (uint32_t j = 1; j < nr; ++j)
                if (glog[nr - j] != LOG_ZERO) parity[j] ^= c->alpha_to[lf + glog[nr - j]];
        }
        std::memmove(parity, parity + 1, nr - 1);
        parity[nr - 1] = fb != 0 && glog[0] != LOG_ZERO ? c->alpha_to[c->index_of[fb] + glog[0]] : 0;
    }
}

int32_t rs_decode(const rs_codec_t* c, uint8_t* cw)
{
    if (c->nroots == 0) return 0;
    // With m < 8 an octet above nn is no field element: it has no logarithm
    // (its index_of entry is the zero sentinel), so it could be neither
    // located nor repaired.  Such a word cannot be corrected.
    if (c->nn < 0xFF)
        for (uint32_t k = 0; k < c->nn; ++k)
            if (cw[k] > c->nn) return ZK_UNCORRECTABLE;
    uint8_t s[RS_MAX_ROOTS];
    for (uint32_t i = 0; i < c->nroots; ++i) {
        const uint32_t lr = rs_root_log(c, i);
        uint8_t v = cw[0];
        for (uint32_t k = 1; k < c->nn; ++k)
            v = (v == 0 ? 0 : c->alpha_to[c->index_of[v] + lr]) ^ cw[k];
        s[i] = v;
    }
    return rs_decode_syndromes(c, cw, s);
}

int32_t rs_decode_syndromes(const rs_codec_t* c, uint8_t* cw, const uint8_t* s)
{
    const uint32_t nr = c->nroots;
    const uint32_t nn = c->nn;
    if (nr == 0) return 0;
    bool clean = true;
    for (uint32_t i = 0; i < nr; ++i) clean = clean && s[i] == 0;
    if (clean) return 0;

    // Berlekamp-Massey: the shortest register lambda generating S.
    constexpr uint32_t W = 2 * RS_MAX_ROOTS + 2;
    uint8_t lam[W] = {1}, b[W] = {1}, tmp[W];
    uint32_t deg_lam = 0, deg_b = 0, L = 0, shift = 1;
    uint8_t bd = 1;  // discrepancy at the last length change
    for (uint32_t r = 0; r < nr; ++r) {
        uint8_t d = s[r];
        for (uint32_t i = 1; i <= deg_lam && i <= r; ++i) d ^= rs_gf_mul(c, lam[i], s[r - i]);
        if (d == 0) {
            ++shift;
            continue;
        }
        const uint8_t coef = rs_gf_div(c, d, bd);
        if (deg_b + shift >= W) return ZK_UNCORRECTABLE;  // cannot happen: deg lambda <= L <= r + 1
        const bool grow = 2 * L <= r;
        uint32_t deg_tmp = deg_lam;
        if (grow) std::memcpy(tmp, lam, deg_lam + 1);
        for (uint32_t k = 0; k <= deg_b; ++k) lam[k + shift] ^= rs_gf_mul(c, coef, b[k]);
        if (deg_b + shift > deg_lam) deg_lam = deg_b + shift;
        if (grow) {
            L = r + 1 - L;
            std::memcpy(b, tmp, deg_tmp + 1);
            deg_b = deg_tmp;
            bd = d;
            shift = 1;
        } else {
            ++shift;
        }
    }
    if (L == 0 || L > c->t) return ZK_UNCORRECTABLE;

    // Chien search over lambda[0..L]: position m is in error when
    // lambda(alpha^(-prim m)) = 0.  lambda has at most L roots, so the
    // search stops at the L-th; fewer than L means the pattern is beyond
    // repair.
    uint32_t reg[RS_MAX_ROOTS / 2 + 1], inc[RS_MAX_ROOTS / 2 + 1];
    const uint32_t step = nn - c->prim % nn;  // -prim mod nn
    for (uint32_t k = 0; k <= L; ++k) {
        reg[k] = c->index_of[lam[k]];
        inc[k] = static_cast<uint32_t>(uint64_t{k} * step % nn);
    }
    uint32_t loc[RS_MAX_ROOTS / 2];
    uint32_t found = 0;
    for (uint32_t m = 0; m < nn && found < L; ++m) {
        uint8_t v = 0;
        for (uint32_t k = 0; k <= L; ++k) {
            if (reg[k] == LOG_ZERO) continue;
            v ^= c->alpha_to[reg[k]];
            reg[k] += inc[k];
            if (reg[k] >= nn) reg[k] -= nn;
        }
        if (v == 0) loc[found++] = m;
    }
    if (found != L) return ZK_UNCORRECTABLE;

    // Error evaluator omega = S lambda mod x^L.
    uint8_t omega[RS_MAX_ROOTS / 2];
    for (uint32_t i = 0; i < L; ++i) {
        uint8_t v = 0;
        for (uint32_t j = 0; j <= i; ++j) v ^= rs_gf_mul(c, s[i - j], lam[j]);
        omega[i] = v;
    }

    // Forney: e = X^(1 - fcr) omega(X^-1) / lambda'(X^-1), X = alpha^(prim m).
    const uint64_t one_minus_fcr = (1 + uint64_t{nn} - c->fcr % nn) % nn;
    uint8_t err[RS_MAX_ROOTS / 2];
    for (uint32_t e = 0; e < L; ++e) {
        const uint32_t lx = static_cast<uint32_t>(uint64_t{c->prim} * loc[e] % nn);  // log X
        const uint32_t lxi = (nn - lx) % nn;                                         // log X^-1
        uint8_t num = 0, den = 0;
        for (uint32_t i = 0; i < L; ++i)
            if (omega[i]) num ^= gf_pow(c, c->index_of[omega[i]] + uint64_t{lxi} * i);
        for (uint32_t k = 1; k <= L; k += 2)
            if (lam[k]) den ^= gf_pow(c, c->index_of[lam[k]] + uint64_t{lxi} * (k - 1));
        err[e] = num == 0 || den == 0
                     ? 0
                     : gf_pow(c, one_minus_fcr * lx + c->index_of[num] + nn - c->index_of[den]);
    }
    for (uint32_t e = 0; e < L; ++e) cw[nn - 1 - loc[e]] ^= err[e];
    return static_cast<int32_t>(L);
}
