#include "doppler_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

constexpr double kPpm = 1e-6;
// Input times are held within 0 .. 2^62 inputs, exact as doubles and far
// beyond any stream.
constexpr double kLastInputTime = 0x1p62;

// f(t) = 1 + (doppler + doppler_rate*t)*1e-6: inputs per output at t.
double clock_factor(const doppler_channel_t* ch, double t)
{
    return 1.0 + (ch->doppler + ch->doppler_rate * t) * kPpm;
}

// Multiplies out[0 .. n-1] by exp(j*2*pi*phi(k)) with phi the carrier
// phase in cycles at output time (k0 + k)/fs, the integral of
// carrier_hz*(doppler + doppler_rate*t)*1e-6.  The angle is reduced in
// double and turned in float.
void rotate(const doppler_channel_t* ch, uint64_t k0, cf32* out, uint64_t n)
{
    const double c = ch->carrier_hz * kPpm;
    const double d = ch->doppler;
    const double half_rate = 0.5 * ch->doppler_rate;
    const double fs = ch->fs;
    for (uint64_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k0 + k) / fs;
        const double phi = c * t * (d + half_rate * t);
        const float angle = static_cast<float>((phi - std::floor(phi)) * (2.0 * std::numbers::pi));
        float s, co;
        ::sincosf(angle, &s, &co);
        const float re = out[k].real(), im = out[k].imag();
        out[k] = cf32(re * co - im * s, im * co + re * s);
    }
}

// Inputs per output of the push at clock f: f itself, within the push's
// clamp of at most 10^6 (its smallest ratio), which also takes a clock at
// or below zero, or NaN.
double push_step(double f)
{
    constexpr double kLongest = 1.0 / RESAMPLER_KS_MIN_RATIO;
    return f > 0.0 ? std::fmin(f, kLongest) : kLongest;
}

double input_time(double t)
{
    return t >= 0.0 ? std::fmin(t, kLastInputTime) : 0.0;  // NaN: 0
}

// The inputs n outputs take from input time a: the solution of
// dt/dk = f(t) with f linear in t, f(t) = f(a) + beta (t - a), which is
// f(a) (e^(beta n) - 1) / beta (n f(a) for a constant clock).  A clock at
// or below zero takes the push's clamp for every output.
double inputs_of_outputs(const doppler_channel_t* ch, double a, uint64_t n)
{
    const double fa = clock_factor(ch, a / ch->fs);
    const double k = static_cast<double>(n);
    const double beta = ch->doppler_rate * kPpm / ch->fs;
    if (!(fa > 0.0) || beta == 0.0) return input_time(k * push_step(fa));
    return input_time(fa * std::expm1(beta * k) / beta);
}

}  // namespace

doppler_channel_t* doppler_channel_create(double fs, double carrier_hz, double doppler, double doppler_rate)
{
    const double f0 = 1.0 + doppler * kPpm;
    if (!(fs > 0.0) || !(f0 > 0.0)) return nullptr;
    // Fixed sizes: a failure here is the machine's, not the caller's.
    auto* ch = static_cast<doppler_channel_t*>(std::calloc(1, sizeof(doppler_channel_t)));
    if (!ch) std::abort();
    ch->fs = fs;
    ch->carrier_hz = carrier_hz;
    ch->doppler = doppler;
    ch->doppler_rate = doppler_rate;
    ch->block = DOPPLER_CHANNEL_BLOCK;
    ch->resampler = resampler_create_kaiser_sinc(1.0 / f0);
    ch->warp = static_cast<double*>(std::malloc(DOPPLER_CHANNEL_BLOCK * sizeof(double)));
    if (!ch->resampler || !ch->warp) std::abort();
    ch->running = 0;  // resting at time 0: the first process resumes it
    ch->rest_at = 0.0;
    ch->idle = 0;
    return ch;
}

void doppler_channel_destroy(doppler_channel_t* ch)
{
    if (!ch) return;
    resampler_destroy(ch->resampler);
    std::free(ch->warp);
    std::free(ch);
}

uint64_t doppler_channel_max_out(const doppler_channel_t* ch)
{
    const double t0 = static_cast<double>(ch->consumed) / ch->fs;
    const double t1 = t0 + static_cast<double>(DOPPLER_CHANNEL_BLOCK) / ch->fs;
    // fmin/fmax: a NaN end counts as the other one, both NaN as the worst
    // case, so the quotient stays within 65536 * 10^6.
    const double f = std::fmax(kPpm, std::fmin(clock_factor(ch, t0), clock_factor(ch, t1)));
    return static_cast<uint64_t>(std::floor(static_cast<double>(DOPPLER_CHANNEL_BLOCK) / f)) + 2;
}

uint64_t doppler_channel_capacity(const doppler_channel_t* ch)
{
    return std::min(doppler_channel_max_out(ch), DOPPLER_CHANNEL_MAX_CAPACITY);
}

uint64_t doppler_channel_block_inputs(const doppler_channel_t* ch, uint64_t capacity)
{
    const unsigned __int128 scaled = static_cast<unsigned __int128>(capacity) * DOPPLER_CHANNEL_BLOCK;
    const unsigned __int128 m = scaled / doppler_channel_max_out(ch);  // max_out >= 2
    return m < 1 ? 1 : m > DOPPLER_CHANNEL_MAX_BLOCK_INPUTS ? DOPPLER_CHANNEL_MAX_BLOCK_INPUTS
                                                            : static_cast<uint64_t>(m);
}

uint64_t doppler_channel_inputs_for(const doppler_channel_t* ch, uint64_t wanted)
{
    // j inputs yield at most floor(j / step) + 1 outputs, step the smallest
    // step min(f, 10^6) of the push over them (f linear in t: its smaller
    // end); the push's rounding of the step stays far inside the 2^-10
    // margin while f is at least 2^-12, and one more output is allowed for.
    constexpr double kSlowest = 0x1p-12, kMargin = 1.0 + 0x1p-10;
    // Inputs still due before the next output (a resume's lead) write
    // nothing: that many more may be fed.  Backlog inputs take their turns
    // without being fed.
    const resampler_t* rs = ch->resampler;
    const uint64_t due = ch->running && rs->var_advance > rs->var_pending ? rs->var_advance - rs->var_pending
                         : ch->running                                    ? 0
                                                                          : DOPPLER_CHANNEL_LEAD;
    if (wanted <= 3) return std::min<uint64_t>(1 + due, DOPPLER_CHANNEL_MAX_BLOCK_INPUTS);
    const double t0 = static_cast<double>(ch->consumed) / ch->fs;
    const double t1 = t0 + static_cast<double>(DOPPLER_CHANNEL_MAX_BLOCK_INPUTS) / ch->fs;
    const double f0 = clock_factor(ch, t0), f1 = clock_factor(ch, t1);
    if (!(f0 >= kSlowest) || !(f1 >= kSlowest)) return 1;
    const double step = std::min(std::min(f0, f1), 1.0 / RESAMPLER_KS_MIN_RATIO);
    // 1 + the largest j with j / step * kMargin + 2 <= wanted - 1, and the
    // inputs due.
    const double j = std::floor(static_cast<double>(wanted - 3) * step / kMargin) + static_cast<double>(due);
    return j >= static_cast<double>(DOPPLER_CHANNEL_MAX_BLOCK_INPUTS - 1) ? DOPPLER_CHANNEL_MAX_BLOCK_INPUTS
                                                                         : 1 + static_cast<uint64_t>(j);
}

uint64_t doppler_channel_process(doppler_channel_t* ch, const cf32* in, uint64_t n, cf32* out, uint64_t capacity)
{
    if (n == 0 || capacity == 0) return 0;
    doppler_channel_resume(ch);
    // The resampler's rate is 1/f(0); each input adds the offset that
    // brings it to 1/f(t) at its own input time.
    const double d = ch->doppler, rate = ch->doppler_rate, fs = ch->fs;
    const double base = 1.0 / (1.0 + d * kPpm);
    double* warp = ch->warp;
    const bool turn = ch->carrier_hz != 0.0 && !(d == 0.0 && rate == 0.0);
    uint64_t written = 0;
    while (n > 0 && written < capacity) {
        const uint64_t m = std::min(ch->block, n);
        const uint64_t c0 = ch->consumed;
        for (uint64_t i = 0; i < m; ++i)
            warp[i] = 1.0 / (1.0 + (d + rate * static_cast<double>(c0 + i) / fs) * kPpm) - base;
        const uint64_t w = resampler_process_varrate(ch->resampler, in, warp, m, out + written, capacity - written);
        // Turned block by block while the outputs are still in cache; output
        // k of the call stands at output time produced + k.
        if (turn) rotate(ch, ch->produced + written, out + written, w);
        written += w;
        ch->consumed += m;
        in += m;
        n -= m;
    }
    ch->produced += written;
    return written;
}

void doppler_channel_pause(doppler_channel_t* ch, uint64_t dropped)
{
    if (!ch->running) return;
    const resampler_t* rs = ch->resampler;
    // The next output is written once var_advance more inputs have taken
    // their turn (the backlog's first), so from a newest input at
    // consumed - 1 - var_pending + var_advance; it interpolates var_phase
    // of an input past the bank's centre, 9.5 inputs behind the newest.
    const double newest = static_cast<double>(ch->consumed) - 1.0 - static_cast<double>(rs->var_pending) +
                          static_cast<double>(rs->var_advance);
    const double next = newest - 0.5 * static_cast<double>(RESAMPLER_KS_TAPS) + rs->var_phase * 0x1p-32;
    if (dropped > ch->produced) dropped = ch->produced;
    const double step = push_step(clock_factor(ch, static_cast<double>(ch->consumed) / ch->fs));
    ch->rest_at = input_time(next - static_cast<double>(dropped) * step);
    ch->produced -= dropped;
    ch->idle = 0;
    ch->running = 0;
}

void doppler_channel_skip(doppler_channel_t* ch, uint64_t n)
{
    doppler_channel_pause(ch, 0);
    ch->produced = ch->produced + n >= ch->produced ? ch->produced + n : UINT64_MAX;
    ch->idle = ch->idle + n >= ch->idle ? ch->idle + n : UINT64_MAX;
}

void doppler_channel_resume(doppler_channel_t* ch)
{
    if (ch->running) return;
    const double t = input_time(ch->rest_at + inputs_of_outputs(ch, ch->rest_at, ch->idle));
    ch->consumed = static_cast<uint64_t>(std::llround(t));
    // Empty, and DOPPLER_CHANNEL_LEAD inputs due before the first output,
    // which takes the identity row (half an input period): the bank's
    // centre then stands on the first input.
    resampler_reset(ch->resampler);
    ch->resampler->var_phase = uint32_t{1} << 31;
    ch->resampler->var_advance = DOPPLER_CHANNEL_LEAD;
    ch->idle = 0;
    ch->running = 1;
}
