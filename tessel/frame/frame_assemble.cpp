// Frame assembler: kernel lookup, materialising a description into one
// buffer (the frame at the tail of the emitted length, so an emitting stage
// works in place), and the DSSS burst emitter built on it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "clib_common.h"
#include "frame_kernels.h"
#include "platform.h"
#include "tessel_frame.h"

const frame_kernel_ops_t* frame_kernel_lookup(const frame_kernel_registry_t* registry, uint32_t kind)
{
    if (registry && registry->ops && registry->count > 0)
        for (uint32_t i = 0; i < registry->count; ++i)
            if (registry->ops[i].kind == kind) return &registry->ops[i];
    if (kind == TESSEL_STAGE_CRC16) return &frame_crc16_ops;
    if (kind == TESSEL_STAGE_INTERLEAVE) return &frame_interleave_ops;
    return nullptr;
}

namespace {

bool emits(const frame_stage_t& st) { return st.emit_num != 0 && st.emit_den != 0; }

// Fills dst[len, total) with repetitions of dst[0, len): copies the
// instances already written, doubling each time.
void repeat_in_place(uint8_t* dst, uint64_t len, uint64_t total)
{
    for (uint64_t done = len; done < total;) {
        const uint64_t n = std::min(done, total - done);
        std::memcpy(dst + done, dst, n);
        done += n;
    }
}

// The kernel can serve stage st: exactly one of apply and emit, and no apply
// on a stage that carries an expansion ratio (the emitted bits before the
// frame would never be written).  An emitter without a ratio writes a
// stream as long as the frame, over the frame itself.  What a kernel makes
// of its span is its own rule: a CRC-16 writes the last 16 bits of any span
// over 16 bits, a Reed-Solomon stage needs exactly depth * 2040 bits and
// writes the last depth * 256; the fields that span is made of do not matter.
bool kernel_serves(const frame_kernel_ops_t* k, const frame_stage_t& st)
{
    if (!k || (k->apply == nullptr) == (k->emit == nullptr)) return false;
    return k->emit != nullptr || !emits(st);
}

}  // namespace

uint64_t frame_desc_materialise(const frame_desc_t* desc, const frame_kernel_registry_t* registry, uint8_t* out,
                                uint64_t cap)
{
    if (!desc || !out) return 0;
    frame_layout_t lo;
    if (frame_desc_layout(desc, &lo) != 0) return 0;
    const uint64_t E = lo.emitted_bits, T = lo.total_bits;
    if (E == 0 || E > cap || E < T) return 0;

    // Every running stage has a kernel before anything is written; nothing
    // runs after the emitting stage (its bits would land on emitted ones).
    const frame_kernel_ops_t* kern[TESSEL_FRAME_MAX_STAGES] = {};
    bool emitted = false;
    for (uint32_t s = 0; s < lo.n_stages; ++s) {
        if (lo.stages[s].bits == 0) continue;
        if (emitted) return 0;
        kern[s] = frame_kernel_lookup(registry, desc->stages[s].kind);
        if (!kernel_serves(kern[s], desc->stages[s])) return 0;
        emitted = kern[s]->emit != nullptr;
    }

    // Derived fields start as zeros: their stage may write only part of one
    // (a CRC-16 writes the last 16 bits of its span, whatever the field's
    // declared width), and the rest must not be whatever the buffer held.
    uint8_t* p = out + (E - T);
    for (uint32_t j = 0; j < lo.n_fields; ++j) {
        const frame_field_t& f = desc->fields[j];
        const uint64_t fb = lo.field_bits[j];
        if (fb == 0) continue;
        uint8_t* dst = p + lo.field_off[j];
        if (f.derived_by != 0) {
            std::memset(dst, 0, fb);
            continue;
        }
        const uint64_t len = f.seq.len;  // fb = len * max(reps, 1) >= len
        if (tessel_seq_bits(&f.seq, dst, len) != len) return 0;
        repeat_in_place(dst, len, fb);
    }

    void* ctx = registry ? registry->ctx : nullptr;
    for (uint32_t s = 0; s < lo.n_stages; ++s) {
        if (lo.stages[s].bits == 0) continue;
        const frame_stage_t* st = &desc->stages[s];
        if (kern[s]->apply) {
            if (kern[s]->apply(st, p + lo.stages[s].first, lo.stages[s].bits, ctx) != 0) return 0;
        } else if (kern[s]->emit(st, p, T, out, cap, ctx) != E) {
            return 0;
        }
    }
    return E;
}

uint64_t frame_desc_burst_len(const frame_desc_t* desc, uint64_t acq_len, uint64_t acq_reps,
                              uint64_t data_code_len)
{
    frame_layout_t lo;
    if (!desc || frame_desc_layout(desc, &lo) != 0) return 0;
    const uint64_t E = lo.emitted_bits;
    if (data_code_len == 0 && E != 0) return 0;
    uint64_t acq, c;
    if (!zk_checked_mul(acq_len, acq_reps, &acq) || !zk_checked_mul_add(data_code_len, E, acq, &c)) return 0;
    return c;
}

uint64_t frame_desc_emit(const frame_desc_t* desc, const frame_kernel_registry_t* registry, const uint8_t* acq_code,
                         uint64_t acq_len, uint64_t acq_reps, const uint8_t* data_code, uint64_t data_code_len,
                         uint8_t* out, uint64_t cap)
{
    const uint64_t C = frame_desc_burst_len(desc, acq_len, acq_reps, data_code_len);
    if (C == 0 || !out || cap < C) return 0;
    const uint64_t acq = acq_len * acq_reps;  // both checked above: acq <= C
    const uint64_t E = (C - acq) / (data_code_len ? data_code_len : 1);
    if ((acq != 0 && !acq_code) || (E != 0 && !data_code)) return 0;

    // The frame bits and the data code with its complement (so each frame
    // bit is one copy), both sized before anything is written.
    std::unique_ptr<uint8_t[]> frame, codes;
    if (E != 0) {
        zk::mem_budget b;
        b.add(E);
        b.add(data_code_len, 2);
        if (!b.fits()) return 0;
        frame.reset(new (std::nothrow) uint8_t[E]());
        codes.reset(new (std::nothrow) uint8_t[2 * data_code_len]);
        if (!frame || !codes || frame_desc_materialise(desc, registry, frame.get(), E) != E) return 0;
    }

    uint8_t* o = out;
    if (acq != 0) {
        for (uint64_t j = 0; j < acq_len; ++j) o[j] = acq_code[j] & 1u;
        repeat_in_place(o, acq_len, acq);
        o += acq;
    }
    if (E != 0) {
        for (uint64_t j = 0; j < data_code_len; ++j) {
            codes[j] = data_code[j] & 1u;
            codes[data_code_len + j] = codes[j] ^ 1u;
        }
        for (uint64_t i = 0; i < E; ++i, o += data_code_len)
            std::memcpy(o, codes.get() + (frame[i] & 1u) * data_code_len, data_code_len);
    }
    return C;
}

namespace {

// The local four-field description of a two-code burst.
frame_desc_t burst_desc(const uint8_t* sync, uint64_t sync_len, const uint8_t* payload, uint64_t payload_len,
                        int32_t crc)
{
    tessel_frame_t cfg{};
    cfg.sync.kind = TESSEL_SEQ_LITERAL;
    cfg.sync.len = sync_len;
    cfg.sync.literal = sync;
    cfg.payload.kind = TESSEL_SEQ_LITERAL;
    cfg.payload.len = payload_len;
    cfg.payload.literal = payload;
    cfg.crc = crc != 0 ? 1 : 0;
    frame_desc_t d;
    tessel_frame_to_desc(&cfg, &d);
    return d;
}

}  // namespace

uint64_t dsss_burst_len(uint64_t acq_len, uint64_t acq_reps, uint64_t data_code_len, uint64_t sync_len,
                        uint64_t payload_len, int32_t crc)
{
    const frame_desc_t d = burst_desc(nullptr, sync_len, nullptr, payload_len, crc);
    return frame_desc_burst_len(&d, acq_len, acq_reps, data_code_len);
}

uint64_t dsss_burst_build(const uint8_t* acq_code, uint64_t acq_len, uint64_t acq_reps, const uint8_t* data_code,
                          uint64_t data_code_len, const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                          uint64_t payload_len, int32_t crc, uint8_t* out)
{
    const frame_desc_t d = burst_desc(sync, sync_len, payload, payload_len, crc);
    const uint64_t L = frame_desc_burst_len(&d, acq_len, acq_reps, data_code_len);
    if (L == 0) return 0;
    return frame_desc_emit(&d, nullptr, acq_code, acq_len, acq_reps, data_code, data_code_len, out, L);
}
