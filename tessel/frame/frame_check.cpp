// Deframing and checks: the stages reversed in reverse order on received
// bits, per-stage reports, and the quick CRC-16 test.  The object
// operations work on a built object only, over its stored layout, so the
// spans the kernels touch always lie inside the T bits copied.
#include <cstring>
#include <memory>
#include <new>

#include "clib_common.h"
#include "frame_kernels.h"
#include "platform.h"
#include "tessel_frame_internal.h"
#include "tm_kernels.h"

using tessel_frame_detail::coding_kernels;

namespace {

// The undo pass over a layout of desc (the fresh one, or an object's stored
// one, which is the same once built).
int32_t undo_over(const frame_desc_t& d, const frame_layout_t& lo, const frame_kernel_registry_t* registry,
                  uint8_t* bits, frame_undo_report_t* report)
{
    frame_undo_report_t r{};
    r.n_stages = lo.n_stages;
    void* ctx = registry ? registry->ctx : nullptr;
    for (uint32_t s = lo.n_stages; s-- > 0;) {
        if (lo.stages[s].bits == 0) continue;
        const frame_kernel_ops_t* k = frame_kernel_lookup(registry, d.stages[s].kind);
        if (!k || !k->undo) continue;
        if (k->undo(&d.stages[s], bits + lo.stages[s].first, lo.stages[s].bits, &r.checks[s], ctx) != 0) return ZK_EINVAL;
        ++r.checked;
    }
    if (report) *report = r;
    if (r.checked == 0) return ZK_EINVAL;
    for (uint32_t s = 0; s < lo.n_stages; ++s)
        if (r.checks[s].checked != 0 && r.checks[s].ok != r.checks[s].units) return 0;
    return 1;
}

// The frame length a received frame must cover: the stored T of a built
// object, else 0 (not built: nothing to receive).
uint64_t built_total(const frame_t* obj) { return obj && obj->built ? obj->layout.total_bits : 0; }

void clear_readbacks(frame_t* obj) { obj->rx_checked = obj->rx_units = obj->rx_ok = obj->rx_symbols = 0; }

}  // namespace

frame_kernel_registry_t tessel_frame_detail::coding_kernels()
{
    frame_kernel_registry_t reg;
    tmcoding_tm_kernels(&reg, nullptr);
    return reg;
}

int32_t frame_desc_undo(const frame_desc_t* desc, const frame_kernel_registry_t* registry, uint8_t* bits,
                        frame_undo_report_t* report)
{
    frame_layout_t lo;
    if (!desc || !bits || frame_desc_layout(desc, &lo) != 0) return ZK_EINVAL;
    return undo_over(*desc, lo, registry, bits, report);
}

int32_t frame_desc_crc_ok(const frame_desc_t* desc, const uint8_t* rx)
{
    frame_layout_t lo;
    if (!desc || !rx || frame_desc_layout(desc, &lo) != 0) return ZK_EINVAL;
    // The test is the CRC-16 kernel's own: the CRC of the first span - 16
    // bits against the last 16, whatever the widths of the fields the span
    // is made of (a CRC field declared wider than 16 bits keeps zeros ahead
    // of the CRC, and those are covered data).
    for (uint32_t s = 0; s < lo.n_stages; ++s) {
        const frame_stage_t& st = desc->stages[s];
        if (st.kind != TESSEL_STAGE_CRC16 || lo.stages[s].bits == 0) continue;
        const uint64_t span = lo.stages[s].bits;
        if (span <= 16) return ZK_EINVAL;
        const uint8_t* b = rx + lo.stages[s].first;
        const uint16_t c = frame_crc16_bits(b, span - 16);
        uint16_t got = 0;
        for (uint64_t i = span - 16; i < span; ++i) got = static_cast<uint16_t>((got << 1) | (b[i] & 1u));
        return got == c ? 1 : 0;
    }
    return ZK_EINVAL;
}

uint64_t frame_deframe(frame_t* obj, const uint8_t* rx, uint64_t rx_len, uint8_t* out, uint64_t out_cap)
{
    if (!obj) return 0;
    clear_readbacks(obj);
    const uint64_t T = built_total(obj);
    if (!rx || !out || T == 0 || rx_len < T || out_cap < T) return 0;
    std::memcpy(out, rx, T);
    const frame_kernel_registry_t reg = coding_kernels();
    frame_undo_report_t r;
    if (undo_over(obj->desc, obj->layout, &reg, out, &r) < 0) return T;
    uint32_t units = 0, ok = 0, symbols = 0;
    for (uint32_t s = 0; s < r.n_stages; ++s) {
        units += r.checks[s].units;
        ok += r.checks[s].ok;
        symbols += r.checks[s].symbols;
    }
    obj->rx_checked = static_cast<int32_t>(r.checked);
    obj->rx_units = static_cast<int32_t>(units);
    obj->rx_ok = static_cast<int32_t>(ok);
    obj->rx_symbols = static_cast<int32_t>(symbols);
    return T;
}

uint64_t frame_deframe_max_out(const frame_t* obj, uint64_t) { return built_total(obj); }

frame_check_summary_t frame_check(const frame_t* obj, const uint8_t* rx, uint64_t rx_len)
{
    frame_check_summary_t sum{};
    const uint64_t T = built_total(obj);
    if (!rx || T == 0 || rx_len < T) return sum;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[T]);
    if (!copy) return sum;
    std::memcpy(copy.get(), rx, T);
    const frame_kernel_registry_t reg = coding_kernels();
    frame_undo_report_t r;
    const int32_t rc = undo_over(obj->desc, obj->layout, &reg, copy.get(), &r);
    if (rc < 0) return sum;
    sum.passed = rc;
    sum.stages = r.n_stages;
    sum.checked = r.checked;
    for (uint32_t s = 0; s < r.n_stages; ++s) {
        if (r.checks[s].checked == 0) continue;
        sum.units += r.checks[s].units;
        sum.ok += r.checks[s].ok;
        sum.corrected += r.checks[s].corrected;
        sum.symbols += r.checks[s].symbols;
    }
    return sum;
}

int32_t frame_crc_ok(const frame_t* obj, const uint8_t* rx, uint64_t rx_len)
{
    if (!obj || !rx) return ZK_EINVAL;
    uint64_t T = obj->layout.total_bits;
    if (!obj->built) {
        frame_layout_t lo;
        if (frame_desc_layout(&obj->desc, &lo) != 0) return ZK_EINVAL;
        T = lo.total_bits;
    }
    if (rx_len < T) return ZK_EINVAL;
    return frame_desc_crc_ok(&obj->desc, rx);
}
