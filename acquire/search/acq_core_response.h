// The emitter's own response over a burst engine's surface, and the
// detection probability built on it (private to the acquisition engine).
//
// A burst preamble is any complex sequence, so how a signal between grid
// points shows on the surface is the preamble's business: its delay-Doppler
// response (ambiguity) decides how much of the aligned energy the best cell
// keeps, which other cells carry it (the neighbouring tile, a Zadoff-Chu
// ridge), and how much of it the CFAR mean picks up over every tile.  At
// construction the reference itself is delayed by sub-sample fractions,
// turned by intra-epoch Doppler offsets and correlated as the search does,
// on a bounded grid; the prediction then averages over that grid:
// - per cell the Rician mean of its magnitude in the mean reference, with
//   the noise along the emitter's own waveform folded in (it moves the
//   tested cell and the emitter's share of the reference together), and the
//   reference's own fluctuation: noise-like cells of other tiles and rows
//   are partly the same noise (a ridge repeats them exactly);
// - the distinct strong cells as chances to detect, a partly correlated one
//   counting with weight 1 - rho^2;
// - on tiled grids the dwell's fitted clearing (acq_core_push.cpp): once the
//   emitter fitted over two tiles holds `fit` mean cell powers, the cells
//   face the noise's own reference;
// - the burst alignment on the dwells.
// The work is bounded: at most about 2^18 transform samples per build (a
// coarser grid for long preambles), every table fixed in size.
#pragma once

#include <cstdint>
#include <vector>

#include "acq_core.h"

// A dwell of one epoch that holds only part of the burst (its start or its
// end) holds (i + 1/2) / 8 of an epoch of it, i = 0 .. 7; the amplitudes of
// the strong cells for such a part are kept (the emitter's first
// round((i + 1/2) N / 8) samples): a shorter part loses less to Doppler.
constexpr int kRespParts = 8;

// Cells of one distinct strong response: amplitude (the aligned, lossless
// cell is 1), tile offset from the emitter's tile, lag, weight (1 - rho^2
// against the stronger ones), and how many tiles hold the same cell
// (a ridge repeats it in every tile); with its amplitudes for part epochs.
struct acq_resp_cell {
    double A = 0.0, w = 0.0, mult = 0.0;
    int32_t m = 0;
    uint64_t tau = 0;
    double Ah[kRespParts] = {};
};

// One emitter position class (at the grid's edge a neighbouring tile is
// missing): its weight, the strong cells, and for part epochs the amplitudes
// of the first one's partner (the stronger neighbour-tile cell of its lag),
// which the clearing's fit takes with it.
struct acq_resp_case {
    double weight = 0.0;
    acq_resp_cell strong[3];
    int32_t n_strong = 0;
    double partner_h[kRespParts] = {};
};

constexpr int kRespBins = 48;  // A^2 in 1e-6 .. 1, eight bins a decade
constexpr int kRespTable = 96; // nodes of a point's mean-excess table

// One (delay, Doppler) grid point.
struct acq_resp_point {
    double delta = 0.0;        // the emitter's intra-epoch Doppler offset (tiles)
    double W[kRespBins] = {};  // weight of each bin (cells, tile-weighted)
    double c[kRespBins] = {};  // energy-mean amplitude of each bin
    double E_lin = 0.0;        // energy of the cells below the first bin
    double E_tile = 0.0;       // all the energy over the tiles (aligned cell = 1)
    acq_resp_case cases[9];
    int32_t n_cases = 0;
    // Deep grids: the bins' mean excess, their signal-bearing count and
    // both derivatives at table nodes.
    double phi[kRespTable] = {}, dphi[kRespTable] = {}, psi[kRespTable] = {}, dpsi[kRespTable] = {};
};

struct acq_response {
    uint64_t N = 0, T = 0;
    int32_t level = 0;               // 0 finest .. 3 coarsest
    int32_t J1 = 0, K1 = 0;          // depth-1 grid: Doppler x delay points
    int32_t I2 = 0, J2 = 0, K2 = 0;  // deeper grids: slow-time x Doppler x delay
    std::vector<acq_resp_point> p1, p2;
    double z_lo = 0.0, z_hi = 0.0;   // table range of p2 (empty when z_hi = 0)
};

// The response of reference ref (N samples, unit mean power) on T tiles
// with intra-epoch Doppler offsets in [-c, c] (in tiles); the deeper grid
// only when deep (one tile).  False when it cannot be had (memory): the
// caller then keeps its closed-form model.
bool acq_response_build(const cf32* ref, uint64_t N, uint64_t T, double c, bool deep, acq_response* out);

// Tables of the deeper grid for amplitudes up to z_max.
void acq_response_tables(acq_response* r, double z_max);

// Detection design of a mean-reference, one-look burst grid.
struct acq_resp_design {
    double a = 0.0;       // design amplitude
    uint64_t D = 1, u = 1;
    double l = 0.0;       // cells of the mean (the tested one included)
    double thr = 0.0;     // gate on the magnitude over the mean magnitude (sqrt(2/pi) eta)
    uint64_t reps = 0;    // 0: one dwell only
    double fit = 0.0;     // the fitted clearing's trigger in mean cell powers (0: no clearing)
};

// Mean over the grid of one whole dwell's detection probability (*pd_dwell)
// and of the burst's (returned; NaN without reps).
double acq_response_predict(const acq_response& r, const acq_resp_design& d, double* pd_dwell);

// Model functions, exposed for the test surface.
double acq_rice_excess(double z);        // E|z + n| - sqrt(pi/2), unit noise per component
double acq_rice_excess_slope(double z);  // its derivative in z
double acq_q1_model(double a, double b); // Marcum Q_1 as the model evaluates it
