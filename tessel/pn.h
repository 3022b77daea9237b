// pn: a maximal-length linear-feedback shift register emitting one chip
// (0 or 1) per step, in the Galois or the Fibonacci realisation of one
// Galois right-shift feedback mask.  Both realisations of a primitive mask
// run through all 2^length - 1 non-zero states.  Also holds the one table of
// maximal-length masks for register lengths 2 to 64.  Blob "PN__" v1, 24 bytes.
#pragma once

#include <cstdint>
#include <iterator>

enum tessel_lfsr : int32_t {
    PN_GALOIS = 0,
    PN_FIBONACCI = 1,
};

// The words of tessel_lfsr, in value order (enum_words.h).
inline constexpr const char* PN_LFSR_WORDS[] = {"galois", "fibonacci"};
static_assert(std::size(PN_LFSR_WORDS) == PN_FIBONACCI + 1);

struct pn_t {
    uint64_t poly;       // Galois right-shift mask (bit k = tap at stage k), masked
    uint64_t seed;       // initial register, masked
    uint64_t reg;        // the live register
    uint64_t mask;       // 2^length - 1 (all ones at 64)
    uint32_t fibonacci;  // 1 Fibonacci, 0 Galois
    uint64_t fib_taps;   // Fibonacci tap mask derived from poly; 0 for Galois
    int32_t top;         // length - 1, where a Fibonacci feedback bit enters
};

// Entry n - 2 is a primitive mask for register length n = 2 ... 64; the bit
// of stage n - 1 is always set.
extern const uint64_t mls_poly_table[63];

// The table entry for 2 <= n <= 64, else 0.
uint64_t tessel_mls_poly(uint32_t n);

// Seed convention of the generated sequences (synth engine, frame fields):
// a seed of 0 stands for 1.  pn_create itself refuses a seed of 0.
inline uint64_t tessel_seq_seed(uint64_t seed) { return seed ? seed : 1; }

// Nothing for a length outside 1 ... 64, a seed of 0 (tested before masking)
// or a failed allocation.  A poly of 0 is taken as given: callers that read
// 0 as the maximal-length mask look it up with tessel_mls_poly first.  Any
// lfsr value but PN_FIBONACCI selects Galois.
pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t length, int32_t lfsr);
void pn_destroy(pn_t* rec);
void pn_reset(pn_t* rec);
// Writes min(n, cap) chips, one per octet, and advances by as many steps.
uint64_t pn_generate(pn_t* rec, uint64_t n, uint8_t* out, uint64_t cap);
// 0: the PN and Gold generators have no output bound of their own.
uint64_t pn_generate_max_out(const void* rec);
uint64_t pn_state_bytes();
void pn_get_state(const pn_t* rec, void* out);
// 0, or -4 with nothing changed.  The register is taken as stored.
int pn_set_state(pn_t* rec, const void* blob);
