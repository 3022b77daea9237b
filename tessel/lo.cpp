/*
 * Generates oscillator samples from a phase that generation stores back, so consecutive blocks
 * join without a jump. The blob omits the step, so a restored phase continues the same tone only
 * in a record created at the same frequency.
 */
#include "lo.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "blob_io.h"
#include "sine_table.h"

namespace {
constexpr char kMagic[4] = {'L', 'O', '_', '_'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = ZK_BLOB_HDR_BYTES + 4;
constexpr double kTwo32 = 4294967296.0;
}  // namespace

uint32_t lo_step_from_freq(double f)
{
    // Subtracting the floor maps a negative frequency to its positive alias: -0.25 becomes 0.75,
    // step 3221225472.
    const double x = (f - std::floor(f)) * kTwo32;
    if (!(x > 0.0)) return 0;  // NaN included
    // A tiny negative f such as -1e-20 rounds to a fraction of exactly 1, and 2^32 does not fit
    // the conversion.
    if (x >= kTwo32) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(x);
}

lo_t* lo_create(double f)
{
    auto* r = new (std::nothrow) lo_t{};
    if (!r) return nullptr;
    zk_sine_table();  // first oscillator of the process fills the table
    r->phase = 0;
    r->step = lo_step_from_freq(f);
    r->f = f;
    return r;
}

void lo_destroy(lo_t* rec) { delete rec; }

void lo_reset(lo_t* rec) { rec->phase = 0; }

uint64_t lo_generate(lo_t* rec, uint64_t n, cf32* out, uint64_t cap)
{
    const uint64_t count = std::min(n, cap);
    const float* T = zk_sine_table();
    uint32_t p = rec->phase;
    const uint32_t step = rec->step;
    for (uint64_t k = 0; k < count; ++k) {
        // The top 16 bits are the table index: from phase 0 at f = 0.25 it runs 0, 16384, 32768,
        // 49152, then wraps to 0.
        out[k] = zk_sine_table_cis(T, p >> 16);
        p += step;
    }
    rec->phase = p;
    return count;
}

uint64_t lo_state_bytes() { return kBlobBytes; }

void lo_get_state(const lo_t* rec, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, kBlobBytes);
    w.put<uint32_t>(rec->phase);
}

int lo_set_state(lo_t* rec, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, kBlobBytes)) return ZK_EBLOB;
    rec->phase = r.get<uint32_t>();
    return ZK_OK;
}
