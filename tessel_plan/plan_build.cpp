// Plan preparation: the scene read and resolved by the composer library, the
// scope checks, the per-segment records (entries, noise floor, reference
// source) and the caches, rendered in parallel (or copied from a blob's
// view).  Every size a text can ask for is formed in checked arithmetic and
// tested against the memory this machine can hold before anything is
// allocated.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "clib_common.h"
#include "compose_engine.h"
#include "parallel_for.h"
#include "plan_internal.h"
#include "platform.h"
#include "scene_json.h"
#include "source_renderer.h"
#include "tessel_synth.h"

namespace {

struct compose_deleter {
    void operator()(tessel_compose_t* c) const { tessel_compose_free(c); }
};
using compose_ptr = std::unique_ptr<tessel_compose_t, compose_deleter>;

struct plan_deleter {
    void operator()(tessel_plan_t* p) const { tessel_plan_free(p); }
};
using plan_ptr = std::unique_ptr<tessel_plan_t, plan_deleter>;

bool is_noise(const tessel_source_t& s) { return s.type == TESSEL_SYNTH_NOISE; }

// 10^(level/20): pow in double, rounded to float, as the composer mixes.
float level_gain(double level) { return static_cast<float>(std::pow(10.0, level * 0.05)); }

// What the scope checks learn about one segment.
struct segment_shape {
    uint64_t n_signal;      // F: the non-noise sources
    uint64_t n_background;  // B, after the one-source rule
    uint64_t n_entries;     // F - B + (B > 0)
    bool has_noise_source;
};

// The segment's shape, or false when it is out of a plan's scope.
bool shape_of(const tessel_segment_t& g, double fs0, segment_shape* out)
{
    if (g.num_samples == 0 || !g.sources || g.n_sources == 0) return false;
    if (g.ranged & TESSEL_RANGED_NUM_SAMPLES) return false;
    if (!(g.fs == fs0)) return false;  // a NaN never matches
    uint64_t signal = 0, background = 0, noise = 0;
    bool foreground_seen = false;
    for (uint64_t i = 0; i < g.n_sources; ++i) {
        const tessel_source_t& s = g.sources[i];
        if (s.ranged != 0) return false;
        if (!(s.doppler == 0.0) || !(s.doppler_rate == 0.0)) return false;  // NaN counts as Doppler
        if (is_noise(s)) {
            // At most one noise source, and the segment's last.
            if (noise++ != 0 || i + 1 != g.n_sources) return false;
            continue;
        }
        ++signal;
        if (s.background) {
            if (foreground_seen) return false;  // the merged entry must lead the mix
            ++background;
        } else {
            foreground_seen = true;
        }
    }
    // A lone noisy source carries its own noise: an ordinary entry, even
    // when marked background.
    if (g.n_sources == 1 && signal == 1 && g.sources[0].snr < TESSEL_SYNTH_SNR_CLEAN) background = 0;
    out->n_signal = signal;
    out->n_background = background;
    out->n_entries = signal - background + (background > 0 ? 1 : 0);
    out->has_noise_source = noise != 0;
    return true;
}

uint64_t gap_bound(uint32_t ranged, uint32_t bit, uint64_t lo, uint64_t hi)
{
    return (ranged & bit) ? std::max(lo, hi) : lo;
}

// The worst-case instance, (delay + off + num_samples) * repeats, added to
// *length; false on overflow.
bool add_segment_length(const tessel_segment_t& g, uint64_t* length)
{
    const uint64_t delay = gap_bound(g.ranged, TESSEL_RANGED_DELAY_SAMPLES, g.delay_samples, g.delay_samples_hi);
    const uint64_t off = gap_bound(g.ranged, TESSEL_RANGED_OFF_SAMPLES, g.off_samples, g.off_samples_hi);
    const uint64_t reps = g.repeats ? g.repeats : 1;
    uint64_t one, all;
    return zk_checked_add(delay, off, &one) && zk_checked_add(one, g.num_samples, &one) &&
           zk_checked_mul(one, reps, &all) && zk_checked_add(*length, all, length);
}

// Buffers of the background batch: floor(budget / S) of S bytes each, at
// most B, and one when a single buffer is larger than the budget.
uint64_t batch_buffers(uint64_t buffer_bytes, uint64_t background, uint64_t budget)
{
    if (buffer_bytes > budget) return 1;
    return std::max<uint64_t>(1, std::min(budget / buffer_bytes, background));
}

// A copy of the source record that owns nothing: every buffer pointer
// cleared, the sequence lengths kept for the SNR bookkeeping.
tessel_source_t bare_copy(const tessel_source_t& s)
{
    tessel_source_t c = s;
    c.payload.literal = nullptr;
    c.symbols = nullptr;
    c.frame = nullptr;
    c.acq_code.literal = nullptr;
    c.data_code.literal = nullptr;
    c.sync.literal = nullptr;
    return c;
}

// The noise floor and its reference source.
void fill_noise(plan_segment_t& ps, const tessel_segment_t& g, const segment_shape& shape)
{
    if (g.n_sources > 1 || shape.has_noise_source) {
        ps.own_snr = 0;
        ps.has_noise = shape.has_noise_source ? 1 : 0;
        if (!shape.has_noise_source) return;
        const tessel_source_t& noise = g.sources[g.n_sources - 1];
        ps.noise_src = bare_copy(noise);
        ps.noise_abs = 1;
        ps.noise_level_db = noise.level;
        // The reference: the source the composer set the floor from, as it
        // recorded it on the noise source it appended; texts without that
        // record fall back to the first signal source of the noise seed.
        uint64_t ref = g.n_sources;
        if (noise.noise_ref != 0) {
            const uint64_t k = noise.noise_ref - 1;
            if (k < g.n_sources && !is_noise(g.sources[k])) ref = k;
        } else {
            for (uint64_t i = 0; i < g.n_sources && ref == g.n_sources; ++i)
                if (!is_noise(g.sources[i]) && g.sources[i].seed == noise.seed) ref = i;
        }
        if (ref == g.n_sources) return;
        const tessel_source_t& r = g.sources[ref];
        ps.noise_abs = 0;
        ps.ref_level_db = r.level;
        ps.ref_type = r.type;
        ps.ref_snr_mode = r.snr_mode;
        ps.ref_sps = r.sps;
        ps.ref_chips = r.data_code.len;
        ps.ref_sps_sym = (r.type == TESSEL_SYNTH_DSSS && r.symbol_rate > 0.0 && g.fs > 0.0) ? g.fs / r.symbol_rate : 0.0;
        return;
    }
    const tessel_source_t& s = g.sources[0];
    const bool noisy = s.snr < TESSEL_SYNTH_SNR_CLEAN;
    ps.has_noise = ps.own_snr = noisy ? 1 : 0;
    if (noisy) ps.noise_src = bare_copy(s);
}

// ---------------------------------------------------------------------------
// Cache jobs
// ---------------------------------------------------------------------------

// One segment's cache build, shared by its jobs.
struct segment_build {
    tessel_plan_t* plan;
    const tessel_segment_t* g;
    const plan_segment_t* ps;
    const plan_cache_view_t* view;
    const uint64_t* sources;  // per job: the source index
    const uint64_t* entries;  // per individual job: the entry index
    cf32* buffers;            // batch buffers, num_samples each
    const float* bg_gains;    // per batch member
    cf32* merged;
    zk::atomic_bool failed{false};
};

bool stored(const plan_cache_view_t* view, uint64_t entry, uint64_t n)
{
    return view && entry < view->count && view->lengths[entry] == n;
}

// The source rendered clean at gain 1 over the on-time: the composer's
// renderer of instance 0 of pass 0.
bool render_clean(const tessel_source_t& s, const plan_segment_t& ps, double fs, cf32* out)
{
    const double snr = ps.own_snr ? TESSEL_SYNTH_SNR_CLEAN : s.snr;
    source_renderer_t* r = source_renderer_create(&s, fs, ps.num_samples, s.freq, snr, s.f_end, s.doppler,
                                                  s.doppler_rate, 0, TESSEL_SEED_ADVANCE_NONE, 0, nullptr);
    if (!r) return false;
    source_renderer_render(r, out, ps.num_samples, false);
    source_renderer_free(r);
    return true;
}

void entry_job(void* context, uint64_t i)
{
    auto* b = static_cast<segment_build*>(context);
    const uint64_t e = b->entries[i];
    const tessel_source_t& s = b->g->sources[b->sources[i]];
    const uint64_t n = b->ps->num_samples;
    b->plan->gains[e] = level_gain(s.level);
    auto* cache = static_cast<cf32*>(std::malloc(static_cast<size_t>(n) * sizeof(cf32)));
    bool ok = cache != nullptr;
    if (ok && stored(b->view, e, n))
        std::memcpy(static_cast<void*>(cache), b->view->data[e], static_cast<size_t>(n) * sizeof(cf32));
    else if (ok)
        ok = render_clean(s, *b->ps, b->g->fs, cache);
    if (!ok) {
        std::free(cache);
        b->failed.exchange(true);
        return;
    }
    b->plan->caches[e] = cache;
}

void member_job(void* context, uint64_t i)
{
    auto* b = static_cast<segment_build*>(context);
    const uint64_t n = b->ps->num_samples;
    if (!render_clean(b->g->sources[b->sources[i]], *b->ps, b->g->fs, b->buffers + i * n)) b->failed.exchange(true);
}

// Members of the current batch, added into the merged cache.
struct merge_work {
    segment_build* b;
    uint64_t members;
};

// cache = cache + buffer * gain, both parts in float, the members of every
// sample in source order; buffers outside, samples inside.
void merge_job(void* context, uint64_t chunk)
{
    auto* w = static_cast<merge_work*>(context);
    const uint64_t n = w->b->ps->num_samples;
    const uint64_t j0 = chunk * PLAN_MERGE_CHUNK;
    const uint64_t len = std::min(PLAN_MERGE_CHUNK, n - j0);
    float* __restrict acc = reinterpret_cast<float*>(w->b->merged + j0);
    for (uint64_t m = 0; m < w->members; ++m) {
        const float* __restrict x = reinterpret_cast<const float*>(w->b->buffers + m * n + j0);
        const float g = w->b->bg_gains[m];
        for (uint64_t k = 0; k < 2 * len; ++k) acc[k] = acc[k] + x[k] * g;
    }
}

// The merged background entry at first_entry: gain 1, the members summed
// batch by batch.
bool build_background(segment_build& b, const uint64_t* members, uint64_t count, const plan_build_options& opt)
{
    tessel_plan_t* plan = b.plan;
    const plan_segment_t& ps = *b.ps;
    const uint64_t n = ps.num_samples;
    const uint64_t e = ps.first_entry;
    const bool serial = n < PLAN_SERIAL_BELOW;
    plan->gains[e] = 1.0f;
    auto* merged = static_cast<cf32*>(std::calloc(static_cast<size_t>(n), sizeof(cf32)));
    if (!merged) return false;
    if (stored(b.view, e, n)) {
        std::memcpy(static_cast<void*>(merged), b.view->data[e], static_cast<size_t>(n) * sizeof(cf32));
        plan->caches[e] = merged;
        return true;
    }
    const uint64_t batch = batch_buffers(n * sizeof(cf32), count, opt.batch_bytes);
    auto* buffers = static_cast<cf32*>(std::malloc(static_cast<size_t>(batch * n) * sizeof(cf32)));
    auto* gains = static_cast<float*>(std::malloc(static_cast<size_t>(count) * sizeof(float)));
    bool ok = buffers && gains;
    for (uint64_t i = 0; ok && i < count; ++i) gains[i] = level_gain(b.g->sources[members[i]].level);
    b.merged = merged;
    b.buffers = buffers;
    const uint64_t chunks = (n + PLAN_MERGE_CHUNK - 1) / PLAN_MERGE_CHUNK;
    for (uint64_t first = 0; ok && first < count; first += batch) {
        const uint64_t k = std::min(batch, count - first);
        b.sources = members + first;
        plan_parallel_for_n(k, member_job, &b, serial, opt.max_threads);
        ok = !b.failed.load();
        if (!ok) break;
        b.bg_gains = gains + first;
        merge_work w{&b, k};
        plan_parallel_for_n(chunks, merge_job, &w, serial, opt.max_threads);
    }
    std::free(buffers);
    std::free(gains);
    if (!ok) {
        std::free(merged);
        return false;
    }
    plan->caches[e] = merged;
    return true;
}

// plan_cache_segment: the individual entries (in parallel), then the merged
// background entry.
bool plan_cache_segment(tessel_plan_t* plan, const tessel_segment_t& g, const plan_segment_t& ps,
                        const segment_shape& shape, const plan_cache_view_t* view, const plan_build_options& opt)
{
    const uint64_t n_ind = shape.n_signal - shape.n_background;
    // Source indices: the individual entries', then the background members'.
    std::unique_ptr<uint64_t[]> idx(new (std::nothrow) uint64_t[shape.n_signal + n_ind + 1]);
    if (!idx) return false;
    uint64_t* ind = idx.get();
    uint64_t* bg = ind + n_ind;
    uint64_t* entries = bg + shape.n_background;
    for (uint64_t i = 0, a = 0, c = 0; i < g.n_sources; ++i) {
        const tessel_source_t& s = g.sources[i];
        if (is_noise(s)) continue;
        if (shape.n_background > 0 && s.background) bg[c++] = i;
        else ind[a++] = i;
    }
    const uint64_t first = ps.first_entry + (shape.n_background > 0 ? 1 : 0);
    for (uint64_t k = 0; k < n_ind; ++k) entries[k] = first + k;

    segment_build b;
    b.plan = plan;
    b.g = &g;
    b.ps = &ps;
    b.view = view;
    b.sources = ind;
    b.entries = entries;
    b.buffers = nullptr;
    b.bg_gains = nullptr;
    b.merged = nullptr;
    plan_parallel_for_n(n_ind, entry_job, &b, n_ind < 2 || ps.num_samples < PLAN_SERIAL_BELOW, opt.max_threads);
    if (b.failed.load()) return false;
    if (shape.n_background == 0) return true;
    return build_background(b, bg, shape.n_background, opt);
}

}  // namespace

// The cache jobs write only their own entry, batch buffer or chunk: the
// loop's order never shows in a result.
void plan_parallel_for_n(uint64_t count, void (*job)(void*, uint64_t), void* context, bool serial,
                         unsigned max_threads)
{
    zk::parallel_for(count, job, context, serial ? 1 : max_threads);
}

void plan_parallel_for(uint64_t count, void (*job)(void*, uint64_t), void* context, bool serial)
{
    plan_parallel_for_n(count, job, context, serial, 0);
}

tessel_plan_t* plan_build_with(const char* spec, const plan_cache_view_t* view, const plan_build_options& opt)
{
    if (!spec) return nullptr;
    compose_ptr composer(tessel_compose_from_json(spec));
    if (!composer) return nullptr;
    const tessel_segment_t* segs = nullptr;
    uint64_t n = 0;
    uint32_t repeat = 0, continuous = 0;
    tessel_compose_spec(composer.get(), &segs, &n, &repeat, &continuous);
    if (n == 0 || !segs || repeat || continuous) return nullptr;

    // Scope, entries, the worst-case length and the memory everything takes.
    const double fs0 = segs[0].fs;
    uint64_t entries = 0, length = 0, batch_max = 0;
    zk::mem_budget budget;
    for (uint64_t m = 0; m < n; ++m) {
        segment_shape shape;
        if (!shape_of(segs[m], fs0, &shape)) return nullptr;
        if (!zk_checked_add(entries, shape.n_entries, &entries)) return nullptr;
        if (!add_segment_length(segs[m], &length)) return nullptr;
        uint64_t bytes;
        if (!zk_checked_mul(segs[m].num_samples, sizeof(cf32), &bytes) || bytes > static_cast<uint64_t>(PTRDIFF_MAX))
            return nullptr;
        budget.add(shape.n_entries, bytes);
        if (shape.n_background > 0) {
            uint64_t batch_bytes;
            if (!zk_checked_mul(batch_buffers(bytes, shape.n_background, opt.batch_bytes), bytes, &batch_bytes))
                return nullptr;
            batch_max = std::max(batch_max, batch_bytes);
        }
    }
    // The caller sizes a render's output by the length: it must index.
    if (entries == 0 || length > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(cf32)) return nullptr;
    const uint64_t spec_len = std::strlen(spec);
    budget.add(batch_max);
    budget.add(n, sizeof(plan_segment_t));
    budget.add(entries, sizeof(cf32*) + sizeof(float));
    budget.add(spec_len, 1);
    budget.add(1, sizeof(tessel_plan_t) + 1);
    if (!budget.fits() || batch_max > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;

    plan_ptr plan(static_cast<tessel_plan_t*>(std::calloc(1, sizeof(tessel_plan_t))));
    if (!plan) return nullptr;
    plan->segments = static_cast<plan_segment_t*>(std::calloc(static_cast<size_t>(n), sizeof(plan_segment_t)));
    if (!plan->segments) return nullptr;
    plan->n_segments = n;
    plan->caches = static_cast<cf32**>(std::calloc(static_cast<size_t>(entries), sizeof(cf32*)));
    if (!plan->caches) return nullptr;
    plan->n_entries = entries;  // every slot empty until its job fills it
    plan->gains = static_cast<float*>(std::calloc(static_cast<size_t>(entries), sizeof(float)));
    plan->spec = static_cast<char*>(std::malloc(static_cast<size_t>(spec_len) + 1));
    if (!plan->gains || !plan->spec) return nullptr;
    std::memcpy(plan->spec, spec, static_cast<size_t>(spec_len) + 1);
    plan->spec_len = spec_len;
    plan->fs = fs0;
    plan->length = length;

    uint64_t first = 0;
    for (uint64_t m = 0; m < n; ++m) {
        const tessel_segment_t& g = segs[m];
        segment_shape shape;
        shape_of(g, fs0, &shape);
        plan_segment_t& ps = plan->segments[m];
        ps.n_entries = shape.n_entries;
        ps.first_entry = first;
        ps.num_samples = g.num_samples;
        ps.repeats = g.repeats ? g.repeats : 1;
        ps.ranged = g.ranged & (TESSEL_RANGED_OFF_SAMPLES | TESSEL_RANGED_DELAY_SAMPLES);
        ps.off_lo = g.off_samples;
        ps.off_hi = g.off_samples_hi;
        ps.delay_lo = g.delay_samples;
        ps.delay_hi = g.delay_samples_hi;
        ps.gap_noise = g.gap_noise == TESSEL_GAP_NOISE_OFF ? 1 : 0;
        ps.default_seed = g.sources[0].seed;
        fill_noise(ps, g, shape);
        if (!plan_cache_segment(plan.get(), g, ps, shape, view, opt)) return nullptr;
        first += shape.n_entries;
    }
    return plan.release();
}

tessel_plan_t* plan_build(const char* spec, const plan_cache_view_t* view)
{
    return plan_build_with(spec, view, plan_build_options{});
}

tessel_plan_t* tessel_plan_prepare(const char* spec) { return plan_build(spec, nullptr); }

uint64_t tessel_plan_len(const tessel_plan_t* plan) { return plan ? plan->length : 0; }

uint64_t tessel_plan_n_sources(const tessel_plan_t* plan) { return plan ? plan->n_entries : 0; }

uint32_t tessel_plan_anchor_seed(const tessel_plan_t* plan)
{
    if (!plan) return 0;
    for (uint64_t m = 0; m < plan->n_segments; ++m)
        if (plan->segments[m].has_noise) return plan->segments[m].noise_src.seed;
    return 0;
}

void tessel_plan_free(tessel_plan_t* plan)
{
    if (!plan) return;
    // The noise sources own no buffer (bare copies): nothing of theirs to free.
    std::free(plan->segments);
    if (plan->caches)
        for (uint64_t e = 0; e < plan->n_entries; ++e) std::free(plan->caches[e]);
    std::free(plan->caches);
    std::free(plan->gains);
    std::free(plan->spec);
    std::free(plan);
}
