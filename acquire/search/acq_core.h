// acq_core: the code-phase x Doppler acquisition engine.  One record serves a
// continuous engine (a PN code of 0/1 chips) and a burst engine (a repeated
// complex preamble).  Samples of any chunking stream through a mirror ring;
// every complete surface (T window tiles x D coherent epochs, interpolated
// u-fold in slow time, x N code phases) is decided against a CFAR gate sized
// for the system false-alarm target, and each listed peak becomes one
// acq_result_t.  Results do not depend on how the input is split nor on the
// worker count.  The record itself is in acq_core_internal.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>

#include "fft.h"
#include "zk_tlm.h"

inline constexpr uint64_t ACQ_MAX_PEAKS = 64;
inline constexpr uint64_t ACQ_N_NONCOH_SAFETY_CEILING = 256;
inline constexpr double ACQ_CN0_NONE = NAN;

enum : int32_t {
    ACQ_NOISE_MEAN = 0,
    ACQ_NOISE_MEDIAN = 1,
    ACQ_NOISE_MIN = 2,
    ACQ_NOISE_MAX = 3,
};

// The noise-mode words, in value order (enum_words.h).
inline constexpr const char* ACQ_NOISE_MODE_WORDS[] = {"mean", "median", "min", "max"};
static_assert(std::size(ACQ_NOISE_MODE_WORDS) == ACQ_NOISE_MAX + 1);

// The reference's correlation shape, as the design math reads it.
struct acq_ref_shape_t {
    uint64_t mainlobe;       // mainlobe half-width, samples
    double straddle_mean;    // mean |rho| over code offsets uniform in [0, 1/2] sample
    double offset_corr[4];   // |rho| at offsets 1/16, 3/16, 5/16, 7/16 sample
    double sidelobe_sq_sum;  // sum of r^2 over lags 1..N-1 (r < 1e-6 left out)
    double sidelobe_sum;     // sum of r over the same lags
};

// One listed peak of a decided dwell (40 bytes).
struct acq_result_t {
    uint64_t doppler_bin;       // native bin 0..T*D-1, FFT order, after alias resolution
    uint64_t code_phase;        // column 0..N-1, samples
    float peak_mag;             // magnitude (non-coherent: sqrt of the power)
    float noise_est;            // the dwell's CFAR reference, magnitude units
    float test_stat;            // in the units of the gate
    float cn0_dbhz;             // C/N0 estimate
    uint64_t samples_consumed;  // after the hop that completed the dwell
};
static_assert(sizeof(acq_result_t) == 40);

struct acq_state_t;

// a modulo n in [0, n), for a of either sign (n >= 1).
inline uint64_t acq_mod(int64_t a, uint64_t n)
{
    const int64_t m = static_cast<int64_t>(n);
    int64_t r = a % m;
    return static_cast<uint64_t>(r < 0 ? r + m : r);
}

// Engine or nothing: a missing code, sf or spc 0, any refused parameter, a
// grid beyond what the machine can hold, or a part that cannot be made.
acq_state_t* acq_create_continuous(const uint8_t* code, uint64_t sf, uint64_t spc, double chip_rate,
                                   double symbol_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                                   double pd, int32_t noise_mode, uint64_t code_only_epochs,
                                   double doppler_rate);
acq_state_t* acq_create_burst(const cf32* preamble, uint64_t len, uint64_t reps, double fs, double cn0_dbhz,
                              double doppler_uncertainty, double pfa, double pd, int32_t noise_mode,
                              double doppler_rate);
void acq_destroy(acq_state_t* e);

// Pins the grid to one tile of D epochs and M looks.  0, or -1 (engine
// unchanged) when D = 0, D > reps, M outside 1..256 or the rebuild fails.
int acq_configure_search_raw(acq_state_t* e, uint64_t coherent_bins, uint64_t n_noncoh);
// 0, or -1 unless 1 <= n <= ACQ_MAX_PEAKS.  Forgets the held candidates.
int acq_set_max_peaks(acq_state_t* e, uint64_t n);
// 0, or -4 for a NaN, infinite or negative carrier (-0 accepted).
int acq_set_carrier_freq_hz(acq_state_t* e, double carrier_freq_hz);
// Replaces the worker pool; always 0.  n = 1 or one tile: serial; n <= 0:
// the active processor count.
int acq_set_threads(acq_state_t* e, int32_t n);
// 20 log10(psl), or -inf when psl is 0.
double acq_psl_db(const acq_state_t* e);
// Empties the ring and every in-flight value; grid, thresholds and settings stay.
void acq_reset(acq_state_t* e);
// Non-zero keeps every decided dwell's surface in gate units (acq_surface).
void acq_set_keep_surface(acq_state_t* e, int32_t keep);

// --- what a caller may read of an engine (acq_core_state.cpp) -------------------
// The record itself stays private to the engine: bindings, the burst capture
// and the test surface read it through this copy.  Grid and design change
// when the grid is pinned, settings by their own calls, the rest with every
// push (and reset, and a restored state).
struct acq_info_t {
    // Grid (notation of acq_core_internal.h): D, T, N, M, u, u*T*D*N surface
    // cells, T*D*N native cells, the hop, the native rows searched.
    uint64_t coherent_bins, window_bins, code_bins, n_noncoh, interp;
    uint64_t cells, native_cells, hop, search_rows;
    uint64_t ring_cap;            // samples the input ring holds
    uint64_t noise_lo, noise_hi;  // the CFAR reference's first and last cell
    uint64_t sf, spc;             // continuous engines: chips per period, samples per chip
    uint64_t reps;                // burst engines: preamble repetitions
    uint8_t is_burst;
    acq_ref_shape_t shape;
    double psl;  // peak sidelobe level of the reference (linear)

    // Parameters as the engine holds them.
    double chip_rate, fs, cn0_dbhz, doppler_span_hz, doppler_res_hz;
    double pfa, pd, doppler_uncertainty, symbol_rate, epochs_per_symbol, doppler_rate;
    uint64_t code_only_epochs;
    uint32_t noise_mode;

    // Design outputs.
    float threshold, eta, eta_nc;
    double pfa_cell, pd_predicted, pd_burst, straddle_loss;
    uint8_t underpowered;

    // Settings.
    uint64_t max_peaks;
    int32_t threads;
    int32_t keep_surface;
    double carrier_freq_hz;

    // Stream: samples searched, samples buffered (fill) and refused by the
    // input ring, looks added toward the next decision; the last decided
    // dwell: dwells so far, picks (held twins included), held twins, the
    // samples_consumed of the kept surface, the strongest pick's row, column,
    // value and test statistic, the CFAR reference and the concentration.
    uint64_t samples_consumed, fill, dropped, looks;
    uint64_t dwells, n_peaks, n_held, surface_at, peak_row, peak_col;
    float last_peak, last_stat, noise_est, peak_conc;
};
acq_info_t acq_info(const acq_state_t* e);

// The few values a caller needs on its own streaming path, without a copy
// of the whole record: the records a dwell may list; the samples buffered
// in the input ring (not yet searched); the samples taken in,
// samples_consumed plus that fill (a push adds what it took); and the
// reference period the search correlates with (N samples; the pointer
// holds until the grid is pinned again).
uint64_t acq_max_peaks(const acq_state_t* e);
uint64_t acq_ring_fill(const acq_state_t* e);
uint64_t acq_samples_in(const acq_state_t* e);
const cf32* acq_reference(const acq_state_t* e);

// Streams n_in samples; returns the records written (<= max_results).  The
// call stops taking input once the records reach max_results; the input
// taken is the growth of the ring's write index.
uint64_t acq_push(acq_state_t* e, const cf32* x, uint64_t n_in, acq_result_t* out, uint64_t max_results);

// acq_push that also decides hops already buffered when n_in is 0, reports
// the samples it took, and stops (taking no more input) before a dwell could
// find fewer than max_peaks free slots, so no dwell loses a record.  A
// caller that feeds the untaken remainder again while more than
// max_results - max_peaks records come back loses no input and no record.
uint64_t acq_push_more(acq_state_t* e, const cf32* x, uint64_t n_in, acq_result_t* out, uint64_t max_results,
                       uint64_t* taken);

// --- read-backs of the last dwell (acq_core_state.cpp) ------------------------
// Each copies its whole result into out[0 ... cap) and returns the values
// written, or 0 (writing nothing) when it has nothing to give or cap is too
// small.

// The kept surface in gate units (cells values, rows x N); 0 unless a dwell
// was kept since create or reset.
uint64_t acq_surface(const acq_state_t* e, float* out, uint64_t cap);
// Doppler of each surface row, Hz: fftfreq_index(r, rows) * doppler_res_hz / u.
uint64_t acq_surface_doppler_hz(const acq_state_t* e, double* out, uint64_t cap);
// Code phase of each column, chips: (sf - i / spc) reduced into [0, sf).
uint64_t acq_surface_chip_phase(const acq_state_t* e, double* out, uint64_t cap);
// The complex surface of the last decided dwell; 0 before any dwell and on
// non-coherent engines.
uint64_t acq_surface_complex(const acq_state_t* e, cf32* out, uint64_t cap);
// The D per-epoch prompts of `tile` at code phase `col` of the last whole
// block (tiled engines with D >= 2 only; 0 while a block is partial).
uint64_t acq_block_prompt(const acq_state_t* e, uint64_t tile, uint64_t col, cf32* out, uint64_t cap);
// The D * N raw samples of the last whole block, epoch by epoch.
uint64_t acq_block_raw(const acq_state_t* e, cf32* out, uint64_t cap);
// sum_i x[i] conj(ref[(i - a) mod N]) exp(-j 2 pi f (i + t0) / fs) over one
// code period x[0 ... N): products in float32, sums in double, the phasor
// exact at every multiple of 256 and advanced by multiplication between.
cf64 acq_correlate_period(const acq_state_t* e, const cf32* x, uint64_t a, double f, double t0);

// --- state blob "ACQR" version 4 (acq_core_state.cpp) -------------------------
// The buffered input, the looks, the non-coherent power, the previous
// dwell's picks and a tiled engine's partial block.  The caller passes a
// buffer of exactly acq_state_bytes bytes.
uint64_t acq_state_bytes(const acq_state_t* e);
void acq_get_state(const acq_state_t* e, void* out);
// 0, or -4 with the engine unchanged when the blob does not match this
// engine (header, length, grid, looks, ring fill, max_peaks, picks, block).
int acq_set_state(acq_state_t* e, const void* blob);
// Where this engine's raw-block section starts inside `blob`; nullptr for
// an engine without a raw block.
const void* acq_state_raw_block(const void* blob, const acq_state_t* e);
// The input-ring fill an "ACQR" blob carries (samples fed but not yet
// searched); read before the blob is restored, to check it against the
// stream it came from.
uint64_t acq_state_ring_fill(const void* blob);

// --- telemetry (acq_core_state.cpp) -----------------------------------------
// Attaches ctx with the ten probes "<prefix>.stat", .gate, .noise, .peak,
// .row, .col, .n_peaks, .n_held, .conc, .hit (prefix "acq" when none), each
// name cut to 31 characters, thinned by decim; ctx none detaches.  0, or -4
// (a probe refused, or a prefix so long that two cut names coincide: 28
// characters or more) with the old attachment kept.  The context is borrowed.
int acq_set_telemetry(acq_state_t* e, zk_tlm_t* ctx, const char* prefix, int32_t decim);

// --- detection design (pure functions; exposed for the tests) --------------

double acq_straddle_loss(uint64_t D, uint64_t rows, const acq_ref_shape_t* shape, double U, double S, uint64_t u);
double acq_predict_pd(double a, uint64_t D, double c, const acq_ref_shape_t* shape, int32_t n, double eta,
                      int32_t M, uint64_t u, uint64_t reps, double l);
double acq_partial_dwell_pd(double E, double A, int32_t n, double eta, double l, const acq_ref_shape_t* shape);
