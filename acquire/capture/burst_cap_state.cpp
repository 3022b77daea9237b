// burst_cap: read-backs, values, pin, release and the "BCAP" state blob.
#include <algorithm>
#include <cstring>

#include "blob_io.h"
#include "burst_cap_internal.h"
#include "clib_common.h"

namespace {

constexpr char kMagic[4] = {'B', 'C', 'A', 'P'};
constexpr uint16_t kVersion = 4;
constexpr uint64_t kFixed = 96;  // header, counters, values, queue indices, n and E fields

template <class T>
uint64_t copy_records(const T* src, uint64_t count, T* out, uint64_t cap)
{
    const uint64_t k = std::min(count, cap);
    if (out && k) std::memcpy(static_cast<void*>(out), src, k * sizeof(T));
    return k;
}

uint64_t samples_area(const burst_cap_t* c) { return c->file_backed ? 0 : c->retain_span * sizeof(cf32); }

}  // namespace

// --- records -------------------------------------------------------------------

uint64_t burst_cap_detections_max_out(const burst_cap_t* c, uint64_t) { return c->det_count; }

uint64_t burst_cap_detections(const burst_cap_t* c, uint64_t, burst_cap_detection_t* out, uint64_t cap)
{
    return copy_records(c->det.get(), c->det_count, out, cap);
}

uint64_t burst_cap_events_max_out(const burst_cap_t* c, uint64_t) { return c->ev_returned; }

uint64_t burst_cap_events(const burst_cap_t* c, uint64_t, burst_cap_event_t* out, uint64_t cap)
{
    return copy_records(c->events.get(), c->ev_returned, out, cap);
}

// --- values ----------------------------------------------------------------------

uint64_t burst_cap_preamble_start(const burst_cap_t* c) { return c->last_start; }
double burst_cap_doppler_hz_est(const burst_cap_t* c) { return c->last_doppler_hz; }
double burst_cap_cn0_dbhz_est(const burst_cap_t* c) { return c->last_cn0_dbhz; }
double burst_cap_doppler_res_hz(const burst_cap_t* c) { return c->grid.doppler_res_hz; }
uint64_t burst_cap_burst_len(const burst_cap_t* c) { return c->burst_len; }
uint64_t burst_cap_refine_span(const burst_cap_t* c) { return c->refine_span; }
uint64_t burst_cap_min_gap(const burst_cap_t* c) { return c->min_gap; }
uint64_t burst_cap_retain_span(const burst_cap_t* c) { return c->retain_span; }
uint64_t burst_cap_queue_capacity(const burst_cap_t* c) { return c->queue_cap; }
uint64_t burst_cap_chunk_limit(const burst_cap_t* c) { return c->chunk_limit; }

uint64_t burst_cap_pending(const burst_cap_t* c)
{
    uint64_t n = c->ev_carry;
    for (uint64_t i = 0; i < c->count; ++i)
        if (!burst_cap_slot(c, i).held) ++n;
    return n;
}

uint64_t burst_cap_dropped(const burst_cap_t* c) { return c->dropped; }
uint64_t burst_cap_n_bursts(const burst_cap_t* c) { return c->n_bursts; }
int burst_cap_underpowered(const burst_cap_t* c) { return c->underpowered ? 1 : 0; }
int burst_cap_file_reused(const burst_cap_t* c) { return c->file_reused ? 1 : 0; }
const acq_state_t* burst_cap_engine(const burst_cap_t* c) { return burst_cap_eng(c); }

// --- control -----------------------------------------------------------------------

int burst_cap_configure_search_raw(burst_cap_t* c, uint64_t doppler_bins, uint64_t n_noncoh)
{
    // Every look past the one holding the preamble moves an anchor a whole
    // frame later; the refinement reaches back only k_lo periods.
    uint64_t looks;
    if (!zk_checked_mul(doppler_bins, n_noncoh, &looks) || looks > c->k_lo) return ZK_EBLOB;
    if (burst_acq_configure_search_raw(c->engine.get(), doppler_bins, n_noncoh) != ZK_OK) return ZK_EBLOB;
    burst_cap_read_grid(c);
    c->engine_blob = burst_acq_state_bytes(c->engine.get());
    return ZK_OK;
}

int burst_cap_release(burst_cap_t* c, uint64_t i)
{
    if (i >= c->ev_returned) return ZK_EBLOB;
    c->released[i] = 1;
    uint64_t end = c->owned_at_push;
    for (uint64_t k = 0; k < c->ev_count; ++k)
        if (!c->released[k]) end = std::max(end, c->events[k].preamble_start + c->burst_len);
    c->owned_end = end;
    for (uint64_t k = 0; k < c->count; ++k) {
        burst_cap_claim_t& cl = burst_cap_slot(c, k);
        cl.held = cl.anchor < end ? 1 : 0;
    }
    // Held claims the push let go once no hit could reach them come back
    // when their span is given back (the next push drops those whose
    // look-back the history no longer holds).
    uint64_t kept = c->gone_head;
    for (uint64_t k = c->gone_head; k < c->gone_count; ++k) {
        burst_cap_claim_t cl = c->gone[k];
        if (cl.anchor >= end) {
            cl.held = 0;
            if (burst_cap_insert_claim(c, cl)) continue;
        }
        c->gone[kept++] = cl;
    }
    c->gone_count = kept;
    return ZK_OK;
}

// --- "BCAP" ----------------------------------------------------------------------

uint64_t burst_cap_state_bytes(const burst_cap_t* c)
{
    return kFixed + c->queue_cap * sizeof(burst_cap_claim_t) + samples_area(c) + c->engine_blob;
}

void burst_cap_get_state(burst_cap_t* c, void* out)
{
    const uint64_t total = burst_cap_state_bytes(c);
    blob_writer w(out);
    w.header(kMagic, kVersion, total);
    w.put<uint64_t>(c->position);
    w.put<uint64_t>(c->n_bursts);
    w.put<uint64_t>(c->dropped);
    w.put<uint64_t>(c->last_start);
    w.put<double>(c->last_doppler_hz);
    w.put<double>(c->last_res_hz);
    w.put<double>(c->last_cn0_dbhz);
    w.put<uint64_t>(c->owned_end);
    w.put<uint32_t>(static_cast<uint32_t>(c->count));
    w.put<uint32_t>(static_cast<uint32_t>(c->head));
    w.bytes(c->queue.get(), c->queue_cap * sizeof(burst_cap_claim_t));
    const uint64_t write = burst_cap_hist_write(c);
    const uint64_t n = std::min(write - burst_cap_hist_read(c), c->retain_span);
    w.put<uint32_t>(static_cast<uint32_t>(n));
    if (!c->file_backed) {
        w.bytes(burst_cap_hist_at(c, write - n), n * sizeof(cf32));
        w.zeros((c->retain_span - n) * sizeof(cf32));
    } else {
        // The samples the blob's positions name live in the file.
        mirror_ring_flush(c->history.get());
    }
    const uint64_t E = burst_acq_state_bytes(c->engine.get());
    w.put<uint32_t>(static_cast<uint32_t>(E));
    void* area = w.nested(c->engine_blob);
    std::memset(area, 0, c->engine_blob);
    if (E <= c->engine_blob) burst_acq_get_state(c->engine.get(), area);
}

int burst_cap_set_state(burst_cap_t* c, const void* blob)
{
    const uint64_t total = burst_cap_state_bytes(c);
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, total)) return ZK_EBLOB;
    const uint64_t pos = r.get<uint64_t>();
    const uint64_t n_bursts = r.get<uint64_t>();
    const uint64_t dropped = r.get<uint64_t>();
    const uint64_t last_start = r.get<uint64_t>();
    const double last_dop = r.get<double>();
    const double last_res = r.get<double>();
    const double last_cn0 = r.get<double>();
    const uint64_t owned = r.get<uint64_t>();
    const uint32_t count = r.get<uint32_t>();
    const uint32_t head = r.get<uint32_t>();
    const auto* slots = static_cast<const unsigned char*>(r.nested(c->queue_cap * sizeof(burst_cap_claim_t)));
    const uint32_t n = r.get<uint32_t>();
    const void* samples = r.nested(samples_area(c));
    const uint32_t E = r.get<uint32_t>();
    const void* engine_blob = r.nested(c->engine_blob);

    // A stream position no stream reaches (2^62 samples are 146 years at
    // 1 GS/s): near 2^64 every later position and window end would wrap, and
    // no window would come out again.
    if (pos > BURST_CAP_MAX_POSITION) return ZK_EBLOB;
    // Emitted windows end where the stream had arrived.
    if (owned > pos) return ZK_EBLOB;
    if (count > c->queue_cap || head >= c->queue_cap) return ZK_EBLOB;
    // Queued claims: at most 4 residues (the claim rule and the refinement
    // index a 4-entry array), positions that lie in the stream so far.
    for (uint64_t i = 0; i < count; ++i) {
        burst_cap_claim_t cl;
        std::memcpy(&cl, slots + ((head + i) % c->queue_cap) * sizeof cl, sizeof cl);
        if (cl.count > 4 || cl.anchor >= pos || (cl.refined && cl.start >= pos)) return ZK_EBLOB;
    }
    if (n > c->retain_span || n > pos) return ZK_EBLOB;
    const uint64_t write = burst_cap_hist_write(c);
    if (c->file_backed && n != 0) {
        // A reused file is taken on trust until this object writes to it;
        // after that the samples must still be the ones the blob names.
        const bool trusted = c->file_reused && !c->file_written;
        if ((!trusted && write < pos) || write > pos - n + c->W) return ZK_EBLOB;
    }
    if (E > c->engine_blob) return ZK_EBLOB;
    // The engine's ring holds samples of this stream: more of them than the
    // stream has would map its next hits before position 0, to epochs near
    // 2^64 that stall the claim queue for good.
    if (acq_state_ring_fill(engine_blob) > pos) return ZK_EBLOB;
    // The engine checks its whole blob before it changes anything.
    if (burst_acq_set_state(c->engine.get(), engine_blob) != ZK_OK) return ZK_EBLOB;

    // Every check passed: restore.
    c->position = pos;
    c->n_bursts = n_bursts;
    c->dropped = dropped;
    c->last_start = last_start;
    c->last_doppler_hz = last_dop;
    c->last_res_hz = last_res;
    c->last_cn0_dbhz = last_cn0;
    c->owned_end = owned;
    c->owned_at_push = owned;
    c->count = count;
    c->head = head;
    std::memcpy(static_cast<void*>(c->queue.get()), slots, c->queue_cap * sizeof(burst_cap_claim_t));
    for (uint64_t i = 0; i < c->queue_cap; ++i) {
        burst_cap_claim_t& cl = c->queue[i];
        cl.refined = cl.refined ? 1 : 0;
        cl.held = cl.held ? 1 : 0;
        cl.pad = 0;
    }
    // The push keeps the queue in stream order (anchors never decrease from
    // the head); a blob written in another order is put in it.
    for (uint64_t i = 1; i < c->count; ++i)
        for (uint64_t j = i; j > 0 && burst_cap_slot(c, j).anchor < burst_cap_slot(c, j - 1).anchor; --j)
            std::swap(burst_cap_slot(c, j), burst_cap_slot(c, j - 1));
    mirror_ring_t* h = c->history.get();
    h->ring_read.store(pos - n, std::memory_order_relaxed);
    h->ring_write.store(pos - n, std::memory_order_relaxed);
    if (!c->file_backed) mirror_ring_write(h, static_cast<const cf32*>(samples), n);
    else h->ring_write.store(pos, std::memory_order_release);
    burst_cap_clear_records(c);
    c->refine_limit = BURST_CAP_NO_LIMIT;
    return ZK_OK;
}
