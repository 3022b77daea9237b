// The push loop and the dwell decision of the acquisition engine (the
// search itself is acq_core_search.cpp).  The hop loop reads ring windows in
// place and allocates nothing; per-share jobs run on the pool and write only
// their own share, and every combination is made on the calling thread in
// share order, so the results are the same at any thread count.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "acq_core_internal.h"
#include "clib_common.h"
#include "det.h"
#include "lane_sum.h"
#include "simd.h"

namespace {

// --- dwell decision ---------------------------------------------------------------

// Index of the first largest value among the cells of [lo, lo + n) whose
// mask is 0, or `none`: the first such cell, replaced only by a strictly
// larger value (so a NaN first cell stays and later NaNs never win).  The
// maximum is found per block in a loop that vectorises, then the first
// block reaching it is scanned for the first cell equal to it.
uint64_t best_cell(const float* v, const uint8_t* mask, uint64_t lo, uint64_t n, uint64_t none)
{
    constexpr uint64_t kBlock = 512;
    const uint64_t end = lo + n;
    uint64_t first = lo;
    while (first < end && mask[first]) ++first;
    if (first == end) return none;
    if (std::isnan(v[first])) return first;
    float top = v[first];
    uint64_t top_block = first;
    for (uint64_t b = first; b < end; b += kBlock) {
        const uint64_t e = std::min(end, b + kBlock);
        float m = -INFINITY;
        for (uint64_t c = b; c < e; ++c) {
            const float w = mask[c] ? -INFINITY : v[c];
            m = w > m ? w : m;
        }
        if (m > top) {
            top = m;
            top_block = b;
        }
    }
    for (uint64_t c = top_block;; ++c)
        if (!mask[c] && v[c] == top) return c;
}

// The largest of v[lo, lo + n) (n >= 1) in a loop that vectorises: a NaN is
// never taken, and -0 and +0 compare equal wherever this is used.
ZK_INLINE float block_max_body(const float* v, uint64_t lo, uint64_t n)
{
    float m = -INFINITY;
    for (uint64_t c = lo; c < lo + n; ++c) m = v[c] > m ? v[c] : m;
    return m;
}

ZK_SIMD_DISPATCH(float, block_max, block_max_body, (const float* v, uint64_t lo, uint64_t n), (v, lo, n))

// best_cell with no cell masked: the same cell, without the mask reads.
uint64_t best_cell_open(const float* v, uint64_t lo, uint64_t n, uint64_t none)
{
    constexpr uint64_t kBlock = 512;
    const uint64_t end = lo + n;
    if (n == 0) return none;
    if (std::isnan(v[lo])) return lo;
    float top = v[lo];
    uint64_t top_block = lo;
    for (uint64_t b = lo; b < end; b += kBlock) {
        const float m = block_max(v, b, std::min(end, b + kBlock) - b);
        if (m > top) {
            top = m;
            top_block = b;
        }
    }
    for (uint64_t c = top_block;; ++c)
        if (v[c] == top) return c;
}

void cfar_job(uint64_t i, void* arg)
{
    auto* e = static_cast<acq_state_t*>(arg);
    const uint64_t size = e->cells / e->window_bins, lo = i * size;
    if (e->job_magnitudes) det_magnitudes(e->g.csurf.get() + lo, e->g.msurf.get() + lo, size);
    // Only one-tile grids narrower than their rows mask any (acq_core_design.cpp).
    const bool masked = e->g.rows_masked;
    if (masked)
        std::memcpy(e->g.excl_mask.get() + lo, e->g.row_mask.get() + lo, size);
    else
        std::memset(e->g.excl_mask.get() + lo, 0, size);
    const float* v = e->job_values + lo;
    float part = 0.0f, mean_sum = NAN;
    switch (e->noise_mode) {
    case ACQ_NOISE_MEAN:
        mean_sum = zk_sum_f32_order_a(0.0f, v, size);
        part = mean_sum / static_cast<float>(size);
        break;
    case ACQ_NOISE_MIN:
        part = v[0];
        for (uint64_t j = 1; j < size; ++j) part = v[j] < part ? v[j] : part;
        break;
    case ACQ_NOISE_MAX:
        part = v[0];
        for (uint64_t j = 1; j < size; ++j) part = v[j] > part ? v[j] : part;
        break;
    default: break;
    }
    e->g.partials[i].partial = part;
    e->g.partials[i].index = masked ? best_cell(e->job_values, e->g.row_mask.get(), lo, size, e->cells)
                                    : best_cell_open(e->job_values, lo, size, e->cells);
    // Tiled engines also need the mean power for the emitter-cleared
    // reference (the magnitudes squared, or the accumulated power itself).
    if (e->window_bins >= 2) {
        // (With several looks that is the mean's very sum when the mean is
        // the reference: not computed twice.)
        const float sum = e->n_noncoh < 2 ? zk_lane_sum_f32(0.0f, size, 8, [v](uint64_t j) { return v[j] * v[j]; })
                          : e->noise_mode == ACQ_NOISE_MEAN ? mean_sum
                                                            : zk_sum_f32_order_a(0.0f, v, size);
        e->g.partials[i].power = sum / static_cast<float>(size);
    }
}

void max_job(uint64_t i, void* arg)
{
    auto* e = static_cast<acq_state_t*>(arg);
    const uint64_t size = e->cells / e->window_bins, lo = i * size;
    e->g.partials[i].index = best_cell(e->job_values, e->g.excl_mask.get(), lo, size, e->cells);
}

// The best cell over the shares, a later share replacing only when strictly
// larger; cells when none.
uint64_t combine_best(const acq_state_t* e)
{
    const float* v = e->job_values;
    uint64_t best = e->cells;
    for (uint64_t i = 0; i < e->window_bins; ++i) {
        const uint64_t c = e->g.partials[i].index;
        if (c >= e->cells) continue;
        if (best == e->cells || v[c] > v[best]) best = c;
    }
    return best;
}

// CFAR reference over the whole surface; leaves the best admissible cell
// in *best and excl_mask seeded from row_mask.
float cfar_reference(acq_state_t* e, const float* values, bool magnitudes, uint64_t* best)
{
    e->job_values = values;
    e->job_magnitudes = magnitudes;
    acq_pool_run(e->pool, e->window_bins, cfar_job, e);
    *best = combine_best(e);
    const uint64_t T = e->window_bins;
    switch (e->noise_mode) {
    case ACQ_NOISE_MEAN: {
        float s = 0.0f;
        for (uint64_t i = 0; i < T; ++i) s += e->g.partials[i].partial;
        return s / static_cast<float>(T);
    }
    case ACQ_NOISE_MIN: {
        float m = e->g.partials[0].partial;
        for (uint64_t i = 1; i < T; ++i) m = e->g.partials[i].partial < m ? e->g.partials[i].partial : m;
        return m;
    }
    case ACQ_NOISE_MAX: {
        float m = e->g.partials[0].partial;
        for (uint64_t i = 1; i < T; ++i) m = e->g.partials[i].partial > m ? e->g.partials[i].partial : m;
        return m;
    }
    case ACQ_NOISE_MEDIAN: {
        // NaNs order after every number (a total order; the sort is O(n)).
        const uint64_t n = e->noise_hi - e->noise_lo + 1;
        return det_select(values + e->noise_lo, n, n / 2, reinterpret_cast<uint32_t*>(e->g.sort_scratch.get()));
    }
    default: return 0.0f;
    }
}

// Native Doppler bin of surface row `row` at column `col`: with u > 1 the
// strongest of the rows within u that are multiples of u (ties: the first).
uint64_t native_bin(const acq_state_t* e, const float* values, uint64_t row, uint64_t col)
{
    const uint64_t u = e->interp, N = e->code_bins;
    if (u == 1) return row;
    const uint64_t rows = e->cells / N;
    uint64_t best = rows;
    float bv = 0.0f;
    for (uint64_t k = 0; k <= 2 * u; ++k) {
        const uint64_t h = acq_mod(static_cast<int64_t>(row) - static_cast<int64_t>(u) + static_cast<int64_t>(k), rows);
        if (h % u) continue;
        const float v = values[h * N + col];
        if (best == rows || v > bv) {
            best = h;
            bv = v;
        }
    }
    return best / u;
}

// Lists the picks strongest first: the first against `gate`, the further
// ones against `gate_rest` (which differs only when the dwell cleared a
// strong emitter from its reference: a further pick must then also stand
// above that emitter's own spread, which the cleared reference left out).
void find_peaks(acq_state_t* e, const float* values, float gate, float gate_rest, uint64_t c)
{
    const uint64_t N = e->code_bins, rows = e->cells / N;
    const uint64_t f = std::min(e->interp, rows / 2), g = std::min(e->shape.mainlobe, N / 2);
    uint8_t* excl = e->g.excl_mask.get();
    acq_pick_t* picks = e->picks.get();
    e->n_peaks = 0;
    while (c < e->cells && (e->n_peaks == 0 ? gate : gate_rest) < values[c]) {
        const uint64_t row = c / N, col = c % N;
        picks[e->n_peaks++] = {row, col, values[c]};
        if (e->n_peaks == e->max_peaks) break;
        // Exclusion rectangle, wrapping in both axes.
        for (uint64_t dr = 0; dr <= 2 * f; ++dr) {
            uint8_t* r = excl + acq_mod(static_cast<int64_t>(row + dr) - static_cast<int64_t>(f), rows) * N;
            for (uint64_t dc = 0; dc <= 2 * g; ++dc)
                r[acq_mod(static_cast<int64_t>(col + dc) - static_cast<int64_t>(g), N)] = 1;
        }
        acq_pool_run(e->pool, e->window_bins, max_job, e);
        c = combine_best(e);
    }
    if (e->n_peaks == 0 && c < e->cells) picks[0] = {c / N, c % N, values[c]};
    e->peak_col = picks[0].col;
    e->peak_row = native_bin(e, values, picks[0].row, picks[0].col);
}

// Distance of a and b on a circle of n positions.
uint64_t circ_dist(uint64_t a, uint64_t b, uint64_t n)
{
    const uint64_t d = a > b ? a - b : b - a;
    return std::min(d, n - d);
}

// Share of the strongest pick's column energy within u rows of its row.
void peak_concentration(acq_state_t* e, const float* values, bool squared)
{
    const uint64_t N = e->code_bins, rows = e->cells / N, u = e->interp;
    const acq_pick_t& p = e->picks[0];
    double near = 0.0, total = 0.0;
    for (uint64_t r = 0; r < rows; ++r) {
        const double v = values[r * N + p.col];
        const double en = squared ? v * v : v;
        total += en;
        if (circ_dist(r, p.row, rows) <= u) near += en;
    }
    e->peak_conc = total > 0.0 ? static_cast<float>(near / total) : 0.0f;
}

// Tile alias: re-correlate the raw block a whole tile either side of the
// pick's frequency; the neighbour with the most energy wins.
uint64_t resolve_tile_alias(const acq_state_t* e, uint64_t bin, uint64_t col)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins, B = e->window_bins * D;
    const double f0 = zk_fftfreq_index(bin, B) * e->doppler_res_hz;
    const cf32* raw = e->g.raw_block.get();
    const double Nd = static_cast<double>(N);
    int best_h = -1;
    double best_energy = -1.0;
    for (int h = -1; h <= 1; ++h) {
        const double f = f0 + h * e->fs / Nd;
        const double drift = e->carrier_freq_hz > 0.0 ? f * Nd / e->carrier_freq_hz : 0.0;
        double energy = 0.0;
        for (uint64_t ep = 0; ep < D; ++ep) {
            // s_e = (col - round(shift)) mod N, reduced in double so a huge
            // drift never becomes an out-of-range integer.
            const double shift = (static_cast<double>(ep) - (D - 1) / 2.0) * drift;
            double se = static_cast<double>(col);
            if (std::isfinite(shift)) {
                se = std::fmod(se - std::fmod(std::round(shift), Nd), Nd);
                if (se < 0.0) se += Nd;
            }
            const uint64_t s = std::min<uint64_t>(static_cast<uint64_t>(se), N - 1);
            energy += std::norm(acq_correlate_period(e, raw + ep * N, s, f, static_cast<double>(ep * N)));
        }
        if (energy > best_energy) {
            best_energy = energy;
            best_h = h;
        }
    }
    return acq_mod(static_cast<int64_t>(bin) + static_cast<int64_t>(B) + best_h * static_cast<int64_t>(D), B);
}

using stat_fn = float (*)(const acq_state_t*, float);

float stat_coherent(const acq_state_t* e, float v) { return e->noise_est > 0.0f ? v / e->noise_est : 0.0f; }
float peak_identity(const acq_state_t*, float v) { return v; }
float stat_noncoherent(const acq_state_t* e, float v)
{
    const float n2 = e->noise_est * e->noise_est;
    return n2 > 0.0f ? std::sqrt(v * static_cast<float>(2 * e->n_noncoh) / n2) : 0.0f;
}
float peak_from_power(const acq_state_t*, float v) { return std::sqrt(v); }

float cn0_of(const acq_state_t* e, float stat)
{
    const uint64_t L = e->window_bins >= 2 ? e->hop * e->coherent_bins : e->hop;
    const uint64_t M = e->n_noncoh;
    const float q = M >= 2 ? std::sqrt(static_cast<float>(2 * L * M)) : std::sqrt(static_cast<float>(2 * L)) * 0.7978846f;
    const float ratio = stat / q;
    return static_cast<float>(10.0 * std::log10(e->fs) + 20.0 * std::log10(static_cast<double>(ratio)));
}

uint64_t emit_results(acq_state_t* e, const float* values, stat_fn stat, stat_fn peak, acq_result_t* out,
                      uint64_t cap)
{
    if (e->n_peaks == 0 || cap == 0) {
        e->n_held = 0;
        e->prev_count = 0;
        return 0;
    }
    const uint64_t N = e->code_bins, ml = e->shape.mainlobe;
    const bool alias = e->window_bins >= 2 && e->coherent_bins >= 2;
    int32_t bins[ACQ_MAX_PEAKS];
    uint32_t cols[ACQ_MAX_PEAKS];
    uint64_t listed_cols[ACQ_MAX_PEAKS], listed_bins[ACQ_MAX_PEAKS];
    uint64_t examined = 0, written = 0;
    for (uint64_t i = 0; i < e->n_peaks && written < cap; ++i) {
        const acq_pick_t& p = e->picks[i];
        uint64_t bin = native_bin(e, values, p.row, p.col);
        if (alias) bin = resolve_tile_alias(e, bin, p.col);
        bool list = true, repeat = false;
        for (uint64_t j = 0; j < written; ++j)
            if (circ_dist(p.col, listed_cols[j], N) <= ml) {
                list = false;
                // Sidelobe picks of neighbouring tiles can resolve to the
                // very bin of a listed pick: that is the same detection
                // again, not a twin on another Doppler, and is held even
                // when the previous dwell saw it (listing it would write a
                // second record of one (bin, code phase)).
                if (listed_bins[j] == bin) repeat = true;
            }
        if (!list && !repeat) {
            // A twin is listed only when the previous dwell saw it too.
            for (uint64_t j = 0; j < e->prev_count && !list; ++j)
                if (static_cast<uint64_t>(e->prev_bins[j]) == bin && circ_dist(p.col, e->prev_cols[j], N) <= ml)
                    list = true;
        }
        if (list) {
            acq_result_t& r = out[written];
            r.doppler_bin = bin;
            r.code_phase = p.col;
            r.test_stat = stat(e, p.value);
            r.peak_mag = peak(e, p.value);
            r.noise_est = e->noise_est;
            r.cn0_dbhz = cn0_of(e, r.test_stat);
            r.samples_consumed = e->samples_consumed;
            listed_cols[written] = p.col;
            listed_bins[written++] = bin;
        }
        bins[examined] = static_cast<int32_t>(bin);
        cols[examined] = static_cast<uint32_t>(p.col);
        ++examined;
    }
    e->n_held = examined - written;
    e->prev_count = examined;
    std::memcpy(e->prev_bins.get(), bins, examined * sizeof(int32_t));
    std::memcpy(e->prev_cols.get(), cols, examined * sizeof(uint32_t));
    return written;
}

void finish_dwell(acq_state_t* e, const float* values, stat_fn stat)
{
    ++e->dwells;
    if (e->keep_surface != 0) {
        if (!e->kept_surface) {
            e->kept_surface = zk::aligned_zeroed<float>(e->cells);
            if (!e->kept_surface) std::abort();
        }
        float* k = e->kept_surface.get();
        for (uint64_t c = 0; c < e->cells; ++c) k[c] = stat(e, values[c]);
        e->surface_at = e->samples_consumed;
    }
}

// The mean cell power of a tiled dwell's surface (its shares' means).
double mean_power(const acq_state_t* e)
{
    double pbar = 0.0;
    for (uint64_t i = 0; i < e->window_bins; ++i) pbar += e->g.partials[i].power;
    return pbar / static_cast<double>(e->window_bins);
}

// --- refitted clearing (tiled, several epochs or looks) --------------------------
//
// With several tiles every tile correlates the same input, so each tile's
// rows carry about the emitter's whole energy: concentrated in the tile that
// holds it, spread over all code phases in the others.  A reference over the
// surface then rises with the emitter and the statistic of a strong one
// saturates.  The pick's own cell and the stronger of the same slow-time row
// in the two neighbouring tiles hold at least 81 % of the emitter's aligned
// energy wherever it sits; when that pair holds x0 times the mean cell power
// (a level noise alone reaches about once in ten times pfa dwells) the
// emitter is taken out of the reference.
//
// The surface's energy is, bin for bin, the input's spectral energy weighted
// by W (each tile's product with the reference's spectrum; the inverse and
// slow-time transforms and the drift's phases keep energy), epoch by epoch.
// So the emitter is fitted on the dwell's last coherent block (D epochs, the
// last look's): the band-limited reference at the code phase tau and the
// tone at the Doppler f that maximise the correlation, each by a golden
// search about the pick, the pick's tile and its two neighbours tried
// first.  The fit's projection is subtracted, and the reference is scaled
// by the share of the block's W-weighted energy that is left: the noise,
// and whatever of the emitter the fit misses.  That share can only err
// high (a mismatch leaves emitter energy in it), so the estimate falls
// behind the truth where the fit runs short, and never passes it.

// The largest share of the mean cell power an emitter may hold and still be
// cleared by its bound alone (refit_clearing).
constexpr double kWeakShare = 0.25;

// The pick pair's power (the pick and the stronger of its neighbouring
// tiles' cells), or a negative value when it does not reach the clearing
// trigger.
double pair_at_trigger(const acq_state_t* e, const float* v, uint64_t best, bool coherent, double pbar)
{
    const uint64_t N = e->code_bins;
    if (best >= e->cells) return -1.0;
    auto power = [&](uint64_t c) {
        const double x = v[c];
        return coherent ? x * x : x;
    };
    const uint64_t rows = e->cells / N, uD = e->interp * e->coherent_bins;
    const int64_t lo = -static_cast<int64_t>(rows / 2), hi = static_cast<int64_t>((rows - 1) / 2);
    const int64_t g = zk_fftfreq_index(best / N, rows);
    const uint64_t col = best % N;
    double nb = 0.0;
    for (int64_t side = -1; side <= 1; side += 2) {
        const int64_t h = g + side * static_cast<int64_t>(uD);
        if (h < lo || h > hi) continue;
        nb = std::max(nb, power(acq_mod(h, rows) * N + col));
    }
    const double pair = power(best) + nb;
    return pair >= static_cast<double>(e->clear_x0) * pbar ? pair : -1.0;
}

// The dwell's last coherent block: D epochs of samples (one when D = 1).
const cf32* last_block(const acq_state_t* e, uint64_t* epochs)
{
    if (e->coherent_bins >= 2) {
        *epochs = e->coherent_bins;
        return e->g.raw_block.get();
    }
    *epochs = 1;
    return e->g.batch_raw.get() + e->g.last_epoch * e->code_bins;
}

// x's D epochs at Doppler f (bins of fs / N) folded into one:
// fold[m] = sum_ep x[ep N + m] e^(-j 2 pi f (ep N + m) / N), transformed and
// multiplied by conj(FFT(reference)) into r.prod.
void refit_fold(acq_state_t* e, const cf32* x, uint64_t D, double f)
{
    acq_refit_t& r = e->refit;
    const uint64_t N = e->code_bins;
    cf64* fold = r.fold.get();
    const double w = -2.0 * std::numbers::pi * f / static_cast<double>(N);
    for (uint64_t m = 0; m < N; ++m) fold[m] = cf64(0.0, 0.0);
    for (uint64_t ep = 0; ep < D; ++ep) {
        const double cyc = f * static_cast<double>(ep);
        const double base = -2.0 * std::numbers::pi * (cyc - std::floor(cyc));
        const cf64 c(std::cos(base), std::sin(base));
        const cf64 step(std::cos(w), std::sin(w));
        cf64 ph(1.0, 0.0);
        const cf32* xe = x + ep * N;
        for (uint64_t m = 0; m < N; ++m) {
            if (m % 256 == 0) ph = cf64(std::cos(w * static_cast<double>(m)), std::sin(w * static_cast<double>(m)));
            fold[m] += cf64(xe[m].real(), xe[m].imag()) * (ph * c);
            ph *= step;
        }
    }
    fft_exec_cf64(r.fwd.get(), fold, r.prod.get(), N);
    for (uint64_t k = 0; k < N; ++k) r.prod[k] *= std::conj(r.ref_spectrum[k]);
}

// sum over i < count of v[i] e^(j w (n0 + i)), in blocks of 256: the
// phasors within a block from one table (made by multiplication from an
// exact start), each block's start exact, so the inner sums vectorise.
cf64 phased_sum(const cf64* v, uint64_t n0, uint64_t count, double w)
{
    constexpr uint64_t kB = 256;
    alignas(64) double tr[kB], ti[kB];
    {
        const cf64 step(std::cos(w), std::sin(w));
        cf64 ph(1.0, 0.0);
        for (uint64_t b = 0; b < std::min(kB, count); ++b) {
            if (b % 64 == 0) ph = cf64(std::cos(w * static_cast<double>(b)), std::sin(w * static_cast<double>(b)));
            tr[b] = ph.real();
            ti[b] = ph.imag();
            ph *= step;
        }
    }
    const double* vv = reinterpret_cast<const double*>(v);
    double sr = 0.0, si = 0.0;
    for (uint64_t a = 0; a < count; a += kB) {
        const uint64_t m = std::min(kB, count - a);
        double br = 0.0, bi = 0.0;
        for (uint64_t b = 0; b < m; ++b) {
            const double xr = vv[2 * (a + b)], xi = vv[2 * (a + b) + 1];
            br += xr * tr[b] - xi * ti[b];
            bi += xr * ti[b] + xi * tr[b];
        }
        // e^(j w (n0 + a)), with w (n0 + a) reduced to one turn.
        const double turns = w * static_cast<double>(n0 + a) / (2.0 * std::numbers::pi);
        const double ang = 2.0 * std::numbers::pi * (turns - std::floor(turns));
        const double cr = std::cos(ang), ci = std::sin(ang);
        sr += br * cr - bi * ci;
        si += br * ci + bi * cr;
    }
    return cf64(sr, si);
}

// sum_k v[k] conj(phi_k(tau)), phi_k = e^(-j 2 pi k_s tau / N) the bin
// phasor of a delay of tau samples (k_s the signed bin; an even length's
// middle bin as cos(pi tau)).
cf64 phase_sum(const cf64* v, uint64_t N, double tau)
{
    const double w = 2.0 * std::numbers::pi * tau / static_cast<double>(N);
    const uint64_t pos_end = (N + 1) / 2, neg = N % 2 == 0 ? N / 2 + 1 : pos_end;
    cf64 s = phased_sum(v, 0, pos_end, w);
    // Bins neg ... N - 1 are k - N: e^(j w (k - N)).
    const double turns = tau - std::floor(tau);  // w N / (2 pi), reduced
    s += phased_sum(v + neg, neg, N - neg, w) *
         cf64(std::cos(2.0 * std::numbers::pi * turns), -std::sin(2.0 * std::numbers::pi * turns));
    if (N % 2 == 0) s += v[N / 2] * std::cos(std::numbers::pi * tau);
    return s;
}

// |sum_n x[n] conj(t[n])|^2 for the template at delay tau of the folded
// Doppler: (1/N) sum_k prod[k] conj(phi_k(tau)), squared.
double refit_power(const acq_state_t* e, double tau)
{
    const uint64_t N = e->code_bins;
    return std::norm(phase_sum(e->refit.prod.get(), N, tau) / static_cast<double>(N));
}

// The golden-section maximum of fn over [a, b] (fn unimodal there); an
// end of the bracket when it holds more (the maximum lies on it).
template <class F>
double golden_max(F fn, double a, double b, int iters)
{
    const double a0 = a, b0 = b;
    constexpr double g = 0.6180339887498949;
    double c = b - g * (b - a), d = a + g * (b - a);
    double fc = fn(c), fd = fn(d);
    for (int i = 0; i < iters; ++i) {
        if (fc >= fd) {
            b = d;
            d = c;
            fd = fc;
            c = b - g * (b - a);
            fc = fn(c);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + g * (b - a);
            fd = fn(d);
        }
    }
    double x = fc >= fd ? c : d, fx = std::max(fc, fd);
    for (const double end : {a0, b0}) {
        const double fe = fn(end);
        if (fe > fx) {
            x = end;
            fx = fe;
        }
    }
    return x;
}

// The template's period r_tau = IFFT(FFT(reference) phi(tau)) / N into rt;
// its energy.
double refit_template(acq_state_t* e, double tau, cf64* rt)
{
    acq_refit_t& r = e->refit;
    const uint64_t N = e->code_bins;
    const double w = 2.0 * std::numbers::pi * tau / static_cast<double>(N);
    const cf64 step(std::cos(w), -std::sin(w));
    const uint64_t pos_end = (N + 1) / 2;
    cf64 ph(1.0, 0.0);
    for (uint64_t k = 0; k < N; ++k) {
        if (k % 256 == 0 || k == pos_end || k == N / 2 + 1) {
            const double ks = k < pos_end ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(N);
            ph = cf64(std::cos(w * ks), -std::sin(w * ks));
        }
        rt[k] = r.ref_spectrum[k] * (2 * k == N ? cf64(std::cos(0.5 * w * static_cast<double>(N)), 0.0) : ph);
        ph *= step;
    }
    fft_exec_cf64(r.bwd.get(), rt, rt, N);
    double rt2 = 0.0;
    for (uint64_t m = 0; m < N; ++m) {
        rt[m] /= static_cast<double>(N);
        rt2 += std::norm(rt[m]);
    }
    return rt2;
}

// z[n] = x[n] conj(r_tau[n mod N]) over the block's D epochs.
void refit_demodulate(acq_state_t* e, const cf32* x, uint64_t D, const cf64* rt)
{
    const uint64_t N = e->code_bins;
    cf64* z = e->refit.z.get();
    for (uint64_t ep = 0; ep < D; ++ep)
        for (uint64_t m = 0; m < N; ++m)
            z[ep * N + m] = cf64(x[ep * N + m].real(), x[ep * N + m].imag()) * std::conj(rt[m]);
}

// |sum_n z[n] e^(-j 2 pi f n / N)|^2: the correlation with the template at
// Doppler f (bins).
double refit_tone(const acq_state_t* e, uint64_t D, double f, cf64* y = nullptr)
{
    const uint64_t N = e->code_bins;
    const cf64 s = phased_sum(e->refit.z.get(), 0, D * N, -2.0 * std::numbers::pi * f / static_cast<double>(N));
    if (y) *y = s;
    return std::norm(s);
}

// The share of the dwell's mean cell power that is not the emitter at the
// best cell, in (0, 1], or a negative value when nothing is cleared.
double refit_clearing(acq_state_t* e, const float* v, uint64_t best, bool coherent, double pbar)
{
    acq_refit_t& r = e->refit;
    if (!r.on || !(pbar > 0.0) || !std::isfinite(pbar)) return -1.0;
    const double pair = pair_at_trigger(e, v, best, coherent, pbar);
    if (pair < 0.0) return -1.0;
    // A weak emitter: the energy it would spread over the surface if every
    // tile's rows carried the aligned energy the pair shows (its excess over
    // two mean cells, with the code's sidelobes) is at most kWeakShare of
    // the mean.  That estimate is taken out as it is: off by a part of a
    // share that small, it moves the reference by a fraction of a dB, where
    // the refit below costs more than the dwell's transforms on every dwell
    // that holds a signal.
    const double bound = static_cast<double>(e->window_bins) * static_cast<double>(e->interp) *
                         (1.0 + e->shape.sidelobe_sq_sum) * std::max(pair - 2.0 * pbar, 0.0) /
                         (static_cast<double>(e->cells) * pbar);
    if (bound <= kWeakShare) return 1.0 - bound;
    const uint64_t N = e->code_bins, uD = e->interp * e->coherent_bins, rows = e->cells / N;
    uint64_t D;
    const cf32* x = last_block(e, &D);
    const double tau0 = static_cast<double>(best % N);
    const double row = 1.0 / static_cast<double>(uD);  // a surface row, in bins
    double f = static_cast<double>(zk_fftfreq_index(best / N, rows)) * row;
    cf64* rt = r.work.get();
    // The pick's tile or a neighbour: the same slow-time row in each.
    if (D >= 2) {
        // (At a whole-sample code phase the template is the reference
        // turned round, exactly.)
        const cf32* ref = e->g.reference.get();
        const uint64_t c0 = best % N;
        for (uint64_t m = 0; m < N; ++m) {
            const cf32 v = ref[(m + N - c0) % N];
            rt[m] = cf64(v.real(), v.imag());
        }
        refit_demodulate(e, x, D, rt);
        double top = -1.0, fb = f;
        for (int h = -1; h <= 1; ++h) {
            const double p = refit_tone(e, D, f + h);
            if (p > top) {
                top = p;
                fb = f + h;
            }
        }
        f = fb;
    }
    // Brackets narrowed to a few thousandths of a sample and of a row: a
    // template that far off leaves about 1e-4 of the emitter's energy.
    constexpr int kTauIters = 13, kFreqIters = 10;
    double tau = tau0, rt2 = 0.0;
    const double f0 = f;
    // The code phase at the pick's Doppler, the Doppler at that code phase,
    // then the code phase again at the fitted Doppler (the two barely
    // couple).
    refit_fold(e, x, D, f);
    tau = golden_max([&](double t) { return refit_power(e, t); }, tau0 - 1.0, tau0 + 1.0, kTauIters);
    rt2 = refit_template(e, tau, rt);
    refit_demodulate(e, x, D, rt);
    f = golden_max([&](double ff) { return refit_tone(e, D, ff); }, f0 - row, f0 + row, kFreqIters);
    refit_fold(e, x, D, f);
    tau = golden_max([&](double t) { return refit_power(e, t); }, tau0 - 1.0, tau0 + 1.0, kTauIters);
    rt2 = refit_template(e, tau, rt);
    refit_demodulate(e, x, D, rt);
    if (!(rt2 > 0.0)) return -1.0;
    cf64 y;
    refit_tone(e, D, f, &y);
    const cf64 alpha = y / (static_cast<double>(D) * rt2);
    // The template of epoch ep is e^(j 2 pi f ep) times that of epoch 0, so
    // the residual's weighted energy, sum over the epochs and bins of
    // |X - alpha e^(j 2 pi f ep) T0|^2 W, needs the epochs' spectra and T0's.
    const double w = 2.0 * std::numbers::pi * f / static_cast<double>(N);
    cf64* t0 = r.fold.get();
    cf64* X = r.prod.get();
    {
        const cf64 step(std::cos(w), std::sin(w));
        cf64 ph(1.0, 0.0);
        for (uint64_t m = 0; m < N; ++m) {
            if (m % 256 == 0) ph = cf64(std::cos(w * static_cast<double>(m)), std::sin(w * static_cast<double>(m)));
            t0[m] = rt[m] * ph;
            ph *= step;
        }
        fft_exec_cf64(r.fwd.get(), t0, t0, N);
    }
    double total = 0.0, tw = 0.0;
    cf64 cross(0.0, 0.0);
    for (uint64_t j = 0; j < N; ++j) tw += std::norm(t0[j]) * r.W[j];
    for (uint64_t ep = 0; ep < D; ++ep) {
        const cf32* xe = x + ep * N;
        for (uint64_t m = 0; m < N; ++m) X[m] = cf64(xe[m].real(), xe[m].imag());
        fft_exec_cf64(r.fwd.get(), X, X, N);
        double er = 0.0, ei = 0.0;
        for (uint64_t j = 0; j < N; ++j) {
            total += std::norm(X[j]) * r.W[j];
            const cf64 p = X[j] * std::conj(t0[j]);
            er += p.real() * r.W[j];
            ei += p.imag() * r.W[j];
        }
        const double cyc = f * static_cast<double>(ep);
        const double base = -2.0 * std::numbers::pi * (cyc - std::floor(cyc));
        cross += cf64(er, ei) * cf64(std::cos(base), std::sin(base));
    }
    const double left =
        total - 2.0 * (std::conj(alpha) * cross).real() + static_cast<double>(D) * std::norm(alpha) * tw;
    if (!(total > 0.0) || !std::isfinite(total) || !std::isfinite(left)) return -1.0;
    return std::clamp(left / total, 1e-12, 1.0);
}

// --- fitted clearing (tiled, one epoch, one look) --------------------------------
//
// Every tile correlates the same epoch, so each tile's row carries the
// emitter's whole energy, concentrated where the tile meets its Doppler and
// spread over the code phases (or along a Zadoff-Chu ridge) elsewhere; a
// reference over the surface rises with it.  A start between two samples
// and a Doppler between two tiles split the emitter's cell over a 2 x 2
// block (down to 0.66 of its power, and to 0.16 in one cell), so one cell
// or one pair does not show it.  Here the block is read as the emitter's:
// its power, or that of the emitter fitted at the fractional code phase and
// Doppler the block's ratios point to, against the noise law of the
// surface's degrees of freedom (acq_clear_design), triggers the clearing;
// the emitter's aligned cell power A then follows from the block and the
// reference's own delay and Doppler responses (or from the fit), its energy
// over the whole surface from A and the reference's spectrum, and the
// reference is what the noise left over gives.

// The first offset j / steps in [0, 1/2] at which tab(1 - d) / tab(d) reaches
// the ratio (the table's ratio grows with d): where between two cells whose
// amplitudes are in that ratio the emitter sits.
int table_offset(const double* tab, double ratio)
{
    int best = 0;
    for (int j = 0; j <= acq_clear_steps / 2; ++j)
        if (tab[acq_clear_steps - j] <= ratio * tab[j]) best = j;
    return best;
}

// Power captured by the two cells at offsets d and 1 - d.
double pair_capture(const double* tab, int j)
{
    return tab[j] * tab[j] + tab[acq_clear_steps - j] * tab[acq_clear_steps - j];
}

// The correlations of the dwell's epoch with the reference delayed by tau
// samples (band-limited) in the tiles of shifts s0 - 1, s0 and s0 + 1, on
// the surface's scale: sum_i X[(s + i) mod N] conj(R[i]) e^(j 2 pi k_i tau / N),
// k_i the signed bin (an even length's middle bin as cos(pi tau)).  The
// phasor is computed exactly every 256 bins and at each run's start,
// advanced by multiplication between.
void epoch_correlations(const acq_state_t* e, int64_t s0, double tau, cf64 v[3])
{
    const uint64_t N = e->code_bins;
    const float* X = reinterpret_cast<const float*>(e->g.epoch_spectrum.get());
    const float* R = reinterpret_cast<const float*>(e->g.ref_spectrum.get());
    const double w = 2.0 * std::numbers::pi * tau / static_cast<double>(N);
    const double sr = std::cos(w), si = std::sin(w);
    double ar[3] = {}, ai[3] = {}, pr = 1.0, pi = 0.0;
    const uint64_t pos_end = (N + 1) / 2;  // bins 0 ... pos_end - 1 are k = i
    uint64_t idx[3] = {acq_mod(s0 - 1, N), acq_mod(s0, N), acq_mod(s0 + 1, N)};
    for (uint64_t i = 0; i < N; ++i) {
        if (i != 0 && (i % 256 == 0 || i == pos_end || i == N / 2 + 1)) {
            const double k = i < pos_end ? static_cast<double>(i) : static_cast<double>(i) - static_cast<double>(N);
            pr = std::cos(w * k);
            pi = std::sin(w * k);
        }
        double fr = pr, fi = pi;
        if (2 * i == N) {
            fr = std::cos(std::numbers::pi * tau);
            fi = 0.0;
        }
        // The products in f32 as the search makes them, the sums in double.
        const float rr = R[2 * i], ri = R[2 * i + 1];
        for (int j = 0; j < 3; ++j) {
            const float xr = X[2 * idx[j]], xi = X[2 * idx[j] + 1];
            const double qr = ZK_ROUNDED(xr * rr) - ZK_ROUNDED(xi * ri);
            const double qi = ZK_ROUNDED(xr * ri) + ZK_ROUNDED(xi * rr);
            ar[j] += qr * fr - qi * fi;
            ai[j] += qr * fi + qi * fr;
            if (++idx[j] == N) idx[j] = 0;
        }
        const double t = pr * sr - pi * si;
        pi = pr * si + pi * sr;
        pr = t;
    }
    for (int j = 0; j < 3; ++j) v[j] = cf64(ar[j], ai[j]);
}

// The emitter fitted at code phase tau in the tile of shift s0 and its
// neighbour s0 + sf: its Doppler offset d (bins from s0) from the complex
// ratio of the two correlations (the tone's coefficients over the bins fix
// it, on either side of s0, so beyond the last tile too), and its aligned
// cell power.  The fitted power, |sum conj(c_j) v_j|^2 / sum |c_j|^2, is
// what the gate-free test compares.
struct fitted_emitter {
    double aligned = 0.0;  // |v_aligned|^2, the cell power of the emitter met exactly
    double power = 0.0;    // the fitted template's power
    double doppler = 0.0;  // bins from s0
    double tiles[3] = {};  // |v|^2 in the tiles s0 - 1, s0, s0 + 1 (0 where no tile)
};

fitted_emitter fit_emitter(const acq_state_t* e, int64_t s0, int sf, bool edge, double tau)
{
    // With c_j the tone's coefficient at bin j of a Doppler d bins off the
    // tile, (1/N) sum_m e^(j 2 pi (d - j) m / N), the emitter gives
    // v_j = v_aligned c_j, and for d' = sf d (towards the neighbour)
    // c_sf / c_0 = -e^(-j sf pi (N - 1) / N) G, G = sin(a d') / sin(a (d' - 1)),
    // a = pi / N: the ratio of the correlations fixes d'.
    fitted_emitter out;
    const acq_clear_t& cl = e->clear;
    const double Nd = static_cast<double>(e->code_bins), a = std::numbers::pi / Nd;
    cf64 v[3];
    epoch_correlations(e, s0, tau, v);
    const cf64 v0 = v[1], v1 = v[1 + sf];
    if (!(std::norm(v0) > 0.0)) return out;
    const uint64_t T = e->window_bins;
    const int64_t smin = -static_cast<int64_t>(T / 2), smax = static_cast<int64_t>((T - 1) / 2);
    for (int j = 0; j < 3; ++j)
        if (s0 - 1 + j >= smin && s0 - 1 + j <= smax) out.tiles[j] = std::norm(v[j]);
    const cf64 turn(cl.rot_c, sf * cl.rot_s);  // e^(j sf pi (N - 1) / N)
    // z = v_sf / v_0 e^(j sf pi (N - 1) / N) is -G, real: positive for an
    // emitter towards the neighbour, negative beyond the pick's tile on the
    // other side.  A z off the real axis is no tone over the whole epoch (a
    // burst that starts or ends inside it spreads over the tiles as a
    // window does): such a dwell keeps d = 0 and clears only what the pick's
    // tile holds.  The other side is the emitter's only where no tile lies
    // there (the grid's last tile), and only while the neighbour stays weak.
    const cf64 z = v1 / v0 * turn;
    const double g = -z.real();
    double d = std::atan2(-g * cl.sin_a, 1.0 - g * cl.cos_a) / a;
    if (!(std::fabs(z.imag()) <= 0.25 * std::abs(z) + 0.05)) d = 0.0;
    d = std::clamp(d, edge && std::abs(z) <= 0.4 ? -0.5 : 0.0, 0.5);
    const double sd = std::sin(a * d), cd = std::cos(a * d);
    const double sd1 = sd * cl.cos_a - cd * cl.sin_a;  // sin(a (d - 1))
    // |c_0|^2 and r = c_sf / c_0; the fitted template sum conj(c_j) v_j over
    // its norm needs only r, the aligned power |c_0|^2 too.
    double c0sq = 1.0;
    if (std::fabs(sd) >= 1e-300) {
        const double c = std::sin(std::numbers::pi * d) / (Nd * sd);
        c0sq = c * c;
    }
    const double G = std::fabs(sd1) < 1e-300 ? 0.0 : sd / sd1;
    const cf64 r = -G * std::conj(turn);
    const double rr = 1.0 + std::norm(r);
    out.power = std::norm(v0 + std::conj(r) * v1) / rr;
    // Beyond the last tile the emitter's share in the two tiles falls fast
    // with d while the weak neighbour fixes d loosely: its aligned power is
    // taken as what the two tiles hold, never more.
    out.aligned = d < 0.0 ? out.power : out.power / (rr * c0sq);
    out.doppler = sf * d;
    return out;
}

// The energy an emitter of aligned cell power A at Doppler f (bins) puts
// into the surface: N A C_W(f) / sum_p^2, C_W at a fractional shift through
// the tone's leakage |D_N(f - k)|^2 over the bins k (its far tail at the
// mean level).  Where `meas` holds the powers the emitter has in the bins
// s0 - 1 ... s0 + 1 (0: not measured), those bins take them instead of A
// times their leakage.
double surface_energy(const acq_clear_t& cl, uint64_t N, double A, double f, int64_t s0 = 0,
                      const double* meas = nullptr, double* modelled = nullptr)
{
    const double base = std::floor(f), frac = f - base;
    // |D_N(frac - k)|^2 = sin^2(pi frac) / (N sin(pi (frac - k) / N))^2: the
    // denominator's angle steps by -pi / N, rotated exactly from frac + 10.
    const double Nd = static_cast<double>(N), a = std::numbers::pi / Nd, num = std::sin(std::numbers::pi * frac) / Nd;
    const cf64 step(cl.cos_a, -cl.sin_a);
    cf64 z(std::cos(a * (frac + 10.0)), std::sin(a * (frac + 10.0)));
    double acc = 0.0, model = 0.0, wsum = 0.0;
    for (int k = -10; k <= 11; ++k, z *= step) {
        const int64_t bin = static_cast<int64_t>(base) + k, i = bin - cl.cw_lo;
        if (i < 0 || i >= static_cast<int64_t>(cl.cw_n)) continue;
        // (At frac = k the ratio's limit, 1.)
        const double den = z.imag();
        const double wk = std::fabs(frac - k) < 1e-9 ? 1.0 : (num / den) * (num / den);
        wsum += wk;
        const int64_t j = bin - s0 + 1;
        if (meas && j >= 0 && j < 3 && meas[j] > 0.0)
            acc += meas[j] * cl.cw[i];
        else
            model += A * wk * cl.cw[i];
    }
    model += A * std::max(0.0, 1.0 - wsum) * cl.cw_bar;
    const double scale = Nd / (cl.sum_p * cl.sum_p);
    if (modelled) *modelled = model * scale;
    return (acc + model) * scale;
}

// The noise power per cell of a tiled one-epoch dwell with the emitter at
// the best cell taken out, or a negative value when nothing is cleared.
double fitted_clearing(const acq_state_t* e, const float* v, uint64_t best, double pbar)
{
    const acq_clear_t& cl = e->clear;
    const uint64_t N = e->code_bins, T = e->window_bins;
    if (best >= e->cells || !(pbar > 0.0) || !std::isfinite(pbar)) return -1.0;
    auto power = [&](uint64_t row, uint64_t col) {
        const double x = v[row * N + col];
        return x * x;
    };
    const uint64_t r0 = best / N, c0 = best % N;
    const int64_t s0 = zk_fftfreq_index(r0, T);
    const int64_t smin = -static_cast<int64_t>(T / 2), smax = static_cast<int64_t>((T - 1) / 2);
    // The stronger neighbouring tile at this code phase, and the stronger
    // neighbouring code phase in this tile.
    int sf = 0;
    uint64_t rf = 0;
    for (int side = -1; side <= 1; side += 2) {
        const int64_t s = s0 + side;
        if (s < smin || s > smax) continue;
        const uint64_t r = acq_mod(s, T);
        if (sf == 0 || power(r, c0) > power(rf, c0)) {
            sf = side;
            rf = r;
        }
    }
    const uint64_t cp = (c0 + 1) % N, cm = (c0 + N - 1) % N;
    const int sc = power(r0, cp) > power(r0, cm) ? 1 : -1;
    const uint64_t cn = sc > 0 ? cp : cm;
    const double p0 = power(r0, c0);
    if (sf == 0 || !(p0 > 0.0)) return -1.0;
    const double B = p0 + power(r0, cn) + power(rf, c0) + power(rf, cn);
    const bool block = B >= cl.block * pbar;
    // Not shown by the block: the fit is only worth it when the block's
    // aligned power (its background out, its capture from the reference's
    // own responses) could reach the fitted trigger.  Most noise dwells
    // end at the smallest capture.
    if (!block && !((B - 4.0 * pbar) >= 0.8 * cl.fit * pbar * cl.cap_min)) return -1.0;
    const int jt = table_offset(cl.rho_t, std::sqrt(power(r0, cn) / p0));
    const int jf = table_offset(cl.rho_f, std::sqrt(power(rf, c0) / p0));
    const double cap = pair_capture(cl.rho_t, jt) * pair_capture(cl.rho_f, jf);
    if (!block && !((B - 4.0 * pbar) >= 0.8 * cl.fit * pbar * cap)) return -1.0;
    const double cells = static_cast<double>(e->cells);
    if (block) {
        // An emitter whose spread stays under the noise is taken out as the
        // block shows it: a few percent off its power are a few percent of
        // its spread.  A stronger one is fitted, whose power errs by the
        // square of its offsets' errors.
        const double A = std::max(0.0, B - 4.0 * pbar) / cap;
        const double f = static_cast<double>(s0) + sf * static_cast<double>(jf) / acq_clear_steps;
        const double spread = surface_energy(cl, N, A, f) / cells;
        if (spread < 0.5 * (pbar - spread)) return std::max(pbar - spread, pbar * cl.floor);
    }
    // The code phase between the pick and its stronger neighbour; the
    // emitter's spread can make the weaker side the true one, so when the
    // fit falls short of what the block shows, that side is fitted too (at
    // its own ratio) and the stronger fit kept.
    const double tau = static_cast<double>(c0) + sc * static_cast<double>(jt) / acq_clear_steps;
    const bool edge = s0 - sf < smin || s0 - sf > smax;
    fitted_emitter fe = fit_emitter(e, s0, sf, edge, tau);
    const int jo = table_offset(cl.rho_t, std::sqrt(power(r0, sc > 0 ? cm : cp) / p0));
    if (jo > 0 && fe.aligned < 0.9 * std::max(0.0, B - 4.0 * pbar) / cap) {
        const fitted_emitter other =
            fit_emitter(e, s0, sf, edge, static_cast<double>(c0) - sc * static_cast<double>(jo) / acq_clear_steps);
        if (other.power > fe.power) fe = other;
    }
    // The spread also bends the ratio of an emitter met on a sample: the
    // pick's own code phase is fitted too when the ratio put it near one.
    if (jt > 0 && jt < acq_clear_steps / 4) {
        const fitted_emitter on = fit_emitter(e, s0, sf, edge, static_cast<double>(c0));
        if (on.power > fe.power) fe = on;
    }
    if (!block && !(fe.power >= cl.fit * pbar)) return -1.0;
    // The emitter's parts in the three tiles about the pick are measured
    // (each tile's correlation is its projection on a whole-epoch tone of
    // that tile's Doppler, and those tones are orthogonal); the fitted tone
    // gives the far ones.  Measured with the noise in them, the noise's
    // share of the emitter's terms leaves the surface's total with them:
    // what is left is the noise outside the emitter's templates.
    // At the grid's last tile the outer neighbour is not measured and the
    // fitted Doppler, fixed by the weak inner one, is loose: the far bins take
    // the fitted template's power there, not the aligned power it implies,
    // and an emitter beyond the tile (whose outer bins would take most) none:
    // its spread there stays in the reference rather than too much leaving.
    const double far = !edge ? fe.aligned : fe.doppler * sf < 0.0 ? 0.0 : fe.power;
    double modelled = 0.0;
    const double spread =
        surface_energy(cl, N, far, static_cast<double>(s0) + fe.doppler, s0, fe.tiles, &modelled) / cells;
    // What the measured tiles leave to the model (its far bins, and a
    // percent of the rest for a code phase met off its sample) carries noise
    // terms the surface's total has and the estimate lacks, of variance
    // 2 p_n e q per cell (e that energy per cell, q = sum W / (sum P cells)
    // an emitter's spread per unit of aligned power): the noise left is
    // held at three of their standard deviations.
    const double q = cl.cw_bar * static_cast<double>(N) / (cl.sum_p * cl.sum_p * cells);
    const double loose = 18.0 * (modelled / cells + 0.01 * spread) * q;
    return std::max(pbar - spread, pbar * std::max(cl.floor, loose / pbar));
}

// The coherent reference a noise power pn per cell gives: the mean or the
// median of its Rayleigh magnitudes; the minimum and maximum scaled.
float reference_of_noise(const acq_state_t* e, float whole, double pn, double pbar)
{
    switch (e->noise_mode) {
    case ACQ_NOISE_MEAN: return static_cast<float>(std::sqrt(0.25 * std::numbers::pi * pn));
    case ACQ_NOISE_MEDIAN: return static_cast<float>(std::sqrt(std::log(2.0) * pn));
    default: return static_cast<float>(whole * std::sqrt(pn / pbar));
    }
}

}  // namespace

uint64_t acq_decide_dwell(acq_state_t* e, acq_result_t* out, uint64_t cap)
{
    // Coherent: the magnitudes of csurf against noise_est * threshold.
    // Non-coherent: the power of M looks against eta_nc^2 P / (2M), so a
    // cell passes exactly when its statistic exceeds eta_nc.
    const bool coherent = e->n_noncoh < 2;
    const float* v = coherent ? e->g.msurf.get() : e->power.get();
    const float M = static_cast<float>(e->n_noncoh);
    uint64_t best;
    // A tiled search made the magnitudes of each surface row as it made the
    // row (acq_core_search.cpp); a one-tile surface gets them here.
    const float whole = cfar_reference(e, v, coherent && e->window_bins < 2, &best);
    float ref = whole;
    if (e->clear.on) {
        const double pbar = mean_power(e);
        const double pn = fitted_clearing(e, v, best, pbar);
        if (pn >= 0.0) ref = reference_of_noise(e, whole, pn, pbar);
    } else if (e->window_bins >= 2) {
        const double pbar = mean_power(e);
        const double share = refit_clearing(e, v, best, coherent, pbar);
        // (With looks the reference is the power itself, scaled as it is.)
        if (share >= 0.0)
            ref = coherent ? reference_of_noise(e, whole, share * pbar, pbar) : static_cast<float>(whole * share);
    }
    float gate = INFINITY, gate_rest = INFINITY;
    if (coherent) {
        e->noise_est = ref;
        if (ref > 0.0f) gate = ref * e->threshold;
        if (whole > 0.0f) gate_rest = whole * e->threshold;
    } else {
        e->noise_est = std::sqrt(ref);
        if (ref > 0.0f) gate = e->eta_nc * e->eta_nc * ref / (2.0f * M);
        if (whole > 0.0f) gate_rest = e->eta_nc * e->eta_nc * whole / (2.0f * M);
    }
    find_peaks(e, v, gate, std::max(gate, gate_rest), best);
    const float pv = e->picks[0].value;
    e->last_peak = coherent ? pv : std::sqrt(pv);
    e->last_stat = ref > 0.0f ? (coherent ? pv / ref : std::sqrt(2.0f * pv * M / ref)) : 0.0f;
    peak_concentration(e, v, coherent);
    e->n_held = 0;
    const stat_fn stat = coherent ? stat_coherent : stat_noncoherent;
    const bool hit = e->last_stat > (coherent ? e->threshold : e->eta_nc);
    const uint64_t w = hit ? emit_results(e, v, stat, coherent ? peak_identity : peak_from_power, out, cap) : 0;
    finish_dwell(e, v, stat);
    acq_emit_probes(e, hit);
    return w;
}

namespace {

// Share i of the power accumulator to zero, after a decided dwell: a
// megabyte or more at a hundred tiles is not left to the calling thread
// alone, while below kClearAlone bytes one memset costs less than a run.
constexpr uint64_t kClearAlone = uint64_t{1} << 18;

void clear_power_job(uint64_t i, void* arg)
{
    auto* e = static_cast<acq_state_t*>(arg);
    const uint64_t size = e->cells / e->window_bins;
    std::memset(e->power.get() + i * size, 0, size * sizeof(float));
}

// The outer loop of a push.  `reserve` slots must be free for a dwell to be
// decided: 1 gives the plain push (a dwell may be cut at max_results), and
// max_peaks stops before a dwell could lose a record.
uint64_t push_loop(acq_state_t* e, const cf32* x, uint64_t n_in, acq_result_t* out, uint64_t max_results,
                   uint64_t reserve, uint64_t* taken_out)
{
    mirror_ring_t* ring = e->ring.get();
    uint64_t taken = 0, written = 0;
    bool first = true;
    while (max_results - written >= reserve && (taken < n_in || first)) {
        first = false;
        const uint64_t c = std::min(n_in - taken, mirror_ring_room(ring));
        if (c > 0) {
            mirror_ring_write(ring, x + taken, c);
            taken += c;
        }
        bool searched = false;
        while (mirror_ring_fill(ring) >= e->hop) {
            searched = true;
            const bool done = acq_search_hop(e, mirror_ring_peek(ring));
            mirror_ring_consume(ring, e->hop);
            e->samples_consumed += e->hop;
            if (done) {
                // A surface is complete (with several looks, its power is
                // added by the search itself).
                if (e->n_noncoh < 2) {
                    acq_search_flush(e);
                    written += acq_decide_dwell(e, out + written, max_results - written);
                } else {
                    if (++e->looks == e->n_noncoh) {
                        acq_search_flush(e);
                        written += acq_decide_dwell(e, out + written, max_results - written);
                        if (e->cells * sizeof(float) > kClearAlone)
                            acq_pool_run(e->pool, e->window_bins, clear_power_job, e);
                        else
                            std::memset(e->power.get(), 0, e->cells * sizeof(float));
                        e->looks = 0;
                    }
                }
            }
            if (max_results - written < reserve) break;
        }
        // A ring restored full takes nothing on the first pass; the hops
        // searched meanwhile made room, so the rest of the input goes in on
        // the next pass instead of being left behind.
        if (c == 0 && !searched) break;
    }
    acq_search_flush(e);
    if (taken_out) *taken_out = taken;
    return written;
}

}  // namespace

uint64_t acq_push_more(acq_state_t* e, const cf32* x, uint64_t n_in, acq_result_t* out, uint64_t max_results,
                       uint64_t* taken)
{
    return push_loop(e, x, n_in, out, max_results, e->max_peaks, taken);
}

uint64_t acq_push(acq_state_t* e, const cf32* x, uint64_t n_in, acq_result_t* out, uint64_t max_results)
{
    if (n_in == 0) return 0;
    return push_loop(e, x, n_in, out, max_results, 1, nullptr);
}
