/*
 * Turns a running sample count into a deadline on the monotonic clock and sleeps towards it. Each
 * deadline comes from the fixed start and the total count, so rounding or oversleeping in one
 * block does not add up over later ones. Account first, then wait: pacer_wait_slice reads the
 * count and changes nothing in the pacer.
 */
#include "pacer.h"

#include <cmath>
#include <new>

#include "interrupt_guard.h"
#include "platform.h"

namespace {

constexpr double kTwoPow64 = 0x1p64;
constexpr uint64_t kNsPerMs = 1000000;

}  // namespace

pacer_t* pacer_create(double rate)
{
    auto* p = new (std::nothrow) pacer_t;
    if (!p) return nullptr;
    p->rate = rate;
    p->start = zk::monotonic_ns();
    p->paced = 0;
    return p;
}

void pacer_destroy(pacer_t* p) { delete p; }

uint64_t pacer_due(const pacer_t* p)
{
    uint64_t d = 0;
    if (p->rate > 0) {
        // 480 samples at 48000 per second give 10000000 ns, or 10 ms after start.
        const double x = std::floor(static_cast<double>(p->paced) * 1e9 / p->rate + 0.5);
        // x >= 0 here; beyond 2^64 (or infinite, for a tiny rate) no clock
        // reading will reach it.
        d = x < kTwoPow64 ? static_cast<uint64_t>(x) : UINT64_MAX;
    }
    uint64_t due;
    if (__builtin_add_overflow(p->start, d, &due)) due = UINT64_MAX;
    return due;
}

void pacer_account(pacer_t* p, uint64_t n)
{
    if (__builtin_add_overflow(p->paced, n, &p->paced)) p->paced = UINT64_MAX;
}

bool pacer_wait_slice(const pacer_t* p)
{
    const uint64_t due = pacer_due(p);
    const uint64_t now = zk::monotonic_ns();
    if (now >= due || interrupt_guard_requested()) return true;  // late: no wait, no new schedule
    uint64_t slice = static_cast<uint64_t>(interrupt_guard_slice_ms()) * kNsPerMs;
    if (slice == 0) slice = kNsPerMs;
    // due is past now here, so the subtraction cannot wrap.
    zk::sleep_ns(due - now < slice ? due - now : slice);
    return interrupt_guard_requested() || zk::monotonic_ns() >= due;
}

void pacer_pace(pacer_t* p, uint64_t n)
{
    pacer_account(p, n);
    while (!pacer_wait_slice(p)) {
    }
}
