// The four-step transform: 5-smooth lengths above 2^18, where FFTW's plan
// of length n would allocate, in either precision, and the convolutions of
// the chirp-z transform above 2^18; over FFTW row plans of at most 2^16.
#include <cmath>
#include <new>
#include <numbers>

#include "fft_internal.h"

namespace fft_detail {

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

uint64_t four_step_split(uint64_t n)
{
    uint64_t best = 1;
    for (uint64_t a = 1; a * a <= n; a *= 2)
        for (uint64_t b = a; b * b <= n; b *= 3)
            for (uint64_t c = b; c * c <= n; c *= 5)
                if (n % c == 0 && c > best) best = c;
    return (best <= row_max && n / best <= row_max) ? best : 0;
}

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
    delete f;
}

cf64 unit_root(uint64_t t, uint64_t d, double s)
{
    const double q = 2 * t <= d ? static_cast<double>(t) : -static_cast<double>(d - t);
    const double a = s * 2.0 * std::numbers::pi * (q / static_cast<double>(d));
    return {std::cos(a), std::sin(a)};
}

template <class R>
four_step_t<R>* four_step_create(uint64_t n, int32_t sign)
{
    const uint64_t n1 = four_step_split(n);
    if (!n1) return nullptr;
    auto* f = new (std::nothrow) four_step_t<R>{};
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

template four_step_t<float>* four_step_create<float>(uint64_t, int32_t);
template four_step_t<double>* four_step_create<double>(uint64_t, int32_t);
template void four_step_exec<float>(four_step_t<float>*, const cf32*, cf32*);
template void four_step_exec<double>(four_step_t<double>*, const cf64*, cf64*);
template void four_step_destroy<float>(four_step_t<float>*);
template void four_step_destroy<double>(four_step_t<double>*);

}  // namespace fft_detail
