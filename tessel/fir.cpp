/*
 * Filters by laying the saved history and the new input end to end in one buffer, then sliding a
 * window of ntaps samples over it. Each call ends by saving the newest ntaps-1 samples as history
 * for the next. Reset clears that history, and the state functions save or restore it without the
 * taps. A one-tap filter has no history, so the history paths must accept an empty buffer.
 */
#include "fir.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "blob_io.h"
#include "platform.h"
#include "sample_mac.h"

namespace {
constexpr char kMagic[4] = {'F', 'I', 'R', '_'};
constexpr uint16_t kVersion = 1;
}  // namespace

fir_t* fir_create(const float* taps, uint64_t ntaps)
{
    if (!taps || ntaps == 0) return nullptr;
    uint64_t tap_bytes, hist_bytes;
    if (!zk_checked_mul(ntaps, sizeof(float), &tap_bytes) || !zk_checked_mul(ntaps - 1, sizeof(cf32), &hist_bytes))
        return nullptr;
    zk::mem_budget budget;
    budget.add(ntaps, 2 * sizeof(float));  // taps, rtaps
    budget.add(ntaps - 1, sizeof(cf32));   // history
    if (!budget.fits()) return nullptr;
    auto* r = new (std::nothrow) fir_t{};
    if (!r) return nullptr;
    r->ntaps = ntaps;
    r->taps.reset(static_cast<float*>(zk::aligned_alloc(tap_bytes)));
    r->rtaps.reset(static_cast<float*>(zk::aligned_alloc(tap_bytes)));
    if (ntaps > 1) r->history = zk::aligned_zeroed<cf32>(ntaps - 1);
    if (!r->taps || !r->rtaps || (ntaps > 1 && !r->history)) {
        delete r;
        return nullptr;
    }
    std::memcpy(r->taps.get(), taps, tap_bytes);
    // Taps {a, b, c} become {c, b, a}, so the oldest sample in the window meets the last tap.
    for (uint64_t j = 0; j < ntaps; ++j) r->rtaps[j] = taps[ntaps - 1 - j];
    return r;
}

void fir_destroy(fir_t* rec) { delete rec; }  // and its buffers

void fir_reset(fir_t* rec)
{
    if (rec->history) std::fill_n(rec->history.get(), (rec->ntaps - 1), cf32{});
}

int fir_reserve(fir_t* rec, uint64_t n)
{
    uint64_t N, bytes;
    // Both the sample count and its byte size are checked, since a wrapped size would allocate too
    // little.
    if (!zk_checked_add(n, rec->ntaps - 1, &N) || !zk_checked_mul(N, sizeof(cf32), &bytes)) return ZK_EINVAL;
    if (rec->work_cap >= N) return ZK_OK;
    zk::aligned_buffer<cf32> w(static_cast<cf32*>(zk::aligned_alloc(bytes)));
    if (!w) return ZK_EINVAL;  // history and work as they were
    // The old contents are dropped, not copied: fir_process refills the buffer on every call.
    rec->work = std::move(w);
    rec->work_cap = N;
    return ZK_OK;
}

uint64_t fir_process(fir_t* rec, const cf32* in, uint64_t n, cf32* out)
{
    if (n == 0 || !in || !out || fir_reserve(rec, n) != 0) return 0;
    const uint64_t K = rec->ntaps;
    const uint64_t H = K - 1;
    cf32* work = rec->work.get();
    if (H) std::memcpy(work, rec->history.get(), H * sizeof(cf32));
    std::memcpy(work + H, in, n * sizeof(cf32));  // before any output: out may be in
    const float* rt = rec->rtaps.get();
    // Output i reads work[i] to work[i+K-1], whose last element is input i.
    for (uint64_t i = 0; i < n; ++i) out[i] = zk_mac_cf32_rev(rt, work + i, K);
    // With 3 taps and one input x, work holds {h0, h1, x} and the new history is {h1, x}; calls
    // shorter than the history thus keep some older samples.
    if (H) std::memcpy(rec->history.get(), work + n, H * sizeof(cf32));
    return n;
}

uint64_t fir_state_bytes(const fir_t* rec)
{
    // A 16-byte header plus 8 bytes for each of ntaps-1 samples: 5 taps give 48.
    return rec->ntaps == 1 ? ZK_BLOB_HDR_BYTES : 8 * rec->ntaps + 8;
}

void fir_get_state(const fir_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, fir_state_bytes(rec));
    w.bytes(rec->history.get(), (rec->ntaps - 1) * sizeof(cf32));
}

int fir_set_state(fir_t* rec, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, fir_state_bytes(rec))) return ZK_EBLOB;
    r.bytes(rec->history.get(), (rec->ntaps - 1) * sizeof(cf32));
    return ZK_OK;
}
