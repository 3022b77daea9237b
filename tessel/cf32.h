// cf32: one single-precision complex sample, laid out as NumPy's complex64
// (real part first), so sample arrays pass between the cores and NumPy
// without conversion.  The cores add and multiply the parts one by one;
// std::complex arithmetic is not used on the bit-exact paths.
#pragma once

#include <complex>

using cf32 = std::complex<float>;
static_assert(sizeof(cf32) == 8, "cf32 is complex64");
