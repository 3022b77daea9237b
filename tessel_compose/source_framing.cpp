// Source framing: validation of a source's framing settings, its frame
// description, and the frame bits and DSSS chips handed to its synth.
#include "source_framing.h"

#include <array>
#include <memory>
#include <new>

#include "clib_common.h"
#include "platform.h"
#include "tessel_synth.h"
#include "tm_kernels.h"
#include "tm_sync.h"

namespace {

using bit_buffer = std::unique_ptr<uint8_t[]>;

bool is_dsss(const tessel_source_t* s) { return s->type == TESSEL_SYNTH_DSSS; }
// Continuous DSSS; a burst otherwise (a NaN rate included).
bool is_continuous(const tessel_source_t* s) { return is_dsss(s) && s->symbol_rate > 0.0; }
bool is_burst(const tessel_source_t* s) { return is_dsss(s) && !(s->symbol_rate > 0.0); }

// The types whose data a frame can carry.
bool carries_bits(uint32_t type)
{
    return type == TESSEL_SYNTH_PN || type == TESSEL_SYNTH_BPSK || type == TESSEL_SYNTH_QPSK ||
           type == TESSEL_SYNTH_BITS || type == TESSEL_SYNTH_DSSS;
}
bool takes_pattern(uint32_t type) { return type != TESSEL_SYNTH_DSSS && carries_bits(type); }

// The attached sync marker as a literal field source.  The bits are a
// function-local static (initialised once, safely from any thread), so the
// descriptions that borrow them never outlive them.
const tessel_seq_t& asm_seq()
{
    static const std::array<uint8_t, 32> bits = [] {
        std::array<uint8_t, 32> b{};
        tmcoding_tm_asm_bits(b.data());
        return b;
    }();
    static const tessel_seq_t seq = {TESSEL_SEQ_LITERAL, bits.size(), bits.data(), 0, 0, 0, 0, 0, 0, 0, 0};
    return seq;
}

// A zeroed buffer of n octets, sized against the memory this machine can
// hold first; nullptr when it cannot be had.
bit_buffer new_bits(uint64_t n)
{
    zk::mem_budget b;
    b.add(n);
    if (n == 0 || !b.fits() || n > SIZE_MAX) return nullptr;
    return bit_buffer(new (std::nothrow) uint8_t[static_cast<size_t>(n)]());
}

// One instance of q (literal or generated) into a new buffer; false when it
// cannot be held or yields fewer than len bits.  An empty q gives no buffer.
bool materialise_seq(const tessel_seq_t& q, bit_buffer& out)
{
    out.reset();
    if (q.len == 0) return true;
    out = new_bits(q.len);
    if (!out || tessel_seq_bits(&q, out.get(), q.len) != q.len) {
        out.reset();
        return false;
    }
    return true;
}

frame_kernel_registry_t coding_kernels()
{
    frame_kernel_registry_t reg{};
    tmcoding_tm_kernels(&reg, nullptr);
    return reg;
}

// The source's frame, E emitted bits in one buffer; false when the
// description cannot be built or laid out, emits nothing, cannot be held or
// does not build.
bool build_frame(const tessel_source_t* s, bit_buffer& bits, uint64_t& E)
{
    frame_desc_t desc;
    frame_layout_t lo;
    if (source_frame_desc(s, &desc) != 0 || frame_desc_layout(&desc, &lo) != 0 || lo.emitted_bits == 0) return false;
    E = lo.emitted_bits;
    bits = new_bits(E);
    if (!bits) return false;
    const frame_kernel_registry_t reg = coding_kernels();
    return frame_desc_materialise(&desc, &reg, bits.get(), E) == E;
}

uint64_t crc_bits(const tessel_source_t* s) { return s->crc != 0 ? 16 : 0; }

// Rules 4 to 6 on the simple coding settings.
int32_t coding_refusal(const tessel_source_t* s)
{
    const uint32_t d = s->rs_depth;
    if (!(d <= 5 || d == 8)) return 4;
    if (d != 0) {
        uint64_t data;
        if (!zk_checked_add(s->payload.len, crc_bits(s), &data) || data != 1784ull * d) return 5;
    }
    if (s->interleave != 0) {
        // The group is formed and the block size multiplied in 64 bits:
        // two 32-bit settings of 65536 would wrap to a block of 0.
        uint64_t group;
        const uint64_t block = static_cast<uint64_t>(s->interleave) * (s->interleave_unit ? s->interleave_unit : 1u);
        if (!zk_checked_mul_add(256, d, s->payload.len, &group) || !zk_checked_add(group, crc_bits(s), &group) ||
            group == 0 || group % block != 0)
            return 6;
    }
    return 0;
}

}  // namespace

int32_t source_frame_refusal(const tessel_source_t* s)
{
    if (!source_is_framed(s) || is_continuous(s)) return 0;
    if (!carries_bits(s->type)) return 1;
    if (takes_pattern(s->type) && s->payload.len == 0) return 2;
    if (is_burst(s) && (s->sync.len != 0 || s->payload.len != 0) && s->data_code.len == 0) return 3;
    if (const int32_t r = coding_refusal(s)) return r;
    frame_desc_t desc;
    frame_layout_t lo;
    if (source_frame_desc(s, &desc) != 0 || frame_desc_layout(&desc, &lo) != 0 || lo.emitted_bits < lo.total_bits)
        return 7;
    return 0;
}

int32_t source_validate_frame(const tessel_source_t* source)
{
    return source_frame_refusal(source) == 0 ? ZK_OK : ZK_EINVAL;
}

int32_t source_frame_desc(const tessel_source_t* s, frame_desc_t* desc)
{
    if (!s || !desc) return ZK_EINVAL;
    if (s->frame) {
        *desc = *s->frame;
        return ZK_OK;
    }
    *desc = frame_desc_t{};
    const char* first = nullptr;  // the first field: where the convolutional code starts
    auto add = [&](const char* name, const tessel_seq_t& q, uint64_t reps) {
        if (frame_desc_add_seq_field(desc, name, &q, reps) < 0) return false;
        if (!first) first = name;
        return true;
    };
    if (s->attach_asm && !add("asm", asm_seq(), 0)) return ZK_EINVAL;
    if (!is_dsss(s) && s->acq_code.len != 0 && s->acq_reps != 0 && !add("preamble", s->acq_code, s->acq_reps))
        return ZK_EINVAL;
    if (s->sync.len != 0 && !add("sync", s->sync, 0)) return ZK_EINVAL;
    if (!add("payload", s->payload, 0)) return ZK_EINVAL;

    const char* last = "payload";
    if (s->crc != 0) {
        if (frame_desc_add_derived(desc, "crc", 16) < 0) return ZK_EINVAL;
        last = "crc";
    }
    if (s->rs_depth != 0) {
        if (frame_desc_add_derived(desc, "rs_parity", 256ull * s->rs_depth) < 0) return ZK_EINVAL;
        last = "rs_parity";
    }
    // Each stage with its parameters; -1 when it cannot be added.
    auto stage = [&](uint32_t kind, const char* from, const char* to) -> frame_stage_t* {
        const int32_t i = frame_desc_add_stage_over(desc, kind, from, to);
        return i < 0 ? nullptr : &desc->stages[i];
    };
    if (s->crc != 0 && !stage(TESSEL_STAGE_CRC16, "payload", "crc")) return ZK_EINVAL;
    if (s->rs_depth != 0) {
        frame_stage_t* st = stage(TESSEL_STAGE_RS, "payload", "rs_parity");
        if (!st) return ZK_EINVAL;
        st->depth = s->rs_depth;
    }
    if (s->randomise != 0) {
        frame_stage_t* st = stage(TESSEL_STAGE_RANDOMISE, "payload", last);
        if (!st) return ZK_EINVAL;
        st->depth = s->randomise;
    }
    if (s->interleave != 0) {
        frame_stage_t* st = stage(TESSEL_STAGE_INTERLEAVE, "payload", last);
        if (!st) return ZK_EINVAL;
        st->depth = s->interleave;
        st->unit_bits = s->interleave_unit;
    }
    if (s->convolutional != 0) {
        frame_stage_t* st = stage(TESSEL_STAGE_CONV, first, last);
        if (!st) return ZK_EINVAL;
        st->emit_num = 2;
        st->emit_den = 1;
    }
    return ZK_OK;
}

int32_t synth_attach_frame_bits(tessel_synth_t* synth, const tessel_source_t* s)
{
    if (!synth || !s) return ZK_EINVAL;
    if (!takes_pattern(s->type) || s->payload.len == 0) return ZK_OK;
    if (!source_is_framed(s)) {
        if (s->type != TESSEL_SYNTH_BITS) return ZK_OK;
        bit_buffer bits;
        if (!materialise_seq(s->payload, bits)) return ZK_EINVAL;
        return tessel_synth_set_bits(synth, bits.get(), s->payload.len, s->modulation) == 0 ? ZK_OK : ZK_EINVAL;
    }
    bit_buffer frame;
    uint64_t E = 0;
    if (!build_frame(s, frame, E)) return ZK_EINVAL;
    const uint32_t mod = s->type == TESSEL_SYNTH_BITS   ? s->modulation
                         : s->type == TESSEL_SYNTH_QPSK ? uint32_t{TESSEL_BITMOD_QPSK}
                                                        : uint32_t{TESSEL_BITMOD_BPSK};
    return tessel_synth_set_bits(synth, frame.get(), E, mod) == 0 ? ZK_OK : ZK_EINVAL;
}

int32_t synth_attach_dsss(tessel_synth_t* synth, const tessel_source_t* s, double fs)
{
    if (!synth || !s) return ZK_EINVAL;
    if (!is_dsss(s)) return ZK_OK;
    if (is_continuous(s)) {
        bit_buffer code;
        if (s->data_code.len == 0 || !materialise_seq(s->data_code, code)) return ZK_EINVAL;
        const double cps = s->sps > 0 ? fs / (s->symbol_rate * s->sps) : 0.0;
        const bool literal = s->payload.kind == TESSEL_SEQ_LITERAL && s->payload.literal && s->payload.len != 0;
        const uint32_t data = s->dsss_code_only ? uint32_t{TESSEL_DSSS_DATA_NONE}
                              : literal         ? uint32_t{TESSEL_DSSS_DATA_BITS}
                                                : uint32_t{TESSEL_DSSS_DATA_PRBS};
        return tessel_synth_set_dsss_cont(synth, code.get(), s->data_code.len, cps, data,
                                          literal ? s->payload.literal : nullptr, literal ? s->payload.len : 0) == 0
                   ? ZK_OK
                   : ZK_EINVAL;
    }
    frame_desc_t desc;
    if (source_frame_desc(s, &desc) != 0) return ZK_EINVAL;
    const uint64_t n = frame_desc_burst_len(&desc, s->acq_code.len, s->acq_reps, s->data_code.len);
    if (n == 0) return ZK_EINVAL;
    bit_buffer acq, dc;
    if (!materialise_seq(s->acq_code, acq) || !materialise_seq(s->data_code, dc)) return ZK_EINVAL;
    bit_buffer chips = new_bits(n);
    if (!chips) return ZK_EINVAL;
    const frame_kernel_registry_t reg = coding_kernels();
    if (frame_desc_emit(&desc, &reg, acq.get(), s->acq_code.len, s->acq_reps, dc.get(), s->data_code.len, chips.get(),
                        n) != n)
        return ZK_EINVAL;
    return tessel_synth_set_dsss_chips(synth, chips.get(), n) == 0 ? ZK_OK : ZK_EINVAL;
}

uint64_t source_dsss_burst_len(const tessel_source_t* s)
{
    if (!s || !is_burst(s)) return 0;
    frame_desc_t desc;
    if (source_frame_desc(s, &desc) != 0) return 0;
    return frame_desc_burst_len(&desc, s->acq_code.len, s->acq_reps, s->data_code.len);
}
