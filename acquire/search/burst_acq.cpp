/*
 * Wraps an acquisition engine built in burst mode. Creation builds the engine first, then the
 * record that takes it over and copies one flag from it. Later calls pass the record's engine
 * straight to the matching engine function and return its result, so they need a non-null record.
 */
#include "burst_acq.h"

#include <new>

burst_acq_t* burst_acq_create(const cf32* preamble, uint64_t preamble_len, uint64_t reps, double fs,
                              double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                              int32_t noise_mode, double doppler_rate)
{
    acq_state_t* e = acq_create_burst(preamble, preamble_len, reps, fs, cn0_dbhz, doppler_uncertainty, pfa, pd,
                                      noise_mode, doppler_rate);
    if (!e) return nullptr;
    // The engine has no owner yet, so a failed allocation must reach the acq_destroy below;
    // nothrow yields a null to test instead of an exception that would skip it.
    auto* b = new (std::nothrow) burst_acq_t{};
    if (!b) {
        acq_destroy(e);
        return nullptr;
    }
    b->engine.reset(e);
    b->underpowered = acq_info(e).underpowered;
    return b;
}

void burst_acq_destroy(burst_acq_t* b) { delete b; }  // and its engine

void burst_acq_reset(burst_acq_t* b) { acq_reset(b->engine.get()); }

uint64_t burst_acq_push(burst_acq_t* b, const cf32* x, uint64_t n, acq_result_t* results, uint64_t capacity)
{
    return acq_push(b->engine.get(), x, n, results, capacity);
}

int burst_acq_configure_search_raw(burst_acq_t* b, uint64_t doppler_bins, uint64_t n_noncoh)
{
    return acq_configure_search_raw(b->engine.get(), doppler_bins, n_noncoh);
}

int burst_acq_set_max_peaks(burst_acq_t* b, uint64_t n) { return acq_set_max_peaks(b->engine.get(), n); }

uint64_t burst_acq_state_bytes(const burst_acq_t* b) { return acq_state_bytes(b->engine.get()); }

void burst_acq_get_state(const burst_acq_t* b, void* out) { acq_get_state(b->engine.get(), out); }

int burst_acq_set_state(burst_acq_t* b, const void* blob) { return acq_set_state(b->engine.get(), blob); }
