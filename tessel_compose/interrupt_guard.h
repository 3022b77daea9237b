// The composer's view of the process-wide interrupt guard (zk_interrupt.h).
// Until a record is bound the composer reads a static one of its own,
// {interrupt 0, slice_ms 100}, so no interrupt is ever seen and sleeps are
// cut into 100 ms slices.  The module binds the interrupt module's record
// when it is imported; the bound record is only read, with relaxed atomic
// 32-bit loads, never written.  Binding is done once, with the interpreter
// lock held, before anything reads the guard.
#pragma once

#include <cstdint>

#include "zk_interrupt.h"

// Makes `record` the guard (it must live as long as the process); nullptr is
// ignored.
void interrupt_guard_bind(zk_interrupt_guard* record);
// The guard's interrupt field is non-zero.
bool interrupt_guard_requested();
// The guard's slice in milliseconds.
uint32_t interrupt_guard_slice_ms();
