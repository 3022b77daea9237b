// Generic Reed-Solomon codec over GF(2^m), m <= 8, one symbol per octet, in
// the conventional (polynomial) basis: parameter validation and tables,
// systematic encoding, and decoding without erasures (syndromes,
// Berlekamp-Massey, Chien search, Forney).  A built codec is only read, so
// one codec serves any number of threads.  Nothing allocates.
//
// Codeword order: c[0 .. nn-1] stands for sum c[k] x^(nn-1-k), so c[0] is
// the highest-degree coefficient; a codeword is kk data symbols followed by
// nroots parity symbols.
#pragma once

#include <cstdint>

struct rs_params_t {
    uint32_t symsize;  // m, bits per symbol, 2..8
    uint16_t gfpoly;   // field polynomial without its x^m term (bit k: coefficient of x^k)
    uint32_t nroots;   // parity symbols per codeword
    uint32_t fcr;      // first consecutive root, as an exponent before scaling by prim
    uint32_t prim;     // step between root exponents
};

inline constexpr uint32_t RS_MAX_ROOTS = 64;

struct rs_codec_t {
    uint32_t symsize;
    uint16_t gfpoly;
    uint32_t nroots;
    uint32_t fcr;
    uint32_t prim;
    uint32_t nn;  // 2^m - 1, symbols per codeword
    uint32_t kk;  // nn - nroots, data symbols per codeword
    uint32_t t;   // nroots / 2, the correction limit
    // alpha_to[i] = alpha^i for i < nn, then a second copy so the sum of
    // two logarithms indexes it without reduction.
    uint8_t alpha_to[510];
    // index_of[alpha^i] = i; 0xFF for 0 and for every entry above nn.
    uint8_t index_of[256];
    // genpoly[k]: coefficient of x^k of the monic generator.
    uint8_t genpoly[RS_MAX_ROOTS + 1];
};

// Product of two symbols of a built codec.
inline uint8_t rs_gf_mul(const rs_codec_t* c, uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) return 0;
    return c->alpha_to[c->index_of[a] + c->index_of[b]];
}

// Quotient a / b of two symbols of a built codec, b non-zero.  The
// difference of the logarithms is brought into 0 .. nn-1 before the lookup:
// la + nn - lb would reach 2 nn - 1, one past the table's second copy.
inline uint8_t rs_gf_div(const rs_codec_t* c, uint8_t a, uint8_t b)
{
    if (a == 0) return 0;
    const uint32_t la = c->index_of[a], lb = c->index_of[b];
    return c->alpha_to[la >= lb ? la - lb : la + c->nn - lb];
}

// Logarithm of the i-th generator root, ((fcr + i) prim) mod nn.
inline uint32_t rs_root_log(const rs_codec_t* c, uint32_t i)
{
    return static_cast<uint32_t>((uint64_t{c->fcr} + i) * c->prim % c->nn);
}

// Validates the parameters and builds the tables: 1 on success, 0 on
// refusal (a refused codec must not be used).
int32_t rs_codec_init(rs_codec_t* codec, const rs_params_t* params);

// Systematic encoding: parity[0 .. nroots-1] = d(x) x^nroots mod g(x),
// parity[0] the coefficient of x^(nroots-1).  data is only read; its
// symbols must lie in the field (below 2^m), others give parity of no
// meaning but never an access outside the tables.
void rs_encode(const rs_codec_t* codec, const uint8_t* data, uint8_t* parity);

// Decodes nn symbols in place: the number of symbols corrected (1..t), 0
// for a clean codeword, ZK_UNCORRECTABLE (-1) when it cannot be corrected
// (also when a symbol lies outside the field, above 2^m - 1).  The codeword is changed only
// when the result is positive.
int32_t rs_decode(const rs_codec_t* codec, uint8_t* codeword);

// The decoder from step 3 on, for callers that computed the nroots
// syndromes S_i = c(alpha^((fcr + i) prim)) their own way (field elements,
// every symbol of the codeword in the field).  Same result and same
// guarantee as rs_decode.
int32_t rs_decode_syndromes(const rs_codec_t* codec, uint8_t* codeword, const uint8_t* syndromes);
