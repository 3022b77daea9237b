// The burst capture record and what the burst_cap_*.cpp files share.
//
// Notation: P = preamble_len, R = retain_span, W = the history's logical
// capacity, C its storage capacity, Q the queue capacity.  The engine counts
// its own input from 0 (again after a pin); `origin` maps those counts to
// stream positions: origin = (position of the next sample to feed) -
// (engine samples_consumed + engine ring fill).  It is 0 unless the grid was
// pinned mid-stream.
#pragma once

#include <cstdint>

#include "acq_core.h"
#include "aligned_buffer.h"
#include "burst_acq.h"
#include "burst_cap.h"
#include "engine_ptr.h"
#include "mirror_ring.h"

inline constexpr uint64_t BURST_CAP_NO_LIMIT = UINT64_MAX;
inline constexpr uint64_t BURST_CAP_HITS_PER_CALL = 16;
// The largest stream position a state blob may carry.
inline constexpr uint64_t BURST_CAP_MAX_POSITION = uint64_t{1} << 62;

// What the capture reads of its engine's grid on every push, copied from
// acq_info at creation and again when the grid is pinned (nothing else
// changes it): the hop, window tiles, coherent depth, records a dwell may
// list, sample rate and native bin width.
struct burst_cap_grid_t {
    uint64_t hop = 0, window_bins = 0, coherent_bins = 0, max_peaks = 0;
    double fs = 0.0, doppler_res_hz = 0.0;
};

struct burst_cap_t {
    uint64_t reps = 0, preamble_len = 0, burst_len = 0;
    zk::engine_ptr<burst_acq_t, burst_acq_destroy> engine;
    burst_cap_grid_t grid;
    zk::engine_ptr<mirror_ring_t, mirror_ring_destroy> history;
    uint64_t position = 0;

    // Last emitted window.
    uint64_t last_start = 0;
    double last_doppler_hz = 0.0, last_res_hz = 0.0, last_cn0_dbhz = 0.0;

    // Refinement.
    zk::aligned_buffer<cf32> refine_buf;  // period_cap x hyp_cap
    zk::aligned_buffer<double> freqs;     // hyp_cap: the frequency hypotheses of one refinement
    uint64_t hyp_cap = 0, refine_span = 0, period_cap = 0, min_gap = 0, retain_span = 0;
    uint64_t chunk_limit = 0, k_lo = 0, W = 0;
    // The preamble's delay-Doppler ridge, tiled engines only: a preamble
    // whose copy shifted by h tiles (h fs / P) matches itself delayed by
    // ridge_shift (a Zadoff-Chu sequence does, fully, for every h) is found
    // as strongly in a tile h away from its own, at a code phase ridge_shift
    // later.  One entry per shift a hit and the truth can lie apart (|h| <
    // ridge_T, the window tiles at construction), indexed by
    // burst_cap_ridge_at; ridge_ok where the match holds half the preamble's
    // energy.  ridge_any: some h != 0 is a ridge point.
    zk::aligned_buffer<uint64_t> ridge_shift;  // delay in [0, P)
    zk::aligned_buffer<uint8_t> ridge_ok;
    uint64_t ridge_n = 0, ridge_T = 0;
    bool ridge_any = false;
    bool ridge_exact = false;  // the shifted copies are the delayed ones exactly (Zadoff-Chu)
    double ref_energy = 0.0;  // of one preamble period
    // The edge decision's unit template ((reps + 2) P) and running sums
    // (3 ((reps + 2) P + 1)).
    zk::aligned_buffer<cf64> edge_model;
    zk::aligned_buffer<double> edge_buf;

    // Claim queue (circular).
    zk::aligned_buffer<burst_cap_claim_t> queue;
    uint64_t queue_cap = 0, head = 0, count = 0;

    // Records of the last push.
    zk::aligned_buffer<burst_cap_detection_t> det;
    uint64_t det_cap = 0, det_count = 0;
    zk::aligned_buffer<cf32> windows;
    uint64_t windows_cap = 0;  // samples
    zk::aligned_buffer<burst_cap_event_t> events;
    zk::aligned_buffer<uint8_t> released;
    uint64_t events_cap = 0;
    uint64_t ev_count = 0;    // windows emitted and held in the window buffer
    uint64_t ev_returned = 0; // of those, the windows the last push returned
    uint64_t ev_carry = 0;    // windows emitted but not returned: the next push returns them first

    // Held claims the last push let go once no later hit could reach them,
    // in stream order from gone_head: release() can still free them until
    // the next push begins, and they keep their look-back in the history as
    // far as that leaves room for the chunk being written.
    zk::aligned_buffer<burst_cap_claim_t> gone;
    uint64_t gone_cap = 0, gone_head = 0, gone_count = 0;

    uint64_t owned_end = 0, refine_limit = BURST_CAP_NO_LIMIT, owned_at_push = 0;
    uint64_t engine_blob = 0;
    uint32_t file_backed = 0, file_reused = 0, underpowered = 0;
    uint32_t file_written = 0;  // this object has written into the file
    int file_fd = -1;           // the capture ring file, open (and locked) for the object's lifetime
    bool file_created = false;  // this object's create made the file
    uint64_t dropped = 0, n_bursts = 0;
};

inline acq_state_t* burst_cap_eng(const burst_cap_t* c) { return c->engine->engine.get(); }

inline uint64_t burst_cap_hist_write(const burst_cap_t* c)
{
    return c->history->ring_write.load(std::memory_order_relaxed);
}
inline uint64_t burst_cap_hist_read(const burst_cap_t* c)
{
    return c->history->ring_read.load(std::memory_order_relaxed);
}
// The i-th queued claim from the head.
inline burst_cap_claim_t& burst_cap_slot(burst_cap_t* c, uint64_t i)
{
    return c->queue[(c->head + i) % c->queue_cap];
}
inline const burst_cap_claim_t& burst_cap_slot(const burst_cap_t* c, uint64_t i)
{
    return c->queue[(c->head + i) % c->queue_cap];
}

// The history sample of stream position p (p in [read, write]); any run up
// to C samples from here is contiguous.
inline const cf32* burst_cap_hist_at(const burst_cap_t* c, uint64_t p)
{
    return c->history->ring_storage + (p & c->history->ring_mask);
}

// Copies the engine's grid numbers into c->grid.
void burst_cap_read_grid(burst_cap_t* c);

// Clears the records of the last push, any windows still waiting and the
// held claims kept aside for release.
void burst_cap_clear_records(burst_cap_t* c);

// Puts a claim into the queue at its place in stream order (anchors never
// decrease from the head); false when the queue is full.
bool burst_cap_insert_claim(burst_cap_t* c, const burst_cap_claim_t& cl);
