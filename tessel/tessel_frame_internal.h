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

// Stores the first 15 characters of name (anonymous for none or "").
void store_name(char (&dst)[TESSEL_FRAME_NAME_MAX], const char* name);
// Stored name not empty, first 16 characters agree.
bool name_matches(const char* stored, const char* name);

}  // namespace tessel_frame_detail
