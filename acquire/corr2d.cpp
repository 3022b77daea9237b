/*
 * Correlates each row of a block with one shared reference spectrum and sums the row products over
 * successive blocks. Rows never mix: each has its own stretch of the accumulator, while one pair
 * of transforms and one row-sized spectrum buffer serve them in turn. The push that completes an
 * integration also inverts, scales and clears each row in the same pass, leaving the record ready
 * for the next integration.
 */
#include "corr2d.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "clib_common.h"
#include "bin_ops.h"

corr2d_t* corr2d_create(const cf32* ref, uint64_t rows, uint64_t cols, uint64_t blocks)
{
    uint64_t total, bytes;
    if (rows == 0 || cols == 0 || blocks == 0) return nullptr;
    if (!zk_checked_mul(rows, cols, &total) || !zk_checked_mul(total, sizeof(cf32), &bytes)) return nullptr;
    zk::mem_budget budget;
    fft_budget(budget, cols);
    fft_budget(budget, cols);
    budget.add(cols, 2 * sizeof(cf32));   // ref_spectrum, row_spectrum
    // The scratch is counted here although it is only allocated by the first push that needs it.
    budget.add(total, 2 * sizeof(cf32));  // acc, scratch
    if (!budget.fits()) return nullptr;
    auto* c = new (std::nothrow) corr2d_t{};
    if (!c) return nullptr;
    c->rows = rows;
    c->cols = cols;
    c->total = total;
    c->blocks = blocks;
    c->fwd = fft_create(cols, -1);
    c->inv = fft_create(cols, 1);
    c->ref_spectrum = zk::aligned_zeroed<cf32>(cols);
    c->row_spectrum = zk::aligned_zeroed<cf32>(cols);
    c->acc = zk::aligned_zeroed<cf32>(total);
    if (!c->fwd || !c->inv || !c->ref_spectrum || !c->row_spectrum || !c->acc) {
        corr2d_destroy(c);
        return nullptr;
    }
    fft_exec_cf32(c->fwd, ref, c->ref_spectrum.get(), cols);
    bins_conj(c->ref_spectrum.get(), cols);
    return c;
}

void corr2d_destroy(corr2d_t* c)
{
    if (!c) return;
    fft_destroy(c->fwd);
    fft_destroy(c->inv);
    delete c;  // and its buffers
}

void corr2d_reset(corr2d_t* c)
{
    std::memset(static_cast<void*>(c->acc.get()), 0, c->total * sizeof(cf32));
    c->count = 0;
}

uint64_t corr2d_push(corr2d_t* c, const cf32* block, cf32* out, uint64_t out_cap)
{
    const uint64_t rows = c->rows, cols = c->cols, total = c->total;
    // Decided before the loop because each row must know whether to finish in this pass; with
    // blocks = 1 it is true on every push.
    const bool last = c->count + 1 == c->blocks;
    cf32* dst = out;
    // Only a completing push writes output, so out_cap does not matter on the others.
    if (last && out_cap < total) {
        if (!c->scratch) {
            c->scratch = zk::aligned_zeroed<cf32>(total);
            if (!c->scratch) std::abort();
        }
        dst = c->scratch.get();
    }
    // Each row in turn while it is in cache: its spectrum into the
    // accumulator and, when the integration completes, the accumulator row
    // back, scaled, and cleared.
    const float scale = 1.0f / static_cast<float>(cols);
    for (uint64_t r = 0; r < rows; ++r) {
        cf32* acc = c->acc.get() + r * cols;
        fft_exec_cf32(c->fwd, block + r * cols, c->row_spectrum.get(), cols);
        bins_mac(acc, c->row_spectrum.get(), c->ref_spectrum.get(), cols);
        if (!last) continue;
        fft_exec_cf32(c->inv, acc, dst + r * cols, cols);
        bins_scale(dst + r * cols, cols, scale);
        // Clearing after the inverse transform has read the row lets the next integration start
        // from zero without corr2d_reset.
        std::memset(static_cast<void*>(acc), 0, cols * sizeof(cf32));
    }
    if (!last) {
        ++c->count;
        return 0;
    }
    c->count = 0;
    if (dst != out) {
        // Here out_cap is below total, and the cut may fall inside a row: with rows = 2, cols = 4
        // and out_cap = 5, out gets all of row 0 and the first lag of row 1.
        if (out_cap) std::memcpy(static_cast<void*>(out), dst, out_cap * sizeof(cf32));
        return out_cap;
    }
    return total;
}
