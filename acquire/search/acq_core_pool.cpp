// The acquisition engine's worker pool: persistent threads that park between
// runs and share a parallel-for with the calling thread.  Job indices come
// from one atomic ticket; each job writes only its own tile's buffers or its
// own share of the surface, so results are identical at any count.
//
// The pool never makes a push slower than one thread, however busy the
// machine or however many threads were asked for:
// - the caller waits for the run's jobs to be done, never for the workers
//   to check in: a worker still asleep, or descheduled before it claimed a
//   job, holds nothing up; the caller takes jobs itself meanwhile;
// - a run wakes only the parked workers it has jobs for;
// - spinning is bounded: after a couple of microseconds a waiting thread
//   offers its processor to others on every poll, and soon parks;
// - a worker descheduled in the middle of a job (the machine has more
//   runnable threads than processors) stalls the run until it runs again,
//   often for milliseconds.  The caller times every run against its own
//   time per job: when the run took longer than the caller would have taken
//   alone, only half as many workers take part from then on, down to none;
//   after a calm stretch one more joins again, and a joiner that meets such
//   a run soon doubles the stretch before the next attempt.
//
// The ticket holds (generation << 32) | next job index, so a claim names the
// run it belongs to.  The run's fields (count, fn, arg) are published under a
// sequence number, seqlock-fashion: a worker that claimed index i of run g
// reads them and then checks that the sequence still says g.  If it does,
// the fields are g's; if not, run g has finished, which it cannot have done
// while index i < count was still to be run, so the claim was spare and is
// dropped.  Index and generation each fit 32 bits: a run has fewer than
// 2^32 - threads jobs (the grid ceiling keeps T*D*N below 2^32).
#include <new>

#include "acq_core_internal.h"

namespace {

// One worker's parking place: it sets `parked` and sleeps on `wake` until a
// run that wants it (or the pool's end) clears the flag and releases it.
struct acq_parking_t {
    alignas(64) zk::atomic_bool parked{false};
    zk::semaphore wake{0};
};

}  // namespace

struct acq_pool_t {
    zk::mutex lock;
    zk::condvar done_cv;  // the caller sleeps here for the last job
    zk::thread* threads = nullptr;           // raw slots; slot i constructed when started
    acq_parking_t* parking = nullptr;        // raw slots; slot i constructed with its thread
    int32_t workers = 0;
    bool caller_sleeps = false;              // the caller is blocked on done_cv (under the lock)
    zk::atomic_bool stop{false};
    alignas(64) zk::atomic_u64 ticket{0};    // (generation << 32) | next index
    alignas(64) zk::atomic_u64 seq{0};       // 2 g while run g is published; odd while the next is written
    zk::atomic_u64 count{0};                 // count, fn, arg: written between the two
    zk::atomic<acq_job_fn> fn{nullptr};      // sequence steps, read by a claimant who
    zk::atomic<void*> arg{nullptr};          // then checks the sequence again
    zk::atomic<int32_t> cap{0};              // workers 1 .. cap take part in runs
    alignas(64) zk::atomic_u64 done{0};      // jobs of the present run finished
    // The caller's own bookkeeping of stalls.
    uint64_t calm = 0;                       // stall-free runs since the last change of cap
    uint64_t calm_needed = 0;                // stall-free runs before one more worker joins
    bool probing = false;                    // a worker joined less than kCalmRuns runs ago
};

namespace {

// Waiting threads first poll with a pause for a couple of microseconds (the
// gap between two runs of one push), then keep polling but offer their
// processor to any other runnable thread on every turn, so on a busy or
// oversubscribed machine a waiter costs the working threads nothing; after
// kYieldNs they park (a sleep and a wake cost tens of microseconds).
constexpr uint64_t kPauseNs = 2000;
constexpr uint64_t kYieldNs = 100000;

// A run is counted as slower than the caller alone when it took longer than
// the caller's own time per job times the jobs, plus this margin (timer and
// wake noise).
constexpr uint64_t kStallNs = 20000;
constexpr uint64_t kCalmRuns = 32;        // stall-free runs before a worker rejoins
constexpr uint64_t kCalmRunsMax = 1 << 16;

template <class Pred>
bool spin_until(Pred ready)
{
    const uint64_t t0 = zk::monotonic_ns();
    for (uint32_t i = 1;; ++i) {
        if (ready()) return true;
        if (i % 16 != 0) {
            __builtin_ia32_pause();
            continue;
        }
        const uint64_t waited = zk::monotonic_ns() - t0;
        if (waited > kYieldNs) return false;
        if (waited > kPauseNs) zk::yield_now();
    }
}

// The generation a ticket belongs to, and that of a published sequence,
// both cut to the ticket's 32 bits.
uint64_t generation_of(uint64_t ticket) { return ticket >> 32; }
uint64_t published(uint64_t seq) { return (seq / 2) & 0xffffffffu; }

// Claims and runs jobs of the published run until its indices are used up;
// returns the jobs run.  Returns when a claim finds no job, or the sequence
// is odd (the next run is being written).
uint64_t take_jobs(acq_pool_t* p)
{
    uint64_t ran = 0;
    for (;;) {
        const uint64_t t = p->ticket.fetch_add(1, std::memory_order_acq_rel);
        const uint64_t g = generation_of(t), i = t & 0xffffffffu;
        const uint64_t count = p->count.load(std::memory_order_relaxed);
        const acq_job_fn fn = p->fn.load(std::memory_order_relaxed);
        void* const arg = p->arg.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t s = p->seq.load(std::memory_order_relaxed);
        if (s & 1) return ran;
        if (published(s) != g) {
            // A ticket of a finished run: the new run's ticket is about to
            // be stored (the sequence goes first), so claim again.
            __builtin_ia32_pause();
            continue;
        }
        if (i >= count) return ran;
        fn(i, arg);
        ++ran;
        if (p->done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            // The last job: wake the caller if it went to sleep.
            zk::lock_guard lk(p->lock);
            if (p->caller_sleeps) p->done_cv.notify_one();
        }
    }
}

// Worker w (1-based).
void worker(acq_pool_t* p, int32_t w)
{
    acq_parking_t& park = p->parking[w - 1];
    uint64_t seen = 0;  // sequence of the last run this worker looked at
    auto ready = [&] { return p->stop.load() || p->seq.load() != seen; };
    for (;;) {
        if (!spin_until(ready)) {
            // Park, unless a run or the end came meanwhile.  Whoever clears
            // the flag releases the semaphore once, so a release not waited
            // for here is taken at once.
            park.parked.store(true);
            if (!ready())
                park.wake.acquire();
            else if (!park.parked.exchange(false))
                park.wake.acquire();
            continue;
        }
        if (p->stop.load(std::memory_order_acquire)) return;
        seen = p->seq.load(std::memory_order_acquire);
        if (seen & 1) {
            seen -= 1;  // the next run is being written: wait for it
            continue;
        }
        if (w > p->cap.load(std::memory_order_relaxed)) continue;  // sitting this one out
        take_jobs(p);
    }
}

void unpark(acq_parking_t& park)
{
    if (park.parked.exchange(false)) park.wake.release();
}

// After a run of `count` jobs in which the caller ran `ran` of them in
// work_ns and the whole run took run_ns: fewer workers when the run took
// longer than the caller alone would have (its own time per job, count
// times: a worker was descheduled mid-job), one more after a calm stretch.
// A worker that joined and met such a run before the stretch was over makes
// the next stretch twice as long.
void adapt(acq_pool_t* p, uint64_t count, uint64_t ran, uint64_t work_ns, uint64_t run_ns)
{
    if (ran == 0) return;  // the workers took every job: nothing to compare
    const int32_t cap = p->cap.load(std::memory_order_relaxed);
    if (run_ns > count * (work_ns / ran) + kStallNs) {
        p->cap.store(cap / 2, std::memory_order_relaxed);
        if (p->probing && p->calm_needed < kCalmRunsMax) p->calm_needed *= 2;
        p->probing = false;
        p->calm = 0;
        return;
    }
    ++p->calm;
    if (p->probing && p->calm >= kCalmRuns) {
        p->probing = false;  // the last worker to join stays: the stretch is short again
        p->calm_needed = kCalmRuns;
    }
    if (cap < p->workers && p->calm >= p->calm_needed) {
        p->cap.store(cap + 1, std::memory_order_relaxed);
        p->probing = true;
        p->calm = 0;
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
    const uint64_t t0 = zk::monotonic_ns();
    // The previous run is finished (every one of its jobs is done), so no
    // thread runs its fields any more; stragglers still reading them see the
    // sequence move and drop their claims.
    const uint64_t g = p->seq.load(std::memory_order_relaxed) / 2 + 1;
    p->seq.store(2 * g - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    p->count.store(count, std::memory_order_relaxed);
    p->fn.store(fn, std::memory_order_relaxed);
    p->arg.store(arg, std::memory_order_relaxed);
    p->done.store(0, std::memory_order_relaxed);
    p->seq.store(2 * g, std::memory_order_seq_cst);
    p->ticket.store((g & 0xffffffffu) << 32, std::memory_order_release);
    // Wake parked workers that take part, as many as there are jobs beyond
    // the caller's (spinning ones see the run by themselves).
    const int32_t cap = p->cap.load(std::memory_order_relaxed);
    uint64_t want = count - 1;
    for (int32_t w = 1; w <= cap && want > 0; ++w, --want) unpark(p->parking[w - 1]);
    const uint64_t ran = take_jobs(p);
    const uint64_t t1 = zk::monotonic_ns();
    auto finished = [&] { return p->done.load(std::memory_order_acquire) == count; };
    if (!spin_until(finished)) {
        zk::unique_lock lk(p->lock);
        p->caller_sleeps = true;
        p->done_cv.wait(lk, finished);
        p->caller_sleeps = false;
    }
    adapt(p, count, ran, t1 - t0, zk::monotonic_ns() - t0);
}

int32_t acq_pool_taking_part(const acq_pool_t* p) { return p ? p->cap.load(std::memory_order_relaxed) : 0; }

void acq_pool_stop(acq_pool_t* p)
{
    if (!p) return;
    p->stop.store(true);
    for (int32_t i = 0; i < p->workers; ++i) unpark(p->parking[i]);
    for (int32_t i = 0; i < p->workers; ++i) {
        p->threads[i].~thread();  // joins
        p->parking[i].~acq_parking_t();
    }
    std::free(p->threads);
    std::free(p->parking);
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
    p->calm_needed = kCalmRuns;
    if (want > 1) {
        // Slots are constructed one by one as their threads start, so an
        // absurd n costs only the address space of untouched slots; a slot
        // array that cannot be had leaves the pool without workers.
        zk::mem_budget b;
        b.add(want - 1, sizeof(zk::thread) + sizeof(acq_parking_t));
        if (b.fits()) {
            p->threads = static_cast<zk::thread*>(std::calloc(want - 1, sizeof(zk::thread)));
            // sizeof is a multiple of its 64-byte alignment.
            p->parking = static_cast<acq_parking_t*>(std::aligned_alloc(alignof(acq_parking_t),
                                                                        (want - 1) * sizeof(acq_parking_t)));
        }
        if (p->threads && p->parking) {
            for (uint64_t i = 0; i + 1 < want; ++i) {
                new (&p->parking[i]) acq_parking_t;
                zk::thread* t = new (&p->threads[i]) zk::thread;
                const int32_t w = static_cast<int32_t>(i + 1);
                if (!t->start([p, w] { worker(p, w); })) {
                    t->~thread();
                    p->parking[i].~acq_parking_t();
                    break;
                }
                ++p->workers;
            }
        } else {
            std::free(p->threads);
            std::free(p->parking);
            p->threads = nullptr;
            p->parking = nullptr;
        }
    }
    p->cap.store(p->workers);
    e->pool = p;
    e->threads = p->workers + 1;
    // One job slot per thread that can run a tile at once; when they
    // cannot all be made, the present ones serve (jobs wait for a free one).
    acq_build_slots(e, static_cast<uint64_t>(e->threads));
    return 0;
}
