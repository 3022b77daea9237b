// Detection design of the acquisition engine: straddle loss, the predicted
// detection probability averaged over where a signal falls between grid
// points (with the model of the CFAR reference actually used), the look
// ladder of continuous engines, the coherent-depth search of burst engines,
// and the gates.  Runs at construction and when a grid is pinned, never
// while streaming.
//
// What the design promises and how it keeps it:
// - The false-alarm target holds per dwell over the cells the peak search
//   really tests: every interpolated slow-time row (u per native bin) of
//   every searched tile, less the rows a one-tile grid masks.
// - Per-cell probabilities are derived as -expm1(log1p(-pfa) / cells), exact
//   down to the smallest pfa; a design point whose per-cell value leaves the
//   normal double range, or whose gate is not finite, is refused.
// - The gate is designed for the reference statistic in use: the mean and
//   the median of the surface as noise scales, the minimum as the random
//   order statistic it is (a huge gate: the prediction then says the search
//   is blind), the maximum as what it is (it contains the tested cell, so no
//   cell can stand above it: the gate is 1, the prediction 0).
// - The prediction integrates over the coherent length of one cell (D x N
//   samples, whatever the tile count) and models the reference the dwell
//   forms, including the share of a tiled emitter's own energy that stays in
//   it (see acq_core_push.cpp for the emitter-cleared reference).  A burst
//   engine's mean reference is predicted from its preamble's own
//   delay-Doppler response (acq_core_response.cpp): any preamble, one tile or
//   many; a PN code's closed forms serve the continuous engines.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <utility>

#include "acq_core_internal.h"
#include "acq_core_response.h"
#include "clib_common.h"
#include "detstats.h"

namespace {

constexpr double kSqrtTwoOverPi = 0.7978845608028654;
constexpr double kSqrtPiOverTwo = 1.2533141373155001;
constexpr double kRayleighVarHalf = 0.42920367320510344;  // (4 - pi) / 2

double sinc(double y) { return y == 0.0 ? 1.0 : std::sin(y) / y; }

// Mean of sinc over [0, top] by Simpson's rule with 64 intervals.
double sinc_mean(double top)
{
    double s = 0.0;
    for (int k = 0; k <= 64; ++k) {
        const double w = (k == 0 || k == 64) ? 1.0 : (k % 2 ? 4.0 : 2.0);
        s += w * sinc(k * top / 64.0);
    }
    return s / 192.0;
}

// The reference a dwell forms, as the prediction models it.
struct ref_model {
    int32_t mode = ACQ_NOISE_MEAN;
    double l = 0.0;        // cells of a mean reference (0: the known-noise model)
    double n_ref = 0.0;    // cells of the surface (the spread, the order statistics' count)
    double gate_min = 0.0; // min mode: the gate on the statistic
    // Median mode: the gate on the statistic and the law of the reference
    // (in units of twice the noise variance per look, Gamma(M) powers).
    double gate_med = 0.0, med_mean = 0.0, med_sd = 0.0;
    // Tiled engines: the emitter's energy over the whole surface is lam times
    // its aligned cell energy; the dwell clears all of it from the reference
    // when the pick's column holds x0 times the mean power (acq_core_push.cpp).
    bool tiled = false;
    double lam = 0.0;
    double x0 = 0.0;
    bool fitted = false;  // the fitted clearing: the whole emitter leaves the reference
    double coherent_c = 0.0;  // half the rotation fraction (the tile fit's delta range)
};

// Mean-CFAR model of one tile: the mean reference over l cells (the tested
// one included) carries the signal's own sidelobes at signal amplitude A.
double cfar_mean_pd(double E, double A, int32_t n, double eta, double l, const acq_ref_shape_t* sh)
{
    const double g = kSqrtTwoOverPi * eta;
    const double r = l - 1.0;
    double G = r;
    if (sh->sidelobe_sum > 0.0 && sh->sidelobe_sq_sum > 0.0)
        G = std::min(r, sh->sidelobe_sum * sh->sidelobe_sum / sh->sidelobe_sq_sum);
    const double two_n = 2.0 * n;
    const double F = std::max(0.0, (1.0 + sh->sidelobe_sq_sum) * two_n * (A * A) - two_n * (E * E));
    const double mu = ((r - G) * kSqrtPiOverTwo + std::sqrt(F / G + std::numbers::pi / 2.0) * G) / r;
    const double sigma = std::sqrt(kRayleighVarHalf / r) * 1.0000000000000007;
    const double o = r * g / (l - g);
    return 0.5 * (det_pd_coh(E, n, (mu - sigma) * o) + det_pd_coh(E, n, (mu + sigma) * o));
}

// The coherent one-dwell probability (case 2) for cell amplitude E.
double coherent_pd(double E, double A, int32_t n, double eta, double l, const acq_ref_shape_t* sh)
{
    if (l > 1.0 + kSqrtTwoOverPi * eta) return cfar_mean_pd(E, A, n, eta, l, sh);
    return det_pd_coh(E, n, eta);
}

// Gauss-Legendre rule of 16 nodes on [-1, 1] (numpy.polynomial.legendre.leggauss(16)):
// the positive half of the symmetric rule.
constexpr double kGlX[8] = {0.09501250983763744, 0.2816035507792589, 0.45801677765722737, 0.6178762444026438,
                            0.755404408355003,   0.8656312023878318, 0.9445750230732326,  0.9894009349916499};
constexpr double kGlW[8] = {0.18945061045506864, 0.18260341504492364, 0.16915651939500265, 0.1495959888165767,
                            0.12462897125553407, 0.0951585116824926,  0.062253523938647456, 0.027152459411754176};

// E[f(w)], w ~ Exp(1), for an f in [0, 1] that does not increase with w:
// 16 Gauss-Legendre nodes in the quantile u = 1 - e^-w, from u = 0 up,
// ended once f falls below 1e-13 (the rest adds less than 1e-13).
template <class F>
double mean_over_exp_falling(F f)
{
    double s = 0.0;
    for (int i = 0; i < 16; ++i) {
        const double x = i < 8 ? -kGlX[7 - i] : kGlX[i - 8], wt = i < 8 ? kGlW[7 - i] : kGlW[i - 8];
        const double v = f(-std::log1p(-0.5 * (1.0 + x)));
        s += 0.5 * wt * v;
        if (v < 1e-13) break;
    }
    return s;
}

// Minimum of n cells of M looks, as a power in units of the per-component
// noise variance divided by 2 (a Gamma(M) variable): a conservative law,
// P(G <= z) <= z^M / M!, so Z = (M! (1 - (1 - u)^(1/n)))^(1/M) at quantile u
// of Exp(1) (w = -ln(1 - u)).
double min_ref_at(double w, int32_t M, double n)
{
    const double p = -std::expm1(-w / n);
    return std::exp((std::log(p) + std::lgamma(M + 1.0)) / M);
}

// Minimum-mode gate on the statistic: the t whose per-cell false-alarm
// probability, averaged over the random reference, is pc.
double min_mode_gate(int32_t M, double n, double pc)
{
    if (M < 2) {
        // |c| / min|c| > t: P = E[exp(-t^2 Z)], Z ~ Exp(n), so n / (n + t^2).
        return std::sqrt(n * (1.0 / pc - 1.0));
    }
    // Power statistic sqrt(2M v / min v) > t: a cell of Gamma(M) power G
    // passes when the reference Z is below 2 M G / t^2.  P = E_G[F_Z(2MG/t^2)],
    // F_Z(z) = 1 - (1 - z^M/M!)^n, by Simpson over G (1024 intervals on
    // [0, M + 12 sqrt(M) + 40]; the density and log G at the nodes do not
    // depend on t and are made once).
    const double Md = M, lgM = std::lgamma(Md), lgM1 = std::lgamma(Md + 1.0), l2M = std::log(2.0 * Md);
    const double top = Md + 12.0 * std::sqrt(Md) + 40.0;
    constexpr int K = 1024;
    double wd[K], lx[K];
    for (int k = 1; k <= K; ++k) {
        const double x = top * k / K;
        const double wgt = k == K ? 1.0 : (k % 2 ? 4.0 : 2.0);
        lx[k - 1] = std::log(x);
        wd[k - 1] = wgt * std::exp((Md - 1.0) * lx[k - 1] - x - lgM);
    }
    auto pfa_of = [&](double lt) {
        double s = 0.0;
        for (int k = 0; k < K; ++k) {
            const double q = std::min(1.0, std::exp(Md * (l2M + lx[k] - 2.0 * lt) - lgM1));
            const double F = q >= 1.0 ? 1.0 : -std::expm1(n * std::log1p(-q));
            s += wd[k] * F;
        }
        return s * top / (3.0 * K);
    };
    // The root in log t, bracketed: pfa(lo) > pc >= pfa(hi) throughout.  A
    // secant step in log pfa (Illinois: the end kept twice in a row has its
    // value halved) where it falls inside the bracket, else a halving; it
    // ends when the bracket is two doubles wide, so hi is the bisection's
    // answer (the bracket end whose false-alarm probability holds pc).
    double lo = 0.0, hi = 1.0;
    double fhi = std::log(pfa_of(hi)) - std::log(pc);
    while (fhi > 0.0 && hi < 800.0) {
        lo = hi;
        hi *= 2.0;
        fhi = std::log(pfa_of(hi)) - std::log(pc);
    }
    if (!(fhi <= 0.0)) return std::exp(hi);  // the doubling's cap, as before
    double flo = std::log(pfa_of(lo)) - std::log(pc);
    int side = 0;
    for (int i = 0; i < 200 && hi - lo > 2.0 * std::nextafter(hi, INFINITY) - 2.0 * hi; ++i) {
        double mid = 0.5 * (lo + hi);
        if (std::isfinite(flo) && std::isfinite(fhi) && flo > fhi) {
            const double sec = hi - fhi * (hi - lo) / (fhi - flo);
            if (sec > lo && sec < hi) mid = sec;
        }
        const double fm = std::log(pfa_of(mid)) - std::log(pc);
        if (fm > 0.0) {
            lo = mid;
            flo = fm;
            if (side == -1) fhi *= 0.5;
            side = -1;
        } else {
            hi = mid;
            fhi = fm;
            if (side == 1) flo *= 0.5;
            side = 1;
        }
    }
    return std::exp(hi);
}

// Median of Gamma(M, 1): the x with Q(M, x) = 1/2.
double gamma_median(int32_t M)
{
    double lo = 0.0, hi = M + 10.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        (det_gamma_q(M, mid) > 0.5 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The median reference: the element ceil-half (index floor(n/2) of the
// ascending order, the (k = floor(n/2) + 1)-th smallest) of n cells.
double median_rank(double n) { return std::floor(n / 2.0) + 1.0; }

// Coherent median gate.  In units of twice the noise variance a cell's power
// is G ~ Exp(1) and the k-th smallest of n is Z_k = sum_{i<=k} E_i/(n-i+1)
// (Renyi), so a cell passes |c| > t R with probability
// E[exp(-t^2 Z_k)] = prod_{i<=k} (n-i+1)/(n-i+1+t^2)
//                  = Gamma(n+1) Gamma(n-k+1+s) / (Gamma(n-k+1) Gamma(n+1+s)), s = t^2.
// The gate is the t that makes this pc (bisection on s).
double median_gate_coherent(double n, double pc)
{
    const double k = median_rank(n);
    const double c = std::lgamma(n + 1.0) - std::lgamma(n - k + 1.0), target = std::log(pc);
    auto lp = [&](double s) { return c + std::lgamma(n - k + 1.0 + s) - std::lgamma(n + 1.0 + s); };
    double lo = 0.0, hi = 1.0;
    while (lp(hi) > target && hi < 1e300) hi *= 2.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (lp(mid) > target ? lo : hi) = mid;
    }
    return std::sqrt(hi);
}

// Mean and standard deviation of the median reference of n cells of M looks
// (a Gamma(M) power): Renyi's sums for one look, the normal law of a sample
// median, 1 / (2 f(m) sqrt(n)), for several.
void median_law(int32_t M, double n, double* mean, double* sd)
{
    if (M < 2) {
        const double k = median_rank(n);
        // sum_{j=n-k+1}^{n} 1/j and 1/j^2 through the digamma-like differences.
        double m = 0.0, v = 0.0;
        if (k <= 4096.0) {
            for (double j = n - k + 1.0; j <= n; j += 1.0) {
                m += 1.0 / j;
                v += 1.0 / (j * j);
            }
        } else {
            const double a = n - k + 0.5, b = n + 0.5;
            m = std::log(b / a);
            v = 1.0 / a - 1.0 / b;
        }
        *mean = m;
        *sd = std::sqrt(v);
        return;
    }
    const double md = gamma_median(M);
    const double f = std::exp((M - 1.0) * std::log(md) - md - std::lgamma(static_cast<double>(M)));
    *mean = md;
    *sd = 1.0 / (2.0 * f * std::sqrt(n));
}

// Median gate of M >= 2 looks: the statistic sqrt(2M v / median v) > t
// passes a cell of power G when G > t^2 Z / (2M), Z the median of n Gamma(M)
// powers, taken as normal with the law above; its mean over Z by the
// two-point rule at mean +- sd, t by bisection.
double median_gate_looks(int32_t M, double n, double pc)
{
    double m, sd;
    median_law(M, n, &m, &sd);
    auto pf = [&](double t) {
        const double z1 = std::max(0.0, m - sd), z2 = m + sd;
        return 0.5 * (det_gamma_q(M, t * t * z1 / (2.0 * M)) + det_gamma_q(M, t * t * z2 / (2.0 * M)));
    };
    double lo = 0.0, hi = 1.0;
    while (pf(hi) > pc && hi < 1e150) hi *= 2.0;
    for (int i = 0; i < 120; ++i) {
        const double mid = 0.5 * (lo + hi);
        (pf(mid) > pc ? lo : hi) = mid;
    }
    return hi;
}

// Mean-power reference of M >= 2 looks over l cells, the tested one
// included, whose other cells hold F more than the noise (per look, in
// units of the noise variance per component: a noise cell has mean power
// 2 per look).  A cell of power v passes when v > g (v + S) / l, g =
// eta^2 / (2 M) and S the others' power: v > g S / (l - g), the others'
// mean (1 + F / (2 r)) times the noise's with a relative spread of
// 1 / sqrt(M r) (r = l - 1 cells of M looks), taken at mean -/+ sd.
double noncoh_mean_pd(double E, int32_t n, int32_t M, double eta, double l, double F)
{
    const double r = l - 1.0, g = eta * eta / (2.0 * M);
    const double mu = 1.0 + F / (2.0 * std::max(r, 1.0));
    if (!(l > 1.0 + g)) return det_pd_noncoh(E, n, M, eta * std::sqrt(mu));
    const double sd = 1.0 / std::sqrt(static_cast<double>(M) * r), o = r / (l - g);
    return 0.5 * (det_pd_noncoh(E, n, M, eta * std::sqrt(std::max(0.0, mu - sd) * o)) +
                  det_pd_noncoh(E, n, M, eta * std::sqrt((mu + sd) * o)));
}

// One grid point's detection probability for cell amplitude E (the emitter
// amplitude A; Enb its amplitude in the same cell of the nearer neighbouring
// tile; en the share of the emitter's energy its samples keep at this
// code delay, as the continuous engines model a delay between samples, and
// oc the cell's amplitude share there),
// against the model threshold eta (M looks), with the reference model rm.
double point_pd(double E, double Enb, double A, int32_t n, double eta, int32_t M,
                const ref_model& rm, const acq_ref_shape_t* sh, double en, double oc)
{
    switch (rm.mode) {
    case ACQ_NOISE_MEAN:
    case ACQ_NOISE_MEDIAN: break;
    case ACQ_NOISE_MIN: {
        // The gate rides on the random minimum: average over its law.
        const int32_t Mm = std::max<int32_t>(1, M);
        if (Mm < 2) {
            // |c| > b sqrt(w) with w ~ Exp(1) and b = gate sqrt(2 / n_ref):
            // 1 - E[exp(-|c|^2 / b^2)], the non-central chi-square's moment
            // generating function, 1 - b^2/(b^2 + 2) exp(-nu^2/(b^2 + 2)).
            const double b2 = rm.gate_min * rm.gate_min * 2.0 / rm.n_ref;
            const double nu2 = 2.0 * static_cast<double>(n) * E * E;
            return -std::expm1(std::log(b2 / (b2 + 2.0)) - nu2 / (b2 + 2.0));
        }
        // The gate rises with w (the reference's quantile): falling terms.
        return mean_over_exp_falling(
            [&](double w) { return det_pd_noncoh(E, n, Mm, rm.gate_min * std::sqrt(min_ref_at(w, Mm, rm.n_ref) / Mm)); });
    }
    default: return 0.0;  // the maximum (or an unknown statistic): no cell passes
    }
    // The median reference: the gate in noise units at the two points
    // mean -/+ sd of the reference's law (a mean reference is the known-noise
    // model, with its own fluctuation in the mean-CFAR model below).
    auto median_pd = [&](double infl) {
        double p = 0.0;
        for (double z : {std::max(0.0, rm.med_mean - rm.med_sd), rm.med_mean + rm.med_sd}) {
            const double thr = infl * rm.gate_med * (M >= 2 ? std::sqrt(z / M) : std::sqrt(2.0 * z));
            p += M >= 2 ? det_pd_noncoh(E, n, M, thr) : det_pd_coh(E, n, thr);
        }
        return 0.5 * p;
    };
    if (!rm.tiled) {
        if (rm.mode == ACQ_NOISE_MEDIAN) return median_pd(1.0);
        if (M >= 2) {
            // A mean reference holds the emitter's energy outside the cell.
            if (rm.l <= 0.0) return det_pd_noncoh(E, n, M, eta);
            const double F = std::max(0.0, (1.0 + sh->sidelobe_sq_sum) * 2.0 * n * A * A * en - 2.0 * n * E * E);
            return noncoh_mean_pd(E, n, M, eta, rm.l, F);
        }
        return coherent_pd(E, A, n, eta, rm.l, sh);
    }
    // Tiled: each tile's rows carry the emitter's whole energy, spread over
    // the code phases wherever the tile misses it, so the reference rises
    // with it unless the dwell clears it.  Powers in units of the noise
    // variance per component (a noise cell has mean power 2 per look).
    const double two_n = 2.0 * n, l = rm.n_ref, r = l - 1.0;
    const double Ftot = rm.lam * two_n * A * A * en;
    const double Pbar = 2.0 + Ftot / l;
    // A dwell that clears the emitter takes the whole of it out of the
    // reference (the fitted or the refitted clearing, acq_core_push.cpp).
    // (The fitted clearing fires on the emitter fitted over the 2 x 2 block
    // of the pick's cell, its stronger code-phase neighbour and the same two
    // in the nearer neighbouring tile; the refitted one on the pick pair.)
    // The gate on the cell's statistic (in units of the noise's standard
    // deviation, the Marcum Q's b) at the two points of the reference's law,
    // for a reference holding F of the emitter.
    struct gates {
        double lo, hi;
    };
    auto gates_for = [&](double F) -> gates {
        const double infl = std::sqrt(1.0 + F / (2.0 * r));
        if (rm.mode == ACQ_NOISE_MEDIAN) {
            const double z0 = std::max(0.0, rm.med_mean - rm.med_sd), z1 = rm.med_mean + rm.med_sd;
            auto thr = [&](double z) { return infl * rm.gate_med * (M >= 2 ? std::sqrt(z / M) : std::sqrt(2.0 * z)); };
            return {thr(z0), thr(z1)};
        }
        if (M >= 2) {
            const double g = eta * eta / (2.0 * M);
            if (!(l > 1.0 + g)) return {eta * infl, eta * infl};
            const double mu = 1.0 + F / (2.0 * r), sd = 1.0 / std::sqrt(static_cast<double>(M) * r), o = r / (l - g);
            return {eta * std::sqrt(std::max(0.0, mu - sd) * o), eta * std::sqrt((mu + sd) * o)};
        }
        if (rm.mode == ACQ_NOISE_MEAN && l > 1.0 + kSqrtTwoOverPi * eta) {
            const double g = kSqrtTwoOverPi * eta;
            const double mu = kSqrtPiOverTwo * infl;
            const double sigma = std::sqrt(kRayleighVarHalf / r) * infl;
            const double o = r * g / (l - g);
            return {(mu - sigma) * o, (mu + sigma) * o};
        }
        return {eta * infl, eta * infl};
    };
    // The cell's power X over M looks (noise mean 2 M) passes b^2 with
    // Q_M(nu, b).  The dwell clears the emitter when its trigger power
    // reaches theta: the pick pair's over M looks (the cell and the same
    // cell in the nearer tile: given X, the tile's cell must bring the
    // rest), or the emitter fitted over the 2 x 2 block (given the cell's
    // amplitude, in phase with the emitter, the block's other cells bring
    // their share of the template and their noise).  So
    // P(det) = P(X > g1^2) + P(g0^2 < X <= g1^2, cleared), g0 and g1 the
    // gates with the emitter cleared and kept, by the midpoints of eight
    // slices of X's mass.
    const int32_t Mm = std::max<int32_t>(1, M);
    const double Md = static_cast<double>(Mm);
    const double nu = E * std::sqrt(two_n * Md);
    const double theta = rm.x0 * Md * Pbar;
    // The block's template power: the two tiles' share of the emitter at its
    // own delay (a band-limited template meets a delay between samples at
    // 0.9 of the energy the samples keep).
    const double s2 = two_n * (E * E + Enb * Enb) * std::max(1.0, 0.9 * en / (oc * oc));
    const double rho2 = s2 > 0.0 ? two_n * E * E / s2 : 1.0, sb = std::sqrt(std::max(0.0, 1.0 - rho2));
    const double nu_nb = Enb * std::sqrt(two_n * Md);
    // (Far below the trigger, more than eight standard deviations of the
    // power or amplitude that must bring it, the chance is taken as 0
    // without the Marcum Q: most grid points of a weak design.)
    auto clears_given = [&](double x) {
        if (rm.fitted) {
            const double m = std::sqrt(rho2 * x) + std::sqrt(s2) * (1.0 - rho2);
            if (sb < 1e-9) return m * m >= theta ? 1.0 : 0.0;
            if (std::sqrt(theta) - m > 8.0 * sb) return 0.0;
            return det_marcum_q(1, m / sb, std::sqrt(theta) / sb);
        }
        if (x >= theta) return 1.0;
        const double mean = 2.0 * Md + nu_nb * nu_nb, sd = 2.0 * std::sqrt(Md + nu_nb * nu_nb);
        if (theta - x > mean + 8.0 * sd) return 0.0;
        return det_marcum_q(Mm, nu_nb, std::sqrt(theta - x));
    };
    auto pass = [&](double b) { return M >= 2 ? det_marcum_q(Mm, nu, b) : det_marcum_q(1, nu, b); };
    const gates g0 = gates_for(0.0), g1 = gates_for(std::max(0.0, Ftot - two_n * E * E));
    double pd = 0.0;
    for (const auto& [b0, b1] : {std::pair{g0.lo, g1.lo}, std::pair{g0.hi, g1.hi}}) {
        const double top = pass(b1);
        double p = top;
        const double x0 = b0 * b0, x1 = b1 * b1;
        if (x1 > x0 && clears_given(x1) > 1e-12) {
            constexpr int kSlices = 8;
            double prev = pass(b0);
            for (int i = 0; i < kSlices; ++i) {
                const double xa = x0 + (x1 - x0) * i / kSlices, xb = x0 + (x1 - x0) * (i + 1) / kSlices;
                const double next = i + 1 == kSlices ? top : pass(std::sqrt(xb));
                p += (prev - next) * clears_given(0.5 * (xa + xb));
                prev = next;
            }
        }
        pd += 0.5 * p;
    }
    return pd;
}

// Alignment q of a burst of reps repetitions on dwells of D epochs.
struct alignment {
    double H, Gp;  // epochs in the first dwell touched, epochs in the last partial one
    double w;      // whole dwells between
};

alignment burst_alignment(uint64_t reps, uint64_t D, int q)
{
    const double R = static_cast<double>(reps), Dd = static_cast<double>(D);
    double H = std::min(R, Dd * (1.0 - (q + 0.5) / 8.0));
    if (std::isnan(H)) H = R;
    const double G = R - H;
    const double w = std::floor(G / Dd);
    return {H, G - w * Dd, w};
}

// The mean over 8 x 8 x 4 grid points (and over 8 burst alignments when
// reps > 0) of the detection probability.
double predict(double a, uint64_t D, double c, const acq_ref_shape_t* shape, int32_t n, double eta, int32_t M,
               uint64_t u, uint64_t reps, const ref_model& rm)
{
    const double Dd = static_cast<double>(D);
    const ref_model& rmp = rm;
    if (rm.mode != ACQ_NOISE_MEAN && rm.mode != ACQ_NOISE_MEDIAN && rm.mode != ACQ_NOISE_MIN) return 0.0;
    double sum = 0.0;
    // Without a slow time (D = 1) the eight scalloping points are one: it
    // is evaluated once and counted eight times.
    const int I = D < 2 ? 1 : 8;
    for (int i = 0; i < I; ++i) {
        const double C = D < 2 ? 1.0 : sinc(std::numbers::pi * ((i + 0.5) / 16.0) / static_cast<double>(u));
        for (int j = 0; j < 8; ++j) {
            const double dj = (j + 0.5) * c / 8.0;
            const double O = c == 0.0 ? 1.0 : sinc(std::numbers::pi * dj);
            const double Onb = c == 0.0 ? 0.0 : std::fabs(sinc(std::numbers::pi * (1.0 - dj)));
            for (int k = 0; k < 4; ++k) {
                const double Cr = C * a * shape->offset_corr[k];
                // The energy a chip sequence's samples keep at a delay d
                // between two samples, each sample integrating the chips
                // over its interval: 1 - 2 d (1 - d) / spc (half the chip
                // boundaries flip).
                const double d = (2 * k + 1) / 16.0, spc = static_cast<double>(std::max<uint64_t>(1, shape->mainlobe));
                const double en = 1.0 - 2.0 * d * (1.0 - d) / spc;
                const double E = Cr * O;
                double P;
                if (reps == 0) {
                    P = point_pd(E, Cr * Onb, a, n, eta, M, rmp, shape, en, shape->offset_corr[k]);
                } else {
                    const double p_whole = point_pd(E, Cr * Onb, a, n, eta, M, rmp, shape, en, shape->offset_corr[k]);
                    double mean = 0.0;
                    for (int q = 0; q < 8; ++q) {
                        const alignment al = burst_alignment(reps, D, q);
                        double miss = std::pow(1.0 - p_whole, al.w);
                        if (Dd <= al.H) {
                            miss *= 1.0 - p_whole;
                        } else {
                            const double h = al.H / Dd;
                            miss *= 1.0 - point_pd(E * h, Cr * Onb * h, a * h, n, eta, M, rmp, shape, en, shape->offset_corr[k]);
                        }
                        if (al.Gp > 0.0) {
                            const double h = al.Gp / Dd;
                            miss *= 1.0 - point_pd(E * h, Cr * Onb * h, a * h, n, eta, M, rmp, shape, en, shape->offset_corr[k]);
                        }
                        mean += 1.0 - miss;
                    }
                    P = mean / 8.0;
                }
                sum += P;
            }
        }
    }
    return sum * (8.0 / I) * 0.00390625;
}

// Rows of a one-tile grid of depth D that the peak search tests when
// `rows` native rows are searched (the row mask of acq_derive_thresholds).
uint64_t one_tile_tested_rows(uint64_t D, uint64_t u, uint64_t rows)
{
    if (rows >= D) return u * D;
    return std::min(u * D, u * (rows - 1) + 1);
}

// The searched native rows of a one-tile grid of depth D.
uint64_t one_tile_rows(uint64_t D, double U, double S)
{
    if (U > 0.0 && U < S)
        return std::min<uint64_t>(D, 2 * static_cast<uint64_t>(std::ceil(static_cast<double>(D) * (U / 2.0) / S)) + 1);
    return D;
}

// The tiled emitter model of a grid of M looks: the emitter's energy over
// the whole surface in units of its aligned cell energy, and the power
// ratio above which a dwell clears it from the reference: the fitted
// emitter's against `fit` (the fitted clearing's trigger, on a grid of one
// epoch and one look), else the pick pair's.
void tiled_model(ref_model& rm, const acq_state_t* e, uint64_t T, uint64_t u, int32_t M, double cells, double pfa,
                 double fit)
{
    rm.tiled = T >= 2;
    if (!rm.tiled) return;
    rm.lam = static_cast<double>(T) * static_cast<double>(u) * (1.0 + e->shape.sidelobe_sq_sum);
    rm.x0 = acq_clear_trigger(cells, pfa);
    rm.fitted = u == 1 && M == 1 && std::isfinite(fit);
    if (rm.fitted) rm.x0 = fit;
}

ref_model model_for(const acq_state_t* e, uint64_t D, uint64_t T, uint64_t u, uint64_t N, int32_t M, double pfa)
{
    ref_model rm;
    const double cells = static_cast<double>(u) * static_cast<double>(T) * static_cast<double>(D) *
                         static_cast<double>(N);
    rm.mode = static_cast<int32_t>(e->noise_mode);
    rm.l = rm.mode == ACQ_NOISE_MEAN ? cells : 0.0;
    rm.n_ref = cells;
    tiled_model(rm, e, T, u, M, cells, pfa, e->clear.on ? e->clear.fit : INFINITY);
    return rm;
}

// --- fitted clearing of tiled one-epoch dwells ------------------------------------

// Circular sum of v over the `count` consecutive indices from a (taken
// modulo n), from the prefix sums q (q[k] = v[0] + ... + v[k - 1]).
double circular_sum(const double* q, uint64_t n, int64_t a, uint64_t count)
{
    const uint64_t full = count / n, rem = count % n, start = acq_mod(a, n);
    double s = static_cast<double>(full) * q[n];
    if (start + rem <= n)
        s += q[start + rem] - q[start];
    else
        s += (q[n] - q[start]) + q[start + rem - n];
    return s;
}

void prefix_sums(const double* v, uint64_t n, double* q)
{
    q[0] = 0.0;
    for (uint64_t k = 0; k < n; ++k) q[k + 1] = q[k] + v[k];
}

// W[j] = sum over the T tile shifts s of P[j - s] (q: n + 1 scratch): the
// weight a spectral bin j of the input carries in a tiled surface's energy.
void tile_weights(const double* P, uint64_t n, uint64_t T, double* q, double* W)
{
    const int64_t smax = static_cast<int64_t>((T - 1) / 2);
    prefix_sums(P, n, q);
    for (uint64_t j = 0; j < n; ++j) W[j] = circular_sum(q, n, static_cast<int64_t>(j) - smax, T);
}

// The fitted clearing's trigger (acq_clear_design): noise alone gives a
// cell's share of n_eff degrees of freedom as Beta(1, n_eff - 1), held to
// pfa / 20 over the cells and sixteen fitted offsets per cell; INFINITY
// when the surface has too few degrees of freedom.
double fit_trigger(double n_eff, double cells, double pfa)
{
    if (!(n_eff > 5.0)) return INFINITY;
    const double lp = std::log(pfa) - std::log(20.0 * cells);
    return -std::expm1((lp - std::log(16.0)) / (n_eff - 1.0)) * n_eff;
}

// ln P(Beta(a, n + 1 - a) > x) for integer a >= 1 and real n >= a: the
// binomial sum over j < a of C(n, j) x^j (1 - x)^(n - j), in logarithms.
double log_beta_tail(int a, double n, double x)
{
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return -INFINITY;
    double top = -INFINITY, t[8];
    for (int j = 0; j < a; ++j) {
        t[j] = std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) + j * std::log(x) +
               (n - j) * std::log1p(-x);
        top = std::max(top, t[j]);
    }
    double s = 0.0;
    for (int j = 0; j < a; ++j) s += std::exp(t[j] - top);
    return top + std::log(s);
}

// The share x of a Beta(a, n + 1 - a) law whose tail is e^lq (bisection).
double beta_tail_share(int a, double n, double lq)
{
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (log_beta_tail(a, n, mid) > lq ? lo : hi) = mid;
    }
    return hi;
}

// |sum_k P[k] e^(j 2 pi s_k d / N)| / sum P for d = j / steps, j = 0 ... steps
// (s_k the signed bin, an even length's middle bin taken as cos(pi d)): the
// reference's correlation with itself delayed by d samples, band-limited.
// On a length beyond kTableLength the white reference's closed form.
constexpr uint64_t kTableLength = uint64_t{1} << 16;

double dirichlet(double d, uint64_t N)
{
    const double y = std::numbers::pi * d;
    if (std::fabs(std::sin(y / static_cast<double>(N))) < 1e-300) return 1.0;
    return std::fabs(std::sin(y) / (static_cast<double>(N) * std::sin(y / static_cast<double>(N))));
}

// |sum_k v[k] e^(j 2 pi f(k) d / N)| over k with phase steps f(k): the
// signed bin (delay table) or the sample index (Doppler table).
void response_table(const double* v, uint64_t N, bool signed_bins, double* out)
{
    double total = 0.0;
    for (uint64_t k = 0; k < N; ++k) total += v[k];
    for (int j = 0; j <= acq_clear_steps; ++j) {
        const double d = static_cast<double>(j) / acq_clear_steps;
        if (!(total > 0.0) || N > kTableLength) {
            out[j] = dirichlet(d, N);
            continue;
        }
        cf64 sum(0.0, 0.0);
        for (uint64_t k = 0; k < N; ++k) {
            double f = static_cast<double>(k);
            if (signed_bins) {
                if (2 * k == N) {
                    sum += v[k] * std::cos(std::numbers::pi * d);
                    continue;
                }
                if (2 * k > N) f -= static_cast<double>(N);
            }
            const double th = 2.0 * std::numbers::pi * f * d / static_cast<double>(N);
            sum += v[k] * cf64(std::cos(th), std::sin(th));
        }
        out[j] = std::abs(sum) / total;
    }
}

}  // namespace

bool acq_clear_design(const acq_state_t* e, acq_clear_t* out)
{
    out->on = false;
    const uint64_t N = e->code_bins, T = e->window_bins;
    if (T < 2 || e->coherent_bins != 1 || e->n_noncoh != 1) return true;
    acq_fft_ptr fwd(fft_create(N, -1)), bwd(fft_create(N, 1));
    acq_buf<cf64> X = zk::aligned_zeroed<cf64>(N);
    acq_buf<double> P = zk::aligned_zeroed<double>(N), W = zk::aligned_zeroed<double>(N),
                    C = zk::aligned_zeroed<double>(N);
    acq_buf<double> q = zk::aligned_zeroed<double>(N + 1), mag = zk::aligned_zeroed<double>(N);
    const uint64_t cw_n = T + 24;
    acq_buf<double> cw = zk::aligned_zeroed<double>(cw_n);
    if (!fwd || !bwd || !X || !P || !W || !C || !q || !mag || !cw) return false;
    const cf32* r = e->g.reference.get();
    for (uint64_t k = 0; k < N; ++k) {
        X[k] = cf64(r[k].real(), r[k].imag());
        mag[k] = std::norm(X[k]);
    }
    fft_exec_cf64(fwd.get(), X.get(), X.get(), N);
    double sum_p = 0.0;
    for (uint64_t k = 0; k < N; ++k) sum_p += (P[k] = std::norm(X[k]));
    if (!(sum_p > 0.0) || !std::isfinite(sum_p)) return true;
    const int64_t smin = -static_cast<int64_t>(T / 2), smax = static_cast<int64_t>((T - 1) / 2);
    tile_weights(P.get(), N, T, q.get(), W.get());
    double sw = 0.0, sw2 = 0.0;
    for (uint64_t j = 0; j < N; ++j) {
        sw += W[j];
        sw2 += W[j] * W[j];
    }
    // C_P(m) = sum_i P[i] P[i + m], from |FFT(P)|^2; C_W(l) = sum_t C_P(l - s_t).
    for (uint64_t k = 0; k < N; ++k) X[k] = cf64(P[k], 0.0);
    fft_exec_cf64(fwd.get(), X.get(), X.get(), N);
    for (uint64_t k = 0; k < N; ++k) X[k] = cf64(std::norm(X[k]), 0.0);
    fft_exec_cf64(bwd.get(), X.get(), X.get(), N);
    for (uint64_t k = 0; k < N; ++k) C[k] = X[k].real() / static_cast<double>(N);
    prefix_sums(C.get(), N, q.get());
    out->cw_lo = smin - 12;
    for (uint64_t i = 0; i < cw_n; ++i)
        cw[i] = circular_sum(q.get(), N, out->cw_lo + static_cast<int64_t>(i) - smax, T);
    out->cw = std::move(cw);
    out->cw_n = cw_n;
    out->sum_p = sum_p;
    out->cw_bar = sum_p * sw / static_cast<double>(N);
    // The fitted power carries the noise's terms with the emitter weighted
    // by P, the surface's total weighted by W; what differs has variance
    // 2 p_n e_c v per cell (e_c the emitter's power per cell, v below).
    double spw = 0.0;
    for (uint64_t j = 0; j < N; ++j) spw += P[j] * W[j];
    const double wbar = spw / sum_p;
    double dev = 0.0;
    for (uint64_t j = 0; j < N; ++j) dev += P[j] * (W[j] - wbar) * (W[j] - wbar);
    out->floor = std::max(1e-6, 18.0 * dev / (sw * spw));
    response_table(P.get(), N, true, out->rho_t);
    response_table(mag.get(), N, false, out->rho_f);
    double ct = INFINITY, cf = INFINITY;
    for (int j = 0; j <= acq_clear_steps / 2; ++j) {
        const int k = acq_clear_steps - j;
        ct = std::min(ct, out->rho_t[j] * out->rho_t[j] + out->rho_t[k] * out->rho_t[k]);
        cf = std::min(cf, out->rho_f[j] * out->rho_f[j] + out->rho_f[k] * out->rho_f[k]);
    }
    out->cap_min = ct * cf;
    const double a = std::numbers::pi / static_cast<double>(N);
    out->sin_a = std::sin(a);
    out->cos_a = std::cos(a);
    out->rot_c = std::cos(a * static_cast<double>(N - 1));
    out->rot_s = std::sin(a * static_cast<double>(N - 1));
    // Noise alone: a cell's share of the surface's N_eff degrees of freedom
    // is Beta(1, N_eff - 1), four cells' share at most lam_max times a
    // Beta(4, N_eff - 4) (lam_max the block's largest eigenvalue, from the
    // correlation of neighbouring code phases and tiles).  Each trigger is
    // held to pfa / 20 over the cells, the block's four orientations and
    // sixteen fitted offsets per cell.
    const double n_eff = sw * sw / sw2;
    const double cells = static_cast<double>(T * N);
    const double lam_max = (1.0 + out->rho_t[acq_clear_steps]) * (1.0 + out->rho_f[acq_clear_steps]);
    out->block = INFINITY;
    out->fit = fit_trigger(n_eff, cells, e->pfa);
    if (n_eff > 5.0) {
        const double lp = std::log(e->pfa) - std::log(20.0 * cells);
        out->block = beta_tail_share(4, n_eff - 1.0, lp - std::log(4.0)) * lam_max * n_eff;
    }
    out->on = true;
    return true;
}

double acq_fit_trigger(const cf32* ref, uint64_t N, uint64_t T, double pfa)
{
    if (T < 2 || N > static_cast<uint64_t>(INT32_MAX)) return INFINITY;
    acq_fft_ptr fwd(fft_create(N, -1));
    acq_buf<cf64> X = zk::aligned_zeroed<cf64>(N);
    acq_buf<double> P = zk::aligned_zeroed<double>(N), W = zk::aligned_zeroed<double>(N),
                    q = zk::aligned_zeroed<double>(N + 1);
    if (!fwd || !X || !P || !W || !q) return INFINITY;
    for (uint64_t k = 0; k < N; ++k) X[k] = cf64(ref[k].real(), ref[k].imag());
    fft_exec_cf64(fwd.get(), X.get(), X.get(), N);
    double sum_p = 0.0;
    for (uint64_t k = 0; k < N; ++k) sum_p += (P[k] = std::norm(X[k]));
    if (!(sum_p > 0.0) || !std::isfinite(sum_p)) return INFINITY;
    tile_weights(P.get(), N, T, q.get(), W.get());
    double sw = 0.0, sw2 = 0.0;
    for (uint64_t j = 0; j < N; ++j) {
        sw += W[j];
        sw2 += W[j] * W[j];
    }
    return fit_trigger(sw * sw / sw2, static_cast<double>(T * N), pfa);
}

bool acq_refit_design(const acq_state_t* e, acq_refit_t* out)
{
    out->on = false;
    const uint64_t N = e->code_bins, T = e->window_bins;
    if (T < 2 || (e->coherent_bins == 1 && e->n_noncoh == 1)) return true;
    if (N > static_cast<uint64_t>(INT32_MAX)) return false;  // never: a grid's T * D * N is within it
    acq_refit_t r;
    r.fwd.reset(fft_create(N, -1));
    r.bwd.reset(fft_create(N, 1));
    r.ref_spectrum = zk::aligned_zeroed<cf64>(N);
    r.W = zk::aligned_zeroed<double>(N);
    r.fold = zk::aligned_zeroed<cf64>(N);
    r.prod = zk::aligned_zeroed<cf64>(N);
    r.work = zk::aligned_zeroed<cf64>(N);
    r.z = zk::aligned_zeroed<cf64>(e->coherent_bins * N);  // within the grid's checked D * N
    acq_buf<double> P = zk::aligned_zeroed<double>(N), q = zk::aligned_zeroed<double>(N + 1);
    if (!r.fwd || !r.bwd || !r.ref_spectrum || !r.W || !r.fold || !r.prod || !r.work || !r.z || !P || !q) return false;
    const cf32* ref = e->g.reference.get();
    for (uint64_t k = 0; k < N; ++k) r.ref_spectrum[k] = cf64(ref[k].real(), ref[k].imag());
    fft_exec_cf64(r.fwd.get(), r.ref_spectrum.get(), r.ref_spectrum.get(), N);
    double sum_p = 0.0;
    for (uint64_t k = 0; k < N; ++k) sum_p += (P[k] = std::norm(r.ref_spectrum[k]));
    if (!(sum_p > 0.0) || !std::isfinite(sum_p)) {
        *out = std::move(r);
        return true;
    }
    tile_weights(P.get(), N, T, q.get(), r.W.get());
    r.on = true;
    *out = std::move(r);
    return true;
}

double acq_cell_pfa(double pfa, double cells) { return -std::expm1(std::log1p(-pfa) / cells); }

double acq_clear_trigger(double cells, double pfa)
{
    // Under noise alone the pick's column pair (the pick and its stronger
    // neighbour, two Exp(1) powers once the mean is 1) exceeds x with
    // probability about cells (1 + x) e^-x; x0 keeps that at pfa / 10.
    const double b = std::log(10.0 * cells / pfa);
    return b + std::log1p(b);
}

double acq_straddle_loss(uint64_t D, uint64_t rows, const acq_ref_shape_t* shape, double U, double S, uint64_t u)
{
    const double f1 = D >= 2 ? sinc_mean(std::numbers::pi / (2.0 * static_cast<double>(u))) : 1.0;
    const double x = acq_span_fraction(U, S);
    const double y = std::min(x, static_cast<double>(rows) / static_cast<double>(D));
    const double f2 = y <= 0.0 ? 1.0 : sinc_mean(std::numbers::pi * y / 2.0);
    return f1 * f2 * shape->straddle_mean;
}

double acq_partial_dwell_pd(double E, double A, int32_t n, double eta, double l, const acq_ref_shape_t* shape)
{
    return coherent_pd(E, A, n, eta, l, shape);
}

double acq_predict_pd(double a, uint64_t D, double c, const acq_ref_shape_t* shape, int32_t n, double eta,
                      int32_t M, uint64_t u, uint64_t reps, double l)
{
    ref_model rm;
    rm.l = l;
    return predict(a, D, c, shape, n, eta, M, u, reps, rm);
}

double acq_span_fraction(double U, double S) { return (U > 0.0 && U < S) ? U / S : 1.0; }

bool acq_tile_count(double U, double S, uint64_t* T)
{
    *T = 1;
    if (std::isnan(U) || U <= 0.0) return true;
    if (!std::isfinite(U)) return false;
    const double t = std::ceil((U - S) / (2.0 * S) - 1e-9);
    if (!(t > 0.0)) return true;
    // Far beyond any grid a machine can hold; keeps 2t + 1 exact in u64.
    if (t > 0x1p52) return false;
    *T = 2 * static_cast<uint64_t>(t) + 1;
    return true;
}

double acq_design_amplitude(const acq_state_t* e)
{
    if (std::isnan(e->cn0_dbhz)) return 0.0;
    return std::sqrt(std::pow(10.0, e->cn0_dbhz / 10.0) / e->fs);
}

uint64_t acq_tested_cells(uint64_t N, uint64_t D, uint64_t T, uint64_t rows)
{
    const uint64_t u = D >= 2 ? 2 : 1;
    if (T >= 2) return u * T * D * N;
    return one_tile_tested_rows(D, u, rows) * N;
}

bool acq_design_fits(const acq_state_t* e, uint64_t D, uint64_t T, uint64_t M)
{
    const uint64_t N = e->code_bins;
    const uint64_t rows = T >= 2 ? T * D : one_tile_rows(D, e->doppler_uncertainty, e->doppler_span_hz);
    const double pc = acq_cell_pfa(e->pfa, static_cast<double>(acq_tested_cells(N, D, T, rows)));
    if (!(pc >= DBL_MIN)) return false;
    const double eta = det_eta(pc);
    if (!std::isfinite(static_cast<float>(eta))) return false;
    if (M >= 2 && !std::isfinite(static_cast<float>(det_eta_nc(pc, static_cast<int32_t>(M))))) return false;
    if (e->noise_mode == ACQ_NOISE_MIN) {
        const double ref_cells = static_cast<double>((D >= 2 ? 2 : 1) * T * D * N);
        if (!std::isfinite(static_cast<float>(min_mode_gate(static_cast<int32_t>(M), ref_cells, pc)))) return false;
    }
    return true;
}

int32_t acq_look_ladder(const acq_state_t* e, double a, uint64_t D, uint64_t T, uint64_t u, const cf32* ref)
{
    const uint64_t N = e->code_bins;
    const double U = e->doppler_uncertainty, S = e->doppler_span_hz;
    const double cells = static_cast<double>(u * T * D * N);
    const double pfa_L = acq_cell_pfa(e->pfa, cells);
    const double straddle_L = acq_straddle_loss(D, T * D, &e->shape, U, S, u);
    const int32_t n = static_cast<int32_t>(D * N);
    const double x = acq_span_fraction(U, S);
    // The ladder sizes M for the reference it will use (one-look mean-CFAR
    // model, tiled emitter spread), not the other statistics' gates: those
    // come with acq_derive_thresholds, whose prediction says if they fall short.
    // A grid of one epoch and one look over tiles clears by the fitted
    // emitter (acq_clear_design), the others by the pick pair: the same
    // models acq_derive_thresholds predicts with.
    const double fit = T >= 2 && u == 1 ? acq_fit_trigger(ref, N, T, e->pfa) : INFINITY;
    auto meets = [&](int32_t m) {
        ref_model rm;
        rm.l = e->noise_mode == ACQ_NOISE_MEAN ? cells : 0.0;
        rm.n_ref = cells;
        tiled_model(rm, e, T, u, m, cells, e->pfa, fit);
        const double eta = m < 2 ? det_eta(pfa_L) : det_eta_nc(pfa_L, m);
        return predict(a, D, x / 2.0, &e->shape, n, eta, m, u, 0, rm) >= e->pd;
    };
    int32_t M = det_n_noncoh(straddle_L * a, n, e->pd, pfa_L, 256);
    if (M <= 0) M = 256;
    if (M > 255 || meets(M)) return M;
    // The first M above the start that meets pd, or 256 untested.  More
    // looks at the same per-cell pfa never detect less, so steps doubling
    // from the start bracket it and halving finds it: the answer of a climb
    // by ones in about 2 log2 of its length (the start can lie 50 looks low).
    int32_t lo = M, hi = 256, step = 1;
    for (;;) {
        const int32_t m = std::min(lo + step, 255);
        if (meets(m)) {
            hi = m;
            break;
        }
        lo = m;
        if (m == 255) break;
        step *= 2;
    }
    while (hi <= 255 && hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        (meets(mid) ? hi : lo) = mid;
    }
    return hi;
}

bool acq_burst_sizer_response(const acq_state_t* e, double a, const cf32* ref, uint64_t Dfit, acq_response* resp)
{
    if (e->noise_mode != ACQ_NOISE_MEAN) return false;
    // One tile, intra-epoch offsets over the searched half-span x / 2.
    const uint64_t N = e->code_bins;
    const double x = acq_span_fraction(e->doppler_uncertainty, e->doppler_span_hz);
    if (!acq_response_build(ref, N, 1, x / 2.0, Dfit >= 2, resp)) return false;
    if (Dfit >= 2) acq_response_tables(resp, a * std::sqrt(2.0 * static_cast<double>(Dfit) * static_cast<double>(N)));
    return true;
}

void acq_burst_depth_eval(const acq_state_t* e, double a, uint64_t D, const acq_response* resp, double* pdb, double* F)
{
    const uint64_t N = e->code_bins;
    const double U = e->doppler_uncertainty, S = e->doppler_span_hz;
    const double Dd = static_cast<double>(D);
    const uint64_t rows = one_tile_rows(D, U, S);
    const uint64_t u = D >= 2 ? 2 : 1;
    const double pfa_c = acq_cell_pfa(e->pfa, static_cast<double>(acq_tested_cells(N, D, 1, rows)));
    const double eta = det_eta(pfa_c);
    ref_model rm;
    rm.l = e->noise_mode == ACQ_NOISE_MEAN ? static_cast<double>(u * D * N) : 0.0;
    const int32_t n = static_cast<int32_t>(D * N);
    if (resp) {
        acq_resp_design dz;
        dz.a = a;
        dz.D = D;
        dz.u = u;
        dz.l = rm.l;
        dz.thr = kSqrtTwoOverPi * eta;
        dz.reps = e->reps;
        *pdb = acq_response_predict(*resp, dz, nullptr);
    } else {
        const double c = std::min(acq_span_fraction(U, S), static_cast<double>(rows) / Dd) / 2.0;
        *pdb = predict(a, D, c, &e->shape, n, eta, 1, u, e->reps, rm);
    }
    // Noise alone: the chance that one of the dwells the burst touches
    // passes, at the same eight alignments.
    const double P0 = acq_partial_dwell_pd(0.0, 0.0, n, eta, rm.l, &e->shape);
    double f = 0.0;
    for (int q = 0; q < 8; ++q) {
        const alignment al = burst_alignment(e->reps, D, q);
        const double k = al.w + 1.0 + (al.Gp > 0.0 ? 1.0 : 0.0);
        f += -std::expm1(k * std::log1p(-P0));
    }
    *F = f / 8.0;
}

bool acq_size_burst_grid(const acq_state_t* e, double a, const cf32* ref, acq_design_t* out)
{
    const uint64_t N = e->code_bins;
    const double U = e->doppler_uncertainty, S = e->doppler_span_hz;
    out->M = 1;
    if (U > S) {
        out->D = 1;
        return acq_tile_count(U, S, &out->T);
    }
    out->T = 1;
    uint64_t Dmax = e->reps;
    if (e->doppler_rate > 0.0) {
        const double xr = std::floor((e->chip_rate / static_cast<double>(e->sf)) / std::sqrt(2.0 * e->doppler_rate));
        if (xr < static_cast<double>(Dmax)) Dmax = std::max<uint64_t>(1, static_cast<uint64_t>(xr));
    }
    if (!(a > 0.0)) {
        out->D = Dmax;  // the size ceiling refuses a depth the machine cannot hold
        return true;
    }
    // The search never looks beyond the deepest grid the machine can hold,
    // so a huge reps cannot keep it running for hours; when that cut leaves
    // no depth meeting pd, the design is refused (its depth would lie
    // beyond the ceiling).
    uint64_t Dfit = Dmax;
    if (!acq_grid_fits(N, Dmax, 1, 1)) {
        if (!acq_grid_fits(N, 1, 1, 1)) return false;
        uint64_t lo = 1, hi = Dmax;  // fits(lo), !fits(hi)
        while (hi - lo > 1) {
            const uint64_t mid = lo + (hi - lo) / 2;
            (acq_grid_fits(N, mid, 1, 1) ? lo : hi) = mid;
        }
        Dfit = lo;
    }
    // A mean reference is predicted from the preamble's own response; the
    // other statistics keep the known-noise model here, their own gates
    // being set by acq_derive_thresholds.
    acq_response resp;
    const bool own = acq_burst_sizer_response(e, a, ref, Dfit, &resp);
    double best_score = -1.0;
    uint64_t best_D = 1;
    // Depths are tried one by one up to kLinear, then in steps growing by a
    // quarter: the prediction changes slowly at depth, and a million
    // repetitions must not take a million predictions (nor 128 repetitions
    // 64 of them: a prediction from the preamble's response costs about a
    // millisecond).  The search stops once the prediction has fallen on
    // kFalls tries in a row from its best (deeper grids only lose: fewer
    // dwells per burst, more straddle).
    constexpr uint64_t kLinear = 16, kFalls = 8;
    double best_pdb = -1.0;
    uint64_t falls = 0;
    for (uint64_t D = 1; D <= Dfit; D = D < kLinear ? D + 1 : D + std::max<uint64_t>(1, D / 4)) {
        double pdb, F;
        acq_burst_depth_eval(e, a, D, own ? &resp : nullptr, &pdb, &F);
        if (pdb >= e->pd) {
            out->D = D;
            return true;
        }
        const double score = pdb - F;
        if (score > best_score) {
            best_score = score;
            best_D = D;
        }
        if (pdb > best_pdb) {
            best_pdb = pdb;
            falls = 0;
        } else if (++falls >= kFalls) {
            break;
        }
    }
    if (Dfit < Dmax) return false;
    out->D = best_score >= e->pfa ? best_D : Dmax;
    return true;
}

bool acq_derive_thresholds(acq_state_t* e, double a)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins, T = e->window_bins, u = e->interp;
    const double U = e->doppler_uncertainty, S = e->doppler_span_hz;
    const uint64_t rows = T >= 2 ? T * D : one_tile_rows(D, U, S);
    const double cells = static_cast<double>(acq_tested_cells(N, D, T, rows));
    const double pc = acq_cell_pfa(e->pfa, cells);
    if (!(pc >= DBL_MIN)) return false;
    const int32_t M = static_cast<int32_t>(e->n_noncoh);
    const double eta = det_eta(pc);
    double model = eta;
    if (M >= 2) model = det_eta_nc(pc, M);
    // The gate on the statistic, for the reference in use.
    const double ref_cells = static_cast<double>(e->cells);
    float gate;
    switch (e->noise_mode) {
    case ACQ_NOISE_MEAN: gate = M < 2 ? static_cast<float>(eta) * 0.7978846f : static_cast<float>(model); break;
    case ACQ_NOISE_MEDIAN:
        gate = static_cast<float>(M < 2 ? median_gate_coherent(ref_cells, pc) : median_gate_looks(M, ref_cells, pc));
        break;
    case ACQ_NOISE_MIN: gate = static_cast<float>(min_mode_gate(M, ref_cells, pc)); break;
    default:
        // The maximum holds the tested cell itself: no statistic exceeds
        // 1 (coherent) or sqrt(2M) (looks).
        gate = M < 2 ? 1.0f : std::nextafter(static_cast<float>(std::sqrt(2.0 * M)), INFINITY);
        break;
    }
    if (!std::isfinite(static_cast<float>(eta)) || !std::isfinite(static_cast<float>(model)) ||
        !std::isfinite(gate) || !(gate > 0.0f))
        return false;
    acq_clear_t clear;
    if (!acq_clear_design(e, &clear)) return false;
    acq_refit_t refit;
    if (!acq_refit_design(e, &refit)) return false;

    e->search_rows = rows;
    e->doppler_res_hz = e->chip_rate / (static_cast<double>(e->sf) * static_cast<double>(D));
    e->pfa_cell = pc;
    e->straddle_loss = acq_straddle_loss(D, rows, &e->shape, U, S, u);
    e->eta = static_cast<float>(eta);
    if (M < 2) {
        e->eta_nc = 0.0f;
        e->threshold = gate;
    } else {
        e->eta_nc = gate;
        e->threshold = 0.0f;
    }
    // The emitter-cleared reference of tiled dwells (acq_core_push.cpp).
    e->clear_x0 = static_cast<float>(acq_clear_trigger(ref_cells, e->pfa));
    e->clear = std::move(clear);
    e->refit = std::move(refit);
    e->pd_predicted = NAN;
    e->pd_burst = NAN;
    e->underpowered = 0;
    if (a > 0.0) {
        const double c = std::min(acq_span_fraction(U, S), static_cast<double>(rows) / static_cast<double>(D)) / 2.0;
        ref_model rm = model_for(e, D, T, u, N, M, e->pfa);
        if (rm.mode == ACQ_NOISE_MIN) rm.gate_min = gate;
        if (rm.mode == ACQ_NOISE_MEDIAN) {
            rm.gate_med = gate;
            median_law(M, ref_cells, &rm.med_mean, &rm.med_sd);
        }
        // One cell integrates D x N samples coherently, however many tiles.
        const int32_t n = static_cast<int32_t>(D * N);
        acq_response resp;
        if (e->is_burst && M == 1 && rm.mode == ACQ_NOISE_MEAN &&
            acq_response_build(e->g.reference.get(), N, T, c, D >= 2, &resp)) {
            // A burst preamble's own response (acq_core_response.h).
            if (D >= 2) acq_response_tables(&resp, a * std::sqrt(2.0 * static_cast<double>(n)));
            acq_resp_design dz;
            dz.a = a;
            dz.D = D;
            dz.u = u;
            dz.l = ref_cells;
            dz.thr = kSqrtTwoOverPi * model;
            dz.reps = e->reps;
            if (T >= 2 && e->clear.on) dz.fit = e->clear.fit;
            double pd_dwell;
            e->pd_burst = acq_response_predict(resp, dz, &pd_dwell);
            e->pd_predicted = pd_dwell;
        } else {
            e->pd_predicted = predict(a, D, c, &e->shape, n, model, M, u, 0, rm);
            if (e->is_burst && M == 1) e->pd_burst = predict(a, D, c, &e->shape, n, model, 1, u, e->reps, rm);
        }
        if (std::isnan(e->pd_burst) ? e->pd > e->pd_predicted : e->pd > e->pd_burst) e->underpowered = 1;
    }
    // Rows outside the uncertainty of a one-tile grid stay in the CFAR
    // reference but are never picked.
    uint8_t* mask = e->g.row_mask.get();
    std::memset(mask, 0, e->cells);
    e->g.rows_masked = false;
    if (T == 1 && rows < D) {
        const uint64_t R = D * u, lim = u * ((rows - 1) / 2);
        for (uint64_t r = 0; r < R; ++r)
            if (std::min(r, R - r) > lim) {
                std::memset(mask + r * N, 1, N);
                e->g.rows_masked = true;
            }
    }
    return true;
}
