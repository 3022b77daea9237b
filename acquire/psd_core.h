// psd_core: running power spectrum of a cf32 stream.  Each whole block of
// n_fft samples is windowed, zero-padded to the power of two nfft,
// transformed, and its power spectrum, rotated so that zero frequency sits
// at index nfft/2, is folded into a trace accumulator (mean, exp, max-hold
// or min-hold).  Reading normalises by the window's coherent gain 1/S1^2, so
// a unit tone reads 1.  The estimator works in bins: index i stands for
// (i - nfft/2) * fs / nfft.  Blob "PSD " version 1 nests the trace's "ATRC".
#pragma once

#include <cstdint>

#include "acc_trace.h"
#include "aligned_buffer.h"
#include "engine_ptr.h"
#include "fft.h"

struct psd_t {
    zk::engine_ptr<fft_t, fft_destroy> fft;               // length nfft, forward
    zk::engine_ptr<acc_trace_t, acc_trace_destroy> trace;  // nfft bins
    zk::aligned_buffer<float> window;    // n_fft
    zk::aligned_buffer<cf32> windowed;   // nfft; zero from n_fft on
    zk::aligned_buffer<cf32> spectrum;   // nfft
    zk::aligned_buffer<float> power;     // nfft: the last block's rotated power spectrum
    double S1;          // float64 sum of the window, > 0
    uint64_t n_fft;     // block length, >= 2
    uint64_t nfft;      // transform length, a power of two >= n_fft
};

// Largest transform length accepted (2^62): n_fft * max(1, zero_pad) above
// it, or overflowing, is refused so that nfft >= n_fft always holds.
inline constexpr uint64_t PSD_MAX_NFFT = uint64_t{1} << 62;

// nfft = next_pow_two(n_fft * max(1, zero_pad)).  Nothing when mode > 3,
// n_fft < 2, fs is not a positive finite number, window > 2, the product
// overflows or exceeds PSD_MAX_NFFT, the window sums to zero or to a
// non-finite value (a 2-sample Hann window, a NaN beta), all its parts are
// more than this machine could hold, or a part cannot be made.
// The transform length nfft of a block of n_fft samples zero-padded by
// zero_pad (0 counts as 1); false when the product overflows or exceeds
// PSD_MAX_NFFT.
bool psd_nfft(uint64_t n_fft, uint64_t zero_pad, uint64_t* nfft);

// Adds to b the bytes psd_create allocates for blocks of n_fft samples and
// transforms of nfft bins (its window, buffers, transform and trace).
void psd_budget(zk::mem_budget& b, uint64_t n_fft, uint64_t nfft);

psd_t* psd_create(uint64_t n_fft, double fs, uint32_t window, float beta, uint64_t zero_pad, uint32_t mode,
                  double alpha);
void psd_destroy(psd_t* p);
// Empties the trace.
void psd_reset(psd_t* p);
// Folds every whole block of n_fft samples; a remainder is ignored.
void psd_push(psd_t* p, const cf32* x, uint64_t count);
// 0 while the trace is empty; else min(nfft, cap) normalised values.
uint64_t psd_read(psd_t* p, float* out, uint64_t cap);

// acc_trace_state_bytes + 16.
uint64_t psd_state_bytes(const psd_t* p);
void psd_get_state(const psd_t* p, void* out);
// 0, or -4 with nothing changed.
int psd_set_state(psd_t* p, const void* blob);
