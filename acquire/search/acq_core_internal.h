// The acquisition engine record and what the acq_core_*.cpp files share.
// Everything the record points to is owned through RAII members, so a grid
// swap is a set of moves and destruction cannot leak; only the telemetry
// context is borrowed.
//
// Notation: N = code_bins (sf * spc), D = coherent_bins, T = window_bins,
// u = interp (2 when D >= 2, else 1), native_cells = T*D*N, cells =
// u*native_cells; the surface has T*D*u rows of N columns, row r at Doppler
// zk_fftfreq_index(r, T*D*u) * doppler_res_hz / u.  hop = N when T >= 2,
// D*N when T = 1.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "acq_core.h"
#include "acq_core_testing.h"
#include "aligned_buffer.h"
#include "corr2d.h"
#include "fft.h"
#include "mirror_ring.h"
#include "platform.h"
#include "zk_tlm.h"

// --- owners -------------------------------------------------------------------

struct acq_fft_del {
    void operator()(fft_t* f) const { fft_destroy(f); }
};
struct acq_corr2d_del {
    void operator()(corr2d_t* c) const { corr2d_destroy(c); }
};
struct acq_ring_del {
    void operator()(mirror_ring_t* r) const { mirror_ring_destroy(r); }
};
using acq_fft_ptr = std::unique_ptr<fft_t, acq_fft_del>;
using acq_corr2d_ptr = std::unique_ptr<corr2d_t, acq_corr2d_del>;
using acq_ring_ptr = std::unique_ptr<mirror_ring_t, acq_ring_del>;
// The engine's buffers: the shared aligned owner (aligned_buffer.h), made
// zeroed by zk::aligned_zeroed (empty on overflow or without memory).
template <class T>
using acq_buf = zk::aligned_buffer<T>;

struct acq_pick_t {
    uint64_t row;  // surface row
    uint64_t col;  // column
    float value;   // magnitude or power
};

// The working objects of one running tile job: the inverse transform of
// length N and its product row, and when u*D >= 2 the slow-time transform
// and its transpose scratch.  A tiled grid has min(T, threads) of them
// (at most acq_max_slots); a tile job takes a free one for its duration, so
// every job works on buffers of its own while the transform tables are
// shared by all the tiles a thread runs (they stay in its cache).
struct acq_slot_t {
    acq_fft_ptr ifft;          // length N, backward
    acq_buf<cf32> row;         // N: spectrum product
    acq_fft_ptr slow_fft;      // length u*D, forward
    acq_buf<cf32> scratch;     // 64*u*D: 32 gathered columns, then their spectra
};
constexpr uint64_t acq_max_slots = 64;

// Per tile of a tiled engine with u*D >= 2: slow-time bin -> surface row.
struct acq_tile_t {
    acq_buf<uint64_t> rowmap;  // u*D
};

// One share's CFAR partial and best admissible cell, on its own line.
struct alignas(64) acq_partial_t {
    float partial;
    uint64_t index;  // cells when the share has no admissible cell
    float power;     // tiled engines: the share's mean cell power
};

struct acq_pool_t;

// The fitted emitter clearing of tiled dwells of one epoch and one look
// (built by acq_core_design.cpp, used by acq_core_push.cpp).  Powers are in
// the surface's units (|cell|^2); P = |FFT(reference)|^2, W[j] = the sum
// over the tiles of P[j - s_t].
constexpr int acq_clear_steps = 64;  // table steps per sample (delay) or bin (Doppler)
struct acq_clear_t {
    bool on = false;
    // Triggers: the straddle block (the pick, its stronger code-phase
    // neighbour, and the same two cells in the stronger neighbouring tile)
    // holds at least `block` times the mean cell power, or the fitted
    // emitter's cell power is at least `fit` times it.  Noise alone reaches
    // either with at most pfa / 20 per dwell.
    double block = 0.0, fit = 0.0;
    double cap_min = 0.0;  // the block's smallest capture of an aligned cell's power
    double sin_a = 0.0, cos_a = 1.0;  // of pi / N
    double rot_c = 1.0, rot_s = 0.0;  // of pi (N - 1) / N
    double sum_p = 0.0;   // sum of P
    double cw_bar = 0.0;  // sum P * sum W / N: the far-Doppler level of cw
    // Smallest noise share of the mean cell power a dwell reports: below it
    // the noise-emitter cross terms that W's unevenness leaves in the
    // surface's total (three standard deviations) would pass for noise.
    double floor = 0.0;
    // cw[i] = C_W(cw_lo + i) = sum_j P[j - l] W[j]: an emitter of aligned
    // cell power A at tile shift l puts N A C_W(l) / sum_p^2 into the surface.
    int64_t cw_lo = 0;
    uint64_t cw_n = 0;
    acq_buf<double> cw;
    // |correlation| of the reference with itself delayed (band-limited) or
    // Doppler-shifted by j / acq_clear_steps sample or bin, j = 0 ... steps.
    double rho_t[acq_clear_steps + 1] = {};
    double rho_f[acq_clear_steps + 1] = {};
};

// The refitted clearing of the other tiled dwells (several epochs or
// several looks; acq_core_push.cpp): the emitter fitted at a continuous
// code phase and Doppler on the dwell's last coherent block and taken out
// of it, the reference scaled by the tile-weighted energy the block keeps.
// Built by acq_core_design.cpp with the design, used only on a dwell whose
// pick pair reaches the clearing trigger.
struct acq_refit_t {
    bool on = false;
    acq_fft_ptr fwd, bwd;  // length N, double precision
    acq_buf<cf64> ref_spectrum;  // N: FFT(reference)
    acq_buf<double> W;     // N: sum over the tile shifts s of |FFT(reference)[j - s]|^2
    acq_buf<cf64> fold, prod, work;  // N each: scratch of a refit
    acq_buf<cf64> z;                 // D * N: the block times the template's conjugate
};

// The buffers that depend on the grid (D, T, native_cells).  A rebuild fills
// a new set and installs it by moves only when every part was made.
struct acq_grid_t {
    acq_corr2d_ptr corr;        // one-tile search: rows u*D, N columns (tiled: 1 row)
    acq_fft_ptr slow_fft;       // length u*D, forward
    acq_buf<cf32> reference;    // cells: reference period in the first N entries
    acq_buf<cf32> slow_rows;    // cells
    acq_buf<cf32> slow_in;      // u*D, tail stays zero
    acq_buf<cf32> slow_out;     // u*D
    acq_buf<cf32> csurf;        // cells
    acq_buf<float> msurf;       // cells
    acq_buf<float> sort_scratch;  // cells (median keys)
    acq_buf<uint8_t> row_mask;  // cells
    bool rows_masked = false;   // some cell of row_mask is set
    acq_buf<uint8_t> excl_mask; // cells
    acq_fft_ptr epoch_fft;      // tiled: length N, forward
    acq_buf<cf32> ref_spectrum;     // tiled: N, conj(FFT(reference))
    acq_buf<cf32> epoch_spectrum;   // tiled: batch_cap * N, the deferred epochs' spectra
    // Tiled: the epochs whose search is deferred to the next flush (their
    // samples and block positions), and the forward transform objects the
    // flush runs in parallel: epoch_fft and forward[0 .. n_forward - 2].
    acq_buf<cf32> batch_raw;        // batch_cap * N
    acq_buf<uint64_t> batch_fill;   // batch_cap: block_fill of each deferred epoch
    uint64_t batch_cap = 0;
    uint64_t batch_count = 0;
    uint64_t last_epoch = 0;   // batch index of the last epoch of the last flush
    std::unique_ptr<acq_fft_ptr[]> forward;
    uint64_t n_forward = 0;
    uint64_t run_forward = 0;  // forward jobs of the flush in progress
    uint64_t flush_id = 0;     // flushes so far; a spectrum is ready when its entry equals it
    std::unique_ptr<zk::atomic_u64[]> spectrum_ready;  // batch_cap
    acq_buf<cf32> block;        // tiled, D >= 2: native_cells
    acq_buf<cf32> raw_block;    // tiled, D >= 2: D*N
    std::unique_ptr<acq_tile_t[]> tiles;        // T entries (tiled only)
    std::unique_ptr<acq_slot_t[]> slots;        // n_slots entries (tiled only)
    uint64_t n_slots = 0;
    std::unique_ptr<zk::atomic_u64> free_slots; // bit i set: slot i is free
    std::unique_ptr<acq_partial_t[]> partials;  // T entries
};

struct acq_state_t {
    // Owned parts.
    acq_grid_t g;
    acq_ring_ptr ring;
    acq_buf<float> power;         // cells, only when n_noncoh >= 2
    acq_buf<float> kept_surface;  // cells, on the first kept dwell
    acq_buf<acq_pick_t> picks;    // max_peaks
    acq_buf<int32_t> prev_bins;   // max_peaks
    acq_buf<uint32_t> prev_cols;  // max_peaks
    acq_pool_t* pool = nullptr;   // stopped and freed by acq_set_threads / destroy

    // Geometry.
    uint64_t coherent_bins = 0;  // D
    uint64_t window_bins = 0;    // T
    uint64_t code_bins = 0;      // N
    uint64_t native_cells = 0;
    uint64_t cells = 0;
    uint64_t interp = 0;  // u
    uint64_t hop = 0;
    uint64_t sf = 0, spc = 0;
    acq_ref_shape_t shape{};
    double psl = 0.0;
    uint64_t reps = 0;
    uint64_t search_rows = 0;
    uint64_t n_noncoh = 0;
    uint64_t looks = 0;
    uint64_t ring_cap = 0;
    uint64_t noise_lo = 0, noise_hi = 0;
    uint32_t noise_mode = 0;

    // Parameters.
    double chip_rate = 0.0, fs = 0.0, cn0_dbhz = 0.0;
    double doppler_span_hz = 0.0, doppler_res_hz = 0.0;
    double pfa = 0.0, doppler_uncertainty = 0.0;
    double symbol_rate = 0.0, epochs_per_symbol = 0.0;
    uint64_t code_only_epochs = 0;
    double doppler_rate = 0.0;
    double carrier_freq_hz = 0.0;

    // Streaming.
    uint64_t block_fill = 0;
    int32_t threads = 1;

    // Design outputs.
    float threshold = 0.0f, eta = 0.0f, eta_nc = 0.0f;
    double pfa_cell = 0.0, pd = 0.0, pd_predicted = 0.0, pd_burst = 0.0, straddle_loss = 0.0;
    uint8_t underpowered = 0;
    // Tiled dwells: the column-to-mean power ratio from which a dwell clears
    // the emitter from its reference (acq_core_push.cpp).
    float clear_x0 = 0.0f;
    // Tiled dwells of one epoch and one look: the fitted clearing instead.
    acq_clear_t clear;
    // The other tiled dwells: the refitted clearing.
    acq_refit_t refit;
    uint8_t is_burst = 0;

    uint64_t samples_consumed = 0;
    uint64_t max_peaks = 0;
    uint64_t n_peaks = 0;
    uint64_t prev_count = 0;

    // Telemetry (attached by its own calls; borrowed): probe indices of
    // stat, gate, noise, peak, row, col, n_peaks, n_held, conc, hit.
    zk_tlm_t* tlm = nullptr;
    uint32_t probe_ids[10] = {};

    // Read-backs of the last decided dwell.
    int32_t keep_surface = 0;
    uint64_t surface_at = 0;
    uint64_t dwells = 0;
    uint64_t n_held = 0;
    float peak_conc = 0.0f;
    uint64_t peak_row = 0, peak_col = 0;
    float last_peak = 0.0f, noise_est = 0.0f, last_stat = 0.0f;

    // Pool job context of the dwell in progress.
    const float* job_values = nullptr;
    bool job_magnitudes = false;
};

// --- shared inside the unit -------------------------------------------------

// Worker pool (acq_core_pool.cpp).
using acq_job_fn = void (*)(uint64_t index, void* arg);
void acq_pool_run(acq_pool_t* pool, uint64_t count, acq_job_fn fn, void* arg);
void acq_pool_stop(acq_pool_t* pool);
// Workers that take part in runs now: the most over the kinds of run
// (fewer than started where runs did not gain from them).
int32_t acq_pool_taking_part(const acq_pool_t* pool);
// For tests: who runs the jobs (acq_pool_mode_t, acq_core_testing.h).
void acq_pool_set_mode(acq_pool_t* pool, acq_pool_mode_t mode);

// Design (acq_core_design.cpp).
struct acq_design_t {
    uint64_t D, T, M;
};
// Search x: U/S when 0 < U < S, else 1.
double acq_span_fraction(double U, double S);
// t of the tile rule, or false when U is not finite or t is beyond any grid.
bool acq_tile_count(double U, double S, uint64_t* T);
// The fewest looks whose prediction meets pd (ref: the reference period,
// for the fitted clearing's trigger of a one-epoch tiled grid).
int32_t acq_look_ladder(const acq_state_t* e, double a, uint64_t D, uint64_t T, uint64_t u, const cf32* ref);
bool acq_size_burst_grid(const acq_state_t* e, double a, const cf32* ref, acq_design_t* out);
// The burst sizer's parts: the preamble's response it predicts a mean
// reference from (false: none, the closed forms serve), and for depth D the
// burst detection probability and the mean chance that noise alone passes
// in one of the dwells a burst touches.
struct acq_response;
bool acq_burst_sizer_response(const acq_state_t* e, double a, const cf32* ref, uint64_t Dfit, acq_response* resp);
void acq_burst_depth_eval(const acq_state_t* e, double a, uint64_t D, const acq_response* resp, double* pdb,
                          double* F);
// Writes the design outputs of the present grid; false (nothing written)
// when the per-cell false-alarm probability leaves the normal double range
// or a gate is not finite: such a design point is refused.
bool acq_derive_thresholds(acq_state_t* e, double a);
// Whether acq_derive_thresholds will accept a grid of D epochs, T tiles and
// M looks (checked before a pin replaces the present grid).
bool acq_design_fits(const acq_state_t* e, uint64_t D, uint64_t T, uint64_t M);
// The per-cell false-alarm probability that holds pfa over `cells`
// independent cells: -expm1(log1p(-pfa) / cells), exact for any small pfa.
double acq_cell_pfa(double pfa, double cells);
// Cells the peak search tests on a grid of D epochs, T tiles and `rows`
// searched native rows: every interpolated row of every tile, less the rows
// a one-tile grid masks.
uint64_t acq_tested_cells(uint64_t N, uint64_t D, uint64_t T, uint64_t rows);
// The column-to-mean power ratio above which a tiled dwell clears the
// emitter from its reference: noise alone reaches it with about pfa / 10.
double acq_clear_trigger(double cells, double pfa);
// The fitted clearing of a tiled grid of one epoch and one look: its
// triggers and tables into *out (out->on false for any other grid); false
// when a table or transform cannot be made.
bool acq_clear_design(const acq_state_t* e, acq_clear_t* out);
// The fitted clearing's trigger of a grid of T tiles over the reference
// period ref (N samples), as acq_clear_design sets it; INFINITY when none.
double acq_fit_trigger(const cf32* ref, uint64_t N, uint64_t T, double pfa);
// The refitted clearing of a tiled grid of several epochs or looks into
// *out (out->on false for any other grid); false when a buffer or
// transform cannot be made.
bool acq_refit_design(const acq_state_t* e, acq_refit_t* out);
// Per-sample design amplitude of the stored cn0 (0 when NaN).
double acq_design_amplitude(const acq_state_t* e);

// Grid (acq_core_create.cpp).
// Builds the tiled grid's job slots for `threads` threads: min(T, threads,
// acq_max_slots) of them; on failure the present slots stay (jobs then wait
// for a free one) and false is returned.
bool acq_build_slots(acq_state_t* e, uint64_t threads);
// Size ceiling of a grid: every product checked, D*N and T*D*N within the
// statistics' 32-bit n, and the bytes a machine could back.
bool acq_grid_fits(uint64_t N, uint64_t D, uint64_t T, uint64_t M);
int acq_build_grid(acq_state_t* e, uint64_t D, uint64_t M, uint64_t T, const cf32* ref);
void acq_clear_stream(acq_state_t* e);

// Streaming search (acq_core_search.cpp).  acq_search_hop takes one hop
// (the tiled search defers its work) and is true when the hop completes a
// surface; acq_search_flush finishes the deferred work, and must run before
// a surface is decided and before a push returns.
uint64_t acq_batch_capacity(uint64_t N);
bool acq_search_hop(acq_state_t* e, const cf32* w);
void acq_search_flush(acq_state_t* e);

// Dwell decision of a complete surface (acq_core_push.cpp): coherent on
// msurf, or on power after n_noncoh looks; writes at most cap records.
uint64_t acq_decide_dwell(acq_state_t* e, acq_result_t* out, uint64_t cap);

// The ten probe records of a decided dwell into the attached context
// (acq_core_state.cpp); `hit` is whether the gate fired.
void acq_emit_probes(acq_state_t* e, bool hit);
