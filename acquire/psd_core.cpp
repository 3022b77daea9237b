/*
 * Turns blocks of samples into a running power spectrum with buffers allocated once, at creation.
 * A push carries each block through windowing, transform and squared magnitude into the trace, the
 * one part that accumulates from block to block. Reset, read and the state calls therefore work on
 * the trace alone. The work buffers belong to the estimator and are overwritten by each block, so
 * pushes to one estimator must not overlap.
 */
#include "psd_core.h"

#include <cmath>
#include <new>

#include "blob_io.h"
#include "window.h"

namespace {
constexpr char kMagic[4] = {'P', 'S', 'D', ' '};
constexpr uint16_t kVersion = 1;
}  // namespace

bool psd_nfft(uint64_t n_fft, uint64_t zero_pad, uint64_t* nfft)
{
    uint64_t padded;
    // The limit is itself a power of two, so rounding up cannot pass it: 1000 samples padded by 3
    // give 3000, then 4096. On refusal nfft is left unwritten.
    if (!zk_checked_mul(n_fft, zero_pad > 1 ? zero_pad : 1, &padded) || padded > PSD_MAX_NFFT) return false;
    *nfft = next_pow_two(padded);
    return true;
}

// Mirrors the allocations in psd_create: a buffer added there needs its line here, or the fit
// check judges too small a total.
void psd_budget(zk::mem_budget& b, uint64_t n_fft, uint64_t nfft)
{
    b.add(n_fft, sizeof(float));  // window
    b.add(nfft, 2 * sizeof(cf32));  // windowed, spectrum
    b.add(nfft, sizeof(float));  // power
    fft_budget(b, nfft);
    acc_trace_budget(b, nfft);
}

psd_t* psd_create(uint64_t n_fft, double fs, uint32_t window, float beta, uint64_t zero_pad, uint32_t mode,
                  double alpha)
{
    // Written as !(fs > 0.0) so that NaN is refused too. fs is only checked, not stored.
    if (mode > ACC_TRACE_MINHOLD || n_fft < 2 || !(fs > 0.0) || !std::isfinite(fs) ||
        window > WINDOW_BLACKMAN_HARRIS)
        return nullptr;
    uint64_t nfft, bytes;
    // The byte count itself is not used; the multiplication is there to catch overflow.
    if (!psd_nfft(n_fft, zero_pad, &nfft) || !zk_checked_mul(nfft, sizeof(cf32), &bytes)) return nullptr;
    zk::mem_budget budget;
    psd_budget(budget, n_fft, nfft);
    if (!budget.fits()) return nullptr;

    auto* p = new (std::nothrow) psd_t{};
    if (!p) return nullptr;
    p->n_fft = n_fft;
    p->nfft = nfft;
    // Every part is made before the window is computed, so a request too
    // large to serve fails before that work.
    p->window = zk::aligned_zeroed<float>(n_fft);
    p->windowed = zk::aligned_zeroed<cf32>(nfft);
    p->spectrum = zk::aligned_zeroed<cf32>(nfft);
    p->power = zk::aligned_zeroed<float>(nfft);
    if (p->window && p->windowed && p->spectrum && p->power) {
        p->fft.reset(fft_create(nfft, -1));
        if (p->fft) p->trace.reset(acc_trace_create(nfft, mode, alpha));
    }
    // The trace is made last and only if all else succeeded, so this one test covers every earlier
    // failure.
    if (!p->trace) {
        delete p;
        return nullptr;
    }
    switch (window) {
    case WINDOW_HANN: window_hann(p->window.get(), n_fft); break;
    case WINDOW_KAISER: window_kaiser(p->window.get(), n_fft, beta); break;
    default: window_blackman_harris(p->window.get(), n_fft); break;
    }
    double s1 = 0.0;
    for (uint64_t j = 0; j < n_fft; ++j) s1 += static_cast<double>(p->window[j]);
    p->S1 = s1;
    // A window that sums to zero (Hann of length 2) or to NaN would turn
    // every read into NaN: such an estimator could never be used.
    if (!(s1 > 0.0) || !std::isfinite(s1)) {
        delete p;
        return nullptr;
    }
    return p;
}

void psd_destroy(psd_t* p) { delete p; }  // and its parts

void psd_reset(psd_t* p) { acc_trace_reset(p->trace.get()); }

void psd_push(psd_t* p, const cf32* x, uint64_t count)
{
    const uint64_t n_fft = p->n_fft, nfft = p->nfft, half = nfft / 2;
    const float* w = p->window.get();
    float* wb = reinterpret_cast<float*>(p->windowed.get());
    const float* s = reinterpret_cast<const float*>(p->spectrum.get());
    float* pw = p->power.get();
    // With n_fft = 1000, a count of 2500 folds two blocks; the last 500 samples are not kept for
    // the next call.
    for (uint64_t b = 0; b < count / n_fft; ++b) {
        // Part by part, so the loop vectorises; windowed[n_fft..] stays 0.
        const float* xb = reinterpret_cast<const float*>(x + b * n_fft);
        for (uint64_t j = 0; j < n_fft; ++j) {
            wb[2 * j] = w[j] * xb[2 * j];
            wb[2 * j + 1] = w[j] * xb[2 * j + 1];
        }
        // The output goes to a separate buffer because an in-place transform would overwrite the
        // zero tail, which is not cleared again.
        fft_exec_cf32(p->fft.get(), p->windowed.get(), p->spectrum.get(), nfft);
        // Zero frequency to index nfft/2: the upper half of the spectrum
        // first, then the lower half.
        for (uint64_t k = 0; k < half; ++k) {
            const float re = s[2 * k], im = s[2 * k + 1];
            pw[k + half] = re * re + im * im;
        }
        // With nfft = 8, bins 4 to 7 land at 0 to 3, and the loop above put bins 0 to 3 at 4 to 7.
        for (uint64_t k = half; k < nfft; ++k) {
            const float re = s[2 * k], im = s[2 * k + 1];
            pw[k - half] = re * re + im * im;
        }
        acc_trace_accumulate(p->trace.get(), pw, nfft);
    }
}

uint64_t psd_read(psd_t* p, float* out, uint64_t cap)
{
    const uint64_t k = acc_trace_value(p->trace.get(), out, cap);
    // The trace holds unscaled power, so only the caller's copy is scaled: with S1 = 500 a unit
    // tone peaks at 250000 and reads 1.
    const double scale = 1.0 / (p->S1 * p->S1);
    for (uint64_t i = 0; i < k; ++i) out[i] = static_cast<float>(static_cast<double>(out[i]) * scale);
    return k;
}

uint64_t psd_state_bytes(const psd_t* p) { return acc_trace_state_bytes(p->trace.get()) + ZK_BLOB_HDR_BYTES; }

// The window and S1 are not saved; after a restore, reads use those of the receiving estimator.
void psd_get_state(const psd_t* p, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, psd_state_bytes(p));
    acc_trace_get_state(p->trace.get(), w.nested(acc_trace_state_bytes(p->trace.get())));
}

int psd_set_state(psd_t* p, const void* blob)
{
    blob_reader r(blob);
    // The expected length comes from this estimator's own trace, and is checked before the nested
    // part is read.
    if (!r.header(kMagic, kVersion, psd_state_bytes(p))) return ZK_EBLOB;
    return acc_trace_set_state(p->trace.get(), r.nested(acc_trace_state_bytes(p->trace.get()))) == 0 ? ZK_OK : ZK_EBLOB;
}
