// The acquisition engine's worker pool: persistent threads that park between
// runs and share a parallel-for with the calling thread.  Job indices come
// from one atomic counter; each job writes only its own tile's buffers or
// its own share of the surface, so results are identical at any count.
#include <new>

#include "acq_core_internal.h"

struct acq_pool_t {
    zk::mutex lock;
    zk::condvar work_cv;
    zk::condvar done_cv;
    zk::thread* threads = nullptr;  // raw slots; slot i constructed when started
    int32_t workers = 0;
    zk::atomic_bool stop{false};
    zk::atomic_u64 generation{0};  // advanced under the lock, read by spinning workers
    zk::atomic<int32_t> active{0};  // workers still in the present run
    uint64_t count = 0;             // count, fn, arg: written under the lock before the
    acq_job_fn fn = nullptr;        // generation advances (release), read after it
    void* arg = nullptr;            // (acquire)
    alignas(64) zk::atomic_u64 next{0};
};

namespace {

// A run is a few microseconds of work per thread, while a sleep and a wake
// cost tens: workers and the caller poll for this long before they block.
constexpr uint64_t kSpinNs = 50000;

template <class Pred>
bool spin_until(Pred done)
{
    const uint64_t t0 = zk::monotonic_ns();
    for (uint32_t i = 1;; ++i) {
        if (done()) return true;
        __builtin_ia32_pause();
        if (i % 64 == 0 && zk::monotonic_ns() - t0 > kSpinNs) return false;
    }
}

void take_jobs(acq_pool_t* p, uint64_t count, acq_job_fn fn, void* arg)
{
    for (uint64_t i = p->next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = p->next.fetch_add(1, std::memory_order_relaxed))
        fn(i, arg);
}

void worker(acq_pool_t* p)
{
    uint64_t seen = 0;
    auto ready = [&] {
        return p->stop.load(std::memory_order_acquire) || p->generation.load(std::memory_order_acquire) != seen;
    };
    for (;;) {
        if (!spin_until(ready)) {
            zk::unique_lock lk(p->lock);
            p->work_cv.wait(lk, ready);
        }
        if (p->stop.load(std::memory_order_acquire)) return;
        // The run's fields were written before its generation was
        // published (release, read here with acquire), and the run cannot
        // end, nor the next begin, before this worker reports back: they
        // are read without the lock, so waking workers do not queue on it.
        seen = p->generation.load(std::memory_order_acquire);
        const uint64_t count = p->count;
        const acq_job_fn fn = p->fn;
        void* const arg = p->arg;
        take_jobs(p, count, fn, arg);
        if (p->active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            zk::lock_guard lk(p->lock);
            p->done_cv.notify_one();
        }
    }
}

}  // namespace

void acq_pool_run(acq_pool_t* p, uint64_t count, acq_job_fn fn, void* arg)
{
    if (count == 0) return;
    if (!p || count == 1 || p->workers == 0) {
        for (uint64_t i = 0; i < count; ++i) fn(i, arg);
        return;
    }
    {
        zk::lock_guard lk(p->lock);
        p->count = count;
        p->fn = fn;
        p->arg = arg;
        p->next.exchange(0, std::memory_order_relaxed);
        p->active.store(p->workers, std::memory_order_relaxed);
        p->generation.fetch_add(1, std::memory_order_release);
    }
    p->work_cv.notify_all();
    take_jobs(p, count, fn, arg);
    auto finished = [&] { return p->active.load(std::memory_order_acquire) == 0; };
    if (!spin_until(finished)) {
        zk::unique_lock lk(p->lock);
        p->done_cv.wait(lk, finished);
    }
}

void acq_pool_stop(acq_pool_t* p)
{
    if (!p) return;
    {
        zk::lock_guard lk(p->lock);
        p->stop.store(true, std::memory_order_release);
    }
    p->work_cv.notify_all();
    for (int32_t i = 0; i < p->workers; ++i) p->threads[i].~thread();  // joins
    std::free(p->threads);
    delete p;
}

int acq_set_threads(acq_state_t* e, int32_t n)
{
    acq_pool_stop(e->pool);
    e->pool = nullptr;
    e->threads = 1;
    if (n == 1 || e->window_bins <= 1) return 0;
    uint64_t want = n <= 0 ? zk::active_cpu_count() : static_cast<uint64_t>(n);
    if (want == 0) want = 1;
    auto* p = new (std::nothrow) acq_pool_t;
    if (!p) return 0;
    if (want > 1) {
        // Slots are constructed one by one as their threads start, so an
        // absurd n costs only the address space of untouched slots; a slot
        // array that cannot be had leaves the pool without workers.
        zk::mem_budget b;
        b.add(want - 1, sizeof(zk::thread));
        if (b.fits()) p->threads = static_cast<zk::thread*>(std::calloc(want - 1, sizeof(zk::thread)));
        if (p->threads) {
            for (uint64_t i = 0; i + 1 < want; ++i) {
                zk::thread* t = new (&p->threads[i]) zk::thread;
                if (!t->start([p] { worker(p); })) {
                    t->~thread();
                    break;
                }
                ++p->workers;
            }
        }
    }
    e->pool = p;
    e->threads = p->workers + 1;
    return 0;
}
