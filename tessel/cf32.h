// cf32_t: one single-precision complex sample, laid out as NumPy's
// complex64 (real part first), so sample arrays pass between the cores and
// NumPy without conversion.
#pragma once

struct cf32_t {
    float re;
    float im;
};
static_assert(sizeof(cf32_t) == 8, "cf32_t is complex64");
