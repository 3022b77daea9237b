// acc_cf64: one complex float64 running sum, real and imaginary parts kept
// and added separately.  Block operations add in fixed lane orders C and D.
// Blob "ACCC" version 1, 32 bytes.
#pragma once

#include <cstdint>

struct acc_cf64_t {
    double re;
    double im;
};

acc_cf64_t* acc_cf64_create(double re, double im);
void acc_cf64_destroy(acc_cf64_t* rec);
void acc_cf64_reset(acc_cf64_t* rec);
void acc_cf64_step(acc_cf64_t* rec, double re, double im);
// x: n interleaved (re, im) pairs.
void acc_cf64_steps(acc_cf64_t* rec, const double* x, uint64_t n);   // order D
void acc_cf64_add2d(acc_cf64_t* rec, const double* x, uint64_t n);   // order C (lanes from 6)
void acc_cf64_madd(acc_cf64_t* rec, const double* x, uint64_t x_len, const float* h,
                   uint64_t h_len);                                   // order C (lanes from 8)
void acc_cf64_get_acc(const acc_cf64_t* rec, double* re, double* im);
void acc_cf64_set_acc(acc_cf64_t* rec, double re, double im);
void acc_cf64_dump(acc_cf64_t* rec, double* re, double* im);
uint64_t acc_cf64_state_bytes();
void acc_cf64_get_state(const acc_cf64_t* rec, void* out);
int acc_cf64_set_state(acc_cf64_t* rec, const void* blob);
