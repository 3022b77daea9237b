// burst_cap: construction, spans, destruction, reset.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "burst_cap_internal.h"
#include "clib_common.h"
#include "platform.h"

namespace {

// A preamble without an exact ridge is scanned shift by shift, one inverse
// transform of P each, nearest shifts first, until this many samples have
// been transformed: construction stays bounded for any tile count.
constexpr uint64_t kRidgeScanSamples = uint64_t{1} << 18;

// The ridge entry of shift h into shift / ok.
void set_ridge(uint64_t P, uint64_t T, uint64_t n, int64_t h, uint64_t d, bool match, uint64_t* shift, uint8_t* ok)
{
    const uint64_t i = burst_cap_ridge_at(P, T, n, h);
    shift[i] = d;
    ok[i] = match ? 1 : 0;
}

// Largest history a capture builds: the "BCAP" blob counts its ring samples
// (up to retain_span) and its claims (fewer than 2 * retain_span / 7 + 8) in
// u32 fields, and 2 * retain_span stays far from a wrap in every span,
// product and window count below.
constexpr uint64_t kMaxRetain = UINT32_MAX;

struct spans_t {
    uint64_t refine_span, retain_span, min_gap, k_lo, W, chunk_limit, queue_cap, hyp_cap, period_cap;
};

// The derived spans of (P, reps, burst_len), every product and sum checked;
// false when one overflows or the history would be beyond kMaxRetain.
bool derive_spans(uint64_t P, uint64_t reps, uint64_t burst_len, spans_t* s)
{
    uint64_t periods, gap_periods, hyp, per, klo;
    if (!zk_checked_mul_add(5, reps, 2, &periods) || !zk_checked_mul(P, periods, &s->refine_span) ||
        !zk_checked_add(burst_len, s->refine_span, &s->retain_span) || s->retain_span > kMaxRetain ||
        !zk_checked_mul_add(6, reps, 2, &gap_periods) || !zk_checked_mul_add(3, reps, 2, &klo) ||
        !zk_checked_mul_add(4, reps, 7, &hyp) || !zk_checked_mul_add(5, reps, 3, &per))
        return false;
    uint64_t gap_span;
    if (!zk_checked_mul(P, gap_periods, &gap_span)) return false;
    s->min_gap = gap_span > burst_len ? gap_span - burst_len : 0;
    s->k_lo = klo;
    s->W = next_pow_two(2 * s->retain_span);
    if (s->W == 0 || s->W < s->retain_span + P) return false;
    s->chunk_limit = s->W - s->retain_span - P;
    const uint64_t q = burst_len / s->refine_span;
    s->queue_cap = q > (UINT64_MAX - 8) / 2 ? 8 : 2 * q + 8;
    s->hyp_cap = hyp;
    s->period_cap = per;
    return true;
}

// n zeroed values, or empty for n = 0 as for a size that overflows.
template <class T>
zk::aligned_buffer<T> zalloc(uint64_t n)
{
    return n ? zk::aligned_zeroed<T>(n) : nullptr;
}

// The history ring on the capture ring file at path: the file is opened
// (created when absent) and locked for the capture's lifetime, so a second
// live capture on it is refused.  An existing file of exactly the ring's
// size is reused as it is; any other is cut to 0 and extended with zeros,
// but only once everything else was checked: the lock, the address space of
// the two views, the disk room.  The caller removes a file this call
// created when the capture is refused.
mirror_ring_t* file_history(burst_cap_t* c, const char* path, uint64_t W)
{
    c->file_fd = zk::file_open_rw_regular(path, &c->file_created);
    if (c->file_fd < 0 || !zk::file_lock_exclusive(c->file_fd)) return nullptr;
    const uint64_t bytes = mirror_ring_capacity(W) * sizeof(cf32);
    uint64_t have = 0;
    if (!zk::file_size(c->file_fd, &have)) return nullptr;
    if (have == bytes) {
        c->file_reused = 1;
        return mirror_ring_create_file(c->file_fd, W);
    }
    if (!zk::memory_could_back(0, 2 * bytes) || !zk::file_room_for(c->file_fd, bytes)) return nullptr;
    if (have != 0 && !zk::file_resize(c->file_fd, 0)) return nullptr;
    // Extended to the ring's size by the mapping, which gives a refused
    // file its length 0 back.
    return mirror_ring_create_file(c->file_fd, W);
}

burst_cap_t* create(const char* path, bool file, const cf32* preamble, uint64_t P, uint64_t burst_len,
                    uint64_t reps, double fs, double cn0_dbhz, double U, double pfa, double pd, int32_t noise_mode,
                    double doppler_rate)
{
    // NaN pd or pfa pass here; the engine's own validation decides them.
    if (pd >= 1.0 || pd <= 0.0 || pfa >= 1.0 || pfa <= 0.0 || !preamble || P == 0 || burst_len == 0 ||
        reps == 0 || !(fs > 0.0))
        return nullptr;
    if (file && (!path || path[0] == '\0')) return nullptr;
    spans_t s;
    if (!derive_spans(P, reps, burst_len, &s)) return nullptr;

    auto* c = new (std::nothrow) burst_cap_t;
    if (!c) return nullptr;
    c->engine.reset(burst_acq_create(preamble, P, reps, fs, cn0_dbhz, U, pfa, pd, noise_mode, doppler_rate));
    if (!c->engine) {
        burst_cap_destroy(c);
        return nullptr;
    }
    burst_cap_read_grid(c);
    c->reps = reps;
    c->preamble_len = P;
    c->burst_len = burst_len;
    c->refine_span = s.refine_span;
    c->retain_span = s.retain_span;
    c->min_gap = s.min_gap;
    c->k_lo = s.k_lo;
    c->W = s.W;
    c->chunk_limit = s.chunk_limit;
    c->queue_cap = s.queue_cap;
    c->hyp_cap = s.hyp_cap;
    c->period_cap = s.period_cap;

    // Everything this create maps or allocates, before any of it is made
    // (and before a file is touched).  A file's views take address space,
    // not memory.
    zk::mem_budget b;
    const uint64_t ring_bytes = mirror_ring_capacity(s.W) * sizeof(cf32);
    if (!file) b.add(ring_bytes);
    b.add_address(file ? 2 : 1, ring_bytes);
    b.add(s.queue_cap, sizeof(burst_cap_claim_t));
    uint64_t cells;
    if (!zk_checked_mul(s.period_cap, s.hyp_cap, &cells)) cells = UINT64_MAX;
    b.add(cells, sizeof(cf32));
    b.add(s.hyp_cap, sizeof(double));
    // A tiled engine: the ridge table and what finding it takes, and the
    // edge decision's buffers.
    const uint64_t T = c->grid.window_bins;
    const uint64_t edge_n = (reps + 2) * P;  // < 2 retain_span: no wrap
    c->ridge_T = T;
    c->ridge_n = T >= 2 ? burst_cap_ridge_entries(P, T) : 0;
    if (T >= 2) {
        b.add(c->ridge_n, sizeof(uint64_t) + 1);
        b.add(P, 3 * sizeof(cf64));
        fft_budget(b, P);
        fft_budget(b, P);
        b.add(edge_n, sizeof(cf64));
        b.add(edge_n + 1, 3 * sizeof(double));
    }
    if (!b.fits()) {
        burst_cap_destroy(c);
        return nullptr;
    }

    c->file_backed = file ? 1 : 0;
    c->queue = zalloc<burst_cap_claim_t>(s.queue_cap);
    c->refine_buf = zalloc<cf32>(cells);
    c->freqs = zalloc<double>(s.hyp_cap);
    bool made = c->queue && c->refine_buf && c->freqs;
    const cf32* ref = acq_reference(burst_cap_eng(c));
    for (uint64_t k = 0; k < P; ++k) c->ref_energy += std::norm(cf64(ref[k].real(), ref[k].imag()));
    // The ridge before the history: a capture refused here touches no file.
    if (made && T >= 2) {
        c->ridge_shift = zalloc<uint64_t>(c->ridge_n);
        c->ridge_ok = zalloc<uint8_t>(c->ridge_n);
        made = c->ridge_shift && c->ridge_ok &&
               burst_cap_find_ridge(ref, P, T, c->ridge_shift.get(), c->ridge_ok.get(), &c->ridge_exact);
        const uint64_t zero = burst_cap_ridge_at(P, T, c->ridge_n, 0);
        for (uint64_t i = 0; made && i < c->ridge_n; ++i) c->ridge_any = c->ridge_any || (i != zero && c->ridge_ok[i]);
        if (made && c->ridge_any && c->ridge_exact) {
            c->edge_model = zalloc<cf64>(edge_n);
            c->edge_buf = zalloc<double>(3 * (edge_n + 1));
            made = c->edge_model && c->edge_buf;
        }
    }
    if (made) c->history.reset(file ? file_history(c, path, s.W) : mirror_ring_create(s.W));
    if (!c->history) {
        if (c->file_created) zk::file_remove_if_same(path, c->file_fd);
        burst_cap_destroy(c);
        return nullptr;
    }
    c->engine_blob = burst_acq_state_bytes(c->engine.get());
    c->underpowered = c->engine->underpowered;
    return c;
}

}  // namespace

bool burst_cap_find_ridge(const cf32* ref, uint64_t P, uint64_t T, uint64_t* shift, uint8_t* ok, bool* exact)
{
    if (exact) *exact = false;
    const uint64_t n = burst_cap_ridge_entries(P, T);
    std::memset(shift, 0, n * sizeof(uint64_t));
    std::memset(ok, 0, n);
    set_ridge(P, T, n, 0, 0, true, shift, ok);
    if (P == 1) return true;
    zk::mem_budget b;
    b.add(P, 3 * sizeof(cf64));
    fft_budget(b, P);
    fft_budget(b, P);
    if (!b.fits()) return false;
    struct del {
        void operator()(fft_t* f) const { fft_destroy(f); }
    };
    std::unique_ptr<fft_t, del> fwd(fft_create(P, -1)), bwd(fft_create(P, 1));
    std::unique_ptr<cf64[]> X(new (std::nothrow) cf64[P]), Y(new (std::nothrow) cf64[P]), R(new (std::nothrow) cf64[P]);
    if (!fwd || !bwd || !X || !Y || !R) return false;
    double energy = 0.0;
    for (uint64_t k = 0; k < P; ++k) {
        X[k] = cf64(ref[k].real(), ref[k].imag());
        energy += std::norm(X[k]);
    }
    fft_exec_cf64(fwd.get(), X.get(), X.get(), P);
    // The best delay of shift h and its match (R is P times the correlation:
    // the inverse transform does not scale).
    auto scan = [&](int64_t h, uint64_t* d) {
        for (uint64_t k = 0; k < P; ++k) Y[k] = X[acq_mod(static_cast<int64_t>(k) - h, P)] * std::conj(X[k]);
        fft_exec_cf64(bwd.get(), Y.get(), R.get(), P);
        uint64_t best = 0;
        for (uint64_t i = 1; i < P; ++i)
            if (std::abs(R[i]) > std::abs(R[best])) best = i;
        *d = best;
        return std::abs(R[best]) / (energy * static_cast<double>(P));
    };
    // Shifts h = 1, -1, 2, -2, ... up to T - 1, or over every residue
    // modulo P when the table is one per residue.
    const uint64_t reach = n == P ? P / 2 : T - 1;
    // An exact ridge at one tile (the shifted copy is the delayed one up to
    // a constant phase, as for a Zadoff-Chu sequence) is exact at every h:
    // shifting h times delays h d1 times.
    uint64_t d1;
    if (scan(1, &d1) >= 1.0 - 1e-6) {
        uint64_t dp = 0, dm = 0;  // h d1 and -h d1 modulo P
        for (uint64_t h = 1; h <= reach; ++h) {
            dp = (dp + d1) % P;
            dm = (dm + P - d1) % P;
            set_ridge(P, T, n, static_cast<int64_t>(h), dp, true, shift, ok);
            set_ridge(P, T, n, -static_cast<int64_t>(h), dm, true, shift, ok);
        }
        if (exact) *exact = true;
        return true;
    }
    uint64_t work = 0;
    for (uint64_t h = 1; h <= reach && work < kRidgeScanSamples; ++h, work += 2 * P) {
        for (const int64_t sh : {static_cast<int64_t>(h), -static_cast<int64_t>(h)}) {
            uint64_t d;
            const double match = scan(sh, &d);
            set_ridge(P, T, n, sh, d, match >= 0.5, shift, ok);
        }
    }
    return true;
}

burst_cap_t* burst_cap_create(const cf32* preamble, uint64_t preamble_len, uint64_t burst_len, uint64_t reps,
                              double fs, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                              int32_t noise_mode, double doppler_rate)
{
    return create(nullptr, false, preamble, preamble_len, burst_len, reps, fs, cn0_dbhz, doppler_uncertainty, pfa,
                  pd, noise_mode, doppler_rate);
}

burst_cap_t* burst_cap_create_file(const char* path, const cf32* preamble, uint64_t preamble_len,
                                   uint64_t burst_len, uint64_t reps, double fs, double cn0_dbhz,
                                   double doppler_uncertainty, double pfa, double pd, int32_t noise_mode,
                                   double doppler_rate)
{
    return create(path, true, preamble, preamble_len, burst_len, reps, fs, cn0_dbhz, doppler_uncertainty, pfa, pd,
                  noise_mode, doppler_rate);
}

void burst_cap_destroy(burst_cap_t* c)
{
    if (!c) return;
    c->engine.reset();
    c->history.reset();          // its views of the file first,
    zk::file_close(c->file_fd);  // then the file, which lets its lock go
    delete c;                    // and the buffers
}

void burst_cap_read_grid(burst_cap_t* c)
{
    const acq_info_t i = acq_info(burst_cap_eng(c));
    c->grid.hop = i.hop;
    c->grid.window_bins = i.window_bins;
    c->grid.coherent_bins = i.coherent_bins;
    c->grid.max_peaks = i.max_peaks;
    c->grid.fs = i.fs;
    c->grid.doppler_res_hz = i.doppler_res_hz;
}

void burst_cap_clear_records(burst_cap_t* c)
{
    c->det_count = 0;
    c->gone_head = 0;
    c->gone_count = 0;
    c->ev_count = 0;
    c->ev_returned = 0;
    c->ev_carry = 0;
}

void burst_cap_reset(burst_cap_t* c)
{
    if (!c) return;
    burst_acq_reset(c->engine.get());
    mirror_ring_rewind(c->history.get());
    c->position = 0;
    burst_cap_clear_records(c);
    c->owned_end = 0;
    c->owned_at_push = 0;
    c->head = 0;
    c->count = 0;
    c->refine_limit = BURST_CAP_NO_LIMIT;
    c->last_start = 0;
    c->last_doppler_hz = 0.0;
    c->last_res_hz = 0.0;
    c->last_cn0_dbhz = 0.0;
}
