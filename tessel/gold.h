// gold: a Gold code generator.  Two Fibonacci shift registers of one length
// run in lock-step; each chip is the XOR of their top stages, taken before
// the step.  The record is one plain block owning nothing else: its owner
// releases it with std::free.  Blob "GOLD" v1, 32 bytes.
#pragma once

#include <cstdint>

struct gold_t {
    uint64_t reg_a;   // register A
    uint64_t reg_b;   // register B
    uint64_t taps_a;  // bit k set: stage k + 1 of A feeds back
    uint64_t taps_b;  // the same for B
    uint64_t seed_a;  // initial A
    uint64_t seed_b;  // initial B
    uint64_t mask;    // 2^length - 1 (all ones at 64)
    uint32_t length;  // 1 ... 64
};

// Nothing for a length outside 1 ... 64, a zero seed (tested before
// masking) or a failed allocation.  Every field is stored masked.
gold_t* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t length);
void gold_destroy(gold_t* rec);
void gold_reset(gold_t* rec);
// Writes min(n, cap) chips, one per octet, and advances by as many steps.
uint64_t gold_generate(gold_t* rec, uint64_t n, uint8_t* out, uint64_t cap);
uint64_t gold_state_bytes();
void gold_get_state(const gold_t* rec, void* out);
// 0, or -4 with nothing changed.  Both registers are taken as stored.
int gold_set_state(gold_t* rec, const void* blob);
