/*
 * Shifts each input bit into a register kept in the caller's word and forms each output bit as the
 * parity of that register masked by a polynomial. conv_encode checks its arguments, then leaves
 * two-output codes to encode_r2 and runs a general loop for the others. Both store the register
 * back only after the last bit, so the pieces of a stream must be encoded in order with the same
 * word.
 */
#include "conv.h"

const conv_params_t tmcoding_tm_conv_k7 = {7, 2, {0x79, 0x5B, 0, 0, 0, 0}, 2};

void conv_state_init(uint32_t* state)
{
    if (state) *state = 0;
}

namespace {

// The rate-1/2 loop with the two polynomials fixed per call.  Each input
// octet is read before the two outputs are stored, which keeps the
// in-place tail layout (in = out + n_in) correct.
uint64_t encode_r2(uint32_t r, uint32_t keep, uint32_t top, uint32_t g0, uint32_t g1, uint32_t inv,
                   const uint8_t* in, uint64_t n, uint8_t* out, uint32_t* state)
{
    const uint8_t i0 = inv & 1u, i1 = (inv >> 1) & 1u;
    for (uint64_t i = 0; i < n; ++i) {
        // With K = 7, top is 6 and keep is 0x3F. From a zero register an input 1 gives r = 0x40,
        // both parities are 1, and inverting the second yields the pair 1, 0.
        r = (static_cast<uint32_t>(in[i] & 1u) << top) | (r & keep);
        const auto a = static_cast<uint8_t>(__builtin_parity(r & g0) ^ i0);
        const auto b = static_cast<uint8_t>(__builtin_parity(r & g1) ^ i1);
        out[2 * i] = a;
        out[2 * i + 1] = b;
        r >>= 1;
    }
    *state = r;
    return 2 * n;
}

}  // namespace

uint64_t conv_encode(uint32_t* state, const conv_params_t* p, const uint8_t* in, uint64_t n_in, uint8_t* out,
                     uint64_t cap)
{
    if (!state || !p || !in || !out) return 0;
    if (p->k < 2 || p->k > 9 || p->n_out < 1 || p->n_out > 6) return 0;
    for (uint32_t j = 0; j < p->n_out; ++j)
        if (p->polys[j] == 0 || p->polys[j] >= (1u << p->k)) return 0;
    // Dividing cap avoids overflow in n_in * n_out.
    if (n_in == 0 || n_in > cap / p->n_out) return 0;

    const uint32_t top = p->k - 1;
    const uint32_t keep = (1u << top) - 1;
    uint32_t r = *state;
    if (p->n_out == 2)
        return encode_r2(r, keep, top, p->polys[0], p->polys[1], p->invert_mask, in, n_in, out, state);
    const uint32_t no = p->n_out;
    for (uint64_t i = 0; i < n_in; ++i) {
        r = (static_cast<uint32_t>(in[i] & 1u) << top) | (r & keep);
        for (uint32_t j = 0; j < no; ++j)
            out[i * no + j] = static_cast<uint8_t>(__builtin_parity(r & p->polys[j]) ^ ((p->invert_mask >> j) & 1u));
        r >>= 1;
    }
    *state = r;
    return n_in * no;
}

uint64_t tmcoding_tm_conv_emit(const frame_stage_t*, const uint8_t* in, uint64_t n_in, uint8_t* out, uint64_t cap,
                               void* ctx)
{
    uint32_t local;
    conv_state_init(&local);
    // Without ctx the register is lost on return, so a stream split over calls needs ctx.
    uint32_t* state = ctx ? static_cast<uint32_t*>(ctx) : &local;
    return conv_encode(state, &tmcoding_tm_conv_k7, in, n_in, out, cap);
}
