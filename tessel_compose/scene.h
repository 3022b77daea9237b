// The scene records: one source (`tessel_source_t`: a waveform of the synth
// engine with its SNR, level, ranges, Doppler and framing settings) and one
// segment (`tessel_segment_t`: its sources and its span fields).  Plain C
// layout data, filled by the Python types and the scene reader and read by
// the draws, the framing, the renderer, the composer and the render plan.
//
// Ownership: a source owns five buffers (the literal bits of payload,
// acq_code, data_code and sync, and the symbols) and, when present, its frame
// description together with the literal of each of the description's first
// n_fields fields.  A segment owns its array of sources.  Generated sequences
// own nothing.  Every owned buffer (the source array included) comes from
// std::malloc and goes back with std::free.  A sequence of length 0, or a
// literal whose bits are missing, is absent.
#pragma once

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "cf32.h"
#include "tessel_frame.h"

// Which values of a source or a segment are ranges (low in the field, high in
// its *_hi twin), one bit space for both records.
enum : uint32_t {
    TESSEL_RANGED_FREQ = 0x1,
    TESSEL_RANGED_SNR = 0x2,
    TESSEL_RANGED_LEVEL = 0x4,
    TESSEL_RANGED_F_END = 0x8,
    TESSEL_RANGED_NUM_SAMPLES = 0x10,
    TESSEL_RANGED_OFF_SAMPLES = 0x20,
    TESSEL_RANGED_DELAY_SAMPLES = 0x40,
    TESSEL_RANGED_DOPPLER = 0x80,
    TESSEL_RANGED_DOPPLER_RATE = 0x100,
};

// The record's own enumerations.  type, snr_mode, modulation, lfsr and crc
// hold the values of tessel_type, tessel_snr_mode, tessel_bitmod
// (tessel_synth.h), tessel_lfsr (pn.h) and TESSEL_CRC_* (tessel_frame.h).
enum : uint32_t {
    TESSEL_PULSE_RECT = 0,
    TESSEL_PULSE_RRC = 1,
};
enum : uint32_t {
    TESSEL_DOPPLER_PER_INSTANCE = 0,
    TESSEL_DOPPLER_PERSIST = 1,
};
enum : uint32_t {
    TESSEL_RANDOMISE_OFF = 0,
    TESSEL_RANDOMISE_131071 = 1,  // the CCSDS 131071-bit sequence
    TESSEL_RANDOMISE_255 = 2,     // the CCSDS 255-bit legacy sequence
};
enum : uint32_t {
    TESSEL_GAP_NOISE_AUTO = 0,  // gaps carry the sources' noise
    TESSEL_GAP_NOISE_OFF = 1,   // gaps are zeros
};
// Scene-wide, held by the composer: which seeds advance with each pass.
enum : uint32_t {
    TESSEL_SEED_ADVANCE_NONE = 0,
    TESSEL_SEED_ADVANCE_NOISE = 1,
    TESSEL_SEED_ADVANCE_ALL = 2,
};

// The words of the enumerations above that have words, in value order
// (enum_words.h).
inline constexpr const char* TESSEL_PULSE_WORDS[] = {"rect", "rrc"};
inline constexpr const char* TESSEL_DOPPLER_LIFETIME_WORDS[] = {"per_instance", "persist"};
inline constexpr const char* TESSEL_GAP_NOISE_WORDS[] = {"auto", "off"};
inline constexpr const char* TESSEL_SEED_ADVANCE_WORDS[] = {"none", "noise", "all"};
static_assert(std::size(TESSEL_PULSE_WORDS) == TESSEL_PULSE_RRC + 1);
static_assert(std::size(TESSEL_DOPPLER_LIFETIME_WORDS) == TESSEL_DOPPLER_PERSIST + 1);
static_assert(std::size(TESSEL_GAP_NOISE_WORDS) == TESSEL_GAP_NOISE_OFF + 1);
static_assert(std::size(TESSEL_SEED_ADVANCE_WORDS) == TESSEL_SEED_ADVANCE_ALL + 1);

struct tessel_source_t {
    uint32_t type;       // tessel_type: 0 tone ... 8 dsss
    double freq;         // carrier or offset frequency in Hz; chirp start; low end when ranged
    double snr;          // dB, read per snr_mode; >= 100 is clean; low end when ranged
    uint32_t snr_mode;   // 0 auto, 1 fs, 2 ebno, 3 esno
    uint32_t seed;       // noise and PN streams, and every value drawn for the source
    int32_t sps;         // samples per symbol (PSK) or per chip (PN)
    int32_t pn_length;   // PN register length
    uint64_t pn_poly;    // PN feedback polynomial; 0 = the maximal-length one
    uint32_t lfsr;       // 0 galois, 1 fibonacci
    double level;        // dBFS in the mix (gain 10^(level/20)); low end when ranged
    uint32_t background; // 1: part of the static background (render plan)
    double f_end;        // chirp end frequency in Hz; low end when ranged
    uint64_t span;       // chirp sweep in samples; 0 = the instance's on-time
    tessel_seq_t payload;    // bits pattern, framed payload, DSSS burst payload or continuous data
    uint32_t modulation;     // bits source: 0 none, 1 bpsk, 2 qpsk
    cf32* symbols;           // owned constellation points of a symbols source
    uint64_t n_symbols;
    int32_t pulse;           // 0 rect, 1 rrc
    double rrc_beta;
    int32_t rrc_span;        // in symbols: 2 * rrc_span * sps + 1 taps
    uint32_t ranged;         // TESSEL_RANGED_* bits of this source
    double freq_hi, snr_hi, level_hi, f_end_hi;
    double doppler;          // clock Doppler in ppm; low end when ranged
    double doppler_rate;     // ppm per second of stream time; low end when ranged
    double carrier_hz;       // RF carrier the ppm figures refer to; 0 = no carrier rotation
    double doppler_hi, doppler_rate_hi;
    int32_t doppler_lifetime;  // 0 per_instance, 1 persist
    frame_desc_t* frame;       // owned; replaces the description built from the settings below
    tessel_seq_t acq_code;     // preamble code, repeated acq_reps times
    uint64_t acq_reps;
    tessel_seq_t data_code;    // DSSS spreading code; its length is the spreading factor
    tessel_seq_t sync;         // frame-sync word between preamble and payload
    uint32_t crc;              // 0 none, 1 crc16
    double symbol_rate;        // DSSS: > 0 selects continuous DSSS at this rate in Hz
    uint32_t dsss_code_only;   // continuous DSSS: 1 sends the code without data
    uint32_t rs_depth;         // Reed-Solomon (255,223) interleaving depth; 0 = none
    uint32_t randomise;        // TESSEL_RANDOMISE_*
    uint32_t attach_asm;       // 1 prepends the attached sync marker
    uint32_t convolutional;    // 1 applies the rate-1/2 K=7 code over the frame
    uint32_t interleave;       // block-interleave depth; 0 = none
    uint32_t interleave_unit;  // interleave unit in bits; 0 counts as 1
    // On the noise source the composer appends when it shares a segment's
    // noise floor: 1 + the index of the source whose SNR set the floor's
    // level, so later readers refer SNR changes to the same source; 0 on
    // every other source.  Never set from Python.
    uint64_t noise_ref;
};

struct tessel_segment_t {
    tessel_source_t* sources;  // owned, n_sources records
    uint64_t n_sources;        // at least 1
    double fs;                 // Hz, shared by every source of the segment
    uint64_t num_samples;      // on-time; low end when ranged
    uint64_t off_samples;      // trailing gap; low end when ranged
    uint32_t ranged;           // TESSEL_RANGED_NUM_SAMPLES / _OFF_SAMPLES / _DELAY_SAMPLES
    uint64_t num_samples_hi, off_samples_hi;
    uint64_t repeats;          // instances played back to back; 0 counts as 1
    uint64_t delay_samples;    // leading gap, drawn again per instance; low end when ranged
    uint64_t delay_samples_hi;
    uint32_t gap_noise;        // TESSEL_GAP_NOISE_*
};

static_assert(std::is_standard_layout_v<tessel_source_t> && std::is_trivially_copyable_v<tessel_source_t>);
static_assert(std::is_standard_layout_v<tessel_segment_t> && std::is_trivially_copyable_v<tessel_segment_t>);

// Frees, for each of the count sources, the five owned buffers and the frame
// description with its field literals, and clears those pointers; the array
// itself stays.  Nothing happens for a missing array or a count of 0.
void source_specs_free(tessel_source_t* sources, uint64_t count);

// source_specs_free over the segment's sources, then frees the array and
// clears sources and n_sources.  A missing segment is ignored.
void segment_spec_release(tessel_segment_t* segment);

// True when the source carries a frame description, an acq_code of non-zero
// length together with a non-zero acq_reps, a sync of non-zero length, or a
// non-zero attach_asm, rs_depth, interleave, randomise or convolutional.  crc
// alone never frames a source; a missing source is not framed.
bool source_is_framed(const tessel_source_t* source);

// The deep copy: *dst = *src, then every owned pointer replaced by a fresh
// copy of what it points to: each present, non-empty buffer (an empty or
// missing one leaves the copy without it), and the frame description whole
// with a fresh copy of each non-empty field literal of its first n_fields
// fields, the copy's fields pointing at those.  A copy never shares a buffer
// with its source.  0, or -1 when memory runs out (dst is then all zeros and
// owns nothing).  dst and src must be different records.
int32_t source_spec_copy(tessel_source_t* dst, const tessel_source_t* src);

// The frame description part of the deep copy: a new description (owned as a
// source owns its frame) holding a copy of each non-empty field literal of
// its first n_fields fields; nullptr for a missing description or when memory
// runs out.  source_frame_free releases a description owned that way: each
// field literal of its first n_fields fields, then the description (nullptr
// is ignored).
frame_desc_t* source_frame_clone(const frame_desc_t* desc);
void source_frame_free(frame_desc_t* desc);

// Sets seq to a literal of len bits taking ownership of `bits` (std::malloc,
// at least len octets); the literal seq held before is freed and every other
// field of seq cleared.  A len of 0 frees `bits` and leaves seq absent.
void source_seq_adopt(tessel_seq_t* seq, uint8_t* bits, uint64_t len);
// Frees seq's literal (when any) and clears seq.
void source_seq_clear(tessel_seq_t* seq);
// A literal copied from bits[0 .. len): 0, or -1 (seq cleared) when memory
// runs out.
int32_t source_seq_assign(tessel_seq_t* seq, const uint8_t* bits, uint64_t len);

// The source's points: takes ownership of `points` (std::malloc, n items),
// freeing the ones held before; n of 0 frees `points` and leaves none.
void source_symbols_adopt(tessel_source_t* source, cf32* points, uint64_t n);
