// The CCSDS TM outer code: Reed-Solomon (255,223), t = 16, symbols in the
// Berlekamp dual basis on the wire, interleaved to depth 1, 2, 3, 4, 5 or 8.
// One conventional-basis codec (field x^8 + x^7 + x^2 + x + 1, roots
// alpha^(11 j), j = 112..143) is built once per process on first use, under
// a one-time guard, and only read afterwards: any number of threads may
// encode and decode at once.  Nothing allocates.
//
// Interleaved block of depth I: I*255 octets, the I*223 data octets first,
// then the I*32 parity octets.  Codeword j is octets j, j + I, j + 2I, ...
#pragma once

#include <cstdint>

#include "frame_types.h"
#include "rs_codec.h"

extern const rs_params_t tmcoding_tm_rs_255_223;

// Bit matrices between the dual basis and the conventional basis, one row
// per input bit, the row of the input's most significant bit first: octet x
// maps to the XOR of row[k] over every k whose bit 7-k of x is set.
extern const uint8_t tmcoding_tm_dual_to_conv[8];
extern const uint8_t tmcoding_tm_conv_to_dual[8];

// Octet-wise forms of the two matrices.
uint8_t tmcoding_tm_to_conv(uint8_t dual);
uint8_t tmcoding_tm_to_dual(uint8_t conv);

struct tmcoding_tm_rs_stats_t {
    uint32_t depth;                // I
    uint32_t corrected_codewords;  // codewords repaired
    uint32_t failed_codewords;     // codewords beyond repair
    uint32_t corrected_symbols;    // symbols repaired over all codewords
};

// Builds the codec; returns 1 whatever the build reported (it cannot fail
// for the constant parameters).  Run through tmcoding_tm_rs_ready().
int32_t tmcoding_tm_rs_init_once();

// The built codec, initialised exactly once even under concurrent first use.
const rs_codec_t* tmcoding_tm_rs_ready();

// One codeword: 223 dual-basis data octets in, 32 dual-basis parity octets
// out; data is not modified.
void tmcoding_tm_rs_encode(const uint8_t* data, uint8_t* parity);

// One codeword of 255 dual-basis octets, in place: symbols corrected
// (1..16), 0 when clean, ZK_UNCORRECTABLE (-1) when it cannot be
// corrected.  The octets are rewritten only when the result is positive.
int32_t tmcoding_tm_rs_decode(uint8_t* codeword);

// Copies I*223 data octets to dst and appends the interleaved parity
// (parity l of codeword j at dst[I*(223 + l) + j]).  src may equal dst.
// Returns I*255, or 0 for a depth outside {1, 2, 3, 4, 5, 8}.
uint64_t tmcoding_tm_rs_encode_interleaved(const uint8_t* src, uint32_t depth, uint8_t* dst);

// Decodes every codeword of an I*255-octet block in place and writes the
// repairs back; codewords beyond repair stay as received.  Returns I*223,
// or 0 for a bad depth (stats then untouched).  stats may be null.
uint64_t tmcoding_tm_rs_decode_interleaved(uint8_t* buf, uint32_t depth, tmcoding_tm_rs_stats_t* stats);

// Stage kind 1 over unpacked bits: the span must be depth*2040 bits with
// 1 <= depth <= 8 (data first, parity field last), else -1 and the span is
// unchanged; depths 6 and 7 are refused the same way.  apply writes the
// parity field; undo repairs what it can and reports
// {units I, ok I - failed, corrected codewords, symbols, checked 1}.  A
// codeword beyond repair is a result, not a refusal: both return 0.
int32_t tmcoding_tm_rs_apply(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void* ctx);
int32_t tmcoding_tm_rs_undo(const frame_stage_t* stage, uint8_t* bits, uint64_t n, frame_check_t* check,
                            void* ctx);
