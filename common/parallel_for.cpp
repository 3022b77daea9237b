#include "parallel_for.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform.h"

namespace {

struct loop_shared {
    void (*job)(void*, uint64_t);
    void* context;
    uint64_t count;
    zk::atomic_u64 next{0};
};

void take_indices(loop_shared* s) noexcept
{
    for (;;) {
        const uint64_t i = s->next.fetch_add(1);
        if (i >= s->count) return;
        s->job(s->context, i);
    }
}

}  // namespace

namespace zk {

void parallel_for(uint64_t count, void (*job)(void*, uint64_t), void* context, unsigned max_threads)
{
    if (count == 0) return;
    uint64_t threads = max_threads == 1 ? 1 : active_cpu_count();
    if (max_threads != 0) threads = std::min<uint64_t>(threads, max_threads);
    threads = std::min(threads, count);
    if (threads <= 1) {
        for (uint64_t i = 0; i < count; ++i) job(context, i);
        return;
    }
    loop_shared s;
    s.job = job;
    s.context = context;
    s.count = count;
    {
        // Joined when the block ends.  Without the array no worker starts;
        // a worker that fails to start stops further starts.  Either way the
        // caller and the workers running take every index.
        std::unique_ptr<thread[]> workers(new (std::nothrow) thread[threads - 1]);
        if (workers)
            for (uint64_t k = 0; k + 1 < threads; ++k)
                if (!workers[k].start([&s] { take_indices(&s); })) break;
        take_indices(&s);
    }
}

}  // namespace zk
