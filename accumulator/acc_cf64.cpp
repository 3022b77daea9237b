#include "acc_cf64.h"

#include <algorithm>
#include <new>

#include "blob_io.h"

namespace {
constexpr char kMagic[4] = {'A', 'C', 'C', 'C'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = ZK_BLOB_HDR_BYTES + 16;

struct parts {
    double re, im;
};

// Four lanes per part over values v(i) (a pair); lane j takes the indices
// with i mod 4 = j below m = n rounded down to 4.  Lanes are kept
// interleaved as L[2j] (real) and L[2j + 1] (imaginary), which is the
// memory order of the values, so each step is four two-wide vector adds.
// Returns the per-part combination (L0 + L2) + (L1 + L3) with the tail
// m..n-1 added sequentially onto it.  `start` seeds lane 0.
template <class ValueAt>
parts lanes4(parts start, uint64_t n, ValueAt v)
{
    double L[8] = {start.re, start.im, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const uint64_t m = n & ~uint64_t{3};
    for (uint64_t i = 0; i < m; i += 4) {
        for (int j = 0; j < 4; ++j) {
            const parts p = v(i + j);
            L[2 * j] += p.re;
            L[2 * j + 1] += p.im;
        }
    }
    parts s = {(L[0] + L[4]) + (L[2] + L[6]), (L[1] + L[5]) + (L[3] + L[7])};
    for (uint64_t i = m; i < n; ++i) {
        const parts p = v(i);
        s.re += p.re;
        s.im += p.im;
    }
    return s;
}

template <class ValueAt>
parts sequential(parts s, uint64_t n, ValueAt v)
{
    for (uint64_t i = 0; i < n; ++i) {
        const parts p = v(i);
        s.re += p.re;
        s.im += p.im;
    }
    return s;
}

// Order C: lane 0 starts at the sum; sequential below the threshold.
template <class ValueAt>
void order_c(acc_cf64_t* rec, uint64_t n, uint64_t threshold, ValueAt v)
{
    const parts start = {rec->re, rec->im};
    const parts s = n >= threshold ? lanes4(start, n, v) : sequential(start, n, v);
    rec->re = s.re;
    rec->im = s.im;
}
}  // namespace

acc_cf64_t* acc_cf64_create(double re, double im)
{
    return new (std::nothrow) acc_cf64_t{re, im};
}

void acc_cf64_destroy(acc_cf64_t* rec) { delete rec; }

void acc_cf64_reset(acc_cf64_t* rec)
{
    rec->re = 0.0;
    rec->im = 0.0;
}

void acc_cf64_step(acc_cf64_t* rec, double re, double im)
{
    rec->re += re;
    rec->im += im;
}

void acc_cf64_steps(acc_cf64_t* rec, const double* x, uint64_t n)
{
    // Order D: the block is summed on its own from +0 (lanes from 4 values
    // on, else sequentially) and the total T is added to the sum once.
    auto v = [x](uint64_t i) { return parts{x[2 * i], x[2 * i + 1]}; };
    const parts zero = {0.0, 0.0};
    const parts t = n >= 4 ? lanes4(zero, n, v) : sequential(zero, n, v);
    rec->re = rec->re + t.re;
    rec->im = rec->im + t.im;
}

void acc_cf64_add2d(acc_cf64_t* rec, const double* x, uint64_t n)
{
    order_c(rec, n, 6, [x](uint64_t i) { return parts{x[2 * i], x[2 * i + 1]}; });
}

void acc_cf64_madd(acc_cf64_t* rec, const double* x, uint64_t x_len, const float* h, uint64_t h_len)
{
    const uint64_t n = std::min(x_len, h_len);
    order_c(rec, n, 8, [x, h](uint64_t i) {
        const double w = static_cast<double>(h[i]);
        return parts{x[2 * i] * w, x[2 * i + 1] * w};
    });
}

void acc_cf64_get_acc(const acc_cf64_t* rec, double* re, double* im)
{
    *re = rec->re;
    *im = rec->im;
}

void acc_cf64_set_acc(acc_cf64_t* rec, double re, double im)
{
    rec->re = re;
    rec->im = im;
}

void acc_cf64_dump(acc_cf64_t* rec, double* re, double* im)
{
    *re = rec->re;
    *im = rec->im;
    rec->re = 0.0;
    rec->im = 0.0;
}

uint64_t acc_cf64_state_bytes() { return kBlobBytes; }

void acc_cf64_get_state(const acc_cf64_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, kBlobBytes);
    w.put<double>(rec->re);
    w.put<double>(rec->im);
}

int acc_cf64_set_state(acc_cf64_t* rec, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, kBlobBytes)) return ZK_EBLOB;
    const double re = r.get<double>();
    const double im = r.get<double>();
    rec->re = re;
    rec->im = im;
    return ZK_OK;
}
