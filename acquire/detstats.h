// Detection statistics: the regularised upper incomplete gamma function, the
// generalised Marcum Q function, and the thresholds, detection probabilities
// and non-coherent look counts built on them.  Pure float64 functions with
// fixed iteration limits, so every result is reproducible; no state, safe to
// call from any thread (lnGamma comes from lgamma_r, never from lgamma and
// its global sign).
//
// Model: a look is the envelope of a complex correlation over n samples in
// complex Gaussian noise, normalised to the per-component noise standard
// deviation; a is the per-sample amplitude SNR (linear).
#pragma once

#include <cstdint>

// Q(s, x) = Gamma(s, x) / Gamma(s); 1 for x <= 0.  Series below s + 1 and a
// modified-Lentz continued fraction above, each capped at 300 steps (so the
// value departs from the converged one for s in the thousands and above).
double det_gamma_q(int32_t s, double x);

// Generalised Marcum Q_M(a, b) as a Poisson mixture of incomplete gamma
// functions; 1 for b <= 0.  M >= 1, a >= 0.
double det_marcum_q(int32_t M, double a, double b);

// sqrt(-2 ln pfa) for 0 < pfa < 1, else NaN.
double det_eta(double pfa);

// Q_1(a * sqrt(2n), eta).
double det_pd_coh(double a, int32_t n, double eta);

// The eta with Q_M(0, eta) = pfa (doubling search, then 100 bisections);
// NaN unless 0 < pfa < 1; det_eta(pfa) for M <= 1.
double det_eta_nc(double pfa, int32_t M);

// Q_M(a * sqrt(2M * n), eta).
double det_pd_noncoh(double a, int32_t n, int32_t M, double eta);

// Smallest M in 1..cap whose detection probability at the threshold
// det_eta_nc(pfa, M) reaches pd, or -1 when pd or pfa is outside (0, 1),
// cap is below 1, or even cap looks fall short.
int32_t det_n_noncoh(double a, int32_t n, double pd, double pfa, int32_t cap);
