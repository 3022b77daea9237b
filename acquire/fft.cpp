#include "fft.h"

#include <fftw3.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform.h"

// One plan of length n and one direction.  The double part (an
// out-of-place plan from `work` to `work_out`) serves cf64 and the cf32
// lengths without a SIMD plan; the single part (an out-of-place plan from
// `ibuf` to `obuf`) serves the SIMD lengths.  Both preserve their input.  Plans run on caller arrays only when those have the alignment
// the plan was made for; otherwise the data goes through the plan's own
// buffers, which gives the same arithmetic and so the same bits.
struct fft_plan_t {
    int32_t sign;
    uint64_t n;
    fftw_plan dplan;         // null when the single part serves this plan
    fftw_complex* work;      // n cf64: input copy (the widened input for cf32)
    fftw_complex* work_out;  // n cf64: output copy
    int dialign, doalign;    // fftw_alignment_of(work), of work_out
    fftwf_plan splan;    // null when absent
    fftwf_complex* ibuf; // n cf32: input copy
    fftwf_complex* obuf; // n cf32: output copy
    int ialign, oalign;
};

namespace {

// FFTW's planner (plan creation and destruction, in both precisions) is not
// thread-safe.  Every planner call of this unit goes through one lock, and
// FFTW's own planner hooks are installed as well, because each extension
// module links its own copy of this unit while all of them share the one
// FFTW library of the process.  Execution of finished plans needs no lock.
zk::mutex& planner_mutex()
{
    static zk::mutex m;
    static zk::once_flag hooks;
    zk::call_once(hooks, [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
    });
    return m;
}

void plan_destroy(fft_plan_t* p)
{
    if (!p) return;
    {
        zk::lock_guard lock(planner_mutex());
        if (p->dplan) fftw_destroy_plan(p->dplan);
        if (p->splan) fftwf_destroy_plan(p->splan);
    }
    fftw_free(p->work);
    fftw_free(p->work_out);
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
        zk::lock_guard lock(planner_mutex());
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
    const size_t bytes = p->n * sizeof(fftw_complex);
    p->work = static_cast<fftw_complex*>(fftw_malloc(bytes));
    p->work_out = static_cast<fftw_complex*>(fftw_malloc(bytes));
    if (!p->work || !p->work_out) return false;
    {
        zk::lock_guard lock(planner_mutex());
        p->dplan = fftw_plan_dft_1d(static_cast<int>(p->n), p->work, p->work_out,
                                    p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                    FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    if (!p->dplan) return false;
    p->dialign = fftw_alignment_of(reinterpret_cast<double*>(p->work));
    p->doalign = fftw_alignment_of(reinterpret_cast<double*>(p->work_out));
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
        fftw_execute_dft(p->dplan, p->work, p->work_out);
        const double* r = reinterpret_cast<const double*>(p->work_out);
        float* d = reinterpret_cast<float*>(dst);
        for (uint64_t i = 0; i < 2 * n; ++i) d[i] = static_cast<float>(r[i]);
    }

    if (dst != out) {
        if (out_len) copy_bytes(out, dst, out_len * sizeof(cf32));
        return out_len;
    }
    return n;
}

uint64_t fft_exec_cf64(fft_t* f, const cf64* in, cf64* out, uint64_t out_len)
{
    const uint64_t n = f->n;
    fft_plan_t* p = f->plan64;
    auto* dst = static_cast<cf64*>(target_of(f, out, out_len));
    // As the single-precision path: copies only for an input that is also
    // the destination, or for arrays of another alignment than planned.
    auto* src = reinterpret_cast<fftw_complex*>(const_cast<cf64*>(in));
    if (static_cast<const void*>(in) == dst ||
        fftw_alignment_of(reinterpret_cast<double*>(src)) != p->dialign) {
        copy_bytes(p->work, in, n * sizeof(cf64));
        src = p->work;
    }
    if (fftw_alignment_of(reinterpret_cast<double*>(dst)) == p->doalign) {
        fftw_execute_dft(p->dplan, src, reinterpret_cast<fftw_complex*>(dst));
    } else {
        fftw_execute_dft(p->dplan, src, p->work_out);
        copy_bytes(dst, p->work_out, n * sizeof(cf64));
    }

    if (dst != out) {
        if (out_len) copy_bytes(out, dst, out_len * sizeof(cf64));
        return out_len;
    }
    return n;
}
