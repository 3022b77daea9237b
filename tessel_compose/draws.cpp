/*
 * Turns ranged segment and source fields into concrete numbers and lists them as rows or JSON.
 * Each draw hashes a key made of its position and seed, so no state passes between calls and any
 * draw can be repeated alone. The row walk takes its spans and values from the two instance
 * functions and sums the spans into stream positions. The JSON text is built on those same rows,
 * which are counted first, then allocated, then filled.
 */
#include "draws.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>

#include "awgn.h"
#include "clib_common.h"
#include "json_rows.h"
#include "platform.h"

namespace {

constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kSeedMul = 0xD1B54A32D192ED03ull;
constexpr double kTwoPow53Inv = 0x1p-53;
constexpr double kTwoPow64 = 0x1p64;

bool ranged(uint32_t bits, uint32_t bit) { return (bits & bit) != 0; }

// The first source's seed keys a segment's draws.
uint32_t segment_seed(const tessel_segment_t& g) { return g.sources && g.n_sources ? g.sources[0].seed : 0; }

// The largest text of one row: the keys and punctuation (under 120
// characters), seven counts of at most 20 digits and six doubles of at most
// 24 characters.
constexpr size_t kRowText = 512;

}  // namespace

uint64_t draw_key(uint64_t instance, uint64_t segment, uint32_t pass, uint64_t tag, uint64_t source, uint32_t seed)
{
    // The doppler_rate tag shares bit 16 with source 1, but every other tag sets a bit below 16
    // and this one does not, so the two cannot be confused under one seed, pass, instance and
    // segment.
    return (instance << 48) ^ (segment << 40) ^ (static_cast<uint64_t>(pass) << 32) ^ tag ^ (source << 16) ^
           (static_cast<uint64_t>(seed) * kSeedMul);
}

uint64_t draw_bits53(uint64_t key) { return awgn_splitmix64_mix(key + kGamma) >> 11; }

uint64_t draw_count(uint64_t lo, uint64_t hi, uint64_t key)
{
    // A 53-bit integer converts to double exactly, so u is at most 1 - 2^-53 and never reaches 1.
    const double u = static_cast<double>(draw_bits53(key)) * kTwoPow53Inv;
    const double lo_d = static_cast<double>(lo);
    // With lo 2 and hi 4, v runs from 2.5 to just under 4.5: u = 0.5 gives 3.5, truncated to 3.
    // The ends 2 and 4 each get a quarter of the range of u, and 3 gets half.
    const double v = (lo_d + 0.5) + u * (static_cast<double>(hi) - lo_d);
    // v >= 0 always (it lies between lo + 0.5 and hi + 0.5); counts near
    // 2^64 round up to 2^64 in double, which no u64 holds.
    if (!(v < kTwoPow64)) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

double draw_value(double lo, double hi, uint64_t key)
{
    // The grouping fixes the rounding, so regrouping could change the last bits of drawn values.
    // With lo -10, hi 10 and k = 2^52 the result is 0.
    return ((hi - lo) * kTwoPow53Inv) * static_cast<double>(draw_bits53(key)) + lo;
}

segment_draw_t draw_segment_instance(const tessel_segment_t* g, uint32_t pass, uint64_t instance, uint64_t seg_index)
{
    const uint32_t seed = segment_seed(*g);
    auto count = [&](uint64_t lo, uint64_t hi, uint32_t bit, uint64_t tag) {
        // Source 0 shares this seed and index 0, so only the tags keep its draws apart from the
        // segment's. A fixed field uses no key, and making it ranged leaves the other fields'
        // values unchanged.
        return ranged(g->ranged, bit) ? draw_count(lo, hi, draw_key(instance, seg_index, pass, tag, 0, seed)) : lo;
    };
    segment_draw_t d;
    d.on = count(g->num_samples, g->num_samples_hi, TESSEL_RANGED_NUM_SAMPLES, DRAW_TAG_NUM_SAMPLES);
    d.off = count(g->off_samples, g->off_samples_hi, TESSEL_RANGED_OFF_SAMPLES, DRAW_TAG_OFF_SAMPLES);
    d.delay = count(g->delay_samples, g->delay_samples_hi, TESSEL_RANGED_DELAY_SAMPLES, DRAW_TAG_DELAY_SAMPLES);
    return d;
}

source_draw_t draw_source_instance(const tessel_source_t* s, uint32_t pass, uint64_t instance, uint64_t seg_index,
                                   uint64_t src_index)
{
    auto value = [&](double lo, double hi, uint32_t bit, uint64_t tag) {
        // The index in the key separates sources that share a seed.
        return ranged(s->ranged, bit) ? draw_value(lo, hi, draw_key(instance, seg_index, pass, tag, src_index, s->seed))
                                      : lo;
    };
    source_draw_t d;
    d.freq = value(s->freq, s->freq_hi, TESSEL_RANGED_FREQ, DRAW_TAG_FREQ);
    d.f_end = value(s->f_end, s->f_end_hi, TESSEL_RANGED_F_END, DRAW_TAG_F_END);
    d.snr = value(s->snr, s->snr_hi, TESSEL_RANGED_SNR, DRAW_TAG_SNR);
    d.level = value(s->level, s->level_hi, TESSEL_RANGED_LEVEL, DRAW_TAG_LEVEL);
    d.doppler = value(s->doppler, s->doppler_hi, TESSEL_RANGED_DOPPLER, DRAW_TAG_DOPPLER);
    d.doppler_rate = value(s->doppler_rate, s->doppler_rate_hi, TESSEL_RANGED_DOPPLER_RATE, DRAW_TAG_DOPPLER_RATE);
    return d;
}

bool draw_row_count(const tessel_segment_t* segments, uint64_t n, uint64_t* rows)
{
    uint64_t total = 0;
    for (uint64_t i = 0; segments && i < n; ++i) {
        const tessel_segment_t& g = segments[i];
        const uint64_t reps = g.repeats ? g.repeats : 1;
        // Adds reps * sources to total. On overflow *rows is left unwritten, so callers must test
        // the result first.
        if (!zk_checked_mul_add(reps, g.sources ? g.n_sources : 0, total, &total)) return false;
    }
    *rows = total;
    return true;
}

uint64_t enumerate_draws(const tessel_segment_t* segments, uint64_t n, draw_record_t* out, uint64_t capacity)
{
    uint64_t count;
    if (!draw_row_count(segments, n, &count)) count = UINT64_MAX;
    if (!out || capacity == 0) return count;

    uint64_t written = 0, start = 0;
    // The walk ends with the last row that fits: nothing after it is drawn.
    for (uint64_t si = 0; si < n && written < capacity; ++si) {
        const tessel_segment_t& g = segments[si];
        const uint64_t reps = g.repeats ? g.repeats : 1;
        const uint64_t n_src = g.sources ? g.n_sources : 0;
        for (uint64_t inst = 0; inst < reps && written < capacity; ++inst) {
            // Drawn once per instance, outside the source loop, so all its sources share one span;
            // an instance without sources still moves start on.
            const segment_draw_t span = draw_segment_instance(&g, 0, inst, si);
            for (uint64_t j = 0; j < n_src && written < capacity; ++j) {
                const source_draw_t v = draw_source_instance(&g.sources[j], 0, inst, si, j);
                out[written++] = draw_record_t{si,      inst,    j,       start,   span.delay,
                                               span.on, span.off, v.freq, v.f_end, v.snr,
                                               v.level, v.doppler, v.doppler_rate};
            }
            // Delay 10, on 100 and off 50 put the next instance 160 samples later.
            start += span.delay + span.on + span.off;  // a stream position, modulo 2^64
        }
    }
    return count;
}

int32_t draw_rows_make(const tessel_segment_t* segments, uint64_t n, uint64_t extra_per_row, draw_record_t** out,
                       uint64_t* rows)
{
    *out = nullptr;
    uint64_t count;
    if (!draw_row_count(segments, n, &count)) return ZK_EINVAL;
    *rows = count;
    // A null segment list also counts zero rows and leaves here, before the walk would index it.
    if (count == 0) return ZK_OK;
    zk::mem_budget b;
    b.add(count, sizeof(draw_record_t));
    b.add(count, extra_per_row);
    // The second test keeps the byte count below from wrapping where size_t is narrower than 64
    // bits.
    if (!b.fits() || count > SIZE_MAX / sizeof(draw_record_t)) return ZK_EINVAL;
    auto* r = static_cast<draw_record_t*>(std::malloc(static_cast<size_t>(count) * sizeof(draw_record_t)));
    if (!r) return ZK_EINVAL;
    enumerate_draws(segments, n, r, count);
    *out = r;
    return ZK_OK;
}

char* tessel_draws_json(const tessel_segment_t* segments, uint64_t n)
{
    // Each key literal carries its own leading brace or comma, so the order of these calls is the
    // JSON syntax. One piece that does not fit fails the whole list.
    cJSON* arr = draw_rows_array<kRowText>(segments, n, [](json_row<kRowText>& w, const draw_record_t& r) {
        w.num("{\"seg\":", r.seg);
        w.num(",\"instance\":", r.instance);
        w.num(",\"src\":", r.src);
        w.num(",\"start\":", r.start);
        w.num(",\"delay\":", r.delay);
        w.num(",\"on\":", r.on);
        w.num(",\"off\":", r.off);
        w.value(",\"freq\":", r.freq);
        w.value(",\"f_end\":", r.f_end);
        w.value(",\"snr\":", r.snr);
        w.value(",\"level\":", r.level);
        w.value(",\"doppler\":", r.doppler);
        w.value(",\"doppler_rate\":", r.doppler_rate);
        w.lit("}");
    });
    if (!arr) return nullptr;
    // The printed text is separate from the tree, which is freed even when printing returns null.
    char* text = cJSON_PrintUnformatted(arr);
    cJSON_Delete(arr);
    return text;
}
