// The coding library's stage-kernel table, through which the frame
// assembler and the frame checker reach the CCSDS kernels:
//   kind 1 Reed-Solomon    apply tmcoding_tm_rs_apply,        undo tmcoding_tm_rs_undo
//   kind 2 randomise       apply tmcoding_tm_randomise_apply, undo tmcoding_tm_randomise_undo
//   kind 3 convolutional   emit  tmcoding_tm_conv_emit,       no undo
// CRC-16 (kind 0) and the block interleaver (kind 4) are the assembler's
// built-in entries (frame_kernels.h).
#pragma once

#include <cstdint>

#include "frame_types.h"

inline constexpr uint32_t TMCODING_TM_KERNEL_COUNT = 3;
extern const frame_kernel_ops_t tmcoding_tm_kernel_ops[TMCODING_TM_KERNEL_COUNT];

// Fills registry with {tmcoding_tm_kernel_ops, 3, ctx}; nothing without a
// registry.  ctx reaches every kernel call (the convolutional kernel reads
// it as its register word; null starts every stream from zero).
void tmcoding_tm_kernels(frame_kernel_registry_t* registry, void* ctx);
