// The synth engine's record and the helpers its three source files share
// (settings, generation, state).  Private to the synth unit and its tests.
#pragma once

#include <cstdint>

#include "aligned_buffer.h"
#include "awgn.h"
#include "cf32.h"
#include "engine_ptr.h"
#include "fir.h"
#include "lo.h"
#include "pn.h"
#include "resampler.h"
#include "tessel_synth.h"

struct tessel_synth_t {
    uint32_t wtype;        // tessel_type
    int32_t nsps;          // samples per symbol (chip); max(sps, 1) at creation
    int32_t sym_pos;       // sample inside the current symbol, 0 ... nsps - 1
    float cur_re;          // the held symbol
    float cur_im;
    double freq_norm;      // carrier offset or chirp start, cycles per sample
    double f_end_norm;     // chirp end, cycles per sample
    double chirp_slope;    // cycles per sample per sample; 0 until the span is pinned
    double chirp_phase;    // cycles, in [0, 1)
    uint64_t chirp_index;  // chirp samples since creation or reset
    uint64_t chirp_span;   // 0: not pinned
    zk::aligned_buffer<uint8_t> pattern;  // bits: the bit pattern; dsss burst: the burst chips
    uint64_t pattern_len;
    uint64_t pattern_pos;  // next pattern octet
    int32_t modulation;    // tessel_bitmod of the pattern
    zk::aligned_buffer<cf32> symbols;     // symbols: the stream
    uint64_t n_symbols;
    uint64_t symbol_pos;   // next symbol
    double chips_per_symbol;     // continuous dsss: data-symbol length in chips; 0 = burst mode
    zk::aligned_buffer<uint8_t> code;  // continuous dsss: spreading code, 0 or 1 per octet
    uint64_t code_len;
    int32_t data;                // tessel_dsss_data
    uint64_t code_only_symbols;  // window: code-only symbols at the head of every frame
    uint64_t frame_symbols;      // window frame in data symbols; 0 = no window
    uint64_t chip_count;         // continuous chips produced
    uint64_t data_symbol;        // data symbol of the latched bit
    uint8_t data_bit;            // latched data bit
    // Continuous dsss payload, 0 or 1 per octet.  Kept apart from the burst
    // chips in `pattern`, so a burst set after a continuous configuration
    // (which keeps precedence) never becomes its data.
    zk::aligned_buffer<uint8_t> payload;
    uint64_t payload_len;
    cf32 constellation[8];  // pattern mapper points of `modulation`, by Gray-coded value
    zk::engine_ptr<fir_t, fir_destroy> fir;
    zk::engine_ptr<resampler_t, resampler_destroy> resampler;
    uint8_t primed;  // the polyphase path has discarded its first nsps outputs
    zk::engine_ptr<lo_t, lo_destroy> lo;
    zk::engine_ptr<awgn_t, awgn_destroy> awgn;
    zk::engine_ptr<pn_t, pn_destroy> pn;
};

namespace tessel_synth_detail {

// True for the types with a symbol clock (pn, bpsk, qpsk, bits, symbols,
// dsss).
inline bool clocked(uint32_t wtype)
{
    return wtype == TESSEL_SYNTH_PN || wtype == TESSEL_SYNTH_BPSK || wtype == TESSEL_SYNTH_QPSK ||
           wtype == TESSEL_SYNTH_BITS || wtype == TESSEL_SYNTH_SYMBOLS || wtype == TESSEL_SYNTH_DSSS;
}

// nsps as generation reads it: values below 1 count as 1.
inline int32_t nsps_used(const tessel_synth_t* e) { return e->nsps >= 1 ? e->nsps : 1; }

// Fills e->constellation for e->modulation (points of the pattern mapper).
void fill_constellation(tessel_synth_t* e);

}  // namespace tessel_synth_detail
