// acc_f32: one float32 running sum that persists across calls.  Block
// operations add in fixed lane orders (see lane_sum.h) so results are
// reproducible bit for bit.  Blob "ACCF" version 1, 20 bytes.
#pragma once

#include <cstdint>

struct acc_f32_t {
    float acc;
};

acc_f32_t* acc_f32_create(float initial);
void acc_f32_destroy(acc_f32_t* rec);
void acc_f32_reset(acc_f32_t* rec);
void acc_f32_step(acc_f32_t* rec, float x);
void acc_f32_steps(acc_f32_t* rec, const float* x, uint64_t n);   // order A
void acc_f32_add2d(acc_f32_t* rec, const float* x, uint64_t n);   // order A, flat buffer
void acc_f32_madd(acc_f32_t* rec, const float* x, uint64_t x_len, const float* h,
                  uint64_t h_len);                                 // order B
float acc_f32_get_acc(const acc_f32_t* rec);
void acc_f32_set_acc(acc_f32_t* rec, float value);
float acc_f32_dump(acc_f32_t* rec);
uint64_t acc_f32_state_bytes();
void acc_f32_get_state(const acc_f32_t* rec, void* out);
int acc_f32_set_state(acc_f32_t* rec, const void* blob);
