// Feed-forward convolutional encoder over unpacked bits: constraint length
// 2..9, one to six outputs per input bit, optional inversion of chosen
// outputs, no tail bits.  The CCSDS inner code is K = 7, rate 1/2,
// G1 = 171 and G2 = 133 (octal), G2 inverted.  The state is the caller's
// word, so encoding a stream in pieces equals encoding it at once.
#pragma once

#include <cstdint>

#include "frame_types.h"

struct conv_params_t {
    uint32_t k;            // constraint length K, 2..9
    uint32_t n_out;        // outputs per input bit, 1..6
    uint32_t polys[6];     // bit K-1 taps the current input, bit 0 the input K-1 bits ago
    uint32_t invert_mask;  // bit j set inverts output j
};

extern const conv_params_t tmcoding_tm_conv_k7;

// The all-zero register.
void conv_state_init(uint32_t* state);

// Encodes n_in bits (bit 0 of each octet) into n_in * n_out output bits
// (0 or 1, grouped per input bit in polynomial order) and returns that
// count.  The state word holds the last K-1 inputs, the most recent in bit
// K-2.  Refused (0, nothing written, state untouched): no params or state,
// k outside 2..9, n_out outside 1..6, a used polynomial 0 or >= 2^k,
// n_in 0, cap < n_in * n_out.  in may lie inside out at or after
// out[n_in * (n_out - 1)]: each input bit is read before its outputs are
// written.
uint64_t conv_encode(uint32_t* state, const conv_params_t* params, const uint8_t* in, uint64_t n_in,
                     uint8_t* out, uint64_t cap);

// Stage kind 3 (emit only): conv_encode with tmcoding_tm_conv_k7.  The
// register is the u32 word ctx points to, or the all-zero register when ctx
// is null.  Returns 2 * n_in, or 0 when refused.  The stage record is not
// read.
uint64_t tmcoding_tm_conv_emit(const frame_stage_t* stage, const uint8_t* in, uint64_t n_in, uint8_t* out,
                               uint64_t cap, void* ctx);
