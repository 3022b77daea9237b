// Plan rendering: the overrides text, and the render core that lays out
// every segment instance ([delay][on-time][trailing gap]), sums the cached
// entries with their gains and phases and regenerates the noise floor.
//
// Without overrides a render gives the composer's samples: the caches are
// the composer's own renders, the gaps its draws (its draw function), the
// noise the stream its synth would draw for the instance (the same
// generator, seed and sigma, without building a synth), and the sums follow
// its order, part by part in float: ((x0 g0) + x1 g1) + ... + w g_n over a
// shared floor, (x + w) g for a source carrying its own noise.
//
// The on-time is worked in blocks of kBlock samples (every entry, then the
// noise, per block) so the output stays in cache; noise is drawn into a
// stack block, so a render allocates nothing but its override arrays.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <cjson/cJSON.h>

#include "awgn.h"
#include "draws.h"
#include "plan_internal.h"
#include "source_renderer.h"
#include "tessel_synth.h"

namespace {

constexpr uint64_t kBlock = 4096;
// The noise seed of instance i: the composer's step between instances.
constexpr uint32_t kInstanceSeedStep = 0x9E3779B9u;

// The noise floor of one instance: a bare generator, or none.
struct noise_floor {
    awgn_t gen;
    bool on = false;

    // out[0 .. n) = out + noise * g, drawn in stack blocks.
    void add(cf32* out, uint64_t n, float g)
    {
        cf32 w[kBlock];
        for (uint64_t done = 0; done < n;) {
            const uint64_t b = std::min(kBlock, n - done);
            awgn_generate(&gen, b, w, b);
            float* __restrict y = reinterpret_cast<float*>(out + done);
            const float* __restrict x = reinterpret_cast<const float*>(w);
            for (uint64_t k = 0; k < 2 * b; ++k) y[k] = y[k] + x[k] * g;
            done += b;
        }
    }
};

// y = y + x * g, part by part.
void add_scaled(cf32* dst, const cf32* src, uint64_t n, float g)
{
    float* __restrict y = reinterpret_cast<float*>(dst);
    const float* __restrict x = reinterpret_cast<const float*>(src);
    for (uint64_t k = 0; k < 2 * n; ++k) y[k] = y[k] + x[k] * g;
}

// y = y + x * (wr + j wi), in the order the mix fixes:
// re = (y.re + x.re wr) - wi x.im, im = y.im + (x.re wi + x.im wr).
void add_rotated(cf32* dst, const cf32* src, uint64_t n, float wr, float wi)
{
    float* __restrict y = reinterpret_cast<float*>(dst);
    const float* __restrict x = reinterpret_cast<const float*>(src);
    for (uint64_t j = 0; j < n; ++j) {
        const float xr = x[2 * j], xi = x[2 * j + 1];
        y[2 * j] = (y[2 * j] + xr * wr) - wi * xi;
        y[2 * j + 1] = y[2 * j + 1] + (xr * wi + xi * wr);
    }
}

void scale(cf32* dst, uint64_t n, float g)
{
    float* __restrict y = reinterpret_cast<float*>(dst);
    for (uint64_t k = 0; k < 2 * n; ++k) y[k] = y[k] * g;
}

void zero(cf32* dst, uint64_t n) { std::memset(static_cast<void*>(dst), 0, static_cast<size_t>(n) * sizeof(cf32)); }

// One entry's weight in this render.
struct weight {
    float g;        // linear gain
    bool rotate;    // a phase other than exactly 0.0
    float c, s;     // cosf, sinf of the phase rounded to float
};

weight entry_weight(const tessel_plan_t* plan, uint64_t e, const double* gains_db, const double* phases,
                    const int32_t* enable)
{
    weight w{};
    w.g = gains_db ? static_cast<float>(std::pow(10.0, gains_db[e] * 0.05)) : plan->gains[e];
    if (enable && !enable[e]) w.g = 0.0f;
    if (phases && phases[e] != 0.0) {  // -0.0 counts as 0
        const float phi = static_cast<float>(phases[e]);
        w.rotate = true;
        w.c = cosf(phi);
        w.s = sinf(phi);
    }
    return w;
}

// The gap's bound in the plan's length: the larger of the two for a range.
uint64_t gap(uint32_t seed, uint64_t instance, uint64_t segment, uint32_t ranged, uint32_t bit, uint32_t slot,
             uint64_t lo, uint64_t hi)
{
    if (!(ranged & bit)) return lo;
    // A draw never leaves [min, max] but for rounding of counts near 2^64:
    // clamped, so no render writes past the length.
    return std::min(plan_draw_ranged(seed, 0, instance, segment, slot, lo, hi), std::max(lo, hi));
}

// The noise floor of instance i of a segment, seeded as the composer seeds
// the synth of that instance; none when its source makes no noise.
void start_noise(noise_floor& nf, const tessel_plan_t* plan, const plan_segment_t& ps, uint32_t seed, uint64_t i,
                 double snr, bool has_snr)
{
    nf.on = false;
    if (!ps.has_noise) return;
    const tessel_source_t& src = ps.noise_src;
    const double wanted = ps.own_snr && has_snr ? snr : src.snr;
    const source_snr_t eff = source_effective_snr(&src, plan->fs, wanted);
    float sigma;
    if (!tessel_synth_noise_sigma(src.type, eff.snr, eff.snr_mode, src.sps, &sigma)) return;
    const uint32_t s = i == 0 ? seed : seed ^ (static_cast<uint32_t>(i) * kInstanceSeedStep);
    awgn_init(&nf.gen, s, sigma);
    nf.on = true;
}

// ---------------------------------------------------------------------------
// Overrides
// ---------------------------------------------------------------------------

// The items of an array that has exactly `want` of them, or nullptr.
const cJSON* array_of(const cJSON* root, const char* key, uint64_t want)
{
    const cJSON* a = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!cJSON_IsArray(a)) return nullptr;
    uint64_t n = 0;
    for (const cJSON* it = a->child; it; it = it->next) ++n;
    return n == want ? a : nullptr;
}

// A numeric array override: new[] doubles, or nullptr (left out).
double* numbers_of(const cJSON* root, const char* key, uint64_t want)
{
    const cJSON* a = array_of(root, key, want);
    if (!a) return nullptr;
    for (const cJSON* it = a->child; it; it = it->next)
        if (!cJSON_IsNumber(it)) return nullptr;
    auto* v = static_cast<double*>(std::malloc(static_cast<size_t>(want ? want : 1) * sizeof(double)));
    if (!v) return nullptr;
    uint64_t i = 0;
    for (const cJSON* it = a->child; it; it = it->next) v[i++] = it->valuedouble;
    return v;
}

// The seed override: the number truncated and taken modulo 2^64, its low 32
// bits used (negative values wrap as at() takes them); false for a value
// that is no finite number.
bool seed_of(double v, uint32_t* out)
{
    if (!std::isfinite(v)) return false;
    double m = std::fmod(std::trunc(v), 4294967296.0);  // exact
    if (m < 0.0) m += 4294967296.0;
    *out = static_cast<uint32_t>(m);
    return true;
}

}  // namespace

uint64_t plan_draw_ranged(uint32_t seed, uint32_t pass, uint64_t instance, uint64_t segment, uint32_t slot,
                          uint64_t lo, uint64_t hi)
{
    const uint64_t tag = static_cast<uint64_t>(slot) * 256;
    return draw_count(lo, hi, draw_key(instance, segment, pass, tag, 0, seed));
}

double plan_noise_level_for_snr(uint32_t snr_mode, uint32_t type, int32_t sps, uint64_t chips, double sps_sym,
                                double snr)
{
    uint32_t mode = snr_mode;
    if (mode == TESSEL_SNR_AUTO)
        mode = (type == TESSEL_SYNTH_DSSS || type == TESSEL_SYNTH_BPSK || type == TESSEL_SYNTH_QPSK) ? TESSEL_SNR_ESNO
                                                                                                    : TESSEL_SNR_FS;
    double S = sps >= 2 ? static_cast<double>(sps) : 1.0;
    const double k = type == TESSEL_SYNTH_QPSK ? 2.0 : 1.0;
    if (type == TESSEL_SYNTH_DSSS) S = sps_sym > 0.0 ? sps_sym : static_cast<double>(std::max<uint64_t>(chips, 1)) * S;
    if (!(S > 0.0)) S = 1.0;
    if (mode == TESSEL_SNR_ESNO) return snr - 10.0 * std::log10(S);
    if (mode == TESSEL_SNR_EBNO) return snr + 10.0 * (std::log10(k) - std::log10(S));
    return snr;
}

uint64_t plan_render_core(const tessel_plan_t* plan, const double* gains_db, const double* phases,
                          const int32_t* enable, double snr, bool has_snr, uint32_t seed, bool has_seed, cf32* out)
{
    if (!plan || !out) return 0;
    uint64_t p = 0;
    noise_floor nf;
    for (uint64_t m = 0; m < plan->n_segments; ++m) {
        const plan_segment_t& ps = plan->segments[m];
        const uint32_t timing_seed = has_seed ? seed : ps.default_seed;
        const uint32_t noise_seed = has_seed ? seed : ps.noise_src.seed;
        const uint64_t n = ps.num_samples;
        const bool gap_noise = ps.gap_noise != TESSEL_GAP_NOISE_OFF;

        // The floor's gain (shared floors): its level, or the reference's
        // level less the override's SNR per sample.
        float gn = 0.0f;
        if (ps.has_noise && !ps.own_snr) {
            double L = ps.noise_level_db;
            if (has_snr && !ps.noise_abs)
                L = ps.ref_level_db - plan_noise_level_for_snr(ps.ref_snr_mode, ps.ref_type, ps.ref_sps, ps.ref_chips,
                                                               ps.ref_sps_sym, snr);
            gn = static_cast<float>(std::pow(10.0, L * 0.05));
        }
        // Entry weights are per segment; an own_snr segment has one entry.
        const weight own = ps.own_snr ? entry_weight(plan, ps.first_entry, gains_db, phases, enable) : weight{};
        const float gap_gain = ps.own_snr ? own.g : gn;

        for (uint64_t i = 0; i < ps.repeats; ++i) {
            const uint64_t delay = gap(timing_seed, i, m, ps.ranged, TESSEL_RANGED_DELAY_SAMPLES, 64, ps.delay_lo,
                                       ps.delay_hi);
            const uint64_t off = gap(timing_seed, i, m, ps.ranged, TESSEL_RANGED_OFF_SAMPLES, 32, ps.off_lo, ps.off_hi);
            const uint64_t q = p + delay;
            start_noise(nf, plan, ps, noise_seed, i, snr, has_snr);

            // Leading gap.
            zero(out + p, delay);
            if (nf.on && gap_noise && delay > 0) nf.add(out + p, delay, gap_gain);

            // On-time, block by block.
            for (uint64_t j0 = 0; j0 < n; j0 += kBlock) {
                const uint64_t b = std::min(kBlock, n - j0);
                cf32* y = out + q + j0;
                zero(y, b);
                if (ps.own_snr) {
                    const cf32* x = plan->caches[ps.first_entry] + j0;
                    if (own.rotate) add_rotated(y, x, b, own.c, own.s);
                    else add_scaled(y, x, b, 1.0f);  // 0 + x * 1 = 0 + x
                    if (nf.on) nf.add(y, b, 1.0f);   // + w * 1 = + w
                    if (own.g != 1.0f) scale(y, b, own.g);
                    continue;
                }
                for (uint64_t k = 0; k < ps.n_entries; ++k) {
                    const uint64_t e = ps.first_entry + k;
                    const weight w = entry_weight(plan, e, gains_db, phases, enable);
                    if (w.rotate) add_rotated(y, plan->caches[e] + j0, b, w.c * w.g, w.s * w.g);
                    else add_scaled(y, plan->caches[e] + j0, b, w.g);
                }
                if (nf.on) nf.add(y, b, gn);
            }

            // Trailing gap.
            cf32* t = out + q + n;
            zero(t, off);
            if (nf.on && gap_noise && off > 0) nf.add(t, off, gap_gain);
            p = q + n + off;
        }
    }
    // The rest of the worst case holds zeros too: every sample of out up to
    // the length is written.
    zero(out + p, plan->length - p);
    return p;
}

uint64_t tessel_plan_render(const tessel_plan_t* plan, const char* overrides, cf32* out)
{
    if (!plan) return 0;
    cJSON* root = overrides ? cJSON_Parse(overrides) : nullptr;  // nothing, "" or no JSON: the baseline
    const uint64_t ne = plan->n_entries;
    double* gains = nullptr;
    double* phases = nullptr;
    int32_t* enable = nullptr;
    double snr = 0.0;
    bool has_snr = false, has_seed = false;
    uint32_t seed = 0;
    if (cJSON_IsObject(root)) {
        gains = numbers_of(root, "gains", ne);
        phases = numbers_of(root, "phases", ne);
        if (const cJSON* a = array_of(root, "enable", ne)) {
            enable = static_cast<int32_t*>(std::malloc(static_cast<size_t>(ne ? ne : 1) * sizeof(int32_t)));
            uint64_t i = 0;
            for (const cJSON* it = a->child; enable && it; it = it->next)
                enable[i++] = cJSON_IsTrue(it) || (cJSON_IsNumber(it) && it->valuedouble != 0.0);
        }
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, "snr"); cJSON_IsNumber(v)) {
            snr = v->valuedouble;
            has_snr = true;
        }
        if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(root, "seed"); cJSON_IsNumber(v))
            has_seed = seed_of(v->valuedouble, &seed);
    }
    cJSON_Delete(root);
    const uint64_t written = plan_render_core(plan, gains, phases, enable, snr, has_snr, seed, has_seed, out);
    std::free(gains);
    std::free(phases);
    std::free(enable);
    return written;
}

uint64_t tessel_plan_at(const tessel_plan_t* plan, double snr, uint32_t seed, cf32* out)
{
    return plan_render_core(plan, nullptr, nullptr, nullptr, snr, true, seed, true, out);
}
