// Seeded draws: every ranged value of a scene (a segment's on-time, gap and
// delay; a source's freq, f_end, snr, level, doppler and doppler_rate) is
// drawn uniformly from its [lo, hi] range once per instance, as a pure
// function of (seed, pass, instance, segment, source, tag).  There is no
// generator state, so the same scene draws the same values in any order,
// block size or process, and the draws list, the SigMF annotations and the
// render plan reproduce the composer's values without running it.
//
// The uniform of a key is SplitMix64's finaliser on key + 0x9E3779B97F4A7C15:
// k = mix(key + gamma) >> 11 (53 bits), u = k * 2^-53.  Every value is
// computed in double precision in a fixed order (no contraction into FMA).
#pragma once

#include <cstdint>

#include "scene.h"

// The value a draw is for: one bit each, xor-ed into the key.
enum : uint64_t {
    DRAW_TAG_FREQ = 0x100,
    DRAW_TAG_SNR = 0x200,
    DRAW_TAG_LEVEL = 0x400,
    DRAW_TAG_F_END = 0x800,
    DRAW_TAG_NUM_SAMPLES = 0x1000,
    DRAW_TAG_OFF_SAMPLES = 0x2000,
    DRAW_TAG_DELAY_SAMPLES = 0x4000,
    DRAW_TAG_DOPPLER = 0x8000,
    DRAW_TAG_DOPPLER_RATE = 0x10000,
};

// The drawn span of one segment instance.
struct segment_draw_t {
    uint64_t on;     // num_samples
    uint64_t off;    // off_samples
    uint64_t delay;  // delay_samples
};

// The drawn values of one source instance.
struct source_draw_t {
    double freq, f_end, snr, level, doppler, doppler_rate;
};

// One row of the draws list: an instance of a source in the scene's first
// pass.  start is the stream position of the instance (its delay first);
// the on-time begins at start + delay.
struct draw_record_t {
    uint64_t seg, instance, src, start, delay, on, off;
    double freq, f_end, snr, level, doppler, doppler_rate;
};
static_assert(sizeof(draw_record_t) == 104);

// (instance << 48) ^ (segment << 40) ^ (pass << 32) ^ tag ^ (source << 16)
// ^ (seed * 0xD1B54A32D192ED03), modulo 2^64.  The pass counts modulo
// 2^32, as its field of the key holds it.  Segment draws pass source 0.
uint64_t draw_key(uint64_t instance, uint64_t segment, uint32_t pass, uint64_t tag, uint64_t source, uint32_t seed);
// The 53-bit integer k of the key's uniform u = k * 2^-53.
uint64_t draw_bits53(uint64_t key);

// A ranged count: (lo + 0.5) + u * (hi - lo) in double, truncated, so the
// nearest count; a value of 2^64 or more (lo or hi near 2^64) saturates at
// 2^64 - 1.  hi below lo draws between hi and lo.
uint64_t draw_count(uint64_t lo, uint64_t hi, uint64_t key);
// A ranged value: ((hi - lo) * 2^-53) * k + lo, that is lo + u * (hi - lo)
// rounded once.
double draw_value(double lo, double hi, uint64_t key);

// The span of instance `instance` of the segment at index seg_index, in pass
// `pass`: each ranged field drawn with the seed of the segment's first
// source (0 without sources), each fixed one as it stands.
segment_draw_t draw_segment_instance(const tessel_segment_t* segment, uint32_t pass, uint64_t instance,
                                     uint64_t seg_index);
// The six values of source src_index of that segment instance, drawn with
// the source's own seed.
source_draw_t draw_source_instance(const tessel_source_t* source, uint32_t pass, uint64_t instance,
                                   uint64_t seg_index, uint64_t src_index);

// The rows of a scene's first pass, sum over the segments of
// max(repeats, 1) * n_sources, in checked arithmetic: false when it does
// not fit 64 bits.  One count for every writer of the rows.
bool draw_row_count(const tessel_segment_t* segments, uint64_t n, uint64_t* rows);

// Writes the rows of pass 0 into out, segment by segment, instance by
// instance, source by source, until capacity rows are written; start runs on
// across segments by delay + on + off of every instance (modulo 2^64).
// Returns the scene's row count whatever the capacity (UINT64_MAX when it
// does not fit 64 bits); with no out or no capacity nothing is drawn.
uint64_t enumerate_draws(const tessel_segment_t* segments, uint64_t n, draw_record_t* out, uint64_t capacity);

// Every row of pass 0 in a new array (std::free): 0 with *rows set (and
// *out nullptr for a scene without rows), or -1 when the count does not fit
// 64 bits or its rows (`extra_per_row` further bytes each counted with
// them) are more memory than the machine can hold, or the allocation fails.
int32_t draw_rows_make(const tessel_segment_t* segments, uint64_t n, uint64_t extra_per_row, draw_record_t** out,
                       uint64_t* rows);

// The draws list as unformatted JSON text: an array of one object per row
// with the keys "seg", "instance", "src", "start", "delay", "on", "off",
// "freq", "f_end", "snr", "level", "doppler", "doppler_rate", all numbers
// (counts as exact integers, values in the shortest form that reads back to
// the same double; a value that is no finite number as null).  "[]" for a
// scene without rows.  nullptr when the rows cannot be counted or held, or
// any allocation fails; never aborts.  Release the text with cJSON_free.
char* tessel_draws_json(const tessel_segment_t* segments, uint64_t n);
