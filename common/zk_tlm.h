// zk_tlm: the telemetry probe writer.  A telemetry context belongs to the
// package's telemetry module; an engine borrows it, registers named probes
// in its table and appends fixed 16-byte records to its single-producer,
// single-consumer ring, thinned per probe by a decimation factor.  The
// context's memory layout is the interface between the two modules and is
// fixed here to the byte (little-endian, checked by static_assert).
//
// The engine is the ring's only producer.  The record is complete before
// the write index that publishes it is stored (release); the consumer's read
// index is loaded with acquire; the dropped counter changes only by atomic
// increment.  Nothing here allocates, locks or prints.
#pragma once

#include <cstddef>
#include <cstdint>

// The capsule name under which the telemetry module hands out its context.
#define ZK_TLM_CAPSULE_NAME "zelkor.telemetry.zk_tlm"

inline constexpr uint32_t ZK_TLM_MAX_PROBES = 64;  // probe table size
inline constexpr size_t ZK_TLM_NAME_BYTES = 32;    // name field, NUL included

// One record: the context's stamp at emission, the value, the probe index.
struct zk_tlm_record_t {
    uint64_t stamp;
    float value;
    uint16_t probe;
    uint16_t zero;  // always 0
};

// One probe of the table.
struct zk_tlm_probe_t {
    char name[ZK_TLM_NAME_BYTES];  // NUL-terminated, at most 31 characters
    uint32_t decim;                // emit every decim-th event
    uint32_t phase;                // events since the last emission
    uint64_t emitted;              // records written for this probe
};

// The record ring, laid out like the sample rings: the fixed fields, then
// the write index, the read index and the dropped counter, each on a 64-byte
// line of its own.  Indices are free-running; record i lives in slot
// i & mask; write - read <= capacity.
struct alignas(64) zk_tlm_ring_t {
    zk_tlm_record_t* records;            // capacity records (none when capacity is 0)
    uint64_t mask;                       // capacity - 1 (0 when capacity is 0)
    uint64_t capacity;                   // a power of two, or 0: the ring takes nothing
    alignas(64) uint64_t write;          // records ever published (producer)
    alignas(64) uint64_t read;           // records ever consumed (consumer)
    alignas(64) uint64_t dropped;        // records refused: ring full or capacity 0
};

// The context.  The owner maintains the stamp; the engine copies it into
// every record and never changes it.
struct zk_tlm_t {
    zk_tlm_ring_t* ring;
    uint64_t stamp;
    uint32_t count;  // probes in the table, 0 ... 64 (a larger value is read as 64)
    uint32_t pad;
    zk_tlm_probe_t probes[ZK_TLM_MAX_PROBES];
};

static_assert(sizeof(zk_tlm_record_t) == 16 && offsetof(zk_tlm_record_t, value) == 8 &&
              offsetof(zk_tlm_record_t, probe) == 12 && offsetof(zk_tlm_record_t, zero) == 14);
static_assert(sizeof(zk_tlm_probe_t) == 48 && offsetof(zk_tlm_probe_t, decim) == 32 &&
              offsetof(zk_tlm_probe_t, phase) == 36 && offsetof(zk_tlm_probe_t, emitted) == 40);
static_assert(offsetof(zk_tlm_ring_t, records) == 0 && offsetof(zk_tlm_ring_t, mask) == 8 &&
              offsetof(zk_tlm_ring_t, capacity) == 16 && offsetof(zk_tlm_ring_t, write) == 64 &&
              offsetof(zk_tlm_ring_t, read) == 128 && offsetof(zk_tlm_ring_t, dropped) == 192 &&
              sizeof(zk_tlm_ring_t) == 256);
static_assert(offsetof(zk_tlm_t, ring) == 0 && offsetof(zk_tlm_t, stamp) == 8 && offsetof(zk_tlm_t, count) == 16 &&
              offsetof(zk_tlm_t, probes) == 24 && sizeof(zk_tlm_t) == 3096);

// Registers the probe `name` with decimation `decim`; returns its index
// (0 ... 63) or -4.
//   -4: no context, no name, decim 0, a name of 32 characters or more, or a
//       new name when the table already holds 64 probes.
//   A probe of exactly that name (case-sensitive) is re-armed: decim taken,
//   phase = decim - 1.  A new one is appended with emitted = 0 and the same
//   decim and phase.  Either way its first event emits.
// decim is stored as u32: a negative value acts as a huge decimation (the
// first event emits, then practically none).  Setup call: not while a
// streaming call emits into the same context.
int32_t zk_tlm_register_probe(zk_tlm_t* ctx, const char* name, int32_t decim);

// Registers n probes named "<prefix>.<word>" for words[0 ... n-1], in order,
// each name cut to 31 characters (bytes), with decimation decim.  On success
// writes the n indices to ids and returns 0.  On the first refusal returns
// -4 and leaves ids untouched; the probes registered before it stay in the
// table.  Also -4 for no context, no prefix, no words or n above 64.
// Names that coincide once cut (a prefix of 28 characters or more makes
// "col"/"conc" and "n_peaks"/"n_held" one name) are one probe, re-armed by
// each of them, so several ids then hold the same index.
int32_t zk_tlm_register_probes(zk_tlm_t* ctx, const char* prefix, const char* const* words, uint32_t n,
                               int32_t decim, uint32_t* ids);

// One event of probe `index`: skipped for no context or an index above 63;
// phase += 1 and nothing more while phase < decim; else phase = 0 and the
// record {stamp, value, index, 0} is appended (emitted += 1), or, when the
// ring has no capacity or is full, dropped is incremented instead.
void zk_tlm_emit(zk_tlm_t* ctx, uint32_t index, float value);
