#include "det.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "blob_io.h"
#include "lane_sum.h"
#include "simd.h"

namespace {

constexpr char kMagic[4] = {'D', 'E', 'T', '1'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kRingFloor = 512;
constexpr uint64_t kRingMaxRetry = uint64_t{1} << 28;

// The ring: L = next_pow_two(max(512, n)); a failed build doubles L and
// tries again while L stays within 2^28.
mirror_ring_t* build_ring(uint64_t n, uint64_t* cap)
{
    uint64_t L = next_pow_two(std::max(kRingFloor, n));
    if (L == 0) return nullptr;
    for (;;) {
        if (mirror_ring_t* r = mirror_ring_create(L)) {
            *cap = L;
            return r;
        }
        if (L > kRingMaxRetry / 2) return nullptr;
        L *= 2;
    }
}

float noise_of(const det_t* d)
{
    const float* m = d->magnitudes.get() + d->lo;
    const uint64_t count = d->hi - d->lo + 1;
    switch (d->noise_mode) {
    case DET_NOISE_MEAN:
        return zk_sum_f32_order_a(0.0f, m, count) / static_cast<float>(count);
    case DET_NOISE_MEDIAN:
        return det_select(m, count, count / 2, d->noise_scratch.get());
    case DET_NOISE_MIN: {
        float v = m[0];
        for (uint64_t i = 1; i < count; ++i)
            if (m[i] < v) v = m[i];
        return v;
    }
    default: {  // DET_NOISE_MAX
        float v = m[0];
        for (uint64_t i = 1; i < count; ++i)
            if (m[i] > v) v = m[i];
        return v;
    }
    }
}

// One block of n samples; a hit goes to hits[*h] (the caller guarantees
// *h < cap).
void run_block(det_t* d, const cf32* block, det_hit_t* hits, uint64_t* h)
{
    const uint64_t n = d->n;
    if (corr_push(d->correlator.get(), block, d->correlation.get(), n) == 0) return;
    d->produced = 1;
    const cf32* c = d->correlation.get();
    float* mag = d->magnitudes.get();
    det_magnitudes(c, mag, n);

    uint64_t pb = 0;
    float pk = mag[0];
    for (uint64_t j = 1; j < n; ++j)
        if (mag[j] > pk) {
            pk = mag[j];
            pb = j;
        }
    const float noise = noise_of(d);
    const float ratio = noise > 0.0f ? pk / noise : 0.0f;
    d->peak_bin = pb;
    d->peak = pk;
    d->noise = noise;
    d->ratio = ratio;
    // A NaN threshold fails both tests.
    if (d->threshold == 0.0f || ratio > d->threshold) hits[(*h)++] = {pb, pk, noise, ratio};
}

}  // namespace

namespace {

// x^2 and y^2 of floats are exact in double and their sum cannot overflow,
// so this is the library's float hypot for finite parts, in a loop that
// vectorises (element-wise: every vector width gives the same bits).
// Returns non-zero when some result is not finite (only an infinite or NaN
// part gives one).
ZK_INLINE uint32_t magnitudes_body(const float* p, float* mag, uint64_t n)
{
    uint32_t bad = 0;
    for (uint64_t j = 0; j < n; ++j) {
        const double re = p[2 * j], im = p[2 * j + 1];
        const float m = static_cast<float>(std::sqrt(re * re + im * im));
        mag[j] = m;
        uint32_t u;
        std::memcpy(&u, &m, sizeof u);
        bad |= (u & 0x7f800000u) == 0x7f800000u;
    }
    return bad;
}

ZK_SIMD_DISPATCH(uint32_t, magnitudes_run, magnitudes_body, (const float* p, float* mag, uint64_t n), (p, mag, n))

}  // namespace

void det_magnitudes(const cf32* c, float* mag, uint64_t n)
{
    const float* p = reinterpret_cast<const float*>(c);
    if (!magnitudes_run(p, mag, n)) return;
    // Only an infinite or NaN part gives a non-finite result: hypot(inf, NaN)
    // is inf, which the formula would not give.
    for (uint64_t j = 0; j < n; ++j)
        if (!std::isfinite(mag[j])) mag[j] = std::hypot(p[2 * j], p[2 * j + 1]);
}

float det_select(const float* v, uint64_t n, uint64_t k, uint32_t* keys)
{
    // Order-preserving integer image of a float: negatives bit-inverted,
    // non-negatives with the sign bit set.  -0 sorts just below +0.
    uint64_t c = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) continue;
        uint32_t u;
        std::memcpy(&u, &v[i], 4);
        keys[c++] = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    }
    if (k >= c) return std::numeric_limits<float>::quiet_NaN();
    // One byte per pass from the top: keep only the bucket holding rank k.
    for (int shift = 24; shift >= 0 && c > 1; shift -= 8) {
        uint64_t hist[256] = {};
        for (uint64_t i = 0; i < c; ++i) ++hist[(keys[i] >> shift) & 0xffu];
        uint32_t b = 0;
        while (k >= hist[b]) k -= hist[b++];
        uint64_t m = 0;
        for (uint64_t i = 0; i < c; ++i)
            if (((keys[i] >> shift) & 0xffu) == b) keys[m++] = keys[i];
        c = m;
    }
    // All remaining keys are equal (or one is left).
    const uint32_t key = keys[0];
    const uint32_t u = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
    float out;
    std::memcpy(&out, &u, 4);
    return out;
}

void det_budget(zk::mem_budget& b, uint64_t n, uint64_t lo, uint64_t hi)
{
    if (n == 0) return;
    lo = std::min(lo, n - 1);
    hi = std::min(hi, n - 1);
    if (lo > hi) std::swap(lo, hi);
    b.add(mirror_ring_capacity(next_pow_two(std::max(kRingFloor, n))), sizeof(cf32));
    corr_budget(b, n);
    b.add(n, sizeof(cf32) + sizeof(float));  // correlation, magnitudes
    b.add(hi - lo + 1, sizeof(uint32_t));     // noise scratch
}

det_t* det_create(const cf32* tmpl, uint64_t n, uint64_t blocks, uint64_t lo, uint64_t hi,
                  uint32_t noise_mode, float threshold)
{
    if (n == 0 || blocks == 0 || noise_mode > DET_NOISE_MAX) return nullptr;
    uint64_t bytes;
    if (!zk_checked_mul(n, sizeof(cf32), &bytes)) return nullptr;
    zk::mem_budget budget;
    det_budget(budget, n, lo, hi);
    if (!budget.fits()) return nullptr;
    lo = std::min(lo, n - 1);
    hi = std::min(hi, n - 1);
    if (lo > hi) std::swap(lo, hi);

    auto* d = new (std::nothrow) det_t{};
    if (!d) return nullptr;
    d->n = n;
    d->lo = lo;
    d->hi = hi;
    d->noise_mode = noise_mode;
    d->threshold = threshold;
    d->ring.reset(build_ring(n, &d->ring_capacity));
    if (d->ring) d->correlator.reset(corr_create(tmpl, n, blocks));
    if (d->correlator) {
        d->correlation = zk::aligned_zeroed<cf32>(n);
        d->magnitudes = zk::aligned_zeroed<float>(n);
        d->noise_scratch = zk::aligned_zeroed<uint32_t>(hi - lo + 1);
    }
    if (!d->correlation || !d->magnitudes || !d->noise_scratch) {
        delete d;
        return nullptr;
    }
    return d;
}

void det_destroy(det_t* d) { delete d; }  // and its parts

void det_reset(det_t* d)
{
    mirror_ring_rewind(d->ring.get());
    corr_reset(d->correlator.get());
    d->produced = 0;
}

void det_set_threshold(det_t* d, float threshold) { d->threshold = threshold; }

uint64_t det_push(det_t* d, const cf32* x, uint64_t count, det_hit_t* hits, uint64_t cap)
{
    const uint64_t n = d->n;
    uint64_t h = 0;
    while (count > 0 && h < cap) {
        const uint64_t take = std::min(count, mirror_ring_room(d->ring.get()));
        if (take > 0) {
            mirror_ring_write(d->ring.get(), x, take);  // cut to the room: never refused
            x += take;
            count -= take;
        }
        while (mirror_ring_fill(d->ring.get()) >= n) {
            run_block(d, mirror_ring_peek(d->ring.get()), hits, &h);
            mirror_ring_consume(d->ring.get(), n);
            if (h == cap) break;
        }
        if (take == 0) break;
    }
    return h;
}

uint64_t det_state_bytes(const det_t* d)
{
    return corr_state_bytes(d->correlator.get()) + 8 * d->ring_capacity + 48;
}

void det_get_state(const det_t* d, void* out)
{
    const uint64_t N = corr_state_bytes(d->correlator.get());
    const uint64_t C = d->ring_capacity;
    const uint64_t F = mirror_ring_fill(d->ring.get());
    blob_writer w(out);
    w.header(kMagic, kVersion, det_state_bytes(d));
    corr_get_state(d->correlator.get(), w.nested(N));
    w.put<uint64_t>(F);
    w.bytes(mirror_ring_peek(d->ring.get()), F * sizeof(cf32));
    w.zeros((C - F) * sizeof(cf32));
    w.put<uint64_t>(d->peak_bin);
    w.put<float>(d->peak);
    w.put<float>(d->noise);
    w.put<float>(d->ratio);
    w.put<int32_t>(d->produced);
}

bool det_state_check(const det_t* d, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, det_state_bytes(d))) return false;
    r.skip(corr_state_bytes(d->correlator.get()));
    return r.get<uint64_t>() <= d->ring_capacity;
}

uint64_t det_state_fill(const det_t* d, const void* blob)
{
    blob_reader r(blob);
    r.skip(ZK_BLOB_HDR_BYTES + corr_state_bytes(d->correlator.get()));
    return r.get<uint64_t>();
}

int det_set_state(det_t* d, const void* blob)
{
    // Everything of our own is checked before the correlator is touched, and
    // the correlator's reader changes nothing when it refuses: a refused blob
    // leaves the detector as it was.
    if (!det_state_check(d, blob)) return ZK_EBLOB;
    const uint64_t N = corr_state_bytes(d->correlator.get());
    const uint64_t C = d->ring_capacity;
    blob_reader r(blob);
    r.skip(ZK_BLOB_HDR_BYTES);
    if (corr_set_state(d->correlator.get(), r.nested(N)) != 0) return ZK_EBLOB;
    const uint64_t F = r.get<uint64_t>();
    mirror_ring_rewind(d->ring.get());
    // F <= C = L: the write is never refused.
    mirror_ring_write(d->ring.get(), static_cast<const cf32*>(r.nested(F * sizeof(cf32))), F);
    r.skip((C - F) * sizeof(cf32));
    d->peak_bin = r.get<uint64_t>();
    d->peak = r.get<float>();
    d->noise = r.get<float>();
    d->ratio = r.get<float>();
    d->produced = r.get<int32_t>();
    return ZK_OK;
}
