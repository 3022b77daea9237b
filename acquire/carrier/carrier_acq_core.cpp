#include "carrier_acq_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

#include "blob_io.h"
#include "detstats.h"

namespace {

constexpr char kMagic[4] = {'C', 'A', 'Q', 'R'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kFixedBytes = 72;  // header + seven 8-byte fields
constexpr int32_t kLookCap = 100000;

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }
bool open_unit(double v) { return v > 0.0 && v < 1.0; }  // false for NaN

// sinc^2 of rectangular symbol pulses: t[j] = (sin(pi b u) / (pi b u))^2,
// u = j - nfft/2, b = fs / (Rs nfft); 1 where b u = 0.
void default_template(float* t, uint64_t nfft, double fs, double rs)
{
    const double b = fs / (rs * static_cast<double>(nfft));
    const double half = static_cast<double>(nfft / 2);
    for (uint64_t j = 0; j < nfft; ++j) {
        const double bu = b * (static_cast<double>(j) - half);
        if (bu == 0.0) {
            t[j] = 1.0f;
        } else {
            const double s = std::sin(std::numbers::pi * bu) / (std::numbers::pi * bu);
            t[j] = static_cast<float>(s * s);
        }
    }
}

void fold_block(carrier_acq_t* c, const cf32* block)
{
    psd_push(c->psd.get(), block, c->n_fft);
    c->n_blocks += 1;
    if (!c->sequential && c->n_blocks != c->dwell_target) return;

    const uint64_t nfft = c->nfft;
    if (psd_read(c->psd.get(), c->spectrum.get(), nfft) == 0) return;
    for (uint64_t j = 0; j < nfft; ++j) c->pairs[j] = cf32(c->spectrum[j], 0.0f);

    det_set_threshold(c->det.get(), static_cast<float>(carrier_acq_ratio_threshold(c)));
    det_hit_t hit;
    if (det_push(c->det.get(), c->pairs.get(), nfft, &hit, 1) == 0) return;

    // Parabolic vertex through the real parts of the correlation around the
    // peak lag d.
    const uint64_t d = hit.peak_bin;
    const cf32* corr = c->det->correlation.get();
    const float f = corr[(d + nfft - 1) % nfft].real();
    const float g = corr[d].real();
    const float h = corr[(d + 1) % nfft].real();
    const float m = (f - 2.0f * g) + h;
    const double delta = m != 0.0f ? 0.5 * static_cast<double>(f - h) / static_cast<double>(m) : 0.0;
    // Positions above nfft/2 are negative offsets; exactly nfft/2 stays
    // positive.
    double b = static_cast<double>(d) + delta;
    if (b > static_cast<double>(nfft / 2)) b -= static_cast<double>(nfft);
    c->residual_hz = (b * c->sample_rate) / static_cast<double>(nfft);
    c->ready = true;
}

}  // namespace

double carrier_acq_ratio_threshold(const carrier_acq_t* c)
{
    return 1.0 + (std::sqrt(c->S2 / static_cast<double>(c->n_blocks)) * (det_eta(c->pfa) * 7.9)) / c->S1;
}

carrier_acq_t* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz, double resolution_hz,
                                  uint64_t zero_pad, uint32_t window, float beta, const float* tmpl,
                                  uint64_t tmpl_len, double pfa, double pd, double design_snr, bool sequential,
                                  uint64_t max_n_blocks)
{
    if (!(design_snr >= 0.0) || !open_unit(pd) || !open_unit(pfa) || !positive_finite(sample_rate_hz) ||
        !positive_finite(symbol_rate_hz) || zero_pad == 0)
        return nullptr;
    const double resolution = resolution_hz > 0.0 ? resolution_hz : 0.1 * symbol_rate_hz;
    // The ratio is checked before it is rounded to an integer: a NaN, an
    // infinity or a value beyond the cap has no integer to become.
    const double ratio = sample_rate_hz / resolution;
    if (!(ratio <= static_cast<double>(CARRIER_ACQ_MAX_BLOCK))) return nullptr;
    const uint64_t n_fft = std::max<uint64_t>(2, static_cast<uint64_t>(std::llround(ratio)));
    // Every part, the spectrum estimator and the detector included, is
    // sized before the first allocation: each alone could fit while
    // together they are more than the machine could hold.
    uint64_t bins;
    if (!psd_nfft(n_fft, zero_pad, &bins)) return nullptr;
    zk::mem_budget budget;
    psd_budget(budget, n_fft, bins);
    det_budget(budget, bins, 0, bins - 1);
    budget.add(bins, sizeof(float) + sizeof(cf32));  // spectrum, pairs
    budget.add(n_fft, sizeof(cf32));                  // partial block
    if (!budget.fits()) return nullptr;

    auto* c = new (std::nothrow) carrier_acq_t{};
    if (!c) return nullptr;
    c->sample_rate = sample_rate_hz;
    c->pfa = pfa;
    c->sequential = sequential;
    c->n_fft = n_fft;
    c->psd.reset(psd_create(n_fft, sample_rate_hz, window, beta, zero_pad, ACC_TRACE_MEAN, 0.1));
    if (!c->psd) {
        delete c;
        return nullptr;
    }
    const uint64_t nfft = c->psd->nfft;
    c->nfft = nfft;
    if (tmpl_len != 0 && (tmpl == nullptr || tmpl_len != nfft)) {
        delete c;
        return nullptr;
    }
    c->spectrum = zk::aligned_zeroed<float>(nfft);
    c->pairs = zk::aligned_zeroed<cf32>(nfft);
    // Zeroed so that blobs are byte-for-byte reproducible past the fill.
    c->partial = zk::aligned_zeroed<cf32>(n_fft);
    if (!c->spectrum || !c->pairs || !c->partial) {
        delete c;
        return nullptr;
    }
    // The template goes through `spectrum` on its way into the pairs.
    float* t = c->spectrum.get();
    if (tmpl_len != 0)
        std::memcpy(t, tmpl, nfft * sizeof(float));
    else
        default_template(t, nfft, sample_rate_hz, symbol_rate_hz);
    double s1 = 0.0, s2 = 0.0;
    for (uint64_t j = 0; j < nfft; ++j) {
        const double v = static_cast<double>(t[j]);
        s1 += v;
        s2 += v * v;
        c->pairs[j] = cf32(t[j], 0.0f);
    }
    c->S1 = s1;
    c->S2 = s2;
    c->det.reset(det_create(c->pairs.get(), nfft, 1, 0, nfft - 1, DET_NOISE_MEDIAN, 0.0f));
    if (!c->det) {
        delete c;
        return nullptr;
    }
    const int32_t looks = det_n_noncoh(design_snr, static_cast<int32_t>(n_fft), pd, pfa, kLookCap);
    c->dwell_target = looks > 0 ? static_cast<uint64_t>(looks) : static_cast<uint64_t>(kLookCap);
    c->max_n_blocks = max_n_blocks == 0 ? 1 : max_n_blocks;
    return c;
}

void carrier_acq_destroy(carrier_acq_t* c) { delete c; }  // and its parts

void carrier_acq_reset(carrier_acq_t* c)
{
    psd_reset(c->psd.get());
    det_reset(c->det.get());
    c->fill = 0;
    c->ready = false;
    c->residual_hz = 0.0;
    c->n_blocks = 0;
}

void carrier_acq_steps(carrier_acq_t* c, const cf32* x, uint64_t count)
{
    if (c->ready) return;
    const uint64_t limit = c->sequential ? c->max_n_blocks : c->dwell_target;
    if (c->n_blocks >= limit) return;
    const uint64_t n_fft = c->n_fft;

    if (c->fill > 0) {
        const uint64_t take = std::min(count, n_fft - c->fill);
        std::memcpy(static_cast<void*>(c->partial.get() + c->fill), x, take * sizeof(cf32));
        c->fill += take;
        x += take;
        count -= take;
        if (c->fill < n_fft) return;  // input used up inside the held block
        fold_block(c, c->partial.get());
        c->fill = 0;
        if (c->ready) return;
    }
    while (c->n_blocks < limit) {
        if (count < n_fft) {
            if (count > 0) {
                std::memcpy(static_cast<void*>(c->partial.get()), x, count * sizeof(cf32));
                c->fill = count;
            }
            return;
        }
        fold_block(c, x);
        x += n_fft;
        count -= n_fft;
        if (c->ready) return;
    }
}

uint64_t carrier_acq_state_bytes(const carrier_acq_t* c)
{
    return psd_state_bytes(c->psd.get()) + det_state_bytes(c->det.get()) + 8 * c->n_fft + kFixedBytes;
}

void carrier_acq_get_state(const carrier_acq_t* c, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, carrier_acq_state_bytes(c));
    w.put<uint64_t>(c->nfft);
    w.put<uint64_t>(c->dwell_target);
    w.put<uint64_t>(c->max_n_blocks);
    w.put<uint64_t>(c->n_blocks);
    w.put<uint8_t>(c->ready ? 1 : 0);
    w.zeros(7);
    w.put<double>(c->residual_hz);
    w.put<uint64_t>(c->fill);
    psd_get_state(c->psd.get(), w.nested(psd_state_bytes(c->psd.get())));
    det_get_state(c->det.get(), w.nested(det_state_bytes(c->det.get())));
    // Entries from the fill on carry no meaning: written as zeros, so equal
    // states give equal blobs however the input was split.
    w.bytes(c->partial.get(), c->fill * sizeof(cf32));
    w.zeros((c->n_fft - c->fill) * sizeof(cf32));
}

int carrier_acq_set_state(carrier_acq_t* c, const void* blob)
{
    const uint64_t P = psd_state_bytes(c->psd.get());
    const uint64_t D = det_state_bytes(c->det.get());
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, carrier_acq_state_bytes(c))) return ZK_EBLOB;
    const uint64_t nfft = r.get<uint64_t>();
    const uint64_t dwell = r.get<uint64_t>();
    const uint64_t max_blocks = r.get<uint64_t>();
    const uint64_t n_blocks = r.get<uint64_t>();
    const bool ready = r.get<uint8_t>() != 0;
    r.skip(7);
    const double residual = r.get<double>();
    const uint64_t fill = r.get<uint64_t>();
    if (nfft != c->nfft || dwell != c->dwell_target || max_blocks != c->max_n_blocks || fill > c->n_fft)
        return ZK_EBLOB;
    const void* psd_blob = r.nested(P);
    const void* det_blob = r.nested(D);
    // The detector's own header and fill are checked before the PSD part is
    // written, so only its correlator can still refuse after that.  The
    // carrier pushes whole spectra, so its detector's ring is always empty
    // between calls: a blob with a partial spectrum buffered there would
    // correlate every later spectrum shifted.
    if (!det_state_check(c->det.get(), det_blob) || det_state_fill(c->det.get(), det_blob) != 0) return ZK_EBLOB;
    if (psd_set_state(c->psd.get(), psd_blob) != 0) return ZK_EBLOB;
    if (det_set_state(c->det.get(), det_blob) != 0) return ZK_EBLOB;
    r.bytes(c->partial.get(), c->n_fft * sizeof(cf32));
    c->n_blocks = n_blocks;
    c->ready = ready;
    c->residual_hz = residual;
    c->fill = fill;
    return ZK_OK;
}
