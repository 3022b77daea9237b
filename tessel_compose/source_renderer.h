// The source renderer: one source instance turned into samples.  The synth
// builds live here (source_synth.cpp): the SNR bookkeeping that turns a
// source's SNR setting into the synth engine's, the synth of one composer
// instance from the source and its drawn values, and the standalone build
// behind Synth.steps() and Synth.step().  So do the renderer that wraps an
// instance's synth for the composer and the noise-floor sharing the
// composer applies to multi-source segments (source_renderer.cpp).
#pragma once

#include <cstdint>

#include "cf32.h"
#include "scene.h"

struct tessel_synth_t;

// ---------------------------------------------------------------------------
// Synth builds (source_synth.cpp)
// ---------------------------------------------------------------------------

// The SNR and mode handed to the synth engine.
struct source_snr_t {
    double snr;
    int32_t snr_mode;  // tessel_snr_mode
};

// A source that is not dsss, or whose snr is 100 or more, keeps snr and its
// snr_mode.  DSSS hands the engine a per-sample SNR (mode fs): with the
// processing gain G = fs / symbol_rate (continuous, both above 0), else
// max(len(data_code), 1) * max(sps, 1) samples per data bit (burst), modes
// auto, ebno and esno take snr - 10 log10 G (G <= 0 counts as 1); fs and any
// other mode keep snr.
source_snr_t source_effective_snr(const tessel_source_t* source, double fs, double snr);

// The synth engine of one composer instance, or nullptr.  freq, snr and
// f_end are the instance's drawn values, on its drawn on-time; pass counts
// the scene's wraps, seed_advance is TESSEL_SEED_ADVANCE_*.
//   1. the effective SNR of snr;
//   2. seed' = seed + pass when seed_advance is all, else seed (32-bit);
//   3. the engine: type, fs, freq, the effective SNR, seed', sps, pn_length,
//      pn_poly, lfsr, f_end;
//   4. a chirp's sweep pinned to span, or to `on` when span is 0;
//   5. frame or pattern bits, 6. a symbols source's points, 7. DSSS code or
//      burst (source_framing.h);
//   8. RRC shaping (pulse rrc, sps and rrc_span above 0): 2 sps rrc_span + 1
//      unit-energy taps;
//   9. instance != 0, or seed_advance noise with pass != 0: the noise
//      reseeded with (seed + (pass when seed_advance is noise or all)) ^
//      (instance * 0x9E3779B9), in 32-bit arithmetic.
// Any failing step gives nullptr with nothing left behind; a source asking
// for RRC shaping never renders unshaped (a tap count that does not fit, or
// taps the engine refuses, fail the build).
tessel_synth_t* source_build_synth(const tessel_source_t* source, double fs, uint64_t on, double freq, double snr,
                                   double f_end, int32_t pass, uint32_t seed_advance, uint64_t instance);

// The standalone build behind Synth.steps(): no draws (the low ends of
// ranges), no level, no Doppler, no reseed; nullptr when the source cannot
// stand alone: a DSSS burst of no chips (dsss_burst_len of its lengths), a
// continuous DSSS source without data_code, a symbols source without
// points, a bits source without a literal payload, framing that
// source_validate_frame refuses, a chirp with span 0 and f_end != freq; or
// when any step of the build fails.  RRC shaping for pn, bpsk, qpsk, bits,
// symbols and dsss.
tessel_synth_t* tessel_source_to_synth(const tessel_source_t* source, double fs);

// ---------------------------------------------------------------------------
// Renderer (source_renderer.cpp)
// ---------------------------------------------------------------------------

struct doppler_channel_t;

// Synth output staged for a Doppler channel, in samples.
constexpr uint64_t SOURCE_RENDERER_BLOCK = 4096;

// One source instance as samples: during the on-time the synth's full
// output, in the delay and trailing gaps its noise alone, so a gap carries
// the burst's noise floor.
//
// With a Doppler channel the signal and the noise go separate ways: during
// the on-time the synth's clean signal passes the channel and the synth's
// own noise stream is added after it, sample by sample at the output rate;
// in the gaps the noise alone is played and the channel rests, silent
// outputs going by on its clocks.  So the noise is the one the same source
// without Doppler plays (white, at the asked power, the same samples), and
// the signal, delayed by nothing, fills the on-time exactly: it starts at
// the on-time's first sample and stops at its last.  A noise source's
// signal is silence: it plays its noise alone throughout.
struct source_renderer_t {
    tessel_synth_t* synth;       // owned
    doppler_channel_t* channel;  // the source's Doppler channel, or none
    uint32_t borrowed;           // 1: channel is the composer's persistent one (not owned)
    uint32_t silent;             // 1: the synth's signal is silence (a noise source)
    cf32* input;                 // SOURCE_RENDERER_BLOCK samples for the channel (with a channel only)
    cf32* output;                // channel output not yet delivered, capacity samples (with a channel only)
    uint64_t capacity;
    uint64_t fill;  // valid samples in output
    uint64_t read;  // samples of output delivered
};

// The renderer of one source instance: its synth (source_build_synth) and,
// when the drawn doppler or doppler_rate is not 0 or a persistent channel is
// handed over, its Doppler channel: the persistent one borrowed (never
// freed here), else its own (fs, the source's carrier_hz, the drawn doppler
// and doppler_rate).  With a channel, output holds
// doppler_channel_capacity() samples (at most 2^20), fixed here.  nullptr
// when the synth or the channel cannot be made, or when the machine cannot
// hold the channel's buffers; the instance then plays as a gap.  Aborts the
// process when its record cannot be allocated.  pass counts modulo 2^32.
source_renderer_t* source_renderer_create(const tessel_source_t* source, double fs, uint64_t on, double freq,
                                          double snr, double f_end, double doppler, double doppler_rate,
                                          uint32_t pass, uint32_t seed_advance, uint64_t instance,
                                          doppler_channel_t* persistent);
// Exactly n samples into out: the synth's full output, or with noise_only
// its noise alone (only the noise stream advances).  With a channel, the
// first full call resumes the channel, which then takes blocks of the
// synth's clean signal of doppler_channel_block_inputs() samples (again
// while a block yields nothing) and hands its outputs on in order, the
// synth's noise added to them; a noise_only call pauses the channel
// (dropping the outputs made ahead) and lets its n outputs go by silent.
// The samples do not depend on how the calls cut them.
void source_renderer_render(source_renderer_t* r, cf32* out, uint64_t n, bool noise_only);
// n samples of the instance that play as zeros (a gap without noise): only
// the channel's clocks move on (the channel paused, n silent outputs); the
// synth stands still.  Nothing without a channel.
void source_renderer_skip(source_renderer_t* r, uint64_t n);
// Frees the synth, the channel unless borrowed (a borrowed one is paused,
// the outputs made ahead dropped), the buffers and the record; nothing for
// nullptr.
void source_renderer_free(source_renderer_t* r);

// ---------------------------------------------------------------------------
// Noise-floor sharing (source_renderer.cpp)
// ---------------------------------------------------------------------------

// Rewrites every segment of two or more sources so its noisy sources share
// one noise floor: the floor level g is the first noise source's level or,
// without one, level - h of the reference (the first source with snr below
// 100; none leaves the segment alone), h its per-sample SNR; every noisy
// source that is not noise becomes clean (snr 100) at level snr + g (its snr
// read per sample; a ranged snr gives the same range of levels), the
// reference keeping its level; a noise source at level g with the
// reference's seed (and noise_ref = reference + 1) is appended when the
// segment had none.  -1, the segment unchanged, when a noisy source other
// than the reference has a level that is not 0, or the source array cannot
// grow.
int32_t segment_share_noise_floor(tessel_segment_t* segments, uint64_t n);
