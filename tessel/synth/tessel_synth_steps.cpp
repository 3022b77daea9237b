// Synth engine: sample generation.  Every sample is
//     out = sym * carrier + noise
// in float32, the carrier and the noise omitted when absent.  Work runs in
// blocks of TESSEL_SYNTH_BLOCK samples over stack scratch: each part (PN
// generator, oscillator, noise source, filter) runs once per block, and the
// type and shaping path are chosen once per block, each with its own loop.
// tessel_synth_step is the same code for one sample, so any mix of step and
// steps calls yields the stream of one call.  Nothing here allocates.
//
// Values the raw accessors may leave outside the engine's invariants are
// kept harmless: nsps below 1 counts as 1, a sym_pos outside [0, nsps)
// as 0, and a PN type without a PN generator gives the symbol 0.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "tessel_synth_internal.h"

using namespace tessel_synth_detail;

namespace {

constexpr uint64_t kBlock = TESSEL_SYNTH_BLOCK;
constexpr uint64_t kPrimeChunk = 64;  // outputs per priming chunk
constexpr float kQpsk = 0.70710677f;

// ---------------------------------------------------------------------------
// Symbol sources.  prepare(n) readies n symbols (the PN types draw their
// chips in one batch); next(v) yields one symbol, or false when the type has
// no data to give (the plain and FIR paths then keep the held symbol, the
// polyphase path takes 0); commit() writes the positions back.
// ---------------------------------------------------------------------------

// pn and bpsk: one chip per symbol; qpsk (Chips = 2): I then Q.
template <int Chips>
class chip_source {
public:
    chip_source(tessel_synth_t* e, uint8_t* scratch) : pn_(e->pn.get()), c_(scratch), p_(scratch) {}
    void prepare(uint64_t n)
    {
        p_ = c_;
        if (pn_ && n) pn_generate(pn_, n * Chips, c_, n * Chips);
    }
    bool next(cf32& v)
    {
        if (!pn_) {
            v = cf32{};
            return true;
        }
        if constexpr (Chips == 1) {
            v = cf32{*p_ ? -1.0f : 1.0f, 0.0f};
        } else {
            v = cf32{p_[0] ? -kQpsk : kQpsk, p_[1] ? -kQpsk : kQpsk};
        }
        p_ += Chips;
        return true;
    }
    void commit() {}

private:
    pn_t* pn_;
    uint8_t* c_;
    const uint8_t* p_;
};

// symbols: the stream, cyclically.
class stream_source {
public:
    stream_source(tessel_synth_t* e, uint8_t*) : e_(e), pos_(e->symbol_pos) {}
    void prepare(uint64_t) {}
    bool next(cf32& v)
    {
        if (e_->n_symbols == 0) return false;
        v = e_->symbols[pos_];
        if (++pos_ == e_->n_symbols) pos_ = 0;
        return true;
    }
    void commit() { e_->symbol_pos = pos_; }

private:
    tessel_synth_t* e_;
    uint64_t pos_;
};

// bits and burst dsss: the pattern mapper, read cyclically.  A group of
// `modulation` bits (first read most significant) indexes the
// constellation; with modulation 0 one octet gives amplitude 0 or 1.
class pattern_source {
public:
    pattern_source(tessel_synth_t* e, uint8_t*)
        : e_(e), pos_(e->pattern_pos), m_(e->modulation > 0 ? static_cast<uint32_t>(e->modulation) : 1u)
    {
    }
    void prepare(uint64_t) {}
    bool next(cf32& v)
    {
        const uint64_t len = e_->pattern_len;
        if (len == 0) return false;
        const uint8_t* p = e_->pattern.get();
        uint32_t g = 0;
        for (uint32_t k = 0; k < m_; ++k) {
            g = (g << 1) | (p[pos_] != 0);
            if (++pos_ == len) pos_ = 0;
        }
        v = e_->constellation[g & 7];
        return true;
    }
    void commit() { e_->pattern_pos = pos_; }

private:
    tessel_synth_t* e_;
    uint64_t pos_;
    uint32_t m_;
};

// Continuous dsss: BPSK of code chip XOR data bit, the data clock
// j = floor(chip_count / chips_per_symbol) free-running against the chips.
class cont_source {
public:
    cont_source(tessel_synth_t* e, uint8_t*)
        : e_(e), count_(e->chip_count), sym_(e->data_symbol), bit_(e->data_bit),
          idx_(e->code_len ? e->chip_count % e->code_len : 0)
    {
    }
    void prepare(uint64_t) {}
    bool next(cf32& v)
    {
        const double q = static_cast<double>(count_) / e_->chips_per_symbol;
        const uint64_t j = q < 18446744073709551616.0 ? static_cast<uint64_t>(q) : UINT64_MAX;
        if (count_ == 0 || j != sym_) {
            sym_ = j;
            bit_ = data_bit(j);
        }
        uint8_t chip = 0;
        if (e_->code_len) {
            chip = e_->code[idx_] & 1;
            if (++idx_ == e_->code_len) idx_ = 0;
        }
        ++count_;
        v = cf32{bit_ == chip ? 1.0f : -1.0f, 0.0f};
        return true;
    }
    void commit()
    {
        e_->chip_count = count_;
        e_->data_symbol = sym_;
        e_->data_bit = bit_;
    }

private:
    uint8_t data_bit(uint64_t j) const
    {
        const uint64_t F = e_->frame_symbols, W = e_->code_only_symbols;
        if (F != 0 && j % F < W) return 0;  // code-only: the data source is not consulted
        if (e_->data == TESSEL_DSSS_DATA_BITS) {
            if (e_->payload_len == 0) return 0;
            // Without a window every symbol carries data; with one, the
            // data-bearing symbols before this one.
            const uint64_t i = F != 0 ? (j % F) - W + (F - W) * (j / F) : j;
            return e_->payload[i % e_->payload_len] & 1;
        }
        if (e_->data == TESSEL_DSSS_DATA_PRBS && e_->pn) {
            uint8_t b = 0;
            pn_generate(e_->pn.get(), 1, &b, 1);
            return b & 1;
        }
        return 0;
    }

    tessel_synth_t* e_;
    uint64_t count_, sym_;
    uint8_t bit_;
    uint64_t idx_;
};

// ---------------------------------------------------------------------------
// Shaping paths: b symbol-stage samples into s.
// ---------------------------------------------------------------------------

// Symbol starts among the next b samples at position pos of an nsps clock.
inline uint64_t symbol_starts(int32_t pos, int32_t nsps, uint64_t b)
{
    const uint64_t e = pos == 0 ? 0 : static_cast<uint64_t>(nsps - pos);
    return b > e ? (b - e - 1) / static_cast<uint64_t>(nsps) + 1 : 0;
}

// Plain (hold each symbol nsps samples) and FIR (the symbol at its first
// sample, zeros between, through the filter).  in: b samples of scratch.
template <bool Fir, class Src>
void clocked_block(tessel_synth_t* e, Src& src, cf32* s, cf32* in, uint64_t b)
{
    const int32_t nsps = nsps_used(e);
    int32_t pos = e->sym_pos;
    if (pos < 0 || pos >= nsps) pos = 0;
    src.prepare(symbol_starts(pos, nsps, b));
    cf32 cur{e->cur_re, e->cur_im};
    cf32* x = Fir ? in : s;
    if (Fir) std::fill_n(x, b, cf32{});
    for (uint64_t i = 0; i < b;) {
        if (pos == 0) {
            cf32 v;
            if (src.next(v)) cur = v;
            if (Fir) x[i] = cur;
        }
        const uint64_t run = std::min(static_cast<uint64_t>(nsps - pos), b - i);
        if (!Fir) std::fill_n(x + i, run, cur);
        pos += static_cast<int32_t>(run);
        if (pos == nsps) pos = 0;
        i += run;
    }
    src.commit();
    e->sym_pos = pos;
    e->cur_re = cur.real();
    e->cur_im = cur.imag();
    if (Fir) fir_process(e->fir.get(), x, b, s);  // cannot fail: the work buffer was made with the filter
}

// k inputs from the source (0 where it has no data).
template <class Src>
void draw_inputs(Src& src, cf32* in, uint64_t k)
{
    src.prepare(k);
    for (uint64_t j = 0; j < k; ++j)
        if (!src.next(in[j])) in[j] = cf32{};
}

// Polyphase: the symbols feed the interpolator directly; the first nsps
// outputs after a new filter or a reset are thrown away.
template <class Src>
void polyphase_block(tessel_synth_t* e, Src& src, cf32* s, cf32* in, uint64_t b)
{
    resampler_t* rs = e->resampler.get();
    if (!e->primed) {
        cf32 junk[kPrimeChunk];
        for (uint64_t left = static_cast<uint64_t>(nsps_used(e)); left;) {
            const uint64_t c = std::min(left, kPrimeChunk);
            const uint64_t k = resampler_inputs_needed(rs, c);
            draw_inputs(src, in, k);
            resampler_process(rs, in, junk, c);
            left -= c;
        }
        e->primed = 1;
    }
    const uint64_t k = resampler_inputs_needed(rs, b);
    draw_inputs(src, in, k);
    resampler_process(rs, in, s, b);
    src.commit();
}

template <class Src>
void symbol_block(tessel_synth_t* e, cf32* s, cf32* in, uint8_t* chips, uint64_t b)
{
    Src src(e, chips);
    if (e->resampler)
        polyphase_block(e, src, s, in, b);
    else if (e->fir)
        clocked_block<true>(e, src, s, in, b);
    else
        clocked_block<false>(e, src, s, in, b);
}

// The symbol stage of any type: s[0 .. b).
void symbols_of(tessel_synth_t* e, cf32* s, cf32* in, uint8_t* chips, uint64_t b)
{
    switch (e->wtype) {
    case TESSEL_SYNTH_PN:
    case TESSEL_SYNTH_BPSK:
        symbol_block<chip_source<1>>(e, s, in, chips, b);
        return;
    case TESSEL_SYNTH_QPSK:
        symbol_block<chip_source<2>>(e, s, in, chips, b);
        return;
    case TESSEL_SYNTH_SYMBOLS:
        symbol_block<stream_source>(e, s, in, chips, b);
        return;
    case TESSEL_SYNTH_BITS:
        symbol_block<pattern_source>(e, s, in, chips, b);
        return;
    case TESSEL_SYNTH_DSSS:
        if (e->chips_per_symbol > 0.0)
            symbol_block<cont_source>(e, s, in, chips, b);
        else
            symbol_block<pattern_source>(e, s, in, chips, b);
        return;
    default:  // no symbol clock: the held symbol as it stands
        std::fill_n(s, b, cf32{e->cur_re, e->cur_im});
        return;
    }
}

// ---------------------------------------------------------------------------
// Carrier and mix
// ---------------------------------------------------------------------------

// b chirp phasors: sample i at frequency freq_norm + slope * min(i, span).
void chirp_block(tessel_synth_t* e, cf32* c, uint64_t b)
{
    const double two_pi = 2.0 * std::numbers::pi;
    const double f0 = e->freq_norm, slope = e->chirp_slope;
    const uint64_t span = e->chirp_span;
    double phase = e->chirp_phase;
    uint64_t index = e->chirp_index;
    for (uint64_t i = 0; i < b; ++i) {
        const float a = static_cast<float>(two_pi * phase);
        c[i] = cf32{cosf(a), sinf(a)};
        const uint64_t k = (span == 0 || index < span) ? index : span;
        const double t = (slope * static_cast<double>(k) + f0) + phase;
        phase = t - std::floor(t);
        ++index;
    }
    e->chirp_phase = phase;
    e->chirp_index = index;
}

// out = s * c + w, in place over s = out; Carrier and Noise select the
// terms.  Two samples per SSE register: re = sr*cr + (-(si*ci)) equals
// sr*cr - si*ci exactly, im = sr*ci + si*cr.
template <bool Carrier, bool Noise>
void mix(cf32* out, const cf32* c, const cf32* w, uint64_t b)
{
    float* o = reinterpret_cast<float*>(out);
    const float* cf = reinterpret_cast<const float*>(c);
    const float* wf = reinterpret_cast<const float*>(w);
    uint64_t i = 0;
    const __m128 neg_even = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    for (; i + 2 <= b; i += 2) {
        __m128 s = _mm_loadu_ps(o + 2 * i);
        if constexpr (Carrier) {
            const __m128 cv = _mm_loadu_ps(cf + 2 * i);
            const __m128 sre = _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 2, 0, 0));
            const __m128 sim = _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 1, 1));
            const __m128 csw = _mm_shuffle_ps(cv, cv, _MM_SHUFFLE(2, 3, 0, 1));
            s = _mm_add_ps(_mm_mul_ps(sre, cv), _mm_xor_ps(_mm_mul_ps(sim, csw), neg_even));
        }
        if constexpr (Noise) s = _mm_add_ps(s, _mm_loadu_ps(wf + 2 * i));
        _mm_storeu_ps(o + 2 * i, s);
    }
    for (; i < b; ++i) {
        float re = o[2 * i], im = o[2 * i + 1];
        if constexpr (Carrier) {
            const float cr = cf[2 * i], ci = cf[2 * i + 1];
            const float r = re * cr - im * ci;
            im = re * ci + im * cr;
            re = r;
        }
        if constexpr (Noise) {
            re += wf[2 * i];
            im += wf[2 * i + 1];
        }
        o[2 * i] = re;
        o[2 * i + 1] = im;
    }
}

// One block of b <= Cap samples, with the noise or (with_noise false)
// without it, the noise stream then standing still.  The scratch is sized
// by Cap, so one sample (step) does not set up a whole block's stack; the
// symbol-stage inputs also serve the priming chunks.
template <uint64_t Cap>
void block(tessel_synth_t* e, cf32* out, uint64_t b, bool with_noise = true)
{
    cf32 carrier[Cap];
    cf32 noise[Cap];
    cf32 in[std::max(Cap, kPrimeChunk)];
    uint8_t chips[2 * std::max(Cap, kPrimeChunk)];

    symbols_of(e, out, in, chips, b);

    bool has_carrier = true;
    if (e->lo)
        lo_generate(e->lo.get(), b, carrier, b);
    else if (e->wtype == TESSEL_SYNTH_CHIRP)
        chirp_block(e, carrier, b);
    else
        has_carrier = false;
    const bool has_noise = with_noise && e->awgn != nullptr;
    if (has_noise) awgn_generate(e->awgn.get(), b, noise, b);

    if (has_carrier)
        has_noise ? mix<true, true>(out, carrier, noise, b) : mix<true, false>(out, carrier, noise, b);
    else if (has_noise)
        mix<false, true>(out, carrier, noise, b);
}

}  // namespace

void tessel_synth_steps(tessel_synth_t* e, cf32* out, uint64_t n)
{
    while (n) {
        const uint64_t b = std::min(n, kBlock);
        block<kBlock>(e, out, b);
        out += b;
        n -= b;
    }
}

void tessel_synth_clean_steps(tessel_synth_t* e, cf32* out, uint64_t n)
{
    while (n) {
        const uint64_t b = std::min(n, kBlock);
        block<kBlock>(e, out, b, false);
        out += b;
        n -= b;
    }
}

cf32 tessel_synth_step(tessel_synth_t* e)
{
    cf32 v;
    block<1>(e, &v, 1);
    return v;
}

void tessel_synth_noise_steps(tessel_synth_t* e, cf32* out, uint64_t n)
{
    if (!e || !out || n == 0) return;
    if (!e->awgn) {
        std::fill_n(out, n, cf32{});
        return;
    }
    for (uint64_t done = 0; done < n;) {
        const uint64_t b = std::min(n - done, kBlock);
        awgn_generate(e->awgn.get(), b, out + done, b);
        done += b;
    }
}

void tessel_synth_add_noise(tessel_synth_t* e, cf32* out, uint64_t n)
{
    if (!e || !out || n == 0 || !e->awgn) return;
    cf32 w[kBlock];
    for (uint64_t done = 0; done < n;) {
        const uint64_t b = std::min(n - done, kBlock);
        awgn_generate(e->awgn.get(), b, w, b);
        mix<false, true>(out + done, w, w, b);  // out + w, the carrier argument unused
        done += b;
    }
}
