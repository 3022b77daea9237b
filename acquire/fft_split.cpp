// The split p-point transform: lengths up to 2^16 whose largest prime
// factor is one of 17 ... 31, with a further factor (2046, 16368, ...), in
// double (cf32 data widened and rounded by the transform itself); its
// paired sums run W doubles by the vector at the widest level the
// processor runs, with the bits of the plain loop.
#include <algorithm>
#include <cstring>
#include <new>

#include "fft_internal.h"

namespace fft_detail {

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

}  // namespace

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
    delete f;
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
    auto* f = new (std::nothrow) prime_split_t{};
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

namespace {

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

}  // namespace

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

template void split_exec<float>(prime_split_t*, const cf32*, cf32*);
template void split_exec<double>(prime_split_t*, const cf64*, cf64*);

}  // namespace fft_detail
