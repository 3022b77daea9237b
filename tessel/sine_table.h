// The process-wide 65536-entry sine table of the oscillator and the noise
// source: entry k = sinf(float(k) * c), the product rounded to float32, with
// c the float32 nearest 2*pi/65536 (bit pattern 0x38C90FDB).  Filled exactly
// once, on first use, even when first used from several threads at once;
// read-only afterwards.
#pragma once

#include <cstdint>

#include "cf32.h"

inline constexpr uint32_t ZK_SINE_TABLE_SIZE = 65536;

// The filled table (never nullptr).  Thread-safe.
const float* zk_sine_table();

// e^(j 2 pi i / 65536) read from the table T for a 16-bit index i: the
// cosine is the sine a quarter turn (0x4000 entries) ahead.
inline cf32 zk_sine_table_cis(const float* T, uint32_t i)
{
    return {T[(i + ZK_SINE_TABLE_SIZE / 4) & (ZK_SINE_TABLE_SIZE - 1)], T[i]};
}
