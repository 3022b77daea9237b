// FFTW's own plans: the planner lock every plan of the front end is made
// and destroyed under, the lengths FFTW's plan of length n runs without
// allocating, FFTW's memory in a budget, and `direct_t`, that plan with
// buffers of its own.
#include <cstring>

#include "fft_internal.h"

namespace fft_detail {

// Hands out the one lock that `direct_create` and `direct_destroy` hold around their planner
// calls; `direct_exec` runs finished plans without it. The hooks go in on the first call, before
// the reference is returned, so a caller that takes this lock first never plans without them.
zk::mutex& planner_mutex()
{
    static zk::mutex m;
    static zk::once_flag hooks;
    zk::call_once(hooks, [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
    });
    return m;
}

bool five_smooth(uint64_t n)
{
    // n must be nonzero, since 0 stays divisible forever. 360 reduces to 45, 5, then 1; 2046 stops
    // at 341.
    for (uint64_t p : {2, 3, 5})
        while (n % p == 0) n /= p;
    return n == 1;
}

bool fftw_plan_allocates_nothing(uint64_t n)
{
    // Tested first because 5-smooth lengths have the higher limit: 2^18 passes here but would fail
    // the next line.
    if (five_smooth(n)) return n <= fftw_clean_max;
    if (n > (uint64_t{1} << 16)) return false;
    for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31})
        while (n % p == 0) n /= p;
    return n == 1;
}

void fftw_plans_budget(zk::mem_budget& b, uint64_t plans, uint64_t points)
{
    b.add(plans, 4096);
    b.add(points, 2 * sizeof(cf64));
}

template <class R>
bool direct_buffers(direct_t<R>& d, uint64_t n)
{
    // Overwrites both pointers, so d must not own buffers yet; if one allocation fails, the other
    // stays in d.
    d.in = fftw_of<R>::alloc(n);
    d.out = fftw_of<R>::alloc(n);
    return d.in && d.out;
}

template <class R>
bool direct_create(direct_t<R>& d, uint64_t n, int32_t sign)
{
    if (!direct_buffers(d, n)) return false;
    {
        zk::lock_guard lock(planner_mutex());
        d.plan = fftw_of<R>::line(n, d.in, d.out, sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD);
    }
    if (!d.plan) return false;
    // `direct_exec` compares caller arrays with these values, because FFTW runs a plan on new
    // arrays only at the planned alignment.
    d.ialign = fftw_of<R>::alignment(d.in);
    d.oalign = fftw_of<R>::alignment(d.out);
    return true;
}

template <class R>
void direct_destroy(direct_t<R>& d)
{
    if (d.plan) {
        zk::lock_guard lock(planner_mutex());
        fftw_of<R>::destroy(d.plan);
    }
    fftw_of<R>::release(d.in);
    fftw_of<R>::release(d.out);
    // Nulls the plan and pointers, so a repeated destroy finds no plan.
    d = {};
}

template <class R>
void direct_exec(const direct_t<R>& d, uint64_t n, const std::complex<R>* x, std::complex<R>* y)
{
    // The cast is sound because the plan preserves its input.
    auto* src = const_cast<std::complex<R>*>(x);
    // Only exact equality is detected, so x and y must be identical or disjoint. Copying writes
    // d's buffers despite the const, so concurrent calls must not share d.
    if (x == y || fftw_of<R>::alignment(x) != d.ialign) {
        std::memcpy(d.in, x, n * sizeof(*x));
        src = d.in;
    }
    if (fftw_of<R>::alignment(y) == d.oalign) {
        fftw_of<R>::run(d.plan, src, y);
    } else {
        fftw_of<R>::run(d.plan, src, d.out);
        std::memcpy(y, d.out, n * sizeof(*y));
    }
}

// The header only declares these templates; another precision needs its instantiations here.
template bool direct_buffers<float>(direct_t<float>&, uint64_t);
template bool direct_buffers<double>(direct_t<double>&, uint64_t);
template bool direct_create<float>(direct_t<float>&, uint64_t, int32_t);
template bool direct_create<double>(direct_t<double>&, uint64_t, int32_t);
template void direct_destroy<float>(direct_t<float>&);
template void direct_destroy<double>(direct_t<double>&);
template void direct_exec<float>(const direct_t<float>&, uint64_t, const cf32*, cf32*);
template void direct_exec<double>(const direct_t<double>&, uint64_t, const cf64*, cf64*);

}  // namespace fft_detail
