// What the plan's files share beyond tessel_plan.h, and the knobs the test
// surface turns: the background batch budget and the thread count of the
// cache build.  Neither changes a result (every sample's sum is taken over
// the background members in source order, whatever the batch and the
// threads), which is what the tests show.
#pragma once

#include <cstdint>

#include "tessel_plan.h"

// Samples below which a segment's cache jobs run on the caller alone.
inline constexpr uint64_t PLAN_SERIAL_BELOW = 4096;
// Samples of the merged background cache one merge job adds up.
inline constexpr uint64_t PLAN_MERGE_CHUNK = 32768;
// Bytes of batch buffers the background merge may hold at once (one buffer
// when a single one is larger).
inline constexpr uint64_t PLAN_BATCH_BYTES = uint64_t{1} << 28;

struct plan_build_options {
    uint64_t batch_bytes = PLAN_BATCH_BYTES;
    unsigned max_threads = 0;  // 0: one per active processor
};

tessel_plan_t* plan_build_with(const char* spec, const plan_cache_view_t* view, const plan_build_options& opt);

// plan_parallel_for with at most max_threads threads (the caller counted;
// 0: no limit beyond the active processors).
void plan_parallel_for_n(uint64_t count, void (*job)(void* context, uint64_t index), void* context, bool serial,
                         unsigned max_threads);
