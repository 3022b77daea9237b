// carrier_acq_core: coarse residual-carrier search.  Raw cf32 samples are
// folded block by block into a running power spectrum; the spectrum is
// correlated over all circular shifts against the expected spectral shape
// of the modulation, and the best shift, refined to a fraction of a bin,
// gives the residual carrier frequency.  The test runs after every block
// (sequential mode, with a threshold that tightens as blocks accumulate) or
// once after dwell_target blocks.  Blob "CAQR" version 1 nests "PSD " and
// "DET1".
#pragma once

#include <cstdint>

#include "det.h"
#include "psd_core.h"

struct carrier_acq_t {
    zk::engine_ptr<psd_t, psd_destroy> psd;  // running spectrum
    zk::engine_ptr<det_t, det_destroy> det;  // template detector over the spectrum
    zk::aligned_buffer<float> spectrum;      // nfft: the last normalised spectrum read
    zk::aligned_buffer<cf32> pairs;          // nfft: the same as (value, 0)
    zk::aligned_buffer<cf32> partial;        // n_fft: samples of an incomplete block
    uint64_t fill;         // samples held in `partial`
    double sample_rate;    // Hz
    double pfa;            // per-test false-alarm probability
    bool sequential;       // test after every block
    double S1;             // sum of the template
    double S2;             // sum of its squares
    bool ready;            // a detection has fired
    double residual_hz;    // refined residual carrier, valid once ready
    uint64_t n_blocks;     // blocks folded
    uint64_t dwell_target; // block of the single test in non-sequential mode
    uint64_t max_n_blocks; // block limit of sequential mode
    uint64_t nfft;         // spectrum length
    uint64_t n_fft;        // block length
};

// Largest block length accepted (2^31 - 1 samples, the largest count the
// look-count design takes): sample_rate_hz / resolution above it is refused
// before it is rounded.
inline constexpr uint64_t CARRIER_ACQ_MAX_BLOCK = (uint64_t{1} << 31) - 1;

// Nothing when design_snr is negative or NaN, pd or pfa is outside (0, 1)
// (NaN included), a rate is not a positive finite number, zero_pad is 0, the
// block length sample_rate_hz / resolution is not finite or exceeds
// CARRIER_ACQ_MAX_BLOCK, a template's length is neither 0 nor nfft, all
// parts together are more than this machine could hold (tested before the
// first allocation), or any part cannot be made.  tmpl may be null (length 0): the default template,
// sinc^2 of rectangular symbol pulses centred at nfft/2.
carrier_acq_t* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz, double resolution_hz,
                                  uint64_t zero_pad, uint32_t window, float beta, const float* tmpl,
                                  uint64_t tmpl_len, double pfa, double pd, double design_snr, bool sequential,
                                  uint64_t max_n_blocks);
void carrier_acq_destroy(carrier_acq_t* c);
// Empties the spectrum, the detector and the partial block; ready = false,
// residual_hz = 0, n_blocks = 0.
void carrier_acq_reset(carrier_acq_t* c);
// Folds samples and tests.  Nothing is folded once ready or once n_blocks
// reaches the limit; input left at that point is discarded.
void carrier_acq_steps(carrier_acq_t* c, const cf32* x, uint64_t count);

// The ratio threshold of a test after n_blocks blocks:
// 1 + sqrt(S2 / n_blocks) * (det_eta(pfa) * 7.9) / S1.
double carrier_acq_ratio_threshold(const carrier_acq_t* c);

// P + D + 8 n_fft + 72 (P, D: the PSD's and the detector's blob sizes).
uint64_t carrier_acq_state_bytes(const carrier_acq_t* c);
void carrier_acq_get_state(const carrier_acq_t* c, void* out);
// 0, or -4.  Every header and field of the blob and of its nested parts is
// checked before anything is written; only a refusal deep in the detector's
// correlator part can leave the PSD part restored (the rest unchanged).
int carrier_acq_set_state(carrier_acq_t* c, const void* blob);
