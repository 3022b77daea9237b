/*
 * Keeps one float32 sum in a heap record; single steps, block sums and restored state all act on
 * that one field. Block calls pass the stored sum in as the starting value and write the result
 * back, so it takes part in the rounding order instead of being added at the end. Apart from
 * create and destroy, the functions dereference the record unchecked, so callers must hold a live
 * one.
 */
#include "acc_f32.h"

#include <algorithm>
#include <new>

#include "blob_io.h"
#include "lane_sum.h"

namespace {
constexpr char kMagic[4] = {'A', 'C', 'C', 'F'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = ZK_BLOB_HDR_BYTES + 4;
// Order B takes lanes from 12 values on, although its lanes are 8 wide.
constexpr uint64_t kMaddLaneThreshold = 12;
}  // namespace

acc_f32_t* acc_f32_create(float initial)
{
    return new (std::nothrow) acc_f32_t{initial};
}

void acc_f32_destroy(acc_f32_t* rec) { delete rec; }

void acc_f32_reset(acc_f32_t* rec) { rec->acc = 0.0f; }

void acc_f32_step(acc_f32_t* rec, float x) { rec->acc += x; }

void acc_f32_steps(acc_f32_t* rec, const float* x, uint64_t n)
{
    rec->acc = zk_sum_f32_order_a(rec->acc, x, n);
}

void acc_f32_add2d(acc_f32_t* rec, const float* x, uint64_t n)
{
    rec->acc = zk_sum_f32_order_a(rec->acc, x, n);
}

void acc_f32_madd(acc_f32_t* rec, const float* x, uint64_t x_len, const float* h, uint64_t h_len)
{
    // The shorter length bounds the reads of both arrays, so surplus elements on either side are
    // ignored.
    const uint64_t n = std::min(x_len, h_len);
    rec->acc = zk_lane_sum_f32(rec->acc, n, kMaddLaneThreshold, [x, h](uint64_t i) {
        const float p = x[i] * h[i];  // rounded to float32 before it is added
        return p;
    });
}

float acc_f32_get_acc(const acc_f32_t* rec) { return rec->acc; }

void acc_f32_set_acc(acc_f32_t* rec, float value) { rec->acc = value; }

float acc_f32_dump(acc_f32_t* rec)
{
    const float v = rec->acc;
    rec->acc = 0.0f;
    return v;
}

uint64_t acc_f32_state_bytes() { return kBlobBytes; }

void acc_f32_get_state(const acc_f32_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, kBlobBytes);
    w.put<float>(rec->acc);
}

int acc_f32_set_state(acc_f32_t* rec, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, kBlobBytes)) return ZK_EBLOB;
    rec->acc = r.get<float>();
    return ZK_OK;
}
