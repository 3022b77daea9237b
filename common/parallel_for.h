// The fork-join loop for a job that takes every processor for one call:
// job(context, i) for every i in [0, count), each exactly once, on the
// caller and on worker threads started for the call, each taking the next
// index from one shared atomic counter, all joined before it returns.  The
// order in which indices run is not fixed, so a job writes only what its
// index owns; that way the results are the same at any thread count.  The
// acquisition engine's persistent pool is a different thing and keeps its
// own (acquire/search/acq_core_pool.cpp).
#pragma once

#include <cstdint>

namespace zk {

// With max_threads 0 the threads are one per active processor (the caller
// counted), else at most max_threads; never more than count.  One thread
// (max_threads 1, a single processor, or count 1): the caller runs the
// indices in order.  A worker that cannot be started leaves its share to
// the caller and the workers running.  Jobs must not throw and must not
// touch Python.
void parallel_for(uint64_t count, void (*job)(void* context, uint64_t index), void* context,
                  unsigned max_threads = 0);

}  // namespace zk
