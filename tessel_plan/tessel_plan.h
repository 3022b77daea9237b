// tessel_plan_t: a render plan.  One composer scene (its scene JSON text)
// prepared once for fast repeated rendering: the composer library parses,
// validates and resolves the text exactly as a Composer would, the scenes a
// plan cannot reproduce are refused, and each segment's signal sources are
// rendered once, clean and at gain 1, into per-entry caches (in parallel).
// A render then sums the caches with gains and phases, regenerates the noise
// floor and lays out the instances with their gaps; without overrides it
// gives the samples Composer.compose() gives for the same text.  A plan is
// never changed after it is built, so any number of renders of one plan may
// run at once.  Plans save whole as "PLN0" blobs or files.
#pragma once

#include <cstdint>

#include "cf32.h"
#include "scene.h"

// The per-segment runtime record.
struct plan_segment_t {
    uint64_t n_entries;    // entries of this segment
    uint64_t first_entry;  // index of its first entry
    uint64_t num_samples;  // on-time
    uint64_t repeats;      // instances, at least 1
    uint32_t ranged;       // TESSEL_RANGED_OFF_SAMPLES / _DELAY_SAMPLES of the segment
    uint64_t off_lo, off_hi, delay_lo, delay_hi;
    uint32_t gap_noise;     // TESSEL_GAP_NOISE_OFF: gaps are hard zeros
    uint32_t default_seed;  // seed of the segment's first source: the gaps' draws
    uint32_t has_noise;     // a noise floor to regenerate
    uint32_t own_snr;       // the segment's one source carries its own noise
    // The noise floor's source: the segment's noise source, or its one
    // source when own_snr.  A copy of the record that owns no buffer (every
    // pointer cleared, the sequence lengths kept for the SNR bookkeeping):
    // the floor is drawn from a bare noise generator, never from a synth.
    // Meaningful only while has_noise is 1.
    tessel_source_t noise_src;
    int32_t noise_abs;      // 1: the floor's level is absolute (no reference source)
    double noise_level_db;  // level of the noise source
    // The source an SNR override refers to (used when noise_abs is 0).
    double ref_level_db;
    uint32_t ref_type;
    uint32_t ref_snr_mode;
    int32_t ref_sps;
    uint64_t ref_chips;   // length of its data_code
    double ref_sps_sym;   // fs / symbol_rate of a continuous DSSS source, else 0
};

struct tessel_plan_t {
    uint64_t n_segments;
    plan_segment_t* segments;  // owned
    uint64_t n_entries;        // over all segments: the length of the override arrays
    cf32** caches;             // n_entries owned arrays, each of its segment's num_samples
    float* gains;              // n_entries linear gains
    double fs;                 // segment 0's, shared by all
    uint64_t length;           // worst-case output length in samples
    char* spec;                // owned copy of the scene JSON text, NUL-terminated
    uint64_t spec_len;         // its length in bytes (no NUL inside)
};

// A borrowed view of caches stored in a plan blob: count records, each of
// lengths[i] cf32 samples starting at data[i] (at any alignment: read by
// copying).
struct plan_cache_view_t {
    uint64_t count;
    const uint64_t* lengths;
    const unsigned char* const* data;
};

// ---------------------------------------------------------------------------
// Preparation (plan_build.cpp)
// ---------------------------------------------------------------------------

// The plan of the scene JSON text, or nullptr: no text; a text the composer
// refuses; a scene out of a plan's scope (repeating or continuous; a segment
// without on-time or sources, with a ranged on-time or another sample rate
// than the first segment's; a source with any ranged value or with clock
// Doppler; a background source after a foreground one; more than one noise
// source, or one that is not last; no entry at all); sizes that overflow or
// that this machine cannot hold (the caches, the worst-case length); memory;
// a renderer that cannot be made.  With a view, an entry whose stored record
// has its segment's num_samples takes a copy of it instead of a render.
tessel_plan_t* plan_build(const char* spec, const plan_cache_view_t* view);
// plan_build(spec, no view).
tessel_plan_t* tessel_plan_prepare(const char* spec);
// length, n_entries; 0 for no plan.
uint64_t tessel_plan_len(const tessel_plan_t* plan);
uint64_t tessel_plan_n_sources(const tessel_plan_t* plan);
// The noise seed of the first segment with a noise floor; 0 when there is
// none or no plan.
uint32_t tessel_plan_anchor_seed(const tessel_plan_t* plan);
// Frees everything the plan owns; nullptr is ignored.
void tessel_plan_free(tessel_plan_t* plan);

// The fork-join loop: job(context, i) for i in [0, count), on the caller and
// on at most one worker thread per further active processor, each taking the
// next index from a shared atomic counter; every worker is joined before it
// returns.  serial, or a single processor: the caller alone, in order.  A
// worker that cannot be started leaves its share to the others.  Jobs must
// not throw and must not touch Python.
void plan_parallel_for(uint64_t count, void (*job)(void* context, uint64_t index), void* context, bool serial);

// ---------------------------------------------------------------------------
// Rendering (plan_render.cpp)
// ---------------------------------------------------------------------------

// The overrides JSON text (an object; keys "gains", "phases", "enable",
// "snr", "seed"; a malformed item leaves its override out; no text, an empty
// one or one that is not JSON renders the baseline) applied to a render into
// out, which holds tessel_plan_len(plan) samples.  Returns the samples
// written; 0 for no plan.
uint64_t tessel_plan_render(const tessel_plan_t* plan, const char* overrides, cf32* out);
// The render with the overrides {"snr": snr, "seed": seed}.
uint64_t tessel_plan_at(const tessel_plan_t* plan, double snr, uint32_t seed, cf32* out);
// The render core: each override array (n_entries items) present or
// nullptr.  Writes the first tessel_plan_len(plan) samples of out (zeros
// after the samples rendered); returns the count rendered.
uint64_t plan_render_core(const tessel_plan_t* plan, const double* gains_db, const double* phases,
                          const int32_t* enable, double snr, bool has_snr, uint32_t seed, bool has_seed, cf32* out);
// The SNR per sample, in dB, of a source of this type, mode ("auto": esno
// for dsss, bpsk and qpsk, fs otherwise), samples per symbol, DSSS chips per
// bit and DSSS samples per symbol, at snr dB.
double plan_noise_level_for_snr(uint32_t snr_mode, uint32_t type, int32_t sps, uint64_t chips, double sps_sym,
                                double snr);
// A gap length drawn from [lo, hi] by the composer's draw: seed, pass,
// instance and segment in the key, tag slot * 256 (64: the delay, 32: the
// trailing gap), no source term.
uint64_t plan_draw_ranged(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint32_t slot,
                          uint64_t lo, uint64_t hi);

// ---------------------------------------------------------------------------
// Blob and file "PLN0" (plan_blob.cpp)
// ---------------------------------------------------------------------------

inline constexpr uint64_t PLAN_CACHE_TAG = 0xd72a41a7783e29c8ull;

// The blob's size: 24 + L (the text) + 8 + the sum over entries of 8 + 8 n;
// 0 for no plan.
uint64_t tessel_plan_save_bytes(const tessel_plan_t* plan);
// Writes the blob into buffer (tessel_plan_save_bytes bytes); returns the
// bytes written, 0 for no plan or no buffer.
uint64_t tessel_plan_save(const tessel_plan_t* plan, void* buffer);
// Writes the blob to the regular file at path (created or truncated; any
// other kind of file is refused before it is opened): 0, or -1 for no plan,
// no path, a file that cannot be opened or written whole, or a failed close
// (the file may then hold part of the blob).
int32_t tessel_plan_dump(const tessel_plan_t* plan, const char* path);
// A plan from a blob of len bytes, or nullptr: a refused header (length
// below 24, magic, version 1, byte 6 equal to 1), a text that does not fit
// the blob or holds a NUL, a text plan_build refuses, memory.  A damaged
// entry section, a foreign tag or stored caches of other lengths only cost
// rendering.
tessel_plan_t* tessel_plan_restore(const void* blob, uint64_t len);
// tessel_plan_restore of the whole regular file at path (any size this
// machine can hold; any other kind of file is refused without being
// opened), or nullptr.
tessel_plan_t* tessel_plan_load(const char* path);
