/*
 * Manages the heap memory behind the scene records: deep copies, releases and replacement of
 * sequence bits and symbols. A copy first takes the whole record, borrowed pointers included, then
 * swaps each of those for a fresh buffer or null. It goes through all of them even after one
 * allocation fails, because the cleanup frees whatever pointers the copy holds. The source and
 * segment releases null the pointers they free, so a repeated call frees nothing twice.
 */
#include "scene.h"

#include <cstdlib>
#include <cstring>

#include "clib_common.h"

namespace {

// The fields of a description that count; a count from outside above the
// table's size is read as the table's size.
uint32_t counted_fields(const frame_desc_t& d)
{
    return d.n_fields < TESSEL_FRAME_MAX_FIELDS ? d.n_fields : TESSEL_FRAME_MAX_FIELDS;
}

void free_literal(tessel_seq_t& seq)
{
    std::free(const_cast<uint8_t*>(seq.literal));
    seq.literal = nullptr;
}

// A literal worth copying: a literal sequence with bits and a length.
bool has_bits(const tessel_seq_t& seq)
{
    return seq.kind == TESSEL_SEQ_LITERAL && seq.len != 0 && seq.literal != nullptr;
}

// Replaces seq.literal (borrowed from the original) by a fresh copy, or by
// nothing when the original has no bits to copy.  False when memory runs out
// (seq.literal is then cleared).
bool copy_literal(tessel_seq_t& seq)
{
    const bool copy = has_bits(seq);
    const uint8_t* from = seq.literal;
    // Dropped before any return, so no failure path leaves the original's pointer in the copy for
    // cleanup to free.
    seq.literal = nullptr;
    if (!copy) return true;
    // Where size_t is 32 bits, a length of 2^32 + 4 would otherwise be cut to 4 by the cast.
    if (seq.len > SIZE_MAX) return false;
    auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(seq.len)));
    if (!p) return false;
    std::memcpy(p, from, static_cast<size_t>(seq.len));
    seq.literal = p;
    return true;
}

// The four sequences a source owns, in record order.
template <class Source, class F>
void each_seq(Source& s, F&& f)
{
    // Copying and freeing both walk this list, so an owned sequence missing here would be shared
    // by a copy and not freed.
    f(s.payload);
    f(s.acq_code);
    f(s.data_code);
    f(s.sync);
}

}  // namespace

void source_frame_free(frame_desc_t* desc)
{
    if (!desc) return;
    const uint32_t n = counted_fields(*desc);
    for (uint32_t i = 0; i < n; ++i) free_literal(desc->fields[i].seq);
    std::free(desc);
}

frame_desc_t* source_frame_clone(const frame_desc_t* desc)
{
    if (!desc) return nullptr;
    auto* d = static_cast<frame_desc_t*>(std::malloc(sizeof(frame_desc_t)));
    if (!d) return nullptr;
    std::memcpy(d, desc, sizeof *d);
    // Fields past n_fields are not the description's: they keep nothing.
    for (uint32_t i = counted_fields(*d); i < TESSEL_FRAME_MAX_FIELDS; ++i) d->fields[i].seq.literal = nullptr;
    bool ok = true;
    const uint32_t n = counted_fields(*d);
    // copy_literal stands left of && so that it runs for every field. If field 0 of 3 fails,
    // fields 1 and 2 must still lose their borrowed pointers, or source_frame_free below would
    // free the original's bits.
    for (uint32_t i = 0; i < n; ++i) ok = copy_literal(d->fields[i].seq) && ok;
    if (!ok) {
        source_frame_free(d);
        return nullptr;
    }
    return d;
}

void source_specs_free(tessel_source_t* sources, uint64_t count)
{
    if (!sources) return;
    for (uint64_t i = 0; i < count; ++i) {
        tessel_source_t& s = sources[i];
        each_seq(s, [](tessel_seq_t& q) { free_literal(q); });
        std::free(s.symbols);
        s.symbols = nullptr;
        source_frame_free(s.frame);
        s.frame = nullptr;
    }
}

void segment_spec_release(tessel_segment_t* segment)
{
    if (!segment) return;
    source_specs_free(segment->sources, segment->n_sources);
    std::free(segment->sources);
    segment->sources = nullptr;
    segment->n_sources = 0;
}

bool source_is_framed(const tessel_source_t* s)
{
    if (!s) return false;
    return s->frame != nullptr || (s->acq_code.len != 0 && s->acq_reps != 0) || s->sync.len != 0 ||
           s->attach_asm != 0 || s->rs_depth != 0 || s->interleave != 0 || s->randomise != 0 ||
           s->convolutional != 0;
}

int32_t source_spec_copy(tessel_source_t* dst, const tessel_source_t* src)
{
    // Buffers dst already owns are not freed, since the assignment below overwrites their
    // pointers; release them first.
    if (!dst || !src || dst == src) return ZK_EINVAL;
    *dst = *src;
    bool ok = true;
    each_seq(*dst, [&](tessel_seq_t& q) { ok = copy_literal(q) && ok; });

    dst->symbols = nullptr;
    if (src->symbols && src->n_symbols != 0) {
        // A count whose byte size would overflow skips the allocation; symbols then stays null and
        // is treated like a failed malloc.
        if (src->n_symbols <= SIZE_MAX / sizeof(cf32)) {
            const size_t bytes = static_cast<size_t>(src->n_symbols) * sizeof(cf32);
            dst->symbols = static_cast<cf32*>(std::malloc(bytes));
            if (dst->symbols) std::memcpy(static_cast<void*>(dst->symbols), src->symbols, bytes);
        }
        ok = ok && dst->symbols != nullptr;
    }

    dst->frame = nullptr;
    if (src->frame) {
        dst->frame = source_frame_clone(src->frame);
        ok = ok && dst->frame != nullptr;
    }

    if (!ok) {
        // Every owned pointer in dst is a fresh buffer or null by now, so src loses nothing.
        source_specs_free(dst, 1);
        std::memset(static_cast<void*>(dst), 0, sizeof *dst);
        return ZK_EINVAL;
    }
    return ZK_OK;
}

void source_seq_clear(tessel_seq_t* seq)
{
    if (!seq) return;
    free_literal(*seq);
    *seq = tessel_seq_t{};
}

void source_seq_adopt(tessel_seq_t* seq, uint8_t* bits, uint64_t len)
{
    if (!seq) {
        std::free(bits);
        return;
    }
    // bits must not be the literal seq already holds: it is freed here.
    source_seq_clear(seq);
    if (len == 0 || !bits) {
        std::free(bits);
        return;
    }
    seq->kind = TESSEL_SEQ_LITERAL;
    seq->len = len;
    seq->literal = bits;
}

int32_t source_seq_assign(tessel_seq_t* seq, const uint8_t* bits, uint64_t len)
{
    if (!seq) return ZK_EINVAL;
    // Cleared before the copy, so bits must not point into seq's own literal.
    source_seq_clear(seq);
    if (len == 0 || !bits) return ZK_OK;
    if (len > SIZE_MAX) return ZK_EINVAL;
    auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
    if (!p) return ZK_EINVAL;
    std::memcpy(p, bits, static_cast<size_t>(len));
    source_seq_adopt(seq, p, len);
    return ZK_OK;
}

void source_symbols_adopt(tessel_source_t* source, cf32* points, uint64_t n)
{
    if (!source) {
        std::free(points);
        return;
    }
    // As with source_seq_adopt, points must not be the array already held.
    std::free(source->symbols);
    source->symbols = nullptr;
    source->n_symbols = 0;
    if (n == 0 || !points) {
        std::free(points);
        return;
    }
    source->symbols = points;
    source->n_symbols = n;
}
