/*
 * Holds one atomic pointer to the current guard record and reads the record's fields afresh on
 * each query.
 */
#include "interrupt_guard.h"

#include <atomic>

namespace {

// The record read until one is bound; never written.
zk_interrupt_guard unbound = ZK_INTERRUPT_GUARD_DEFAULT;

std::atomic<zk_interrupt_guard*> guard{&unbound};

}  // namespace

void interrupt_guard_bind(zk_interrupt_guard* record)
{
    // Release pairs with the acquire loads below, so a reader that sees the new pointer also sees
    // fields set before binding.
    if (record) guard.store(record, std::memory_order_release);
}

bool interrupt_guard_requested()
{
    zk_interrupt_guard* g = guard.load(std::memory_order_acquire);
    return std::atomic_ref<int32_t>(g->interrupt).load(std::memory_order_relaxed) != 0;
}

uint32_t interrupt_guard_slice_ms()
{
    zk_interrupt_guard* g = guard.load(std::memory_order_acquire);
    return std::atomic_ref<uint32_t>(g->slice_ms).load(std::memory_order_relaxed);
}
