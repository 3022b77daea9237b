// Test-only access to the acquisition engine (acq_core_testing.h).
#include "acq_core_testing.h"

#include "acq_core_internal.h"
#include "acq_core_response.h"

// Each function forwards to the engine's own pool, buffers or design code, so a test drives what a
// search runs and not a copy of it.
void acq_test_pool_mode(acq_state_t* e, acq_pool_mode_t mode) { acq_pool_set_mode(e->pool, mode); }

int32_t acq_test_pool_taking_part(const acq_state_t* e) { return acq_pool_taking_part(e->pool); }

void acq_test_pool_run(acq_state_t* e, uint64_t count, void (*fn)(uint64_t index, void* arg), void* arg)
{
    acq_pool_run(e->pool, count, fn, arg);
}

uint64_t acq_test_set_batch(acq_state_t* e, uint64_t n)
{
    // With fewer than two window bins the capacity is 0, so whatever n is, the cap becomes 0.
    const uint64_t full = e->window_bins >= 2 ? acq_batch_capacity(e->code_bins) : 0;
    e->g.batch_cap = n == 0 || n > full ? full : n;
    return e->g.batch_cap;
}

acq_test_buffers_t acq_test_buffers(const acq_state_t* e)
{
    return {e->g.csurf.get(), e->g.msurf.get(), e->power.get(),
            e->g.row_mask.get(), e->g.reference.get(), e->kept_surface.get()};
}

acq_test_pick_t acq_test_pick(const acq_state_t* e, uint64_t i)
{
    return {e->picks[i].row, e->picks[i].col, e->picks[i].value};
}

void acq_test_transforms(acq_state_t* e, const cf32* x, uint64_t n)
{
    const uint64_t N = e->code_bins, T = e->window_bins;
    // A trailing partial period is dropped: N = 254 and n = 600 run two periods and leave 92
    // samples.
    for (uint64_t k = 0; k + N <= n; k += N) {
        fft_exec_cf32(e->g.epoch_fft.get(), x + k, e->g.epoch_spectrum.get(), N);
        for (uint64_t t = 0; t < T; ++t)
            fft_exec_cf32(e->g.slots[0].ifft.get(), e->g.slots[0].row.get(), e->g.csurf.get() + (t % T) * N, N);
    }
}

void acq_test_burst_depth(const acq_state_t* e, uint64_t D, uint64_t Dfit, double* pdb, double* F)
{
    const double a = acq_design_amplitude(e);
    acq_response resp;
    const bool own = acq_burst_sizer_response(e, a, e->g.reference.get(), Dfit, &resp);
    // Without its own response the depth is evaluated with nullptr.
    acq_burst_depth_eval(e, a, D, own ? &resp : nullptr, pdb, F);
}
