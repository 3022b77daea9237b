// The chirp-z (Bluestein) transform in double: the double-path lengths
// FFTW's plan would allocate on and the four-step transform does not take
// (1021, 4099, 4 * 2047, 2^20 + 7, ...).  Its three element-wise products
// run W doubles by the vector at the widest level the processor runs, with
// the bits of the plain loop.
#include <cmath>
#include <new>
#include <numbers>

#include "fft_internal.h"

namespace fft_detail {

// X[k] = w[k] sum_j (x[j] w[j]) conj(w[k - j]),  w[m] = e^(s pi i m^2 / n):
// a circular convolution of length m >= 2n - 1, on FFTW plans of a
// 5-smooth m up to 2^18, above on four-step transforms of a 5-smooth m.
struct chirp_z_t {
    uint64_t n;
    uint64_t m;                    // convolution length >= 2n - 1
    cf64* w;                       // n chirp values
    cf64* kern;                    // m: spectrum of the conjugate chirp, times 1/m
    double* w_re;                  // n: the parts of w, held apart
    double* w_im;
    double* kern_re;               // m: the parts of kern, held apart
    double* kern_im;
    cf64* in;                      // m: the weighted input; zero from n on, set once
    cf64* buf;                     // m
    cf64* tmp;                     // m
    fftw_plan fwd, bwd;            // m <= 2^18: in (or buf) -> tmp and tmp -> buf
    four_step_t<double>* fwd4;     // m > 2^18
    four_step_t<double>* bwd4;
};

uint64_t chirp_z_length(uint64_t need)
{
    constexpr uint64_t limit = row_max * row_max;
    uint64_t best = limit;
    for (uint64_t a = 8; a <= limit; a *= 2)
        for (uint64_t b = a; b <= limit; b *= 3)
            for (uint64_t c = b; c <= limit; c *= 5)
                if (c >= need && c < best && (c <= fftw_clean_max || four_step_split(c) != 0)) best = c;
    return best;
}

void cz_destroy(chirp_z_t* c)
{
    if (!c) return;
    {
        zk::lock_guard lock(planner_mutex());
        if (c->fwd) fftw_destroy_plan(c->fwd);
        if (c->bwd) fftw_destroy_plan(c->bwd);
    }
    four_step_destroy(c->fwd4);
    four_step_destroy(c->bwd4);
    for (cf64* a : {c->w, c->kern, c->in, c->buf, c->tmp}) fftw_free(a);
    for (double* a : {c->w_re, c->w_im, c->kern_re, c->kern_im}) fftw_free(a);
    delete c;
}

namespace {

// p + q with p the first operand of the instruction: of two NaNs the sum
// returns its first operand, so the operand order is pinned (the plain loop
// over `mul` compiles to (a.imag * b.real) + (a.real * b.imag)), and NaN
// signs stay as they were.  W = 2 is the baseline's SSE2 form; the wider
// ones use the VEX/EVEX form, whose first source is the middle operand.
template <int W>
ZK_INLINE void add_pinned(typename dvec<W>::type& p, const typename dvec<W>::type& q)
{
    if constexpr (W == 2) {
        __asm__("addpd %1, %0" : "+x"(p) : "x"(q));
    } else if constexpr (W == 4) {
        __asm__("vaddpd %2, %1, %0" : "=x"(p) : "x"(p), "x"(q));
    } else {
        __asm__("vaddpd %2, %1, %0" : "=v"(p) : "v"(p), "v"(q));
    }
}

template <int W>
ZK_INLINE double add_pinned_sd(double p, double q)
{
    if constexpr (W == 2) {
        __asm__("addsd %1, %0" : "+x"(p) : "x"(q));
        return p;
    } else {
        double r;
        __asm__("vaddsd %2, %1, %0" : "=x"(r) : "x"(p), "x"(q));
        return r;
    }
}

// out[i] = a[i] * (br[i] + i bi[i]) for i < n, the parts as in `mul`; W
// values per step with the parts of b held apart.  out may be a.
template <int W>
ZK_INLINE void mul_run(cf64* out, const cf64* a, const double* br, const double* bi, uint64_t n)
{
    using V = typename dvec<W>::type;
    using L = typename dvec<W>::lanes;
    L even, odd, lo, hi;
    for (int i = 0; i < W; ++i) {
        even[i] = 2 * i;
        odd[i] = 2 * i + 1;
        lo[i] = (i & 1) ? W + i / 2 : i / 2;            // re0 im0 re1 im1 ... of the first half
        hi[i] = (i & 1) ? W + W / 2 + i / 2 : W / 2 + i / 2;
    }
    const double* ad = reinterpret_cast<const double*>(a);
    double* od = reinterpret_cast<double*>(out);
    uint64_t i = 0;
    for (; i + W <= n; i += W) {
        const V a0 = *reinterpret_cast<const V*>(ad + 2 * i), a1 = *reinterpret_cast<const V*>(ad + 2 * i + W);
        const V re = __builtin_shuffle(a0, a1, even), im = __builtin_shuffle(a0, a1, odd);
        const V wr = *reinterpret_cast<const V*>(br + i), wi = *reinterpret_cast<const V*>(bi + i);
        const V pr = re * wr - im * wi;
        V pi = im * wr;
        add_pinned<W>(pi, re * wi);
        *reinterpret_cast<V*>(od + 2 * i) = __builtin_shuffle(pr, pi, lo);
        *reinterpret_cast<V*>(od + 2 * i + W) = __builtin_shuffle(pr, pi, hi);
    }
    for (; i < n; ++i) {
        const double ar = a[i].real(), ai = a[i].imag();
        const double r = ar * br[i] - ai * bi[i];
        out[i] = cf64(r, add_pinned_sd<W>(ai * br[i], ar * bi[i]));
    }
}

// tmp = DFT of `from` (in or buf, of the same alignment: the plan runs on
// either).
void cz_forward(chirp_z_t* c, cf64* from)
{
    if (c->fwd)
        fftw_of<double>::run(c->fwd, from, c->tmp);
    else
        four_step_exec(c->fwd4, from, c->tmp);
}

void cz_backward(chirp_z_t* c)
{
    if (c->bwd)
        fftw_of<double>::run(c->bwd, c->tmp, c->buf);
    else
        four_step_exec(c->bwd4, c->tmp, c->buf);
}

// y = DFT of x (n values each); x is read whole before y is written, so
// they may be the same array.
template <int W>
ZK_INLINE void cz_exec_body(chirp_z_t* c, const cf64* x, cf64* y)
{
    const uint64_t n = c->n, m = c->m;
    mul_run<W>(c->in, x, c->w_re, c->w_im, n);
    cz_forward(c, c->in);
    mul_run<W>(c->tmp, c->tmp, c->kern_re, c->kern_im, m);
    cz_backward(c);
    mul_run<W>(y, c->buf, c->w_re, c->w_im, n);
}

ZK_INLINE void cz_exec_plain(chirp_z_t* c, const cf64* x, cf64* y) { cz_exec_body<2>(c, x, y); }
ZK_TARGET_AVX2 void cz_exec_avx2(chirp_z_t* c, const cf64* x, cf64* y) { cz_exec_body<4>(c, x, y); }
ZK_TARGET_AVX512 void cz_exec_avx512(chirp_z_t* c, const cf64* x, cf64* y) { cz_exec_body<8>(c, x, y); }

}  // namespace

void cz_exec(chirp_z_t* c, const cf64* x, cf64* y)
{
    switch (zk::simd_active()) {
    case zk::simd_avx512: cz_exec_avx512(c, x, y); break;
    case zk::simd_avx2: cz_exec_avx2(c, x, y); break;
    default: cz_exec_plain(c, x, y); break;
    }
}

chirp_z_t* cz_create(uint64_t n, int32_t sign)
{
    auto* c = new (std::nothrow) chirp_z_t{};
    if (!c) return nullptr;
    c->n = n;
    c->m = chirp_z_length(2 * n - 1);
    c->w = alloc_array<cf64>(n);
    c->kern = alloc_array<cf64>(c->m);
    c->in = alloc_array<cf64>(c->m);
    c->buf = alloc_array<cf64>(c->m);
    c->tmp = alloc_array<cf64>(c->m);
    c->w_re = alloc_array<double>(n);
    c->w_im = alloc_array<double>(n);
    c->kern_re = alloc_array<double>(c->m);
    c->kern_im = alloc_array<double>(c->m);
    if (!c->w || !c->kern || !c->in || !c->buf || !c->tmp || !c->w_re || !c->w_im || !c->kern_re || !c->kern_im) {
        cz_destroy(c);
        return nullptr;
    }
    if (c->m <= fftw_clean_max) {
        zk::lock_guard lock(planner_mutex());
        c->fwd = fftw_of<double>::rows(c->m, 1, c->buf, c->tmp, FFTW_FORWARD);
        c->bwd = fftw_of<double>::rows(c->m, 1, c->tmp, c->buf, FFTW_BACKWARD);
    } else {
        c->fwd4 = four_step_create<double>(c->m, -1);
        c->bwd4 = four_step_create<double>(c->m, 1);
    }
    if (!(c->fwd && c->bwd) && !(c->fwd4 && c->bwd4)) {
        cz_destroy(c);
        return nullptr;
    }
    // w[k] = e^(s pi i (k^2 mod 2n) / n), the square reduced exactly
    // (k < 2^31, so k^2 fits 64 bits) and the angle kept within [-pi, pi].
    const double s = sign < 0 ? -1.0 : 1.0;
    const uint64_t two_n = 2 * n;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t r = (k * k) % two_n;
        const double q = r <= n ? static_cast<double>(r) : -static_cast<double>(two_n - r);
        const double a = s * std::numbers::pi * (q / static_cast<double>(n));
        c->w[k] = {std::cos(a), std::sin(a)};
    }
    // The kernel conj(w[|j|]) over j = -(n-1) .. n-1, wrapped modulo m,
    // transformed once and scaled by 1/m.
    for (uint64_t i = 0; i < c->m; ++i) c->buf[i] = cf64{};
    for (uint64_t j = 0; j < n; ++j) {
        const cf64 v = std::conj(c->w[j]);
        c->buf[j] = v;
        if (j) c->buf[c->m - j] = v;
    }
    cz_forward(c, c->buf);
    for (uint64_t i = 0; i < c->m; ++i) c->in[i] = cf64{};
    const double inv_m = 1.0 / static_cast<double>(c->m);
    for (uint64_t i = 0; i < c->m; ++i) c->kern[i] = {c->tmp[i].real() * inv_m, c->tmp[i].imag() * inv_m};
    for (uint64_t j = 0; j < n; ++j) {
        c->w_re[j] = c->w[j].real();
        c->w_im[j] = c->w[j].imag();
    }
    for (uint64_t i = 0; i < c->m; ++i) {
        c->kern_re[i] = c->kern[i].real();
        c->kern_im[i] = c->kern[i].imag();
    }
    return c;
}

}  // namespace fft_detail
