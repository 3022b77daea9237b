// corr2d: the acquisition engine's code correlator.  Every row of a
// rows x cols block of cf32 samples is correlated circularly, by FFT,
// against one reference row (row 0 of the reference given at creation):
// row r, column k of the result is sum_m x_r[(m + k) mod cols] * conj(c[m]),
// scaled by 1/cols.  Integrates `blocks` blocks per output.  No state blob.
#pragma once

#include <cstdint>

#include "aligned_buffer.h"
#include "fft.h"

// The buffers are 64-byte aligned and zeroed when made, owned by the record.
struct corr2d_t {
    fft_t* fwd;       // length cols, forward
    fft_t* inv;       // length cols, backward
    zk::aligned_buffer<cf32> ref_spectrum;  // cols: conj(FFT(reference row 0))
    zk::aligned_buffer<cf32> row_spectrum;  // cols: scratch for one row's spectrum
    zk::aligned_buffer<cf32> acc;           // rows * cols running sum
    uint64_t rows, cols;
    uint64_t total;   // rows * cols
    uint64_t blocks;  // blocks per output, >= 1
    uint64_t count;   // blocks accumulated since the last output
    zk::aligned_buffer<cf32> scratch;  // rows * cols: short-output scratch, made on first need
};

// `ref` spans rows * cols values, row-major; only its first row is read.
// Nothing when blocks or rows is 0, rows * cols overflows, or an FFT
// object or buffer cannot be made (cols = 0 cannot be planned), or its
// parts (2 rows * cols values of accumulator and scratch, two transforms of
// cols) are more than this machine could hold.
corr2d_t* corr2d_create(const cf32* ref, uint64_t rows, uint64_t cols, uint64_t blocks);
void corr2d_destroy(corr2d_t* c);
// Accumulator and block counter to zero.
void corr2d_reset(corr2d_t* c);
// One block of rows * cols values.  0 until `blocks` blocks are integrated;
// then rows * cols values (or, when out_cap is smaller, the first out_cap of
// them through the scratch) go to out and their count is returned.  The
// one-time short-output scratch aborts the process when it cannot be
// allocated.
uint64_t corr2d_push(corr2d_t* c, const cf32* block, cf32* out, uint64_t out_cap);

// The same over interleaved (re, im) pairs.
inline corr2d_t* corr2d_create(const float* ref, uint64_t rows, uint64_t cols, uint64_t blocks)
{
    return corr2d_create(reinterpret_cast<const cf32*>(ref), rows, cols, blocks);
}
inline uint64_t corr2d_push(corr2d_t* c, const float* block, float* out, uint64_t out_cap)
{
    return corr2d_push(c, reinterpret_cast<const cf32*>(block), reinterpret_cast<cf32*>(out), out_cap);
}
