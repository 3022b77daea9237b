// lo_t: numerically controlled oscillator.  A 32-bit phase accumulator read
// through the shared 65536-entry sine table gives e^(+j 2 pi f k) at a
// normalised frequency f; no interpolation, two table loads and an integer
// add per sample.  The record is one plain block (released with free).
// Blob "LO__" version 1, 20 bytes: the phase.
#pragma once

#include <cstdint>

#include "cf32.h"

struct lo_t {
    uint32_t phase;  // 2^32 is one cycle
    uint32_t step;   // phase increment per sample
    double f;        // the frequency given at creation, unreduced
};

// The phase step of frequency f: only the fractional part counts; NaN or a
// step not above 0 gives 0, one at or above 2^32 gives 0xFFFFFFFF.
uint32_t lo_step_from_freq(double f);

lo_t* lo_create(double f);
void lo_destroy(lo_t* rec);
void lo_reset(lo_t* rec);
uint64_t lo_generate(lo_t* rec, uint64_t n, cf32* out, uint64_t cap);
uint64_t lo_state_bytes();
void lo_get_state(const lo_t* rec, void* out);
int lo_set_state(lo_t* rec, const void* blob);
