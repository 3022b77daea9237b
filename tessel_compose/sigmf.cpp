#include "sigmf.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "draws.h"
#include "json_rows.h"
#include "platform.h"
#include "tessel_synth.h"

namespace {

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z in Unix seconds: the years
// a four-digit RFC 3339 timestamp can hold.
constexpr double kFirstT0 = -62167219200.0;
constexpr double kEndT0 = 253402300800.0;

// Room for the longest annotation text: every key with its punctuation
// (399 characters), two counts of at most 20 digits, eight doubles of at
// most 24 characters, four 32-bit integers, the 64-bit polynomial and the
// quoted words (718 in all).
constexpr size_t kRowText = 768;

using row_writer = json_row<kRowText>;

// A double in the annotation: a whole number below 10^15 in magnitude as an
// integer (as cJSON prints one), any other finite value as the shortest text
// that reads back to it, and null for what JSON cannot hold.
void annotation_value(row_writer& w, const char* key, double v)
{
    if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v)) w.num(key, static_cast<int64_t>(v));
    else w.value(key, v);
}

// Days since 1970-01-01 to a proleptic Gregorian date (the civil-from-days
// rule over eras of 400 years, March-based months).
void civil_from_days(int64_t days, int64_t* y, unsigned* m, unsigned* d)
{
    const int64_t z = days + 719468;  // days since 0000-03-01
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);                  // [0, 146096]
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
    const unsigned mp = (5 * doy + 2) / 153;                                       // [0, 11], March first
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// The rate every segment shares, else 0.
double common_fs(const tessel_segment_t* segments, uint64_t n)
{
    if (!segments || n == 0) return 0.0;
    const double fs = segments[0].fs;
    for (uint64_t i = 1; i < n; ++i)
        if (!(segments[i].fs == fs)) return 0.0;
    return fs;
}

bool add_number(cJSON* o, const char* key, double v) { return cJSON_AddNumberToObject(o, key, v) != nullptr; }
bool add_string(cJSON* o, const char* key, const char* v) { return cJSON_AddStringToObject(o, key, v) != nullptr; }

cJSON* make_global(uint32_t row, bool big_endian, double fs, const tessel_segment_t* segments, uint64_t n)
{
    char datatype[8];
    if (!sigmf_datatype(row, big_endian, datatype)) return nullptr;
    cJSON* g = cJSON_CreateObject();
    if (!g) return nullptr;
    const double rate = fs == 0.0 ? common_fs(segments, n) : fs;
    bool ok = add_string(g, "core:datatype", datatype) && (rate == 0.0 || add_number(g, "core:sample_rate", rate)) &&
              add_string(g, "core:version", "1.0.0") && add_string(g, "core:description", "zelkor tesselgen") &&
              add_string(g, "core:author", "zelkor tesselgen");
    // The namespace of the "tesselgen:" keys, declared as SigMF asks.
    cJSON* ext = ok ? cJSON_AddArrayToObject(g, "core:extensions") : nullptr;
    cJSON* item = ext ? cJSON_CreateObject() : nullptr;
    if (item && !cJSON_AddItemToArray(ext, item)) {
        cJSON_Delete(item);
        item = nullptr;
    }
    ok = item && add_string(item, "name", "tesselgen") && add_string(item, "version", "1.0.0") &&
         cJSON_AddBoolToObject(item, "optional", 1) != nullptr;
    if (!ok) {
        cJSON_Delete(g);
        return nullptr;
    }
    return g;
}

cJSON* make_captures(double fc, double t0)
{
    cJSON* arr = cJSON_CreateArray();
    cJSON* cap = arr ? cJSON_CreateObject() : nullptr;
    if (!cap || !cJSON_AddItemToArray(arr, cap)) {
        cJSON_Delete(cap);
        cJSON_Delete(arr);
        return nullptr;
    }
    char stamp[32];
    const bool ok = add_number(cap, "core:sample_start", 0) &&
                    (t0 == 0.0 || !sigmf_timestamp(t0, stamp) || add_string(cap, "core:datetime", stamp)) &&
                    (fc == 0.0 || add_number(cap, "core:frequency", fc));
    if (!ok) {
        cJSON_Delete(arr);
        return nullptr;
    }
    return arr;
}

// The Doppler an annotated instance plays: none, or the channel's doppler
// and doppler_rate with its clock over the on-time, t0 .. t1 samples after
// the channel began.
struct played_doppler {
    bool on;
    double doppler, rate;
    uint64_t t0, t1;
};

// Follows the Doppler channels through the rows as the composer plays them:
// a per-instance channel begins with its instance (at its delay gap); a
// persistent one, per (segment, source), is made at the first instance that
// draws a Doppler for it (and has an on-time), with that draw, and then
// serves every later such instance of the source, its clock running through
// their delays, on-times and gaps and standing still through the others.
class doppler_tracker {
public:
    ~doppler_tracker() { std::free(slots_); }

    // Room for the persistent channels of the largest segment that has any;
    // false when the machine cannot hold it.
    bool init(const tessel_segment_t* segments, uint64_t n)
    {
        uint64_t most = 0;
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < segments[i].n_sources; ++j)
                if (segments[i].sources[j].doppler_lifetime == TESSEL_DOPPLER_PERSIST)
                    most = std::max(most, segments[i].n_sources);
        if (most == 0) return true;
        zk::mem_budget b;
        b.add(most, sizeof(slot));
        if (!b.fits() || most > SIZE_MAX / sizeof(slot)) return false;
        slots_ = static_cast<slot*>(std::calloc(static_cast<size_t>(most), sizeof(slot)));
        return slots_ != nullptr;
    }

    // The rows come segment by segment, instance by instance, source by
    // source.
    played_doppler next(const draw_record_t& r, const tessel_source_t& s, uint64_t n_sources)
    {
        played_doppler p{false, r.doppler, r.doppler_rate, r.delay, r.delay + r.on};
        if (r.doppler == 0.0 && r.doppler_rate == 0.0) return p;  // no channel in this instance
        p.on = true;
        if (s.doppler_lifetime != TESSEL_DOPPLER_PERSIST || !slots_) return p;
        if (!seen_ || r.seg != seg_) {
            std::memset(static_cast<void*>(slots_), 0, static_cast<size_t>(n_sources) * sizeof(slot));
            seen_ = true;
            seg_ = r.seg;
        }
        slot& c = slots_[r.src];
        if (r.on == 0) {  // played as a gap: no channel made, none run
            if (c.made) {
                p.doppler = c.doppler;
                p.rate = c.rate;
            }
            p.t0 = p.t1 = c.clock;
            return p;
        }
        if (!c.made) c = slot{true, r.doppler, r.doppler_rate, 0};
        p.doppler = c.doppler;
        p.rate = c.rate;
        p.t0 = c.clock + r.delay;
        p.t1 = p.t0 + r.on;
        c.clock += r.delay + r.on + r.off;
        return p;
    }

private:
    struct slot {
        bool made;
        double doppler, rate;
        uint64_t clock;  // samples the channel has run
    };
    slot* slots_ = nullptr;
    bool seen_ = false;
    uint64_t seg_ = 0;
};

// The band edges of a signal from lo to hi Hz at baseband under a clock f:
// a component at v comes out at v f + carrier (f - 1) (the clock scales it,
// the carrier turn moves it), f = 1 + (doppler + rate t) 1e-6 moving
// linearly over the on-time, so the edges are those of its two ends.
void doppler_edges(double lo, double hi, double carrier, const played_doppler& p, double fs, double* lower,
                   double* upper)
{
    double l = 0.0, u = 0.0;
    for (int k = 0; k < 2; ++k) {
        const double t = static_cast<double>(k == 0 ? p.t0 : p.t1) / fs;
        const double e = (p.doppler + p.rate * t) * 1e-6;
        const double lt = lo + (lo + carrier) * e;
        const double ut = hi + (hi + carrier) * e;
        l = k == 0 ? lt : std::min(l, lt);
        u = k == 0 ? ut : std::max(u, ut);
    }
    *lower = l;
    *upper = u;
}

// One annotation: the row's instance of source src of segment seg, playing
// the Doppler p.
void write_annotation(row_writer& w, const draw_record_t& r, const tessel_segment_t& g, double fc,
                      const played_doppler& p)
{
    const tessel_source_t& s = g.sources[r.src];
    double lower, upper;
    if (s.type == TESSEL_SYNTH_NOISE) {
        // White over the whole band, whatever the channel: its noise is
        // added after it.
        lower = fc - 0.5 * g.fs;
        upper = fc + 0.5 * g.fs;
    } else if (p.on && g.fs > 0.0) {
        double lo, hi;
        if (s.type == TESSEL_SYNTH_CHIRP) {
            lo = std::min(r.freq, r.f_end);
            hi = std::max(r.freq, r.f_end);
        } else {
            const double half = s.type == TESSEL_SYNTH_TONE || s.sps < 1 ? 0.0 : g.fs * 0.5 / s.sps;
            lo = r.freq - half;
            hi = r.freq + half;
        }
        doppler_edges(lo, hi, s.carrier_hz, p, g.fs, &lower, &upper);
        lower += fc;
        upper += fc;
    } else if (s.type == TESSEL_SYNTH_CHIRP) {
        lower = std::min(r.freq, r.f_end) + fc;
        upper = std::max(r.freq, r.f_end) + fc;
    } else {
        const bool narrow = s.type == TESSEL_SYNTH_TONE || s.sps < 1;
        const double half = narrow ? 0.0 : g.fs * 0.5 / s.sps;
        lower = r.freq + fc - half;
        upper = r.freq + fc + half;
    }
    w.num("{\"core:sample_start\":", r.start + r.delay);  // the stream position, modulo 2^64
    w.num(",\"core:sample_count\":", r.on);
    annotation_value(w, ",\"core:freq_lower_edge\":", lower);
    annotation_value(w, ",\"core:freq_upper_edge\":", upper);
    if (s.type < std::size(TESSEL_TYPE_WORDS)) w.word(",\"core:label\":", TESSEL_TYPE_WORDS[s.type]);
    annotation_value(w, ",\"tesselgen:snr\":", r.snr);
    annotation_value(w, ",\"tesselgen:level_db\":", r.level);
    if (s.snr_mode < std::size(TESSEL_SNR_MODE_WORDS))
        w.word(",\"tesselgen:snr_mode\":", TESSEL_SNR_MODE_WORDS[s.snr_mode]);
    w.num(",\"tesselgen:sps\":", s.sps);
    w.num(",\"tesselgen:seed\":", s.seed);
    w.num(",\"tesselgen:pn_length\":", s.pn_length);
    w.num(",\"tesselgen:pn_poly\":", s.pn_poly);
    if (s.type == TESSEL_SYNTH_DSSS && s.symbol_rate > 0) {
        annotation_value(w, ",\"tesselgen:symbol_rate\":", s.symbol_rate);
        if (s.dsss_code_only) w.word(",\"tesselgen:data\":", TESSEL_DSSS_DATA_WORDS[TESSEL_DSSS_DATA_NONE]);
    }
    if (p.on) {
        annotation_value(w, ",\"tesselgen:doppler_ppm\":", p.doppler);
        annotation_value(w, ",\"tesselgen:doppler_rate_ppm_s\":", p.rate);
        if (s.carrier_hz != 0.0) annotation_value(w, ",\"tesselgen:carrier_hz\":", s.carrier_hz);
        const bool persist = s.doppler_lifetime == TESSEL_DOPPLER_PERSIST;
        w.word(",\"tesselgen:doppler_lifetime\":",
               TESSEL_DOPPLER_LIFETIME_WORDS[persist ? TESSEL_DOPPLER_PERSIST : TESSEL_DOPPLER_PER_INSTANCE]);
    }
    w.lit("}");
}

cJSON* make_annotations(const tessel_segment_t* segments, uint64_t n, double fc)
{
    doppler_tracker channels;
    if (!channels.init(segments, n)) return nullptr;
    return draw_rows_array<kRowText>(segments, n, [&](row_writer& w, const draw_record_t& r) {
        const tessel_segment_t& g = segments[r.seg];
        write_annotation(w, r, g, fc, channels.next(r, g.sources[r.src], g.n_sources));
    });
}

}  // namespace

bool sigmf_datatype(uint32_t row, bool big_endian, char out[8])
{
    if (row >= TESSEL_SIGMF_SAMPLE_TYPES) return false;
    const char* name = TESSEL_SIGMF_SAMPLE_TYPE_WORDS[row < 5 ? row : row + 5];  // a real row by its SigMF name
    if (row % 5 == 4) std::snprintf(out, 8, "%s", name);
    else std::snprintf(out, 8, "%s_%s", name, TESSEL_SIGMF_ENDIAN_WORDS[big_endian ? 1 : 0]);
    return true;
}

bool sigmf_timestamp(double t0, char out[32])
{
    // Checked in double first: no conversion of a value out of range.
    if (!(t0 >= kFirstT0 && t0 < kEndT0)) return false;
    const double whole = std::floor(t0);
    const auto s = static_cast<int64_t>(whole);
    const auto ns = static_cast<uint32_t>((t0 - whole) * 1e9);  // the fraction, exact, in [0, 1)
    if (ns > 999999999u) return false;
    const int64_t days = (s >= 0 ? s : s - 86399) / 86400;
    const auto sod = static_cast<unsigned>(s - days * 86400);
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    const int len = std::snprintf(out, 32, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ", static_cast<long long>(y), m, d,
                                  sod / 3600, sod / 60 % 60, sod % 60, ns / 1000);
    return len == 27;
}

char* tessel_sigmf_meta_json(uint32_t row, bool big_endian, double fs, double fc, double t0,
                             const tessel_segment_t* segments, uint64_t n)
{
    if (row >= TESSEL_SIGMF_SAMPLE_TYPES) return nullptr;
    cJSON* doc = cJSON_CreateObject();
    if (!doc) return nullptr;
    cJSON* parts[3] = {make_global(row, big_endian, fs, segments, n), make_captures(fc, t0), nullptr};
    if (parts[0] && parts[1]) parts[2] = make_annotations(segments, n, fc);
    const char* keys[3] = {"global", "captures", "annotations"};
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        if (ok && parts[i] && cJSON_AddItemToObject(doc, keys[i], parts[i])) continue;
        ok = false;
        cJSON_Delete(parts[i]);
    }
    char* text = ok ? cJSON_PrintUnformatted(doc) : nullptr;
    cJSON_Delete(doc);
    return text;
}
