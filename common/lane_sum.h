// The fixed float32 block-sum order shared by the scalar accumulator and the
// correlation detector's mean noise reference.
//
// Order A: with n >= threshold, eight lanes L0..L7 take the values whose
// index i has i mod 8 = j (added in increasing i) for i below m = n rounded
// down to a multiple of 8; L0 starts at `init`, the others at 0.  Then
// Sk = Lk + Lk+4 and sum = (S0 + S2) + (S1 + S3), and the tail m..n-1 is
// added sequentially.  Below the threshold the sum is sequential from init.
// Written as eight explicit lanes so the compiler maps them onto SIMD
// registers without reordering anything.
#pragma once

#include <cstdint>

// v(i) yields the i-th value (a load, or a float32 product).
template <class ValueAt>
inline float zk_lane_sum_f32(float init, uint64_t n, uint64_t threshold, ValueAt v)
{
    if (n < threshold) {
        float acc = init;
        for (uint64_t i = 0; i < n; ++i) acc += v(i);
        return acc;
    }
    float L[8] = {init, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    const uint64_t m = n & ~uint64_t{7};
    for (uint64_t i = 0; i < m; i += 8)
        for (int j = 0; j < 8; ++j) L[j] += v(i + j);
    float S[4];
    for (int k = 0; k < 4; ++k) S[k] = L[k] + L[k + 4];
    float acc = (S[0] + S[2]) + (S[1] + S[3]);
    for (uint64_t i = m; i < n; ++i) acc += v(i);
    return acc;
}

// Order A over a plain array: lanes from n >= 8.
inline float zk_sum_f32_order_a(float init, const float* x, uint64_t n)
{
    return zk_lane_sum_f32(init, n, 8, [x](uint64_t i) { return x[i]; });
}
