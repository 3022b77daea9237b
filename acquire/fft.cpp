#include "fft.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "simd.h"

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

// --- Allocation-free transforms ----------------------------------------------
// FFTW's execution takes a work buffer from malloc on every call, and ends
// the process when none can be had, for lengths with a large prime factor
// (its prime-length algorithms) and for large lengths (its buffered
// loops).  FFTW's plan of length n is therefore used only where it was
// measured to execute without allocation (`fftw_plan_allocates_nothing`,
// and 5-smooth lengths up to 2^18 in single precision).  Larger 5-smooth
// lengths run as a four-step transform n = n1 * n2 over out-of-place row
// plans of at most 2^16 (`four_step_t`, in the precision of the path);
// every other double-path length runs as a chirp-z (Bluestein) transform
// (`chirp_z_t`).  All buffers, tables and plans are made at creation.

constexpr uint64_t fftw_clean_max = uint64_t{1} << 18;  // 5-smooth plans up to here
constexpr uint64_t row_max = uint64_t{1} << 16;         // 5-smooth row plans up to here

bool five_smooth(uint64_t n)
{
    for (uint64_t p : {2, 3, 5})
        while (n % p == 0) n /= p;
    return n == 1;
}

// Every n up to 2^16 without a prime factor above 31, and every 5-smooth n
// up to 2^18 (FFTW 3.3, estimated out-of-place plans; beyond these bounds
// some lengths allocate).
bool fftw_plan_allocates_nothing(uint64_t n)
{
    if (five_smooth(n)) return n <= fftw_clean_max;
    if (n > (uint64_t{1} << 16)) return false;
    for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31})
        while (n % p == 0) n /= p;
    return n == 1;
}

// The four-step split of a 5-smooth n: n1 = the largest divisor of n not
// above sqrt(n); 0 when n1 or n / n1 exceeds the row limit.
uint64_t four_step_split(uint64_t n)
{
    uint64_t best = 1;
    for (uint64_t a = 1; a * a <= n; a *= 2)
        for (uint64_t b = a; b * b <= n; b *= 3)
            for (uint64_t c = b; c * c <= n; c *= 5)
                if (n % c == 0 && c > best) best = c;
    return (best <= row_max && n / best <= row_max) ? best : 0;
}

// The convolution length of the chirp-z transform: the smallest multiple
// of 8 that is 5-smooth and >= need (FFTW is fastest on those among the
// lengths it runs without allocating), and above 2^18 one that also splits
// into a four-step transform.  2^32 = 2^16 * 2^16 qualifies, so every need
// up to 2^32 (n up to 2^31) has one.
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

// a * b, spelled out (no special cases for infinities), each product
// rounded on its own (ZK_ROUNDED: inlined into a wide-vector kernel, the
// compiler would otherwise fuse it into the add/sub lanes).
template <class R>
inline std::complex<R> mul(std::complex<R> a, std::complex<R> b)
{
    return {ZK_ROUNDED(a.real() * b.real()) - ZK_ROUNDED(a.imag() * b.imag()),
            ZK_ROUNDED(a.real() * b.imag()) + ZK_ROUNDED(a.imag() * b.real())};
}

// Two doubles, one SSE2 register (the baseline of x86-64); v2du at any
// address of a double.
typedef double v2d __attribute__((vector_size(16)));
typedef double v2du __attribute__((vector_size(16), aligned(8)));
typedef long long v2l __attribute__((vector_size(16)));

// W doubles by the vector: two (SSE2, the baseline), four (AVX2), eight
// (AVX-512), at any address of a double (the kernels take W, not the type,
// as their template argument: a template argument would drop the
// alignment attribute), with the integer vector of their shuffles.
template <int W> struct dvec;
template <> struct dvec<2> {
    typedef double type __attribute__((vector_size(16), aligned(8)));
    typedef long long lanes __attribute__((vector_size(16)));
};
template <> struct dvec<4> {
    typedef double type __attribute__((vector_size(32), aligned(8)));
    typedef long long lanes __attribute__((vector_size(32)));
};
template <> struct dvec<8> {
    typedef double type __attribute__((vector_size(64), aligned(8)));
    typedef long long lanes __attribute__((vector_size(64)));
};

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

// FFTW's interface in one precision.
template <class R> struct fftw_of;

template <> struct fftw_of<double> {
    using plan = fftw_plan;
    static plan rows(uint64_t len, uint64_t count, cf64* from, cf64* to, int dir)
    {
        const int l = static_cast<int>(len);
        return fftw_plan_many_dft(1, &l, static_cast<int>(count), reinterpret_cast<fftw_complex*>(from), nullptr,
                                  1, l, reinterpret_cast<fftw_complex*>(to), nullptr, 1, l, dir, FFTW_ESTIMATE);
    }
    static plan line(uint64_t n, cf64* from, cf64* to, int dir)
    {
        return fftw_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(from),
                                reinterpret_cast<fftw_complex*>(to), dir, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    static void run(plan p, cf64* from, cf64* to)
    {
        fftw_execute_dft(p, reinterpret_cast<fftw_complex*>(from), reinterpret_cast<fftw_complex*>(to));
    }
    static int alignment(const cf64* a) { return fftw_alignment_of(const_cast<double*>(reinterpret_cast<const double*>(a))); }
    static cf64* alloc(uint64_t n) { return static_cast<cf64*>(fftw_malloc(n * sizeof(cf64))); }
    static void release(void* a) { fftw_free(a); }
    static void destroy(plan p) { fftw_destroy_plan(p); }
};

template <> struct fftw_of<float> {
    using plan = fftwf_plan;
    static plan rows(uint64_t len, uint64_t count, cf32* from, cf32* to, int dir)
    {
        const int l = static_cast<int>(len);
        return fftwf_plan_many_dft(1, &l, static_cast<int>(count), reinterpret_cast<fftwf_complex*>(from),
                                   nullptr, 1, l, reinterpret_cast<fftwf_complex*>(to), nullptr, 1, l, dir,
                                   FFTW_ESTIMATE);
    }
    static plan line(uint64_t n, cf32* from, cf32* to, int dir)
    {
        return fftwf_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(from),
                                 reinterpret_cast<fftwf_complex*>(to), dir, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    static void run(plan p, cf32* from, cf32* to)
    {
        fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(from), reinterpret_cast<fftwf_complex*>(to));
    }
    static int alignment(const cf32* a) { return fftwf_alignment_of(const_cast<float*>(reinterpret_cast<const float*>(a))); }
    static cf32* alloc(uint64_t n) { return static_cast<cf32*>(fftwf_malloc(n * sizeof(cf32))); }
    static void release(void* a) { fftwf_free(a); }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
};

template <class T>
T* alloc_array(uint64_t count)
{
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(fftw_malloc(count * sizeof(T)));
}

constexpr uint64_t tile = 32;  // transposition block

}  // namespace

// A DFT of length n = n1 * n2 in natural order, out of place:
//   x[n2 * a + b] -> (transposed) rows of n1 -> n1-point DFTs -> twiddles
//   e^(s 2 pi i b k1 / n) and transposition -> n2-point DFTs -> X[k1 + n1 k2]
// (transposed back).  The input is read whole before the output is
// written, so they may be the same array.
template <class R>
struct four_step_t {
    using C = std::complex<R>;
    uint64_t n, n1, n2;
    C* buf;                     // n
    C* tmp;                     // n
    cf64* tw_hi;                // e^(s 2 pi i j / n) = tw_hi[j >> lo_bits] * tw_lo[j & lo_mask]
    cf64* tw_lo;
    unsigned lo_bits;
    typename fftw_of<R>::plan p1;  // n2 rows of n1, buf -> tmp
    typename fftw_of<R>::plan p2;  // n1 rows of n2, buf -> tmp
};

// FFTW's plan of length n, out of place and preserving its input, with
// buffers of its own.  It runs on caller arrays only when those have the
// alignment it was made for; otherwise the data goes through its buffers,
// which gives the same arithmetic and so the same bits.
template <class R>
struct direct_t {
    using C = std::complex<R>;
    typename fftw_of<R>::plan plan;  // null when absent
    C* in;                           // n: input copy
    C* out;                          // n: output copy
    int ialign, oalign;              // FFTW's alignment of in, of out
};

namespace {

template <class R>
void four_step_destroy(four_step_t<R>* f)
{
    if (!f) return;
    {
        zk::lock_guard lock(planner_mutex());
        if (f->p1) fftw_of<R>::destroy(f->p1);
        if (f->p2) fftw_of<R>::destroy(f->p2);
    }
    fftw_free(f->buf);
    fftw_free(f->tmp);
    fftw_free(f->tw_hi);
    fftw_free(f->tw_lo);
    std::free(f);
}

// e^(s 2 pi i t / d) for 0 <= t < d, the angle kept within [-pi, pi].
cf64 unit_root(uint64_t t, uint64_t d, double s)
{
    const double q = 2 * t <= d ? static_cast<double>(t) : -static_cast<double>(d - t);
    const double a = s * 2.0 * M_PI * (q / static_cast<double>(d));
    return {std::cos(a), std::sin(a)};
}

// Nothing when n has no split into rows of at most 2^16, or on failure.
template <class R>
four_step_t<R>* four_step_create(uint64_t n, int32_t sign)
{
    const uint64_t n1 = four_step_split(n);
    if (!n1) return nullptr;
    auto* f = static_cast<four_step_t<R>*>(std::calloc(1, sizeof(four_step_t<R>)));
    if (!f) return nullptr;
    f->n = n;
    f->n1 = n1;
    f->n2 = n / n1;
    while ((uint64_t{1} << (2 * f->lo_bits)) < n) ++f->lo_bits;
    const uint64_t lo = uint64_t{1} << f->lo_bits;
    f->buf = alloc_array<std::complex<R>>(n);
    f->tmp = alloc_array<std::complex<R>>(n);
    f->tw_lo = alloc_array<cf64>(lo);
    f->tw_hi = alloc_array<cf64>((n + lo - 1) / lo);
    if (!f->buf || !f->tmp || !f->tw_lo || !f->tw_hi) {
        four_step_destroy(f);
        return nullptr;
    }
    const int dir = sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
    {
        zk::lock_guard lock(planner_mutex());
        f->p1 = fftw_of<R>::rows(f->n1, f->n2, f->buf, f->tmp, dir);
        f->p2 = fftw_of<R>::rows(f->n2, f->n1, f->buf, f->tmp, dir);
    }
    if (!f->p1 || !f->p2) {
        four_step_destroy(f);
        return nullptr;
    }
    const double s = sign < 0 ? -1.0 : 1.0;
    for (uint64_t t = 0; t < lo; ++t) f->tw_lo[t] = unit_root(t, n, s);
    for (uint64_t t = 0; t < (n + lo - 1) / lo; ++t) f->tw_hi[t] = unit_root(t << f->lo_bits, n, s);
    return f;
}

template <class R>
void four_step_exec(four_step_t<R>* f, const std::complex<R>* x, std::complex<R>* y)
{
    using C = std::complex<R>;
    const uint64_t n1 = f->n1, n2 = f->n2, lo_mask = (uint64_t{1} << f->lo_bits) - 1;
    // x as n1 rows of n2 -> buf as n2 rows of n1.
    for (uint64_t a0 = 0; a0 < n1; a0 += tile)
        for (uint64_t b0 = 0; b0 < n2; b0 += tile)
            for (uint64_t a = a0; a < a0 + tile && a < n1; ++a)
                for (uint64_t b = b0; b < b0 + tile && b < n2; ++b) f->buf[b * n1 + a] = x[a * n2 + b];
    fftw_of<R>::run(f->p1, f->buf, f->tmp);
    // tmp[b][k1] times the twiddle -> buf[k1][b].
    for (uint64_t b0 = 0; b0 < n2; b0 += tile)
        for (uint64_t k0 = 0; k0 < n1; k0 += tile)
            for (uint64_t b = b0; b < b0 + tile && b < n2; ++b)
                for (uint64_t k = k0; k < k0 + tile && k < n1; ++k) {
                    const uint64_t j = b * k;  // < n <= 2^32
                    const cf64 w = mul(f->tw_hi[j >> f->lo_bits], f->tw_lo[j & lo_mask]);
                    f->buf[k * n2 + b] = mul(f->tmp[b * n1 + k], C(static_cast<R>(w.real()), static_cast<R>(w.imag())));
                }
    fftw_of<R>::run(f->p2, f->buf, f->tmp);
    // tmp[k1][k2] -> y[k1 + n1 k2].
    for (uint64_t k0 = 0; k0 < n1; k0 += tile)
        for (uint64_t c0 = 0; c0 < n2; c0 += tile)
            for (uint64_t k = k0; k < k0 + tile && k < n1; ++k)
                for (uint64_t c = c0; c < c0 + tile && c < n2; ++c) y[c * n1 + k] = f->tmp[k * n2 + c];
}

}  // namespace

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

namespace {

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
    std::free(c);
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
    auto* c = static_cast<chirp_z_t*>(std::calloc(1, sizeof(chirp_z_t)));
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
        const double a = s * M_PI * (q / static_cast<double>(n));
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

}  // namespace


// A DFT of length n = p * m whose largest prime factor p is one FFTW has
// no straight-line kernel for (17 ... 31), where FFTW's plan spends most of
// its time in a generic O(p^2) loop, one transform at a time.  Here the
// p-point DFTs run over all m columns at once, in the paired form
//   X[k], X[p-k] = x0 + sum_a u_a cos(2 pi a k / p)
//                  -/+ s i sum_a v_a sin(2 pi a k / p),
//   u_a = x[a] + x[p-a], v_a = x[a] - x[p-a],  a, k = 1 .. (p-1)/2,
// each output an element-wise sum in a fixed order (so the bits do not
// depend on addresses), then the twiddles e^(s 2 pi i b k1 / n), FFTW's
// m-point DFTs over the rows, and the transposition
//   x[m a + b] -> X[k1 + p k2].
// The input is read whole before the output is written.
struct prime_split_t {
    uint64_t n, p, m, h;   // h = (p - 1) / 2
    double sign;           // -1 forward, +1 backward
    v2d* cs;               // h * h: cos(2 pi (a k mod p) / p) twice, row k - 1, column a - 1
    v2d* sn;               // h * h: sin of the same
    cf64* tw;              // n: e^(s 2 pi i b k1 / n), row k1, column b
    cf64* uv;              // n = 2 h m + m: u_1 .. u_h, v_1 .. v_h, x0; then the output rows
    cf64* rows;            // n: p rows of m (twiddled p-point DFTs)
    fftw_plan plan;        // p rows of m, rows -> uv
};

namespace {

constexpr int split_vecs = 3;        // pairs of doubles per block of the paired sums
constexpr uint64_t split_rows = 4;   // coefficient rows per pass

// The largest prime factor of n when it is one of 17 ... 31 and n has a
// further factor, else 0.
uint64_t split_prime(uint64_t n)
{
    for (uint64_t p : {31, 29, 23, 19, 17})
        if (n % p == 0) return n > p ? p : 0;
    return 0;
}

void split_destroy(prime_split_t* f)
{
    if (!f) return;
    if (f->plan) {
        zk::lock_guard lock(planner_mutex());
        fftw_destroy_plan(f->plan);
    }
    fftw_free(f->cs);
    fftw_free(f->sn);
    for (cf64* a : {f->tw, f->uv, f->rows}) fftw_free(a);
    std::free(f);
}

void split_budget(zk::mem_budget& b, uint64_t n, uint64_t p)
{
    const uint64_t h = (p - 1) / 2;
    b.add(2 * h * h, sizeof(v2d));
    b.add(n, 3 * sizeof(cf64));  // tw, uv (2 h m + m = n), rows
}

prime_split_t* split_create(uint64_t n, int32_t sign)
{
    const uint64_t p = split_prime(n);
    if (!p) return nullptr;
    auto* f = static_cast<prime_split_t*>(std::calloc(1, sizeof(prime_split_t)));
    if (!f) return nullptr;
    f->n = n;
    f->p = p;
    f->m = n / p;
    f->h = (p - 1) / 2;
    f->sign = sign < 0 ? -1.0 : 1.0;
    const uint64_t h = f->h, m = f->m;
    f->cs = alloc_array<v2d>(h * h);
    f->sn = alloc_array<v2d>(h * h);
    f->tw = alloc_array<cf64>(n);
    f->uv = alloc_array<cf64>(n);
    f->rows = alloc_array<cf64>(n);
    if (!f->cs || !f->sn || !f->tw || !f->uv || !f->rows) {
        split_destroy(f);
        return nullptr;
    }
    {
        zk::lock_guard lock(planner_mutex());
        f->plan = fftw_of<double>::rows(m, p, f->rows, f->uv, sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD);
    }
    if (!f->plan) {
        split_destroy(f);
        return nullptr;
    }
    for (uint64_t k = 1; k <= h; ++k)
        for (uint64_t a = 1; a <= h; ++a) {
            const cf64 r = unit_root((a * k) % p, p, 1.0);
            f->cs[(k - 1) * h + (a - 1)] = v2d{r.real(), r.real()};
            f->sn[(k - 1) * h + (a - 1)] = v2d{r.imag(), r.imag()};
        }
    for (uint64_t k = 0; k < p; ++k)
        for (uint64_t b = 0; b < m; ++b) f->tw[k * m + b] = unit_root((b * k) % n, n, f->sign);
    return f;
}

// acc_r[i] = base[i] + sum_a src[a][i] * coef_r[a] for the R coefficient
// rows r (coef + r * h, each value held twice), over NV vectors V of
// doubles from double i, the terms added in the order of a; base null
// starts from 0.  Element-wise, so the bits do not depend on the vector
// width or on how the loop is blocked.
template <int W, int R, int NV>
ZK_INLINE void paired_block(double* const* acc, const double* base, const double* src, uint64_t stride,
                            const v2d* coef, uint64_t h, uint64_t i)
{
    using V = typename dvec<W>::type;
    V t[R][NV];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < NV; ++j) t[r][j] = base ? *reinterpret_cast<const V*>(base + i + j * W) : V{};
    for (uint64_t a = 0; a < h; ++a) {
        const double* sa = src + a * stride + i;
        V sv[NV];
        for (int j = 0; j < NV; ++j) sv[j] = *reinterpret_cast<const V*>(sa + j * W);
        for (int r = 0; r < R; ++r) {
            V c;
            for (uint64_t w = 0; w < W; ++w) c[w] = coef[r * h + a][0];
            for (int j = 0; j < NV; ++j) t[r][j] = t[r][j] + sv[j] * c;
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < NV; ++j) *reinterpret_cast<V*>(acc[r] + i + j * W) = t[r][j];
}

// The same over len doubles (len even): blocks of split_vecs vectors V,
// then single vectors, then pairs.
template <int W, int R>
ZK_INLINE void paired_sums(double* const* acc, const double* base, const double* src, uint64_t stride,
                           const v2d* coef, uint64_t h, uint64_t len)
{
    uint64_t i = 0;
    for (; i + split_vecs * W <= len; i += split_vecs * W)
        paired_block<W, R, split_vecs>(acc, base, src, stride, coef, h, i);
    for (; i + W <= len; i += W) paired_block<W, R, 1>(acc, base, src, stride, coef, h, i);
    for (; i < len; i += 2) paired_block<2, R, 1>(acc, base, src, stride, coef, h, i);
}

// The paired outputs of one coefficient row, W / 2 complex values per
// vector of V: xk = (ar - s bi, ai + s br) and xq = (ar + s bi, ai - s br),
// then xk * tk and xq * tq as `mul` forms them, written to ok and oq (which
// may be A and B).  Each part is the very operation of the plain loop (the
// lanes are picked from a difference and a sum, never negated), so the bits
// are those of the plain loop.  Returns the columns done; the caller does
// the rest.
template <int W>
ZK_INLINE uint64_t twiddle_pairs(cf64* ok, cf64* oq, const double* A, const double* B, const cf64* tk,
                                 const cf64* tq, double s, uint64_t m)
{
    using V = typename dvec<W>::type;
    using L = typename dvec<W>::lanes;
    L swap, dup_re, dup_im, even_odd;
    V sv;
    for (int i = 0; i < W; ++i) {
        swap[i] = i ^ 1;
        dup_re[i] = i & ~1;
        dup_im[i] = i | 1;
        even_odd[i] = (i & 1) ? W + i : i;  // even lanes from the first, odd from the second
        sv[i] = s;
    }
    const double* tkd = reinterpret_cast<const double*>(tk);
    const double* tqd = reinterpret_cast<const double*>(tq);
    double* okd = reinterpret_cast<double*>(ok);
    double* oqd = reinterpret_cast<double*>(oq);
    uint64_t b = 0;
    for (; b + W / 2 <= m; b += W / 2) {
        const V a = *reinterpret_cast<const V*>(A + 2 * b);
        const V bb = *reinterpret_cast<const V*>(B + 2 * b);
        const V sb = __builtin_shuffle(sv * bb, swap);  // (s bi, s br)
        const V d = a - sb, u = a + sb;
        const V xk = __builtin_shuffle(d, u, even_odd);  // (ar - s bi, ai + s br)
        const V xq = __builtin_shuffle(u, d, even_odd);  // (ar + s bi, ai - s br)
        for (int w = 0; w < 2; ++w) {
            const V x = w == 0 ? xk : xq;
            const V t = *reinterpret_cast<const V*>((w == 0 ? tkd : tqd) + 2 * b);
            const V pr = x * __builtin_shuffle(t, dup_re);                            // (xr tr, xi tr)
            const V qi = __builtin_shuffle(x, swap) * __builtin_shuffle(t, dup_im);  // (xi ti, xr ti)
            const V r = __builtin_shuffle(pr - qi, qi + pr, even_odd);               // (xr tr - xi ti, xr ti + xi tr)
            *reinterpret_cast<V*>((w == 0 ? okd : oqd) + 2 * b) = r;
        }
    }
    return b;
}

// x and y in float or double parts; float input is widened exactly as it
// is read and the output rounded as it is written, so the float transform
// is the double one rounded.
template <int W, class R>
ZK_INLINE void split_exec_body(prime_split_t* f, const std::complex<R>* x, std::complex<R>* y)
{
    const uint64_t p = f->p, m = f->m, h = f->h, len = 2 * m;
    double* u = reinterpret_cast<double*>(f->uv);
    double* v = u + h * len;
    double* x0 = v + h * len;
    const R* xd = reinterpret_cast<const R*>(x);
    for (uint64_t i = 0; i < len; ++i) x0[i] = static_cast<double>(xd[i]);
    for (uint64_t a = 1; a <= h; ++a) {
        const R* lo = xd + a * len;
        const R* hi = xd + (p - a) * len;
        double* ua = u + (a - 1) * len;
        double* va = v + (a - 1) * len;
        for (uint64_t i = 0; i < len; ++i) {
            const double l = lo[i], r = hi[i];
            ua[i] = l + r;
            va[i] = l - r;
        }
    }
    // Row 0: x0 + u_1 + ... + u_h.
    double* r0 = reinterpret_cast<double*>(f->rows);
    std::memcpy(r0, x0, len * sizeof(double));
    for (uint64_t a = 0; a < h; ++a)
        for (uint64_t i = 0; i < len; ++i) r0[i] = r0[i] + u[a * len + i];
    // Rows k and p - k: A +/- s i B, then the twiddles.  A and B go through
    // rows k and p - k as scratch.
    const double s = f->sign;
    for (uint64_t k = 1; k <= h; k += split_rows) {
        const int rs = static_cast<int>(std::min<uint64_t>(split_rows, h + 1 - k));
        double* A[split_rows];
        double* B[split_rows];
        for (int r = 0; r < rs; ++r) {
            A[r] = reinterpret_cast<double*>(f->rows + (k + r) * m);
            B[r] = reinterpret_cast<double*>(f->rows + (p - k - r) * m);
        }
        const v2d* cs = f->cs + (k - 1) * h;
        const v2d* sn = f->sn + (k - 1) * h;
        switch (rs) {
        case 4: paired_sums<W, 4>(A, x0, u, len, cs, h, len); paired_sums<W, 4>(B, nullptr, v, len, sn, h, len); break;
        case 3: paired_sums<W, 3>(A, x0, u, len, cs, h, len); paired_sums<W, 3>(B, nullptr, v, len, sn, h, len); break;
        case 2: paired_sums<W, 2>(A, x0, u, len, cs, h, len); paired_sums<W, 2>(B, nullptr, v, len, sn, h, len); break;
        default: paired_sums<W, 1>(A, x0, u, len, cs, h, len); paired_sums<W, 1>(B, nullptr, v, len, sn, h, len); break;
        }
        for (int r = 0; r < rs; ++r) {
            const uint64_t kk = k + r;
            const cf64* tk = f->tw + kk * m;
            const cf64* tq = f->tw + (p - kk) * m;
            const double* Ar = A[r];
            const double* Br = B[r];
            uint64_t b = twiddle_pairs<W>(f->rows + kk * m, f->rows + (p - kk) * m, Ar, Br, tk, tq, s, m);
            for (; b < m; ++b) {
                const double ar = Ar[2 * b], ai = Ar[2 * b + 1], br = Br[2 * b], bi = Br[2 * b + 1];
                const cf64 xk(ar - s * bi, ai + s * br);
                const cf64 xq(ar + s * bi, ai - s * br);
                f->rows[kk * m + b] = mul(xk, tk[b]);
                f->rows[(p - kk) * m + b] = mul(xq, tq[b]);
            }
        }
    }
    // The m-point DFTs go to uv, free again.
    fftw_of<double>::run(f->plan, f->rows, f->uv);
    // uv[k1][k2] -> y[k1 + p k2], written in order (p <= 31: the p rows
    // read stay in cache across a tile of columns).
    const cf64* o = f->uv;
    for (uint64_t c0 = 0; c0 < m; c0 += tile)
        for (uint64_t c = c0; c < c0 + tile && c < m; ++c)
            for (uint64_t k = 0; k < p; ++k) {
                const cf64 z = o[k * m + c];
                y[c * p + k] = std::complex<R>(static_cast<R>(z.real()), static_cast<R>(z.imag()));
            }
}

template <class R>
void split_exec_base(prime_split_t* f, const std::complex<R>* x, std::complex<R>* y)
{
    split_exec_body<2>(f, x, y);
}
template <class R>
ZK_TARGET_AVX2 void split_exec_avx2(prime_split_t* f, const std::complex<R>* x, std::complex<R>* y)
{
    split_exec_body<4>(f, x, y);
}
template <class R>
ZK_TARGET_AVX512 void split_exec_avx512(prime_split_t* f, const std::complex<R>* x, std::complex<R>* y)
{
    split_exec_body<8>(f, x, y);
}

// The widest version the processor runs (all give the same bits).
template <class R>
void split_exec(prime_split_t* f, const std::complex<R>* x, std::complex<R>* y)
{
    switch (zk::simd_active()) {
    case zk::simd_avx512: split_exec_avx512(f, x, y); break;
    case zk::simd_avx2: split_exec_avx2(f, x, y); break;
    default: split_exec_base(f, x, y); break;
    }
}

}  // namespace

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

template <class R>
bool direct_buffers(direct_t<R>& d, uint64_t n)
{
    d.in = fftw_of<R>::alloc(n);
    d.out = fftw_of<R>::alloc(n);
    return d.in && d.out;
}

// Buffers and plan; false leaves what was made for `direct_destroy`.
template <class R>
bool direct_create(direct_t<R>& d, uint64_t n, int32_t sign)
{
    if (!direct_buffers(d, n)) return false;
    {
        zk::lock_guard lock(planner_mutex());
        d.plan = fftw_of<R>::line(n, d.in, d.out, sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD);
    }
    if (!d.plan) return false;
    d.ialign = fftw_of<R>::alignment(d.in);
    d.oalign = fftw_of<R>::alignment(d.out);
    return true;
}

template <class R>
void direct_destroy(direct_t<R>& d)
{
    if (d.plan) {
        zk::lock_guard lock(planner_mutex());
        fftw_of<R>::destroy(d.plan);
    }
    fftw_of<R>::release(d.in);
    fftw_of<R>::release(d.out);
    d = {};
}

// y = DFT of x (n values).  The plan is out of place and preserves its
// input: an input that is also the destination, or misaligned, is copied
// first; a misaligned destination is written through the output buffer.
template <class R>
void direct_exec(const direct_t<R>& d, uint64_t n, const std::complex<R>* x, std::complex<R>* y)
{
    auto* src = const_cast<std::complex<R>*>(x);
    if (x == y || fftw_of<R>::alignment(x) != d.ialign) {
        std::memcpy(d.in, x, n * sizeof(*x));
        src = d.in;
    }
    if (fftw_of<R>::alignment(y) == d.oalign) {
        fftw_of<R>::run(d.plan, src, y);
    } else {
        fftw_of<R>::run(d.plan, src, d.out);
        std::memcpy(y, d.out, n * sizeof(*y));
    }
}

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
    std::free(p);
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
    auto* p = static_cast<fft_plan_t*>(std::calloc(1, sizeof(fft_plan_t)));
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
        f->scratch = std::calloc(f->n, 16);
        if (!f->scratch) std::abort();
    }
    return f->scratch;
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

// FFTW's own memory for `plans` plans whose lengths add up to `points`:
// plan records and twiddle tables, measured at under 2.2 KiB a plan plus
// 0.2 complex doubles a point for the lengths handed to FFTW here (its
// twiddles are shared between plans of one length); counted with a margin,
// 4 KiB a plan plus two complex doubles a point.  FFTW ends the process when
// one of its allocations fails, so this is in every budget before a plan.
void fftw_plans_budget(zk::mem_budget& b, uint64_t plans, uint64_t points)
{
    b.add(plans, 4096);
    b.add(points, 2 * sizeof(cf64));
}

// The buffers and tables of four_step_create<R>(n) (n splits), its two
// row plans included.
void four_step_budget(zk::mem_budget& b, uint64_t n, uint64_t elem)
{
    uint32_t lo_bits = 0;
    while ((uint64_t{1} << (2 * lo_bits)) < n) ++lo_bits;
    const uint64_t lo = uint64_t{1} << lo_bits;
    b.add(n, 2 * elem);
    b.add(lo, sizeof(cf64));
    b.add((n + lo - 1) / lo, sizeof(cf64));
    fftw_plans_budget(b, 2, lo + (n + lo - 1) / lo);
}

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
