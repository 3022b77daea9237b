// The two stage kernels the frame assembler carries itself: a CRC-16
// trailer (stage kind 0) and a row/column block interleaver over units of a
// chosen number of bits (stage kind 4).  Spans are unpacked bits; ctx is
// not read.  Every refusal returns -1 before the span is changed.
#pragma once

#include <cstdint>

#include "frame_types.h"

// CRC-16-CCITT ("CCITT-FALSE"): polynomial 0x1021, initial value 0xFFFF,
// bits taken most significant first (in wire order, bit 0 of each octet),
// no reflection, no final XOR.  Over the bits "123456789" expanded MSB
// first it is 0x29B1; over no bits 0xFFFF.
uint16_t frame_crc16_bits(const uint8_t* bits, uint64_t n);

// Writes the CRC of the first n-16 bits into the last 16, most significant
// first, as 0/1; the covered bits are not rewritten.  -1 when n < 17.
int32_t frame_crc16_apply(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void* ctx);

// Compares the CRC of the first n-16 bits with the last 16 (bit 0 of each,
// most significant first) and reports {units 1, ok 1 or 0, checked 1}; the
// bits are not changed.  -1 when n < 17.
int32_t frame_crc16_undo(const frame_stage_t* stage, uint8_t* bits, uint64_t n, frame_check_t* check,
                         void* ctx);

// R = stage depth (0 reads as 1) rows of C units of u = unit_bits bits
// (0 reads as 1), C = n / (R u).  apply moves unit i*C + j to j*R + i; undo
// is the inverse and then reports {units 1, ok 1, checked 1}.  Octets are
// moved as they are.  -1 when n is 0, not a multiple of R u, or the scratch
// copy cannot be allocated.
int32_t frame_interleave_apply(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void* ctx);
int32_t frame_interleave_undo(const frame_stage_t* stage, uint8_t* bits, uint64_t n, frame_check_t* check,
                              void* ctx);

// Built-in entries: {0, frame_crc16_apply, none, frame_crc16_undo} and
// {4, frame_interleave_apply, none, frame_interleave_undo}.
extern const frame_kernel_ops_t frame_crc16_ops;
extern const frame_kernel_ops_t frame_interleave_ops;
