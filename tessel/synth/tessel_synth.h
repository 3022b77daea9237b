// tessel_synth_t: the streaming signal source of the waveform library.  One
// engine makes an endless cf32 stream of one waveform type (tone, noise, PN
// chips, BPSK, QPSK, chirp, bit pattern, symbol stream, DSSS), optionally
// RRC-shaped (FIR or polyphase), moved to a carrier by an oscillator and
// buried in AWGN.  The stream does not depend on how it is cut into calls;
// generation never allocates and never fails.  Blob "TSLS" version 2.
//
// Per-type setters return 0 and change nothing on an engine of another type,
// so callers may call them unconditionally; their refusals are -1 with the
// engine unchanged.  The ten raw accessors write without any check;
// generation keeps values outside the engine's invariants harmless.
#pragma once

#include <cstdint>
#include <iterator>

#include "cf32.h"

namespace zk {
struct mem_budget;
}

enum tessel_type : uint32_t {
    TESSEL_SYNTH_TONE = 0,
    TESSEL_SYNTH_NOISE = 1,
    TESSEL_SYNTH_PN = 2,
    TESSEL_SYNTH_BPSK = 3,
    TESSEL_SYNTH_QPSK = 4,
    TESSEL_SYNTH_CHIRP = 5,
    TESSEL_SYNTH_BITS = 6,
    TESSEL_SYNTH_SYMBOLS = 7,
    TESSEL_SYNTH_DSSS = 8,
};

enum tessel_snr_mode : int32_t {
    TESSEL_SNR_AUTO = 0,  // esno for bpsk and qpsk, fs for every other type
    TESSEL_SNR_FS = 1,    // over the full sample-rate band
    TESSEL_SNR_EBNO = 2,
    TESSEL_SNR_ESNO = 3,
};

// Modulation of a bit pattern: 0 amplitude 0/1, 1 bpsk, 2 qpsk, 3 eight
// phases (Gray-coded, first bit most significant).
enum tessel_bitmod : uint32_t {
    TESSEL_BITMOD_NONE = 0,
    TESSEL_BITMOD_BPSK = 1,
    TESSEL_BITMOD_QPSK = 2,
};

// Data of continuous DSSS.
enum tessel_dsss_data : uint32_t {
    TESSEL_DSSS_DATA_NONE = 0,  // the code alone
    TESSEL_DSSS_DATA_BITS = 1,  // the payload, cycled
    TESSEL_DSSS_DATA_PRBS = 2,  // the engine's PN generator, one step per data symbol
};

// The words of the four enumerations above, in value order (enum_words.h).
inline constexpr const char* TESSEL_TYPE_WORDS[] = {"tone",  "noise", "pn",      "bpsk", "qpsk",
                                                    "chirp", "bits",  "symbols", "dsss"};
inline constexpr const char* TESSEL_SNR_MODE_WORDS[] = {"auto", "fs", "ebno", "esno"};
inline constexpr const char* TESSEL_BITMOD_WORDS[] = {"none", "bpsk", "qpsk"};
inline constexpr const char* TESSEL_DSSS_DATA_WORDS[] = {"none", "bits", "prbs"};
static_assert(std::size(TESSEL_TYPE_WORDS) == TESSEL_SYNTH_DSSS + 1);
static_assert(std::size(TESSEL_SNR_MODE_WORDS) == TESSEL_SNR_ESNO + 1);
static_assert(std::size(TESSEL_BITMOD_WORDS) == TESSEL_BITMOD_QPSK + 1);
static_assert(std::size(TESSEL_DSSS_DATA_WORDS) == TESSEL_DSSS_DATA_PRBS + 1);

inline constexpr double TESSEL_SYNTH_SNR_CLEAN = 100.0;  // an SNR at or above it makes no noise
inline constexpr uint64_t TESSEL_SYNTH_BLOCK = 2048;     // samples per generation block

struct tessel_synth_t;

// Nothing on a failed allocation, when a pn, bpsk or qpsk engine has no PN
// generator (pn_poly 0 with pn_length outside 2 ... 64, or pn_create
// refusing the length), or when the oscillator or the noise source cannot
// be made.  sps below 2 gives one sample per symbol; seed 0 seeds the PN
// register with 1 and the noise source with 0.
tessel_synth_t* tessel_synth_create(uint32_t type, double fs, double freq, double snr, int32_t snr_mode,
                                    uint32_t seed, int32_t sps, uint32_t pn_length, uint64_t pn_poly,
                                    int32_t lfsr, double f_end);
void tessel_synth_destroy(tessel_synth_t* engine);
// The noise source tessel_synth_create gives an engine of these settings:
// a noise engine always, sigma 1/sqrt(2) in float (unit total power); any
// other type only below TESSEL_SYNTH_SNR_CLEAN (a NaN snr: none), with the
// per-component sigma for unit signal power at snr dB in snr_mode (auto:
// esno for bpsk and qpsk, fs otherwise; esno and ebno over sps samples per
// symbol, below 2 counting as 1), the SNR arithmetic in double and the sigma
// arithmetic in float.  True, with *sigma set, when the engine has one.
bool tessel_synth_noise_sigma(uint32_t type, double snr, int32_t snr_mode, int32_t sps, float* sigma);
// Back to the running state after creation; every configuration is kept.
void tessel_synth_reset(tessel_synth_t* engine);

// Shaping by real taps, scaled by sqrt(nsps): a power-of-two nsps gives an
// nsps-phase polyphase interpolator, any other a FIR over the zero-stuffed
// symbols.  pn, bpsk, qpsk, bits, symbols and dsss only.  Replaces either
// kind of filter.
int32_t tessel_synth_set_rrc(tessel_synth_t* engine, const float* taps, uint64_t count);
// Adds to *b the memory tessel_synth_set_rrc would hold for `count` taps on
// this engine (nothing for a type it does not shape), so a caller can test
// it before designing the taps; false when no filter of that many taps can
// be laid out.
bool tessel_synth_rrc_budget(const tessel_synth_t* engine, uint64_t count, zk::mem_budget* b);
// bits only; modulation 0 ... 3; any non-zero octet is a 1.
int32_t tessel_synth_set_bits(tessel_synth_t* engine, const uint8_t* pattern, uint64_t len, uint32_t modulation);
// symbols only; the stream is played cyclically.
int32_t tessel_synth_set_symbols(tessel_synth_t* engine, const cf32* symbols, uint64_t count);
// dsss only: the two-code burst (acq_code x acq_reps, then every bit of
// [sync | payload | CRC-16 when crc != 0] spread over data_code), played
// cyclically as bpsk chips.  A continuous configuration keeps precedence.
int32_t tessel_synth_set_dsss(tessel_synth_t* engine, const uint8_t* acq_code, uint64_t acq_len, uint64_t acq_reps,
                              const uint8_t* data_code, uint64_t data_code_len, const uint8_t* sync,
                              uint64_t sync_len, const uint8_t* payload, uint64_t payload_len, int32_t crc);
// dsss only: chips made elsewhere (the composer's frame emitter), played as
// the burst.
int32_t tessel_synth_set_dsss_chips(tessel_synth_t* engine, const uint8_t* chips, uint64_t n);
// dsss only: continuous DSSS, chips_per_symbol >= 1 (any fraction), data
// source none, bits (payload cycled) or prbs (the PN generator).
int32_t tessel_synth_set_dsss_cont(tessel_synth_t* engine, const uint8_t* code, uint64_t code_len,
                                   double chips_per_symbol, uint32_t data, const uint8_t* payload,
                                   uint64_t payload_len);
// dsss only: code_only_symbols of every frame_symbols data symbols carry the
// code alone (frame_symbols 0: no window).
int32_t tessel_synth_set_dsss_window(tessel_synth_t* engine, uint64_t code_only_symbols, uint64_t frame_symbols);
// chirp only: pins the sweep length once (the first non-zero span wins).
void tessel_synth_set_chirp_span(tessel_synth_t* engine, uint64_t span);

// Raw accessors: one field, no check, no side effect.
uint32_t tessel_synth_get_wtype(const tessel_synth_t* engine);
void tessel_synth_set_wtype(tessel_synth_t* engine, uint32_t value);
int32_t tessel_synth_get_nsps(const tessel_synth_t* engine);
void tessel_synth_set_nsps(tessel_synth_t* engine, int32_t value);
int32_t tessel_synth_get_sym_pos(const tessel_synth_t* engine);
void tessel_synth_set_sym_pos(tessel_synth_t* engine, int32_t value);
float tessel_synth_get_cur_re(const tessel_synth_t* engine);
void tessel_synth_set_cur_re(tessel_synth_t* engine, float value);
float tessel_synth_get_cur_im(const tessel_synth_t* engine);
void tessel_synth_set_cur_im(tessel_synth_t* engine, float value);

// Exactly n samples into out (nothing for n 0).  No allocation.
void tessel_synth_steps(tessel_synth_t* engine, cf32* out, uint64_t n);
// The next sample: the same sample and state change as steps of 1.
cf32 tessel_synth_step(tessel_synth_t* engine);

// The composer's split operations, for a source whose signal and noise go
// separate ways.  reseed_noise: when the engine has a noise source, a new
// seed and a restart of the noise; otherwise nothing.  noise_steps: the next
// n noise samples (zeros without a noise source); only the noise stream
// advances.  Nothing for a missing engine or out, or n 0.  clean_steps:
// exactly n samples of the signal alone (steps without the noise term);
// everything but the noise stream advances.  add_noise: adds the next n
// noise samples to out[0 .. n-1] (each part out + noise in float, as steps
// adds them); nothing without a noise source.  So clean_steps of n, then
// add_noise of n, give steps of n bit for bit.
void tessel_synth_reseed_noise(tessel_synth_t* engine, uint32_t seed);
void tessel_synth_noise_steps(tessel_synth_t* engine, cf32* out, uint64_t n);
void tessel_synth_clean_steps(tessel_synth_t* engine, cf32* out, uint64_t n);
void tessel_synth_add_noise(tessel_synth_t* engine, cf32* out, uint64_t n);

// Blob "TSLS" v2: 83 bytes of running fields and presence flags, then the
// nested blobs of the present parts (FIR, resampler, oscillator, noise
// source, PN generator).  set_state: 0, or -4 when the blob does not match
// this engine (nothing changed, unless a nested part refuses its own body).
uint64_t tessel_synth_state_bytes(const tessel_synth_t* engine);
void tessel_synth_get_state(const tessel_synth_t* engine, void* out);
int32_t tessel_synth_set_state(tessel_synth_t* engine, const void* blob);
