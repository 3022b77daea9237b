// burst_acq: the burst acquisition object.  It owns one acquisition engine
// built in burst mode for a repeated complex preamble and remembers, right
// after creation, whether the sized search can meet the requested detection
// probability; every other call forwards unchanged to the engine.
#pragma once

#include <cstdint>

#include "acq_core.h"
#include "engine_ptr.h"

struct burst_acq_t {
    zk::engine_ptr<acq_state_t, acq_destroy> engine;
    uint8_t underpowered;  // the engine's flag at creation; never refreshed
};

// acq_create_burst with the same arguments; nothing when the engine refuses
// them or the record cannot be allocated (the engine is then freed).
burst_acq_t* burst_acq_create(const cf32* preamble, uint64_t preamble_len, uint64_t reps, double fs,
                              double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                              int32_t noise_mode, double doppler_rate);
// Frees the record and its engine; nullptr is ignored.
void burst_acq_destroy(burst_acq_t* b);
void burst_acq_reset(burst_acq_t* b);
uint64_t burst_acq_push(burst_acq_t* b, const cf32* x, uint64_t n, acq_result_t* results, uint64_t capacity);
// The engine's status: 0 or -1.  The copied flag keeps its creation value
// while the engine's own flag is derived again for the pinned grid.
int burst_acq_configure_search_raw(burst_acq_t* b, uint64_t doppler_bins, uint64_t n_noncoh);
int burst_acq_set_max_peaks(burst_acq_t* b, uint64_t n);
uint64_t burst_acq_state_bytes(const burst_acq_t* b);
void burst_acq_get_state(const burst_acq_t* b, void* out);
int burst_acq_set_state(burst_acq_t* b, const void* blob);
