/*
 * Folds float32 frames into a float64 trace of n bins. The frame count picks the path: at zero a
 * frame is copied in as the seed, afterwards the mode chooses the update. Creation settles the
 * size limits and allocates the trace, so the other functions rely on the stored n without
 * checking it again. Reading narrows the bins to float32, while saved state keeps them in float64
 * together with the count.
 */
#include "acc_trace.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "blob_io.h"

namespace {
constexpr char kMagic[4] = {'A', 'T', 'R', 'C'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kFixedBytes = ZK_BLOB_HDR_BYTES + 8;  // header + count

uint64_t blob_bytes(uint64_t n) { return 8 * n + kFixedBytes; }  // checked at create
}  // namespace

acc_trace_t* acc_trace_create(uint64_t n, uint32_t mode, double alpha)
{
    uint64_t total;
    if (n == 0 || mode > ACC_TRACE_MINHOLD) return nullptr;
    if (!zk_checked_mul_add(n, 8, kFixedBytes, &total) || total > static_cast<uint64_t>(INT64_MAX))
        return nullptr;
    zk::mem_budget b;
    acc_trace_budget(b, n);
    if (!b.fits()) return nullptr;
    auto* r = new (std::nothrow) acc_trace_t{};
    if (!r) return nullptr;
    r->trace = zk::aligned_zeroed<double>(n);
    if (!r->trace) {
        delete r;
        return nullptr;
    }
    r->n = n;
    r->mode = mode;
    r->alpha = alpha;
    r->count = 0;
    return r;
}

void acc_trace_destroy(acc_trace_t* rec) { delete rec; }  // and its trace

void acc_trace_reset(acc_trace_t* rec)
{
    std::memset(rec->trace.get(), 0, rec->n * sizeof(double));
    rec->count = 0;
}

void acc_trace_accumulate(acc_trace_t* rec, const float* p, uint64_t len)
{
    const uint64_t n = rec->n;
    if (len < n) return;
    double* t = rec->trace.get();
    if (rec->count == 0) {
        for (uint64_t i = 0; i < n; ++i) t[i] = static_cast<double>(p[i]);
        rec->count = 1;
        return;
    }
    // Counted before the division, so the second frame uses N = 2: a bin at 1 that receives 3
    // becomes 1 + (3 - 1) / 2 = 2, with no separate total to keep.
    rec->count += 1;
    const double N = static_cast<double>(rec->count);
    switch (rec->mode) {
    case ACC_TRACE_MEAN:
        for (uint64_t i = 0; i < n; ++i) t[i] = t[i] + (static_cast<double>(p[i]) - t[i]) / N;
        break;
    case ACC_TRACE_EXP: {
        const double a = rec->alpha;
        // Copying gives the frame exactly, without the rounding of the blend, and replaces a bin
        // that holds NaN, which blending would keep.
        if (a >= 1.0) {  // false for NaN, which blends
            for (uint64_t i = 0; i < n; ++i) t[i] = static_cast<double>(p[i]);
        } else {
            for (uint64_t i = 0; i < n; ++i) t[i] = t[i] + (static_cast<double>(p[i]) - t[i]) * a;
        }
        break;
    }
    case ACC_TRACE_MAXHOLD:
        // Ordered comparison: a NaN never enters, a seeded NaN stays.
        for (uint64_t i = 0; i < n; ++i) {
            const double x = static_cast<double>(p[i]);
            t[i] = x > t[i] ? x : t[i];
        }
        break;
    case ACC_TRACE_MINHOLD:
        for (uint64_t i = 0; i < n; ++i) {
            const double x = static_cast<double>(p[i]);
            t[i] = x < t[i] ? x : t[i];
        }
        break;
    }
}

uint64_t acc_trace_value_max_out(const acc_trace_t* rec) { return rec->n; }

uint64_t acc_trace_value(const acc_trace_t* rec, float* out, uint64_t cap)
{
    // The count, not the bins, marks an empty trace, since a folded frame may itself be all zeros.
    if (rec->count == 0) return 0;
    const uint64_t k = std::min(rec->n, cap);
    for (uint64_t i = 0; i < k; ++i) out[i] = static_cast<float>(rec->trace[i]);
    return k;
}

uint64_t acc_trace_state_bytes(const acc_trace_t* rec) { return blob_bytes(rec->n); }

void acc_trace_get_state(const acc_trace_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, blob_bytes(rec->n));
    w.put<uint64_t>(rec->count);
    w.bytes(rec->trace.get(), rec->n * sizeof(double));
}

int acc_trace_set_state(acc_trace_t* rec, const void* blob)
{
    blob_reader r(blob);
    // Checked before anything is written, so a refused blob leaves count and trace as they were.
    if (!r.header(kMagic, kVersion, blob_bytes(rec->n))) return ZK_EBLOB;
    rec->count = r.get<uint64_t>();
    r.bytes(rec->trace.get(), rec->n * sizeof(double));
    return ZK_OK;
}
