// Symmetric analysis windows for the PSD estimator, selected by the window
// index of the carrier search.  Each fills n float32 values; trigonometry and
// series run in float64.  n = 0 writes nothing, n = 1 writes 1.0; otherwise
// m = n - 1 and theta_j = 2*pi*j/m, so both ends are window edges.
#pragma once

#include <cstdint>
#include <iterator>

enum : uint32_t {
    WINDOW_HANN = 0,
    WINDOW_KAISER = 1,
    WINDOW_BLACKMAN_HARRIS = 2,
};

// The window words, in index order (enum_words.h).
inline constexpr const char* WINDOW_WORDS[] = {"hann", "kaiser", "blackman-harris"};
static_assert(std::size(WINDOW_WORDS) == WINDOW_BLACKMAN_HARRIS + 1);

// w[j] = 0.5f - 0.5f * (float)cos(theta_j), in float32.
void window_hann(float* out, uint64_t n);

// Four-term Blackman-Harris (0.35875, 0.48829, 0.14128, 0.01168).
void window_blackman_harris(float* out, uint64_t n);

// I0(beta/2 * sqrt(1 - r^2)) / I0(beta/2), r = (j - m/2) * (2/m).  The I0
// series is summed until its terms no longer change the sum, so every beta
// gives a true Kaiser window; a non-finite beta gives NaN values.
void window_kaiser(float* out, uint64_t n, float beta);
