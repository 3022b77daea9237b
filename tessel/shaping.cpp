/*
 * Evaluates root raised cosine and raised cosine pulses, turns the former into unit-energy filter
 * taps, and holds the small symbol, noise-level and bit conversions around them. The sampled
 * pulses and the tap design share one closed form, but only the sampled ones check beta first.
 * Taps dealt out by polyphase_split have the row layout that resampler_create_from_taps reads.
 * Results go into buffers the caller has sized, with bits stored one per byte. Unusable arguments
 * yield zeros or a return of 0, depending on the function.
 */
#include "shaping.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "clib_common.h"
#include "crc16_bits.h"

namespace {

using std::numbers::pi;

// The tolerance of the pulses' special points (t = 0 and the removable
// singularities of the closed forms).
constexpr double kSingularEps = 1e-9;

// The RRC pulse with no range check on beta; the special value at
// |t| = 1/(4 beta) only for beta > 0.
double rrc_pulse(double t, double beta)
{
    const double at = std::fabs(t);
    if (at < kSingularEps) return 1.0 + beta * (4.0 / pi - 1.0);
    // Here 1 - q*q in the closed form reaches 0 along with the numerator, so the limit is returned
    // instead of 0/0. With beta = 0.25 this happens at |t| = 1.
    if (beta > 0.0 && std::fabs(at - (1.0 / beta) * 0.25) < kSingularEps) {
        const double x = pi / (4.0 * beta);
        return (beta / std::sqrt(2.0)) * ((1.0 + 2.0 / pi) * std::sin(x) + (1.0 - 2.0 / pi) * std::cos(x));
    }
    const double q = 4.0 * beta * t;
    return (std::sin(pi * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(pi * t * (1.0 + beta))) /
           (pi * t * (1.0 - q * q));
}

double rc_pulse(double t, double beta)
{
    const double at = std::fabs(t);
    if (at < kSingularEps) return 1.0;
    // The same kind of limit, at |t| = 1/(2 beta): beta = 1 gives 0.5 * sin(pi/2) = 0.5 at t =
    // 0.5.
    if (beta > 0.0 && std::fabs(at - (1.0 / beta) * 0.5) < kSingularEps)
        return (beta / 2.0) * std::sin(pi / (2.0 * beta));
    const double q = 2.0 * beta * t;
    return std::sin(pi * t) * std::cos(pi * beta * t) / (pi * t * (1.0 - q * q));
}

// True for beta in [0, 1]; false for NaN.
bool beta_in_range(double beta) { return beta >= 0.0 && beta <= 1.0; }

template <double (*Pulse)(double, double)>
void pulse_at(const double* t, uint64_t n, double* out, double beta)
{
    // An out-of-range or NaN beta still fills all n outputs, with zeros.
    if (!beta_in_range(beta)) {
        for (uint64_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    for (uint64_t i = 0; i < n; ++i) out[i] = Pulse(t[i], beta);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `width` bits of v into out, most significant first (order 0) or least
// significant first (order 1).
void put_bits(uint64_t v, unsigned width, uint32_t order, uint8_t* out)
{
    // v = 10 in 4 bits gives 1,0,1,0 in order 0 and 0,1,0,1 in order 1.
    for (unsigned k = 0; k < width; ++k) {
        const unsigned shift = order == TESSEL_BITS_MSB_FIRST ? width - 1 - k : k;
        out[k] = static_cast<uint8_t>((v >> shift) & 1);
    }
}
}  // namespace

void tessel_rrc_h(const double* t, uint64_t n, double* out, double beta) { pulse_at<rrc_pulse>(t, n, out, beta); }

void tessel_rc_h(const double* t, uint64_t n, double* out, double beta) { pulse_at<rc_pulse>(t, n, out, beta); }

uint64_t rrc_design_taps(double beta, int32_t sps, int32_t span, float* out)
{
    const int64_t count = tessel_rrc_count(sps, span);
    if (count < 1) return 0;
    const int64_t c = (count - 1) / 2;
    // Time is counted in symbols from the centre tap: with sps = 4, the tap at k = c + 4 lies at t
    // = 1.
    const double r = 1.0 / static_cast<double>(sps);
    double sum = 0.0;
    for (int64_t k = 0; k < count; ++k) {
        const double h = rrc_pulse(static_cast<double>(k - c) * r, beta);
        out[k] = static_cast<float>(h);
        sum += h * h;
    }
    // Scales the sum of squared taps to 1, up to float rounding. A zero or NaN sum leaves the taps
    // unscaled.
    const double scale = sum > 0.0 ? 1.0 / std::sqrt(sum) : 1.0;
    for (int64_t k = 0; k < count; ++k) out[k] = static_cast<float>(static_cast<double>(out[k]) * scale);
    return static_cast<uint64_t>(count);
}

void tessel_rrc_taps(double beta, int32_t sps, int32_t span, float* out)
{
    if (sps > 0 && span > 0) {
        rrc_design_taps(beta, sps, span, out);
        return;
    }
    const int64_t count = tessel_rrc_count(sps, span);
    for (int64_t k = 0; k < count; ++k) out[k] = 0.0f;
}

void polyphase_split(const float* taps, uint64_t n, uint64_t L, uint64_t T, float* out)
{
    if (L == 0 || T == 0) return;
    for (uint64_t p = 0; p < L; ++p) {
        for (uint64_t j = 0; j < T; ++j) {
            uint64_t idx;
            // Row p takes taps p, p + L, p + 2L and so on. With n = 10, L = 4, T = 3, row 1 gets
            // taps 1, 5, 9 and row 2 gets 2, 6 and a zero. An index that overflows counts as
            // outside, and taps from L*T on are dropped.
            const bool inside = zk_checked_mul_add(L, j, p, &idx) && idx < n;
            out[p * T + j] = inside ? taps[idx] : 0.0f;
        }
    }
}

void dsss_spread_core(const cf32* syms, uint64_t n, const uint8_t* code, uint64_t sf, cf32* out)
{
    // Each symbol becomes sf chips and restarts the code at chip 0; code 0,1,1 turns s into s, -s,
    // -s.
    for (uint64_t i = 0; i < n; ++i) {
        const cf32 s = syms[i];
        const cf32 ns = -s;  // both parts negated: a zero becomes -0
        cf32* o = out + i * sf;
        for (uint64_t j = 0; j < sf; ++j) o[j] = (code[j] & 1) ? ns : s;
    }
}

void tessel_dsss_spread(const cf32* syms, uint64_t n, const uint8_t* code, uint64_t code_len, int32_t sf,
                        cf32* out)
{
    // A longer code is cut to its first sf chips; a shorter one gives n*sf zeros, and sf <= 0
    // writes nothing.
    if (sf > 0 && code_len >= static_cast<uint64_t>(sf)) {
        dsss_spread_core(syms, n, code, static_cast<uint64_t>(sf), out);
        return;
    }
    if (sf <= 0) return;
    const uint64_t total = n * static_cast<uint64_t>(sf);
    for (uint64_t i = 0; i < total; ++i) out[i] = cf32(0.0f, 0.0f);
}

void tessel_bpsk_map(const uint8_t* bits, uint64_t n, cf32* out)
{
    for (uint64_t i = 0; i < n; ++i) out[i] = cf32((bits[i] & 1) ? -1.0f : 1.0f, 0.0f);
}

void tessel_qpsk_map(const uint8_t* syms, uint64_t n, cf32* out)
{
    // About 1/sqrt(2), so each point has unit power. Bit 0 sets the sign of the real part, bit 1
    // that of the imaginary part: symbol 2 maps to (a, -a).
    constexpr float a = 0.70710677f;
    for (uint64_t i = 0; i < n; ++i) out[i] = cf32((syms[i] & 1) ? -a : a, (syms[i] & 2) ? -a : a);
}

float tessel_ebno_to_snr_db(float ebno_db, int32_t bits_per_symbol, float samples_per_symbol)
{
    // 2 bits over 4 samples give d = -0.301, so the result lies about 3.01 dB below ebno_db.
    const float d = log10f(static_cast<float>(bits_per_symbol)) - log10f(samples_per_symbol);
    return ebno_db + 10.0f * d;
}

float tessel_awgn_amplitude(float snr_db, float signal_power)
{
    const float lin = powf(10.0f, snr_db * 0.1f);
    // The 2 splits the noise power signal_power/lin evenly between real and imaginary parts: 10 dB
    // at power 1 gives sqrt(0.05), about 0.224.
    return sqrtf(signal_power / (2.0f * lin));
}

uint16_t tessel_crc16_bits(const uint8_t* bits, uint64_t n) { return zk::crc16_bits(bits, n); }

uint32_t int_to_bin(uint64_t value, uint32_t bits, uint8_t* out, uint64_t cap, uint32_t order)
{
    if (bits < 1 || bits > 64 || !out || order > 1 || cap < bits) return 0;
    put_bits(value, bits, TESSEL_BITS_MSB_FIRST, out);
    // Reverses each group of 8 from the front, the last possibly shorter: 0xABC in 12 bits goes
    // from 10101011 1100 to 11010101 0011.
    if (order == TESSEL_BITS_OCTET_LSB) {
        for (uint32_t s = 0; s < bits; s += 8) {
            const uint32_t len = bits - s < 8 ? bits - s : 8;
            for (uint32_t a = s, b = s + len - 1; a < b; ++a, --b) {
                const uint8_t tmp = out[a];
                out[a] = out[b];
                out[b] = tmp;
            }
        }
    }
    return bits;
}

uint64_t hex_to_bin(const char* text, uint8_t* out, uint64_t cap, uint32_t order)
{
    if (order > 1 || !text || !out) return 0;
    const uint64_t digits = std::strlen(text);
    uint64_t nbits;
    if (digits == 0 || !zk_checked_mul(digits, 4, &nbits) || cap < nbits) return 0;
    // Checking every digit before writing leaves out untouched on refusal and keeps -1 out of the
    // shifts below. A "0x" prefix is refused too.
    for (uint64_t i = 0; i < digits; ++i)
        if (hex_value(text[i]) < 0) return 0;
    uint64_t o = 0;
    uint64_t i = 0;
    for (; i + 2 <= digits; i += 2, o += 8) {
        const uint64_t octet = static_cast<uint64_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
        put_bits(octet, 8, order, out + o);
    }
    // An odd last digit forms a group of 4 bits, reversed on its own in order 1: a final 3 gives
    // 1,1,0,0.
    if (i < digits) put_bits(static_cast<uint64_t>(hex_value(text[i])), 4, order, out + o);
    return nbits;
}
