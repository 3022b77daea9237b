// The streaming search of the acquisition engine: hops into correlation
// surfaces.  The push loop (acq_core_push.cpp) hands over one hop at a time
// and asks for a flush before every dwell decision and at the end of a push.
//
// Tiled search: a hop is copied into the batch (with its block position)
// and the work is deferred; a flush is one pool run over all deferred
// epochs: first the forward epoch transforms (one job per forward transform
// object, each taking every F-th epoch and publishing each spectrum as it is
// done), then one job per tile, which for every epoch in order waits for its
// spectrum, shifts and multiplies it, inverse-transforms it into the tile's
// surface row (or block slot), at a block's end runs the tile's slow-time
// transforms, and with non-coherent looks adds the power of the tile's rows
// of each completed surface.  Every cell gets the operations the
// one-epoch-at-a-time search gave it, in the same order, so the results are
// the same bits at any batch size and thread count; the pool sees one
// barrier per batch instead of three or four per epoch.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "acq_core_internal.h"
#include "clib_common.h"
#include "det.h"
#include "simd.h"

namespace {

constexpr uint64_t kGroup = 32;  // slow-time columns gathered per pass

// out = x * y in float32, parts as (xr*yr - xi*yi, xr*yi + xi*yr).
ZK_INLINE void cmul_body(cf32* __restrict out, const cf32* __restrict x, const cf32* __restrict y, uint64_t n)
{
    float* o = reinterpret_cast<float*>(out);
    const float* a = reinterpret_cast<const float*>(x);
    const float* b = reinterpret_cast<const float*>(y);
    for (uint64_t k = 0; k < n; ++k) {
        const float xr = a[2 * k], xi = a[2 * k + 1], yr = b[2 * k], yi = b[2 * k + 1];
        o[2 * k] = ZK_ROUNDED(xr * yr) - ZK_ROUNDED(xi * yi);
        o[2 * k + 1] = ZK_ROUNDED(xr * yi) + ZK_ROUNDED(xi * yr);
    }
}

ZK_SIMD_DISPATCH(void, cmul_run, cmul_body,
                 (cf32* __restrict out, const cf32* __restrict x, const cf32* __restrict y, uint64_t n),
                 (out, x, y, n))

// p[j] += m[j] * m[j] in float32.
ZK_INLINE void add_squares_body(float* __restrict p, const float* __restrict m, uint64_t n)
{
    for (uint64_t j = 0; j < n; ++j) p[j] += m[j] * m[j];
}

ZK_SIMD_DISPATCH(void, add_squares, add_squares_body, (float* __restrict p, const float* __restrict m, uint64_t n),
                 (p, m, n))

// power[c] += |csurf[c]|^2 over n cells from lo: the float hypot of each
// cell (msurf is scratch on this path), squared in float32.
void accumulate_power(acq_state_t* e, uint64_t lo, uint64_t n)
{
    float* m = e->g.msurf.get() + lo;
    det_magnitudes(e->g.csurf.get() + lo, m, n);
    add_squares(e->power.get() + lo, m, n);
}

// --- tiled search ---------------------------------------------------------------

// n cells from lo of a completed surface: with several looks their power is
// added, with one their magnitudes go to msurf, as the dwell decision's
// share jobs would compute them.
void surface_rows_done(acq_state_t* e, uint64_t lo, uint64_t n, bool noncoh)
{
    if (noncoh)
        accumulate_power(e, lo, n);
    else
        det_magnitudes(e->g.csurf.get() + lo, e->g.msurf.get() + lo, n);
}

// Epoch k of the batch into tile t's product row, then its inverse transform
// into the surface row or block slot.
void tile_epoch(acq_state_t* e, acq_slot_t& slot, uint64_t t, uint64_t k)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins, T = e->window_bins;
    const uint64_t fill = e->g.batch_fill[k];
    cf32* row = slot.row.get();
    const cf32* spectrum = e->g.epoch_spectrum.get() + k * N;
    const cf32* ref = e->g.ref_spectrum.get();
    const int32_t s = zk_fftfreq_index(t, T);
    const uint64_t d = acq_mod(s, N);
    // row[i] = spectrum[(d + i) mod N] * ref[i], in two runs without a modulo.
    cmul_run(row, spectrum + d, ref, N - d);
    cmul_run(row + (N - d), spectrum, ref + (N - d), d);

    // Code-Doppler coupling: the drift this tile's frequency implies, aligned
    // to the block's middle epoch, as a linear phase over the bins.
    if (D >= 2 && e->carrier_freq_hz > 0.0 && s != 0) {
        const double theta = -2.0 * std::numbers::pi * s * e->fs * (static_cast<double>(fill) - (D - 1) / 2.0) /
                             (e->carrier_freq_hz * static_cast<double>(N));
        const cf64 step(std::cos(theta), std::sin(theta));
        const uint64_t half = N / 2;
        cf64 ph(1.0, 0.0);
        for (uint64_t i = 0; i < N; ++i) {
            if (i % 256 == 0 || i == half) {
                const double l = i < half ? static_cast<double>(i) : static_cast<double>(i) - static_cast<double>(N);
                ph = cf64(std::cos(l * theta), std::sin(l * theta));
            } else {
                ph *= step;
            }
            const float pr = static_cast<float>(ph.real()), pi = static_cast<float>(ph.imag());
            const float xr = row[i].real(), xi = row[i].imag();
            row[i] = cf32(xr * pr - xi * pi, xr * pi + xi * pr);
        }
    }
    cf32* dst = D == 1 ? e->g.csurf.get() + t * N : e->g.block.get() + (t * D + fill) * N;
    fft_exec_cf32(slot.ifft.get(), row, dst, N);
}

// The slow-time transforms of tile t's finished block into its surface rows.
void tile_slowtime(acq_state_t* e, acq_slot_t& slot, uint64_t t)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins, uD = e->interp * D;
    cf32* in = slot.scratch.get();
    cf32* out = in + kGroup * uD;
    const cf32* blk = e->g.block.get() + t * D * N;
    const uint64_t* map = e->g.tiles[t].rowmap.get();
    cf32* surf = e->g.csurf.get();
    for (uint64_t c0 = 0; c0 < N; c0 += kGroup) {
        const uint64_t g = std::min(kGroup, N - c0);
        // Slots D..uD-1 of every column are never written: the zero padding.
        for (uint64_t ep = 0; ep < D; ++ep) {
            const cf32* src = blk + ep * N + c0;
            for (uint64_t c = 0; c < g; ++c) in[c * uD + ep] = src[c];
        }
        for (uint64_t c = 0; c < g; ++c) fft_exec_cf32(slot.slow_fft.get(), in + c * uD, out + c * uD, uD);
        for (uint64_t k = 0; k < uD; ++k) {
            cf32* dst = surf + map[k] * N + c0;
            for (uint64_t c = 0; c < g; ++c) dst[c] = out[c * uD + k];
        }
    }
}

// Forward job j of F: epochs j, j + F, ... of the batch on forward object
// j, each published as ready for the tile jobs when done.
void forward_job(acq_state_t* e, uint64_t j)
{
    const uint64_t N = e->code_bins, F = e->g.run_forward, id = e->g.flush_id;
    fft_t* f = j == 0 ? e->g.epoch_fft.get() : e->g.forward[j - 1].get();
    for (uint64_t k = j; k < e->g.batch_count; k += F) {
        fft_exec_cf32(f, e->g.batch_raw.get() + k * N, e->g.epoch_spectrum.get() + k * N, N);
        e->g.spectrum_ready[k].store(id, std::memory_order_release);
    }
}

// Waits until epoch k's spectrum of this flush is ready.  Its forward job
// has a lower index than every tile job, so it was claimed first and is
// running (or done) on another thread.  The wait pauses but never yields:
// a yield would hand this processor to a busy process for a whole turn.
void await_spectrum(const acq_state_t* e, uint64_t k)
{
    const uint64_t id = e->g.flush_id;
    while (e->g.spectrum_ready[k].load(std::memory_order_acquire) != id) __builtin_ia32_pause();
}

// A free job slot, taken for the duration of one tile job.  A run has at
// most min(T, threads) jobs at once and the grid that many slots (up to
// acq_max_slots), so one is free unless more threads than that run.
uint64_t take_slot(acq_state_t* e)
{
    zk::atomic_u64& free = *e->g.free_slots;
    for (;;) {
        uint64_t m = free.load(std::memory_order_acquire);
        while (m != 0) {
            const uint64_t i = static_cast<uint64_t>(__builtin_ctzll(m));
            if (free.compare_exchange_weak(m, m & ~(uint64_t{1} << i), std::memory_order_acq_rel)) return i;
        }
        zk::yield_now();
    }
}

void give_slot(acq_state_t* e, uint64_t i) { e->g.free_slots->fetch_or(uint64_t{1} << i, std::memory_order_release); }

// Tile job t: every deferred epoch in order.
void tile_job(acq_state_t* e, uint64_t t)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins, uD = e->interp * D;
    const bool noncoh = e->n_noncoh >= 2;
    const uint64_t si = take_slot(e);
    acq_slot_t& slot = e->g.slots[si];
    for (uint64_t k = 0; k < e->g.batch_count; ++k) {
        await_spectrum(e, k);
        tile_epoch(e, slot, t, k);
        // A completed surface's rows of this tile, while they are in cache:
        // their power added (several looks) or their magnitudes for the
        // dwell decision (one look; it then skips that pass).
        if (D == 1) {
            // Every epoch completes a surface; its tile row is row t.
            surface_rows_done(e, t * N, N, noncoh);
        } else if (e->g.batch_fill[k] == D - 1) {
            tile_slowtime(e, slot, t);
            const uint64_t* map = e->g.tiles[t].rowmap.get();
            for (uint64_t r = 0; r < uD; ++r) surface_rows_done(e, map[r] * N, N, noncoh);
        }
    }
    give_slot(e, si);
}

// Job i of a flush: the forward transforms first (indices below
// run_forward), then one job per tile.
void flush_job(uint64_t i, void* arg)
{
    auto* e = static_cast<acq_state_t*>(arg);
    if (i < e->g.run_forward)
        forward_job(e, i);
    else
        tile_job(e, i - e->g.run_forward);
}

// One hop of the tiled search, deferred; true when it completes a surface.
bool tiled_hop(acq_state_t* e, const cf32* w)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins;
    if (e->g.batch_count == e->g.batch_cap) acq_search_flush(e);
    const uint64_t k = e->g.batch_count++;
    std::memcpy(static_cast<void*>(e->g.batch_raw.get() + k * N), w, N * sizeof(cf32));
    e->g.batch_fill[k] = e->block_fill;
    if (D >= 2) std::memcpy(static_cast<void*>(e->g.raw_block.get() + e->block_fill * N), w, N * sizeof(cf32));
    if (D == 1) return true;
    if (++e->block_fill < D) return false;
    e->block_fill = 0;
    return true;
}

// --- one-tile search ------------------------------------------------------------

void noncoh_accumulate_job(uint64_t i, void* arg)
{
    auto* e = static_cast<acq_state_t*>(arg);
    const uint64_t size = e->cells / e->window_bins;
    accumulate_power(e, i * size, size);
}

// One hop (a block of D epochs) of the one-tile search.
bool one_tile_hop(acq_state_t* e, const cf32* w)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins, uD = e->interp * D;
    const cf32* rows = w;
    if (uD >= 2) {
        cf32* sr = e->g.slow_rows.get();
        fft_exec_cf32_cols(e->g.slow_fft.get(), w, D, N, sr, e->g.slow_in.get(), e->g.slow_out.get());
        rows = sr;
    }
    if (corr2d_push(e->g.corr.get(), rows, e->g.csurf.get(), e->cells) == 0) return false;
    if (e->n_noncoh >= 2) acq_pool_run(e->pool, e->window_bins, noncoh_accumulate_job, e);
    return true;
}

}  // namespace

uint64_t acq_batch_capacity(uint64_t N)
{
    constexpr uint64_t kBatchSamples = 32768;  // the deferred spectra stay in the L2 cache
    constexpr uint64_t kBatchMax = 16;
    return std::clamp<uint64_t>(kBatchSamples / N, 1, kBatchMax);
}

bool acq_search_hop(acq_state_t* e, const cf32* w)
{
    return e->window_bins >= 2 ? tiled_hop(e, w) : one_tile_hop(e, w);
}

void acq_search_flush(acq_state_t* e)
{
    if (e->g.batch_count == 0) return;
    // One pool run: tile jobs wait for the spectrum of each epoch in turn
    // instead of a barrier after all of them.
    e->g.run_forward = std::min(e->g.n_forward, e->g.batch_count);
    ++e->g.flush_id;
    acq_pool_run(e->pool, e->g.run_forward + e->window_bins, flush_job, e);
    e->g.last_epoch = e->g.batch_count - 1;
    e->g.batch_count = 0;
}
