// The acquisition engine's worker pool: persistent threads that park between
// runs and share a parallel-for with the calling thread.  Job indices come
// from one atomic ticket; each job writes only its own tile's buffers or its
// own share of the surface, so results are identical at any count.
//
// The pool is built so that a push is no slower than on one thread, however
// busy the machine or however many threads were asked for:
// - the caller waits for the run's jobs to be done, never for the workers
//   to check in: a worker still asleep, or descheduled before it claimed a
//   job, holds nothing up; the caller takes jobs itself meanwhile;
// - a run wakes only the parked workers that take part in it;
// - nobody gives its processor away while waiting: under a fair scheduler
//   a yield hands the turn to a busy process for a whole time slice,
//   milliseconds in which the run waits.  Waiters pause between polls and
//   park after a while;
// - each kind of run (each job function) learns how many workers pay for
//   it.  Every job is timed, so the caller knows both what it alone would
//   have taken for a run (the jobs' times summed) and what the run took.
//   Judged over windows of a few runs, a kind whose runs did not gain lets
//   one worker fewer take part, down to none, and after a calm stretch one
//   more joins again (the stretch doubling when a joiner fails at once).
//   One step at a time: a busy machine's hiccups fail a window now and
//   then, and halving on each would forgo what the workers gain between.  So small runs, whose jobs cost less than waking workers, run
//   on the caller alone, and so do the runs of a machine with more runnable
//   threads than processors, where a worker descheduled mid-job makes the
//   run wait milliseconds for it (such a job counts, in what the caller
//   alone would have taken, at the other jobs' mean).
//
// The ticket holds (generation << 32) | next job index, so a claim names the
// run it belongs to.  The run's fields (count, fn, arg) are published under a
// sequence number, seqlock-fashion: a worker that claimed index i of run g
// reads them and then checks that the sequence still says g.  If it does,
// the fields are g's; if not, run g has finished, which it cannot have done
// while index i < count was still to be run, so the claim was spare and is
// dropped.  Index and generation each fit 32 bits: a run has fewer than
// 2^32 - threads jobs (the grid ceiling keeps T*D*N below 2^32).
#include <algorithm>
#include <new>

#include "acq_core_internal.h"
#include "aligned_buffer.h"
#include "clib_common.h"

namespace {

// One worker's parking place: it sets `parked` and sleeps on `wake` until a
// run that wants it (or the pool's end) clears the flag and releases it.
struct acq_parking_t {
    alignas(64) zk::atomic_bool parked{false};
    zk::semaphore wake{0};
};
// Slots come from zk::aligned_alloc, whose blocks start on a line.
static_assert(alignof(acq_parking_t) == zk::ALIGNED_LINE && sizeof(acq_parking_t) % zk::ALIGNED_LINE == 0);

}  // namespace

// What the caller has learnt about one kind of run (one job function):
// how many workers take part in it.  Kinds differ (a flush of the search
// against the few microseconds of a share job of the dwell decision), so
// each finds its own count: a run that gains nothing from workers sends its
// kind down to the caller alone, while another kind keeps them.
struct acq_run_kind_t {
    acq_job_fn fn = nullptr;
    int32_t cap = 0;           // workers 1 .. cap take part in runs of this kind
    uint64_t runs = 0;         // runs with workers in the present window
    uint64_t alone_ns = 0;     // what the caller alone would have taken for them
    uint64_t took_ns = 0;      // what they took
    uint64_t calm = 0;         // windows that paid (or runs alone / kWindow) since cap changed
    uint64_t calm_needed = 0;  // such windows before one more worker joins
    bool probing = false;      // a worker joined less than kCalmWindows windows ago
};

constexpr int kRunKinds = 8;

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
    zk::atomic<int32_t> cap{0};              // workers 1 .. cap take part in the present run
    alignas(64) zk::atomic_u64 done{0};      // jobs of the present run finished
    zk::atomic_u64 busy_ns{0};               // the finished jobs' times, summed
    zk::atomic_u64 longest_ns{0};            // and the longest of them
    // The caller's own bookkeeping, one record per kind of run.
    acq_run_kind_t kinds[kRunKinds];
    int32_t kinds_used = 0;
    acq_pool_mode_t mode = ACQ_POOL_LEARN;
};

namespace {

// Waiting threads poll with a pause.  A worker parks after kSpinNs without
// a run (a sleep and a wake cost tens of microseconds, the gap between two
// runs of one push is a few).  The caller waits up to kCallerSpinNs for the
// last job before it sleeps: on a busy machine a sleeping caller gets its
// processor back only after another thread's turn.
constexpr uint64_t kSpinNs = 100000;
constexpr uint64_t kCallerSpinNs = 1000000;

// A kind of run is judged over windows of kWindow runs with workers: the
// window pays when its runs took no longer than the caller alone would
// have (their jobs' times, summed).  Summing lets a run that met a hiccup
// (an interrupt, a worker descheduled once) pass when the others gained
// more, while wake-ups that cost more than the jobs, or stalls that cost
// more than the workers gain, fail the window.  A job longer than kStallNs
// plus four times the run's mean job lost its processor midway.
constexpr uint64_t kWindow = 8;
constexpr uint64_t kStallNs = 500000;
constexpr uint64_t kCalmWindows = 2;       // windows that paid before a worker rejoins
constexpr uint64_t kCalmWindowsMax = 1 << 13;

// Polls ready() for up to limit_ns, pausing between polls; false when it
// did not come.
template <class Pred>
bool spin_until(Pred ready, uint64_t limit_ns)
{
    const uint64_t t0 = zk::monotonic_ns();
    for (uint32_t i = 1;; ++i) {
        if (ready()) return true;
        if (i % 16 != 0) {
            __builtin_ia32_pause();
            continue;
        }
        if (zk::monotonic_ns() - t0 > limit_ns) return false;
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
        const uint64_t start = zk::monotonic_ns();
        fn(i, arg);
        const uint64_t took = zk::monotonic_ns() - start;
        ++ran;
        // Published with the job's completion, which the caller acquires.
        p->busy_ns.fetch_add(took, std::memory_order_relaxed);
        uint64_t longest = p->longest_ns.load(std::memory_order_relaxed);
        while (took > longest && !p->longest_ns.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {
        }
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
        if (!spin_until(ready, kSpinNs)) {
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

// The record of fn's kind of run; a new kind starts with every worker.
// (The table holds every job function of the engine; should one more come,
// it shares the last record.)
acq_run_kind_t& kind_of(acq_pool_t* p, acq_job_fn fn)
{
    for (int32_t i = 0; i < p->kinds_used; ++i)
        if (p->kinds[i].fn == fn) return p->kinds[i];
    if (p->kinds_used == kRunKinds) return p->kinds[kRunKinds - 1];
    acq_run_kind_t& k = p->kinds[p->kinds_used++];
    k.fn = fn;
    k.cap = p->workers;
    k.calm_needed = kCalmWindows;
    return k;
}

// After a run of `count` jobs whose times add up to busy_ns (the longest
// longest_ns) and which took run_ns.  When a window did not pay, one worker
// fewer takes part in runs of this kind from then on, down to none; after
// a calm stretch one more joins again, and a joiner that meets a window
// that does not pay soon doubles the stretch before the next attempt.
void adapt(acq_pool_t* p, acq_run_kind_t& k, uint64_t count, uint64_t busy_ns, uint64_t longest_ns, uint64_t run_ns)
{
    // A job that took far longer than the jobs' mean lost its processor
    // midway: the run waited for it.  The caller alone would have run that
    // job in about the others' mean time.
    const bool stalled = longest_ns > 4 * (busy_ns / count) + kStallNs;
    k.alone_ns += stalled ? (busy_ns - longest_ns) / (count - 1) * count : busy_ns;
    k.took_ns += run_ns;
    if (++k.runs < kWindow) return;
    const bool paid = k.took_ns <= k.alone_ns;
    k.runs = k.alone_ns = k.took_ns = 0;
    if (!paid) {
        k.cap -= 1;
        if (k.probing && k.calm_needed < kCalmWindowsMax) k.calm_needed *= 2;
        k.probing = false;
        k.calm = 0;
        return;
    }
    ++k.calm;
    if (k.probing && k.calm >= kCalmWindows) {
        k.probing = false;  // the last worker to join stays: the stretch is short again
        k.calm_needed = kCalmWindows;
    }
    if (k.cap < p->workers && k.calm >= k.calm_needed) {
        ++k.cap;
        k.probing = true;
        k.calm = 0;
    }
}

// A run with nobody else taking part: the jobs in order on the caller.
// kWindow such runs count as a calm window for the kind, so a worker
// rejoins after the stretch.
void run_alone(acq_pool_t* p, acq_run_kind_t& k, uint64_t count, acq_job_fn fn, void* arg)
{
    for (uint64_t i = 0; i < count; ++i) fn(i, arg);
    if (++k.runs < kWindow) return;
    k.runs = 0;
    if (++k.calm >= k.calm_needed && p->workers > 0) {
        k.cap = 1;
        k.probing = true;
        k.calm = 0;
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
    acq_run_kind_t& k = kind_of(p, fn);
    if (p->mode == ACQ_POOL_ALL) k.cap = p->workers;
    if (k.cap == 0 || p->mode == ACQ_POOL_ALONE) {
        run_alone(p, k, count, fn, arg);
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
    p->busy_ns.store(0, std::memory_order_relaxed);
    p->longest_ns.store(0, std::memory_order_relaxed);
    p->cap.store(k.cap, std::memory_order_relaxed);
    p->seq.store(2 * g, std::memory_order_seq_cst);
    p->ticket.store((g & 0xffffffffu) << 32, std::memory_order_release);
    // Wake parked workers that take part, as many as there are jobs beyond
    // the caller's (spinning ones see the run by themselves).
    uint64_t want = count - 1;
    for (int32_t w = 1; w <= k.cap && want > 0; ++w, --want) unpark(p->parking[w - 1]);
    take_jobs(p);
    auto finished = [&] { return p->done.load(std::memory_order_acquire) == count; };
    if (!spin_until(finished, kCallerSpinNs)) {
        zk::unique_lock lk(p->lock);
        p->caller_sleeps = true;
        p->done_cv.wait(lk, finished);
        p->caller_sleeps = false;
    }
    if (p->mode == ACQ_POOL_LEARN)
        adapt(p, k, count, p->busy_ns.load(std::memory_order_relaxed), p->longest_ns.load(std::memory_order_relaxed),
              zk::monotonic_ns() - t0);
}

int32_t acq_pool_taking_part(const acq_pool_t* p)
{
    if (!p) return 0;
    int32_t most = p->kinds_used == 0 ? p->workers : 0;
    for (int32_t i = 0; i < p->kinds_used; ++i) most = std::max(most, p->kinds[i].cap);
    return most;
}

void acq_pool_set_mode(acq_pool_t* p, acq_pool_mode_t mode)
{
    if (p) p->mode = mode;
}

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
    zk::aligned_free(p->parking);
    delete p;
}

int acq_set_threads(acq_state_t* e, int32_t n)
{
    acq_pool_stop(e->pool);
    e->pool = nullptr;
    e->threads = 1;
    if (n == 1 || e->window_bins <= 1) return ZK_OK;
    uint64_t want = n <= 0 ? zk::active_cpu_count() : static_cast<uint64_t>(n);
    if (want == 0) want = 1;
    auto* p = new (std::nothrow) acq_pool_t;
    if (!p) return ZK_OK;
    if (want > 1) {
        // Slots are constructed one by one as their threads start, so an
        // absurd n costs only the address space of untouched slots; a slot
        // array that cannot be had leaves the pool without workers.
        zk::mem_budget b;
        b.add(want - 1, sizeof(zk::thread) + sizeof(acq_parking_t));
        if (b.fits()) {
            p->threads = static_cast<zk::thread*>(std::calloc(want - 1, sizeof(zk::thread)));
            p->parking = static_cast<acq_parking_t*>(zk::aligned_alloc((want - 1) * sizeof(acq_parking_t)));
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
            zk::aligned_free(p->parking);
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
    return ZK_OK;
}
