#include "fft.h"

#include <fftw3.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

// One plan of length n and one direction.  The double part (an in-place
// plan on `work`) serves cf64 and the cf32 lengths without a SIMD plan; the
// single part (an out-of-place plan from `ibuf` to `obuf`) serves the SIMD
// lengths.  Plans run on caller arrays only when those have the alignment
// the plan was made for; otherwise the data goes through the plan's own
// buffers, which gives the same arithmetic and so the same bits.
struct fft_plan_t {
    int32_t sign;
    uint64_t n;
    fftw_plan dplan;     // null when the single part serves this plan
    fftw_complex* work;  // n cf64
    int dalign;          // fftw_alignment_of(work)
    fftwf_plan splan;    // null when absent
    fftwf_complex* ibuf; // n cf32: input copy
    fftwf_complex* obuf; // n cf32: output copy
    int ialign, oalign;
};

namespace {

// FFTW's planner (plan creation and destruction in both precisions) is not
// thread-safe; every planner call of the process goes through this lock.
// Execution of finished plans needs no lock.
std::mutex& planner_mutex()
{
    static std::mutex m;
    return m;
}

void plan_destroy(fft_plan_t* p)
{
    if (!p) return;
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        if (p->dplan) fftw_destroy_plan(p->dplan);
        if (p->splan) fftwf_destroy_plan(p->splan);
    }
    fftw_free(p->work);
    fftwf_free(p->ibuf);
    fftwf_free(p->obuf);
    std::free(p);
}

// The single-precision part; false leaves the plan without one (not an
// error: the double part then serves the length).
bool attach_single(fft_plan_t* p)
{
    const size_t bytes = p->n * sizeof(fftwf_complex);
    p->ibuf = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    p->obuf = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    if (p->ibuf && p->obuf) {
        std::lock_guard<std::mutex> lock(planner_mutex());
        p->splan = fftwf_plan_dft_1d(static_cast<int>(p->n), p->ibuf, p->obuf,
                                     p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                     FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    if (!p->splan) {
        fftwf_free(p->ibuf);
        fftwf_free(p->obuf);
        p->ibuf = p->obuf = nullptr;
        return false;
    }
    p->ialign = fftwf_alignment_of(reinterpret_cast<float*>(p->ibuf));
    p->oalign = fftwf_alignment_of(reinterpret_cast<float*>(p->obuf));
    return true;
}

bool attach_double(fft_plan_t* p)
{
    p->work = static_cast<fftw_complex*>(fftw_malloc(p->n * sizeof(fftw_complex)));
    if (!p->work) return false;
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        p->dplan = fftw_plan_dft_1d(static_cast<int>(p->n), p->work, p->work,
                                    p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    if (!p->dplan) return false;
    p->dalign = fftw_alignment_of(reinterpret_cast<double*>(p->work));
    return true;
}

fft_plan_t* plan_create(uint64_t n, int32_t sign, bool single)
{
    auto* p = static_cast<fft_plan_t*>(std::calloc(1, sizeof(fft_plan_t)));
    if (!p) return nullptr;
    p->sign = sign;
    p->n = n;
    const bool have_single = single && fft_simd_length(n) && attach_single(p);
    if (!have_single && !attach_double(p)) {
        plan_destroy(p);
        return nullptr;
    }
    return p;
}

void copy_bytes(void* dst, const void* src, size_t bytes) { std::memcpy(dst, src, bytes); }

// Where a transform writes: out itself, or the scratch when out is short.
// The scratch is made once, on the first short output; running out of
// memory there ends the process (a transform has no way to refuse).
void* target_of(fft_t* f, void* out, uint64_t out_len)
{
    if (out_len >= f->n) return out;
    if (!f->scratch) {
        f->scratch = std::calloc(f->n, 16);
        if (!f->scratch) std::abort();
    }
    return f->scratch;
}

}  // namespace

bool fft_simd_length(uint64_t n)
{
    if (n < 16 || n % 16 != 0 || n > (uint64_t{1} << 26)) return false;
    while (n % 2 == 0) n /= 2;
    while (n % 3 == 0) n /= 3;
    while (n % 5 == 0) n /= 5;
    return n == 1;
}

bool fft_uses_single(const fft_t* f) { return f->plan32->splan != nullptr; }

fft_t* fft_create(uint64_t n, int32_t sign)
{
    if (n == 0 || n > static_cast<uint64_t>(INT_MAX)) return nullptr;
    auto* f = static_cast<fft_t*>(std::calloc(1, sizeof(fft_t)));
    if (!f) return nullptr;
    f->n = n;
    f->sign = sign;
    f->plan64 = plan_create(n, sign, false);
    f->plan32 = f->plan64 ? plan_create(n, sign, true) : nullptr;
    if (!f->plan32) {
        fft_destroy(f);
        return nullptr;
    }
    return f;
}

void fft_destroy(fft_t* f)
{
    if (!f) return;
    plan_destroy(f->plan64);
    plan_destroy(f->plan32);
    std::free(f->scratch);
    std::free(f);
}

uint64_t fft_exec_cf32(fft_t* f, const cf32* in, cf32* out, uint64_t out_len)
{
    const uint64_t n = f->n;
    fft_plan_t* p = f->plan32;
    auto* dst = static_cast<cf32*>(target_of(f, out, out_len));

    if (p->splan) {
        // The plan is out of place and preserves its input: an input that
        // is also the destination, or misaligned, is copied first.
        auto* src = reinterpret_cast<fftwf_complex*>(const_cast<cf32*>(in));
        if (static_cast<const void*>(in) == dst ||
            fftwf_alignment_of(reinterpret_cast<float*>(src)) != p->ialign) {
            copy_bytes(p->ibuf, in, n * sizeof(cf32));
            src = p->ibuf;
        }
        if (fftwf_alignment_of(reinterpret_cast<float*>(dst)) == p->oalign) {
            fftwf_execute_dft(p->splan, src, reinterpret_cast<fftwf_complex*>(dst));
        } else {
            fftwf_execute_dft(p->splan, src, p->obuf);
            copy_bytes(dst, p->obuf, n * sizeof(cf32));
        }
    } else {
        // Widen, transform in double, round each part to float32.
        const float* s = reinterpret_cast<const float*>(in);
        double* w = reinterpret_cast<double*>(p->work);
        for (uint64_t i = 0; i < 2 * n; ++i) w[i] = static_cast<double>(s[i]);
        fftw_execute_dft(p->dplan, p->work, p->work);
        float* d = reinterpret_cast<float*>(dst);
        for (uint64_t i = 0; i < 2 * n; ++i) d[i] = static_cast<float>(w[i]);
    }

    if (dst != out) {
        copy_bytes(out, dst, out_len * sizeof(cf32));
        return out_len;
    }
    return n;
}

uint64_t fft_exec_cf64(fft_t* f, const cf64* in, cf64* out, uint64_t out_len)
{
    const uint64_t n = f->n;
    fft_plan_t* p = f->plan64;
    auto* dst = static_cast<cf64*>(target_of(f, out, out_len));
    auto* d = reinterpret_cast<fftw_complex*>(dst);

    if (fftw_alignment_of(reinterpret_cast<double*>(dst)) == p->dalign) {
        if (static_cast<const void*>(in) != dst) copy_bytes(dst, in, n * sizeof(cf64));
        fftw_execute_dft(p->dplan, d, d);
    } else {
        copy_bytes(p->work, in, n * sizeof(cf64));
        fftw_execute_dft(p->dplan, p->work, p->work);
        copy_bytes(dst, p->work, n * sizeof(cf64));
    }

    if (dst != out) {
        copy_bytes(out, dst, out_len * sizeof(cf64));
        return out_len;
    }
    return n;
}
