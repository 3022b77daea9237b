#include "scene_limits.h"

#include <algorithm>
#include <cmath>

#include "clib_common.h"
#include "compose_engine.h"
#include "source_renderer.h"
#include "tessel_synth.h"

namespace {

constexpr double kPpm = 1e-6;

// The smallest and the largest draw of a count (a range's draws lie between
// its ends in either order).
uint64_t count_min(uint32_t ranged, uint32_t bit, uint64_t lo, uint64_t hi)
{
    return (ranged & bit) ? std::min(lo, hi) : lo;
}

uint64_t count_max(uint32_t ranged, uint32_t bit, uint64_t lo, uint64_t hi)
{
    return (ranged & bit) ? std::max(lo, hi) : lo;
}

// An instance at its shortest (with count_min) or longest (count_max)
// draws: delay, on-time and gap.
template <uint64_t (*Pick)(uint32_t, uint32_t, uint64_t, uint64_t)>
uint64_t instance_length(const tessel_segment_t& g)
{
    const uint32_t r = g.ranged;
    return zk_saturating_add(zk_saturating_add(Pick(r, TESSEL_RANGED_NUM_SAMPLES, g.num_samples, g.num_samples_hi),
                                         Pick(r, TESSEL_RANGED_OFF_SAMPLES, g.off_samples, g.off_samples_hi)),
                          Pick(r, TESSEL_RANGED_DELAY_SAMPLES, g.delay_samples, g.delay_samples_hi));
}

uint64_t repeats_of(const tessel_segment_t& g) { return g.repeats ? g.repeats : 1; }

// The ends of a ranged value in order, the value twice when not ranged;
// finite only when every end taken is.
struct span_t {
    double lo, hi;
    bool finite;
};

span_t value_span(uint32_t ranged, uint32_t bit, double lo, double hi)
{
    if (!(ranged & bit)) return {lo, lo, std::isfinite(lo)};
    return {std::min(lo, hi), std::max(lo, hi), std::isfinite(lo) && std::isfinite(hi)};
}

bool has_doppler(const tessel_source_t& s)
{
    return s.doppler != 0.0 || s.doppler_rate != 0.0 ||  // NaN counts as non-zero
           (s.ranged & (TESSEL_RANGED_DOPPLER | TESSEL_RANGED_DOPPLER_RATE)) != 0;
}

// The Doppler channel's conditions over a life of T seconds.
bool doppler_playable(const tessel_source_t& s, double T)
{
    const span_t d = value_span(s.ranged, TESSEL_RANGED_DOPPLER, s.doppler, s.doppler_hi);
    const span_t r = value_span(s.ranged, TESSEL_RANGED_DOPPLER_RATE, s.doppler_rate, s.doppler_rate_hi);
    if (!d.finite || !r.finite || !std::isfinite(s.carrier_hz)) return false;
    // The slowest clock: the lowest doppler with the most negative rate at
    // the end of the life (the clock the emitter's motion asks for at that
    // time); it must still run forward.
    const double fall = r.lo < 0.0 ? r.lo * T : 0.0;  // T may be infinite: no 0 * inf
    const double slowest = 1.0 + (d.lo + fall) * kPpm;
    // The fastest: the highest doppler, grown by the most positive rate
    // along the output, f0 exp(rate 1e-6 t), which is never below the
    // straight line f0 + rate 1e-6 t for f0 >= 1.
    const double f0 = 1.0 + d.hi * kPpm;
    double fastest = f0;
    if (r.hi > 0.0) {
        const double b = r.hi * kPpm * T;
        fastest = std::max(f0 * std::exp(b), f0 + b);
    }
    return slowest > 0.0 && fastest <= TESSEL_DOPPLER_MAX_CLOCK;
}

// The synth of the source's first draw can be built (the same build every
// instance runs: the draws change values, never what must be held).
bool synth_playable(const tessel_source_t& s, const tessel_segment_t& g)
{
    const uint64_t on = count_min(g.ranged, TESSEL_RANGED_NUM_SAMPLES, g.num_samples, g.num_samples_hi);
    tessel_synth_t* e = source_build_synth(&s, g.fs, on, s.freq, s.snr, s.f_end, 0, TESSEL_SEED_ADVANCE_NONE, 0);
    if (!e) return false;
    tessel_synth_destroy(e);
    return true;
}

bool segment_playable(const tessel_segment_t& g)
{
    if (!(std::isfinite(g.fs) && g.fs > 0.0)) return false;
    // A segment whose on-time is always 0 never builds its sources.
    if (count_max(g.ranged, TESSEL_RANGED_NUM_SAMPLES, g.num_samples, g.num_samples_hi) == 0) return true;
    // Lives in seconds: one instance, or the whole first pass.
    const double instance = static_cast<double>(instance_length<count_max>(g)) / g.fs;
    const double pass = instance * static_cast<double>(repeats_of(g));
    for (uint64_t i = 0; i < g.n_sources; ++i) {
        const tessel_source_t& s = g.sources[i];
        if (has_doppler(s) && !doppler_playable(s, s.doppler_lifetime == TESSEL_DOPPLER_PERSIST ? pass : instance))
            return false;
        if (!synth_playable(s, g)) return false;
    }
    return true;
}

}  // namespace

int32_t compose_check_playable(const tessel_segment_t* segments, uint64_t n)
{
    if (!segments && n) return ZK_EINVAL;
    for (uint64_t i = 0; i < n; ++i)
        if (!segment_playable(segments[i])) return ZK_EINVAL;
    return ZK_OK;
}

uint64_t tessel_compose_min_remaining(const tessel_compose_t* c)
{
    if (!c || c->phase == TESSEL_COMPOSE_DONE) return 0;
    if (c->repeat || c->continuous) return UINT64_MAX;
    uint64_t total = c->left;
    if (c->phase == TESSEL_COMPOSE_DELAY) total = zk_saturating_add(total, zk_saturating_add(c->on, c->off));
    else if (c->phase == TESSEL_COMPOSE_ON) total = zk_saturating_add(total, c->off);
    for (uint64_t k = c->segment; k < c->n_segments; ++k) {
        const tessel_segment_t& g = c->segments[k];
        const uint64_t reps = repeats_of(g);
        const uint64_t later = k == c->segment ? (reps > c->instance ? reps - c->instance - 1 : 0) : reps;
        total = zk_saturating_add(total, zk_saturating_mul(later, instance_length<count_min>(g)));
    }
    return total;
}
