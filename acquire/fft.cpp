// The FFT front end: the two plans of an `fft_t` and which transform serves
// each length (FFTW's plan where it runs without allocating, else the
// split, four-step or chirp-z transform), their memory budget, and the
// public functions.  The transforms are in fft_fftw.cpp, fft_split.cpp,
// fft_four_step.cpp and fft_chirp_z.cpp.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fft_internal.h"

using namespace fft_detail;

// One plan of length n and one direction.  The double part (FFTW's plan
// `d`, a four-step transform `d4`, a split transform `ps` or a chirp-z
// transform `cz`) serves cf64
// and the cf32 lengths without a SIMD plan; the single part (FFTW's plan
// `s` or a four-step transform `s4`) serves the SIMD lengths.  All preserve
// their input.
struct fft_plan_t {
    direct_t<double> d;      // d.plan null when `d4`, `ps` or `cz` serves; a cf32
                             // plan with `d4` or `cz` keeps the buffers for its
                             // widened data
    four_step_t<double>* d4; // 5-smooth lengths above 2^18
    prime_split_t* ps;       // lengths with a prime factor 17 ... 31 (and another)
    chirp_z_t* cz;           // every other length FFTW would allocate on
    direct_t<float> s;       // s.plan null when absent
    four_step_t<float>* s4;  // the single part of SIMD lengths above 2^18
};

namespace {

// The double part: y = DFT of x (n values); x may be y.
void double_exec(const fft_plan_t* p, uint64_t n, const cf64* x, cf64* y)
{
    if (p->ps)
        split_exec(p->ps, x, y);
    else if (p->cz)
        cz_exec(p->cz, x, y);
    else if (p->d4)
        four_step_exec(p->d4, x, y);
    else
        direct_exec(p->d, n, x, y);
}

void plan_destroy(fft_plan_t* p)
{
    if (!p) return;
    direct_destroy(p->d);
    direct_destroy(p->s);
    cz_destroy(p->cz);
    split_destroy(p->ps);
    four_step_destroy(p->d4);
    four_step_destroy(p->s4);
    delete p;
}

// The single-precision part; false leaves the plan without one (not an
// error: the double part then serves the length).
bool attach_single(fft_plan_t* p, uint64_t n, int32_t sign)
{
    if (n > fftw_clean_max && (p->s4 = four_step_create<float>(n, sign))) return true;
    if (direct_create(p->s, n, sign)) return true;
    direct_destroy(p->s);
    return false;
}

// The split transform for lengths with a prime factor 17 ... 31 where
// FFTW's plan allocates nothing, else FFTW's own plan there, else a
// four-step transform for 5-smooth lengths, else the chirp-z transform.
// The plan of cf32 data (`widened`) keeps buffers for the data widened to
// double for the last two.
bool attach_double(fft_plan_t* p, uint64_t n, int32_t sign, bool widened)
{
    if (fftw_plan_allocates_nothing(n) && split_prime(n)) {
        // cf32 data is widened and rounded by the split transform itself.
        p->ps = split_create(n, sign);
        return p->ps != nullptr;
    }
    if (fftw_plan_allocates_nothing(n)) return direct_create(p->d, n, sign);
    if (widened && !direct_buffers(p->d, n)) return false;
    if (five_smooth(n) && (p->d4 = four_step_create<double>(n, sign))) return true;
    p->cz = cz_create(n, sign);
    return p->cz != nullptr;
}

// The plan of cf64 data, or (`cf32`) the plan of cf32 data, with its own
// buffers.
fft_plan_t* plan_create(uint64_t n, int32_t sign, bool cf32)
{
    auto* p = new (std::nothrow) fft_plan_t{};
    if (!p) return nullptr;
    const bool have_single = cf32 && fft_simd_length(n) && attach_single(p, n, sign);
    if (!have_single && !attach_double(p, n, sign, cf32)) {
        plan_destroy(p);
        return nullptr;
    }
    return p;
}

// Where a transform writes: out itself, or the scratch when out is short.
// The scratch is made once, on the first short output; running out of
// memory there ends the process (a transform has no way to refuse).
void* target_of(fft_t* f, void* out, uint64_t out_len)
{
    if (out_len >= f->n) return out;
    if (!f->scratch) {
        f->scratch = zk::aligned_zeroed<cf64>(f->n);
        if (!f->scratch) std::abort();
    }
    return f->scratch.get();
}

// The count handed out: n when the transform went to out itself, else the
// first out_len values of the scratch, copied to out.
template <class C>
uint64_t deliver(const fft_t* f, const C* dst, C* out, uint64_t out_len)
{
    if (dst == out) return f->n;
    if (out_len) std::memcpy(out, dst, out_len * sizeof(C));
    return out_len;
}

}  // namespace

bool fft_simd_length(uint64_t n)
{
    return n >= 16 && n % 16 == 0 && n <= (uint64_t{1} << 26) && five_smooth(n);
}

bool fft_uses_single(const fft_t* f) { return f->plan32->s.plan || f->plan32->s4; }

namespace {

// What plan_create(n, ., cf32) makes, following its choices, FFTW's plans
// included.
void plan_budget(zk::mem_budget& b, uint64_t n, bool cf32)
{
    if (cf32 && fft_simd_length(n)) {
        if (n > fftw_clean_max && four_step_split(n)) {
            four_step_budget(b, n, sizeof(std::complex<float>));
        } else {
            b.add(n, 2 * sizeof(std::complex<float>));
            fftw_plans_budget(b, 1, n);
        }
        return;
    }
    if (fftw_plan_allocates_nothing(n) && split_prime(n)) {
        split_budget(b, n, split_prime(n));
        fftw_plans_budget(b, 1, n);
        return;
    }
    if (fftw_plan_allocates_nothing(n)) {
        b.add(n, 2 * sizeof(cf64));
        fftw_plans_budget(b, 1, n);
        return;
    }
    if (cf32) b.add(n, 2 * sizeof(cf64));  // the widened data
    if (five_smooth(n) && four_step_split(n)) {
        four_step_budget(b, n, sizeof(cf64));
        return;
    }
    const uint64_t m = chirp_z_length(2 * n - 1);
    b.add(n, sizeof(cf64) + 2 * sizeof(double));  // w and its parts
    b.add(m, 4 * sizeof(cf64) + 2 * sizeof(double));
    if (m > fftw_clean_max)
        for (int i = 0; i < 2; ++i) four_step_budget(b, m, sizeof(cf64));
    else
        fftw_plans_budget(b, 2, 2 * m);
}

}  // namespace

void fft_budget(zk::mem_budget& b, uint64_t n)
{
    if (n == 0 || n > static_cast<uint64_t>(INT_MAX)) return;  // fft_create refuses these itself
    b.add(1, sizeof(fft_t) + 2 * sizeof(fft_plan_t));
    plan_budget(b, n, false);
    plan_budget(b, n, true);
    b.add(n, 16);  // the short-output scratch
}

fft_t* fft_create(uint64_t n, int32_t sign)
{
    if (n == 0 || n > static_cast<uint64_t>(INT_MAX)) return nullptr;
    zk::mem_budget b;
    fft_budget(b, n);
    if (!b.fits()) return nullptr;
    auto* f = new (std::nothrow) fft_t{};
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
    delete f;  // and its scratch
}

uint64_t fft_exec_cf32(fft_t* f, const cf32* in, cf32* out, uint64_t out_len)
{
    const uint64_t n = f->n;
    fft_plan_t* p = f->plan32;
    auto* dst = static_cast<cf32*>(target_of(f, out, out_len));
    if (p->s4) {
        four_step_exec(p->s4, in, dst);
    } else if (p->s.plan) {
        direct_exec(p->s, n, in, dst);
    } else if (p->ps) {
        split_exec(p->ps, in, dst);
    } else {
        // Widen, transform in double, round each part to float32.
        const float* s = reinterpret_cast<const float*>(in);
        double* w = reinterpret_cast<double*>(p->d.in);
        for (uint64_t i = 0; i < 2 * n; ++i) w[i] = static_cast<double>(s[i]);
        double_exec(p, n, p->d.in, p->d.out);
        const double* r = reinterpret_cast<const double*>(p->d.out);
        float* d = reinterpret_cast<float*>(dst);
        for (uint64_t i = 0; i < 2 * n; ++i) d[i] = static_cast<float>(r[i]);
    }
    return deliver(f, dst, out, out_len);
}

uint64_t fft_exec_cf64(fft_t* f, const cf64* in, cf64* out, uint64_t out_len)
{
    auto* dst = static_cast<cf64*>(target_of(f, out, out_len));
    double_exec(f->plan64, f->n, in, dst);
    return deliver(f, dst, out, out_len);
}

void fft_exec_cf32_cols(fft_t* f, const cf32* in, uint64_t rows, uint64_t cols, cf32* out, cf32* in_tmp,
                        cf32* out_tmp)
{
    const uint64_t n = f->n;
    const fft_plan_t* p = f->plan32;
    if (!p->d.plan) {
        for (uint64_t k = 0; k < cols; ++k) {
            for (uint64_t j = 0; j < rows; ++j) in_tmp[j] = in[j * cols + k];
            fft_exec_cf32(f, in_tmp, out_tmp, n);
            for (uint64_t j = 0; j < n; ++j) out[j * cols + k] = out_tmp[j];
        }
        return;
    }
    // FFTW's plan in double on its own buffers, as fft_exec_cf32 runs it:
    // the column widened into the input buffer, the output rounded.
    double* w = reinterpret_cast<double*>(p->d.in);
    const double* r = reinterpret_cast<const double*>(p->d.out);
    for (uint64_t i = 2 * rows; i < 2 * n; ++i) w[i] = 0.0;
    const float* x = reinterpret_cast<const float*>(in);
    float* y = reinterpret_cast<float*>(out);
    for (uint64_t k = 0; k < cols; ++k) {
        for (uint64_t j = 0; j < rows; ++j) {
            w[2 * j] = static_cast<double>(x[2 * (j * cols + k)]);
            w[2 * j + 1] = static_cast<double>(x[2 * (j * cols + k) + 1]);
        }
        fftw_of<double>::run(p->d.plan, p->d.in, p->d.out);
        for (uint64_t j = 0; j < n; ++j) {
            y[2 * (j * cols + k)] = static_cast<float>(r[2 * j]);
            y[2 * (j * cols + k) + 1] = static_cast<float>(r[2 * j + 1]);
        }
    }
}
