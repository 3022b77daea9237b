// Private to the FFT front end: what its files share.  fft.cpp is the front
// end (`fft_t` and its two `fft_plan_t`, the transform each length gets, the
// memory budget, the public functions); the transforms it picks from each
// have a file and a record of their own: FFTW's plan with its buffers
// (`direct_t`, fft_fftw.cpp, with the planner lock and the lengths FFTW
// runs without allocating), the split p-point transform (`prime_split_t`,
// fft_split.cpp), the four-step transform (`four_step_t`,
// fft_four_step.cpp) and the chirp-z transform (`chirp_z_t`,
// fft_chirp_z.cpp).  Only `direct_t` is complete here: `fft_plan_t` holds
// two by value.
#pragma once

#include <fftw3.h>

#include <complex>
#include <cstdint>

#include "fft.h"
#include "platform.h"
#include "simd.h"

namespace fft_detail {

// FFTW's planner (plan creation and destruction, in both precisions) is not
// thread-safe.  Every planner call of this unit goes through one lock, and
// FFTW's own planner hooks are installed as well, because each extension
// module links its own copy of this unit while all of them share the one
// FFTW library of the process.  Execution of finished plans needs no lock.
zk::mutex& planner_mutex();

// --- Allocation-free transforms ----------------------------------------------
// FFTW's execution takes a work buffer from malloc on every call, and ends
// the process when none can be had, for lengths with a large prime factor
// (its prime-length algorithms) and for large lengths (its buffered
// loops).  FFTW's plan of length n is therefore used only where it was
// measured to execute without allocation (`fftw_plan_allocates_nothing`,
// and 5-smooth lengths up to 2^18 in single precision).  Larger 5-smooth
// lengths run as a four-step transform n = n1 * n2 over out-of-place row
// plans of at most 2^16 (`four_step_t`, in the precision of the path);
// every other double-path length runs as a chirp-z (Bluestein) transform
// (`chirp_z_t`).  All buffers, tables and plans are made at creation.

constexpr uint64_t fftw_clean_max = uint64_t{1} << 18;  // 5-smooth plans up to here
constexpr uint64_t row_max = uint64_t{1} << 16;         // 5-smooth row plans up to here

// No prime factor other than 2, 3 and 5.
bool five_smooth(uint64_t n);

// Every n up to 2^16 without a prime factor above 31, and every 5-smooth n
// up to 2^18 (FFTW 3.3, estimated out-of-place plans; beyond these bounds
// some lengths allocate).
bool fftw_plan_allocates_nothing(uint64_t n);

// FFTW's own memory for `plans` plans whose lengths add up to `points`:
// plan records and twiddle tables, measured at under 2.2 KiB a plan plus
// 0.2 complex doubles a point for the lengths handed to FFTW here (its
// twiddles are shared between plans of one length); counted with a margin,
// 4 KiB a plan plus two complex doubles a point.  FFTW ends the process when
// one of its allocations fails, so this is in every budget before a plan.
void fftw_plans_budget(zk::mem_budget& b, uint64_t plans, uint64_t points);

// The four-step split of a 5-smooth n: n1 = the largest divisor of n not
// above sqrt(n); 0 when n1 or n / n1 exceeds the row limit.
uint64_t four_step_split(uint64_t n);

// The convolution length of the chirp-z transform: the smallest multiple
// of 8 that is 5-smooth and >= need (FFTW is fastest on those among the
// lengths it runs without allocating), and above 2^18 one that also splits
// into a four-step transform.  2^32 = 2^16 * 2^16 qualifies, so every need
// up to 2^32 (n up to 2^31) has one.
uint64_t chirp_z_length(uint64_t need);

// e^(s 2 pi i t / d) for 0 <= t < d, the angle kept within [-pi, pi].
cf64 unit_root(uint64_t t, uint64_t d, double s);

// a * b, spelled out (no special cases for infinities), each product
// rounded on its own (ZK_ROUNDED: inlined into a wide-vector kernel, the
// compiler would otherwise fuse it into the add/sub lanes).
template <class R>
inline std::complex<R> mul(std::complex<R> a, std::complex<R> b)
{
    return {ZK_ROUNDED(a.real() * b.real()) - ZK_ROUNDED(a.imag() * b.imag()),
            ZK_ROUNDED(a.real() * b.imag()) + ZK_ROUNDED(a.imag() * b.real())};
}

// Two doubles, one SSE2 register (the baseline of x86-64); v2du at any
// address of a double.
typedef double v2d __attribute__((vector_size(16)));
typedef double v2du __attribute__((vector_size(16), aligned(8)));
typedef long long v2l __attribute__((vector_size(16)));

// W doubles by the vector: two (SSE2, the baseline), four (AVX2), eight
// (AVX-512), at any address of a double (the kernels take W, not the type,
// as their template argument: a template argument would drop the
// alignment attribute), with the integer vector of their shuffles.
template <int W> struct dvec;
template <> struct dvec<2> {
    typedef double type __attribute__((vector_size(16), aligned(8)));
    typedef long long lanes __attribute__((vector_size(16)));
};
template <> struct dvec<4> {
    typedef double type __attribute__((vector_size(32), aligned(8)));
    typedef long long lanes __attribute__((vector_size(32)));
};
template <> struct dvec<8> {
    typedef double type __attribute__((vector_size(64), aligned(8)));
    typedef long long lanes __attribute__((vector_size(64)));
};

// FFTW's interface in one precision.
template <class R> struct fftw_of;

template <> struct fftw_of<double> {
    using plan = fftw_plan;
    static plan rows(uint64_t len, uint64_t count, cf64* from, cf64* to, int dir)
    {
        const int l = static_cast<int>(len);
        return fftw_plan_many_dft(1, &l, static_cast<int>(count), reinterpret_cast<fftw_complex*>(from), nullptr,
                                  1, l, reinterpret_cast<fftw_complex*>(to), nullptr, 1, l, dir, FFTW_ESTIMATE);
    }
    static plan line(uint64_t n, cf64* from, cf64* to, int dir)
    {
        return fftw_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(from),
                                reinterpret_cast<fftw_complex*>(to), dir, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    static void run(plan p, cf64* from, cf64* to)
    {
        fftw_execute_dft(p, reinterpret_cast<fftw_complex*>(from), reinterpret_cast<fftw_complex*>(to));
    }
    static int alignment(const cf64* a) { return fftw_alignment_of(const_cast<double*>(reinterpret_cast<const double*>(a))); }
    static cf64* alloc(uint64_t n) { return static_cast<cf64*>(fftw_malloc(n * sizeof(cf64))); }
    static void release(void* a) { fftw_free(a); }
    static void destroy(plan p) { fftw_destroy_plan(p); }
};

template <> struct fftw_of<float> {
    using plan = fftwf_plan;
    static plan rows(uint64_t len, uint64_t count, cf32* from, cf32* to, int dir)
    {
        const int l = static_cast<int>(len);
        return fftwf_plan_many_dft(1, &l, static_cast<int>(count), reinterpret_cast<fftwf_complex*>(from),
                                   nullptr, 1, l, reinterpret_cast<fftwf_complex*>(to), nullptr, 1, l, dir,
                                   FFTW_ESTIMATE);
    }
    static plan line(uint64_t n, cf32* from, cf32* to, int dir)
    {
        return fftwf_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(from),
                                 reinterpret_cast<fftwf_complex*>(to), dir, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    static void run(plan p, cf32* from, cf32* to)
    {
        fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(from), reinterpret_cast<fftwf_complex*>(to));
    }
    static int alignment(const cf32* a) { return fftwf_alignment_of(const_cast<float*>(reinterpret_cast<const float*>(a))); }
    static cf32* alloc(uint64_t n) { return static_cast<cf32*>(fftwf_malloc(n * sizeof(cf32))); }
    static void release(void* a) { fftwf_free(a); }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
};

template <class T>
T* alloc_array(uint64_t count)
{
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(fftw_malloc(count * sizeof(T)));
}

constexpr uint64_t tile = 32;  // transposition block

// --- FFTW's plan (fft_fftw.cpp) ----------------------------------------------

// FFTW's plan of length n, out of place and preserving its input, with
// buffers of its own.  It runs on caller arrays only when those have the
// alignment it was made for; otherwise the data goes through its buffers,
// which gives the same arithmetic and so the same bits.
template <class R>
struct direct_t {
    using C = std::complex<R>;
    typename fftw_of<R>::plan plan;  // null when absent
    C* in;                           // n: input copy
    C* out;                          // n: output copy
    int ialign, oalign;              // FFTW's alignment of in, of out
};

template <class R>
bool direct_buffers(direct_t<R>& d, uint64_t n);

// Buffers and plan; false leaves what was made for `direct_destroy`.
template <class R>
bool direct_create(direct_t<R>& d, uint64_t n, int32_t sign);

template <class R>
void direct_destroy(direct_t<R>& d);

// y = DFT of x (n values).  The plan is out of place and preserves its
// input: an input that is also the destination, or misaligned, is copied
// first; a misaligned destination is written through the output buffer.
template <class R>
void direct_exec(const direct_t<R>& d, uint64_t n, const std::complex<R>* x, std::complex<R>* y);

// --- Four-step transform (fft_four_step.cpp) ---------------------------------

template <class R>
struct four_step_t;

// Nothing when n has no split into rows of at most 2^16, or on failure.
template <class R>
four_step_t<R>* four_step_create(uint64_t n, int32_t sign);

// y = DFT of x (n values); x may be y.
template <class R>
void four_step_exec(four_step_t<R>* f, const std::complex<R>* x, std::complex<R>* y);

template <class R>
void four_step_destroy(four_step_t<R>* f);

// The buffers and tables of four_step_create<R>(n) (n splits), its two
// row plans included.
void four_step_budget(zk::mem_budget& b, uint64_t n, uint64_t elem);

// --- Chirp-z transform (fft_chirp_z.cpp) -------------------------------------

struct chirp_z_t;

// Nothing on failure.
chirp_z_t* cz_create(uint64_t n, int32_t sign);

// y = DFT of x (n values each); x is read whole before y is written, so
// they may be the same array.
void cz_exec(chirp_z_t* c, const cf64* x, cf64* y);

void cz_destroy(chirp_z_t* c);

// --- Split p-point transform (fft_split.cpp) ---------------------------------

struct prime_split_t;

// The largest prime factor of n when it is one of 17 ... 31 and n has a
// further factor, else 0.
uint64_t split_prime(uint64_t n);

// Nothing when split_prime(n) is 0, or on failure.
prime_split_t* split_create(uint64_t n, int32_t sign);

// y = DFT of x (n values) in float or double parts; x may be y.  Float
// input is widened exactly as it is read and the output rounded as it is
// written, so the float transform is the double one rounded.
template <class R>
void split_exec(prime_split_t* f, const std::complex<R>* x, std::complex<R>* y);

void split_destroy(prime_split_t* f);

// The buffers and tables of split_create(n) with n's split prime p.
void split_budget(zk::mem_budget& b, uint64_t n, uint64_t p);

}  // namespace fft_detail
