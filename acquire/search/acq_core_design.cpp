// Detection design of the acquisition engine: straddle loss, the predicted
// detection probability averaged over where a signal falls between grid
// points (with the mean-CFAR model), the look ladder of continuous engines,
// the coherent-depth search of burst engines, and the thresholds.  Runs at
// construction and when a grid is pinned, never while streaming.
#include <algorithm>
#include <cmath>

#include "acq_core_internal.h"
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

// Mean-CFAR model: the detection probability of a cell of amplitude E when
// the mean reference over l cells (the tested one included) carries the
// signal's own sidelobes at signal amplitude A.
double cfar_mean_pd(double E, double A, int32_t n, double eta, double l, const acq_ref_shape_t* sh)
{
    const double g = kSqrtTwoOverPi * eta;
    const double r = l - 1.0;
    double G = r;
    if (sh->sidelobe_sum > 0.0 && sh->sidelobe_sq_sum > 0.0)
        G = std::min(r, sh->sidelobe_sum * sh->sidelobe_sum / sh->sidelobe_sq_sum);
    const double two_n = 2.0 * n;
    const double F = std::max(0.0, (1.0 + sh->sidelobe_sq_sum) * two_n * (A * A) - two_n * (E * E));
    const double mu = ((r - G) * kSqrtPiOverTwo + std::sqrt(F / G + kPi / 2.0) * G) / r;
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

}  // namespace

double acq_straddle_loss(uint64_t D, uint64_t rows, const acq_ref_shape_t* shape, double U, double S, uint64_t u)
{
    const double f1 = D >= 2 ? sinc_mean(kPi / (2.0 * static_cast<double>(u))) : 1.0;
    const double x = acq_span_fraction(U, S);
    const double y = std::min(x, static_cast<double>(rows) / static_cast<double>(D));
    const double f2 = y <= 0.0 ? 1.0 : sinc_mean(kPi * y / 2.0);
    return f1 * f2 * shape->straddle_mean;
}

double acq_partial_dwell_pd(double E, double A, int32_t n, double eta, double l, const acq_ref_shape_t* shape)
{
    return coherent_pd(E, A, n, eta, l, shape);
}

double acq_predict_pd(double a, uint64_t D, double c, const acq_ref_shape_t* shape, int32_t n, double eta,
                      int32_t M, uint64_t u, uint64_t reps, double l)
{
    const double Dd = static_cast<double>(D);
    double sum = 0.0;
    for (int i = 0; i < 8; ++i) {
        const double C = D < 2 ? 1.0 : sinc(kPi * ((i + 0.5) / 16.0) / static_cast<double>(u));
        for (int j = 0; j < 8; ++j) {
            const double O = c == 0.0 ? 1.0 : sinc((j + 0.5) * kPi * c / 8.0);
            for (int k = 0; k < 4; ++k) {
                const double E = C * a * O * shape->offset_corr[k];
                double P;
                if (reps == 0) {
                    P = M >= 2 ? det_pd_noncoh(E, n, M, eta) : coherent_pd(E, a, n, eta, l, shape);
                } else {
                    const double p_whole = coherent_pd(E, a, n, eta, l, shape);
                    double mean = 0.0;
                    for (int q = 0; q < 8; ++q) {
                        const alignment al = burst_alignment(reps, D, q);
                        double miss = std::pow(1.0 - p_whole, al.w);
                        if (Dd <= al.H)
                            miss *= 1.0 - p_whole;
                        else
                            miss *= 1.0 - coherent_pd(E * al.H / Dd, a * al.H / Dd, n, eta, l, shape);
                        if (al.Gp > 0.0) miss *= 1.0 - coherent_pd(E * al.Gp / Dd, a * al.Gp / Dd, n, eta, l, shape);
                        mean += 1.0 - miss;
                    }
                    P = mean / 8.0;
                }
                sum += P;
            }
        }
    }
    return sum * 0.00390625;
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

int32_t acq_look_ladder(const acq_state_t* e, double a, uint64_t D, uint64_t T, uint64_t u)
{
    const uint64_t N = e->code_bins;
    const double U = e->doppler_uncertainty, S = e->doppler_span_hz;
    const double pfa_L = 1.0 - std::pow(1.0 - e->pfa, 1.0 / static_cast<double>(N * T * D));
    const double straddle_L = acq_straddle_loss(D, T * D, &e->shape, U, S, u);
    const double l_L = e->noise_mode == ACQ_NOISE_MEAN ? static_cast<double>(T * D * N) : 0.0;
    const int32_t n = static_cast<int32_t>(D * N);
    const double x = acq_span_fraction(U, S);
    int32_t M = det_n_noncoh(straddle_L * a, n, e->pd, pfa_L, 256);
    if (M <= 0) M = 256;
    while (M <= 255) {
        const double eta = M < 2 ? det_eta(pfa_L) : det_eta_nc(pfa_L, M);
        if (acq_predict_pd(a, D, x / 2.0, &e->shape, n, eta, M, u, 0, l_L) >= e->pd) break;
        ++M;
    }
    return M;
}

bool acq_size_burst_grid(const acq_state_t* e, double a, acq_design_t* out)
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
    const double x = acq_span_fraction(U, S);
    double best_score = -1.0;
    uint64_t best_D = 1;
    for (uint64_t D = 1; D <= Dfit; ++D) {
        const double Dd = static_cast<double>(D);
        uint64_t rows = D;
        if (U > 0.0 && U < S) rows = std::min<uint64_t>(D, 2 * static_cast<uint64_t>(std::ceil((U / 2.0) * Dd / S)) + 1);
        const double pfa_c = 1.0 - std::pow(1.0 - e->pfa, 1.0 / static_cast<double>(rows * N));
        const double eta = det_eta(pfa_c);
        const double l = e->noise_mode == ACQ_NOISE_MEAN ? static_cast<double>(D * N) : 0.0;
        const uint64_t u = D >= 2 ? 2 : 1;
        const int32_t n = static_cast<int32_t>(D * N);
        const double c = std::min(x, static_cast<double>(rows) / Dd) / 2.0;
        const double pdb = acq_predict_pd(a, D, c, &e->shape, n, eta, 1, u, e->reps, l);
        if (pdb >= e->pd) {
            out->D = D;
            return true;
        }
        const double P0 = acq_partial_dwell_pd(0.0, 0.0, n, eta, l, &e->shape);
        double F = 0.0;
        for (int q = 0; q < 8; ++q) {
            const alignment al = burst_alignment(e->reps, D, q);
            const double k = al.w + 1.0 + (al.Gp > 0.0 ? 1.0 : 0.0);
            F += 1.0 - std::pow(1.0 - P0, k);
        }
        F /= 8.0;
        const double score = pdb - F;
        if (score > best_score) {
            best_score = score;
            best_D = D;
        }
    }
    if (Dfit < Dmax) return false;
    out->D = best_score >= e->pfa ? best_D : Dmax;
    return true;
}

void acq_derive_thresholds(acq_state_t* e, double a)
{
    const uint64_t N = e->code_bins, D = e->coherent_bins, T = e->window_bins, u = e->interp;
    const double U = e->doppler_uncertainty, S = e->doppler_span_hz;
    uint64_t rows;
    if (T >= 2) {
        rows = T * D;
    } else {
        rows = D;
        if (U > 0.0 && U < S)
            rows = std::min<uint64_t>(D, 2 * static_cast<uint64_t>(std::ceil(static_cast<double>(D) * (U / 2.0) / S)) + 1);
    }
    e->search_rows = rows;
    e->doppler_res_hz = e->chip_rate / (static_cast<double>(e->sf) * static_cast<double>(D));
    e->pfa_cell = 1.0 - std::pow(1.0 - e->pfa, 1.0 / static_cast<double>(N * rows));
    e->straddle_loss = acq_straddle_loss(D, rows, &e->shape, U, S, u);
    e->eta = static_cast<float>(det_eta(e->pfa_cell));
    const int32_t M = static_cast<int32_t>(e->n_noncoh);
    double model;
    if (M < 2) {
        e->eta_nc = 0.0f;
        e->threshold = e->eta * 0.7978846f;
        model = e->eta;
    } else {
        model = det_eta_nc(e->pfa_cell, M);
        e->eta_nc = static_cast<float>(model);
        e->threshold = 0.0f;
    }
    e->pd_predicted = NAN;
    e->pd_burst = NAN;
    e->underpowered = 0;
    if (a > 0.0) {
        const double c = std::min(acq_span_fraction(U, S), static_cast<double>(rows) / static_cast<double>(D)) / 2.0;
        const double l = e->noise_mode == ACQ_NOISE_MEAN ? static_cast<double>(e->native_cells) : 0.0;
        // n is the whole native grid, T*D*N, as the design has it (the look
        // ladder integrates D*N).
        const int32_t n = static_cast<int32_t>(e->native_cells);
        e->pd_predicted = acq_predict_pd(a, D, c, &e->shape, n, model, M, u, 0, l);
        if (e->is_burst && M == 1) e->pd_burst = acq_predict_pd(a, D, c, &e->shape, n, model, 1, u, e->reps, l);
        if (std::isnan(e->pd_burst) ? e->pd > e->pd_predicted : e->pd > e->pd_burst) e->underpowered = 1;
    }
    // Rows outside the uncertainty of a one-tile grid stay in the CFAR
    // reference but are never picked.
    uint8_t* mask = e->g.row_mask.get();
    std::memset(mask, 0, e->cells);
    if (T == 1 && rows < D) {
        const uint64_t R = D * u, lim = u * ((rows - 1) / 2);
        for (uint64_t r = 0; r < R; ++r)
            if (std::min(r, R - r) > lim) std::memset(mask + r * N, 1, N);
    }
}
