// The source renderer: one source instance turned into samples.  The synth
// builds live here (source_synth.cpp): the SNR bookkeeping that turns a
// source's SNR setting into the synth engine's, the synth of one composer
// instance from the source and its drawn values, and the standalone build
// behind Synth.steps() and Synth.step().
#pragma once

#include <cstdint>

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
