// Private to the tessel_frame unit: the helpers its files share.
#pragma once

#include <cstdint>

#include "tessel_frame.h"

namespace tessel_frame_detail {

// A copy of n literal octets owned by obj; nullptr when it cannot be had
// (memory, or no room left for another copy).
uint8_t* own_literal(frame_t* obj, const uint8_t* bits, uint64_t n);
// Takes over a buffer the caller allocated with new[]; false (and the buffer
// freed) when there is no room left.
bool adopt_literal(frame_t* obj, uint8_t* buffer);

// One field source: a generated kind takes gen_len bits and no literal; a
// literal takes lit_len bits and, given bits, a copy owned by obj.  False
// when the copy cannot be had.
bool make_seq(frame_t* obj, tessel_seq_t* seq, uint32_t kind, const uint8_t* lit, uint64_t lit_len,
              uint64_t gen_len, uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr, uint64_t taps_a,
              uint64_t seed_a, uint64_t taps_b, uint64_t seed_b);

// The registry of the coding library's kernels (RS, randomiser,
// convolutional code, ...), the one a build and the receive side use.
frame_kernel_registry_t coding_kernels();

// The four-field view of a layout of the four-field description.
tessel_frame_layout_t named_layout(const frame_layout_t& lo);

// Stores the first 15 characters of name (anonymous for none or "").
void store_name(char (&dst)[TESSEL_FRAME_NAME_MAX], const char* name);
// Stored name not empty, first 16 characters agree.
bool name_matches(const char* stored, const char* name);

}  // namespace tessel_frame_detail
