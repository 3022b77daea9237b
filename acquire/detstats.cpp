// Detection statistics.  Every loop limit, tolerance and guard constant below
// is part of the result: thresholds quoted elsewhere (557 looks for a = 0.05,
// n = 80) come from exactly these limits.
#include "detstats.h"

#include <math.h>  // lgamma_r

#include <algorithm>
#include <cmath>
#include <limits>

#include "clib_common.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBig = 9.999999999999999e299;
constexpr double kTiny = 1e-300;
constexpr int kGammaSteps = 300;

// ln Gamma(v) without touching the global signgam.
double ln_gamma(double v)
{
    int sign;
    return lgamma_r(v, &sign);
}

// Q(s, x) for a real order s >= 1.  The Marcum mixture reaches orders M + k
// that need not fit in 32 bits, so the work is done on a double.
double gamma_q(double s, double x)
{
    if (x <= 0.0) return 1.0;
    const double L = s * std::log(x) - (ln_gamma(s) + x);
    if (x < s + 1.0) {
        double term = 1.0 / s;
        double sum = term;
        for (int k = 1; k <= kGammaSteps; ++k) {
            term = term * x / (s + k);
            sum = sum + term;
            if (std::fabs(term) < 1e-15 * std::fabs(sum)) break;
        }
        return 1.0 - sum * std::exp(L);
    }
    double B = x + 1.0 - s;
    double C = kBig;
    double D = 1.0 / B;
    double H = D;
    for (int i = 1; i <= kGammaSteps; ++i) {
        const double A = -static_cast<double>(i) * (static_cast<double>(i) - s);
        B = B + 2.0;
        D = A * D + B;
        D = std::fabs(D) < kTiny ? kBig : 1.0 / D;
        C = B + A / C;
        if (std::fabs(C) < kTiny) C = kTiny;
        const double delta = D * C;
        H = H * delta;
        if (std::fabs(delta - 1.0) < 1e-15) break;
    }
    return H * std::exp(L);
}

// Q_M(a, b) for a large non-centrality.  With M complex looks the envelope
// is R = sqrt((a + x)^2 + W), x ~ N(0, 1) and W ~ chi^2 with 2M - 1 degrees
// of freedom, so Q = E_W[Q_norm(sqrt(b^2 - W) - a)] up to the branch
// a + x < 0 (below e^{-a^2/2}).  Expanding in W around its mean mu = 2M - 1
// (variance 2 mu) to second order leaves an error of order M^1.5 / a^3:
// below 2e-8 for M = 1 and 2e-5 for M = 256 at a = 200, the smallest a that
// takes this path.
double marcum_q_large(double M, double a, double b)
{
    const double mu = 2.0 * M - 1.0, var = 2.0 * mu;
    if (b * b <= mu) return 1.0;  // the threshold lies below the envelope's bulk
    const double g = std::sqrt(b * b - mu) - a;
    const double phi = 0.3989422804014327 * std::exp(-0.5 * g * g);
    const double q = 0.5 * std::erfc(g * 0.7071067811865476) + phi * var / (8.0 * b * b * b) +
                     0.5 * g * phi * var / (4.0 * b * b);
    return std::clamp(q, 0.0, 1.0);
}

// Above this Poisson mean the mixture would sum tens of thousands of terms
// per call (a design at 90 dB-Hz reaches 1e11), so the expansion takes over.
constexpr double kLargeLambda = 2e4;

double marcum_q(double M, double a, double b)
{
    if (b <= 0.0) return 1.0;
    // No probability for NaN arguments; infinite ones are the limits (and
    // never reach the integer step counts below).
    if (std::isnan(a) || std::isnan(b)) return kNaN;
    if (std::isinf(b)) return std::isinf(a) ? kNaN : 0.0;
    if (std::isinf(a)) return 1.0;
    if (a > b && 0.5 * std::erfc((b - a) * 0.7071067811865476) >= 0.99999999999999) return 1.0;
    const double x = b * b / 2.0;
    if (a < 1e-14) return gamma_q(M, x);

    const double lambda = a * a / 2.0;
    if (lambda > kLargeLambda) return marcum_q_large(M, a, b);
    // Mode and span of the Poisson weights, held as doubles: both are whole
    // numbers far below 2^53 for any finite a that gets here.
    const double k0 = std::max(0.0, std::floor(lambda + 0.5));
    const double K = 60.0 + std::floor(12.0 * std::sqrt(lambda + 1.0));
    const double lnx = std::log(x);

    const double P0 = std::exp(k0 * std::log(lambda) - (ln_gamma(k0 + 1.0) + lambda));
    const double Q0 = gamma_q(M + k0, x);
    double d = std::exp((M + k0) * lnx - (ln_gamma(M + k0 + 1.0) + x));
    double sum = P0 * Q0;

    // Forward from the mode: Q(M + k + 1, x) = Q(M + k, x) + d_k.
    // Steps are counted on an integer so the loops end even where k0 is too
    // large for k + 1 to differ from k.
    double P = P0, Q = Q0;
    const int64_t steps = static_cast<int64_t>(K);
    for (int64_t i = 0; i < steps; ++i) {
        const double k = k0 + static_cast<double>(i);
        P = P * lambda / (k + 1.0);
        Q = Q + d;
        d = d * x / (M + k + 1.0);
        const double t = P * Q;
        sum = sum + t;
        if (t < 1e-14 * sum) break;
    }

    // Backward from the mode: Q(M + k - 1, x) = Q(M + k, x) - e_k.
    P = P0;
    Q = Q0;
    const int64_t back = static_cast<int64_t>(k0 - std::max(0.0, k0 - K));
    for (int64_t i = 0; i < back; ++i) {
        const double k = k0 - static_cast<double>(i);
        P = P * (1.0 / lambda) * k;
        const double e = std::exp((M + k - 1.0) * lnx - (ln_gamma(M + k) + x));
        Q = std::max(0.0, Q - e);
        const double t = Q * P;
        sum = sum + t;
        if (t < 1e-14 * sum) break;
    }
    return sum;
}

}  // namespace

double det_gamma_q(int32_t s, double x) { return gamma_q(static_cast<double>(s), x); }

double det_marcum_q(int32_t M, double a, double b) { return marcum_q(static_cast<double>(M), a, b); }

double det_eta(double pfa)
{
    if (!(pfa > 0.0 && pfa < 1.0)) return kNaN;
    return std::sqrt(-2.0 * std::log(pfa));
}

double det_pd_coh(double a, int32_t n, double eta)
{
    return det_marcum_q(1, a * std::sqrt(2.0 * static_cast<double>(n)), eta);
}

double det_pd_noncoh(double a, int32_t n, int32_t M, double eta)
{
    return det_marcum_q(M, a * std::sqrt((2.0 * static_cast<double>(M)) * static_cast<double>(n)), eta);
}

double det_eta_nc(double pfa, int32_t M)
{
    // det_eta is NaN for pfa outside (0, 1), and is the one-look threshold.
    const double eta1 = det_eta(pfa);
    if (!(pfa > 0.0 && pfa < 1.0) || M <= 1) return eta1;
    double hi = std::max(1.0, eta1);
    // Q_M(0, hi) falls to 0 (or NaN once hi overflows), so this ends.
    while (det_marcum_q(M, 0.0, hi) > pfa) hi = hi * 2.0;
    double lo = 0.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (hi + lo) / 2.0;
        if (det_marcum_q(M, 0.0, mid) > pfa)
            lo = mid;
        else
            hi = mid;
    }
    return (hi + lo) / 2.0;
}

int32_t det_n_noncoh(double a, int32_t n, double pd, double pfa, int32_t cap)
{
    if (!(pd > 0.0 && pd < 1.0) || !(pfa > 0.0 && pfa < 1.0)) return ZK_EINVAL;
    // No M lies in 1..cap: none reaches pd.
    if (cap < 1) return ZK_EINVAL;
    // A NaN probability does not count as falling short here ...
    if (det_pd_noncoh(a, n, cap, det_eta_nc(pfa, cap)) < pd) return ZK_EINVAL;
    int32_t lo = 1, hi = cap;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        // ... and counts as not reaching pd here.
        if (det_pd_noncoh(a, n, mid, det_eta_nc(pfa, mid)) >= pd)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}
