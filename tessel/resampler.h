// resampler_t: polyphase interpolator over cf32 samples.  L rows (phases)
// of T real taps; a 32-bit phase accumulator picks the row of each output
// and decides when the next input enters; the most recent inputs sit in a
// ring stored twice back to back, so ring[ring_pos + k] (k = 0 .. S-1) is
// the k-th most recent input in one contiguous run.  Outputs use the
// multiply-accumulate order of sample_mac.h.  The record also carries the
// state of the Doppler channel's variable-rate push (the var_ fields).
// Blob "RSMP" version 2.
//
// L must be a power of two (the row is the top phase_bits bits of the
// phase) and at most 2^32: other phase counts are refused at creation.
#pragma once

#include <cstdint>

#include "cf32.h"

struct resampler_t {
    double rate;              // rate given at creation
    uint64_t phases;          // L
    uint64_t taps_per_phase;  // T
    uint32_t phase_bits;      // smallest b with 2^b >= L
    float* coeffs;            // L x T, row r = phase r; owned
    uint32_t phase;           // fixed-rate phase; 2^32 is one input period
    uint32_t step;            // phase increment per fixed-rate output
    cf32* ring;               // 2*S samples, the ring twice
    uint64_t ring_size;       // S, smallest power of two >= T (at least 1)
    uint64_t ring_mask;       // S - 1
    uint64_t ring_pos;        // index of the newest input, below S
    cf32* reserve_a;          // T samples carried by the blob
    cf32* reserve_b;          // max(T-1, 1) samples; the first T-1 carried by the blob
    uint32_t var_phase;       // variable-rate push: phase
    uint32_t var_advance;     // variable-rate push: inputs still to take before its next output
    uint32_t var_pending;     // variable-rate push: inputs entered, advance not yet counted
};

// The fixed-rate phase step of `rate`: 2^32/rate for rate >= 1, else
// rate*2^32; not above 0 (or NaN) gives 0, 2^32 or more is taken mod 2^32.
uint32_t resampler_step_from_rate(double rate);

// True when L rows of T taps form a layout the resampler can hold: L a
// power of two up to 2^32, and every array and the blob sized without
// overflow.
bool resampler_layout_ok(uint64_t L, uint64_t T);

// Takes ownership of coeffs (L*T floats, allocated with malloc) in every
// case: on refusal they are freed.  Refuses L = 0, L not a power of two,
// L > 2^32, sizes that overflow and buffers more than this machine could
// hold.
resampler_t* resampler_create(uint64_t L, uint64_t T, float* coeffs, double rate);
// Copies the coefficients.  Refuses L or T of 0, missing coeffs and rate <= 0
// (a NaN rate passes and gets step 0), then as resampler_create.
resampler_t* resampler_create_from_taps(uint64_t L, uint64_t T, const float* coeffs, double rate);
void resampler_destroy(resampler_t* rec);
void resampler_reset(resampler_t* rec);
// Inputs the next n fixed-rate outputs take (exact for every n).
uint64_t resampler_inputs_needed(const resampler_t* rec, uint64_t n);
// Writes n outputs, returns the inputs taken (resampler_inputs_needed(n);
// the caller supplies at least that many).
uint64_t resampler_process(resampler_t* rec, const cf32* in, cf32* out, uint64_t n);
// Enters one input into the ring (newest at ring_pos).
void resampler_push(resampler_t* rec, cf32 x);
uint64_t resampler_state_bytes(const resampler_t* rec);
void resampler_get_state(const resampler_t* rec, void* out);
// 0, or -4 with nothing changed: a foreign header, or a ring position
// outside the ring.
int resampler_set_state(resampler_t* rec, const void* blob);
