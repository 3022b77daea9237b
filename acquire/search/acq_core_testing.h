// Test-only access to the acquisition engine: what the test surface
// (acquire/testing/) reaches inside an engine beyond acq_core.h, as
// functions over the record rather than the record itself, so the record
// can change without the test module.  Only the test module and the engine
// include this header; no binding or other engine uses it.
#pragma once

#include <cstdint>
#include <iterator>

#include "acq_core.h"

// Who runs the worker pool's jobs.  ACQ_POOL_LEARN: each kind of run finds
// the workers that pay for it (the default); ACQ_POOL_ALONE: the caller runs
// every run alone; ACQ_POOL_ALL: every worker takes part in every run.
enum acq_pool_mode_t { ACQ_POOL_LEARN, ACQ_POOL_ALONE, ACQ_POOL_ALL };
// The mode words, in value order (enum_words.h).
inline constexpr const char* ACQ_POOL_MODE_WORDS[] = {"learn", "alone", "all"};
static_assert(std::size(ACQ_POOL_MODE_WORDS) == ACQ_POOL_ALL + 1);

void acq_test_pool_mode(acq_state_t* e, acq_pool_mode_t mode);
// Workers that take part in runs now (acq_pool_taking_part); 0 without a pool.
int32_t acq_test_pool_taking_part(const acq_state_t* e);
// One run of `count` jobs fn(i, arg) on the engine's pool.
void acq_test_pool_run(acq_state_t* e, uint64_t count, void (*fn)(uint64_t index, void* arg), void* arg);

// Caps the epochs a tiled search defers to n (1: every epoch searched as it
// arrives; 0 or more than the engine's capacity: that capacity, 0 on one
// tile); returns the cap in force.
uint64_t acq_test_set_batch(acq_state_t* e, uint64_t n);

// The engine's working buffers as they stand, cells values each (reference:
// code_bins); power and kept_surface are nullptr while absent.
struct acq_test_buffers_t {
    const cf32* csurf;
    const float* msurf;
    const float* power;
    const uint8_t* row_mask;
    const cf32* reference;
    const float* kept_surface;
};
acq_test_buffers_t acq_test_buffers(const acq_state_t* e);

// Pick i (i < n_peaks) of the last decided dwell: surface row, column and
// value (magnitude or power).
struct acq_test_pick_t {
    uint64_t row, col;
    float value;
};
acq_test_pick_t acq_test_pick(const acq_state_t* e, uint64_t i);

// The transforms a push of x makes on a tiled engine (window_bins >= 2):
// for each whole period of x one forward epoch transform and one inverse
// per tile, over the engine's own objects and buffers, nothing else.
void acq_test_transforms(acq_state_t* e, const cf32* x, uint64_t n);

// The burst sizer's two numbers for depth D of a burst engine's design
// (1 <= D <= Dfit): the burst detection probability and the mean chance
// that noise alone passes in a dwell the burst touches, with the preamble's
// response made for depths up to Dfit as the sizer makes it.
void acq_test_burst_depth(const acq_state_t* e, uint64_t D, uint64_t Dfit, double* pdb, double* F);
