// Window functions.  The Hann and Blackman-Harris formulas fix their
// operation order (float32 steps, term order, 2*theta as theta + theta), so
// the windows are reproducible bit for bit.
#include "window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Above this x (half the I0 argument) I0 is evaluated through its logarithm:
// the plain series sum, about e^(2x), would overflow a double near x = 356.
constexpr double kSeriesLimit = 350.0;

// I0(2x) = sum_k (x^k / k!)^2, summed until a term falls below 1e-15 of the
// sum.  The terms grow while k < x and then fall factorially, so the loop
// ends after about x + 8 sqrt(x) terms; x <= kSeriesLimit keeps every term
// and the sum finite.
double i0_series(double x)
{
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1;; ++k) {
        const double q = x / k;
        term = term * (q * q);
        sum = sum + term;
        if (term < 1e-15 * sum || !(term > 0.0)) break;
    }
    return sum;
}

// ln I0(2x) for any finite x >= 0: the series where it fits a double, else
// the asymptotic expansion e^y / sqrt(2 pi y) * sum_k ((2k-1)!!)^2 / (k! (8y)^k)
// with y = 2x, which is exact to double precision this far out.
double ln_i0(double x)
{
    if (x <= kSeriesLimit) return std::log(i0_series(x));
    const double y = 2.0 * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 30; ++k) {
        const double odd = 2.0 * k - 1.0;
        term = term * (odd * odd) / (k * 8.0 * y);
        sum = sum + term;
        if (term < 1e-17 * sum) break;
    }
    return y - 0.5 * std::log(2.0 * std::numbers::pi * y) + std::log(sum);
}

// A symmetric window: sample j is w(j, m) with m = n - 1; a one-sample
// window is 1.
template <class W>
void symmetric_window(float* out, uint64_t n, W w)
{
    if (n == 0) return;
    if (n == 1) {
        out[0] = 1.0f;
        return;
    }
    const double m = static_cast<double>(n - 1);
    for (uint64_t j = 0; j < n; ++j) out[j] = w(static_cast<double>(j), m);
}

// A cosine-sum window: sample j is w(theta_j), theta_j = 2 pi j / m.
template <class W>
void cosine_window(float* out, uint64_t n, W w)
{
    symmetric_window(out, n, [&w](double j, double m) { return w(2.0 * std::numbers::pi * j / m); });
}

}  // namespace

void window_hann(float* out, uint64_t n)
{
    cosine_window(out, n, [](double theta) {
        const float c = static_cast<float>(std::cos(theta));
        return 0.5f - 0.5f * c;
    });
}

void window_blackman_harris(float* out, uint64_t n)
{
    cosine_window(out, n, [](double theta) {
        const double w = -0.48829 * std::cos(theta) + 0.35875 + 0.14128 * std::cos(theta + theta) -
                         0.01168 * std::cos(3.0 * theta);
        return static_cast<float>(w);
    });
}

void window_kaiser(float* out, uint64_t n, float beta)
{
    // I0 is even: the sign of beta plays no part.
    const double h = std::fabs(static_cast<double>(beta) / 2.0);
    if (!std::isfinite(h)) {
        symmetric_window(out, n, [](double, double) { return std::numeric_limits<float>::quiet_NaN(); });
        return;
    }
    // (1 - r^2) is clamped at 0: rounding of 2/m must not put an end sample
    // outside the window.
    auto arg = [h](double j, double m) {
        const double r = (j - m / 2.0) * (2.0 / m);
        return h * std::sqrt(std::max(0.0, 1.0 - r * r));
    };
    if (h <= kSeriesLimit) {
        const double inv_d = 1.0 / i0_series(h);
        symmetric_window(out, n,
                         [&](double j, double m) { return static_cast<float>(i0_series(arg(j, m)) * inv_d); });
        return;
    }
    // Past the series limit the window is the ratio of two numbers beyond
    // double range: form it as exp(ln I0(x) - ln I0(h)).
    const double ln_d = ln_i0(h);
    symmetric_window(out, n,
                     [&](double j, double m) { return static_cast<float>(std::exp(ln_i0(arg(j, m)) - ln_d)); });
}
