#include "fft.h"

#include <fftw3.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform.h"

struct chirp_z_t;

// One plan of length n and one direction.  The double part (an
// out-of-place plan from `work` to `work_out`, or the chirp-z transform
// `cz`) serves cf64 and the cf32 lengths without a SIMD plan; the single
// part (an out-of-place plan from `ibuf` to `obuf`) serves the SIMD
// lengths.  Both preserve their input.  Plans run on caller arrays only
// when those have the alignment the plan was made for; otherwise the data
// goes through the plan's own buffers, which gives the same arithmetic and
// so the same bits.
struct fft_plan_t {
    int32_t sign;
    uint64_t n;
    fftw_plan dplan;         // null when the single part or `cz` serves this plan
    chirp_z_t* cz;           // the double part for lengths FFTW would allocate on
    fftw_complex* work;      // n cf64: input copy (the widened input for cf32)
    fftw_complex* work_out;  // n cf64: output copy
    int dialign, doalign;    // fftw_alignment_of(work), of work_out
    fftwf_plan splan;    // null when absent
    fftwf_complex* ibuf; // n cf32: input copy
    fftwf_complex* obuf; // n cf32: output copy
    int ialign, oalign;
};

namespace {

// FFTW's planner (plan creation and destruction, in both precisions) is not
// thread-safe.  Every planner call of this unit goes through one lock, and
// FFTW's own planner hooks are installed as well, because each extension
// module links its own copy of this unit while all of them share the one
// FFTW library of the process.  Execution of finished plans needs no lock.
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

// --- Chirp-z transform ------------------------------------------------------
// FFTW's execution takes a work buffer from malloc on every call, and ends
// the process when none can be had, for lengths with a large prime factor
// (its prime-length algorithms) and for large lengths (its buffered
// loops).  The double part therefore uses FFTW's plan of length n only
// where that plan was measured to execute without allocation (see
// `fftw_plan_allocates_nothing`); every other length runs as a chirp-z
// (Bluestein) transform with all its buffers and plans made at creation:
//   X[k] = w[k] sum_j (x[j] w[j]) conj(w[k - j]),  w[m] = e^(s pi i m^2 / n),
// a circular convolution of a length M >= 2n - 1.  Up to 2^18 the
// convolution runs on out-of-place FFTW plans of a 5-smooth length M;
// above, M is a power of two run as a four-step transform M = M1 * M2 over
// out-of-place row plans of at most 2^16.  Both execute without allocation.

// Every n up to 2^16 without a prime factor above 31, and every 5-smooth n
// up to 2^18 (FFTW 3.3, estimated out-of-place plans preserving the input;
// beyond these bounds some lengths allocate).
bool fftw_plan_allocates_nothing(uint64_t n)
{
    uint64_t r = n;
    for (uint64_t p : {2, 3, 5})
        while (r % p == 0) r /= p;
    if (r == 1 && n <= (uint64_t{1} << 18)) return true;
    if (n > (uint64_t{1} << 16)) return false;
    for (uint64_t p : {7, 11, 13, 17, 19, 23, 29, 31})
        while (r % p == 0) r /= p;
    return r == 1;
}

// The convolution length of the direct form: the smallest multiple of 8
// that is 5-smooth and >= need (FFTW is fastest on those among the lengths
// it runs without allocating), or 0 when that exceeds 2^18.
uint64_t direct_length(uint64_t need)
{
    constexpr uint64_t top = uint64_t{1} << 18;
    uint64_t best = 0;
    for (uint64_t a = 8; a <= top; a *= 2)
        for (uint64_t b = a; b <= top; b *= 3)
            for (uint64_t c = b; c <= top; c *= 5)
                if (c >= need && (best == 0 || c < best)) best = c;
    return best;
}

// a * b, spelled out (no special cases for infinities).
inline cf64 mul(cf64 a, cf64 b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a * conj(b)
inline cf64 mulc(cf64 a, cf64 b)
{
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

}  // namespace

struct chirp_z_t {
    uint64_t n;
    uint64_t m;               // convolution length >= 2n - 1
    unsigned log2m;           // four-step: m = 2^log2m
    uint64_t m1, m2;          // four-step split m = m1 * m2 (m2 = 1 when direct)
    unsigned log2m2;          // m2 = 2^log2m2
    cf64* w;                  // n chirp values
    cf64* kern;               // m: spectrum of the conjugate chirp, times 1/m
    cf64* buf;                // m
    cf64* tmp;                // m
    cf64* tw_hi;              // four-step twiddles: e^(-2 pi i j / m) =
    cf64* tw_lo;              //   tw_hi[j >> lo_bits] * tw_lo[j & lo_mask]
    unsigned lo_bits;
    fftw_plan fwd, bwd;       // direct: length m, buf -> tmp and tmp -> buf
    fftw_plan f1, b1;         // four-step: m2 rows of m1, buf -> tmp, tmp -> buf
    fftw_plan f2, b2;         // four-step: m1 rows of m2, buf -> tmp, tmp -> buf
};

namespace {

void cz_destroy(chirp_z_t* c)
{
    if (!c) return;
    {
        zk::lock_guard lock(planner_mutex());
        for (fftw_plan p : {c->fwd, c->bwd, c->f1, c->b1, c->f2, c->b2})
            if (p) fftw_destroy_plan(p);
    }
    for (cf64* a : {c->w, c->kern, c->buf, c->tmp, c->tw_hi, c->tw_lo}) fftw_free(a);
    std::free(c);
}

cf64* cz_alloc(uint64_t count)
{
    if (count > SIZE_MAX / sizeof(cf64)) return nullptr;
    return static_cast<cf64*>(fftw_malloc(count * sizeof(cf64)));
}

// e^(-2 pi i t / d) for 0 <= t < d.
cf64 unit_root(uint64_t t, uint64_t d)
{
    const double a = -2.0 * M_PI * (static_cast<double>(t) / static_cast<double>(d));
    return {std::cos(a), std::sin(a)};
}

// Index in buf of the convolution's element j (its input and its result).
inline uint64_t cz_slot(const chirp_z_t* c, uint64_t j)
{
    return (j & (c->m2 - 1)) * c->m1 + (j >> c->log2m2);
}

inline cf64 cz_twiddle(const chirp_z_t* c, uint64_t j)
{
    j &= c->m - 1;
    return mul(c->tw_hi[j >> c->lo_bits], c->tw_lo[j & ((uint64_t{1} << c->lo_bits) - 1)]);
}

inline fftw_complex* fc(cf64* a) { return reinterpret_cast<fftw_complex*>(a); }

// Forward transform of buf (in its layout) into tmp, where the spectrum is
// left.  buf is overwritten.
void cz_forward(chirp_z_t* c)
{
    if (c->fwd) {
        fftw_execute_dft(c->fwd, fc(c->buf), fc(c->tmp));
        return;
    }
    // buf[r][col]: row r = j mod m2 holds x at j = col * m2 + r.  Column
    // transforms into tmp[r][k1], twiddles and transposition into
    // buf[k1][r], then the row transforms: tmp[k1][k2] = X[k1 + m1 k2].
    fftw_execute_dft(c->f1, fc(c->buf), fc(c->tmp));
    const uint64_t m1 = c->m1, m2 = c->m2, blk = 32;
    for (uint64_t r0 = 0; r0 < m2; r0 += blk)
        for (uint64_t k0 = 0; k0 < m1; k0 += blk)
            for (uint64_t r = r0; r < r0 + blk && r < m2; ++r)
                for (uint64_t k = k0; k < k0 + blk && k < m1; ++k)
                    c->buf[k * m2 + r] = mul(c->tmp[r * m1 + k], cz_twiddle(c, r * k));
    fftw_execute_dft(c->f2, fc(c->buf), fc(c->tmp));
}

// Backward transform of the spectrum in tmp into buf, in buf's layout.
// tmp is overwritten.
void cz_backward(chirp_z_t* c)
{
    if (c->bwd) {
        fftw_execute_dft(c->bwd, fc(c->tmp), fc(c->buf));
        return;
    }
    fftw_execute_dft(c->b2, fc(c->tmp), fc(c->buf));
    const uint64_t m1 = c->m1, m2 = c->m2, blk = 32;
    for (uint64_t k0 = 0; k0 < m1; k0 += blk)
        for (uint64_t r0 = 0; r0 < m2; r0 += blk)
            for (uint64_t k = k0; k < k0 + blk && k < m1; ++k)
                for (uint64_t r = r0; r < r0 + blk && r < m2; ++r)
                    c->tmp[r * m1 + k] = mulc(c->buf[k * m2 + r], cz_twiddle(c, r * k));
    fftw_execute_dft(c->b1, fc(c->tmp), fc(c->buf));
}

// y = DFT of x (n values each); x is read whole before y is written, so
// they may be the same array.
void cz_exec(chirp_z_t* c, const cf64* x, cf64* y)
{
    const uint64_t n = c->n, m = c->m;
    if (c->fwd) {
        for (uint64_t j = 0; j < n; ++j) c->buf[j] = mul(x[j], c->w[j]);
        std::memset(static_cast<void*>(c->buf + n), 0, (m - n) * sizeof(cf64));
    } else {
        for (uint64_t r = 0; r < c->m2; ++r) {
            cf64* row = c->buf + r * c->m1;
            for (uint64_t col = 0, j = r; col < c->m1; ++col, j += c->m2)
                row[col] = j < n ? mul(x[j], c->w[j]) : cf64{};
        }
    }
    cz_forward(c);
    for (uint64_t i = 0; i < m; ++i) c->tmp[i] = mul(c->tmp[i], c->kern[i]);
    cz_backward(c);
    if (c->fwd)
        for (uint64_t k = 0; k < n; ++k) y[k] = mul(c->buf[k], c->w[k]);
    else
        for (uint64_t k = 0; k < n; ++k) y[k] = mul(c->buf[cz_slot(c, k)], c->w[k]);
}

// `rows` contiguous transforms of length len, out of place.  (FFTW's
// in-place plans of these lengths allocate on execution; out-of-place ones
// do not.)
fftw_plan rows_plan(uint64_t len, uint64_t rows, cf64* from, cf64* to, int dir)
{
    const int l = static_cast<int>(len);
    return fftw_plan_many_dft(1, &l, static_cast<int>(rows), fc(from), nullptr, 1, l, fc(to), nullptr, 1, l,
                              dir, FFTW_ESTIMATE);
}

chirp_z_t* cz_create(uint64_t n, int32_t sign)
{
    auto* c = static_cast<chirp_z_t*>(std::calloc(1, sizeof(chirp_z_t)));
    if (!c) return nullptr;
    c->n = n;
    c->m = direct_length(2 * n - 1);
    const bool direct = c->m != 0;
    if (direct) {
        c->m1 = c->m;
        c->m2 = 1;
    } else {
        while ((uint64_t{1} << c->log2m) < 2 * n - 1) ++c->log2m;
        c->m = uint64_t{1} << c->log2m;
        c->log2m2 = c->log2m / 2;
        c->m2 = uint64_t{1} << c->log2m2;
        c->m1 = c->m >> c->log2m2;
    }
    c->w = cz_alloc(n);
    c->kern = cz_alloc(c->m);
    c->buf = cz_alloc(c->m);
    c->tmp = cz_alloc(c->m);
    if (!direct) {
        c->lo_bits = (c->log2m + 1) / 2;
        c->tw_lo = cz_alloc(uint64_t{1} << c->lo_bits);
        c->tw_hi = cz_alloc(c->m >> c->lo_bits);
    }
    if (!c->w || !c->kern || !c->buf || !c->tmp || (!direct && (!c->tw_lo || !c->tw_hi))) {
        cz_destroy(c);
        return nullptr;
    }
    {
        zk::lock_guard lock(planner_mutex());
        if (direct) {
            c->fwd = rows_plan(c->m, 1, c->buf, c->tmp, FFTW_FORWARD);
            c->bwd = rows_plan(c->m, 1, c->tmp, c->buf, FFTW_BACKWARD);
        } else {
            c->f1 = rows_plan(c->m1, c->m2, c->buf, c->tmp, FFTW_FORWARD);
            c->f2 = rows_plan(c->m2, c->m1, c->buf, c->tmp, FFTW_FORWARD);
            c->b2 = rows_plan(c->m2, c->m1, c->tmp, c->buf, FFTW_BACKWARD);
            c->b1 = rows_plan(c->m1, c->m2, c->tmp, c->buf, FFTW_BACKWARD);
        }
    }
    if (direct ? (!c->fwd || !c->bwd) : (!c->f1 || !c->b1 || !c->f2 || !c->b2)) {
        cz_destroy(c);
        return nullptr;
    }
    if (!direct) {
        for (uint64_t t = 0; t < (uint64_t{1} << c->lo_bits); ++t) c->tw_lo[t] = unit_root(t, c->m);
        for (uint64_t t = 0; t < (c->m >> c->lo_bits); ++t) c->tw_hi[t] = unit_root(t << c->lo_bits, c->m);
    }
    // w[k] = e^(s pi i (k^2 mod 2n) / n), the square reduced exactly
    // (k < 2^31, so k^2 fits 64 bits) and the angle kept within [-pi, pi].
    const double s = sign < 0 ? -1.0 : 1.0;
    const uint64_t two_n = 2 * n;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t r = (k * k) % two_n;
        const double q = r <= n ? static_cast<double>(r) : -static_cast<double>(two_n - r);
        const double a = s * M_PI * (q / static_cast<double>(n));
        c->w[k] = {std::cos(a), std::sin(a)};
    }
    // The kernel conj(w[|j|]) over j = -(n-1) .. n-1, wrapped modulo m,
    // transformed once and scaled by 1/m.
    for (uint64_t i = 0; i < c->m; ++i) c->buf[i] = cf64{};
    for (uint64_t j = 0; j < n; ++j) {
        const cf64 v = std::conj(c->w[j]);
        c->buf[cz_slot(c, j)] = v;
        if (j) c->buf[cz_slot(c, c->m - j)] = v;
    }
    cz_forward(c);
    const double inv_m = 1.0 / static_cast<double>(c->m);
    for (uint64_t i = 0; i < c->m; ++i) c->kern[i] = {c->tmp[i].real() * inv_m, c->tmp[i].imag() * inv_m};
    return c;
}

void plan_destroy(fft_plan_t* p)
{
    if (!p) return;
    {
        zk::lock_guard lock(planner_mutex());
        if (p->dplan) fftw_destroy_plan(p->dplan);
        if (p->splan) fftwf_destroy_plan(p->splan);
    }
    cz_destroy(p->cz);
    fftw_free(p->work);
    fftw_free(p->work_out);
    fftwf_free(p->ibuf);
    fftwf_free(p->obuf);
    std::free(p);
}

// The single-precision part; false leaves the plan without one (not an
// error: the double part then serves the length).
bool attach_single(fft_plan_t* p)
{
    const size_t bytes = p->n * sizeof(fftwf_complex);
    p->ibuf = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    p->obuf = static_cast<fftwf_complex*>(fftwf_malloc(bytes));
    if (p->ibuf && p->obuf) {
        zk::lock_guard lock(planner_mutex());
        p->splan = fftwf_plan_dft_1d(static_cast<int>(p->n), p->ibuf, p->obuf,
                                     p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                     FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    if (!p->splan) {
        fftwf_free(p->ibuf);
        fftwf_free(p->obuf);
        p->ibuf = p->obuf = nullptr;
        return false;
    }
    p->ialign = fftwf_alignment_of(reinterpret_cast<float*>(p->ibuf));
    p->oalign = fftwf_alignment_of(reinterpret_cast<float*>(p->obuf));
    return true;
}

bool attach_double(fft_plan_t* p)
{
    const size_t bytes = p->n * sizeof(fftw_complex);
    p->work = static_cast<fftw_complex*>(fftw_malloc(bytes));
    p->work_out = static_cast<fftw_complex*>(fftw_malloc(bytes));
    if (!p->work || !p->work_out) return false;
    if (!fftw_plan_allocates_nothing(p->n)) {
        p->cz = cz_create(p->n, p->sign);
        return p->cz != nullptr;
    }
    {
        zk::lock_guard lock(planner_mutex());
        p->dplan = fftw_plan_dft_1d(static_cast<int>(p->n), p->work, p->work_out,
                                    p->sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                    FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    if (!p->dplan) return false;
    p->dialign = fftw_alignment_of(reinterpret_cast<double*>(p->work));
    p->doalign = fftw_alignment_of(reinterpret_cast<double*>(p->work_out));
    return true;
}

fft_plan_t* plan_create(uint64_t n, int32_t sign, bool single)
{
    auto* p = static_cast<fft_plan_t*>(std::calloc(1, sizeof(fft_plan_t)));
    if (!p) return nullptr;
    p->sign = sign;
    p->n = n;
    const bool have_single = single && fft_simd_length(n) && attach_single(p);
    if (!have_single && !attach_double(p)) {
        plan_destroy(p);
        return nullptr;
    }
    return p;
}

void copy_bytes(void* dst, const void* src, size_t bytes) { std::memcpy(dst, src, bytes); }

// Where a transform writes: out itself, or the scratch when out is short.
// The scratch is made once, on the first short output; running out of
// memory there ends the process (a transform has no way to refuse).
void* target_of(fft_t* f, void* out, uint64_t out_len)
{
    if (out_len >= f->n) return out;
    if (!f->scratch) {
        f->scratch = std::calloc(f->n, 16);
        if (!f->scratch) std::abort();
    }
    return f->scratch;
}

}  // namespace

bool fft_simd_length(uint64_t n)
{
    if (n < 16 || n % 16 != 0 || n > (uint64_t{1} << 26)) return false;
    while (n % 2 == 0) n /= 2;
    while (n % 3 == 0) n /= 3;
    while (n % 5 == 0) n /= 5;
    return n == 1;
}

bool fft_uses_single(const fft_t* f) { return f->plan32->splan != nullptr; }

fft_t* fft_create(uint64_t n, int32_t sign)
{
    if (n == 0 || n > static_cast<uint64_t>(INT_MAX)) return nullptr;
    auto* f = static_cast<fft_t*>(std::calloc(1, sizeof(fft_t)));
    if (!f) return nullptr;
    f->n = n;
    f->sign = sign;
    f->plan64 = plan_create(n, sign, false);
    f->plan32 = f->plan64 ? plan_create(n, sign, true) : nullptr;
    if (!f->plan32) {
        fft_destroy(f);
        return nullptr;
    }
    return f;
}

void fft_destroy(fft_t* f)
{
    if (!f) return;
    plan_destroy(f->plan64);
    plan_destroy(f->plan32);
    std::free(f->scratch);
    std::free(f);
}

uint64_t fft_exec_cf32(fft_t* f, const cf32* in, cf32* out, uint64_t out_len)
{
    const uint64_t n = f->n;
    fft_plan_t* p = f->plan32;
    auto* dst = static_cast<cf32*>(target_of(f, out, out_len));

    if (p->splan) {
        // The plan is out of place and preserves its input: an input that
        // is also the destination, or misaligned, is copied first.
        auto* src = reinterpret_cast<fftwf_complex*>(const_cast<cf32*>(in));
        if (static_cast<const void*>(in) == dst ||
            fftwf_alignment_of(reinterpret_cast<float*>(src)) != p->ialign) {
            copy_bytes(p->ibuf, in, n * sizeof(cf32));
            src = p->ibuf;
        }
        if (fftwf_alignment_of(reinterpret_cast<float*>(dst)) == p->oalign) {
            fftwf_execute_dft(p->splan, src, reinterpret_cast<fftwf_complex*>(dst));
        } else {
            fftwf_execute_dft(p->splan, src, p->obuf);
            copy_bytes(dst, p->obuf, n * sizeof(cf32));
        }
    } else {
        // Widen, transform in double, round each part to float32.
        const float* s = reinterpret_cast<const float*>(in);
        double* w = reinterpret_cast<double*>(p->work);
        for (uint64_t i = 0; i < 2 * n; ++i) w[i] = static_cast<double>(s[i]);
        if (p->cz)
            cz_exec(p->cz, reinterpret_cast<const cf64*>(p->work), reinterpret_cast<cf64*>(p->work_out));
        else
            fftw_execute_dft(p->dplan, p->work, p->work_out);
        const double* r = reinterpret_cast<const double*>(p->work_out);
        float* d = reinterpret_cast<float*>(dst);
        for (uint64_t i = 0; i < 2 * n; ++i) d[i] = static_cast<float>(r[i]);
    }

    if (dst != out) {
        if (out_len) copy_bytes(out, dst, out_len * sizeof(cf32));
        return out_len;
    }
    return n;
}

uint64_t fft_exec_cf64(fft_t* f, const cf64* in, cf64* out, uint64_t out_len)
{
    const uint64_t n = f->n;
    fft_plan_t* p = f->plan64;
    auto* dst = static_cast<cf64*>(target_of(f, out, out_len));
    if (p->cz) {
        cz_exec(p->cz, in, dst);
        if (dst != out) {
            if (out_len) copy_bytes(out, dst, out_len * sizeof(cf64));
            return out_len;
        }
        return n;
    }
    // As the single-precision path: copies only for an input that is also
    // the destination, or for arrays of another alignment than planned.
    auto* src = reinterpret_cast<fftw_complex*>(const_cast<cf64*>(in));
    if (static_cast<const void*>(in) == dst ||
        fftw_alignment_of(reinterpret_cast<double*>(src)) != p->dialign) {
        copy_bytes(p->work, in, n * sizeof(cf64));
        src = p->work;
    }
    if (fftw_alignment_of(reinterpret_cast<double*>(dst)) == p->doalign) {
        fftw_execute_dft(p->dplan, src, reinterpret_cast<fftw_complex*>(dst));
    } else {
        fftw_execute_dft(p->dplan, src, p->work_out);
        copy_bytes(dst, p->work_out, n * sizeof(cf64));
    }

    if (dst != out) {
        if (out_len) copy_bytes(out, dst, out_len * sizeof(cf64));
        return out_len;
    }
    return n;
}
