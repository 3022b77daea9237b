#include "scene_json.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "clib_common.h"
#include "compose_engine.h"
#include "enum_words.h"
#include "platform.h"
#include "pn.h"
#include "source_framing.h"
#include "tessel_synth.h"

namespace {

// The words of the text are the enumerations' own (enum_words.h), read and
// written through their tables; only the randomiser's ("tmcoding",
// "legacy") belong to the text alone.
using zk::word_index;

constexpr uint64_t kExactDoubleMax = uint64_t{1} << 53;  // every integer up to here is a double

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// Builds one object's keys in order; the first failure (memory, or a value
// JSON cannot hold) sticks and every later call does nothing.
struct writer {
    bool ok = true;
    // The first value that is not finite: JSON has no infinity or NaN, and
    // a null would read back as the key's default.
    spec_json_fault_t bad{};
    uint64_t segment = 0, source = 0;  // what is being written (source UINT64_MAX: the segment's keys)

    // True for a finite v; otherwise the writer fails on key.
    bool finite(const char* key, double v)
    {
        if (std::isfinite(v)) return true;
        if (ok) {
            ok = false;
            bad = {key, segment, !std::strcmp(key, "fs") ? UINT64_MAX : source, v};
        }
        return false;
    }

    cJSON* raw(cJSON* obj, const char* key, const char* text)
    {
        if (!ok) return nullptr;
        cJSON* it = cJSON_AddRawToObject(obj, key, text);
        ok = it != nullptr;
        return it;
    }

    // Shortest text that reads back to the same double (cJSON's own printer
    // accepts 15 digits whenever they come back within a relative epsilon,
    // which loses the last bits of values like 0.1 + 0.2).  v is finite.
    static void format(double v, char (&buf)[40])
    {
        auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
        *r.ptr = '\0';
    }

    void num(cJSON* obj, const char* key, double v)
    {
        if (!finite(key, v)) return;
        char buf[40];
        format(v, buf);
        raw(obj, key, buf);
    }

    void u64(cJSON* obj, const char* key, uint64_t v)
    {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%" PRIu64, v);
        raw(obj, key, buf);
    }

    void i64(cJSON* obj, const char* key, int64_t v)
    {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%" PRId64, v);
        raw(obj, key, buf);
    }

    void hex(cJSON* obj, const char* key, uint64_t v)
    {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
        str(obj, key, buf);
    }

    void str(cJSON* obj, const char* key, const char* v)
    {
        if (ok) ok = cJSON_AddStringToObject(obj, key, v) != nullptr;
    }

    void boolean(cJSON* obj, const char* key, bool v)
    {
        if (ok) ok = cJSON_AddBoolToObject(obj, key, v) != nullptr;
    }

    // A raw two-element array [lo, hi].
    void pair(cJSON* obj, const char* key, const char* lo, const char* hi)
    {
        if (!ok) return;
        cJSON* a = cJSON_AddArrayToObject(obj, key);
        cJSON* x = a ? cJSON_CreateRaw(lo) : nullptr;
        if (x) cJSON_AddItemToArray(a, x);
        cJSON* y = x ? cJSON_CreateRaw(hi) : nullptr;
        if (y) cJSON_AddItemToArray(a, y);
        ok = y != nullptr;
    }

    void range(cJSON* obj, const char* key, double lo, double hi, bool ranged)
    {
        if (!ranged) return num(obj, key, lo);
        if (!finite(key, lo) || !finite(key, hi)) return;
        char a[40], b[40];
        format(lo, a);
        format(hi, b);
        pair(obj, key, a, b);
    }

    void range_u64(cJSON* obj, const char* key, uint64_t lo, uint64_t hi, bool ranged)
    {
        if (!ranged) return u64(obj, key, lo);
        char a[24], b[24];
        std::snprintf(a, sizeof a, "%" PRIu64, lo);
        std::snprintf(b, sizeof b, "%" PRIu64, hi);
        pair(obj, key, a, b);
    }

    // A literal as a 0/1 string, every non-zero octet a 1.
    void literal(cJSON* obj, const char* key, const tessel_seq_t& q)
    {
        if (!ok || q.kind != TESSEL_SEQ_LITERAL || q.len == 0 || !q.literal) return;
        if (q.len > SIZE_MAX - 1) {
            ok = false;
            return;
        }
        std::unique_ptr<char[]> s(new (std::nothrow) char[static_cast<size_t>(q.len) + 1]);
        if (!s) {
            ok = false;
            return;
        }
        for (uint64_t i = 0; i < q.len; ++i) s[i] = q.literal[i] ? '1' : '0';
        s[q.len] = '\0';
        str(obj, key, s.get());
    }

    void generator(cJSON* obj, const char* key, const tessel_seq_t& q)
    {
        if (ok) ok = seq_gen_to_json(obj, key, &q);
    }

    cJSON* object(cJSON* obj, const char* key)
    {
        if (!ok) return nullptr;
        cJSON* o = cJSON_AddObjectToObject(obj, key);
        ok = o != nullptr;
        return o;
    }
};

void write_frame(writer& w, cJSON* obj, const frame_desc_t& d)
{
    cJSON* f = w.object(obj, "frame");
    if (!f) return;
    cJSON* fields = cJSON_AddArrayToObject(f, "fields");
    cJSON* stages = fields ? cJSON_AddArrayToObject(f, "stages") : nullptr;
    if (!stages) {
        w.ok = false;
        return;
    }
    const uint32_t nf = d.n_fields < TESSEL_FRAME_MAX_FIELDS ? d.n_fields : TESSEL_FRAME_MAX_FIELDS;
    for (uint32_t i = 0; i < nf && w.ok; ++i) {
        const frame_field_t& fl = d.fields[i];
        cJSON* o = cJSON_CreateObject();
        if (!o) {
            w.ok = false;
            break;
        }
        cJSON_AddItemToArray(fields, o);
        char name[TESSEL_FRAME_NAME_MAX];
        std::memcpy(name, fl.name, sizeof name);
        name[TESSEL_FRAME_NAME_MAX - 1] = '\0';
        if (name[0]) w.str(o, "name", name);
        w.literal(o, "lit", fl.seq);
        w.generator(o, "gen", fl.seq);
        if (fl.reps) w.u64(o, "reps", fl.reps);
        if (fl.derived_bits) w.u64(o, "bits", fl.derived_bits);
        if (fl.derived_by) w.u64(o, "derived_by", fl.derived_by);
    }
    const uint32_t ns = d.n_stages < TESSEL_FRAME_MAX_STAGES ? d.n_stages : TESSEL_FRAME_MAX_STAGES;
    for (uint32_t i = 0; i < ns && w.ok; ++i) {
        const frame_stage_t& s = d.stages[i];
        cJSON* o = cJSON_CreateObject();
        if (!o) {
            w.ok = false;
            break;
        }
        cJSON_AddItemToArray(stages, o);
        if (s.kind < std::size(TESSEL_STAGE_WORDS)) w.str(o, "kind", TESSEL_STAGE_WORDS[s.kind]);
        else w.u64(o, "kind", s.kind);
        const std::pair<const char*, uint32_t> keys[] = {
            {"first_field", s.first_field}, {"n_fields", s.n_fields}, {"depth", s.depth},
            {"unit_bits", s.unit_bits},     {"emit_num", s.emit_num}, {"emit_den", s.emit_den},
        };
        for (const auto& [k, v] : keys)
            if (v) w.u64(o, k, v);
    }
}

// The source's keys in their order; with `seg`, the inline form: "fs" after
// "type" and the segment's keys after "lfsr".
void write_segment_keys(writer& w, cJSON* obj, const tessel_segment_t& g);

void write_source(writer& w, cJSON* obj, const tessel_source_t& s, const tessel_segment_t* seg)
{
    const uint32_t r = s.ranged;
    w.str(obj, "type", s.type < std::size(TESSEL_TYPE_WORDS) ? TESSEL_TYPE_WORDS[s.type] : TESSEL_TYPE_WORDS[0]);
    if (seg) w.num(obj, "fs", seg->fs);
    w.range(obj, "freq", s.freq, s.freq_hi, r & TESSEL_RANGED_FREQ);
    if (s.type == TESSEL_SYNTH_CHIRP) {
        w.range(obj, "f_end", s.f_end, s.f_end_hi, r & TESSEL_RANGED_F_END);
        if (s.span) w.u64(obj, "span", s.span);
    }
    w.range(obj, "snr", s.snr, s.snr_hi, r & TESSEL_RANGED_SNR);
    w.str(obj, "snr_mode",
          s.snr_mode < std::size(TESSEL_SNR_MODE_WORDS) ? TESSEL_SNR_MODE_WORDS[s.snr_mode] : TESSEL_SNR_MODE_WORDS[0]);
    w.u64(obj, "seed", s.seed);
    w.i64(obj, "sps", s.sps);
    w.i64(obj, "pn_length", s.pn_length);
    if (s.pn_poly <= kExactDoubleMax) w.u64(obj, "pn_poly", s.pn_poly);
    else w.hex(obj, "pn_poly", s.pn_poly);
    w.str(obj, "lfsr", PN_LFSR_WORDS[s.lfsr == PN_FIBONACCI ? 1 : 0]);
    if (seg) write_segment_keys(w, obj, *seg);
    if (s.level != 0.0 || (r & TESSEL_RANGED_LEVEL)) w.range(obj, "level", s.level, s.level_hi, r & TESSEL_RANGED_LEVEL);
    if (s.noise_ref) w.u64(obj, "noise_ref", s.noise_ref - 1);
    if (s.background) w.boolean(obj, "background", true);
    if (s.doppler != 0.0 || (r & TESSEL_RANGED_DOPPLER))
        w.range(obj, "doppler", s.doppler, s.doppler_hi, r & TESSEL_RANGED_DOPPLER);
    if (s.doppler_rate != 0.0 || (r & TESSEL_RANGED_DOPPLER_RATE))
        w.range(obj, "doppler_rate", s.doppler_rate, s.doppler_rate_hi, r & TESSEL_RANGED_DOPPLER_RATE);
    if (s.carrier_hz != 0.0) w.num(obj, "carrier_hz", s.carrier_hz);
    if (s.doppler_lifetime == TESSEL_DOPPLER_PERSIST)
        w.str(obj, "doppler_lifetime", TESSEL_DOPPLER_LIFETIME_WORDS[TESSEL_DOPPLER_PERSIST]);
    if (s.type == TESSEL_SYNTH_BITS) {
        w.str(obj, "modulation", s.modulation < std::size(TESSEL_BITMOD_WORDS) ? TESSEL_BITMOD_WORDS[s.modulation]
                                                                             : TESSEL_BITMOD_WORDS[TESSEL_BITMOD_BPSK]);
        w.literal(obj, "pattern", s.payload);
    }
    if (s.rs_depth) w.u64(obj, "rs_depth", s.rs_depth);
    if (s.randomise) w.str(obj, "randomise", s.randomise == TESSEL_RANDOMISE_255 ? "legacy" : "tmcoding");
    if (s.attach_asm) w.boolean(obj, "asm", true);
    if (s.convolutional) w.boolean(obj, "conv", true);
    if (s.interleave) {
        w.u64(obj, "interleave", s.interleave);
        w.u64(obj, "interleave_unit", s.interleave_unit ? s.interleave_unit : 1);
    }
    if (s.type == TESSEL_SYNTH_SYMBOLS && s.symbols && s.n_symbols && w.ok) {
        cJSON* a = cJSON_AddArrayToObject(obj, "symbols");
        w.ok = a != nullptr;
        for (uint64_t i = 0; i < s.n_symbols && w.ok; ++i)
            for (const float v : {s.symbols[i].real(), s.symbols[i].imag()}) {
                if (!w.finite("symbols", static_cast<double>(v))) break;
                char buf[40];
                writer::format(static_cast<double>(v), buf);
                cJSON* x = cJSON_CreateRaw(buf);
                if (!x) {
                    w.ok = false;
                    break;
                }
                cJSON_AddItemToArray(a, x);
            }
    }
    w.generator(obj, "payload_gen", s.payload);

    // The framing group.
    if (s.type == TESSEL_SYNTH_DSSS && s.symbol_rate > 0.0) {
        w.literal(obj, "data_code", s.data_code);
        w.generator(obj, "data_code_gen", s.data_code);
        w.literal(obj, "payload", s.payload);
        w.num(obj, "symbol_rate", s.symbol_rate);
        if (s.dsss_code_only) w.str(obj, "data", TESSEL_DSSS_DATA_WORDS[TESSEL_DSSS_DATA_NONE]);
    } else if (s.type == TESSEL_SYNTH_DSSS) {
        w.literal(obj, "acq_code", s.acq_code);
        w.generator(obj, "acq_code_gen", s.acq_code);
        w.u64(obj, "acq_reps", s.acq_reps);
        w.literal(obj, "data_code", s.data_code);
        w.generator(obj, "data_code_gen", s.data_code);
        w.literal(obj, "sync", s.sync);
        w.generator(obj, "sync_gen", s.sync);
        w.literal(obj, "payload", s.payload);
        w.str(obj, "crc", TESSEL_CRC_WORDS[s.crc ? TESSEL_CRC_CRC16 : TESSEL_CRC_NONE]);
    } else if (source_is_framed(&s)) {
        w.literal(obj, "acq_code", s.acq_code);
        w.generator(obj, "acq_code_gen", s.acq_code);
        w.u64(obj, "acq_reps", s.acq_reps);
        w.literal(obj, "sync", s.sync);
        w.generator(obj, "sync_gen", s.sync);
        // A framed pn, bpsk or qpsk source carries its literal payload here
        // (a bits source's is its "pattern"), so its text reads back.
        if (s.type == TESSEL_SYNTH_PN || s.type == TESSEL_SYNTH_BPSK || s.type == TESSEL_SYNTH_QPSK)
            w.literal(obj, "payload", s.payload);
        w.str(obj, "crc", TESSEL_CRC_WORDS[s.crc ? TESSEL_CRC_CRC16 : TESSEL_CRC_NONE]);
    }

    if (s.pulse != TESSEL_PULSE_RECT) {
        w.str(obj, "pulse", TESSEL_PULSE_WORDS[TESSEL_PULSE_RRC]);
        w.num(obj, "rrc_beta", s.rrc_beta);
        w.i64(obj, "rrc_span", s.rrc_span);
    }
    if (s.frame) write_frame(w, obj, *s.frame);
}

void write_segment_keys(writer& w, cJSON* obj, const tessel_segment_t& g)
{
    const uint32_t r = g.ranged;
    w.range_u64(obj, "num_samples", g.num_samples, g.num_samples_hi, r & TESSEL_RANGED_NUM_SAMPLES);
    w.range_u64(obj, "off_samples", g.off_samples, g.off_samples_hi, r & TESSEL_RANGED_OFF_SAMPLES);
    if (g.repeats > 1) w.u64(obj, "repeats", g.repeats);
    if (g.delay_samples != 0 || (r & TESSEL_RANGED_DELAY_SAMPLES))
        w.range_u64(obj, "delay_samples", g.delay_samples, g.delay_samples_hi, r & TESSEL_RANGED_DELAY_SAMPLES);
    if (g.gap_noise == TESSEL_GAP_NOISE_OFF) w.str(obj, "gap_noise", TESSEL_GAP_NOISE_WORDS[TESSEL_GAP_NOISE_OFF]);
}

struct json_deleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// ---------------------------------------------------------------------------
// Reader: numbers
// ---------------------------------------------------------------------------

const cJSON* item(const cJSON* obj, const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

// A word: the value when it is a string, else nullptr (never compared).
const char* word(const cJSON* obj, const char* key)
{
    const cJSON* v = item(obj, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

bool is_word(const cJSON* obj, const char* key, const char* w)
{
    const char* s = word(obj, key);
    return s && !std::strcmp(s, w);
}

// ---------------------------------------------------------------------------
// Reader: the text of numbers
// ---------------------------------------------------------------------------

// cJSON keeps a number only as the double strtod makes of its text, and a
// double drops the low bits of an integer above 2^53.  So the reader keeps,
// beside the tree, the text of every number whose double may not stand for
// it in an integer field, and takes such a field's value from that text.
// A number's double may not stand for it when it is not finite, is 2^53 or
// more in magnitude, or is a whole number written with a fraction or an
// exponent (0.99999999999999999 rounds up to 1); a double that is not a
// whole number truncates as its text does, since any integer between the
// two would be a nearer double.
class number_texts {
public:
    // Pairs the numbers of the tree parsed from [begin, end) with their
    // texts, in document order (cJSON keeps the order of arrays and
    // objects).  False when memory runs out or the two disagree.
    bool build(const char* begin, const char* end, const cJSON* root)
    {
        const char* p = begin;
        try {
            if (!walk(root, p, end)) return false;
            std::sort(kept_.begin(), kept_.end());
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // The text of v, or an empty view when its double stands for it.
    std::string_view of(const cJSON* v) const
    {
        const auto it = std::lower_bound(kept_.begin(), kept_.end(), std::make_pair(v, std::string_view{}));
        return it != kept_.end() && it->first == v ? it->second : std::string_view{};
    }

private:
    static bool number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.'; }

    // The next number of [p, end) as cJSON reads one: outside strings
    // (escapes skipped), a run of number characters that starts with '-'
    // or a digit.  In a text cJSON parsed the run is the whole number: any
    // number character left after what strtod takes fails the parse.
    static std::string_view next_number(const char*& p, const char* end)
    {
        while (p < end) {
            const char c = *p;
            if (c == '"') {
                for (++p; p < end && *p != '"'; ++p)
                    if (*p == '\\' && p + 1 < end) ++p;
                if (p < end) ++p;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const char* s = p;
                while (p < end && number_char(*p)) ++p;
                return {s, static_cast<size_t>(p - s)};
            } else {
                ++p;
            }
        }
        return {};
    }

    static bool needs_text(double v, std::string_view t)
    {
        if (!std::isfinite(v) || std::fabs(v) >= 0x1p53) return true;
        return v == std::trunc(v) && t.find_first_of(".eE") != std::string_view::npos;
    }

    // cJSON nests at most CJSON_NESTING_LIMIT deep: the recursion is bounded.
    bool walk(const cJSON* item, const char*& p, const char* end)
    {
        for (; item; item = item->next) {
            if (cJSON_IsNumber(item)) {
                const std::string_view t = next_number(p, end);
                if (t.empty()) return false;
                if (needs_text(item->valuedouble, t)) kept_.emplace_back(item, t);
            } else if ((cJSON_IsArray(item) || cJSON_IsObject(item)) && !walk(item->child, p, end)) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::pair<const cJSON*, std::string_view>> kept_;
};

// The texts of the scene being read on this thread (set by
// scene_parse_json for the length of the read); none elsewhere, and then
// every field is read from its double.
thread_local const number_texts* t_number_texts = nullptr;

struct number_texts_scope {
    explicit number_texts_scope(const number_texts* t) : prev(t_number_texts) { t_number_texts = t; }
    ~number_texts_scope() { t_number_texts = prev; }
    number_texts_scope(const number_texts_scope&) = delete;
    number_texts_scope& operator=(const number_texts_scope&) = delete;
    const number_texts* prev;
};

std::string_view number_text(const cJSON* v) { return t_number_texts ? t_number_texts->of(v) : std::string_view{}; }

// A number's text as cJSON takes it ([-] digits [. digits] [e|E [+|-]
// digits]; strtod would take ".5" and "5." too) truncated toward zero: f(d)
// for each digit of the integer part, most significant first, leading
// zeros left out, until f refuses one.  *neg tells the sign.  False for a
// text of another form, an integer part f refuses, or one of more than 400
// digits (no finite double has one).
template <class F>
bool integer_part(std::string_view t, bool* neg, F&& f)
{
    auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    char m[64];  // the mantissa's digits, the point left out
    size_t nm = 0, nint = 0, i = 0;
    if (t.size() >= sizeof m) return false;  // cJSON reads at most 63 characters
    *neg = !t.empty() && t[0] == '-';
    if (*neg) ++i;
    for (; digit(i); ++i, ++nint) m[nm++] = t[i];
    if (i < t.size() && t[i] == '.')
        for (++i; digit(i); ++i) m[nm++] = t[i];
    if (nm == 0) return false;
    int64_t e = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool eneg = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        if (!digit(i)) return false;
        for (; digit(i); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 1000000);
        if (eneg) e = -e;
    }
    if (i != t.size()) return false;
    const int64_t len = static_cast<int64_t>(nint) + e;  // digits of the integer part
    bool started = false;
    for (int64_t k = 0; k < len; ++k) {
        const bool inside = k < static_cast<int64_t>(nm);
        const int d = inside ? m[k] - '0' : 0;
        if (!started && d == 0) {
            if (!inside) break;  // zeros only: the integer part is 0
            continue;
        }
        if (!started && len - k > 400) return false;
        started = true;
        if (!f(d)) return false;
    }
    return true;
}

// An integer field's magnitude from its text: *neg and *mag; false when the
// text is refused or the magnitude is 2^64 or more.
bool text_magnitude(std::string_view t, bool* neg, uint64_t* mag)
{
    uint64_t v = 0;
    const bool ok = integer_part(t, neg, [&](int d) {
        return !__builtin_mul_overflow(v, uint64_t{10}, &v) && !__builtin_add_overflow(v, static_cast<uint64_t>(d), &v);
    });
    *mag = v;
    return ok;
}

// A finite number truncated toward zero: *neg and *mag (its magnitude),
// from its text when its double may not stand for it; false for a number
// that is not finite or whose magnitude is 2^64 or more.
bool number_magnitude(const cJSON* n, bool* neg, uint64_t* mag)
{
    const double v = n->valuedouble;
    if (!std::isfinite(v)) return false;
    if (const std::string_view t = number_text(n); !t.empty()) return text_magnitude(t, neg, mag);
    const double a = std::trunc(std::fabs(v));
    if (!(a < 18446744073709551616.0)) return false;
    *neg = v < 0.0;
    *mag = static_cast<uint64_t>(a);
    return true;
}

// A number read into an integer field: its truncation within the field's
// range; anything else refuses (no raw cast of an outside double).
bool to_u64(const cJSON* n, uint64_t* out)
{
    bool neg;
    uint64_t mag;
    if (!number_magnitude(n, &neg, &mag) || (neg && mag != 0)) return false;
    *out = mag;
    return true;
}

bool to_u32(const cJSON* n, uint32_t* out)
{
    uint64_t v;
    if (!to_u64(n, &v) || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool to_i32(const cJSON* n, int32_t* out)
{
    bool neg;
    uint64_t mag;
    if (!number_magnitude(n, &neg, &mag) || mag > (neg ? uint64_t{2147483648} : uint64_t{2147483647})) return false;
    *out = neg ? static_cast<int32_t>(-static_cast<int64_t>(mag)) : static_cast<int32_t>(mag);
    return true;
}

// The seed, modulo 2^32 as the Synth constructor takes it.
bool to_seed(const cJSON* n, uint32_t* out)
{
    const double v = n->valuedouble;
    if (!std::isfinite(v)) return false;
    if (const std::string_view t = number_text(n); !t.empty()) {
        bool neg;
        uint32_t m = 0;  // the integer part modulo 2^32, digit by digit
        if (!integer_part(t, &neg, [&](int d) {
                m = m * 10u + static_cast<uint32_t>(d);
                return true;
            }))
            return false;
        *out = neg ? 0u - m : m;
        return true;
    }
    double m = std::fmod(std::trunc(v), 4294967296.0);  // exact
    if (m < 0.0) m += 4294967296.0;
    *out = static_cast<uint32_t>(m);
    return true;
}

// obj[key] into *out by `conv` when it is a number; the default when it is
// absent or not a number.  False when a number is refused.
template <class T>
bool read_int(const cJSON* obj, const char* key, T def, T* out, bool (*conv)(const cJSON*, T*))
{
    const cJSON* v = item(obj, key);
    *out = def;
    if (!cJSON_IsNumber(v)) return true;
    return conv(v, out);
}

bool read_u64(const cJSON* o, const char* k, uint64_t def, uint64_t* out) { return read_int(o, k, def, out, to_u64); }
bool read_u32(const cJSON* o, const char* k, uint32_t def, uint32_t* out) { return read_int(o, k, def, out, to_u32); }
bool read_i32(const cJSON* o, const char* k, int32_t def, int32_t* out) { return read_int(o, k, def, out, to_i32); }

// A number key into a double: the default when absent or not a number;
// false for a number beyond the double range (1e400 parses to infinity,
// and no infinity reads back from a text).
bool read_f64(const cJSON* obj, const char* key, double def, double* out)
{
    const cJSON* v = item(obj, key);
    *out = cJSON_IsNumber(v) ? v->valuedouble : def;
    return std::isfinite(*out) || !cJSON_IsNumber(v);
}

// An unsigned 64-bit integer in C's notation: optional leading white space,
// then "0x"/"0X" and hexadecimal digits, or a leading 0 and octal digits, or
// decimal digits; nothing may follow, and no value above 2^64 - 1 is taken.
bool parse_c_u64(const char* s, uint64_t* out)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    if (!*s) return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        unsigned d;
        const char c = *s;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (d >= base) return false;
        if (__builtin_mul_overflow(v, uint64_t{base}, &v) || __builtin_add_overflow(v, uint64_t{d}, &v)) return false;
    }
    *out = v;
    return true;
}

// A generator's integer string: absent or not a string reads 0; a string
// must be a whole integer in C's notation.
bool read_c_u64(const cJSON* obj, const char* key, uint64_t* out)
{
    const char* s = word(obj, key);
    *out = 0;
    return !s || parse_c_u64(s, out);
}

// A u64 range key (the segment's spans): a number or [lo, hi], each within
// the field; the default otherwise.  False when a number is refused.
bool read_u64_range(const cJSON* obj, const char* key, uint64_t* lo, uint64_t* hi, uint32_t* ranged, uint32_t bit)
{
    *lo = 0;
    *hi = 0;
    *ranged &= ~bit;
    const cJSON* v = item(obj, key);
    if (cJSON_IsNumber(v)) return to_u64(v, lo);
    if (!cJSON_IsArray(v)) return true;  // the default
    const cJSON* a = v->child;
    const cJSON* b = a ? a->next : nullptr;
    if (!cJSON_IsNumber(a) || !cJSON_IsNumber(b) || b->next) return true;  // not a range: the default
    if (!to_u64(a, lo) || !to_u64(b, hi)) return false;
    *ranged |= bit;
    return true;
}

// A double range key of a source; false when an end is not finite.
bool read_range(const cJSON* obj, const char* key, double def, double* lo, double* hi, uint32_t* ranged, uint32_t bit)
{
    const json_range_t r = json_number_or_range(obj, key, def);
    *lo = r.lo;
    *hi = r.hi;
    if (r.ranged) *ranged |= bit;
    else *ranged &= ~bit;
    return std::isfinite(r.lo) && std::isfinite(r.hi);
}

// ---------------------------------------------------------------------------
// Reader: sequences and the frame
// ---------------------------------------------------------------------------

// A generator object into *seq (replacing it); -1 when refused.
int32_t generator_from_json(const cJSON* g, tessel_seq_t* seq)
{
    if (!cJSON_IsObject(g)) return ZK_EINVAL;
    const int kind = word_index(word(g, "kind"), TESSEL_SEQ_KIND_WORDS);
    if (kind <= 0) return ZK_EINVAL;  // missing, "literal" or another word
    tessel_seq_t q{};
    q.kind = static_cast<uint32_t>(kind);
    const cJSON* len = item(g, "len");
    if (!cJSON_IsNumber(len) || !to_u64(len, &q.len) || q.len == 0) return ZK_EINVAL;
    if (kind == TESSEL_SEQ_PN || kind == TESSEL_SEQ_GOLD) {
        if (!read_u32(g, "reg_bits", 0, &q.reg_bits) || q.reg_bits < 1 || q.reg_bits > 64) return ZK_EINVAL;
    }
    if (kind == TESSEL_SEQ_PN) {
        if (!read_c_u64(g, "poly", &q.poly) || !read_c_u64(g, "seed", &q.seed) || !read_u32(g, "lfsr", 0, &q.lfsr))
            return ZK_EINVAL;
    } else if (kind == TESSEL_SEQ_GOLD) {
        if (!read_c_u64(g, "taps_a", &q.taps_a) || !read_c_u64(g, "seed_a", &q.seed_a) ||
            !read_c_u64(g, "taps_b", &q.taps_b) || !read_c_u64(g, "seed_b", &q.seed_b))
            return ZK_EINVAL;
    }
    source_seq_clear(seq);
    *seq = q;
    return ZK_OK;
}

// A literal key (a 0/1 string) into *seq; a value that is not a string
// reads nothing.  -1 only when memory runs out.
int32_t literal_from_json(const cJSON* obj, const char* key, tessel_seq_t* seq)
{
    const char* s = word(obj, key);
    if (!s) return ZK_OK;
    uint8_t* bits;
    uint64_t n;
    if (!bits_from_01_string(s, &bits, &n)) return ZK_EINVAL;
    source_seq_adopt(seq, bits, n);
    return ZK_OK;
}

// A literal and its generator: at most one of them.
int32_t seq_from_json(const cJSON* obj, const char* litkey, const char* genkey, tessel_seq_t* seq)
{
    if (seq_gen_from_json(obj, litkey, genkey, seq) != 0) return ZK_EINVAL;
    if (item(obj, genkey)) return ZK_OK;
    return literal_from_json(obj, litkey, seq);
}

// Whether s[0 .. n) is UTF-8 (cJSON passes a file's bytes through; a name
// is the one text the reader keeps, and the writer hands it to Python).
bool valid_utf8(const char* s, size_t n)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t len;
        uint32_t cp, min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

int32_t frame_from_json(const cJSON* f, tessel_source_t* src)
{
    if (!cJSON_IsObject(f)) return ZK_EINVAL;
    const cJSON* fields = item(f, "fields");
    const cJSON* stages = item(f, "stages");
    if ((fields && !cJSON_IsArray(fields)) || (stages && !cJSON_IsArray(stages))) return ZK_EINVAL;
    auto* d = static_cast<frame_desc_t*>(std::calloc(1, sizeof(frame_desc_t)));
    if (!d) return ZK_EINVAL;
    src->frame = d;  // owned from here: every refusal below frees it with the source

    const cJSON* e = fields ? fields->child : nullptr;
    for (; e; e = e->next) {
        if (d->n_fields == TESSEL_FRAME_MAX_FIELDS || !cJSON_IsObject(e)) return ZK_EINVAL;
        frame_field_t& fl = d->fields[d->n_fields++];
        if (const char* name = word(e, "name")) {
            const size_t n = std::strlen(name);
            if (n >= TESSEL_FRAME_NAME_MAX || !valid_utf8(name, n)) return ZK_EINVAL;
            std::memcpy(fl.name, name, n + 1);
        }
        if (seq_from_json(e, "lit", "gen", &fl.seq) != 0) return ZK_EINVAL;
        if (!read_u64(e, "reps", 0, &fl.reps) || !read_u64(e, "bits", 0, &fl.derived_bits) ||
            !read_u32(e, "derived_by", 0, &fl.derived_by))
            return ZK_EINVAL;
    }
    e = stages ? stages->child : nullptr;
    for (; e; e = e->next) {
        if (d->n_stages == TESSEL_FRAME_MAX_STAGES || !cJSON_IsObject(e)) return ZK_EINVAL;
        frame_stage_t& s = d->stages[d->n_stages++];
        const cJSON* kind = item(e, "kind");
        if (cJSON_IsString(kind)) {
            const int k = word_index(kind->valuestring, TESSEL_STAGE_WORDS);
            if (k < 0) return ZK_EINVAL;
            s.kind = static_cast<uint32_t>(k);
        } else if (!cJSON_IsNumber(kind) || !to_u32(kind, &s.kind)) {
            return ZK_EINVAL;
        }
        if (!read_u32(e, "first_field", 0, &s.first_field) || !read_u32(e, "n_fields", 0, &s.n_fields) ||
            !read_u32(e, "depth", 0, &s.depth) || !read_u32(e, "unit_bits", 0, &s.unit_bits) ||
            !read_u32(e, "emit_num", 0, &s.emit_num) || !read_u32(e, "emit_den", 0, &s.emit_den))
            return ZK_EINVAL;
    }
    return ZK_OK;
}

// ---------------------------------------------------------------------------
// Reader: sources and segments
// ---------------------------------------------------------------------------

// A double rounded to float as the hardware rounds it, without converting a
// value beyond float's range: up to half a unit above the largest float it
// is that float, beyond it the infinity of its sign.
float to_float(double v)
{
    constexpr double max = std::numeric_limits<float>::max();
    constexpr double edge = 0x1.ffffffp127;  // halfway from the largest float to 2^128
    const double a = std::fabs(v);
    if (!(a > max)) return static_cast<float>(v);  // NaN included
    const float m = a < edge ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return v < 0.0 ? -m : m;
}

int32_t source_read(const cJSON* obj, tessel_source_t* s)
{
    if (!cJSON_IsObject(obj)) return ZK_EINVAL;
    const int type = word_index(word(obj, "type"), TESSEL_TYPE_WORDS);
    if (type < 0) return ZK_EINVAL;
    s->type = static_cast<uint32_t>(type);

    if (!read_range(obj, "freq", 0.0, &s->freq, &s->freq_hi, &s->ranged, TESSEL_RANGED_FREQ) ||
        !read_range(obj, "f_end", 0.0, &s->f_end, &s->f_end_hi, &s->ranged, TESSEL_RANGED_F_END))
        return ZK_EINVAL;
    if (!read_u64(obj, "span", 0, &s->span)) return ZK_EINVAL;
    if (!read_range(obj, "snr", 100.0, &s->snr, &s->snr_hi, &s->ranged, TESSEL_RANGED_SNR)) return ZK_EINVAL;
    const int mode = word_index(word(obj, "snr_mode"), TESSEL_SNR_MODE_WORDS);
    s->snr_mode = mode < 0 ? 0 : static_cast<uint32_t>(mode);
    if (!read_int(obj, "seed", uint32_t{1}, &s->seed, to_seed)) return ZK_EINVAL;
    if (!read_i32(obj, "sps", 8, &s->sps) || !read_i32(obj, "pn_length", 7, &s->pn_length)) return ZK_EINVAL;
    // pn_poly: a number, or (above 2^53, where a double drops bits) a string.
    if (const cJSON* p = item(obj, "pn_poly"); cJSON_IsString(p)) {
        if (!parse_c_u64(p->valuestring, &s->pn_poly)) return ZK_EINVAL;
    } else if (!read_u64(obj, "pn_poly", 0, &s->pn_poly)) {
        return ZK_EINVAL;
    }
    s->lfsr = is_word(obj, "lfsr", PN_LFSR_WORDS[PN_FIBONACCI]) ? 1 : 0;
    if (!read_range(obj, "level", 0.0, &s->level, &s->level_hi, &s->ranged, TESSEL_RANGED_LEVEL)) return ZK_EINVAL;
    // A shared floor's reference: the index of a source of the segment (its
    // range is checked with the segment), kept as index + 1.
    if (const cJSON* v = item(obj, "noise_ref"); cJSON_IsNumber(v)) {
        uint64_t k;
        if (!to_u64(v, &k) || k == UINT64_MAX) return ZK_EINVAL;
        s->noise_ref = k + 1;
    }
    s->background = cJSON_IsTrue(item(obj, "background")) ? 1 : 0;
    if (!read_range(obj, "doppler", 0.0, &s->doppler, &s->doppler_hi, &s->ranged, TESSEL_RANGED_DOPPLER) ||
        !read_range(obj, "doppler_rate", 0.0, &s->doppler_rate, &s->doppler_rate_hi, &s->ranged,
                    TESSEL_RANGED_DOPPLER_RATE) ||
        !read_f64(obj, "carrier_hz", 0.0, &s->carrier_hz))
        return ZK_EINVAL;
    s->doppler_lifetime = is_word(obj, "doppler_lifetime", TESSEL_DOPPLER_LIFETIME_WORDS[TESSEL_DOPPLER_PERSIST])
                              ? int32_t{TESSEL_DOPPLER_PERSIST}
                              : 0;

    if (type == TESSEL_SYNTH_BITS) {
        const int m = word_index(word(obj, "modulation"), TESSEL_BITMOD_WORDS);
        s->modulation = m < 0 ? TESSEL_BITMOD_BPSK : static_cast<uint32_t>(m);
    }

    // The payload: "payload_gen" for every type; a literal for the types
    // that read one ("pattern" for bits; "payload", else "pattern", for dsss
    // and for pn, bpsk and qpsk, whose framed payload travels as "payload").
    const bool has_payload = item(obj, "payload") != nullptr;
    const char* litkey = has_payload ? "payload" : "pattern";
    if (seq_gen_from_json(obj, litkey, "payload_gen", &s->payload) != 0) return ZK_EINVAL;
    if (!item(obj, "payload_gen")) {
        if (type == TESSEL_SYNTH_BITS) {
            if (literal_from_json(obj, "pattern", &s->payload) != 0) return ZK_EINVAL;
        } else if (type == TESSEL_SYNTH_DSSS || type == TESSEL_SYNTH_PN || type == TESSEL_SYNTH_BPSK ||
                   type == TESSEL_SYNTH_QPSK) {
            if (literal_from_json(obj, litkey, &s->payload) != 0) return ZK_EINVAL;
        }
    }

    if (!read_u32(obj, "rs_depth", 0, &s->rs_depth)) return ZK_EINVAL;
    if (const cJSON* r = item(obj, "randomise"); cJSON_IsString(r)) {
        const char* w = r->valuestring;
        s->randomise = !std::strcmp(w, "tmcoding") ? TESSEL_RANDOMISE_131071
                       : !std::strcmp(w, "legacy") ? TESSEL_RANDOMISE_255
                                                   : TESSEL_RANDOMISE_OFF;
    } else {
        s->randomise = cJSON_IsTrue(r) ? TESSEL_RANDOMISE_131071 : TESSEL_RANDOMISE_OFF;
    }
    s->attach_asm = cJSON_IsTrue(item(obj, "asm")) ? 1 : 0;
    s->convolutional = cJSON_IsTrue(item(obj, "conv")) ? 1 : 0;
    if (!read_u32(obj, "interleave", 0, &s->interleave) || !read_u32(obj, "interleave_unit", 0, &s->interleave_unit))
        return ZK_EINVAL;

    if (type == TESSEL_SYNTH_SYMBOLS) {
        const cJSON* a = item(obj, "symbols");
        uint64_t count = 0;
        if (cJSON_IsArray(a))
            for (const cJSON* e = a->child; e; e = e->next) ++count;
        const uint64_t n = count / 2;
        if (n) {
            // Bounded by the text: every item took at least two characters.
            auto* p = static_cast<cf32*>(std::malloc(static_cast<size_t>(n) * sizeof(cf32)));
            if (!p) return ZK_EINVAL;
            const cJSON* e = a->child;
            bool finite = true;
            for (uint64_t i = 0; i < n; ++i) {
                float part[2];
                for (float& x : part) {
                    const double v = cJSON_IsNumber(e) ? e->valuedouble : 0.0;
                    x = to_float(v);
                    if (!std::isfinite(x)) finite = false;  // beyond float's range: not a point a text holds
                    e = e->next;
                }
                p[i] = cf32{part[0], part[1]};
            }
            source_symbols_adopt(s, p, n);  // owned by the source: freed with it on a refusal
            if (!finite) return ZK_EINVAL;
        }
    }

    // The framing group.
    if (seq_from_json(obj, "acq_code", "acq_code_gen", &s->acq_code) != 0 ||
        seq_from_json(obj, "sync", "sync_gen", &s->sync) != 0)
        return ZK_EINVAL;
    if (!read_u64(obj, "acq_reps", 1, &s->acq_reps)) return ZK_EINVAL;
    s->crc = is_word(obj, "crc", TESSEL_CRC_WORDS[TESSEL_CRC_NONE]) ? TESSEL_CRC_NONE : TESSEL_CRC_CRC16;
    if (type == TESSEL_SYNTH_DSSS) {
        if (seq_from_json(obj, "data_code", "data_code_gen", &s->data_code) != 0) return ZK_EINVAL;
        if (!read_f64(obj, "symbol_rate", 0.0, &s->symbol_rate)) return ZK_EINVAL;
        s->dsss_code_only = is_word(obj, "data", TESSEL_DSSS_DATA_WORDS[TESSEL_DSSS_DATA_NONE]) ? 1 : 0;
    }

    if (is_word(obj, "pulse", TESSEL_PULSE_WORDS[TESSEL_PULSE_RRC])) {
        s->pulse = TESSEL_PULSE_RRC;
        if (!read_f64(obj, "rrc_beta", 0.35, &s->rrc_beta)) return ZK_EINVAL;
        if (!read_i32(obj, "rrc_span", 8, &s->rrc_span)) return ZK_EINVAL;
    }

    if (const cJSON* f = item(obj, "frame"); f && frame_from_json(f, s) != 0) return ZK_EINVAL;
    return ZK_OK;
}

// The segment's own keys.
int32_t segment_keys_read(const cJSON* obj, tessel_segment_t* g)
{
    if (!read_f64(obj, "fs", 1.0, &g->fs) ||
        !read_u64_range(obj, "num_samples", &g->num_samples, &g->num_samples_hi, &g->ranged,
                        TESSEL_RANGED_NUM_SAMPLES) ||
        !read_u64_range(obj, "off_samples", &g->off_samples, &g->off_samples_hi, &g->ranged,
                        TESSEL_RANGED_OFF_SAMPLES) ||
        !read_u64(obj, "repeats", 1, &g->repeats) ||
        !read_u64_range(obj, "delay_samples", &g->delay_samples, &g->delay_samples_hi, &g->ranged,
                        TESSEL_RANGED_DELAY_SAMPLES))
        return ZK_EINVAL;
    g->gap_noise =
        is_word(obj, "gap_noise", TESSEL_GAP_NOISE_WORDS[TESSEL_GAP_NOISE_OFF]) ? TESSEL_GAP_NOISE_OFF : TESSEL_GAP_NOISE_AUTO;
    return ZK_OK;
}

// An array of n records, zero-filled, sized against the memory that can be
// had (n comes from the text).
template <class T>
T* alloc_records(uint64_t n)
{
    zk::mem_budget b;
    b.add(n, sizeof(T));
    if (n == 0 || !b.fits() || n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(std::calloc(static_cast<size_t>(n), sizeof(T)));
}

uint64_t array_count(const cJSON* a)
{
    uint64_t n = 0;
    for (const cJSON* e = a->child; e; e = e->next) ++n;
    return n;
}

// One segment element into *g (zero on entry); -1 when refused, *g then
// released.
int32_t segment_read(const cJSON* e, tessel_segment_t* g)
{
    if (!cJSON_IsObject(e)) return ZK_EINVAL;
    const cJSON* sum = item(e, "sum");
    if (sum && item(e, "type")) return ZK_EINVAL;
    const uint64_t n = cJSON_IsArray(sum) ? array_count(sum) : 1;
    if (cJSON_IsArray(sum) && n == 0) return ZK_EINVAL;
    g->sources = alloc_records<tessel_source_t>(n);
    if (!g->sources) return ZK_EINVAL;
    g->n_sources = n;
    int32_t rc = 0;
    if (cJSON_IsArray(sum)) {
        uint64_t i = 0;
        for (const cJSON* s = sum->child; s && rc == 0; s = s->next) rc = source_from_json(s, &g->sources[i++]);
    } else {
        rc = source_from_json(e, &g->sources[0]);
    }
    if (rc == 0) rc = segment_keys_read(e, g);
    for (uint64_t i = 0; rc == 0 && i < n; ++i)
        if (g->sources[i].noise_ref > n) rc = ZK_EINVAL;  // no source of this segment
    if (rc != 0) segment_spec_release(g);
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public: writer
// ---------------------------------------------------------------------------

bool seq_gen_to_json(cJSON* obj, const char* key, const tessel_seq_t* seq)
{
    if (!obj || !seq || seq->kind == TESSEL_SEQ_LITERAL || seq->len == 0) return true;
    writer w;
    cJSON* g = w.object(obj, key);
    if (!g) return false;
    w.str(g, "kind",
          seq->kind < std::size(TESSEL_SEQ_KIND_WORDS) ? TESSEL_SEQ_KIND_WORDS[seq->kind] : TESSEL_SEQ_KIND_WORDS[0]);
    w.u64(g, "len", seq->len);
    if (seq->kind == TESSEL_SEQ_PN || seq->kind == TESSEL_SEQ_GOLD) w.u64(g, "reg_bits", seq->reg_bits);
    if (seq->kind == TESSEL_SEQ_PN) {
        w.hex(g, "poly", seq->poly);
        w.hex(g, "seed", seq->seed);
        w.u64(g, "lfsr", seq->lfsr);
    } else if (seq->kind == TESSEL_SEQ_GOLD) {
        w.hex(g, "taps_a", seq->taps_a);
        w.hex(g, "seed_a", seq->seed_a);
        w.hex(g, "taps_b", seq->taps_b);
        w.hex(g, "seed_b", seq->seed_b);
    }
    return w.ok;
}

char* tessel_spec_to_json(const tessel_segment_t* segments, uint64_t n, uint32_t repeat, uint32_t continuous,
                          uint32_t seed_advance, spec_json_fault_t* fault)
{
    if (fault) *fault = spec_json_fault_t{};
    if (!segments || n == 0) return nullptr;
    json_ptr root(cJSON_CreateObject());
    if (!root) return nullptr;
    writer w;
    cJSON* r = root.get();
    w.u64(r, "version", 1);
    w.boolean(r, "repeat", repeat != 0);
    w.boolean(r, "continuous", continuous != 0);
    if (seed_advance == TESSEL_SEED_ADVANCE_NOISE || seed_advance == TESSEL_SEED_ADVANCE_ALL)
        w.str(r, "seed_advance", TESSEL_SEED_ADVANCE_WORDS[seed_advance]);
    cJSON* segs = w.ok ? cJSON_AddArrayToObject(r, "segments") : nullptr;
    if (!segs) return nullptr;
    for (uint64_t i = 0; i < n && w.ok; ++i) {
        const tessel_segment_t& g = segments[i];
        cJSON* o = cJSON_CreateObject();
        if (!o) return nullptr;
        cJSON_AddItemToArray(segs, o);
        w.segment = i;
        w.source = 0;
        if (g.n_sources == 1 && g.sources) {
            write_source(w, o, g.sources[0], &g);
            continue;
        }
        w.num(o, "fs", g.fs);
        write_segment_keys(w, o, g);
        cJSON* sum = w.ok ? cJSON_AddArrayToObject(o, "sum") : nullptr;
        if (!sum && w.ok) return nullptr;
        for (uint64_t k = 0; g.sources && k < g.n_sources && w.ok; ++k) {
            cJSON* s = cJSON_CreateObject();
            if (!s) return nullptr;
            cJSON_AddItemToArray(sum, s);
            w.source = k;
            write_source(w, s, g.sources[k], nullptr);
        }
    }
    if (!w.ok) {
        if (fault) *fault = w.bad;
        return nullptr;
    }
    return cJSON_Print(r);
}

// ---------------------------------------------------------------------------
// Public: reader
// ---------------------------------------------------------------------------

json_range_t json_number_or_range(const cJSON* obj, const char* key, double def)
{
    json_range_t r{def, 0.0, false};
    const cJSON* v = item(obj, key);
    if (cJSON_IsNumber(v)) {
        r.lo = v->valuedouble;
    } else if (cJSON_IsArray(v)) {
        const cJSON* a = v->child;
        const cJSON* b = a ? a->next : nullptr;
        if (cJSON_IsNumber(a) && cJSON_IsNumber(b) && !b->next) r = {a->valuedouble, b->valuedouble, true};
    }
    return r;
}

bool bits_from_01_string(const char* text, uint8_t** bits, uint64_t* len)
{
    *bits = nullptr;
    *len = 0;
    if (!text) return true;
    uint64_t n = 0;
    for (const char* p = text; *p; ++p) n += (*p == '0') | (*p == '1');
    if (n == 0) return true;
    auto* b = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (!b) return false;
    uint64_t i = 0;
    for (const char* p = text; *p; ++p)
        if (*p == '0' || *p == '1') b[i++] = static_cast<uint8_t>(*p - '0');
    *bits = b;
    *len = n;
    return true;
}

int32_t seq_gen_from_json(const cJSON* obj, const char* litkey, const char* genkey, tessel_seq_t* seq)
{
    const cJSON* g = item(obj, genkey);
    if (!g) return ZK_OK;
    if (litkey && item(obj, litkey)) return ZK_EINVAL;
    return generator_from_json(g, seq);
}

int32_t source_from_json(const cJSON* obj, tessel_source_t* src)
{
    if (!src) return ZK_EINVAL;
    *src = tessel_source_t{};
    if (source_read(obj, src) == 0) return ZK_OK;
    source_specs_free(src, 1);
    *src = tessel_source_t{};
    return ZK_EINVAL;
}

void scene_json_release(scene_json_t* scene)
{
    if (!scene) return;
    for (uint64_t i = 0; scene->segments && i < scene->n_segments; ++i) segment_spec_release(&scene->segments[i]);
    std::free(scene->segments);
    *scene = scene_json_t{};
}

int32_t scene_parse_json(const char* text, scene_json_t* out)
{
    if (!out) return ZK_EINVAL;
    *out = scene_json_t{};
    if (!text) return ZK_EINVAL;
    const char* end = nullptr;
    json_ptr root(cJSON_ParseWithOpts(text, &end, 0));
    const cJSON* r = root.get();
    if (!cJSON_IsObject(r)) return ZK_EINVAL;
    number_texts texts;
    if (!texts.build(text, end, r)) return ZK_EINVAL;
    const number_texts_scope scope(&texts);
    const cJSON* segs = item(r, "segments");
    if (!cJSON_IsArray(segs)) return ZK_EINVAL;
    const uint64_t n = array_count(segs);
    if (n == 0) return ZK_EINVAL;

    scene_json_t sc{};
    sc.repeat = cJSON_IsTrue(item(r, "repeat")) ? 1 : 0;
    sc.continuous = cJSON_IsTrue(item(r, "continuous")) ? 1 : 0;
    const int adv = word_index(word(r, "seed_advance"), TESSEL_SEED_ADVANCE_WORDS);
    sc.seed_advance = adv < 0 ? uint32_t{TESSEL_SEED_ADVANCE_NONE} : static_cast<uint32_t>(adv);
    sc.segments = alloc_records<tessel_segment_t>(n);
    if (!sc.segments) return ZK_EINVAL;
    for (const cJSON* e = segs->child; e; e = e->next) {
        if (segment_read(e, &sc.segments[sc.n_segments]) != 0) {
            scene_json_release(&sc);
            return ZK_EINVAL;
        }
        ++sc.n_segments;
    }
    *out = sc;
    return ZK_OK;
}

tessel_compose_t* compose_parse_json(const char* text)
{
    scene_json_t sc;
    if (scene_parse_json(text, &sc) != 0) return nullptr;
    bool ok = true;
    for (uint64_t i = 0; ok && i < sc.n_segments; ++i)
        for (uint64_t k = 0; ok && k < sc.segments[i].n_sources; ++k)
            ok = source_validate_frame(&sc.segments[i].sources[k]) == 0;
    tessel_compose_t* c = ok ? tessel_compose_create(sc.segments, sc.n_segments, sc.repeat, sc.continuous) : nullptr;
    if (c) tessel_compose_set_seed_advance(c, sc.seed_advance);
    scene_json_release(&sc);
    return c;
}

tessel_compose_t* tessel_compose_from_json(const char* text) { return compose_parse_json(text); }

tessel_compose_t* tessel_compose_from_file(const char* path)
{
    char* text;
    uint64_t len;
    if (!scene_file_read(path, &text, &len)) return nullptr;
    tessel_compose_t* c = compose_parse_json(text);
    std::free(text);
    return c;
}

bool scene_file_read(const char* path, char** text, uint64_t* len)
{
    *text = nullptr;
    *len = 0;
    const int fd = zk::file_open_read_regular(path);
    if (fd < 0) return false;
    uint64_t size = 0;
    char* buf = nullptr;
    bool ok = zk::file_size(fd, &size) && size <= static_cast<uint64_t>(INT32_MAX);
    if (ok) {
        zk::mem_budget b;
        b.add(size + 1);
        ok = b.fits() && (buf = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1))) != nullptr;
    }
    // One octet more than the size asks: a file that grew since it was
    // measured reads long, one that shrank reads short; both are refused.
    uint64_t got = 0;
    ok = ok && zk::file_read_all(fd, buf, size + 1, &got) && got == size;
    zk::file_close(fd);
    if (!ok) {
        std::free(buf);
        return false;
    }
    buf[got] = '\0';
    *text = buf;
    *len = got;
    return true;
}
