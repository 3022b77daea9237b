// fir_t: streaming FIR filter, real float32 taps over cf32 samples.  It
// keeps the last ntaps-1 inputs, so a signal filtered in pieces of any size
// equals the signal filtered at once, bit for bit (the multiply-accumulate
// order of sample_mac.h).  Tap 0 weighs the newest sample: a convolution.
// The working buffer grows to the longest call and never shrinks, so steady
// streaming allocates nothing.  Blob "FIR_" version 1: the history.
#pragma once

#include <cstdint>

#include "aligned_buffer.h"
#include "cf32.h"

struct fir_t {
    zk::aligned_buffer<float> taps;     // copy of the caller's taps
    zk::aligned_buffer<cf32> history;   // last ntaps-1 inputs, oldest first; empty when ntaps is 1
    zk::aligned_buffer<cf32> work;      // history followed by the current input
    uint64_t work_cap;                  // capacity of work in samples
    uint64_t ntaps;                     // at least 1
    zk::aligned_buffer<float> rtaps;    // the taps reversed, as the window is read oldest first
};

// Nothing when taps is null, ntaps is 0, the taps, their reversed copy and
// the history are more than this machine could hold, or allocation fails.
fir_t* fir_create(const float* taps, uint64_t ntaps);
void fir_destroy(fir_t* rec);
void fir_reset(fir_t* rec);
// Filters n samples; in may equal out.  Returns n, or 0 with nothing
// changed for n = 0, a missing pointer or a working buffer that cannot grow.
uint64_t fir_process(fir_t* rec, const cf32* in, uint64_t n, cf32* out);
// Grows the working buffer now for calls of up to n samples, so that those
// calls never allocate.  0, or -1 with nothing changed when it cannot grow.
int fir_reserve(fir_t* rec, uint64_t n);
uint64_t fir_state_bytes(const fir_t* rec);
void fir_get_state(const fir_t* rec, void* out);
int fir_set_state(fir_t* rec, const void* blob);
