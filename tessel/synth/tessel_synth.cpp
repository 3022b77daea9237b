// Synth engine: creation with its parts, the SNR arithmetic, the per-type
// setters, the raw accessors, reset and destroy.  Every setter builds what
// it needs first and only then swaps it in, so a refusal changes nothing.
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <utility>

#include "clib_common.h"
#include "platform.h"
#include "tessel_frame.h"
#include "shaping.h"
#include "tessel_synth_internal.h"

using namespace tessel_synth_detail;

namespace {

// n octets of uninitialised storage, or empty when they cannot be had.
template <class T>
zk::aligned_buffer<T> uninit(uint64_t n)
{
    if (n > UINT64_MAX / sizeof(T)) return nullptr;
    return zk::aligned_buffer<T>(static_cast<T*>(zk::aligned_alloc(n * sizeof(T))));
}

// A copy of n octets reduced to 0/1 by keep(octet), or empty when the size
// does not fit or the allocation fails.
template <class Keep>
zk::aligned_buffer<uint8_t> copy_bits(const uint8_t* src, uint64_t n, Keep keep)
{
    zk::mem_budget b;
    b.add(n);
    if (!b.fits()) return nullptr;
    zk::aligned_buffer<uint8_t> p = uninit<uint8_t>(n);
    if (!p) return nullptr;
    for (uint64_t i = 0; i < n; ++i) p[i] = keep(src[i]);
    return p;
}

uint8_t bit0(uint8_t v) { return v & 1u; }

// The held symbol's real part after creation or reset: 1 for tone and chirp
// (the carrier alone), else 0.
float initial_re(uint32_t type) { return (type == TESSEL_SYNTH_TONE || type == TESSEL_SYNTH_CHIRP) ? 1.0f : 0.0f; }
uint8_t nonzero(uint8_t v) { return v != 0; }

}  // namespace

bool tessel_synth_noise_sigma(uint32_t type, double snr, int32_t snr_mode, int32_t sps, float* sigma)
{
    if (type == TESSEL_SYNTH_NOISE) {
        *sigma = 0.70710677f;  // 1/sqrt(2): unit total power
        return true;
    }
    if (!(snr < TESSEL_SYNTH_SNR_CLEAN)) return false;  // clean, or NaN
    const int32_t nsps = sps >= 2 ? sps : 1;
    int32_t mode = snr_mode;
    if (mode == TESSEL_SNR_AUTO)
        mode = (type == TESSEL_SYNTH_BPSK || type == TESSEL_SYNTH_QPSK) ? TESSEL_SNR_ESNO : TESSEL_SNR_FS;
    // The SNR arithmetic in double, the sigma arithmetic in float.
    double eff = snr;
    if (mode == TESSEL_SNR_ESNO) {
        eff = snr + std::log10(static_cast<double>(nsps)) * -10.0;
    } else if (mode == TESSEL_SNR_EBNO) {
        const double bits = type == TESSEL_SYNTH_QPSK ? 2.0 : 1.0;
        eff = snr + (std::log10(bits) - std::log10(static_cast<double>(nsps))) * 10.0;
    }
    const float x = static_cast<float>(eff) * -0.1f;
    *sigma = sqrtf(powf(10.0f, x) * 0.5f);
    return true;
}

void tessel_synth_detail::fill_constellation(tessel_synth_t* e)
{
    const uint32_t m = static_cast<uint32_t>(e->modulation);
    for (uint32_t v = 0; v < 8; ++v) e->constellation[v] = cf32{};
    if (m == 0) {
        e->constellation[1] = cf32{1.0f, 0.0f};
        return;
    }
    if (m > 3) return;  // never stored: the setters refuse it
    const double two_pi = 2.0 * std::numbers::pi;
    for (uint32_t v = 0; v < (1u << m); ++v) {
        uint32_t k = v;  // gray_decode: the index whose Gray code is v
        for (uint32_t s = v >> 1; s; s >>= 1) k ^= s;
        double theta = (static_cast<double>(k) * two_pi) / static_cast<double>(1u << m);
        if (m == 2) theta += std::numbers::pi / 4.0;
        e->constellation[v] = cf32{static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
    }
}

tessel_synth_t* tessel_synth_create(uint32_t type, double fs, double freq, double snr, int32_t snr_mode,
                                    uint32_t seed, int32_t sps, uint32_t pn_length, uint64_t pn_poly,
                                    int32_t lfsr, double f_end)
{
    auto* e = new (std::nothrow) tessel_synth_t{};
    if (!e) return nullptr;
    e->wtype = type;
    e->nsps = sps >= 2 ? sps : 1;
    e->cur_re = initial_re(type);
    e->modulation = TESSEL_BITMOD_BPSK;
    fill_constellation(e);
    if (fs != 0.0) {
        const double r = 1.0 / fs;
        e->freq_norm = freq * r;
        e->f_end_norm = f_end * r;
    }

    if (type != TESSEL_SYNTH_NOISE && type != TESSEL_SYNTH_CHIRP && freq != 0.0) {  // NaN counts as non-zero
        e->lo.reset(lo_create(e->freq_norm));
        if (!e->lo) {
            delete e;
            return nullptr;
        }
    }

    const bool needs_pn = type == TESSEL_SYNTH_PN || type == TESSEL_SYNTH_BPSK || type == TESSEL_SYNTH_QPSK;
    const bool table_length = pn_length >= 2 && pn_length <= 64;
    if (needs_pn || (type == TESSEL_SYNTH_DSSS && (pn_poly != 0 || table_length))) {
        const uint64_t poly = pn_poly ? pn_poly : tessel_mls_poly(pn_length);
        if (poly != 0) e->pn.reset(pn_create(poly, tessel_seq_seed(seed), pn_length, lfsr));
        if (!e->pn && needs_pn) {
            delete e;
            return nullptr;
        }
    }

    float sigma;
    if (tessel_synth_noise_sigma(type, snr, snr_mode, sps, &sigma)) {
        e->awgn.reset(awgn_create(seed, sigma));
        if (!e->awgn) {
            delete e;
            return nullptr;
        }
    }
    return e;
}

void tessel_synth_destroy(tessel_synth_t* e) { delete e; }  // and its parts

void tessel_synth_reset(tessel_synth_t* e)
{
    e->sym_pos = 0;
    e->cur_re = initial_re(e->wtype);
    e->cur_im = 0.0f;
    e->pattern_pos = 0;
    e->symbol_pos = 0;
    e->chirp_phase = 0.0;
    e->chirp_index = 0;
    e->chip_count = 0;
    e->data_symbol = 0;
    e->data_bit = 0;
    if (e->fir) fir_reset(e->fir.get());
    if (e->resampler) {
        resampler_reset(e->resampler.get());
        e->primed = 0;
    }
    if (e->lo) lo_reset(e->lo.get());
    if (e->awgn) awgn_reset(e->awgn.get());
    if (e->pn) pn_reset(e->pn.get());
}

bool tessel_synth_rrc_budget(const tessel_synth_t* e, uint64_t count, zk::mem_budget* b)
{
    if (!clocked(e->wtype)) return true;
    if (count == 0) return false;
    const uint64_t L = static_cast<uint64_t>(nsps_used(e));
    const uint64_t P = count / L + (count % L != 0);
    // The scaled taps, and either the phases or the FIR's taps, history and
    // the work buffer of one block.
    b->add(count, sizeof(float));
    if ((L & (L - 1)) == 0) {
        if (!resampler_layout_ok(L, P)) return false;  // L * P and the resampler's sizes fit
        b->add(L * P, 2 * sizeof(float));              // the phases, and the resampler's copy
        b->add(next_pow_two(P), 2 * sizeof(cf32));     // its ring, stored twice
    } else {
        b->add(count, 2 * sizeof(float));
        b->add(count, 2 * sizeof(cf32));
        b->add(TESSEL_SYNTH_BLOCK, sizeof(cf32));
    }
    return true;
}

int32_t tessel_synth_set_rrc(tessel_synth_t* e, const float* taps, uint64_t count)
{
    if (!clocked(e->wtype)) return ZK_OK;  // shaping serves the types with symbols
    if (!taps || count == 0) return ZK_EINVAL;
    const uint64_t L = static_cast<uint64_t>(nsps_used(e));
    const bool polyphase = (L & (L - 1)) == 0;
    const uint64_t P = count / L + (count % L != 0);
    // Everything the new filter holds, before anything is allocated.
    zk::mem_budget b;
    if (!tessel_synth_rrc_budget(e, count, &b) || !b.fits()) return ZK_EINVAL;

    zk::aligned_buffer<float> scaled = uninit<float>(count);
    if (!scaled) return ZK_EINVAL;
    const float s = static_cast<float>(std::sqrt(static_cast<double>(L)));
    for (uint64_t i = 0; i < count; ++i) scaled[i] = taps[i] * s;

    if (polyphase) {
        zk::aligned_buffer<float> phases = uninit<float>(L * P);  // L * P fits: the budget
        resampler_t* rs = nullptr;
        if (phases) {
            polyphase_split(scaled.get(), count, L, P, phases.get());
            rs = resampler_create_from_taps(L, P, phases.get(), static_cast<double>(L));
        }
        if (!rs) return ZK_EINVAL;
        e->resampler.reset(rs);
        e->fir.reset();
        e->primed = 0;
        return ZK_OK;
    }
    zk::engine_ptr<fir_t, fir_destroy> f(fir_create(scaled.get(), count));
    // Generation filters whole blocks and must never allocate: the work
    // buffer of one block is made now.
    if (!f || fir_reserve(f.get(), TESSEL_SYNTH_BLOCK) != 0) return ZK_EINVAL;
    e->fir = std::move(f);
    e->resampler.reset();
    return ZK_OK;
}

int32_t tessel_synth_set_bits(tessel_synth_t* e, const uint8_t* pattern, uint64_t len, uint32_t modulation)
{
    if (e->wtype != TESSEL_SYNTH_BITS) return ZK_OK;
    if (!pattern || len == 0 || modulation >= 4) return ZK_EINVAL;
    zk::aligned_buffer<uint8_t> p = copy_bits(pattern, len, nonzero);
    if (!p) return ZK_EINVAL;
    e->pattern = std::move(p);
    e->pattern_len = len;
    e->pattern_pos = 0;
    e->modulation = static_cast<int32_t>(modulation);
    fill_constellation(e);
    return ZK_OK;
}

int32_t tessel_synth_set_symbols(tessel_synth_t* e, const cf32* symbols, uint64_t count)
{
    if (e->wtype != TESSEL_SYNTH_SYMBOLS) return ZK_OK;
    if (!symbols || count == 0) return ZK_EINVAL;
    zk::mem_budget b;
    b.add(count, sizeof(cf32));
    if (!b.fits()) return ZK_EINVAL;
    zk::aligned_buffer<cf32> s = uninit<cf32>(count);
    if (!s) return ZK_EINVAL;
    std::memcpy(static_cast<void*>(s.get()), symbols, count * sizeof(cf32));
    e->symbols = std::move(s);
    e->n_symbols = count;
    e->symbol_pos = 0;
    return ZK_OK;
}

// Takes ownership of chips (n octets): the new burst pattern, bpsk.
static void attach_burst(tessel_synth_t* e, zk::aligned_buffer<uint8_t> chips, uint64_t n)
{
    e->pattern = std::move(chips);
    e->pattern_len = n;
    e->pattern_pos = 0;
    e->modulation = TESSEL_BITMOD_BPSK;
    fill_constellation(e);
}

int32_t tessel_synth_set_dsss_chips(tessel_synth_t* e, const uint8_t* chips, uint64_t n)
{
    if (e->wtype != TESSEL_SYNTH_DSSS) return ZK_OK;
    if (!chips || n == 0) return ZK_EINVAL;
    zk::aligned_buffer<uint8_t> p = copy_bits(chips, n, [](uint8_t v) { return v; });
    if (!p) return ZK_EINVAL;
    attach_burst(e, std::move(p), n);
    return ZK_OK;
}

int32_t tessel_synth_set_dsss(tessel_synth_t* e, const uint8_t* acq_code, uint64_t acq_len, uint64_t acq_reps,
                              const uint8_t* data_code, uint64_t data_code_len, const uint8_t* sync,
                              uint64_t sync_len, const uint8_t* payload, uint64_t payload_len, int32_t crc)
{
    if (e->wtype != TESSEL_SYNTH_DSSS) return ZK_OK;
    const uint64_t L = dsss_burst_len(acq_len, acq_reps, data_code_len, sync_len, payload_len, crc);
    if (L == 0) return ZK_EINVAL;
    zk::mem_budget b;
    b.add(L);
    if (!b.fits()) return ZK_EINVAL;
    zk::aligned_buffer<uint8_t> chips = uninit<uint8_t>(L);
    if (!chips) return ZK_EINVAL;
    if (dsss_burst_build(acq_code, acq_len, acq_reps, data_code, data_code_len, sync, sync_len, payload,
                         payload_len, crc, chips.get()) != L)
        return ZK_EINVAL;
    attach_burst(e, std::move(chips), L);
    return ZK_OK;
}

int32_t tessel_synth_set_dsss_cont(tessel_synth_t* e, const uint8_t* code, uint64_t code_len,
                                   double chips_per_symbol, uint32_t data, const uint8_t* payload,
                                   uint64_t payload_len)
{
    if (e->wtype != TESSEL_SYNTH_DSSS) return ZK_OK;
    if (data > TESSEL_DSSS_DATA_PRBS || !code || code_len == 0 || !(chips_per_symbol >= 1.0)) return ZK_EINVAL;
    const bool bits = data == TESSEL_DSSS_DATA_BITS;
    if (bits && (!payload || payload_len == 0)) return ZK_EINVAL;
    if (data == TESSEL_DSSS_DATA_PRBS && !e->pn) return ZK_EINVAL;
    zk::aligned_buffer<uint8_t> c = copy_bits(code, code_len, bit0);
    if (!c) return ZK_EINVAL;
    zk::aligned_buffer<uint8_t> p;
    if (bits) {
        p = copy_bits(payload, payload_len, bit0);
        if (!p) return ZK_EINVAL;
    }
    e->code = std::move(c);
    e->code_len = code_len;
    e->payload = std::move(p);
    e->payload_len = bits ? payload_len : 0;
    e->chips_per_symbol = chips_per_symbol;
    e->data = static_cast<int32_t>(data);
    e->modulation = TESSEL_BITMOD_BPSK;
    fill_constellation(e);
    e->chip_count = 0;
    e->data_symbol = 0;
    e->data_bit = 0;
    return ZK_OK;
}

int32_t tessel_synth_set_dsss_window(tessel_synth_t* e, uint64_t code_only_symbols, uint64_t frame_symbols)
{
    if (e->wtype != TESSEL_SYNTH_DSSS) return ZK_OK;
    if (frame_symbols != 0 && code_only_symbols > frame_symbols) return ZK_EINVAL;
    e->code_only_symbols = code_only_symbols;
    e->frame_symbols = frame_symbols;
    return ZK_OK;
}

void tessel_synth_set_chirp_span(tessel_synth_t* e, uint64_t span)
{
    if (e->wtype != TESSEL_SYNTH_CHIRP || span == 0 || e->chirp_span != 0) return;
    e->chirp_span = span;
    e->chirp_slope = (e->f_end_norm - e->freq_norm) / static_cast<double>(span);
}

void tessel_synth_reseed_noise(tessel_synth_t* e, uint32_t seed)
{
    if (e && e->awgn) awgn_reseed(e->awgn.get(), seed);
}

uint32_t tessel_synth_get_wtype(const tessel_synth_t* e) { return e->wtype; }
void tessel_synth_set_wtype(tessel_synth_t* e, uint32_t v) { e->wtype = v; }
int32_t tessel_synth_get_nsps(const tessel_synth_t* e) { return e->nsps; }
void tessel_synth_set_nsps(tessel_synth_t* e, int32_t v) { e->nsps = v; }
int32_t tessel_synth_get_sym_pos(const tessel_synth_t* e) { return e->sym_pos; }
void tessel_synth_set_sym_pos(tessel_synth_t* e, int32_t v) { e->sym_pos = v; }
float tessel_synth_get_cur_re(const tessel_synth_t* e) { return e->cur_re; }
void tessel_synth_set_cur_re(tessel_synth_t* e, float v) { e->cur_re = v; }
float tessel_synth_get_cur_im(const tessel_synth_t* e) { return e->cur_im; }
void tessel_synth_set_cur_im(tessel_synth_t* e, float v) { e->cur_im = v; }
