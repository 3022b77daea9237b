// Construction of the acquisition engine: both creates, the reference shape,
// the transactional grid build every resize goes through, the setup calls,
// reset and destruction.
#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>

#include "acq_core_internal.h"
#include "clib_common.h"

namespace {

constexpr uint64_t kRingFloor = 512;
// Limits the retries, not the size: a hop that needs a larger ring than this still gets one
// attempt, but no doubling after it fails.
constexpr uint64_t kRingMaxRetry = uint64_t{1} << 28;

enum class kind { continuous, burst };

// Periodic autocorrelation in double: P = |FFT(x)|^2 and R = backward FFT
// of P (unnormalised).  False when a transform or buffer cannot be made.
bool autocorrelation(const cf32* x, uint64_t n, acq_buf<double>& P, acq_buf<cf64>& R)
{
    // Neither transform is scaled, so R[0] equals n times the energy of x. Callers use R only as a
    // ratio to R[0], where that factor cancels.
    acq_fft_ptr fwd(fft_create(n, -1)), bwd(fft_create(n, 1));
    acq_buf<cf64> X = zk::aligned_zeroed<cf64>(n);
    P = zk::aligned_zeroed<double>(n);
    R = zk::aligned_zeroed<cf64>(n);
    if (!fwd || !bwd || !X || !P || !R) return false;
    for (uint64_t k = 0; k < n; ++k) X[k] = cf64(x[k].real(), x[k].imag());
    fft_exec_cf64(fwd.get(), X.get(), X.get(), n);
    for (uint64_t k = 0; k < n; ++k) {
        P[k] = std::norm(X[k]);
        // X is reused as the input of the backward transform; the power has no imaginary part, so
        // each bin is rebuilt as a real value.
        X[k] = cf64(P[k], 0.0);
    }
    fft_exec_cf64(bwd.get(), X.get(), R.get(), n);
    return true;
}

// The ring: L = max(512, next_pow_two(hop)), doubled after a failed build
// while L stays within 2^28.
mirror_ring_t* build_ring(uint64_t hop, uint64_t* cap)
{
    uint64_t L = std::max(kRingFloor, next_pow_two(hop));
    if (L == 0) return nullptr;
    for (;;) {
        // With a hop of 3000 the first try is 4096 samples, then 8192 and so on. The capacity is
        // written only on success, so after a failure the caller's value still holds.
        if (mirror_ring_t* r = mirror_ring_create(L)) {
            *cap = L;
            return r;
        }
        if (L >= kRingMaxRetry) return nullptr;
        L *= 2;
    }
}

// Maps the rows of one tile's slow-time transform to rows of the whole surface, with s the signed
// tile shift. With uD = 4 and T = 3, tile -1 sends k = 0 to -4 mod 12 = 8 and k = 3 (signed bin
// -1) to 7.
void store_row_map(uint64_t* map, int32_t s, uint64_t uD, uint64_t T)
{
    for (uint64_t k = 0; k < uD; ++k)
        map[k] = acq_mod(static_cast<int64_t>(s) * static_cast<int64_t>(uD) + zk_fftfreq_index(k, uD),
                         T * uD);
}

// Shared tail of both creates. The steps depend on each other: the shape statistics feed the
// design, the design fixes D, T and M, the grid build allocates for them, and the thresholds read
// the built grid. ref is copied by the build, so the caller may free it afterwards.
acq_state_t* create_common(const cf32* ref, uint64_t sf, const acq_ref_shape_t& shape, uint64_t reps, uint64_t spc,
                           double chip_rate, double symbol_rate, double cn0_dbhz, double U, double pfa, double pd,
                           int32_t noise_mode, kind k, uint64_t code_only_epochs, double doppler_rate)
{
    const bool burst = k == kind::burst;
    // The negated comparisons also refuse NaN, which a plain "<= 0" would let through. A NaN C/N0
    // is accepted for a burst: its design amplitude becomes 0, the deepest allowed grid is taken
    // and no detection probability is predicted. A NaN U passes too and means one tile.
    if (reps == 0 || !(chip_rate > 0.0) || !(pfa > 0.0 && pfa < 1.0) || !(pd > 0.0 && pd < 1.0) ||
        std::isinf(cn0_dbhz) || (!burst && std::isnan(cn0_dbhz)) || U < 0.0 || code_only_epochs == 0 ||
        !(doppler_rate >= 0.0) || std::isinf(doppler_rate))
        return nullptr;
    uint64_t N;
    if (!zk_checked_mul(sf, spc, &N)) return nullptr;

    auto* e = new (std::nothrow) acq_state_t;
    if (!e) return nullptr;
    // From here each early return destroys the partly built engine through the guard; only
    // release() at the end hands it to the caller.
    std::unique_ptr<acq_state_t, void (*)(acq_state_t*)> guard(e, acq_destroy);
    e->sf = sf;
    e->spc = spc;
    e->shape = shape;
    e->code_bins = N;
    e->reps = reps;
    e->chip_rate = chip_rate;
    e->fs = static_cast<double>(spc) * chip_rate;
    e->cn0_dbhz = cn0_dbhz;
    // Half the epoch rate, the reach of one tile to either side. At 1.023e6 chips/s and sf = 1023
    // the epoch rate is 1000 Hz and the span 500 Hz.
    e->doppler_span_hz = chip_rate / (2.0 * static_cast<double>(sf));
    e->pd = pd;
    e->pfa = pfa;
    e->doppler_uncertainty = U;
    // An unlisted mode is not refused: the threshold code treats it like the maximum statistic and
    // the prediction is then 0.
    e->noise_mode = static_cast<uint32_t>(noise_mode);
    e->symbol_rate = symbol_rate < 0.0 ? 0.0 : symbol_rate;
    // Zero stands for "no symbol rate", which also avoids the division. At 1.023e6 chips/s, 50
    // symbols/s and sf = 1023 the result is 20.
    e->epochs_per_symbol = e->symbol_rate == 0.0 ? 0.0 : chip_rate / (e->symbol_rate * static_cast<double>(sf));
    e->code_only_epochs = code_only_epochs;
    e->doppler_rate = doppler_rate;
    e->is_burst = burst ? 1 : 0;
    e->carrier_freq_hz = 0.0;
    // Reads cn0_dbhz and fs, so it must follow both assignments. At 60 dB-Hz and fs = 1e6 the
    // amplitude is sqrt(1e6 / 1e6) = 1.
    const double a = acq_design_amplitude(e);

    // Continuous geometry, size-checked before the autocorrelation and any
    // design math (a burst preamble was size-checked by its create).
    acq_design_t d{};
    if (!burst) {
        // ceil(coe / 2) without the wrap of (coe + 1) / 2.
        d.D = code_only_epochs / 2 + code_only_epochs % 2;
        // Keeps the Doppler drift over the D epochs within half a row of width 1 / (D epochs). At
        // 1000 epochs/s and 5000 Hz/s, x = 1000 / sqrt(10000) = 10, so code_only_epochs = 40 gives
        // 20, cut to 10: 50 Hz of drift in 10 ms against 100 Hz rows. Comparing as doubles first
        // means a tiny rate never casts a huge x to an integer.
        if (doppler_rate > 0.0) {
            const double x = std::floor((chip_rate / static_cast<double>(sf)) / std::sqrt(2.0 * doppler_rate));
            if (x < static_cast<double>(d.D)) d.D = std::max<uint64_t>(1, static_cast<uint64_t>(x));
        }
        // M is not known yet, so the grid is checked for one look here and again once the ladder
        // has chosen M.
        if (d.D == 0 || !acq_tile_count(U, e->doppler_span_hz, &d.T) || !acq_grid_fits(N, d.D, d.T, 1))
            return nullptr;
    }

    // Reference shape statistics from the periodic autocorrelation.
    acq_buf<double> P;
    acq_buf<cf64> R;
    if (!autocorrelation(ref, N, P, R)) return nullptr;
    const double r0 = std::abs(R[0]);
    double sq = 0.0, sum = 0.0, psl = 0.0;
    if (N >= 2 && r0 > 0.0) {
        for (uint64_t i = 1; i < N; ++i) {
            const double r = std::abs(R[i]) / r0;
            // Lags below a millionth of the peak count as zero in both sums and in the sidelobe
            // peak.
            if (r < 1e-6) continue;
            sq += r * r;
            sum += r;
            // Lags are periodic, so the main lobe sits at both ends of the range. With N = 8 and
            // mainlobe = 2, lags 2 to 6 can set the peak sidelobe, while the two sums take in lags
            // 1 to 7.
            if (i >= e->shape.mainlobe && i <= N - e->shape.mainlobe) psl = std::max(psl, r);
        }
    }
    e->shape.sidelobe_sq_sum = sq;
    e->shape.sidelobe_sum = sum;
    e->psl = psl;
    // Released before the design and the grid build, which make large buffers of their own.
    P.reset();
    R.reset();

    // The burst sizer's predictions read the sidelobe sums stored in e->shape just above, so it
    // cannot run earlier.
    if (burst && (!acq_size_burst_grid(e, a, ref, &d) || d.D == 0 || !acq_grid_fits(N, d.D, d.T, 1))) return nullptr;
    // With two or more epochs each native Doppler bin gets two interpolated rows. acq_grid_fits
    // and acq_build_grid derive the same factor from D on their own, so the rule must change in
    // all of them together.
    const uint64_t u = d.D >= 2 ? 2 : 1;
    if (!burst) {
        d.M = static_cast<uint64_t>(acq_look_ladder(e, a, d.D, d.T, u, ref));
        if (!acq_grid_fits(N, d.D, d.T, d.M)) return nullptr;
    }
    // Refuses a design whose per-cell false-alarm probability or gate leaves the usable range
    // before the grid is allocated.
    if (!acq_design_fits(e, d.D, d.T, d.M)) return nullptr;
    if (acq_build_grid(e, d.D, d.M, d.T, ref) != ZK_OK) return nullptr;
    // Needs the installed grid: it reads the cell count, the stored reference and the
    // interpolation factor, and writes the row mask.
    if (!acq_derive_thresholds(e, a)) return nullptr;
    if (acq_set_max_peaks(e, 1) != ZK_OK) return nullptr;
    e->threads = 1;
    if (!burst && d.T >= 2) acq_set_threads(e, 0);
    return guard.release();
}

}  // namespace

// Forward transform objects of a tiled grid: one per processor, at most one
// per deferred epoch.
static uint64_t slot_count(uint64_t T, uint64_t threads)
{
    // More slots than tiles would sit idle: 5 tiles and 8 threads give 5 slots, as long as
    // acq_max_slots allows it.
    return std::min({T, threads, acq_max_slots});
}

// n job slots of a tiled grid of N columns and u*D slow-time rows into g.
static bool make_slots(acq_grid_t& g, uint64_t N, uint64_t uD, uint64_t n)
{
    // Slots and mask are built in locals and moved into g at the end, so a failed transform or
    // buffer leaves g as it was.
    std::unique_ptr<acq_slot_t[]> slots(new (std::nothrow) acq_slot_t[n]);
    std::unique_ptr<zk::atomic_u64> free(new (std::nothrow) zk::atomic_u64(0));
    if (!slots || !free) return false;
    for (uint64_t i = 0; i < n; ++i) {
        acq_slot_t& sl = slots[i];
        sl.ifft.reset(fft_create(N, 1));
        sl.row = zk::aligned_zeroed<cf32>(N);
        if (!sl.ifft || !sl.row) return false;
        // A single slow-time row needs no transform across rows. The factor 64 of the scratch
        // appears again in acq_grid_fits and has to stay equal to it.
        if (uD >= 2) {
            sl.slow_fft.reset(fft_create(uD, -1));
            sl.scratch = zk::aligned_zeroed<cf32>(64 * uD);
            if (!sl.slow_fft || !sl.scratch) return false;
        }
    }
    // One set bit per slot, so n = 3 gives 0b111. The full mask is a separate case because
    // shifting a 64-bit value by 64 is undefined.
    free->store(n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1);
    g.slots = std::move(slots);
    g.free_slots = std::move(free);
    g.n_slots = n;
    return true;
}

bool acq_build_slots(acq_state_t* e, uint64_t threads)
{
    if (e->window_bins < 2) return true;
    const uint64_t n = slot_count(e->window_bins, threads);
    if (n == e->g.n_slots) return true;
    // The new slots are made in a temporary grid, so on failure the engine keeps its old set and
    // stays usable.
    acq_grid_t g;
    if (!make_slots(g, e->code_bins, e->interp * e->coherent_bins, n)) return false;
    e->g.slots = std::move(g.slots);
    e->g.free_slots = std::move(g.free_slots);
    e->g.n_slots = n;
    return true;
}

static uint64_t forward_objects(uint64_t batch_cap)
{
    const uint64_t cpus = std::max<uint64_t>(1, zk::active_cpu_count());
    return std::min(batch_cap, cpus);
}

// Adds up what acq_build_grid and the clearing designs will allocate, without allocating it. The
// two lists must stay in step: a buffer added there needs its line here, or an oversized grid is
// found only when an allocation fails. An overflowing size counts as not fitting.
bool acq_grid_fits(uint64_t N, uint64_t D, uint64_t T, uint64_t M)
{
    uint64_t DN, native, cells, uD, scratch;
    const uint64_t u = D >= 2 ? 2 : 1;
    if (!zk_checked_mul(D, N, &DN) || !zk_checked_mul(T, DN, &native) || !zk_checked_mul(u, native, &cells) ||
        !zk_checked_mul(u, D, &uD) || !zk_checked_mul(64, uD, &scratch))
        return false;
    // The statistics take the integrated sample count as a signed 32-bit n.
    if (native > static_cast<uint64_t>(INT32_MAX)) return false;
    const uint64_t hop = T >= 2 ? N : DN;
    zk::mem_budget b;
    b.add(cells, 3 * sizeof(cf32));            // reference, slow_rows, csurf
    b.add(cells, 2 * sizeof(float) + 2);       // msurf, sort_scratch, both masks
    if (M >= 2) b.add(cells, sizeof(float));   // power
    b.add(cells, sizeof(float));               // kept surface
    // A tiled grid correlates one epoch at a time, so its correlator spans N samples; a one-tile
    // grid correlates all uD rows at once.
    b.add(T >= 2 ? N : cells, 3 * sizeof(cf32));  // correlator accumulator and spectra
    b.add(uD, 2 * sizeof(cf32));
    const uint64_t ring = next_pow_two(std::max(kRingFloor, hop));
    b.add(ring, sizeof(cf32));
    b.add_address(ring, sizeof(cf32));  // its second view
    fft_budget(b, N);                   // the correlator's two transforms
    fft_budget(b, N);
    fft_budget(b, uD);                  // slow-time transform
    b.add(T, sizeof(acq_partial_t));
    if (T >= 2) {
        fft_budget(b, N);  // epoch transform
        const uint64_t B = acq_batch_capacity(N);
        b.add(N, 2 * sizeof(cf32));
        b.add(B * N, 2 * sizeof(cf32));                            // deferred epochs and spectra
        zk::mem_budget forward;                                     // parallel forward transforms
        fft_budget(forward, N);
        // Less one because the epoch transform, budgeted above, serves as the first of the
        // parallel ones.
        b.add_times(forward_objects(B) - 1, forward);
        if (D >= 2) b.add(native + DN, sizeof(cf32));
        // The refitted clearing (several epochs or looks): two transforms,
        // four spectra, the tile weights and the demodulated block.
        fft_budget(b, N);
        fft_budget(b, N);
        b.add(N, 4 * sizeof(cf64) + sizeof(double));
        b.add(DN, sizeof(cf64));
        // Per tile its record and row map; per job slot (at most one per
        // tile) the product row and inverse transform, and with a slow time
        // its transform and scratch.  FFTW's plans are most of a small slot.
        b.add(T, sizeof(acq_tile_t));
        if (uD >= 2) b.add(T, uD * sizeof(uint64_t));
        zk::mem_budget slot;
        slot.add(1, sizeof(acq_slot_t));
        slot.add(N, sizeof(cf32));
        fft_budget(slot, N);
        if (uD >= 2) {
            fft_budget(slot, uD);
            slot.add(scratch, sizeof(cf32));
        }
        // Budgets the most slots this grid can ever have, not those of the current thread count,
        // so raising the thread count later stays within what was checked.
        b.add_times(std::min(T, acq_max_slots), slot);
    }
    return b.fits();
}

// Builds into locals and installs only when each piece exists, so ZK_EINVAL leaves the previous
// grid, ring and settings working. A null ref takes the reference from the current grid, so the
// first build must pass one.
int acq_build_grid(acq_state_t* e, uint64_t D, uint64_t M, uint64_t T, const cf32* ref)
{
    const uint64_t N = e->code_bins;
    if (D == 0 || T == 0 || !acq_grid_fits(N, D, T, M)) return ZK_EINVAL;
    const uint64_t u = D >= 2 ? 2 : 1, uD = u * D, native = T * D * N, cells = u * native;
    const uint64_t hop = T >= 2 ? N : D * N;
    // When only M changes, the surfaces and transforms are kept and just the look accumulator is
    // replaced.
    const bool same = D == e->coherent_bins && native == e->native_cells && T == e->window_bins && e->g.csurf;

    acq_grid_t g;
    if (!same) {
        g.reference = zk::aligned_zeroed<cf32>(cells);
        if (!g.reference) return ZK_EINVAL;
        // Fills the first row only; the remaining rows of the reference stay zero. The old grid's
        // first N samples are the same reference, whatever its depth was.
        std::memcpy(static_cast<void*>(g.reference.get()), ref ? ref : e->g.reference.get(), N * sizeof(cf32));
        g.corr.reset(corr2d_create(g.reference.get(), T == 1 ? uD : 1, N, 1));
        g.slow_fft.reset(fft_create(uD, -1));
        g.slow_rows = zk::aligned_zeroed<cf32>(cells);
        g.csurf = zk::aligned_zeroed<cf32>(cells);
        g.slow_in = zk::aligned_zeroed<cf32>(uD);
        g.slow_out = zk::aligned_zeroed<cf32>(uD);
        g.msurf = zk::aligned_zeroed<float>(cells);
        g.sort_scratch = zk::aligned_zeroed<float>(cells);
        g.row_mask = zk::aligned_zeroed<uint8_t>(cells);
        g.excl_mask = zk::aligned_zeroed<uint8_t>(cells);
        g.partials.reset(new (std::nothrow) acq_partial_t[T]);
        if (!g.corr || !g.slow_fft || !g.slow_rows || !g.csurf || !g.slow_in || !g.slow_out || !g.msurf ||
            !g.sort_scratch || !g.row_mask || !g.excl_mask || !g.partials)
            return ZK_EINVAL;
        if (T >= 2) {
            g.epoch_fft.reset(fft_create(N, -1));
            g.ref_spectrum = zk::aligned_zeroed<cf32>(N);
            g.batch_cap = acq_batch_capacity(N);
            g.epoch_spectrum = zk::aligned_zeroed<cf32>(g.batch_cap * N);
            g.batch_raw = zk::aligned_zeroed<cf32>(g.batch_cap * N);
            g.batch_fill = zk::aligned_zeroed<uint64_t>(g.batch_cap);
            g.spectrum_ready.reset(new (std::nothrow) zk::atomic_u64[g.batch_cap]());
            if (!g.epoch_fft || !g.ref_spectrum || !g.epoch_spectrum || !g.batch_raw || !g.batch_fill ||
                !g.spectrum_ready)
                return ZK_EINVAL;
            g.n_forward = forward_objects(g.batch_cap);
            g.forward.reset(new (std::nothrow) acq_fft_ptr[g.n_forward]);
            if (!g.forward) return ZK_EINVAL;
            // forward holds n_forward - 1 objects, since epoch_fft is the first; on one processor
            // the array has an unused entry and this loop does not run.
            for (uint64_t j = 1; j < g.n_forward; ++j) {
                g.forward[j - 1].reset(fft_create(N, -1));
                if (!g.forward[j - 1]) return ZK_EINVAL;
            }
            fft_exec_cf32(g.epoch_fft.get(), g.reference.get(), g.ref_spectrum.get(), N);
            // With the conjugate stored once, correlating an epoch takes one product per bin and
            // an inverse transform.
            for (uint64_t i = 0; i < N; ++i) g.ref_spectrum[i] = std::conj(g.ref_spectrum[i]);
            if (D >= 2) {
                g.block = zk::aligned_zeroed<cf32>(native);
                g.raw_block = zk::aligned_zeroed<cf32>(D * N);
                if (!g.block || !g.raw_block) return ZK_EINVAL;
            }
            g.tiles.reset(new (std::nothrow) acq_tile_t[T]);
            if (!g.tiles) return ZK_EINVAL;
            if (uD >= 2)
                for (uint64_t t = 0; t < T; ++t) {
                    acq_tile_t& tl = g.tiles[t];
                    tl.rowmap = zk::aligned_zeroed<uint64_t>(uD);
                    if (!tl.rowmap) return ZK_EINVAL;
                    store_row_map(tl.rowmap.get(), zk_fftfreq_index(t, T), uD, T);
                }
            // Clamped so that at least one slot exists even when the thread count is not positive.
            if (!make_slots(g, N, uD, slot_count(T, std::max<int32_t>(e->threads, 1)))) return ZK_EINVAL;
        }
    }
    // The ring only grows; a replaced ring loses its samples.
    acq_ring_ptr ring;
    uint64_t ring_cap = e->ring_cap;
    // A ring large enough for the new hop is kept: one of 4096 samples serves a later hop of 1000.
    if (!e->ring || e->ring_cap < hop) {
        ring.reset(build_ring(hop, &ring_cap));
        if (!ring) return ZK_EINVAL;
    }
    // Made afresh even when the grid is kept, so looks summed under the old M cannot leak in. With
    // M = 1 it stays null, which acq_clear_stream tests for.
    acq_buf<float> power;
    if (M >= 2) {
        power = zk::aligned_zeroed<float>(cells);
        if (!power) return ZK_EINVAL;
    }

    // Everything was made: install.
    if (!same) {
        // Only moves and assignments follow, none of which can fail; anything that can must stay
        // above this point.
        e->g = std::move(g);
        e->block_fill = 0;
    }
    if (ring) e->ring = std::move(ring);
    e->ring_cap = ring_cap;
    e->power = std::move(power);
    e->coherent_bins = D;
    e->window_bins = T;
    e->n_noncoh = M;
    e->native_cells = native;
    e->interp = u;
    e->cells = cells;
    e->hop = hop;
    // The kept surface has the old size: the next kept dwell makes a new one.
    e->kept_surface.reset();
    e->surface_at = 0;
    // The noise range returns to the whole surface, bounds inclusive, because an older range may
    // lie outside the new cell count.
    e->noise_lo = 0;
    e->noise_hi = cells - 1;
    return ZK_OK;
}

// Returns the engine to its state before the first sample. The grid, thresholds, peak limit and
// carrier are left alone, so the next push runs the same design.
void acq_clear_stream(acq_state_t* e)
{
    mirror_ring_rewind(e->ring.get());
    corr2d_reset(e->g.corr.get());
    if (e->power) std::memset(e->power.get(), 0, e->cells * sizeof(float));
    e->looks = 0;
    e->block_fill = 0;
    e->g.batch_count = 0;
    e->samples_consumed = 0;
    e->n_peaks = 0;
    e->prev_count = 0;
    e->n_held = 0;
    e->peak_conc = 0.0f;
    e->surface_at = 0;
    e->dwells = 0;
    e->peak_row = 0;
    e->peak_col = 0;
    e->last_peak = 0.0f;
    e->noise_est = 0.0f;
    e->last_stat = 0.0f;
}

acq_state_t* acq_create_continuous(const uint8_t* code, uint64_t sf, uint64_t spc, double chip_rate,
                                   double symbol_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                                   double pd, int32_t noise_mode, uint64_t code_only_epochs, double doppler_rate)
{
    if (!code || sf == 0 || spc == 0) return nullptr;
    uint64_t N;
    if (!zk_checked_mul(sf, spc, &N)) return nullptr;
    zk::mem_budget b;
    b.add(N, sizeof(cf32) + 3 * sizeof(cf64));  // the reference and its autocorrelation
    if (!b.fits()) return nullptr;
    acq_buf<cf32> ref = zk::aligned_zeroed<cf32>(N);
    if (!ref) return nullptr;
    for (uint64_t c = 0; c < sf; ++c) {
        // Only the lowest bit of a code byte counts: 0 becomes +1 and 1 becomes -1. Code 0, 1 at
        // spc = 2 gives +1, +1, -1, -1.
        const cf32 v((code[c] & 1) ? -1.0f : 1.0f, 0.0f);
        for (uint64_t s = 0; s < spc; ++s) ref[c * spc + s] = v;
    }
    acq_ref_shape_t shape{};
    const double sp = static_cast<double>(spc);
    // Rectangular chips correlate as a triangle that reaches its base one chip, or spc samples,
    // from the peak.
    shape.mainlobe = spc;
    // The triangle falls as 1 - d / spc, and its mean over a delay d of 0 to half a sample is 1 -
    // 0.25 / spc: 0.875 at spc = 2.
    shape.straddle_mean = 1.0 - 0.25 / sp;
    // The same triangle at d = 1/16, 3/16, 5/16 and 7/16, the midpoints of four equal parts of the
    // half sample. At spc = 1 this gives 0.9375, 0.8125, 0.6875 and 0.5625.
    for (int k = 0; k < 4; ++k) shape.offset_corr[k] = 1.0 - (2 * k + 1) / 16.0 / sp;
    return create_common(ref.get(), sf, shape, 1, spc, chip_rate, symbol_rate, cn0_dbhz, doppler_uncertainty, pfa,
                         pd, noise_mode, kind::continuous, code_only_epochs, doppler_rate);
}

acq_state_t* acq_create_burst(const cf32* preamble, uint64_t len, uint64_t reps, double fs, double cn0_dbhz,
                              double doppler_uncertainty, double pfa, double pd, int32_t noise_mode,
                              double doppler_rate)
{
    if (!preamble || len == 0) return nullptr;
    zk::mem_budget b;
    b.add(len, sizeof(cf32) + 3 * sizeof(cf64));
    if (!b.fits()) return nullptr;
    double E = 0.0;
    for (uint64_t k = 0; k < len; ++k) E += std::norm(cf64(preamble[k].real(), preamble[k].imag()));
    // Refuses a silent preamble, which cannot be scaled, and one with NaN or infinite samples.
    if (!(E > 0.0) || !std::isfinite(E)) return nullptr;
    acq_buf<cf32> x = zk::aligned_zeroed<cf32>(len);
    if (!x) return nullptr;
    // Scales to a mean power of 1, as a code of +1 and -1 has, so both kinds of engine share one
    // amplitude convention. A mean power of 4 gives a scale of 0.5.
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(len) / E));
    for (uint64_t k = 0; k < len; ++k) x[k] = preamble[k] * scale;

    acq_buf<double> P;
    acq_buf<cf64> R;
    if (!autocorrelation(x.get(), len, P, R)) return nullptr;
    acq_ref_shape_t shape{};
    const uint64_t half = len / 2;
    const double r0 = std::abs(R[0]);
    shape.mainlobe = half;
    // Walks out from the peak to the first lag where the correlation stops falling; a drop smaller
    // than a millionth of the peak counts as flat. If it falls all the way, the main lobe stays at
    // half the length.
    for (uint64_t m = 1; m < half; ++m)
        if (std::abs(R[m + 1]) > std::abs(R[m]) - 1e-6 * r0) {
            shape.mainlobe = m;
            break;
        }
    double Psum = 0.0;
    for (uint64_t k = 0; k < len; ++k) Psum += P[k];
    const double L = static_cast<double>(len);
    // Magnitude of the autocorrelation at a delay of delta samples, relative to the peak. A delay
    // is a phase slope over the signed bins, so weighting the power spectrum by that slope gives
    // values between the samples.
    auto rho = [&](double delta) {
        cf64 s(0.0, 0.0);
        for (uint64_t k = 0; k < len; ++k) {
            // The middle bin of an even length is both +half and -half; averaging the two phases
            // leaves the cosine.
            if (len % 2 == 0 && k == half) {
                s += cf64(P[k] * std::cos(std::numbers::pi * delta), 0.0);
                continue;
            }
            // Turns k into a signed bin: for len = 5, k = 0 to 4 becomes 0, 1, 2, -2, -1.
            const double sk = k < half || (len % 2 == 1 && k == half) ? static_cast<double>(k)
                                                                    : static_cast<double>(k) - L;
            const double ph = 2.0 * std::numbers::pi * sk * delta / L;
            s += P[k] * cf64(std::cos(ph), std::sin(ph));
        }
        return std::abs(s) / Psum;
    };
    for (int k = 0; k < 4; ++k) shape.offset_corr[k] = rho((2 * k + 1) / 16.0);
    double simpson = 0.0;
    for (int X = 0; X <= 64; ++X) {
        const double w = (X == 0 || X == 64) ? 1.0 : (X % 2 ? 4.0 : 2.0);
        simpson += w * (X == 0 ? 1.0 : rho(X / 128.0));
    }
    // Simpson's rule over delays 0 to 1/2 in 64 steps of 1/128: the sum times (1/128) / 3, divided
    // by the range 1/2, is the sum over 192. A constant 1 gives exactly 1.
    shape.straddle_mean = simpson / 192.0;
    // The whole preamble acts as one epoch at one sample per chip, so code_bins equals len and fs
    // stands in as the chip rate.
    return create_common(x.get(), len, shape, reps, 1, fs, 0.0, cn0_dbhz, doppler_uncertainty, pfa, pd, noise_mode,
                         kind::burst, 1, doppler_rate);
}

void acq_destroy(acq_state_t* e)
{
    if (!e) return;
    // The pool is stopped before the state it belongs to is freed; the reverse order would leave
    // it holding a dangling engine.
    acq_pool_stop(e->pool);
    e->pool = nullptr;
    delete e;
}

// Pins depth and looks on a single tile, even if the engine was tiled before. D is bounded by
// reps, which is 1 for a continuous engine. A refused request changes nothing, since the checks
// come first and the build installs all or nothing.
int acq_configure_search_raw(acq_state_t* e, uint64_t D, uint64_t M)
{
    if (D == 0 || D > e->reps || M < 1 || M > ACQ_N_NONCOH_SAFETY_CEILING) return ZK_EINVAL;
    if (!acq_design_fits(e, D, 1, M)) return ZK_EINVAL;
    if (acq_build_grid(e, D, M, 1, nullptr) != ZK_OK) return ZK_EINVAL;
    // The design was checked above, so this cannot refuse now.
    acq_derive_thresholds(e, acq_design_amplitude(e));
    // Looks and samples gathered under the old shape mean nothing in the new one, so the stream
    // starts over.
    acq_clear_stream(e);
    return ZK_OK;
}

int acq_set_max_peaks(acq_state_t* e, uint64_t n)
{
    if (n < 1 || n > ACQ_MAX_PEAKS) return ZK_EINVAL;
    acq_buf<acq_pick_t> picks = zk::aligned_zeroed<acq_pick_t>(n);
    acq_buf<int32_t> bins = zk::aligned_zeroed<int32_t>(n);
    acq_buf<uint32_t> cols = zk::aligned_zeroed<uint32_t>(n);
    // Running out of memory here ends the process instead of returning an error; ZK_EINVAL is kept
    // for a count out of range.
    if (!picks || !bins || !cols) std::abort();
    e->picks = std::move(picks);
    e->prev_bins = std::move(bins);
    e->prev_cols = std::move(cols);
    e->max_peaks = n;
    // The new lists are zeroed, so both counts must drop to 0 or readers would take empty entries
    // for picks.
    e->n_peaks = 0;
    e->prev_count = 0;
    return ZK_OK;
}

int acq_set_carrier_freq_hz(acq_state_t* e, double x)
{
    // Zero is accepted and is also the value set at creation.
    if (!std::isfinite(x) || x < 0.0) return ZK_EBLOB;
    e->carrier_freq_hz = x;
    return ZK_OK;
}

// A peak sidelobe ratio of 0.1 reads as -20 dB; with no sidelobe above the cut-off it is minus
// infinity, not a logarithm of zero.
double acq_psl_db(const acq_state_t* e) { return e->psl > 0.0 ? 20.0 * std::log10(e->psl) : -INFINITY; }

void acq_reset(acq_state_t* e) { acq_clear_stream(e); }
