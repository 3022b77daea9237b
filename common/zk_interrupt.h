// The process-wide interrupt guard: a record that the package's interrupt
// module owns for the life of the process and hands out through a capsule,
// and that the composer reads: its realtime pacer between the slices of its
// sleeps, its renders between their blocks.  The layout and the three names below are the interface between
// the two modules.
//
// The owner writes the fields with atomic 32-bit stores at any time; readers
// load them atomically (relaxed) and never write them.
#pragma once

#include <cstdint>

// The module that owns the record, its attribute holding the capsule, and
// the capsule's name.
#define ZK_INTERRUPT_MODULE "zelkor.interrupt.interrupt"
#define ZK_INTERRUPT_ATTR "_qv_pg_zk_interrupt_guard"
#define ZK_INTERRUPT_CAPSULE_NAME "zelkor.zk_interrupt_guard._qv_procglobal"

struct zk_interrupt_guard {
    int32_t interrupt;  // non-zero once an interrupt has been requested
    uint32_t slice_ms;  // the longest single sleep, in milliseconds
};
static_assert(sizeof(zk_interrupt_guard) == 8);

// What a guard holds before anyone requests an interrupt or sets the slice.
inline constexpr zk_interrupt_guard ZK_INTERRUPT_GUARD_DEFAULT = {0, 100};
