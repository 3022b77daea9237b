/*
 * Detects the widest vector level once and lowers it by an adjustable cap at each simd_active()
 * call, so a dispatcher follows a changed cap from its next call on.
 */
#include "simd.h"

#include <atomic>

namespace {

zk::simd_level detect()
{
    __builtin_cpu_init();
    // All four subsets must be present, because ZK_TARGET_AVX512 lets the compiler use any of
    // them.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return zk::simd_avx512;
    if (__builtin_cpu_supports("avx2")) return zk::simd_avx2;
    return zk::simd_baseline;
}

std::atomic<int> g_cap{zk::simd_avx512};

}  // namespace

namespace zk {

simd_level simd_supported()
{
    static const simd_level level = detect();
    return level;
}

simd_level simd_active()
{
    const int cap = g_cap.load(std::memory_order_relaxed);
    const simd_level s = simd_supported();
    return cap < s ? static_cast<simd_level>(cap) : s;
}

void simd_limit(simd_level cap) { g_cap.store(cap, std::memory_order_relaxed); }

}  // namespace zk
