/*
 * Binds the Reed-Solomon, randomiser and convolutional kernels to their stage kinds in one
 * constant table; a filled registry borrows that table and the caller's ctx pointer and owns
 * neither.
 */
#include "tm_kernels.h"

#include "conv.h"
#include "tm_rs.h"
#include "tm_sync.h"

const frame_kernel_ops_t tmcoding_tm_kernel_ops[TMCODING_TM_KERNEL_COUNT] = {
    {TESSEL_STAGE_RS, tmcoding_tm_rs_apply, nullptr, tmcoding_tm_rs_undo},
    {TESSEL_STAGE_RANDOMISE, tmcoding_tm_randomise_apply, nullptr, tmcoding_tm_randomise_undo},
    {TESSEL_STAGE_CONV, nullptr, tmcoding_tm_conv_emit, nullptr},
};

void tmcoding_tm_kernels(frame_kernel_registry_t* registry, void* ctx)
{
    if (!registry) return;
    registry->ops = tmcoding_tm_kernel_ops;
    registry->count = TMCODING_TM_KERNEL_COUNT;
    registry->ctx = ctx;
}
