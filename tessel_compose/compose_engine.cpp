#include "compose_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clib_common.h"
#include "doppler_channel.h"
#include "draws.h"
#include "platform.h"
#include "scene_limits.h"
#include "source_framing.h"
#include "source_renderer.h"
#include "tessel_synth.h"

namespace {

// Per-segment facts that let an instance which plays nothing stand for the
// rest of its pass.
enum : uint8_t {
    SPAN_FIXED = 1,     // on, off and delay are the same in every instance
    SOURCES_FIXED = 2,  // so are every source's drawn values
};

template <class T>
bool fixed(uint32_t ranged, uint32_t bit, T lo, T hi)
{
    return !(ranged & bit) || lo == hi;  // a range of one value draws that value's image every time
}

uint8_t segment_facts(const tessel_segment_t& g)
{
    uint8_t f = 0;
    if (fixed(g.ranged, TESSEL_RANGED_NUM_SAMPLES, g.num_samples, g.num_samples_hi) &&
        fixed(g.ranged, TESSEL_RANGED_OFF_SAMPLES, g.off_samples, g.off_samples_hi) &&
        fixed(g.ranged, TESSEL_RANGED_DELAY_SAMPLES, g.delay_samples, g.delay_samples_hi))
        f |= SPAN_FIXED;
    bool all = true;
    for (uint64_t i = 0; i < g.n_sources && all; ++i) {
        const tessel_source_t& s = g.sources[i];
        all = fixed(s.ranged, TESSEL_RANGED_FREQ, s.freq, s.freq_hi) &&
              fixed(s.ranged, TESSEL_RANGED_SNR, s.snr, s.snr_hi) &&
              fixed(s.ranged, TESSEL_RANGED_LEVEL, s.level, s.level_hi) &&
              fixed(s.ranged, TESSEL_RANGED_F_END, s.f_end, s.f_end_hi) &&
              fixed(s.ranged, TESSEL_RANGED_DOPPLER, s.doppler, s.doppler_hi) &&
              fixed(s.ranged, TESSEL_RANGED_DOPPLER_RATE, s.doppler_rate, s.doppler_rate_hi);
    }
    if (all) f |= SOURCES_FIXED;
    return f;
}

// The mix, part by part in float: d = s * g, d = d + s * g, d = d * g.
// Plain loops over contiguous floats, which the compiler vectorises.
void scale_to(cf32* dst, const cf32* src, uint64_t n, float g)
{
    float* __restrict d = reinterpret_cast<float*>(dst);
    const float* __restrict s = reinterpret_cast<const float*>(src);
    for (uint64_t i = 0; i < 2 * n; ++i) d[i] = s[i] * g;
}

void scale_add(cf32* dst, const cf32* src, uint64_t n, float g)
{
    float* __restrict d = reinterpret_cast<float*>(dst);
    const float* __restrict s = reinterpret_cast<const float*>(src);
    for (uint64_t i = 0; i < 2 * n; ++i) d[i] = d[i] + s[i] * g;
}

void scale_in_place(cf32* dst, uint64_t n, float g)
{
    float* __restrict d = reinterpret_cast<float*>(dst);
    for (uint64_t i = 0; i < 2 * n; ++i) d[i] = d[i] * g;
}

// m samples of the current instance's sources (their noise alone with
// noise_only) into out, scaled and summed; returns the samples written:
// all m for one source (rendered straight into out), at most the scratch
// for several.
uint64_t render_mix(tessel_compose_t* c, cf32* out, uint64_t m, bool noise_only)
{
    if (c->active == 1) {
        source_renderer_render(c->renderers[0], out, m, noise_only);
        if (c->gains[0] != 1.0f) scale_in_place(out, m, c->gains[0]);
        return m;
    }
    m = std::min(m, TESSEL_COMPOSE_SCRATCH);
    source_renderer_render(c->renderers[0], c->scratch, m, noise_only);
    scale_to(out, c->scratch, m, c->gains[0]);
    for (uint64_t i = 1; i < c->active; ++i) {
        source_renderer_render(c->renderers[i], c->scratch, m, noise_only);
        scale_add(out, c->scratch, m, c->gains[i]);
    }
    return m;
}

// The persistent channel of source i of the current segment for this
// instance's draw v, or none: a persist source that draws a non-zero doppler
// or doppler_rate uses its slot, filled at the first such draw with those
// values and kept as it is for every later instance and pass.  A draw of
// both 0 renders without it (the channel stands still meanwhile).  A
// refused channel leaves the slot empty; the renderer, making its own from
// the same values, is refused too.
doppler_channel_t* persistent_channel(tessel_compose_t* c, uint64_t i, const source_draw_t& v)
{
    const tessel_segment_t& g = c->segments[c->segment];
    const tessel_source_t& s = g.sources[i];
    if (!c->channels || s.doppler_lifetime != TESSEL_DOPPLER_PERSIST || (v.doppler == 0.0 && v.doppler_rate == 0.0))
        return nullptr;
    doppler_channel_t*& slot = c->channels[c->first_slot[c->segment] + i];
    if (!slot) slot = doppler_channel_create(g.fs, s.carrier_hz, v.doppler, v.doppler_rate);
    return slot;
}

// After the trailing gap: the next instance, segment or pass, or the end.
void next_instance(tessel_compose_t* c)
{
    const bool skip_rest = c->instance_empty != 0;
    compose_end_instance(c);
    const tessel_segment_t& g = c->segments[c->segment];
    const uint64_t reps = g.repeats ? g.repeats : 1;
    // An instance that plays nothing in a segment whose values never change
    // means every later instance of the pass plays nothing either.
    c->instance = skip_rest ? reps : c->instance + 1;
    if (c->instance >= reps) {
        c->instance = 0;
        ++c->segment;
    }
    if (c->segment >= c->n_segments) {
        // A pass that wrote nothing would be followed by the same nothing
        // for ever: the scene ends there.
        if (!(c->repeat || c->continuous) || !c->pass_wrote) {
            c->phase = TESSEL_COMPOSE_DONE;
            c->left = 0;
            return;
        }
        c->segment = 0;
        ++c->pass;  // modulo 2^32, as the draws' key holds it
        c->pass_wrote = 0;
    }
    compose_start_instance(c);
}

// The composer's tables and copies, freed in any state of construction.
void release(tessel_compose_t* c)
{
    compose_end_instance(c);
    if (c->segments)
        for (uint64_t i = 0; i < c->n_segments; ++i) segment_spec_release(&c->segments[i]);
    std::free(c->segments);
    std::free(c->renderers);
    std::free(c->gains);
    std::free(c->scratch);
    if (c->channels)
        for (uint64_t i = 0; i < c->n_channels; ++i) doppler_channel_destroy(c->channels[i]);
    std::free(c->channels);
    std::free(c->first_slot);
    std::free(c->skippable);
    std::free(c);
}

// Deep copies of the n segments into c->segments (c->n_segments counts the
// segments copied so far, each segment's n_sources its sources copied).
bool copy_segments(tessel_compose_t* c, const tessel_segment_t* segments, uint64_t n)
{
    zk::mem_budget b;
    b.add(n, sizeof(tessel_segment_t));
    for (uint64_t i = 0; i < n; ++i) b.add(segments[i].n_sources, sizeof(tessel_source_t));
    if (!b.fits() || n > SIZE_MAX / sizeof(tessel_segment_t)) return false;
    c->segments = static_cast<tessel_segment_t*>(std::calloc(static_cast<size_t>(n), sizeof(tessel_segment_t)));
    if (!c->segments) return false;
    for (uint64_t i = 0; i < n; ++i) {
        const tessel_segment_t& from = segments[i];
        tessel_segment_t& to = c->segments[i];
        to = from;
        to.sources = nullptr;
        to.n_sources = 0;
        c->n_segments = i + 1;
        to.sources = static_cast<tessel_source_t*>(
            std::calloc(static_cast<size_t>(from.n_sources), sizeof(tessel_source_t)));
        if (!to.sources) return false;
        for (uint64_t j = 0; j < from.n_sources; ++j) {
            if (source_spec_copy(&to.sources[j], &from.sources[j]) != 0) return false;
            to.n_sources = j + 1;
        }
    }
    return true;
}

// A single-source DSSS burst segment plays one whole burst per on-time.
bool fit_burst_on_time(tessel_segment_t& g)
{
    if (g.n_sources != 1) return true;
    const tessel_source_t& s = g.sources[0];
    if (s.type != TESSEL_SYNTH_DSSS || s.symbol_rate > 0) return true;
    const uint64_t d = source_dsss_burst_len(&s);
    if (d == 0) return true;
    uint64_t on;
    if (!zk_checked_mul(d, static_cast<uint64_t>(s.sps > 1 ? s.sps : 1), &on)) return false;
    g.num_samples = on;
    g.num_samples_hi = 0;
    g.ranged &= ~TESSEL_RANGED_NUM_SAMPLES;
    return true;
}

}  // namespace

tessel_compose_t* tessel_compose_create(const tessel_segment_t* segments, uint64_t n, uint32_t repeat,
                                        uint32_t continuous)
{
    if (!segments || n == 0) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const tessel_segment_t& g = segments[i];
        if (!g.sources || g.n_sources == 0) return nullptr;
        for (uint64_t j = 0; j < g.n_sources; ++j)
            if (source_validate_frame(&g.sources[j]) != 0) return nullptr;
    }

    auto* c = static_cast<tessel_compose_t*>(std::calloc(1, sizeof(tessel_compose_t)));
    if (!c) return nullptr;
    bool ok = copy_segments(c, segments, n);
    for (uint64_t i = 0; ok && i < n; ++i) ok = fit_burst_on_time(c->segments[i]);
    ok = ok && segment_share_noise_floor(c->segments, c->n_segments) == 0;
    ok = ok && compose_check_playable(c->segments, c->n_segments) == 0;
    if (!ok) {
        release(c);
        return nullptr;
    }

    // Slots count the resolved sources: an appended noise source takes one.
    uint64_t max_sources = 1, n_slots = 0;
    bool persist = false;
    for (uint64_t i = 0; i < n; ++i) {
        const tessel_segment_t& g = c->segments[i];
        max_sources = std::max(max_sources, g.n_sources);
        n_slots = zk_saturating_add(n_slots, g.n_sources);
        for (uint64_t j = 0; j < g.n_sources; ++j) persist |= g.sources[j].doppler_lifetime == TESSEL_DOPPLER_PERSIST;
    }
    zk::mem_budget b;
    b.add(max_sources, sizeof(source_renderer_t*) + sizeof(float));
    b.add(TESSEL_COMPOSE_SCRATCH, sizeof(cf32));
    b.add(n, 1);
    if (persist) {
        b.add(n_slots, sizeof(doppler_channel_t*));
        b.add(n, sizeof(uint64_t));
    }
    if (!b.fits() || max_sources > SIZE_MAX / sizeof(source_renderer_t*) ||
        (persist && (n_slots > SIZE_MAX / sizeof(doppler_channel_t*) || n > SIZE_MAX / sizeof(uint64_t)))) {
        release(c);
        return nullptr;
    }
    c->max_sources = max_sources;
    c->renderers = static_cast<source_renderer_t**>(std::calloc(static_cast<size_t>(max_sources), sizeof(void*)));
    c->gains = static_cast<float*>(std::calloc(static_cast<size_t>(max_sources), sizeof(float)));
    c->scratch = static_cast<cf32*>(std::malloc(TESSEL_COMPOSE_SCRATCH * sizeof(cf32)));
    c->skippable = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (persist) {
        // One empty slot per resolved source, filled when its source first
        // draws a Doppler; first_slot[i] is the running sum of n_sources.
        c->channels = static_cast<doppler_channel_t**>(std::calloc(static_cast<size_t>(n_slots), sizeof(void*)));
        c->first_slot = static_cast<uint64_t*>(std::malloc(static_cast<size_t>(n) * sizeof(uint64_t)));
        if (c->channels) c->n_channels = n_slots;
    }
    if (!c->renderers || !c->gains || !c->scratch || !c->skippable || (persist && (!c->channels || !c->first_slot))) {
        release(c);
        return nullptr;
    }
    for (uint64_t i = 0, slot = 0; persist && i < n; slot += c->segments[i].n_sources, ++i) c->first_slot[i] = slot;
    for (uint64_t i = 0; i < n; ++i) c->skippable[i] = segment_facts(c->segments[i]);

    c->repeat = repeat;
    c->continuous = continuous ? 1 : 0;
    c->seed_advance = TESSEL_SEED_ADVANCE_NONE;
    c->pass = 0;
    c->instance = 0;
    c->segment = 0;
    compose_start_instance(c);
    return c;
}

void compose_start_instance(tessel_compose_t* c)
{
    const tessel_segment_t& g = c->segments[c->segment];
    const segment_draw_t span = draw_segment_instance(&g, c->pass, c->instance, c->segment);
    c->on = span.on;
    c->off = span.off;
    c->delay = span.delay;
    c->active = 0;
    const uint64_t gap = zk_saturating_add(span.off, span.delay);
    const uint8_t facts = c->skippable[c->segment];

    if (span.on != 0) {
        uint64_t made = 0;
        for (; made < g.n_sources; ++made) {
            const tessel_source_t& s = g.sources[made];
            const source_draw_t v = draw_source_instance(&s, c->pass, c->instance, c->segment, made);
            c->gains[made] = static_cast<float>(std::pow(10.0, v.level * 0.05));
            source_renderer_t* r =
                source_renderer_create(&s, g.fs, span.on, v.freq, v.snr, v.f_end, v.doppler, v.doppler_rate, c->pass,
                                       c->seed_advance, c->instance, persistent_channel(c, made, v));
            if (!r) break;
            c->renderers[made] = r;
            c->active = made + 1;
        }
        if (made == g.n_sources) {
            c->phase = TESSEL_COMPOSE_DELAY;
            c->left = span.delay;
            c->instance_empty = 0;
            return;
        }
        compose_end_instance(c);  // a renderer that cannot be made: the instance is a gap
    }
    c->phase = TESSEL_COMPOSE_GAP;
    c->left = gap;
    // Without an on-time nothing is rendered, so a fixed span alone repeats
    // it; a failed renderer repeats only when the sources' values do too.
    const uint8_t needs = span.on == 0 ? SPAN_FIXED : (SPAN_FIXED | SOURCES_FIXED);
    c->instance_empty = gap == 0 && (facts & needs) == needs;
}

void compose_end_instance(tessel_compose_t* c)
{
    for (uint64_t i = 0; i < c->active; ++i) {
        source_renderer_free(c->renderers[i]);
        c->renderers[i] = nullptr;
    }
    c->active = 0;
}

uint64_t tessel_compose_execute(tessel_compose_t* c, cf32* out, uint64_t n)
{
    if (!c || !out) return 0;
    uint64_t written = 0;
    while (written < n) {
        uint64_t m = 0;
        switch (c->phase) {
        case TESSEL_COMPOSE_ON:
            if (c->left == 0) {
                c->phase = TESSEL_COMPOSE_GAP;
                c->left = c->off;
                continue;
            }
            m = render_mix(c, out + written, std::min(n - written, c->left), false);
            break;
        case TESSEL_COMPOSE_DELAY:
        case TESSEL_COMPOSE_GAP:
            if (c->left == 0) {
                if (c->phase == TESSEL_COMPOSE_DELAY) {
                    c->phase = TESSEL_COMPOSE_ON;
                    c->left = c->on;
                } else {
                    next_instance(c);
                }
                continue;
            }
            m = std::min(n - written, c->left);
            if (c->active == 0 || c->segments[c->segment].gap_noise == TESSEL_GAP_NOISE_OFF) {
                std::memset(static_cast<void*>(out + written), 0, static_cast<size_t>(m) * sizeof(cf32));
                // Silence all the same for the Doppler clocks: they follow the stream.
                for (uint64_t i = 0; i < c->active; ++i) source_renderer_skip(c->renderers[i], m);
            } else {
                m = render_mix(c, out + written, m, true);
            }
            break;
        default:  // done
            return written;
        }
        c->left -= m;
        written += m;
        c->pass_wrote = 1;
    }
    return written;
}

void tessel_compose_spec(const tessel_compose_t* c, const tessel_segment_t** segments, uint64_t* n,
                         uint32_t* repeat, uint32_t* continuous)
{
    if (segments) *segments = c ? c->segments : nullptr;
    if (n) *n = c ? c->n_segments : 0;
    if (repeat) *repeat = c ? c->repeat : 0;
    if (continuous) *continuous = c ? c->continuous : 0;
}

int32_t tessel_compose_set_seed_advance(tessel_compose_t* c, uint32_t value)
{
    if (!c) return ZK_EINVAL;
    if (value <= TESSEL_SEED_ADVANCE_ALL) c->seed_advance = value;
    return ZK_OK;
}

uint32_t tessel_compose_seed_advance(const tessel_compose_t* c) { return c ? c->seed_advance : 0; }

void tessel_compose_free(tessel_compose_t* c)
{
    if (c) release(c);
}
