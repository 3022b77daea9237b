// Run-time choice of the wide-vector kernels.  The build baseline stays
// x86-64 (SSE2); a hot kernel is written once as an always-inline body and
// compiled three times, plain, for AVX2 and for AVX-512 (target attributes,
// never build flags), and a dispatcher calls the widest the processor and
// the operating system run.  Every such kernel is element-wise IEEE
// arithmetic in a fixed order per element (the build forbids FMA
// contraction), so all versions give the same bits; tests cap the level to
// force each path (`simd_limit`).
#pragma once

namespace zk {

enum simd_level : int { simd_baseline = 0, simd_avx2 = 1, simd_avx512 = 2 };

// The widest level this processor and operating system run.
simd_level simd_supported();

// The level the dispatchers use: simd_supported(), capped by simd_limit.
simd_level simd_active();

// Caps the level for this module's kernels (tests force each path with
// it); a cap above what is supported changes nothing.
void simd_limit(simd_level cap);

}  // namespace zk

#define ZK_TARGET_AVX2 __attribute__((target("avx2")))
#define ZK_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")))
#define ZK_INLINE inline __attribute__((always_inline))

// A product kept as its own rounded value.  GCC 12 fuses a multiply into
// the add/sub lanes of an interleaved complex product (vfmaddsub) at the
// AVX-512 level even under -ffp-contract=off; a product wrapped in this
// barrier is never fused, so every level keeps the plain path's bits.
#define ZK_ROUNDED(x) __builtin_assoc_barrier(x)

// Defines `name_base`, `name_avx2`, `name_avx512` from the always-inline
// function `body` (same parameters) and the dispatcher `name`:
//   ZK_SIMD_DISPATCH(void, magnitudes, magnitudes_body, (const cf32* c, float* m, uint64_t n), (c, m, n))
#define ZK_SIMD_DISPATCH(ret, name, body, params, args)                     \
    static ret name##_base params { return body args; }                     \
    ZK_TARGET_AVX2 static ret name##_avx2 params { return body args; }      \
    ZK_TARGET_AVX512 static ret name##_avx512 params { return body args; }  \
    ret name params                                                         \
    {                                                                       \
        switch (zk::simd_active()) {                                        \
        case zk::simd_avx512: return name##_avx512 args;                    \
        case zk::simd_avx2: return name##_avx2 args;                        \
        default: return name##_base args;                                   \
        }                                                                   \
    }
