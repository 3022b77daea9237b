// corr: circular cross-correlation of fixed-length cf32 blocks against one
// stored reference, by FFT.  Each block's spectrum times the conjugated
// reference spectrum is accumulated; after `blocks` blocks the sum is
// transformed back, scaled by 1/n and handed out, and the sum is cleared.
// With one block, y[k] = sum_m x[(m + k) mod n] * conj(r[m]).
// Blob "CORR" version 1, 8n + 24 bytes: block counter and accumulator.
#pragma once

#include <cstdint>

#include "aligned_buffer.h"
#include "fft.h"

// The buffers are 64-byte aligned and zeroed when made, owned by the record.
struct corr_t {
    fft_t* fwd;        // length n, forward
    fft_t* inv;        // length n, backward
    zk::aligned_buffer<cf32> ref_spectrum;    // n: conj(FFT(reference))
    zk::aligned_buffer<cf32> block_spectrum;  // n: scratch for the block's spectrum
    zk::aligned_buffer<cf32> acc;             // n: running sum of block_spectrum * ref_spectrum
    uint64_t n;        // correlation length, > 0
    uint64_t blocks;   // blocks per output, >= 1
    uint64_t count;    // blocks accumulated since the last output, < blocks
    zk::aligned_buffer<cf32> scratch;  // n: short-output scratch, made on first need
};

// Adds to b the bytes corr_create(., n, .) allocates, the short-output
// scratch included.
void corr_budget(zk::mem_budget& b, uint64_t n);

// Nothing when n is 0, blocks is 0, its parts are more than this machine
// could hold, or an FFT object or buffer cannot be made.  Reads n values of
// `ref`.
corr_t* corr_create(const cf32* ref, uint64_t n, uint64_t blocks);
void corr_destroy(corr_t* c);
// Accumulator and block counter to zero.
void corr_reset(corr_t* c);
// One block of n values.  0 until `blocks` blocks are integrated; then the
// first min(out_cap, n) correlation values go to out and their count is
// returned.  The one-time short-output scratch aborts the process when it
// cannot be allocated.
uint64_t corr_push(corr_t* c, const cf32* block, cf32* out, uint64_t out_cap);
uint64_t corr_state_bytes(const corr_t* c);
void corr_get_state(const corr_t* c, void* out);
// 0, or -4 with nothing changed: header mismatch (magic, version, byte 6,
// total 8n + 24) or a block counter not below `blocks`.
int corr_set_state(corr_t* c, const void* blob);

// The same over interleaved (re, im) pairs.
inline corr_t* corr_create(const float* ref, uint64_t n, uint64_t blocks)
{
    return corr_create(reinterpret_cast<const cf32*>(ref), n, blocks);
}
inline uint64_t corr_push(corr_t* c, const float* block, float* out, uint64_t out_cap)
{
    return corr_push(c, reinterpret_cast<const cf32*>(block), reinterpret_cast<cf32*>(out), out_cap);
}
