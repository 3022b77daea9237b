// The records a frame description shares with its stage kernels: the stage
// record, the outcome of one stage's undo, the stage kinds, and the kernel
// entry through which the frame assembler and the frame checker call a
// coding transform.  Plain data, header only: the coding kernels are written
// against these records and the frame assembler includes them from here.
#pragma once

#include <cstdint>
#include <iterator>

// Stage kinds.  The kind stays an open u32: caller kinds start at
// TESSEL_STAGE_USER and reach the assembler only through a registry entry.
enum tessel_stage_kind_t : uint32_t {
    TESSEL_STAGE_CRC16 = 0,
    TESSEL_STAGE_RS = 1,
    TESSEL_STAGE_RANDOMISE = 2,
    TESSEL_STAGE_CONV = 3,
    TESSEL_STAGE_INTERLEAVE = 4,
    TESSEL_STAGE_USER = 0x1000,
};

// The words of the built-in kinds, in value order (enum_words.h): the scene
// JSON writes a stage kind by them.
inline constexpr const char* TESSEL_STAGE_WORDS[] = {"crc16", "rs", "randomise", "conv", "interleave"};
static_assert(std::size(TESSEL_STAGE_WORDS) == TESSEL_STAGE_INTERLEAVE + 1);

// One stage of a frame description: a transform over a run of consecutive
// fields.
struct frame_stage_t {
    uint32_t kind;         // tessel_stage_kind_t value, or a caller kind from TESSEL_STAGE_USER up
    uint32_t first_field;  // first field covered
    uint32_t n_fields;     // consecutive fields covered; 0 = the stage does not run
    uint32_t depth;        // RS interleaving depth, interleaver rows, or randomiser selector (2 = 255-bit)
    uint32_t unit_bits;    // interleaver unit in bits; 0 reads as 1
    uint32_t emit_num;     // expansion ratio of an emitting stage (conv: 2 / 1);
    uint32_t emit_den;     //   0 for a stage that stays inside the frame
};

// What one stage's undo found.  The caller clears it; the kernel fills it.
struct frame_check_t {
    uint32_t units;      // checks performed (1, or one per codeword of an outer code)
    uint32_t ok;         // checks that came out good, clean or repaired
    uint32_t corrected;  // checks that needed and received repair
    uint32_t symbols;    // symbol errors repaired across the stage
    uint32_t checked;    // 1 when the stage was reversed
};

// Stage kernel operations.  Spans are unpacked bits (one bit per octet, bit 0
// read, 0 or 1 written).  `ctx` is the registry's opaque pointer, handed on
// unchanged.
//   apply: transforms the stage's span of n bits in place; 0 on success.
//   emit:  reads the whole frame (n_in bits at in) and writes a new stream
//          from out[0]; returns the bits written, 0 when refused.  in may lie
//          inside out (the frame sits at the tail of the emitted length): an
//          emitter reads every input bit before its outputs reach it.
//   undo:  reverses the stage in place on received bits and fills check;
//          0 on success.
typedef int32_t (*frame_apply_fn)(const frame_stage_t* stage, uint8_t* bits, uint64_t n, void* ctx);
typedef uint64_t (*frame_emit_fn)(const frame_stage_t* stage, const uint8_t* in, uint64_t n_in,
                                  uint8_t* out, uint64_t cap, void* ctx);
typedef int32_t (*frame_undo_fn)(const frame_stage_t* stage, uint8_t* bits, uint64_t n,
                                 frame_check_t* check, void* ctx);

// One stage kernel entry: exactly one of apply and emit; undo may be absent
// (the stage is then reported as not checked).
struct frame_kernel_ops_t {
    uint32_t kind;
    frame_apply_fn apply;
    frame_emit_fn emit;
    frame_undo_fn undo;
};

// A table of kernel entries searched in order before the built-in ones.
struct frame_kernel_registry_t {
    const frame_kernel_ops_t* ops;
    uint32_t count;
    void* ctx;  // handed unchanged to every kernel call made through this registry
};
