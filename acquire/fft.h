// fft: the one transform object of the acquisition module.  An `fft_t` is a
// complex DFT of one length n and one direction, applied to cf32 or cf64
// data; neither direction scales.  FFTW3 runs underneath: single-precision
// SIMD plans (`fftwf`) serve cf32 lengths that are >= 16, a multiple of 16,
// 5-smooth and <= 2^26; every other cf32 length is widened to double, run
// through a double plan and rounded back; cf64 always runs in double.
// Plans are made once at creation; a transform takes no lock of ours and
// allocates nothing, except the one-time short-output scratch.  FFTW's
// plan of length n serves only the lengths it executes without allocating
// (5-smooth up to 2^18; in double also every n up to 2^16 without a prime
// factor above 31).  Of those, the lengths with a prime factor 17 ... 31
// and a further factor (2046, 4092, ...) run as a split transform: the
// p-point DFTs over all columns at once, then FFTW row plans.  Larger
// 5-smooth lengths run as four-step transforms over FFTW row plans, in the
// precision of the path; every other double length (1021, 4099, 4 * 2047,
// 2^20 + 7, ...) runs as a chirp-z transform in double.
// One object must not run two transforms at once (its buffers are
// shared); execution of different objects from different threads is safe.
#pragma once

#include <complex>
#include <cstdint>

#include "aligned_buffer.h"
#include "platform.h"

using cf32 = std::complex<float>;
using cf64 = std::complex<double>;

struct fft_plan_t;

struct fft_t {
    fft_plan_t* plan64;  // serves fft_exec_cf64
    fft_plan_t* plan32;  // serves fft_exec_cf32 (its own buffers)
    uint64_t n;          // transform length, > 0
    int32_t sign;        // < 0 forward e^(-2 pi i jk/n), >= 0 backward e^(+2 pi i jk/n)
    zk::aligned_buffer<cf64> scratch;  // n values (16 n bytes), made zeroed on the first short output
};

// True when n takes the single-precision SIMD path: n >= 16, n % 16 == 0,
// no prime factor above 5, n <= 2^26.
bool fft_simd_length(uint64_t n);

// True when this object's cf32 transforms run on the single-precision plan.
bool fft_uses_single(const fft_t* f);

// Adds to b the bytes fft_create(n, .) allocates: the buffers and tables of
// both plans as the length selects them, FFTW's own plans and twiddles (with
// a margin), and the short-output scratch.
void fft_budget(zk::mem_budget& b, uint64_t n);

// Nothing when n is 0, n exceeds what FFTW plans (2^31 - 1), the memory is
// more than this machine could hold, a plan cannot be made or an allocation
// fails.
fft_t* fft_create(uint64_t n, int32_t sign);
void fft_destroy(fft_t* f);

// Both read exactly n values of `in`.  out_len >= n: the transform goes
// straight to out and n is returned.  out_len < n: only the first out_len
// values are written and out_len is returned.  in == out is allowed; other
// overlaps are not.  Any address alignment of in and out is accepted.
uint64_t fft_exec_cf32(fft_t* f, const cf32* in, cf32* out, uint64_t out_len);
uint64_t fft_exec_cf64(fft_t* f, const cf64* in, cf64* out, uint64_t out_len);

// The transforms of the columns of a rows x cols block `in` (row-major,
// rows <= n), each column zero-padded to n values: out, n x cols
// row-major, gets in column k the transform of column k, with the same
// bits as fft_exec_cf32 of that padded column.  in_tmp and out_tmp are n
// values each, used on lengths other than the widened FFTW plan's; in_tmp
// holds zeros from `rows` on.  in and out must not overlap.
void fft_exec_cf32_cols(fft_t* f, const cf32* in, uint64_t rows, uint64_t cols, cf32* out, cf32* in_tmp,
                        cf32* out_tmp);

// The same over interleaved (re, im) pairs.
inline uint64_t fft_exec_cf32(fft_t* f, const float* in, float* out, uint64_t out_len)
{
    return fft_exec_cf32(f, reinterpret_cast<const cf32*>(in), reinterpret_cast<cf32*>(out), out_len);
}
inline uint64_t fft_exec_cf64(fft_t* f, const double* in, double* out, uint64_t out_len)
{
    return fft_exec_cf64(f, reinterpret_cast<const cf64*>(in), reinterpret_cast<cf64*>(out), out_len);
}
