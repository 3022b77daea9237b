/*
 * Correlates in the frequency domain: creation transforms and conjugates the reference once, and
 * each push multiplies a block's spectrum by it and adds the product to a running sum. Because the
 * transform is linear, a single inverse transform of that sum yields the sum of the per-block
 * correlations. The sum and its block counter are the only state that carries from one push to the
 * next, so they are cleared, saved and restored together.
 */
#include "corr.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "blob_io.h"
#include "bin_ops.h"

namespace {
constexpr char kMagic[4] = {'C', 'O', 'R', 'R'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kFixedBytes = ZK_BLOB_HDR_BYTES + 8;  // header + block counter
}  // namespace

void corr_budget(zk::mem_budget& b, uint64_t n)
{
    fft_budget(b, n);
    fft_budget(b, n);
    b.add(n, 4 * sizeof(cf32));  // ref_spectrum, block_spectrum, acc, scratch
}

corr_t* corr_create(const cf32* ref, uint64_t n, uint64_t blocks)
{
    uint64_t total;
    if (n == 0 || blocks == 0) return nullptr;
    // This is the sum corr_state_bytes later computes unchecked, so an n accepted here cannot wrap
    // there.
    if (!zk_checked_mul_add(n, sizeof(cf32), kFixedBytes, &total)) return nullptr;
    zk::mem_budget budget;
    corr_budget(budget, n);
    if (!budget.fits()) return nullptr;
    auto* c = new (std::nothrow) corr_t{};
    if (!c) return nullptr;
    c->n = n;
    c->blocks = blocks;
    c->fwd = fft_create(n, -1);
    c->inv = fft_create(n, 1);
    c->ref_spectrum = zk::aligned_zeroed<cf32>(n);
    c->block_spectrum = zk::aligned_zeroed<cf32>(n);
    c->acc = zk::aligned_zeroed<cf32>(n);
    if (!c->fwd || !c->inv || !c->ref_spectrum || !c->block_spectrum || !c->acc) {
        corr_destroy(c);
        return nullptr;
    }
    fft_exec_cf32(c->fwd, ref, c->ref_spectrum.get(), n);
    // Conjugation makes the later product a correlation; without it the result would be a circular
    // convolution.
    bins_conj(c->ref_spectrum.get(), n);
    return c;
}

void corr_destroy(corr_t* c)
{
    if (!c) return;
    fft_destroy(c->fwd);
    fft_destroy(c->inv);
    delete c;  // and its buffers
}

void corr_reset(corr_t* c)
{
    std::memset(static_cast<void*>(c->acc.get()), 0, c->n * sizeof(cf32));
    c->count = 0;
}

uint64_t corr_push(corr_t* c, const cf32* block, cf32* out, uint64_t out_cap)
{
    const uint64_t n = c->n;
    fft_exec_cf32(c->fwd, block, c->block_spectrum.get(), n);
    bins_mac(c->acc.get(), c->block_spectrum.get(), c->ref_spectrum.get(), n);
    // With blocks = 3 the first two pushes return 0 and the third goes on to the inverse
    // transform.
    if (++c->count != c->blocks) return 0;

    cf32* dst = out;
    // The inverse transform writes all n values, so a shorter out cannot receive it directly.
    if (out_cap < n) {
        if (!c->scratch) {
            c->scratch = zk::aligned_zeroed<cf32>(n);
            if (!c->scratch) std::abort();
        }
        dst = c->scratch.get();
    }
    fft_exec_cf32(c->inv, c->acc.get(), dst, n);
    const uint64_t m = out_cap < n ? out_cap : n;
    bins_scale(dst, m, 1.0f / static_cast<float>(n));
    // With out_cap = 0 nothing is copied and 0 is returned, yet the finished sum is still cleared
    // below.
    if (dst != out && m) std::memcpy(static_cast<void*>(out), dst, m * sizeof(cf32));
    corr_reset(c);
    return m;
}

uint64_t corr_state_bytes(const corr_t* c) { return c->n * sizeof(cf32) + kFixedBytes; }

void corr_get_state(const corr_t* c, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, corr_state_bytes(c));
    w.put<uint64_t>(c->count);
    w.bytes(c->acc.get(), c->n * sizeof(cf32));
}

int corr_set_state(corr_t* c, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, corr_state_bytes(c))) return ZK_EBLOB;
    const uint64_t count = r.get<uint64_t>();
    // A counter at or past `blocks` would never again reach it: the
    // correlator would stay silent forever.
    if (count >= c->blocks) return ZK_EBLOB;
    c->count = count;
    r.bytes(c->acc.get(), c->n * sizeof(cf32));
    return ZK_OK;
}
