// Frame layout: validates a description and measures it.  Every length,
// offset and total is formed with checked arithmetic: a description whose
// sizes do not fit 64 bits is refused, never wrapped.
#include "clib_common.h"
#include "tessel_frame_internal.h"

namespace {

// A repetition count of 0 counts as one, so 13 bits with reps 0 measure 13 and 8 bits with reps 3
// measure 24. The flag is only set here, never cleared.
uint64_t source_bits(const frame_field_t& f, bool* overflow)
{
    uint64_t b;
    if (!zk_checked_mul(f.seq.len, f.reps ? f.reps : 1, &b)) *overflow = true;
    return b;
}

}  // namespace

int32_t frame_desc_layout(const frame_desc_t* desc, frame_layout_t* lo)
{
    // These limits come before the loops below, which index the arrays of the description and the
    // layout by field and stage number.
    if (!desc || !lo || desc->n_fields > TESSEL_FRAME_MAX_FIELDS || desc->n_stages > TESSEL_FRAME_MAX_STAGES)
        return ZK_EINVAL;
    *lo = frame_layout_t{};
    lo->n_fields = desc->n_fields;
    lo->n_stages = desc->n_stages;
    const uint32_t nf = desc->n_fields, ns = desc->n_stages;

    // Covers (u32 + u32 cannot wrap in 64 bits).
    for (uint32_t s = 0; s < ns; ++s) {
        const frame_stage_t& st = desc->stages[s];
        if (st.n_fields != 0 && uint64_t{st.first_field} + st.n_fields > nf) return ZK_EINVAL;
    }

    // Source lengths.
    bool overflow = false;
    for (uint32_t j = 0; j < nf; ++j) {
        const frame_field_t& f = desc->fields[j];
        // Derived fields wait for the next pass, because their length depends on source lengths
        // that must all be known first.
        if (f.derived_by != 0) continue;
        if (f.seq.len == 0) {
            if (f.derived_bits != 0) return ZK_EINVAL;  // declared, never wired
            continue;
        }
        lo->field_bits[j] = source_bits(f, &overflow);
        if (overflow) return ZK_EINVAL;
    }

    // Derived lengths.
    for (uint32_t j = 0; j < nf; ++j) {
        const uint32_t d = desc->fields[j].derived_by;
        if (d == 0) continue;
        if (d - 1 >= ns) return ZK_EINVAL;
        const frame_stage_t& st = desc->stages[d - 1];
        if (st.n_fields == 0) continue;
        // A derived field has to close its stage's cover: with first_field 2 and n_fields 2, only
        // field 3 is accepted.
        if (j != st.first_field + st.n_fields - 1) return ZK_EINVAL;
        uint64_t sum = 0;
        for (uint32_t k = st.first_field; k <= j; ++k) {
            const frame_field_t& c = desc->fields[k];
            if (c.derived_by != 0 || c.seq.len == 0) continue;
            if (!zk_checked_add(sum, lo->field_bits[k], &sum)) return ZK_EINVAL;
        }
        // The sum decides presence, not size: a declared length of 16 stays 16 over a 100-bit
        // source and drops to 0 when the covered sources are empty.
        lo->field_bits[j] = sum != 0 ? desc->fields[j].derived_bits : 0;
    }

    // Offsets and the total.
    uint64_t off = 0;
    for (uint32_t j = 0; j < nf; ++j) {
        // The offset is stored before the length is added, so a field of length 0 shares its
        // offset with the field after it.
        lo->field_off[j] = off;
        if (!zk_checked_add(off, lo->field_bits[j], &off)) return ZK_EINVAL;
    }
    lo->total_bits = off;

    // Stage spans: a sum of consecutive field lengths never exceeds the total.
    for (uint32_t s = 0; s < ns; ++s) {
        const frame_stage_t& st = desc->stages[s];
        if (st.n_fields == 0) continue;
        uint64_t bits = 0;
        for (uint32_t k = st.first_field; k < st.first_field + st.n_fields; ++k) bits += lo->field_bits[k];
        // A stage whose fields are all empty keeps the zeroed span from the reset above, and the
        // emission loop skips it.
        if (bits != 0) lo->stages[s] = {lo->field_off[st.first_field], bits};
    }

    // Emitted length: one emitting stage at most, over the whole frame.
    lo->emitted_bits = lo->total_bits;
    bool emitting = false;
    for (uint32_t s = 0; s < ns; ++s) {
        const frame_stage_t& st = desc->stages[s];
        if (st.emit_num == 0 || st.emit_den == 0 || lo->stages[s].bits == 0) continue;
        if (emitting || lo->stages[s].bits != lo->total_bits) return ZK_EINVAL;
        emitting = true;
        uint64_t p;
        if (!zk_checked_mul(st.emit_num, lo->total_bits, &p)) return ZK_EINVAL;
        // Multiplying before dividing leaves a single truncation at the end: 45 bits at 2/1 give
        // 90, and at 3/2 give 67.
        lo->emitted_bits = p / st.emit_den;
    }
    return ZK_OK;
}

tessel_frame_layout_t tessel_frame_detail::named_layout(const frame_layout_t& lo)
{
    return {lo.field_off[0], lo.field_bits[0], lo.field_off[1], lo.field_bits[1], lo.field_off[2],
            lo.field_bits[2], lo.field_off[3], lo.field_bits[3], lo.total_bits};
}

int32_t tessel_frame_layout(const tessel_frame_t* cfg, tessel_frame_layout_t* out)
{
    if (!cfg || !out) return ZK_EINVAL;
    frame_desc_t d;
    frame_layout_t lo;
    if (tessel_frame_to_desc(cfg, &d) != 0 || frame_desc_layout(&d, &lo) != 0) return ZK_EINVAL;
    *out = tessel_frame_detail::named_layout(lo);
    return ZK_OK;
}

uint64_t tessel_frame_total_bits(const tessel_frame_t* cfg)
{
    tessel_frame_layout_t named;
    // 0 stands both for a refused configuration and for one that holds no bits.
    return tessel_frame_layout(cfg, &named) == 0 ? named.total_bits : 0;
}
