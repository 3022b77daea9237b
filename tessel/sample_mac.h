// The one multiply-accumulate order of the sample filters: the FIR filter,
// the polyphase resampler and the Doppler channel's variable-rate push all
// form their outputs through these functions, so their results are
// reproducible bit for bit and agree with one another.
//
// One output part over the products p_k = c_k * x_k, k = 0 .. K-1, each
// product rounded to float32, real and imaginary parts summed separately:
//   K < 8:  acc = 0, then acc += p_k for k = 0, 1, ..., K-1;
//   K >= 8: with m = K rounded down to a multiple of 8, eight partial sums
//           P_j (from 0) take the p_k with k < m and k mod 8 = j, in
//           increasing k; S_j = P_j + P_(j+4); acc = (S0 + S2) + (S1 + S3);
//           then p_m .. p_(K-1) are added to acc one by one.
// Per part this is order A of common/lane_sum.h started at 0
// (zk_sum_f32_order_a), here over both parts of a complex sample at once.
//
// The lanes run as four SSE registers of two complex lanes each (x86-64
// baseline, no contraction into FMA), which performs exactly these float32
// operations: only the commutativity of one addition differs (exact).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "cf32.h"

namespace zk_mac_detail {

// Products of the coefficients c[j0 .. j0+7] and samples x[j0 .. j0+7],
// added position by position into the four two-lane accumulators.
inline void chunk8(const float* c, const cf32* x, __m128 acc[4])
{
    const __m128 c0 = _mm_loadu_ps(c);      // c0 c1 c2 c3
    const __m128 c1 = _mm_loadu_ps(c + 4);  // c4 c5 c6 c7
    const float* xf = reinterpret_cast<const float*>(x);
    acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(_mm_unpacklo_ps(c0, c0), _mm_loadu_ps(xf)));
    acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(_mm_unpackhi_ps(c0, c0), _mm_loadu_ps(xf + 4)));
    acc[2] = _mm_add_ps(acc[2], _mm_mul_ps(_mm_unpacklo_ps(c1, c1), _mm_loadu_ps(xf + 8)));
    acc[3] = _mm_add_ps(acc[3], _mm_mul_ps(_mm_unpackhi_ps(c1, c1), _mm_loadu_ps(xf + 12)));
}

// Positions r and r+4 first, then the four pair sums as (0 + 2) + (1 + 3)
// of the positions 0..3 of the result: the lane combine of the order.  With
// reversed memory (position r holding lane 7-r) the same code yields
// (S3 + S1) + (S2 + S0), which equals the order's sum exactly.
inline void combine(const __m128 acc[4], float* re, float* im)
{
    const __m128 w0 = _mm_add_ps(acc[0], acc[2]);  // (pos0+pos4, pos1+pos5)
    const __m128 w1 = _mm_add_ps(acc[1], acc[3]);  // (pos2+pos6, pos3+pos7)
    const __m128 z = _mm_add_ps(w0, w1);           // (s0+s2, s1+s3)
    const __m128 s = _mm_add_ps(z, _mm_movehl_ps(z, z));
    *re = _mm_cvtss_f32(s);
    *im = _mm_cvtss_f32(_mm_shuffle_ps(s, s, _MM_SHUFFLE(1, 1, 1, 1)));
}

}  // namespace zk_mac_detail

// Sum over k of c[k] * x[k] in the filter order (memory order = k order).
inline cf32 zk_mac_cf32(const float* c, const cf32* x, uint64_t K)
{
    if (K < 8) {
        float re = 0.0f, im = 0.0f;
        for (uint64_t k = 0; k < K; ++k) {
            re += c[k] * x[k].real();
            im += c[k] * x[k].imag();
        }
        return {re, im};
    }
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    const uint64_t m = K & ~uint64_t{7};
    for (uint64_t j = 0; j < m; j += 8) zk_mac_detail::chunk8(c + j, x + j, acc);
    float re, im;
    zk_mac_detail::combine(acc, &re, &im);
    for (uint64_t k = m; k < K; ++k) {
        re += c[k] * x[k].real();
        im += c[k] * x[k].imag();
    }
    return {re, im};
}

// The same sum with x[0] given as x0 (the value x[0] holds): a sample just
// written to memory is taken from the register instead of being read back
// by a wide load that spans it (which stalls store forwarding).  K >= 8.
inline cf32 zk_mac_cf32_x0(const float* c, cf32 x0, const cf32* x, uint64_t K)
{
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    {
        // chunk8 of k = 0 .. 7 with the pair (x0, x[1]) put together in registers.
        const __m128 c0 = _mm_loadu_ps(c);
        const __m128 c1 = _mm_loadu_ps(c + 4);
        const float* xf = reinterpret_cast<const float*>(x);
        const __m128d lo = _mm_castps_pd(_mm_setr_ps(x0.real(), x0.imag(), 0.0f, 0.0f));
        const __m128 x01 = _mm_castpd_ps(_mm_loadh_pd(lo, reinterpret_cast<const double*>(xf + 2)));
        // 0 + p as the order has it (so a product of -0 sums as +0).
        acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(_mm_unpacklo_ps(c0, c0), x01));
        acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(_mm_unpackhi_ps(c0, c0), _mm_loadu_ps(xf + 4)));
        acc[2] = _mm_add_ps(acc[2], _mm_mul_ps(_mm_unpacklo_ps(c1, c1), _mm_loadu_ps(xf + 8)));
        acc[3] = _mm_add_ps(acc[3], _mm_mul_ps(_mm_unpackhi_ps(c1, c1), _mm_loadu_ps(xf + 12)));
    }
    const uint64_t m = K & ~uint64_t{7};
    for (uint64_t j = 8; j < m; j += 8) zk_mac_detail::chunk8(c + j, x + j, acc);
    float re, im;
    zk_mac_detail::combine(acc, &re, &im);
    for (uint64_t k = m; k < K; ++k) {
        re += c[k] * x[k].real();
        im += c[k] * x[k].imag();
    }
    return {re, im};
}

// The same sum with memory reversed: product k is c[K-1-k] * x[K-1-k].  A
// convolution keeps its taps reversed (rc[j] = tap[K-1-j]) and passes the
// window oldest sample first, so tap 0 meets the newest sample.
inline cf32 zk_mac_cf32_rev(const float* c, const cf32* x, uint64_t K)
{
    if (K < 8) {
        float re = 0.0f, im = 0.0f;
        for (uint64_t k = 0; k < K; ++k) {
            const uint64_t j = K - 1 - k;
            re += c[j] * x[j].real();
            im += c[j] * x[j].imag();
        }
        return {re, im};
    }
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    const uint64_t m = K & ~uint64_t{7};
    const uint64_t t = K - m;  // memory 0 .. t-1 holds the tail k = m .. K-1
    // Chunks in increasing k are memory blocks [K-8-8q, K-8q), descending.
    for (uint64_t j = K; j > t; j -= 8) zk_mac_detail::chunk8(c + (j - 8), x + (j - 8), acc);
    float re, im;
    zk_mac_detail::combine(acc, &re, &im);
    for (uint64_t j = t; j-- > 0;) {
        re += c[j] * x[j].real();
        im += c[j] * x[j].imag();
    }
    return {re, im};
}
