#include "resampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <utility>

#include "blob_io.h"
#include "platform.h"
#include "sample_mac.h"

namespace {
constexpr char kMagic[4] = {'R', 'S', 'M', 'P'};
constexpr uint16_t kVersion = 2;
constexpr double kTwo32 = 4294967296.0;
constexpr uint64_t kFixedBytes = 40;  // header, phase, ring_pos, the var_ fields

// S: the smallest power of two >= T, at least 1 (0 when T exceeds 2^63).
uint64_t ring_size_for(uint64_t T) { return T <= 1 ? 1 : next_pow_two(T); }

uint64_t reserve_b_len(uint64_t T) { return T > 1 ? T - 1 : 1; }
uint64_t reserve_b_carried(uint64_t T) { return T >= 2 ? T - 1 : 0; }

// Enters x as the newest input into the ring of S samples (stored twice,
// mask = S - 1) whose newest input sits at pos; returns the new position.
inline uint64_t ring_enter(cf32* ring, uint64_t S, uint64_t mask, uint64_t pos, cf32 x)
{
    pos = (pos - 1) & mask;
    ring[pos] = x;
    ring[pos + S] = x;
    return pos;
}
}  // namespace

uint32_t resampler_step_from_rate(double rate)
{
    double x = rate >= 1.0 ? kTwo32 / rate : rate * kTwo32;
    if (!(x > 0.0)) return 0;  // NaN included
    if (x >= kTwo32) x = std::fmod(x, kTwo32);
    return static_cast<uint32_t>(x);
}

bool resampler_layout_ok(uint64_t L, uint64_t T)
{
    // The row index is the top phase_bits bits of a 32-bit phase, which
    // reach 2^phase_bits - 1: only a power-of-two L up to 2^32 is covered
    // row for row.
    if (L == 0 || (L & (L - 1)) != 0 || L > (uint64_t{1} << 32)) return false;
    const uint64_t S = ring_size_for(T);
    uint64_t coeff_count, coeff_bytes, ring_count, ring_bytes, a_bytes, b_bytes, blob;
    return S != 0 && zk_checked_mul(L, T, &coeff_count) && zk_checked_mul(coeff_count, sizeof(float), &coeff_bytes) &&
           zk_checked_mul(S, 2, &ring_count) && zk_checked_mul(ring_count, sizeof(cf32), &ring_bytes) &&
           zk_checked_mul(T, sizeof(cf32), &a_bytes) && zk_checked_mul(reserve_b_len(T), sizeof(cf32), &b_bytes) &&
           // the blob size must be expressible too
           zk_checked_add(ring_bytes, kFixedBytes, &blob) && zk_checked_add(blob, a_bytes, &blob) &&
           zk_checked_add(blob, b_bytes, &blob);
}

namespace {

// The ring (stored twice) and both reserves of resampler_create (sizes
// checked by resampler_layout_ok).
void buffers_budget(zk::mem_budget& b, uint64_t T)
{
    b.add(2 * ring_size_for(T), sizeof(cf32));
    b.add(T ? T : 1, sizeof(cf32));
    b.add(reserve_b_len(T), sizeof(cf32));
}

}  // namespace

resampler_t* resampler_create(uint64_t L, uint64_t T, zk::aligned_buffer<float> coeffs, double rate)
{
    zk::mem_budget budget;
    const bool layout_ok = resampler_layout_ok(L, T);
    if (layout_ok) buffers_budget(budget, T);
    if (!layout_ok || !budget.fits()) return nullptr;  // coeffs freed on leaving
    const uint64_t S = ring_size_for(T);
    const uint64_t ring_count = 2 * S;  // sizes checked by resampler_layout_ok
    auto* r = new (std::nothrow) resampler_t{};
    if (!r) return nullptr;
    r->coeffs = std::move(coeffs);
    r->rate = rate;
    r->phases = L;
    r->taps_per_phase = T;
    r->phase_bits = static_cast<uint32_t>(std::countr_zero(L));
    r->step = resampler_step_from_rate(rate);
    r->ring_size = S;
    r->ring_mask = S - 1;
    r->ring = zk::aligned_zeroed<cf32>(ring_count);
    r->reserve_a = zk::aligned_zeroed<cf32>(T ? T : 1);
    r->reserve_b = zk::aligned_zeroed<cf32>(reserve_b_len(T));
    if (!r->coeffs || !r->ring || !r->reserve_a || !r->reserve_b) {
        delete r;
        return nullptr;
    }
    return r;
}

resampler_t* resampler_create_from_taps(uint64_t L, uint64_t T, const float* coeffs, double rate)
{
    if (L == 0 || T == 0 || !coeffs || rate <= 0.0 || !resampler_layout_ok(L, T)) return nullptr;
    const uint64_t bytes = L * T * sizeof(float);  // no overflow: resampler_layout_ok
    zk::mem_budget budget;
    budget.add(bytes);
    buffers_budget(budget, T);
    if (!budget.fits()) return nullptr;
    zk::aligned_buffer<float> c(static_cast<float*>(zk::aligned_alloc(bytes)));
    if (!c) return nullptr;
    std::memcpy(c.get(), coeffs, bytes);
    return resampler_create(L, T, std::move(c), rate);
}

void resampler_destroy(resampler_t* rec) { delete rec; }  // and its buffers

void resampler_reset(resampler_t* rec)
{
    rec->phase = 0;
    rec->var_phase = 0;
    rec->var_advance = 0;
    rec->var_pending = 0;
    rec->ring_pos = 0;
    const uint64_t T = rec->taps_per_phase;
    std::fill_n(rec->ring.get(), 2 * rec->ring_size, cf32{});
    std::fill_n(rec->reserve_a.get(), T, cf32{});
    std::fill_n(rec->reserve_b.get(), reserve_b_carried(T), cf32{});
}

uint64_t resampler_inputs_needed(const resampler_t* rec, uint64_t n)
{
    if (rec->step == 0) return n;
    // 128-bit so that no n overflows; the result is at most n.
    const unsigned __int128 t = static_cast<unsigned __int128>(n) * rec->step + rec->phase;
    return static_cast<uint64_t>(t >> 32);
}

void resampler_push(resampler_t* rec, cf32 x)
{
    rec->ring_pos = ring_enter(rec->ring.get(), rec->ring_size, rec->ring_mask, rec->ring_pos, x);
}

uint64_t resampler_process(resampler_t* rec, const cf32* in, cf32* out, uint64_t n)
{
    const uint64_t T = rec->taps_per_phase;
    const uint64_t S = rec->ring_size;
    const uint64_t mask = rec->ring_mask;
    const float* coeffs = rec->coeffs.get();
    cf32* ring = rec->ring.get();
    const uint32_t step = rec->step;
    const uint32_t bits = rec->phase_bits;
    uint32_t phase = rec->phase;
    uint64_t pos = rec->ring_pos;
    uint64_t taken = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t row = bits ? (phase >> (32 - bits)) : 0;
        // The output is formed before the input of its own step enters.
        out[i] = zk_mac_cf32(coeffs + row * T, ring + pos, T);
        const uint32_t next = phase + step;
        if (next <= phase) pos = ring_enter(ring, S, mask, pos, in[taken++]);  // wrapped, or step 0
        phase = next;
    }
    rec->phase = phase;
    rec->ring_pos = pos;
    return taken;
}

uint64_t resampler_state_bytes(const resampler_t* rec)
{
    const uint64_t T = rec->taps_per_phase;
    return kFixedBytes + 16 * rec->ring_size + 8 * T + 8 * reserve_b_carried(T);
}

void resampler_get_state(const resampler_t* rec, void* out)
{
    const uint64_t T = rec->taps_per_phase;
    blob_writer w(out);
    w.header(kMagic, kVersion, resampler_state_bytes(rec));
    w.put<uint32_t>(rec->phase);
    w.put<uint64_t>(rec->ring_pos);
    w.put<uint32_t>(rec->var_phase);
    w.put<uint32_t>(rec->var_advance);
    w.put<uint32_t>(rec->var_pending);
    w.bytes(rec->ring.get(), 2 * rec->ring_size * sizeof(cf32));
    w.bytes(rec->reserve_a.get(), T * sizeof(cf32));
    w.bytes(rec->reserve_b.get(), reserve_b_carried(T) * sizeof(cf32));
}

int resampler_set_state(resampler_t* rec, const void* blob)
{
    const uint64_t T = rec->taps_per_phase;
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, resampler_state_bytes(rec))) return ZK_EBLOB;
    const uint32_t phase = r.get<uint32_t>();
    const uint64_t ring_pos = r.get<uint64_t>();
    const uint32_t var_phase = r.get<uint32_t>();
    const uint32_t var_advance = r.get<uint32_t>();
    const uint32_t var_pending = r.get<uint32_t>();
    // A ring position outside the ring would send every later window out of
    // range: such a blob is refused, not used.
    if (ring_pos >= rec->ring_size) return ZK_EBLOB;
    rec->phase = phase;
    rec->ring_pos = ring_pos;
    rec->var_phase = var_phase;
    rec->var_advance = var_advance;
    rec->var_pending = var_pending;
    r.bytes(rec->ring.get(), 2 * rec->ring_size * sizeof(cf32));
    r.bytes(rec->reserve_a.get(), T * sizeof(cf32));
    r.bytes(rec->reserve_b.get(), reserve_b_carried(T) * sizeof(cf32));
    return ZK_OK;
}

// ---------------------------------------------------------------------------
// Kaiser-sinc bank and variable-rate push
// ---------------------------------------------------------------------------

namespace {

constexpr uint64_t kKsHalf = 38912;      // centre of the prototype: 9.5 zero crossings
constexpr double kKsBeta = 5.65326;      // Kaiser beta
constexpr double kKsScale = 0.020388000239333882;  // 1 / I0(beta)

// I0(x) by its power series: 1 + sum of t_k, t_k = t_(k-1) * (x / 2k)^2,
// k = 1 .. 29, ending right after a term below 1e-20 of the sum.
double bessel_i0_series(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 29; ++k) {
        const double q = x / (2.0 * k);
        term *= q * q;
        sum += term;
        if (term < 1e-20 * sum) break;
    }
    return sum;
}

// Point i of the prototype: Kaiser window times sinc, scaled to unit window
// peak.  Computed in double; the bank keeps it rounded to float.
double kaiser_sinc_point(uint64_t i)
{
    const double x = static_cast<double>(i) / static_cast<double>(kKsHalf) - 1.0;
    const double a = std::sqrt(1.0 - x * x);
    const double w = bessel_i0_series(kKsBeta * a);
    double s = 1.0;
    if (i != kKsHalf) {
        const double theta = (static_cast<double>(i) - static_cast<double>(kKsHalf)) * std::numbers::pi /
                             static_cast<double>(RESAMPLER_KS_PHASES);
        s = std::sin(theta) / theta;
    }
    return w * kKsScale * s;
}

// The bank of every Kaiser-sinc resampler in this process: ~2.2 million
// series terms, so it is built once and each resampler takes a copy.
float g_ks_bank[RESAMPLER_KS_PHASES * RESAMPLER_KS_TAPS];
zk::once_flag g_ks_once;

void build_ks_bank()
{
    // Row p holds prototype points p, p + 4096, ..., p + 18*4096; the last
    // point (77824) falls in no row.
    for (uint64_t p = 0; p < RESAMPLER_KS_PHASES; ++p)
        for (uint64_t j = 0; j < RESAMPLER_KS_TAPS; ++j)
            g_ks_bank[p * RESAMPLER_KS_TAPS + j] = static_cast<float>(kaiser_sinc_point(p + RESAMPLER_KS_PHASES * j));
}

}  // namespace

const float* resampler_kaiser_sinc_bank()
{
    zk::call_once(g_ks_once, build_ks_bank);
    return g_ks_bank;
}

resampler_t* resampler_create_kaiser_sinc(double ratio)
{
    const float* bank = resampler_kaiser_sinc_bank();
    constexpr uint64_t kBytes = sizeof(g_ks_bank);
    zk::aligned_buffer<float> c(static_cast<float*>(zk::aligned_alloc(kBytes)));
    if (!c) return nullptr;
    std::memcpy(c.get(), bank, kBytes);
    return resampler_create(RESAMPLER_KS_PHASES, RESAMPLER_KS_TAPS, std::move(c), ratio);
}

namespace {

// Inputs per output at ratio = max(rate + offset, 10^-6): step = 1/ratio
// as whole inputs and a 32-bit fraction.  A NaN ratio counts as the
// smallest.  step lies in [0, 10^6], so truncation is the floor, whole +
// carry always fits in 32 bits, and (step - whole) * 2^32 (exact scaling)
// lies in [0, 2^32): the range clamps of the definition never bite.
struct varrate_step {
    uint32_t whole;
    uint32_t frac;
};

inline varrate_step split_step(double rate, double offset)
{
    const double r = rate + offset;
    const double ratio = r >= RESAMPLER_KS_MIN_RATIO ? r : RESAMPLER_KS_MIN_RATIO;
    const double step = 1.0 / ratio;
    const int64_t whole = static_cast<int64_t>(step);
    const double f = (step - static_cast<double>(whole)) * kTwo32;
    return {static_cast<uint32_t>(whole), static_cast<uint32_t>(static_cast<int64_t>(f))};
}

// The push of in[0 .. n-1] (offsets[i] for input i) with the running state
// in locals.  Per input: while no input is due, write an output from the
// ring (row = top bits of var_phase) and advance the phase, the due count
// becoming whole + carry; a due count with a backlog works one backlog
// input off; a due count without backlog lets the input enter and ends its
// turn.  At the capacity the input enters as backlog and the run stops.
// KT is the tap count when known at compile time (the Kaiser-sinc bank's
// 19), 0 for any.
template <uint64_t KT>
uint64_t varrate_run(resampler_t* rec, const cf32* in, const double* offsets, uint64_t n, cf32* out,
                     uint64_t capacity)
{
    const uint64_t T = KT ? KT : rec->taps_per_phase;
    const uint32_t bits = rec->phase_bits;
    const double rate = rec->rate;
    const float* coeffs = rec->coeffs.get();
    cf32* ring = rec->ring.get();
    const uint64_t S = rec->ring_size, mask = rec->ring_mask;
    uint64_t pos = rec->ring_pos;
    uint32_t phase = rec->var_phase, due = rec->var_advance, backlog = rec->var_pending;
    cf32 newest = ring[pos];  // kept in a register: read back at once after a push it would stall
    uint64_t written = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const varrate_step st = split_step(rate, offsets[i]);
        for (;;) {
            if (written == capacity) {
                pos = ring_enter(ring, S, mask, pos, in[i]);  // newest unused from here
                ++backlog;
                goto stop;
            }
            if (due == 0) {
                // Output before the input of its step enters.
                const uint64_t row = bits ? (phase >> (32 - bits)) : 0;
                out[written++] = T >= 8 ? zk_mac_cf32_x0(coeffs + row * T, newest, ring + pos, T)
                                        : zk_mac_cf32(coeffs + row * T, ring + pos, T);
                const uint32_t next = phase + st.frac;
                due = st.whole + (next < phase ? 1u : 0u);
                phase = next;
            } else if (backlog != 0) {
                // An input entered ahead of its turn takes it now.
                --backlog;
                --due;
            } else {
                newest = in[i];
                pos = ring_enter(ring, S, mask, pos, newest);
                --due;
                break;
            }
        }
    }
stop:
    rec->ring_pos = pos;
    rec->var_phase = phase;
    rec->var_advance = due;
    rec->var_pending = backlog;
    return written;
}

uint64_t varrate_dispatch(resampler_t* rec, const cf32* in, const double* offsets, uint64_t n, cf32* out,
                          uint64_t capacity)
{
    if (rec->taps_per_phase == RESAMPLER_KS_TAPS)
        return varrate_run<RESAMPLER_KS_TAPS>(rec, in, offsets, n, out, capacity);
    return varrate_run<0>(rec, in, offsets, n, out, capacity);
}

}  // namespace

uint64_t resampler_push_varrate(resampler_t* rec, cf32 sample, double offset, cf32* out, uint64_t capacity)
{
    return varrate_dispatch(rec, &sample, &offset, 1, out, capacity);
}

uint64_t resampler_process_varrate(resampler_t* rec, const cf32* in, const double* offsets, uint64_t n, cf32* out,
                                   uint64_t capacity)
{
    if (n == 0 || capacity == 0) return 0;
    return varrate_dispatch(rec, in, offsets, n, out, capacity);
}
