// The process-wide 65536-entry sine table of the oscillator and the noise
// source: entry k = sinf(float(k) * c), the product rounded to float32, with
// c the float32 nearest 2*pi/65536 (bit pattern 0x38C90FDB).  Filled exactly
// once, on first use, even when first used from several threads at once;
// read-only afterwards.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZK_SINE_TABLE_SIZE = 65536;

// The filled table (never nullptr).  Thread-safe.
const float* zk_sine_table();
