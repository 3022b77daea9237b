// resampler_t: polyphase interpolator over cf32 samples.  L rows (phases)
// of T real taps; a 32-bit phase accumulator picks the row of each output
// and decides when the next input enters; the most recent inputs sit in a
// ring stored twice back to back, so ring[ring_pos + k] (k = 0 .. S-1) is
// the k-th most recent input in one contiguous run.  Outputs use the
// multiply-accumulate order of sample_mac.h.  The record also carries the
// state of the Doppler channel's variable-rate push (the var_ fields).
// Blob "RSMP" version 2.
//
// The Doppler channel's variable-rate push runs over a Kaiser-sinc bank of
// 4096 phases of 19 taps (resampler_create_kaiser_sinc): each output is due
// after a step of 1/(rate + offset) inputs, the phase of the output inside
// the input period picking the bank row.
//
// L must be a power of two (the row is the top phase_bits bits of the
// phase) and at most 2^32: other phase counts are refused at creation.
#pragma once

#include <cstdint>

#include "aligned_buffer.h"
#include "cf32.h"

struct resampler_t {
    double rate;              // rate given at creation
    uint64_t phases;          // L
    uint64_t taps_per_phase;  // T
    uint32_t phase_bits;      // smallest b with 2^b >= L
    zk::aligned_buffer<float> coeffs;  // L x T, row r = phase r
    uint32_t phase;           // fixed-rate phase; 2^32 is one input period
    uint32_t step;            // phase increment per fixed-rate output
    zk::aligned_buffer<cf32> ring;     // 2*S samples, the ring twice
    uint64_t ring_size;       // S, smallest power of two >= T (at least 1)
    uint64_t ring_mask;       // S - 1
    uint64_t ring_pos;        // index of the newest input, below S
    zk::aligned_buffer<cf32> reserve_a;  // T samples carried by the blob
    zk::aligned_buffer<cf32> reserve_b;  // max(T-1, 1) samples; the first T-1 carried by the blob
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

// Takes ownership of coeffs (L*T floats) in every case: on refusal they
// are freed.  Refuses L = 0, L not a power of two,
// L > 2^32, sizes that overflow and buffers more than this machine could
// hold.
resampler_t* resampler_create(uint64_t L, uint64_t T, zk::aligned_buffer<float> coeffs, double rate);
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

// ---------------------------------------------------------------------------
// Variable-rate push over the Kaiser-sinc bank
// ---------------------------------------------------------------------------

// The interpolation bank: a Kaiser window (beta 5.65326) times a sinc with
// zero crossings every RESAMPLER_KS_PHASES prototype points, 77825 points in
// double precision; tap j of phase p is (float) h[p + 4096*j].  Phase 2048
// is the identity (tap 9 is 1), phase 0 interpolates half-way between inputs.
constexpr uint64_t RESAMPLER_KS_PHASES = 4096;
constexpr uint64_t RESAMPLER_KS_TAPS = 19;
// The smallest ratio (outputs per input) the push uses: a smaller or NaN
// rate + offset is taken as this one (an output every 10^6 inputs).
constexpr double RESAMPLER_KS_MIN_RATIO = 1e-6;

// The bank as RESAMPLER_KS_PHASES rows of RESAMPLER_KS_TAPS floats (row p
// = phase p).  Built once per process on first use (thread-safe); never
// freed.
const float* resampler_kaiser_sinc_bank();

// A resampler over its own copy of the bank (L = 4096, T = 19) at `ratio`
// outputs per input; nothing when memory cannot be had.
resampler_t* resampler_create_kaiser_sinc(double ratio);

// Pushes one input at ratio = max(rate + offset, 10^-6) outputs per input
// and writes the outputs due before it enters, at most `capacity` of them;
// returns the number written.  An output is formed from the ring before the
// input of its step enters (the bank row from the top phase_bits bits of
// var_phase).  When the capacity is reached first, the input enters the
// ring all the same and counts into var_pending, the backlog the next
// pushes work off before they enter their own: no input is lost, later
// outputs come from the same stream.  Works on any L and T.
uint64_t resampler_push_varrate(resampler_t* rec, cf32 sample, double offset, cf32* out, uint64_t capacity);

// Pushes in[0 .. n-1], input i at offsets[i], into out until the inputs are
// used up or `capacity` outputs are written; the inputs after that point are
// not pushed.  Returns the outputs written (0 for n or capacity 0).
uint64_t resampler_process_varrate(resampler_t* rec, const cf32* in, const double* offsets, uint64_t n, cf32* out,
                                   uint64_t capacity);
