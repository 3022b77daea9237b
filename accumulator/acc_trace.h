// acc_trace: folds float32 frames of a fixed length n into one float64
// trace, bin by bin: running mean, exponential average, max-hold or
// min-hold.  The first complete frame seeds the trace whatever the mode.
// Blob "ATRC" version 1, 8n + 24 bytes; mode and alpha are not stored.
#pragma once

#include <cstdint>
#include <iterator>

#include "aligned_buffer.h"
#include "platform.h"

enum : uint32_t {
    ACC_TRACE_MEAN = 0,
    ACC_TRACE_EXP = 1,
    ACC_TRACE_MAXHOLD = 2,
    ACC_TRACE_MINHOLD = 3,
};

// The mode words, in value order (enum_words.h).
inline constexpr const char* ACC_TRACE_MODE_WORDS[] = {"mean", "exp", "maxhold", "minhold"};
static_assert(std::size(ACC_TRACE_MODE_WORDS) == ACC_TRACE_MINHOLD + 1);

struct acc_trace_t {
    zk::aligned_buffer<double> trace;  // n values
    uint64_t n;     // > 0, fixed at creation
    uint32_t mode;  // ACC_TRACE_*
    double alpha;   // smoothing factor of the exp mode; unchecked
    uint64_t count; // frames folded since creation or reset
};

// Adds to b the bytes acc_trace_create(n, ...) allocates.
inline void acc_trace_budget(zk::mem_budget& b, uint64_t n) { b.add(n, sizeof(double)); }

// Nothing when n is 0, mode >= 4, the blob size 8n + 24 does not fit a
// signed 64-bit size, the trace is more than this machine could hold, or
// allocation fails.
acc_trace_t* acc_trace_create(uint64_t n, uint32_t mode, double alpha);
void acc_trace_destroy(acc_trace_t* rec);
void acc_trace_reset(acc_trace_t* rec);
// Frames shorter than n are ignored; only p[0..n-1] are used.
void acc_trace_accumulate(acc_trace_t* rec, const float* p, uint64_t len);
uint64_t acc_trace_value_max_out(const acc_trace_t* rec);
// 0 while empty, else min(n, cap) values rounded to float32.
uint64_t acc_trace_value(const acc_trace_t* rec, float* out, uint64_t cap);
uint64_t acc_trace_state_bytes(const acc_trace_t* rec);
void acc_trace_get_state(const acc_trace_t* rec, void* out);
int acc_trace_set_state(acc_trace_t* rec, const void* blob);
