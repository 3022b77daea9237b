// CCSDS TM attached sync marker and pseudo-randomiser over unpacked bits.
// The marker is written most significant bit first; the randomiser XORs its
// sequence over a span starting from the seed on every call, so calls keep
// no state and any number of threads may run them on different buffers.
#pragma once

#include <cstdint>

#include "frame_types.h"

// One randomiser parameter set: an L-stage register whose top stage is the
// output, shifted left, fed back with the parity of (register AND taps).
struct tmcoding_tm_randomiser_t {
    uint32_t taps;      // bit k: stage k takes part in the feedback parity (term x^(L-1-k))
    uint32_t seed;      // register contents at the start of every call
    uint32_t reg_bits;  // L, the number of stages
    uint64_t period;    // 2^L - 1; descriptive, not read
};

// h(x) = x^17 + x^14 + 1, the default.
extern const tmcoding_tm_randomiser_t tmcoding_tm_randomiser_131071;
// h(x) = x^8 + x^7 + x^5 + x^3 + 1.
extern const tmcoding_tm_randomiser_t tmcoding_tm_randomiser_255;

inline constexpr uint32_t TMCODING_TM_ASM = 0x1ACFFC1Du;

// Writes the 32 marker bits, most significant first.
void tmcoding_tm_asm_bits(uint8_t out[32]);

// XORs the sequence of `params` (nullptr: tmcoding_tm_randomiser_131071)
// over n bits in place; every octet comes back as 0 or 1.  A record with
// reg_bits 0 or above 32 has no sequence: the bits are only reduced to 0/1.
void tmcoding_tm_randomise(const tmcoding_tm_randomiser_t* params, uint8_t* bits, uint64_t n);

// Stage kind 2.  Depth 2 selects the 255-bit sequence, every other depth the
// 131071-bit one; ctx is not read.  Both return 0.  undo reports
// {units 1, ok 1, checked 1}: the randomiser detects nothing.
int32_t tmcoding_tm_randomise_apply(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void* ctx);
int32_t tmcoding_tm_randomise_undo(const frame_stage_t* stage, uint8_t* bits, uint64_t n,
                                   frame_check_t* check, void* ctx);
