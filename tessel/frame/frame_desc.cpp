// Frame description: the sequence generator of one field source, the
// four-field conversion, names, and every editing operation with its fixed
// refusal order.
#include <cstdlib>
#include <cstring>
#include <new>

#include "clib_common.h"
#include "gold.h"
#include "platform.h"
#include "pn.h"
#include "shaping.h"
#include "tessel_frame_internal.h"

namespace tessel_frame_detail {

// Copies n bits into a buffer that obj owns and returns a plain pointer for a field to borrow. A
// full literal table is refused before allocating, and null means nothing was added.
uint8_t* own_literal(frame_t* obj, const uint8_t* bits, uint64_t n)
{
    zk::mem_budget b;
    b.add(n);
    if (!b.fits() || obj->n_literals >= std::size(obj->literals)) return nullptr;
    uint8_t* p = new (std::nothrow) uint8_t[n];
    if (!p) return nullptr;
    std::memcpy(p, bits, n);
    obj->literals[obj->n_literals++].reset(p);
    return p;
}

// Takes ownership even on failure, when the buffer is freed here; the caller must not delete it
// after either result.
bool adopt_literal(frame_t* obj, uint8_t* buffer)
{
    if (obj->n_literals >= std::size(obj->literals)) {
        delete[] buffer;
        return false;
    }
    obj->literals[obj->n_literals++].reset(buffer);
    return true;
}

bool make_seq(frame_t* obj, tessel_seq_t* seq, uint32_t kind, const uint8_t* lit, uint64_t lit_len,
              uint64_t gen_len, uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr, uint64_t taps_a,
              uint64_t seed_a, uint64_t taps_b, uint64_t seed_b)
{
    *seq = tessel_seq_t{kind, 0, nullptr, poly, seed, reg_bits, lfsr, taps_a, seed_a, taps_b, seed_b};
    // Generated kinds take their length from gen_len, and a literal takes it from lit_len.
    if (kind != TESSEL_SEQ_LITERAL) {
        seq->len = gen_len;
        return true;
    }
    seq->len = lit_len;
    // A literal without bits is still accepted and keeps its length with a null pointer;
    // tessel_seq_bits later returns 0 for it.
    if (lit && lit_len > 0) {
        seq->literal = own_literal(obj, lit, lit_len);
        if (!seq->literal) return false;
    }
    return true;
}

void store_name(char (&dst)[TESSEL_FRAME_NAME_MAX], const char* name)
{
    // Clearing the whole array and copying at most one byte less than its size guarantees a
    // terminator; longer names are cut.
    std::memset(dst, 0, sizeof dst);
    if (name) std::strncpy(dst, name, TESSEL_FRAME_NAME_MAX - 1);
}

bool name_matches(const char* stored, const char* name)
{
    // An unnamed field matches nothing, not even an empty name.
    return stored[0] != '\0' && name && std::strncmp(stored, name, TESSEL_FRAME_NAME_MAX) == 0;
}

}  // namespace tessel_frame_detail

using namespace tessel_frame_detail;

namespace {

// Edits stop once the object is built, because deframing then relies on the stored layout, which a
// later edit would put out of step with the description.
bool open_object(const frame_t* obj) { return obj && !obj->built; }

// A given, non-empty name already carried by a field.
bool name_taken(const frame_desc_t* d, const char* name)
{
    // Null and empty names are never taken, so several fields may stay unnamed.
    return name && name[0] && frame_desc_find_field(d, name) >= 0;
}

}  // namespace

// Writes one bit per byte and returns the sequence length, or 0 on failure. An over-long sequence
// is refused, not cut, so a caller can test for success by comparing the result with seq->len.
uint64_t tessel_seq_bits(const tessel_seq_t* seq, uint8_t* out, uint64_t cap)
{
    if (!seq || !out || seq->len == 0 || seq->len > cap) return 0;
    const uint64_t n = seq->len;
    switch (seq->kind) {
    case TESSEL_SEQ_LITERAL:
        if (!seq->literal) return 0;
        // Only the low bit of each source byte counts: 0xFF gives 1 and 0x02 gives 0.
        for (uint64_t i = 0; i < n; ++i) out[i] = seq->literal[i] & 1u;
        return n;
    case TESSEL_SEQ_PN: {
        // A zero polynomial selects one by register length.
        const uint64_t poly = seq->poly ? seq->poly : tessel_mls_poly(seq->reg_bits);
        pn_t* g = pn_create(poly, tessel_seq_seed(seq->seed), seq->reg_bits, static_cast<int32_t>(seq->lfsr));
        if (!g) return 0;
        // The generator lives only for this call, so each call starts again from the stored seed
        // instead of continuing.
        const uint64_t w = pn_generate(g, n, out, n);
        pn_destroy(g);
        return w;
    }
    case TESSEL_SEQ_GOLD: {
        gold_t* g = gold_create(seq->taps_a, tessel_seq_seed(seq->seed_a), seq->taps_b,
                                tessel_seq_seed(seq->seed_b), seq->reg_bits);
        if (!g) return 0;
        const uint64_t w = gold_generate(g, n, out, n);
        gold_destroy(g);
        return w;
    }
    case TESSEL_SEQ_DOTTED:
        // Starts with a one: 1, 0, 1, 0.
        for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i & 1u) ^ 1u);
        return n;
    default:
        return 0;
    }
}

// Maps the configuration to fixed positions: preamble 0, sync 1, payload 2, CRC 3. Sequences are
// copied with their literal pointers, so the caller's bit buffers must outlive the description.
int32_t tessel_frame_to_desc(const tessel_frame_t* cfg, frame_desc_t* desc)
{
    if (!cfg || !desc) return ZK_EINVAL;
    *desc = frame_desc_t{};
    // With zero repetitions the field is left empty, keeping the other positions fixed. Copying
    // the preamble anyway would emit it once, since a repetition count of 0 counts as one.
    if (cfg->preamble_reps != 0) {
        desc->fields[0].seq = cfg->preamble;
        desc->fields[0].reps = cfg->preamble_reps;
    }
    desc->fields[1].seq = cfg->sync;
    desc->fields[2].seq = cfg->payload;
    desc->fields[3].derived_bits = 16;
    // Stage references count from 1, so this names stages[0]; 0 means that no stage derives the
    // field.
    desc->fields[3].derived_by = 1;
    desc->n_fields = 4;
    desc->stages[0].kind = TESSEL_STAGE_CRC16;
    desc->stages[0].first_field = 2;
    // The CRC stage spans the payload and the CRC field but not the preamble or sync. With the CRC
    // off it stays in the list and covers no fields.
    desc->stages[0].n_fields = cfg->crc != 0 ? 2 : 0;
    desc->n_stages = 1;
    return ZK_OK;
}

// Returns the lowest matching index or a negative error, so callers test the sign.
int32_t frame_desc_find_field(const frame_desc_t* desc, const char* name)
{
    if (!desc || !name || !name[0]) return ZK_EINVAL;
    // The description may be filled in by the caller, so its count is limited to the array size
    // before the scan.
    const uint32_t n = desc->n_fields < TESSEL_FRAME_MAX_FIELDS ? desc->n_fields : TESSEL_FRAME_MAX_FIELDS;
    for (uint32_t i = 0; i < n; ++i)
        if (name_matches(desc->fields[i].name, name)) return static_cast<int32_t>(i);
    return ZK_EINVAL;
}

// Appends a field with a width but no source. Its derived_by stays 0 until
// frame_desc_add_stage_over adds a stage ending on it.
int32_t frame_desc_add_derived(frame_desc_t* desc, const char* name, uint64_t bits)
{
    if (!desc || bits == 0 || desc->n_fields >= TESSEL_FRAME_MAX_FIELDS) return ZK_EINVAL;
    if (name_taken(desc, name)) return ZK_EINVAL;
    const uint32_t n = desc->n_fields;
    frame_field_t& f = desc->fields[n];
    f = frame_field_t{};
    store_name(f.name, name);
    f.derived_bits = bits;
    desc->n_fields = n + 1;
    return static_cast<int32_t>(n);
}

int32_t frame_desc_add_seq_field(frame_desc_t* desc, const char* name, const tessel_seq_t* seq, uint64_t reps)
{
    if (!desc || !seq || desc->n_fields >= TESSEL_FRAME_MAX_FIELDS) return ZK_EINVAL;
    if (name_taken(desc, name)) return ZK_EINVAL;
    const uint32_t n = desc->n_fields;
    frame_field_t& f = desc->fields[n];
    f = frame_field_t{};
    store_name(f.name, name);
    // Copies the sequence record but not the literal bits, which the caller must keep alive.
    f.seq = *seq;
    f.reps = reps;
    desc->n_fields = n + 1;
    return static_cast<int32_t>(n);
}

int32_t frame_desc_add_stage_over(frame_desc_t* desc, uint32_t kind, const char* first, const char* last)
{
    if (!desc || desc->n_stages >= TESSEL_FRAME_MAX_STAGES) return ZK_EINVAL;
    const int32_t f = frame_desc_find_field(desc, first);
    if (!last) return ZK_EINVAL;
    const int32_t l = frame_desc_find_field(desc, last);
    // Both names must exist, and last may not come before first; the same name twice gives a
    // one-field span.
    if (l < 0 || f < 0 || l < f) return ZK_EINVAL;
    const uint32_t s = desc->n_stages;
    desc->stages[s] = frame_stage_t{};
    desc->stages[s].kind = kind;
    desc->stages[s].first_field = static_cast<uint32_t>(f);
    // The span includes both ends: fields 1 to 3 give first_field 1 and n_fields 3.
    desc->stages[s].n_fields = static_cast<uint32_t>(l - f + 1);
    desc->n_stages = s + 1;
    frame_field_t& fl = desc->fields[l];
    // The span's last field becomes this stage's output if it has a derived width, no sequence and
    // no stage yet. A later stage ending on the same field therefore doesn't take it over. The
    // stored number is the index plus one.
    if (fl.derived_bits != 0 && fl.seq.len == 0 && fl.derived_by == 0) fl.derived_by = s + 1;
    return static_cast<int32_t>(s);
}

int32_t frame_add_field(frame_t* obj, const uint8_t* lit, uint64_t lit_len, uint32_t kind, uint64_t gen_len,
                        uint64_t reps, uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr,
                        uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t derived_by,
                        uint64_t derived_bits)
{
    // Checked before make_seq, so a refused field uses up no literal slot.
    if (!open_object(obj) || obj->desc.n_fields >= TESSEL_FRAME_MAX_FIELDS) return ZK_EINVAL;
    frame_field_t f{};
    // A derived field ignores every sequence argument. The stage number is stored as given, so the
    // field can be added before its stage.
    if (derived_by != 0) {
        f.derived_by = derived_by;
        f.derived_bits = derived_bits;
    } else if (!make_seq(obj, &f.seq, kind, lit, lit_len, gen_len, poly, seed, reg_bits, lfsr, taps_a, seed_a,
                         taps_b, seed_b)) {
        return ZK_EINVAL;
    }
    f.reps = reps;
    const uint32_t n = obj->desc.n_fields;
    obj->desc.fields[n] = f;
    obj->desc.n_fields = n + 1;
    return static_cast<int32_t>(n);
}

// Takes field indices instead of names and, unlike frame_add_stage_over, leaves derived_by alone:
// the caller links the output field through frame_add_field.
int32_t frame_add_stage(frame_t* obj, uint32_t kind, uint32_t first_field, uint32_t n_fields, uint32_t depth,
                        uint32_t emit_num, uint32_t emit_den, uint32_t unit_bits)
{
    if (!open_object(obj) || obj->desc.n_stages >= TESSEL_FRAME_MAX_STAGES) return ZK_EINVAL;
    const uint32_t s = obj->desc.n_stages;
    obj->desc.stages[s] = frame_stage_t{kind, first_field, n_fields, depth, unit_bits, emit_num, emit_den};
    obj->desc.n_stages = s + 1;
    return static_cast<int32_t>(s);
}

int32_t frame_add_stage_over(frame_t* obj, uint32_t kind, const char* first, const char* last, uint32_t depth,
                             uint32_t unit_bits)
{
    if (!open_object(obj)) return ZK_EINVAL;
    const int32_t s = frame_desc_add_stage_over(&obj->desc, kind, first, last);
    if (s < 0) return ZK_EINVAL;
    // Set after the append, which resets the whole stage entry. The emit ratio isn't set on this
    // path; frame_add_stage takes one.
    obj->desc.stages[s].depth = depth;
    obj->desc.stages[s].unit_bits = unit_bits;
    return s;
}

int32_t frame_add_derived(frame_t* obj, const char* name, uint64_t bits)
{
    if (!open_object(obj)) return ZK_EINVAL;
    return frame_desc_add_derived(&obj->desc, name, bits);
}

namespace {

// The common tail of add_hex and add_value: refuse when built, full or the
// name is taken, then append the named literal `bits` (owned by obj from
// here on, or freed).  Takes ownership of bits.
int32_t append_literal(frame_t* obj, const char* name, uint8_t* bits, uint64_t n, uint64_t reps)
{
    // Needs a non-null obj, which both callers check first. Testing the name before adoption keeps
    // a refused field from using a literal slot.
    if (obj->built || obj->desc.n_fields >= TESSEL_FRAME_MAX_FIELDS || name_taken(&obj->desc, name)) {
        delete[] bits;
        return ZK_EINVAL;
    }
    // On failure adopt_literal has already freed the bits, so deleting them here would free them
    // twice.
    if (!adopt_literal(obj, bits)) return ZK_EINVAL;
    const uint32_t i = obj->desc.n_fields;
    frame_field_t& f = obj->desc.fields[i];
    f = frame_field_t{};
    f.seq.kind = TESSEL_SEQ_LITERAL;
    f.seq.len = n;
    f.seq.literal = bits;
    f.reps = reps;
    store_name(f.name, name);
    obj->desc.n_fields = i + 1;
    return static_cast<int32_t>(i);
}

}  // namespace

int32_t frame_add_hex(frame_t* obj, const char* name, const char* hex, uint64_t reps)
{
    if (!obj || !hex) return ZK_EINVAL;
    const uint64_t digits = std::strlen(hex);
    uint64_t n_bits;
    // Each digit gives four bits and each bit takes a byte, so "A5" needs 8 bytes and becomes
    // 1,0,1,0,0,1,0,1. An empty string is refused.
    if (!zk_checked_mul(digits, 4, &n_bits) || n_bits == 0) return ZK_EINVAL;
    zk::mem_budget b;
    b.add(n_bits);
    if (!b.fits()) return ZK_EINVAL;
    uint8_t* scratch = new (std::nothrow) uint8_t[n_bits];
    if (!scratch) return ZK_EINVAL;
    // Anything but a full conversion drops the whole field, so no partly filled literal is added.
    if (hex_to_bin(hex, scratch, n_bits, TESSEL_BITS_MSB_FIRST) != n_bits) {
        delete[] scratch;
        return ZK_EINVAL;
    }
    return append_literal(obj, name, scratch, n_bits, reps);
}

// Appends the value as a literal, most significant bit first: 5 in 4 bits becomes 0,1,0,1.
int32_t frame_add_value(frame_t* obj, const char* name, uint64_t value, uint32_t bits, uint64_t reps)
{
    if (bits < 1 || bits > 64 || !obj) return ZK_EINVAL;
    uint8_t* v = new (std::nothrow) uint8_t[bits];
    if (!v) return ZK_EINVAL;
    if (int_to_bin(value, bits, v, bits, TESSEL_BITS_MSB_FIRST) != bits) {
        delete[] v;
        return ZK_EINVAL;
    }
    return append_literal(obj, name, v, bits, reps);
}

int32_t frame_name_field(frame_t* obj, uint32_t index, const char* name)
{
    if (!open_object(obj) || index >= obj->desc.n_fields) return ZK_EINVAL;
    if (name && name[0]) {
        // The field itself is skipped, so giving it its present name again succeeds. A null or
        // empty name bypasses the search and clears the stored one.
        for (uint32_t j = 0; j < obj->desc.n_fields; ++j)
            if (j != index && name_matches(obj->desc.fields[j].name, name)) return ZK_EINVAL;
    }
    store_name(obj->desc.fields[index].name, name);
    return ZK_OK;
}

// Only reads, so it also works on a built object.
int32_t frame_field_index(const frame_t* obj, const char* name)
{
    return obj ? frame_desc_find_field(&obj->desc, name) : ZK_EINVAL;
}
