// Read-backs, one-period correlation, the "ACQR" state blob and the
// telemetry probes of the acquisition engine.  Nothing here runs on the hop
// path except acq_emit_probes (ten record writes, no allocation, no lock).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "acq_core_internal.h"
#include "blob_io.h"
#include "clib_common.h"

namespace {

// The blob format is set jointly by layout_of, acq_get_state, acq_set_state and
// acq_state_ring_fill, so a change to the fields or their order has to be made in all four. The
// version is checked on restore, and a blob carrying another one is refused.
constexpr char kMagic[4] = {'A', 'C', 'Q', 'R'};
constexpr uint16_t kVersion = 4;
// The fields acq_get_state puts after the header add up to 48 bytes, which leaves 16 for the
// header. The ring section starts here, so a new fixed field must use up padding or raise this
// number.
constexpr uint64_t kFixedBytes = 64;  // header and fixed fields

// The blob's sections as this engine lays them out (never as a blob says).
struct acqr_layout {
    // Byte offsets from the start of the blob; total is its full length.
    uint64_t ring_at, power_at, picks_at, block_at, raw_at, total;
};

// False when a section size overflows 64 bits (cannot happen for an engine
// that was built, whose buffers all fit; checked anyway).
bool layout_of(const acq_state_t* e, acqr_layout* l)
{
    // Each section starts where the one before it ends. A buffer the engine does not have takes no
    // bytes, so its offset equals that of the next section. With ring_cap = 8192 and 8-byte
    // samples, power_at is 64 + 65536 = 65600.
    uint64_t at = kFixedBytes;
    l->ring_at = at;
    if (!zk_checked_mul_add(e->ring_cap, sizeof(cf32), at, &at)) return false;
    l->power_at = at;
    if (e->power && !zk_checked_mul_add(e->cells, sizeof(float), at, &at)) return false;
    l->picks_at = at;
    if (!zk_checked_mul_add(e->max_peaks, 2 * sizeof(uint32_t), at, &at)) return false;
    l->block_at = at;
    if (e->g.block && !zk_checked_mul_add(e->native_cells, sizeof(cf32), at, &at)) return false;
    l->raw_at = at;
    if (e->g.raw_block && !zk_checked_mul_add(e->coherent_bins * e->code_bins, sizeof(cf32), at, &at)) return false;
    l->total = at;
    return true;
}

// The block read-backs' common refusals: no block, nothing pushed yet, or a
// block in progress.
bool block_ready(const acq_state_t* e)
{
    // block_fill is 0 both after a finished block, when tiled_hop wraps it, and before the first
    // hop; samples_consumed tells the two apart.
    return e->g.block && e->g.raw_block && e->samples_consumed != 0 && e->block_fill == 0;
}

}  // namespace

// --- what a caller may read --------------------------------------------------------

acq_info_t acq_info(const acq_state_t* e)
{
    acq_info_t i{};
    i.coherent_bins = e->coherent_bins;
    i.window_bins = e->window_bins;
    i.code_bins = e->code_bins;
    i.n_noncoh = e->n_noncoh;
    i.interp = e->interp;
    i.cells = e->cells;
    i.native_cells = e->native_cells;
    i.hop = e->hop;
    i.search_rows = e->search_rows;
    i.ring_cap = e->ring_cap;
    i.noise_lo = e->noise_lo;
    i.noise_hi = e->noise_hi;
    i.sf = e->sf;
    i.spc = e->spc;
    i.reps = e->reps;
    i.is_burst = e->is_burst;
    i.shape = e->shape;
    i.psl = e->psl;

    i.chip_rate = e->chip_rate;
    i.fs = e->fs;
    i.cn0_dbhz = e->cn0_dbhz;
    i.doppler_span_hz = e->doppler_span_hz;
    i.doppler_res_hz = e->doppler_res_hz;
    i.pfa = e->pfa;
    i.pd = e->pd;
    i.doppler_uncertainty = e->doppler_uncertainty;
    i.symbol_rate = e->symbol_rate;
    i.epochs_per_symbol = e->epochs_per_symbol;
    i.doppler_rate = e->doppler_rate;
    i.code_only_epochs = e->code_only_epochs;
    i.noise_mode = e->noise_mode;

    i.threshold = e->threshold;
    i.eta = e->eta;
    i.eta_nc = e->eta_nc;
    i.pfa_cell = e->pfa_cell;
    i.pd_predicted = e->pd_predicted;
    i.pd_burst = e->pd_burst;
    i.straddle_loss = e->straddle_loss;
    i.underpowered = e->underpowered;

    i.max_peaks = e->max_peaks;
    i.threads = e->threads;
    i.keep_surface = e->keep_surface;
    i.carrier_freq_hz = e->carrier_freq_hz;

    i.samples_consumed = e->samples_consumed;
    // Fill and drop count are asked of the ring at the time of the call, while the rest are copies
    // of the engine's own fields.
    i.fill = mirror_ring_fill(e->ring.get());
    i.dropped = mirror_ring_dropped(e->ring.get());
    i.looks = e->looks;
    i.dwells = e->dwells;
    i.n_peaks = e->n_peaks;
    i.n_held = e->n_held;
    i.surface_at = e->surface_at;
    i.peak_row = e->peak_row;
    i.peak_col = e->peak_col;
    i.last_peak = e->last_peak;
    i.last_stat = e->last_stat;
    i.noise_est = e->noise_est;
    i.peak_conc = e->peak_conc;
    return i;
}

uint64_t acq_max_peaks(const acq_state_t* e) { return e->max_peaks; }

uint64_t acq_ring_fill(const acq_state_t* e) { return mirror_ring_fill(e->ring.get()); }

// Samples taken by the search plus those still waiting in the ring: 4096 consumed and 100 waiting
// give 4196. acq_set_state restores both parts, so the sum carries over.
uint64_t acq_samples_in(const acq_state_t* e) { return e->samples_consumed + mirror_ring_fill(e->ring.get()); }

// The pointer is to the engine's own buffer: the caller must not free it or use it after the
// engine is gone.
const cf32* acq_reference(const acq_state_t* e) { return e->g.reference.get(); }

// Only the flag changes here. acq_surface still returns 0 until a kept surface exists and
// surface_at is set.
void acq_set_keep_surface(acq_state_t* e, int32_t keep) { e->keep_surface = keep; }

// --- read-backs ------------------------------------------------------------------

uint64_t acq_surface(const acq_state_t* e, float* out, uint64_t cap)
{
    // surface_at = 0 marks that there is no surface to hand out, which is also the state
    // acq_set_state leaves behind. A short buffer gets nothing rather than a part.
    if (!e->kept_surface || e->surface_at == 0 || cap < e->cells) return 0;
    std::memcpy(out, e->kept_surface.get(), e->cells * sizeof(float));
    return e->cells;
}

uint64_t acq_surface_doppler_hz(const acq_state_t* e, double* out, uint64_t cap)
{
    const uint64_t rows = e->cells / e->code_bins;
    if (cap < rows) return 0;
    const double u = static_cast<double>(e->interp);
    // Rows are in FFT order, with negative frequencies in the upper half, and interpolation
    // divides the spacing. With 8 rows, interp = 2 and a resolution of 100 Hz, row 1 is 50 Hz and
    // row 7 is -50 Hz.
    for (uint64_t r = 0; r < rows; ++r) out[r] = zk_fftfreq_index(r, rows) * e->doppler_res_hz / u;
    return rows;
}

uint64_t acq_surface_chip_phase(const acq_state_t* e, double* out, uint64_t cap)
{
    const uint64_t N = e->code_bins;
    if (cap < N) return 0;
    const double sf = static_cast<double>(e->sf), spc = static_cast<double>(e->spc);
    // The phase falls as the column rises, and fmod turns column 0 from sf into 0. With sf = 1023
    // and spc = 2, columns 0, 1 and 2045 give 0, 1022.5 and 0.5 chips.
    for (uint64_t i = 0; i < N; ++i) out[i] = std::fmod(sf - static_cast<double>(i) / spc, sf);
    return N;
}

uint64_t acq_surface_complex(const acq_state_t* e, cf32* out, uint64_t cap)
{
    // With several looks csurf is overwritten by each look and holds just the latest one, not the
    // summed power, so the read is refused.
    if (e->dwells == 0 || e->n_noncoh >= 2 || cap < e->cells) return 0;
    std::memcpy(static_cast<void*>(out), e->g.csurf.get(), e->cells * sizeof(cf32));
    return e->cells;
}

uint64_t acq_block_prompt(const acq_state_t* e, uint64_t tile, uint64_t col, cf32* out, uint64_t cap)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins;
    if (!block_ready(e) || col >= N || tile >= e->window_bins || cap < D) return 0;
    const cf32* b = e->g.block.get();
    // Same row order as tile_epoch writes: D epochs per tile, one after the other. With D = 4,
    // epoch 1 of tile 2 is row 9. The values are the correlations before the slow-time transform,
    // one per epoch.
    for (uint64_t ep = 0; ep < D; ++ep) out[ep] = b[(tile * D + ep) * N + col];
    return D;
}

// Copies the D input epochs of the last finished block, in arrival order, as tiled_hop stored them
// before any transform.
uint64_t acq_block_raw(const acq_state_t* e, cf32* out, uint64_t cap)
{
    const uint64_t n = e->coherent_bins * e->code_bins;
    if (!block_ready(e) || cap < n) return 0;
    std::memcpy(static_cast<void*>(out), e->g.raw_block.get(), n * sizeof(cf32));
    return n;
}

// Correlates N samples of x with the conjugate reference delayed by a samples, removing a
// frequency of f Hz. t0 is the time of x[0] in samples, so periods taken at different t0 keep a
// common phase. The sum is not normalised.
cf64 acq_correlate_period(const acq_state_t* e, const cf32* x, uint64_t a, double f, double t0)
{
    const uint64_t N = e->code_bins;
    if (N == 0) return cf64(0.0, 0.0);
    const uint64_t s = a % N;
    const cf32* ref = e->g.reference.get();
    const cf64 step(std::cos(-2.0 * std::numbers::pi * f / e->fs), std::sin(-2.0 * std::numbers::pi * f / e->fs));
    cf64 X(0.0, 0.0), ph(1.0, 0.0);
    for (uint64_t i = 0; i < N; ++i) {
        // The phasor is advanced by multiplication and recomputed exactly every 256 samples, so
        // rounding errors cannot build up over a long period.
        if (i % 256 == 0) {
            const double phase = -2.0 * std::numbers::pi * f * (static_cast<double>(i) + t0) / e->fs;
            ph = cf64(std::cos(phase), std::sin(phase));
        } else {
            ph *= step;
        }
        // Circular delay without a modulo per sample. With N = 1000 and a = 1003, s is 3: x[0]
        // meets ref[997] and x[3] meets ref[0].
        const cf32 r = ref[i >= s ? i - s : i + N - s];
        const float pr = x[i].real() * r.real() + x[i].imag() * r.imag();
        const float pi = x[i].imag() * r.real() - x[i].real() * r.imag();
        X += cf64(pr, pi) * ph;
    }
    return X;
}

// --- "ACQR" ------------------------------------------------------------------------

uint64_t acq_state_bytes(const acq_state_t* e)
{
    acqr_layout l;
    return layout_of(e, &l) ? l.total : 0;
}

// The caller provides acq_state_bytes(e) bytes. Epochs still deferred in the batch are not stored,
// so call this between pushes, when the flush at the end of the push has already worked them into
// the block and power.
void acq_get_state(const acq_state_t* e, void* out)
{
    acqr_layout l;
    if (!layout_of(e, &l)) return;
    const mirror_ring_t* ring = e->ring.get();
    const uint64_t fill = mirror_ring_fill(ring);
    blob_writer w(out);
    w.header(kMagic, kVersion, l.total);
    w.put<uint16_t>(e->power ? 1 : 0);
    w.put<uint16_t>(0);
    w.put<uint32_t>(static_cast<uint32_t>(e->n_noncoh));
    w.put<uint64_t>(e->native_cells);
    w.put<uint64_t>(e->samples_consumed);
    w.put<uint32_t>(static_cast<uint32_t>(e->looks));
    w.put<uint32_t>(static_cast<uint32_t>(fill));
    w.put<uint32_t>(static_cast<uint32_t>(e->max_peaks));
    w.put<uint32_t>(static_cast<uint32_t>(e->prev_count));
    w.put<uint32_t>(static_cast<uint32_t>(e->block_fill));
    w.put<uint32_t>(0);
    // The ring, oldest first (one contiguous window), then zeros.
    w.bytes(mirror_ring_peek(ring), fill * sizeof(cf32));
    // Zero padding keeps the ring section at its full size, so the later offsets do not depend on
    // the fill.
    w.zeros((e->ring_cap - fill) * sizeof(cf32));
    if (e->power) w.bytes(e->power.get(), e->cells * sizeof(float));
    for (uint64_t i = 0; i < e->max_peaks; ++i) {
        const bool valid = i < e->prev_count;
        w.put<int32_t>(valid ? e->prev_bins[i] : 0);
        w.put<uint32_t>(valid ? e->prev_cols[i] : 0);
    }
    if (e->g.block) w.bytes(e->g.block.get(), e->native_cells * sizeof(cf32));
    if (e->g.raw_block) w.bytes(e->g.raw_block.get(), e->coherent_bins * e->code_bins * sizeof(cf32));
}

// All checks come before the first write to the engine, so a refused blob leaves its state as it
// was.
int acq_set_state(acq_state_t* e, const void* blob)
{
    acqr_layout l;
    if (!layout_of(e, &l) || l.total < ZK_BLOB_HDR_BYTES) return ZK_EBLOB;
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, l.total)) return ZK_EBLOB;
    const uint16_t power_flag = r.get<uint16_t>();
    r.skip(2);
    const uint32_t n_noncoh = r.get<uint32_t>();
    const uint64_t native = r.get<uint64_t>();
    const uint64_t consumed = r.get<uint64_t>();
    const uint32_t looks = r.get<uint32_t>();
    const uint32_t fill = r.get<uint32_t>();
    const uint32_t max_peaks = r.get<uint32_t>();
    const uint32_t prev_count = r.get<uint32_t>();
    const uint32_t block_fill = r.get<uint32_t>();
    // These bounds protect the copies and later hops: prev_count indexes the pick arrays, fill
    // must fit the ring, and tiled_hop uses block_fill as an epoch index, so with D = 8 only 0 to
    // 7 pass.
    if (n_noncoh != e->n_noncoh || native != e->native_cells || fill > e->ring_cap || max_peaks != e->max_peaks ||
        prev_count > max_peaks || block_fill >= e->coherent_bins)
        return ZK_EBLOB;
    // Looks that have already reached the decision count would never meet
    // it again: the engine would stop deciding while push still succeeds.
    if (e->n_noncoh >= 2 ? looks >= e->n_noncoh : looks != 0) return ZK_EBLOB;

    // Every check passed: restore.
    const auto* b = static_cast<const unsigned char*>(blob);
    mirror_ring_t* ring = e->ring.get();
    // The ring is emptied before the saved samples are written, so they become its whole content.
    // The blob holds nothing of the correlator, which therefore restarts from its reset state.
    mirror_ring_rewind(ring);
    corr2d_reset(e->g.corr.get());
    e->samples_consumed = consumed;
    e->looks = looks;
    mirror_ring_write(ring, reinterpret_cast<const cf32*>(b + l.ring_at), fill);
    if (e->power) {
        // Without stored power the sums must start at zero, since accumulate_power adds to
        // whatever is there.
        if (power_flag) std::memcpy(e->power.get(), b + l.power_at, e->cells * sizeof(float));
        else std::memset(e->power.get(), 0, e->cells * sizeof(float));
    }
    blob_reader picks(b + l.picks_at);
    for (uint32_t i = 0; i < prev_count; ++i) {
        e->prev_bins[i] = picks.get<int32_t>();
        e->prev_cols[i] = picks.get<uint32_t>();
    }
    e->prev_count = prev_count;
    e->block_fill = block_fill;
    if (e->g.block) std::memcpy(static_cast<void*>(e->g.block.get()), b + l.block_at, e->native_cells * sizeof(cf32));
    if (e->g.raw_block)
        std::memcpy(static_cast<void*>(e->g.raw_block.get()), acq_state_raw_block(blob, e),
                    e->coherent_bins * e->code_bins * sizeof(cf32));
    // Results of the dwell before the restore do not belong to the new state; clearing surface_at
    // also makes acq_surface refuse the old surface.
    e->n_peaks = 0;
    e->n_held = 0;
    e->peak_conc = 0.0f;
    e->surface_at = 0;
    return ZK_OK;
}

// Returns a pointer into the caller's blob, or null when this engine keeps no raw block. The
// header is not checked here, so the blob must already be known to match the engine.
const void* acq_state_raw_block(const void* blob, const acq_state_t* e)
{
    acqr_layout l;
    if (!e->g.raw_block || !layout_of(e, &l)) return nullptr;
    return static_cast<const unsigned char*>(blob) + l.raw_at;
}

uint64_t acq_state_ring_fill(const void* blob)
{
    // Header, power flag and pad, n_noncoh, native_cells, samples_consumed,
    // looks, then the fill.
    blob_reader r(static_cast<const unsigned char*>(blob) + ZK_BLOB_HDR_BYTES + 2 + 2 + 4 + 8 + 8 + 4);
    return r.get<uint32_t>();
}

// --- telemetry -------------------------------------------------------------------------

int acq_set_telemetry(acq_state_t* e, zk_tlm_t* ctx, const char* prefix, int32_t decim)
{
    if (!ctx) {
        e->tlm = nullptr;
        return ZK_OK;
    }
    static const char* const words[10] = {"stat", "gate", "noise", "peak", "row",
                                          "col",  "n_peaks", "n_held", "conc", "hit"};
    if (!prefix) prefix = "acq";
    // A prefix so long that two names coincide once cut to 31 characters
    // (28 characters or more: "col" and "conc" first) would put several
    // values under one probe, where no reader can tell them apart: refused
    // before the context is touched.
    char names[10][ZK_TLM_NAME_BYTES];
    for (int i = 0; i < 10; ++i) {
        std::snprintf(names[i], sizeof names[i], "%s.%s", prefix, words[i]);
        for (int j = 0; j < i; ++j)
            if (std::strcmp(names[i], names[j]) == 0) return ZK_EBLOB;
    }
    uint32_t ids[10];
    // The ids go to a local array first, so a failed registration leaves the previous probes and
    // context in use.
    if (zk_tlm_register_probes(ctx, prefix, words, 10, decim, ids) != ZK_OK) return ZK_EBLOB;
    std::memcpy(e->probe_ids, ids, sizeof ids);
    e->tlm = ctx;
    return ZK_OK;
}

void acq_emit_probes(acq_state_t* e, bool hit)
{
    zk_tlm_t* t = e->tlm;
    if (!t) return;
    // The order must match the words in acq_set_telemetry, because ids and values are paired by
    // index. The gate is threshold for one look and eta_nc for several. Row and column are exact
    // as floats up to 2^24.
    const float v[10] = {e->last_stat,
                         e->n_noncoh < 2 ? e->threshold : e->eta_nc,
                         e->noise_est,
                         e->last_peak,
                         static_cast<float>(e->peak_row),
                         static_cast<float>(e->peak_col),
                         static_cast<float>(e->n_peaks),
                         static_cast<float>(e->n_held),
                         e->peak_conc,
                         hit ? 1.0f : 0.0f};
    for (int i = 0; i < 10; ++i) zk_tlm_emit(t, e->probe_ids[i], v[i]);
}
