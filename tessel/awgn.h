// awgn_t: reproducible complex white Gaussian noise.  xoshiro256++ seeded
// through SplitMix64 drives a polar (Box-Muller) transform whose angle is
// read from the shared sine table; each part has standard deviation sigma.
// No spare value is kept, so the noise after k samples depends only on the
// seed and k, however the requests are split.  The record is one plain
// block (released with free).  Blob "AWGN" version 1, 304 bytes.
#pragma once

#include <cstdint>

#include "cf32.h"

struct awgn_t {
    uint64_t s[4];       // xoshiro256++ state s0..s3
    uint64_t seed;       // reset reseeds from it; an owner may rewrite it
    float sigma;         // standard deviation of each part
    uint64_t lanes[32];  // eight derived generator states, word-major (word j of lane L at 8j+L)
};

// The SplitMix64 finaliser and the generator step, exposed for the tests
// and for callers that draw their own seeded values.
uint64_t awgn_splitmix64_mix(uint64_t z);
uint64_t awgn_xoshiro_next(uint64_t s[4]);

awgn_t* awgn_create(uint64_t seed, float sigma);
void awgn_destroy(awgn_t* rec);
// The same generator in a record the caller owns (a stack record needs no
// allocation and no release): every field set as awgn_create sets it.
void awgn_init(awgn_t* rec, uint64_t seed, float sigma);
void awgn_reset(awgn_t* rec);
// Writes a new seed and restarts the noise from it (as reset does).
void awgn_reseed(awgn_t* rec, uint64_t seed);
uint64_t awgn_generate(awgn_t* rec, uint64_t n, cf32* out, uint64_t cap);
uint64_t awgn_state_bytes();
void awgn_get_state(const awgn_t* rec, void* out);
int awgn_set_state(awgn_t* rec, const void* blob);
