// Small kernels shared by the FFT correlators: the spectrum
// multiply-accumulate and the output scaling.  Both run part by part in float32 in a fixed order (the build forbids FMA
// contraction), so results are the same bit for bit on every run and on
// every vector width the dispatch picks.
#pragma once

#include <cstdint>

#include "fft.h"
#include "simd.h"

// acc[k] += x[k] * r[k], the product formed as
// (xr*rr - xi*ri, xr*ri + xi*rr) in float32.
ZK_INLINE void bins_mac_body(cf32* __restrict acc, const cf32* __restrict x, const cf32* __restrict r, uint64_t n)
{
    float* a = reinterpret_cast<float*>(acc);
    const float* xp = reinterpret_cast<const float*>(x);
    const float* rp = reinterpret_cast<const float*>(r);
    for (uint64_t k = 0; k < n; ++k) {
        const float xr = xp[2 * k], xi = xp[2 * k + 1];
        const float rr = rp[2 * k], ri = rp[2 * k + 1];
        a[2 * k] += ZK_ROUNDED(xr * rr) - ZK_ROUNDED(xi * ri);
        a[2 * k + 1] += ZK_ROUNDED(xr * ri) + ZK_ROUNDED(xi * rr);
    }
}

// Both parts of n values times s.
ZK_INLINE void bins_scale_body(cf32* p, uint64_t n, float s)
{
    float* f = reinterpret_cast<float*>(p);
    for (uint64_t i = 0; i < 2 * n; ++i) f[i] *= s;
}

// The run-time dispatched versions (element-wise: the same bits on every
// path), one copy per unit that includes this header.
namespace {
ZK_SIMD_DISPATCH(void, bins_mac, bins_mac_body,
                 (cf32* __restrict acc, const cf32* __restrict x, const cf32* __restrict r, uint64_t n),
                 (acc, x, r, n))
ZK_SIMD_DISPATCH(void, bins_scale, bins_scale_body, (cf32* p, uint64_t n, float s), (p, n, s))
}  // namespace

// The conjugate of n values in place.
inline void bins_conj(cf32* p, uint64_t n)
{
    float* f = reinterpret_cast<float*>(p);
    for (uint64_t i = 0; i < n; ++i) f[2 * i + 1] = -f[2 * i + 1];
}
