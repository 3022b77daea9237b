// shaping: the stateless signal routines of the waveform library.  Analytic
// root-raised-cosine and raised-cosine pulses, unit-energy RRC tap design,
// the polyphase split of a tap vector, DSSS spreading, BPSK/QPSK maps, the
// Eb/N0 and noise-amplitude conversions, CRC-16 over unpacked bits and the
// integer / hex text expansions into unpacked bits.  Nothing here allocates
// or keeps state; unpacked bits are one octet per bit, bit 0 read.
#pragma once

#include <cstdint>

#include "cf32.h"

// out[i] = pulse at t[i] symbol periods (T = 1), double precision.  n zeros
// when beta is outside [0, 1] or NaN.
void tessel_rrc_h(const double* t, uint64_t n, double* out, double beta);
void tessel_rc_h(const double* t, uint64_t n, double* out, double beta);

// 2 * sps * span + 1 unit-energy RRC taps into out; returns their count.
// beta is not checked: every value goes through the formula.
uint64_t rrc_design_taps(double beta, int32_t sps, int32_t span, float* out);
// rrc_design_taps when sps > 0 and span > 0, else 2 * sps * span + 1 zeros
// (nothing when that count is negative).
void tessel_rrc_taps(double beta, int32_t sps, int32_t span, float* out);
// The number of taps tessel_rrc_taps writes, 2 * sps * span + 1, in 64-bit.
// The one product that does not fit (sps = span = INT32_MIN, 2^63 + 1)
// saturates to INT64_MAX.
inline int64_t tessel_rrc_count(int32_t sps, int32_t span)
{
    const int64_t p = static_cast<int64_t>(sps) * static_cast<int64_t>(span);  // |p| <= 2^62
    int64_t c;
    if (__builtin_mul_overflow(p, int64_t{2}, &c) || __builtin_add_overflow(c, int64_t{1}, &c)) return INT64_MAX;
    return c;
}

// out[p * T + j] = taps[p + L * j] when that index is < n, else 0, for
// p < L and j < T (out holds L * T floats).  Nothing when L or T is 0.
void polyphase_split(const float* taps, uint64_t n, uint64_t L, uint64_t T, float* out);

// out[i * sf + j] = syms[i], or -syms[i] (both parts negated) when bit 0 of
// code[j] is 1, for j < sf.
void dsss_spread_core(const cf32* syms, uint64_t n, const uint8_t* code, uint64_t sf, cf32* out);
// dsss_spread_core when sf > 0 and code_len >= sf, else n * max(sf, 0) zeros.
void tessel_dsss_spread(const cf32* syms, uint64_t n, const uint8_t* code, uint64_t code_len, int32_t sf,
                        cf32* out);

// bit 0 of bits[i]: 0 -> (+1, 0), 1 -> (-1, 0).
void tessel_bpsk_map(const uint8_t* bits, uint64_t n, cf32* out);
// (bit 0 ? -a : +a, bit 1 ? -a : +a) with a = 0.70710677f; higher bits ignored.
void tessel_qpsk_map(const uint8_t* syms, uint64_t n, cf32* out);

// ebno_db + 10 * (log10f(bits_per_symbol) - log10f(samples_per_symbol)),
// all in single precision.
float tessel_ebno_to_snr_db(float ebno_db, int32_t bits_per_symbol, float samples_per_symbol);
// sqrtf(signal_power / (2 * powf(10, snr_db * 0.1))): per-component sigma.
float tessel_awgn_amplitude(float snr_db, float signal_power);

// CRC-16/CCITT-FALSE over bit 0 of each octet: polynomial 0x1021, initial
// value 0xFFFF, first bit into the top of the register, no reflection, no
// final XOR.  0xFFFF for n = 0.
uint16_t tessel_crc16_bits(const uint8_t* bits, uint64_t n);

enum : uint32_t {
    TESSEL_BITS_MSB_FIRST = 0,  // plain order
    TESSEL_BITS_OCTET_LSB = 1,  // each octet (group of 8) least significant bit first
};

// The low `bits` bits of value: order 0 most significant first; order 1 the
// same in groups of eight from the start, each group (the last may be
// shorter) reversed.  Returns bits, or 0 with nothing written when bits is
// outside 1 ... 64, out is missing, order > 1 or cap < bits.
uint32_t int_to_bin(uint64_t value, uint32_t bits, uint8_t* out, uint64_t cap, uint32_t order);
// Hex digits taken in pairs, each pair one octet (first digit high), written
// most significant bit first (order 0) or least significant first (order 1);
// an odd final digit gives 4 bits in the same order.  Returns 4 * digits, or
// 0 with nothing written when order > 1, text or out is missing, text is
// empty, cap < 4 * digits or any character is not a hex digit.
uint64_t hex_to_bin(const char* text, uint8_t* out, uint64_t cap, uint32_t order);
