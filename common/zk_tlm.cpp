#include "zk_tlm.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "clib_common.h"

namespace {

using ref_u64 = std::atomic_ref<uint64_t>;
using ref_u32 = std::atomic_ref<uint32_t>;

// The table's probe count as the engine trusts it: a peer's count above the
// table size is read as the table size, so no search runs past the table.
uint32_t probe_count(const zk_tlm_t* ctx)
{
    return ctx->count < ZK_TLM_MAX_PROBES ? ctx->count : ZK_TLM_MAX_PROBES;
}

// Sets decim and phase = decim - 1.  phase and decim are read by a
// streaming call's emissions, so they are stored atomically (relaxed: a
// re-arm during a streaming call is a caller error, but never a torn value).
void arm(zk_tlm_probe_t& p, uint32_t decim)
{
    ref_u32(p.decim).store(decim, std::memory_order_relaxed);
    ref_u32(p.phase).store(decim - 1, std::memory_order_relaxed);
}

}  // namespace

int32_t zk_tlm_register_probe(zk_tlm_t* ctx, const char* name, int32_t decim)
{
    if (!ctx || !name || decim == 0) return ZK_EBLOB;
    const size_t len = strnlen(name, ZK_TLM_NAME_BYTES);
    if (len >= ZK_TLM_NAME_BYTES) return ZK_EBLOB;
    const uint32_t d = static_cast<uint32_t>(decim);
    const uint32_t count = probe_count(ctx);
    for (uint32_t i = 0; i < count; ++i) {
        zk_tlm_probe_t& p = ctx->probes[i];
        // Compares at most the 32 bytes of the field: the name is shorter, so
        // a match includes its NUL and an unterminated field never matches.
        if (std::strncmp(p.name, name, ZK_TLM_NAME_BYTES) == 0) {
            arm(p, d);
            return static_cast<int32_t>(i);
        }
    }
    if (count >= ZK_TLM_MAX_PROBES) return ZK_EBLOB;
    zk_tlm_probe_t& p = ctx->probes[count];
    std::memset(p.name, 0, sizeof p.name);
    std::memcpy(p.name, name, len);
    ref_u64(p.emitted).store(0, std::memory_order_relaxed);
    arm(p, d);
    ctx->count = count + 1;
    return static_cast<int32_t>(count);
}

int32_t zk_tlm_register_probes(zk_tlm_t* ctx, const char* prefix, const char* const* words, uint32_t n,
                               int32_t decim, uint32_t* ids)
{
    if (!ctx || !prefix || !words || !ids || n > ZK_TLM_MAX_PROBES) return ZK_EBLOB;
    uint32_t got[ZK_TLM_MAX_PROBES];
    for (uint32_t i = 0; i < n; ++i) {
        if (!words[i]) return ZK_EBLOB;
        char name[ZK_TLM_NAME_BYTES];
        // Longer names are cut to 31 characters.
        std::snprintf(name, sizeof name, "%s.%s", prefix, words[i]);
        const int32_t id = zk_tlm_register_probe(ctx, name, decim);
        if (id < 0) return ZK_EBLOB;
        got[i] = static_cast<uint32_t>(id);
    }
    std::memcpy(ids, got, n * sizeof *ids);
    return ZK_OK;
}

void zk_tlm_emit(zk_tlm_t* ctx, uint32_t index, float value)
{
    if (!ctx || index >= ZK_TLM_MAX_PROBES) return;
    zk_tlm_probe_t& p = ctx->probes[index];
    const uint32_t phase = ref_u32(p.phase).load(std::memory_order_relaxed) + 1;
    if (phase < ref_u32(p.decim).load(std::memory_order_relaxed)) {
        ref_u32(p.phase).store(phase, std::memory_order_relaxed);
        return;
    }
    ref_u32(p.phase).store(0, std::memory_order_relaxed);

    zk_tlm_ring_t* ring = ctx->ring;
    if (!ring) return;  // nothing to write to, nowhere to count
    const uint64_t cap = ring->capacity;
    const uint64_t w = ref_u64(ring->write).load(std::memory_order_relaxed);  // ours alone
    const uint64_t r = ref_u64(ring->read).load(std::memory_order_acquire);   // the slot is free once read
    const uint64_t slot = w & ring->mask;
    // Full is w - r = capacity; the slot and records tests keep a peer's
    // inconsistent mask or storage from sending the write out of range.
    if (cap == 0 || w - r >= cap || slot >= cap || !ring->records) {
        ref_u64(ring->dropped).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    zk_tlm_record_t& rec = ring->records[slot];
    rec.stamp = ref_u64(ctx->stamp).load(std::memory_order_relaxed);
    rec.value = value;
    rec.probe = static_cast<uint16_t>(index);
    rec.zero = 0;
    ref_u64(ring->write).store(w + 1, std::memory_order_release);  // publishes the record
    ref_u64(p.emitted).store(ref_u64(p.emitted).load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
