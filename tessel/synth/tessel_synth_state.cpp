// Synth engine: the "TSLS" version 2 state blob.  83 bytes of running
// fields and presence flags, unaligned, then the whole blobs of the present
// parts in the order FIR, resampler, oscillator, noise source, PN generator.
//
// The reader checks everything it can before it changes anything: the
// header, the presence flags, the positions against this engine's arrays
// and clock (a position taken as stored could read past an array or the
// generation scratch), values that would spoil the output for good (a
// non-finite chirp phase, or held symbol where no symbol clock replaces
// it), and each nested header with its length.  Only a nested part refusing
// its own body leaves a partial restore.  The writer stores the symbol
// position as generation reads it, so an engine's own blob always restores
// into it.
#include <cmath>

#include "blob_io.h"
#include "tessel_synth_internal.h"

using namespace tessel_synth_detail;

namespace {

constexpr char kMagic[4] = {'T', 'S', 'L', 'S'};
constexpr uint16_t kVersion = 2;
constexpr uint64_t kFixedBytes = 83;
constexpr int kParts = 5;

// The nested blobs of one engine, in blob order.
struct part {
    bool present;
    uint64_t bytes;
    char magic[4];
    uint16_t version;
};

void parts_of(const tessel_synth_t* e, part p[kParts])
{
    p[0] = {e->fir != nullptr, e->fir ? fir_state_bytes(e->fir.get()) : 0, {'F', 'I', 'R', '_'}, 1};
    p[1] = {e->resampler != nullptr, e->resampler ? resampler_state_bytes(e->resampler.get()) : 0, {'R', 'S', 'M', 'P'}, 2};
    p[2] = {e->lo != nullptr, e->lo ? lo_state_bytes() : 0, {'L', 'O', '_', '_'}, 1};
    p[3] = {e->awgn != nullptr, e->awgn ? awgn_state_bytes() : 0, {'A', 'W', 'G', 'N'}, 1};
    p[4] = {e->pn != nullptr, e->pn ? pn_state_bytes() : 0, {'P', 'N', '_', '_'}, 1};
}

}  // namespace

uint64_t tessel_synth_state_bytes(const tessel_synth_t* e)
{
    part p[kParts];
    parts_of(e, p);
    uint64_t total = kFixedBytes;
    for (const part& q : p) total += q.bytes;
    return total;
}

void tessel_synth_get_state(const tessel_synth_t* e, void* out)
{
    blob_writer w(out);
    w.header(kMagic, kVersion, tessel_synth_state_bytes(e));
    // Generation reads a position outside [0, nsps) as 0 (the raw setter
    // may leave one there).
    const int32_t pos = e->sym_pos >= 0 && e->sym_pos < nsps_used(e) ? e->sym_pos : 0;
    w.put<int32_t>(pos);
    w.put<float>(e->cur_re);
    w.put<float>(e->cur_im);
    w.put<uint64_t>(e->pattern_pos);
    w.put<uint64_t>(e->symbol_pos);
    w.put<double>(e->chirp_phase);
    w.put<uint64_t>(e->chirp_index);
    w.put<uint64_t>(e->chip_count);
    w.put<uint64_t>(e->data_symbol);
    w.put<uint8_t>(e->data_bit);
    w.put<uint8_t>(e->primed);
    part p[kParts];
    parts_of(e, p);
    for (const part& q : p) w.put<uint8_t>(q.present ? 1 : 0);
    if (e->fir) fir_get_state(e->fir.get(), w.nested(p[0].bytes));
    if (e->resampler) resampler_get_state(e->resampler.get(), w.nested(p[1].bytes));
    if (e->lo) lo_get_state(e->lo.get(), w.nested(p[2].bytes));
    if (e->awgn) awgn_get_state(e->awgn.get(), w.nested(p[3].bytes));
    if (e->pn) pn_get_state(e->pn.get(), w.nested(p[4].bytes));
}

int32_t tessel_synth_set_state(tessel_synth_t* e, const void* blob)
{
    blob_reader r(blob);
    if (!r.header(kMagic, kVersion, tessel_synth_state_bytes(e))) return ZK_EBLOB;
    const int32_t sym_pos = r.get<int32_t>();
    const float cur_re = r.get<float>();
    const float cur_im = r.get<float>();
    const uint64_t pattern_pos = r.get<uint64_t>();
    const uint64_t symbol_pos = r.get<uint64_t>();
    const double chirp_phase = r.get<double>();
    const uint64_t chirp_index = r.get<uint64_t>();
    const uint64_t chip_count = r.get<uint64_t>();
    const uint64_t data_symbol = r.get<uint64_t>();
    const uint8_t data_bit = r.get<uint8_t>();
    const uint8_t primed = r.get<uint8_t>();

    part p[kParts];
    parts_of(e, p);
    for (const part& q : p)
        if ((r.get<uint8_t>() != 0) != q.present) return ZK_EBLOB;
    if (sym_pos < 0 || sym_pos >= nsps_used(e)) return ZK_EBLOB;
    if (e->pattern_len != 0 && pattern_pos >= e->pattern_len) return ZK_EBLOB;
    if (e->n_symbols != 0 && symbol_pos >= e->n_symbols) return ZK_EBLOB;
    // The phase is carried from sample to sample: a non-finite one makes
    // every later sample NaN.  So does a non-finite held symbol on a type
    // without a symbol clock, which holds it for ever.
    if (!std::isfinite(chirp_phase)) return ZK_EBLOB;
    if (!clocked(e->wtype) && !(std::isfinite(cur_re) && std::isfinite(cur_im))) return ZK_EBLOB;
    const void* nested[kParts] = {};
    for (int i = 0; i < kParts; ++i) {
        if (!p[i].present) continue;
        nested[i] = r.nested(p[i].bytes);
        if (!state_blob_hdr_check(nested[i], p[i].magic, p[i].version, p[i].bytes)) return ZK_EBLOB;
    }

    e->sym_pos = sym_pos;
    e->cur_re = cur_re;
    e->cur_im = cur_im;
    e->pattern_pos = pattern_pos;
    e->symbol_pos = symbol_pos;
    e->chirp_phase = chirp_phase;
    e->chirp_index = chirp_index;
    e->chip_count = chip_count;
    e->data_symbol = data_symbol;
    e->data_bit = data_bit;
    e->primed = primed;
    if (e->fir && fir_set_state(e->fir.get(), nested[0]) != 0) return ZK_EBLOB;
    if (e->resampler && resampler_set_state(e->resampler.get(), nested[1]) != 0) return ZK_EBLOB;
    if (e->lo && lo_set_state(e->lo.get(), nested[2]) != 0) return ZK_EBLOB;
    if (e->awgn && awgn_set_state(e->awgn.get(), nested[3]) != 0) return ZK_EBLOB;
    if (e->pn && pn_set_state(e->pn.get(), nested[4]) != 0) return ZK_EBLOB;
    return ZK_OK;
}
