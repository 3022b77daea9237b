// det: streaming template detector.  Samples of any chunk size enter a
// mirror ring; every complete block of n samples is correlated against the
// stored template of n samples, and the correlation magnitudes give a peak
// (first lag of the strict maximum), a noise reference over the lags
// lo..hi (mean, median, min or max) and their ratio.  A hit is reported
// when the ratio exceeds the threshold, or for every correlation when the
// threshold is exactly 0.  Blob "DET1" version 1 nests the correlator's
// "CORR" blob and holds the buffered samples.
#pragma once

#include <cstdint>

#include "aligned_buffer.h"
#include "corr.h"
#include "engine_ptr.h"
#include "mirror_ring.h"

enum : uint32_t {
    DET_NOISE_MEAN = 0,    // float32 sum in lane order A, / (float)count
    DET_NOISE_MEDIAN = 1,  // element floor(count/2) of the ascending sort
    DET_NOISE_MIN = 2,
    DET_NOISE_MAX = 3,
};

struct det_hit_t {
    uint64_t peak_bin;  // lag of the peak
    float peak;         // its magnitude
    float noise;        // noise reference
    float ratio;        // peak / noise, 0 when noise <= 0
};

struct det_t {
    zk::engine_ptr<corr_t, corr_destroy> correlator;       // length n
    zk::engine_ptr<mirror_ring_t, mirror_ring_destroy> ring;  // input ring
    zk::aligned_buffer<cf32> correlation;     // n: the last correlation (read by the carrier search)
    zk::aligned_buffer<float> magnitudes;     // n: its magnitudes
    zk::aligned_buffer<uint32_t> noise_scratch;  // hi - lo + 1: median work area (sort keys)
    uint64_t n;            // block and template length, >= 1
    uint64_t ring_capacity;  // logical capacity L of the ring
    uint64_t lo, hi;       // noise lags, lo <= hi < n
    uint32_t noise_mode;   // DET_NOISE_*
    float threshold;       // ratio threshold; 0 reports every correlation
    uint64_t peak_bin;     // last peak lag
    float peak;            // last peak magnitude
    float noise;           // last noise reference
    float ratio;           // last ratio
    int32_t produced;      // 1 once a correlation was computed since create/reset
};

// lo and hi are clamped to n - 1 and put in ascending order.  The ring's
// logical capacity is next_pow_two(max(512, n)), doubled after a failed
// build while it stays <= 2^28.  Nothing when n is 0, blocks is 0, the
// noise mode is unknown, the parts are more than this machine could hold,
// or any part cannot be made.
// Adds to b the bytes det_create(., n, ., lo, hi, ...) allocates (lo and
// hi as given: clamped here as there), the first ring build included.
void det_budget(zk::mem_budget& b, uint64_t n, uint64_t lo, uint64_t hi);

det_t* det_create(const cf32* tmpl, uint64_t n, uint64_t blocks, uint64_t lo, uint64_t hi,
                  uint32_t noise_mode, float threshold);
void det_destroy(det_t* d);
// Empties the ring and the correlator; produced = 0.  The last peak, noise
// and ratio stay.
void det_reset(det_t* d);
void det_set_threshold(det_t* d, float threshold);
// Streams `count` samples; returns the hits written to `hits` (at most
// `cap`).  The call stops taking input once the hits reach `cap`: input not
// yet written to the ring then stays with the caller.
uint64_t det_push(det_t* d, const cf32* x, uint64_t count, det_hit_t* hits, uint64_t cap);

// corr_state_bytes + 8 * ring capacity + 48.
uint64_t det_state_bytes(const det_t* d);
void det_get_state(const det_t* d, void* out);
// 0, or -4.  The header and the buffered fill are checked before anything
// is written; a refusal by the nested correlator then also changes nothing.
int det_set_state(det_t* d, const void* blob);
// The checks of det_set_state that need no nested part: header and fill.
bool det_state_check(const det_t* d, const void* blob);
// The ring fill a blob that passed det_state_check holds.
uint64_t det_state_fill(const det_t* d, const void* blob);

// mag[j] = hypot(re, im) of c[j] in float32, for j < n: the squares summed
// in float64 and rounded once after the root, which is the float32 hypot of
// the C library; infinite and NaN parts take the library's rules.
void det_magnitudes(const cf32* c, float* mag, uint64_t n);

// The element at index k of the ascending order of v[0..n), NaNs ordered
// after every number (NaN when k falls among them); keys is a work area of
// n values.  O(n): a most-significant-byte-first radix selection.
float det_select(const float* v, uint64_t n, uint64_t k, uint32_t* keys);
