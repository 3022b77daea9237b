// burst_cap: the stream (push, hits, claims, refinement, emission).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <utility>

#include "burst_cap_internal.h"
#include "clib_common.h"

namespace {

// Grows a streaming array to hold `need` items (doubling from `first`).
// Running out of memory here ends the process.
template <class T>
void grow(zk::aligned_buffer<T>& p, uint64_t& cap, uint64_t need, uint64_t first)
{
    if (need <= cap) return;
    uint64_t n = cap ? cap : first;
    while (n < need) n *= 2;
    zk::aligned_buffer<T> q(static_cast<T*>(zk::aligned_alloc(n * sizeof(T))));
    if (!q) std::abort();
    if (cap) std::memcpy(static_cast<void*>(q.get()), p.get(), cap * sizeof(T));
    p = std::move(q);
    cap = n;
}

// The claim queue is kept in stream order: anchors never decrease from the
// head.  So the first claim within the coalescing reach of an epoch is found
// by bisection, the claims inside the owned span are a prefix, and a hit
// costs no scan of the whole queue (which holds up to 2 burst_len /
// refine_span claims).

// Index of the first claim whose anchor is above `a` (anchors sorted).
uint64_t first_above(const burst_cap_t* c, uint64_t a)
{
    uint64_t lo = 0, hi = c->count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (burst_cap_slot(c, mid).anchor <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Removes claim i; the others keep their order (the claims before it move
// up by one, so the cost is i).
void remove_at(burst_cap_t* c, uint64_t i)
{
    for (uint64_t j = i; j > 0; --j) burst_cap_slot(c, j) = burst_cap_slot(c, j - 1);
    c->head = (c->head + 1) % c->queue_cap;
    --c->count;
}

// Claim i, whose anchor grew, moved back to its place in stream order.
void resettle(burst_cap_t* c, uint64_t i)
{
    while (i + 1 < c->count && burst_cap_slot(c, i + 1).anchor < burst_cap_slot(c, i).anchor) {
        std::swap(burst_cap_slot(c, i), burst_cap_slot(c, i + 1));
        ++i;
    }
}

// Held claims that no later hit can reach any more (every later epoch lies
// at or after `next`, so none coalesces with an anchor at or below
// next - refine_span) leave the queue from the head.  A held claim's only
// other future is release(), between pushes.  Decided by stream positions
// alone, so the queue is the same however the stream is chunked.
void drop_dead_held(burst_cap_t* c, uint64_t next)
{
    while (c->count > 0) {
        const burst_cap_claim_t& h = burst_cap_slot(c, 0);
        if (!h.held || h.anchor >= next || next - h.anchor < c->refine_span) return;
        // Kept aside until the next push begins: release() may still free it.
        grow(c->gone, c->gone_cap, c->gone_count + 1, 16);
        c->gone[c->gone_count++] = h;
        remove_at(c, 0);
    }
}

// The earliest sample any refinement or window of the claim may read: the
// look-back of every residue hypothesis (s >= anchor - P/2) and the refined
// start lie at or after anchor - (k_lo + 1) P.
uint64_t look_back(const burst_cap_t* c, const burst_cap_claim_t& cl)
{
    const uint64_t back = (c->k_lo + 1) * c->preamble_len;
    return cl.anchor > back ? cl.anchor - back : 0;
}

// p + n > L without the wrap.
bool beyond(uint64_t p, uint64_t n, uint64_t L) { return p > L || n > L - p; }

enum class refine_rc { done, wait, lost };

// The best (start, frequency) of a refinement so far.
struct refine_best {
    double score = -1.0;
    uint64_t start = 0;
    double freq = 0.0;
};

// Scores one start hypothesis against the m frequencies in c->freqs: the
// start s = anchor + t (t wrapped into [-P/2, P/2)) and every whole period
// from k_lo before it to reps after it.  A hypothesis before the stream's
// first sample, or without frequencies, is skipped (done).
refine_rc try_start(burst_cap_t* c, const burst_cap_claim_t& cl, int64_t t, uint64_t m, uint64_t L,
                    refine_best& best)
{
    const acq_state_t* e = burst_cap_eng(c);
    const uint64_t P = c->preamble_len;
    const int64_t Pi = static_cast<int64_t>(P);
    const uint64_t reps = c->reps;
    if (m == 0) return refine_rc::done;
    t = t - Pi * static_cast<int64_t>(std::floor(static_cast<double>(t) / static_cast<double>(P) + 0.5));
    if (t < 0 && cl.anchor < static_cast<uint64_t>(-t)) return refine_rc::done;
    if (t > 0 && cl.anchor > UINT64_MAX - static_cast<uint64_t>(t)) return refine_rc::done;
    const uint64_t s = t < 0 ? cl.anchor - static_cast<uint64_t>(-t) : cl.anchor + static_cast<uint64_t>(t);
    const uint64_t b = std::min(c->k_lo, s / P);
    const uint64_t w0 = s - b * P;
    const uint64_t np = std::min(b + 2 * reps, c->period_cap);
    if (w0 < burst_cap_hist_read(c)) return refine_rc::lost;
    if (beyond(w0, np * P, L)) return refine_rc::wait;
    const double* freqs = c->freqs.get();
    // R[p][f]: one period at w0 + pP against every frequency.
    cf32* R = c->refine_buf.get();
    for (uint64_t p = 0; p < np; ++p) {
        const cf32* x = burst_cap_hist_at(c, w0 + p * P);
        for (uint64_t f = 0; f < m; ++f) {
            const cf64 v = acq_correlate_period(e, x, 0, freqs[f], static_cast<double>(p * P));
            R[p * c->hyp_cap + f] = cf32(static_cast<float>(v.real()), static_cast<float>(v.imag()));
        }
    }
    // The strongest coherent sum of reps consecutive periods; ties keep the
    // earlier boundary, and the earlier hypothesis.
    double best_k = -1.0;
    uint64_t best_o = 0, best_fi = 0;
    for (uint64_t o = 0; o + reps <= np; ++o) {
        for (uint64_t f = 0; f < m; ++f) {
            double sr = 0.0, si = 0.0;
            for (uint64_t q = o; q < o + reps; ++q) {
                sr += static_cast<double>(R[q * c->hyp_cap + f].real());
                si += static_cast<double>(R[q * c->hyp_cap + f].imag());
            }
            const double score = sr * sr + si * si;
            if (score > best_k) {
                best_k = score;
                best_o = o;
                best_fi = f;
            }
        }
    }
    if (best_k > best.score) {
        best.score = best_k;
        best.start = w0 + best_o * P;
        best.freq = freqs[best_fi];
    }
    return refine_rc::done;
}

// Keeps the first m frequencies that lie within +-span; returns their count.
uint64_t within(double* freqs, uint64_t m, double span)
{
    return static_cast<uint64_t>(
        std::remove_if(freqs, freqs + m, [span](double f) { return !(std::fabs(f) <= span); }) - freqs);
}

// The start a ridge refinement settles on, among a = w.start (the
// strongest coherent sum's start) and the starts of the ridge through it
// less than a period away.  Starts of an exact ridge that close fit one and
// the same signal, the repeated preamble at one frequency, over supports a
// few samples apart: their coherent sums differ only by the samples between
// them at either end, so they tie whenever the payload after the burst
// happens to continue the preamble's phase, and a sum taken at a grid
// frequency is too coarse to settle the rest.  The edges settle it.  The
// signal s_n is fitted over a support b (frequency corrected from the phase
// drift between the halves of b's window, then the least-squares amplitude)
// and each start b' is scored as a support of it by the log-likelihood of
// three kinds of sample: before b' the background, complex Gaussian of the
// power sb of the period ending one period before a (no start within a
// period of a reaches it); in b''s window s_n plus noise of b's residual
// power sn; after it anything as strong as the burst, of power
// sa = |s|^2 + sn:
//   score(b') = -sum_{a-P <= n < b'} (|x_n|^2 / sb + ln sb)
//               - sum_{b' <= n < b'+reps P} (|x_n - s_n|^2 / sn + ln sn)
//               - sum_{b'+reps P <= n < a+P+reps P} (|x_n|^2 / sa + ln sa).
// The fit starts at b = a and moves to the best start until it stays (an a
// some samples off the burst fits it less well).  A late start pays for
// the burst's first samples as background, an early one for background
// samples as preamble and for the burst's last ones as payload; a payload
// that continues the preamble still leaves the late start its quiet
// background to explain.  A background as strong as the burst (another
// burst's payload just before it) makes the before and after costs alike
// and leaves the fit to decide, as the coherent sums did.  The background
// period must lie inside the claim's look-back (what the history keeps
// whatever the chunking), else a stands; wait: the samples up to a period
// after a's window have not arrived.
refine_rc edge_decision(burst_cap_t* c, const burst_cap_claim_t& cl, const refine_best& w, uint64_t L,
                        uint64_t* start)
{
    const double fs = c->grid.fs;
    const uint64_t P = c->preamble_len;
    const uint64_t Lw = c->reps * P;
    const uint64_t a = w.start;
    *start = a;
    if (a < 2 * P || a - 2 * P < look_back(c, cl) || a - 2 * P < burst_cap_hist_read(c)) return refine_rc::done;
    if (beyond(a - 2 * P, 3 * P + Lw, L)) return refine_rc::wait;
    const cf32* ref = acq_reference(burst_cap_eng(c));
    const cf32* xa = burst_cap_hist_at(c, a - 2 * P);  // xa[i] is stream position a - 2P + i
    double sigma2 = 0.0;
    for (uint64_t i = 0; i < P; ++i) sigma2 += static_cast<double>(std::norm(xa[i]));
    sigma2 /= static_cast<double>(P);
    const cf32* x = xa + P;  // x[i]: position a - P + i, i < n
    const uint64_t n = 2 * P + Lw;

    // The contenders: the start h tiles up the ridge from a lies shift[h]
    // before it (modulo P), at a's frequency plus h tiles, which must lie in
    // the searched span; each from a period before a to a period after.
    const uint64_t T = c->ridge_T;
    const double J = fs / static_cast<double>(P);
    const double span = static_cast<double>(T) * J / 2.0;
    int64_t h_lo = 0, h_hi = static_cast<int64_t>(P) - 1;  // P tiles or more: every residue of h
    if (T < P) {
        // |w.freq| <= span: within -(T - 1) ... T - 1 but on the span's very edge.
        h_lo = std::max(-static_cast<int64_t>(T - 1), static_cast<int64_t>(std::ceil((-span - w.freq) / J)));
        h_hi = std::min(static_cast<int64_t>(T - 1), static_cast<int64_t>(std::floor((span - w.freq) / J)));
    }

    // The unit template t_i at offset k = i - P from a: ref[k mod P]
    // e^{j 2 pi f k / fs}; the signal is alpha t.
    cf64* t = c->edge_model.get();
    auto make_template = [&](double f) {
        const double w_rad = 2.0 * std::numbers::pi * f / fs;
        cf64 ph(1.0, 0.0);
        const cf64 step(std::cos(w_rad), std::sin(w_rad));
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t k = static_cast<int64_t>(i) - static_cast<int64_t>(P);
            ph = i % 256 == 0 ? cf64(std::cos(w_rad * static_cast<double>(k)), std::sin(w_rad * static_cast<double>(k)))
                              : ph * step;
            const cf32 r = ref[acq_mod(k, P)];
            t[i] = cf64(r.real(), r.imag()) * ph;
        }
    };
    // sum x conj(t) over [lo, hi) (indices of x and t).
    auto correlate = [&](uint64_t lo, uint64_t hi) {
        cf64 C(0.0, 0.0);
        for (uint64_t i = lo; i < hi; ++i) C += cf64(x[i].real(), x[i].imag()) * std::conj(t[i]);
        return C;
    };
    double* cb = c->edge_buf.get();  // cb[i]: background cost before a - P + i
    double* cp = cb + n + 1;   // preamble cost
    double* ca = cp + n + 1;   // after cost
    double f = w.freq;
    uint64_t b = a;
    for (int pass = 0; pass < 4; ++pass) {
        const uint64_t i0 = b - (a - P);
        // The frequency from the phase drift between the window's halves,
        // their centres Lw / 2 apart.
        make_template(f);
        const uint64_t hw = Lw / 2;
        if (hw > 0) {
            const cf64 d = correlate(i0 + hw, i0 + 2 * hw) * std::conj(correlate(i0, i0 + hw));
            if (std::norm(d) > 0.0) {
                f += std::arg(d) / (2.0 * std::numbers::pi * static_cast<double>(hw)) * fs;
                make_template(f);
            }
        }
        const cf64 alpha = correlate(i0, i0 + Lw) / (static_cast<double>(c->reps) * c->ref_energy);
        double resid = 0.0;
        for (uint64_t i = i0; i < i0 + Lw; ++i) resid += std::norm(cf64(x[i].real(), x[i].imag()) - alpha * t[i]);
        // Variances: the noise (b's residual), the background, the burst.
        const double power = std::norm(alpha) * c->ref_energy / static_cast<double>(P);
        const double sn = std::max({resid / static_cast<double>(Lw), 1e-9 * power, DBL_MIN});
        const double sb = std::max(sigma2, sn), sa = power + sn;
        const double lb = std::log(sb), ln = std::log(sn), la = std::log(sa);
        cb[0] = cp[0] = ca[0] = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            const cf64 xv(x[i].real(), x[i].imag());
            const double en = std::norm(xv);
            cb[i + 1] = cb[i] + en / sb + lb;
            cp[i + 1] = cp[i] + std::norm(xv - alpha * t[i]) / sn + ln;
            ca[i + 1] = ca[i] + en / sa + la;
        }
        auto score = [&](uint64_t s) {
            const uint64_t i = s - (a - P);
            return -(cb[i] + (cp[i + Lw] - cp[i]) + (ca[n] - ca[i + Lw]));
        };
        double best = score(a);
        uint64_t next = a;
        for (int64_t h = h_lo; h <= h_hi; ++h) {
            if (h == 0) continue;
            // An exact ridge holds at every h.
            const uint64_t d = c->ridge_shift[burst_cap_ridge_at(P, T, c->ridge_n, h)];
            for (const uint64_t s : {a - d, a - d + P}) {
                if (s <= a - P || s >= a + P || s == a) continue;
                const double v = score(s);
                if (v > best) {
                    best = v;
                    next = s;
                }
            }
        }
        if (next == b) break;
        b = next;
    }
    *start = b;
    return refine_rc::done;
}

// Refines the head claim.  wait: part of a refine window has not arrived;
// lost: a refine window starts below the history's read index, so the
// claim can never be served.
//
// The hypotheses: each residue of the claim at the frequencies around the
// anchor's Doppler.  A preamble with a delay-Doppler ridge (Zadoff-Chu, a
// chirp) is found in every tile the ridge reaches, each at its own code
// phase, so the anchor may sit on the ridge point of any of them: the start
// the anchor stands for in each such tile (ridge_shift before it) is tried
// too, at frequencies across that tile inside the span the engine searches.
// A repeated preamble is ambiguous by whole periods only through its edges:
// the strongest coherent sum of reps periods lines the window up with the
// burst.  On an exact ridge every tile's start fits the burst alike up to
// the edges, so the anchor's own tile places the window and the edge
// decision walks the ridge to the start.
refine_rc refine(burst_cap_t* c, burst_cap_claim_t& cl, uint64_t L)
{
    const uint64_t P = c->preamble_len;
    const double Pd = static_cast<double>(P);
    const uint64_t reps = c->reps;
    const double fs = c->grid.fs;
    const uint64_t T = c->grid.window_bins;
    const double J = fs / Pd;  // one tile of a tiled burst engine
    const double F = J / (4.0 * static_cast<double>(reps));
    double* freqs = c->freqs.get();  // hyp_cap = 4 reps + 7
    const uint64_t r0 = cl.anchor % P;

    // The ridge as built at construction (a pin leaves one tile).
    const bool ridge = T >= 2 && T == c->ridge_T && c->ridge_any;
    // With P tiles or more every frequency (modulo fs) lies in the span.
    const bool cut = T < P;
    const double span = static_cast<double>(T) * J / 2.0;
    refine_best best;

    const uint32_t nh = cl.count == 0 ? 1 : std::min<uint32_t>(cl.count, 4);
    for (uint32_t k = 0; k < nh; ++k) {
        const int64_t t = cl.count == 0 ? 0 : static_cast<int64_t>(cl.residues[k]) - static_cast<int64_t>(r0);
        uint64_t m = burst_cap_hypotheses(fs, P, reps, c->grid.coherent_bins, T, cl.doppler_hz, freqs);
        if (ridge && cut) m = within(freqs, m, span);
        const refine_rc rc = try_start(c, cl, t, m, L, best);
        if (rc != refine_rc::done) return rc;
    }

    // The anchor's tile; a Doppler beyond the searched tiles (a blob of
    // another build) has no ridge to follow.
    const int64_t half = static_cast<int64_t>((T - 1) / 2);
    const double ta = std::nearbyint(cl.doppler_hz / J);
    if (ridge && std::fabs(ta) <= static_cast<double>(half)) {
        const int64_t tau_a = static_cast<int64_t>(ta);
        // The tile and F beyond each edge (4 reps + 3 of them).
        const int64_t K = static_cast<int64_t>(2 * reps + 1);
        // Tiles P apart are one search (a shift of fs): the first P do.  On
        // an exact ridge the anchor's own tile alone (the burst seen h tiles
        // away is the burst delayed).
        const int64_t first = c->ridge_exact ? tau_a : -half;
        const int64_t last = c->ridge_exact ? tau_a : T > P ? -half + static_cast<int64_t>(P) - 1 : half;
        for (int64_t tau = first; tau <= last; ++tau) {
            const int64_t h = tau - tau_a;  // the truth's tile from the anchor's
            const uint64_t i = burst_cap_ridge_at(P, c->ridge_T, c->ridge_n, h);
            if (h != 0 && !c->ridge_ok[i]) continue;
            const uint64_t d = h == 0 ? 0 : c->ridge_shift[i];
            uint64_t m = 0;
            for (int64_t q = -K; q <= K; ++q)
                freqs[m++] = static_cast<double>(tau) * J + static_cast<double>(q) * F;
            if (cut) m = within(freqs, m, span);
            // The anchor's code phase lies d after the start it stands for.
            const refine_rc rc = try_start(c, cl, -static_cast<int64_t>(d), m, L, best);
            if (rc != refine_rc::done) return rc;
        }
    }
    uint64_t start = best.start;
    if (ridge && c->ridge_exact && best.score >= 0.0) {
        const refine_rc rc = edge_decision(c, cl, best, L, &start);
        if (rc != refine_rc::done) return rc;
    }
    cl.start = start;
    cl.refined = 1;
    return refine_rc::done;
}

void emit(burst_cap_t* c, const burst_cap_claim_t& cl)
{
    const uint64_t bl = c->burst_len;
    const uint64_t n = c->ev_count;
    grow(c->windows, c->windows_cap, (n + 1) * bl, bl);
    if (n + 1 > c->events_cap) {
        uint64_t cap = c->events_cap;
        grow(c->events, cap, n + 1, 8);
        uint64_t rcap = c->events_cap;
        grow(c->released, rcap, cap, 8);
        c->events_cap = cap;
    }
    c->released[n] = 0;
    std::memcpy(static_cast<void*>(c->windows.get() + n * bl), burst_cap_hist_at(c, cl.start), bl * sizeof(cf32));
    const double res = c->grid.doppler_res_hz;
    c->last_start = cl.start;
    c->last_doppler_hz = cl.doppler_hz;
    c->last_res_hz = res;
    c->last_cn0_dbhz = cl.cn0_dbhz;
    ++c->n_bursts;
    c->events[n] = burst_cap_event_t{cl.start, cl.doppler_hz, res, cl.cn0_dbhz};
    c->ev_count = n + 1;
    c->owned_end = std::max(c->owned_end, cl.start + bl);
}

void refine_emit(burst_cap_t* c)
{
    while (c->count > 0) {
        // The earliest claim whose held flag is clear (the held ones come
        // first: they lie in the owned span, at the front of the queue).
        uint64_t i = 0;
        while (i < c->count && burst_cap_slot(c, i).held) ++i;
        if (i == c->count) return;
        burst_cap_claim_t& cl = burst_cap_slot(c, i);
        const uint64_t L = std::min(c->refine_limit, burst_cap_hist_write(c));
        if (!cl.refined) {
            const refine_rc rc = refine(c, cl, L);
            if (rc == refine_rc::wait) return;
            if (rc == refine_rc::lost) {
                // Its window can never be served: drop it rather than stall
                // the queue and pin the history's keep point on it.
                remove_at(c, i);
                continue;
            }
        }
        if (cl.start < burst_cap_hist_read(c)) {
            remove_at(c, i);
            continue;
        }
        // A later hit of an emitted preamble, beyond the coalescing reach
        // but refined back onto it (or before it), would repeat its window:
        // such a claim lies in the owned span, as a held one does.
        if (cl.start < c->owned_end && cl.start <= c->last_start) {
            cl.held = 1;
            continue;
        }
        if (beyond(cl.start, c->burst_len, L)) return;
        const burst_cap_claim_t done = cl;
        remove_at(c, i);
        emit(c, done);
        for (uint64_t k = 0; k < c->count && burst_cap_slot(c, k).anchor < c->owned_end; ++k)
            burst_cap_slot(c, k).held = 1;
    }
}

// Records one hit and applies the claim rule.  A hit that finds the queue
// full makes no claim; the hits after it are still taken in, so what is
// claimed does not depend on how the engine's results were grouped into
// calls (and so on the chunking).
void take_hit(burst_cap_t* c, const acq_result_t& r, uint64_t origin)
{
    const burst_cap_grid_t& g = c->grid;
    const uint64_t P = c->preamble_len;
    // The dwell that detected spans the engine's last hop.
    const uint64_t end = origin + r.samples_consumed;
    const bool valid = end >= g.hop;
    const uint64_t epoch = valid ? end - g.hop + r.code_phase : 0;
    const double dop =
        static_cast<double>(zk_fftfreq_index(r.doppler_bin, g.window_bins * g.coherent_bins)) * g.doppler_res_hz;
    grow(c->det, c->det_cap, c->det_count + 1, 16);
    c->det[c->det_count++] = burst_cap_detection_t{epoch, dop, static_cast<double>(r.cn0_dbhz),
                                                   static_cast<double>(r.test_stat), static_cast<double>(r.peak_mag)};
    if (!valid) return;
    // This hit and every later one have epochs at or after end - hop.
    drop_dead_held(c, end - g.hop);

    const uint32_t held = epoch < c->owned_end ? 1 : 0;
    const uint32_t res = static_cast<uint32_t>(epoch % P);
    // The first claim in queue order within the coalescing reach: the
    // earliest anchor above epoch - refine_span.
    const uint64_t rs = c->refine_span;
    const uint64_t i = epoch >= rs ? first_above(c, epoch - rs) : 0;
    if (i < c->count && (burst_cap_slot(c, i).anchor <= epoch || burst_cap_slot(c, i).anchor - epoch < rs)) {
        burst_cap_claim_t& cl = burst_cap_slot(c, i);
        bool near = false;
        for (uint32_t k = 0; k < cl.count && k < 4; ++k) {
            const uint64_t a = cl.residues[k];
            const uint64_t ad = a > res ? a - res : res - a;
            if (std::min(ad, P - ad) <= 2) near = true;
        }
        if (!near && cl.count < 4) {
            cl.residues[cl.count++] = res;
            cl.refined = 0;
            cl.start = 0;
        }
        if (static_cast<double>(r.peak_mag) > cl.peak_mag) {
            cl.anchor = epoch;
            cl.peak_mag = r.peak_mag;
            cl.doppler_hz = dop;
            cl.cn0_dbhz = r.cn0_dbhz;
            cl.start = 0;
            cl.refined = 0;
            cl.held = held;
            resettle(c, i);
        }
        return;
    }
    burst_cap_claim_t cl{};
    cl.anchor = epoch;
    cl.doppler_hz = dop;
    cl.cn0_dbhz = r.cn0_dbhz;
    cl.peak_mag = r.peak_mag;
    cl.residues[0] = res;
    cl.count = 1;
    cl.held = held;
    burst_cap_insert_claim(c, cl);
}

// Feeds the chunk now at history positions [at, at + n) to the engine, and
// decides every hop it completes: a call that may have stopped for want of
// result slots is followed by another, with no input once the chunk is in,
// so no dwell of this chunk waits in the engine's ring for a later push
// (which an empty or final push would never make).
void feed(burst_cap_t* c, const cf32* x, uint64_t n, uint64_t at)
{
    acq_state_t* e = burst_cap_eng(c);
    acq_result_t res[BURST_CAP_HITS_PER_CALL];
    uint64_t fed = 0;
    for (;;) {
        // Engine counts restart at a pin; the origin maps them to positions.
        const uint64_t origin = (at + fed) - acq_samples_in(e);
        uint64_t taken = 0;
        const uint64_t k = acq_push_more(e, x + fed, n - fed, res, BURST_CAP_HITS_PER_CALL, &taken);
        for (uint64_t i = 0; i < k; ++i) {
            c->refine_limit = origin + res[i].samples_consumed;
            refine_emit(c);
            c->refine_limit = BURST_CAP_NO_LIMIT;
            take_hit(c, res[i], origin);
        }
        fed += std::min(taken, n - fed);
        // Each call takes input or decides a dwell (the ring then holds one
        // hop less): bounded by the chunk and the ring.
        const bool slots_left = k + c->grid.max_peaks <= BURST_CAP_HITS_PER_CALL;
        if (fed == n ? slots_left : (taken == 0 && k == 0)) break;
    }
}

}  // namespace

uint64_t burst_cap_hypotheses(double fs, uint64_t P, uint64_t reps, uint64_t D, uint64_t T, double doppler_hz,
                              double* freqs)
{
    // The grid: offsets (c - h) F around the claim's Doppler, each wrapped
    // into the J-wide cell centred on c0; then up to 4 aliases, the offsets
    // near a cell edge seen from the neighbouring cell.
    const double Pd = static_cast<double>(P);
    const double J = fs / Pd;
    const double F = fs / (4.0 * static_cast<double>(reps) * Pd);
    const uint64_t H = (2 * D + 4 * reps - 1) / (2 * D);
    const uint64_t nf = std::min(2 * H + 3, 4 * reps + 3);
    const int64_t h = static_cast<int64_t>(nf / 2);
    const double dop = doppler_hz;
    const double c0 = T >= 2 ? J * std::floor(dop / J + 0.5) : 0.0;
    uint64_t m = 0;
    for (uint64_t k = 0; k < nf; ++k) {
        const double off = static_cast<double>(static_cast<int64_t>(k) - h) * F;
        freqs[m++] = dop + off - J * std::floor((dop - c0 + off) / J + 0.5);
    }
    uint64_t aliases = 0;
    for (uint64_t k = 0; k < nf && aliases < 4; ++k) {
        double u = static_cast<double>(static_cast<int64_t>(k) - h) * F + (dop - c0);
        u = u - J * std::floor(u / J + 0.5);
        if (std::fabs(u) < J / 2.0 - 1.5 * F) continue;
        if (u > 0.0) freqs[m++] = c0 + u - J;
        else if (u < 0.0) freqs[m++] = c0 + u + J;
        else continue;
        ++aliases;
    }
    return m;
}

bool burst_cap_insert_claim(burst_cap_t* c, const burst_cap_claim_t& cl)
{
    if (c->count == c->queue_cap) return false;
    // After every anchor at or below its own: at the tail for a new hit.
    const uint64_t at = first_above(c, cl.anchor);
    ++c->count;
    for (uint64_t j = c->count - 1; j > at; --j) burst_cap_slot(c, j) = burst_cap_slot(c, j - 1);
    burst_cap_slot(c, at) = cl;
    return true;
}

uint64_t burst_cap_push_max_out(const burst_cap_t* c, uint64_t x_len)
{
    uint64_t w, s;
    if (!zk_checked_add(x_len / c->burst_len, c->queue_cap + 1, &w) || !zk_checked_mul(w, c->burst_len, &s))
        return UINT64_MAX;
    return s;
}

uint64_t burst_cap_push(burst_cap_t* c, const cf32* x, uint64_t n, cf32* out, uint64_t out_cap)
{
    const uint64_t bl = c->burst_len;
    // Windows the last push could not return come first.
    if (c->ev_carry) {
        std::memmove(static_cast<void*>(c->windows.get()), c->windows.get() + c->ev_returned * bl,
                     c->ev_carry * bl * sizeof(cf32));
        std::memmove(static_cast<void*>(c->events.get()), c->events.get() + c->ev_returned, c->ev_carry * sizeof(burst_cap_event_t));
        std::memset(c->released.get(), 0, c->ev_carry);
    }
    c->ev_count = c->ev_carry;
    c->ev_returned = 0;
    c->ev_carry = 0;
    c->det_count = 0;
    c->gone_head = 0;
    c->gone_count = 0;
    {
        // Held claims no later hit can reach (the next dwell ends a hop
        // past what the engine has decided).
        drop_dead_held(c, burst_cap_hist_write(c) - acq_ring_fill(burst_cap_eng(c)));
    }
    c->owned_at_push = c->owned_end;
    refine_emit(c);

    mirror_ring_t* hist = c->history.get();
    for (uint64_t done = 0; done < n;) {
        const uint64_t write = burst_cap_hist_write(c);
        // Held claims keep their look-back too while a hit could still reach
        // them, so that release() can serve them after this push; those no
        // hit can reach go (a stream of silence would otherwise pin them).
        drop_dead_held(c, write - acq_ring_fill(burst_cap_eng(c)));
        uint64_t keep = write > c->retain_span ? write - c->retain_span : 0;
        for (uint64_t i = 0; i < c->count; ++i) keep = std::min(keep, look_back(c, burst_cap_slot(c, i)));
        const uint64_t want = std::min(n - done, c->chunk_limit);
        const uint64_t floor = write + want > c->W ? write + want - c->W : 0;
        while (c->gone_head < c->gone_count && look_back(c, c->gone[c->gone_head]) < floor) ++c->gone_head;
        if (c->gone_head < c->gone_count) keep = std::min(keep, look_back(c, c->gone[c->gone_head]));
        const uint64_t read = burst_cap_hist_read(c);
        if (keep > read && keep <= write) mirror_ring_consume(hist, keep - read);
        // The chunk is cut to the history's room, never refused: no sample
        // is lost for a reason the caller did not cause.  Queued claims are
        // recent (refine-and-emit serves the earliest first; held ones go
        // once no hit can reach them), so the room is about W - retain_span
        // or more; should the earliest claim still pin the whole ring, it is
        // given up rather than the stream.
        const uint64_t room = mirror_ring_room(hist);
        if (room == 0 && c->count > 0) {
            remove_at(c, 0);
            continue;
        }
        const uint64_t len = std::min({n - done, c->chunk_limit, room});
        if (len == 0 || mirror_ring_write(hist, x + done, len) != ZK_OK) {
            // Cannot happen (the keep point never pins more than W samples
            // once no claim is pending); counted, as the ring counts it.
            const uint64_t rest = n - done;
            c->dropped += rest;
            break;
        }
        if (c->file_backed) c->file_written = 1;
        c->position += len;
        feed(c, x + done, len, write);
        refine_emit(c);
        done += len;
    }

    uint64_t k = std::min(c->ev_count, out_cap / bl);
    c->ev_returned = k;
    c->ev_carry = c->ev_count - k;
    k *= bl;
    if (out && k) std::memcpy(static_cast<void*>(out), c->windows.get(), k * sizeof(cf32));
    return k;
}

uint64_t burst_cap_windows(const burst_cap_t* c, cf32* out, uint64_t cap)
{
    const uint64_t k = std::min(cap, c->ev_returned * c->burst_len);
    if (out && k) std::memcpy(static_cast<void*>(out), c->windows.get(), k * sizeof(cf32));
    return k;
}
