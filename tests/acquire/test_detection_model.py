"""The detection design computed a second way (_design_model.py, NumPy and
SciPy): the burst prediction from the preamble's own delay-Doppler response,
the burst sizer's per-depth numbers and its choice, the closed forms of the
continuous engines (the mean-CFAR reference with the code's own sidelobes),
and the minimum reference's gate and prediction, each against the engine to
tight tolerance over a table of geometries.  The Monte Carlo checks of the
same numbers are in test_detection_promises.py."""

import math
import warnings

import mpmath
import numpy as np
import pytest
import scipy.signal
from scipy import integrate, special, stats

import _design_model as dm
from zelkor import _acquire_tests as T
from zelkor.acquire import Acquisition, BurstAcquisition

from _acq_models import mseq
from _acq_stats import depth_of, quiet, tiles_of, zadoff_chu


def qpsk(L, seed):
    return np.exp(1j * np.pi / 4 * (2 * np.random.default_rng(seed).integers(0, 4, L) + 1)).astype(np.complex64)


M31 = (1.0 - 2.0 * mseq(5)).astype(np.complex64)
M63 = (1.0 - 2.0 * mseq(6)).astype(np.complex64)
PREAMBLES = {
    "m31": M31, "m63": M63, "qpsk48": qpsk(48, 1), "qpsk64": qpsk(64, 7), "zc61": zadoff_chu(61, 1),
    "zc37r3": zadoff_chu(37, 3), "chirp40": np.exp(1j * np.pi * np.arange(40) ** 2 / 40 * 0.7).astype(np.complex64),
    "qpsk700": qpsk(700, 2),
}


# --- the model's functions -----------------------------------------------------------------


def test_model_functions_against_scipy():
    # E|z + n| - sqrt(pi/2): the Rician mean (scipy's rice distribution,
    # unit scale); its slope by a central difference; Q_1 as the model
    # evaluates it (the Gauss-Hermite form from a = 8 on) against the
    # non-central chi-square tail, over both sides of the threshold.
    for z in (0.0, 1e-3, 0.3, 1.0, 2.5, 6.0, 12.0, 30.0):
        want = stats.rice.mean(z) - math.sqrt(math.pi / 2) if z > 0 else 0.0
        assert T.rice_excess(z) == pytest.approx(want, rel=1e-12, abs=1e-15)
        h = 1e-5 * max(1.0, z)
        slope = (stats.rice.mean(z + h) - stats.rice.mean(z - h)) / (2 * h) if z > h else math.sqrt(math.pi / 8) * z
        assert T.rice_excess_slope(z) == pytest.approx(slope, rel=1e-6, abs=1e-12)
    for z in (120.0, 1e4):  # beyond scipy's rice: z + 1/(2z) + 1/(8z^3)
        assert T.rice_excess(z) == pytest.approx(z + 1 / (2 * z) + 1 / (8 * z**3) - math.sqrt(math.pi / 2), rel=1e-12)
    for a in (0.0, 0.5, 3.0, 5.0, 6.5, 7.9, 8.0, 12.0, 40.0, 300.0):
        for d in (-8.0, -3.0, -0.5, 0.0, 0.7, 2.0, 5.0, 7.4, 7.6):
            b = a + d
            want = stats.ncx2.sf(b * b, 2, a * a) if b > 0 else 1.0
            assert T.q1_model(a, b) == pytest.approx(want, abs=1e-12), (a, b)


# --- burst prediction -----------------------------------------------------------------------


S_OF = {name: 1e6 / (2 * p.size) for name, p in PREAMBLES.items()}

BURSTS = [
    # preamble, reps, doppler_uncertainty in native half-spans S (0: one
    # tile's own span), C/N0, pfa
    ("m31", 4, 4.6, 61.0, 1e-6),      # 5 tiles
    ("m31", 1, 6.6, 66.0, 1e-3),      # 7 tiles, bursts of one period: only part epochs
    ("qpsk48", 3, 4.6, 57.0, 1e-3),   # the preamble whose warning was spurious
    ("qpsk48", 2, 6.6, 60.0, 1e-6),
    ("zc61", 4, 4.6, 57.0, 1e-6),     # a ridge: every tile holds the emitter's cells
    ("zc37r3", 3, 8.6, 59.0, 1e-4),   # 9 tiles: the far tiles by strata
    ("chirp40", 3, 2.6, 58.0, 1e-3),  # even length, 3 tiles
    ("qpsk700", 2, 4.6, 46.0, 1e-3),  # a longer preamble: a coarser grid
    ("m31", 4, 0.0, 56.0, 1e-6),      # one tile, depth from the sizer
    ("qpsk48", 2, 0.0, 58.0, 1e-6),
    ("zc61", 4, 0.0, 52.0, 1e-3),
    ("m63", 8, 0.4, 48.0, 1e-3),      # one tile narrower than its span: masked rows
    ("qpsk64", 5, 0.0, 48.0, 1e-2),
]


@pytest.mark.parametrize("name, reps, Umul, cn0, pfa", BURSTS)
def test_burst_prediction_matches_a_second_implementation(name, reps, Umul, cn0, pfa):
    p = PREAMBLES[name]
    U = Umul * S_OF[name]
    b = quiet(BurstAcquisition, p, reps=reps, fs=1e6, cn0_dbhz=cn0, doppler_uncertainty=U, pfa=pfa)
    D, Tn = depth_of(b), tiles_of(b)
    pw, pb = dm.design_predict(p, D, Tn, reps, 1e6, cn0, U, pfa)
    assert b.pd_predicted == pytest.approx(pw, abs=1e-10)
    assert b.pd_burst == pytest.approx(pb, abs=1e-10)
    # The case is one where the prediction matters.
    assert 0.05 < b.pd_burst < 0.999


# --- the burst sizer --------------------------------------------------------------------------


def burst_engine(p, reps, cn0, U, pfa, pd, mode=0):
    return T.acq_new_burst(p, reps, 1e6, cn0, U, pfa, pd, mode, 0.0)


@pytest.mark.parametrize("name, reps, cn0, pfa, pd, branch", [
    ("m31", 6, 58.0, 1e-3, 0.9, "first"),        # the first depth meeting pd
    ("zc61", 6, 55.0, 1e-3, 0.9, "first"),
    ("zc61", 5, 52.0, 0.05, 0.999, "best"),      # none meets pd: the best pdb - F, at least pfa
    ("m31", 3, 50.0, 0.2, 0.99, "best"),         # F weighs (a large pfa): 0.32 - 0.025 at depth 1
    ("m31", 3, 44.0, 0.2, 0.99, "deepest"),      # the best score, 0.11 - 0.025, falls short of pfa
    ("m31", 6, 30.0, 1e-3, 0.9, "deepest"),      # no signal to speak of
    # The noise-only term decides: the best pdb is at depth 1 (0.601 against
    # 0.583), the best pdb - F at depth 2; the best pdb, 0.207, reaches pfa
    # where the best pdb - F, 0.182, does not.
    ("m31", 3, 53.0, 0.2, 0.999, "best-F"),
    ("m31", 3, 48.0, 0.2, 0.999, "deepest-F"),
])
def test_burst_sizer_matches_a_second_implementation(name, reps, cn0, pfa, pd, branch):
    # Before: only the lossless point checked the prediction, so the
    # alignment average at q/8, a dropped sidelobe term or another noise-only
    # probability in the fallback moved pd_burst by 0.003 and no test saw it.
    p = PREAMBLES[name]
    e = burst_engine(p, reps, cn0, 0.0, pfa, pd)
    info = T.acq_info(e)
    shape = {"sidelobe_sum": info["sidelobe_sum"], "sidelobe_sq_sum": info["sidelobe_sq_sum"]}
    evals, resp = [], None
    for D in dm.sizer_depths(reps):
        pdb, F, resp = dm.sizer_eval(p, reps, 1e6, cn0, 0.0, pfa, D, reps, shape, resp)
        epdb, eF = T.burst_depth_eval(e, D, reps)
        assert epdb == pytest.approx(pdb, abs=1e-10), D
        assert eF == pytest.approx(F, rel=1e-9, abs=1e-15), D
        evals.append((D, pdb, F))
    want = dm.sizer_choice(evals, pd, pfa, reps)
    assert info["D"] == want
    met = [D for D, pdb, F in evals if pdb >= pd]
    if branch == "first":
        assert met and want == met[0] and want > 1
    else:
        assert not met
        best = max(evals, key=lambda x: x[1] - x[2])
        assert (best[1] - best[2] >= pfa) == branch.startswith("best")
        assert want == (best[0] if branch.startswith("best") else reps)
        if branch.endswith("-F"):
            # Without F the choice would differ.
            top = max(evals, key=lambda x: x[1])
            assert want != (top[0] if top[1] >= pfa else reps)


# --- continuous engines and the other statistics: the closed forms --------------------------


C127, C511 = mseq(7), mseq(9)
GOLD_LIKE = np.random.default_rng(3).integers(0, 2, 255).astype(np.uint8)  # a code with large sidelobes


@pytest.mark.parametrize("code, spc, cn0, U, pin, mode", [
    (C127, 2, 52.0, 0.0, 1, "mean"),      # one look against the mean: sidelobes, the emitter's spread
    (GOLD_LIKE, 1, 50.0, 0.0, 1, "mean"),
    (GOLD_LIKE, 1, 44.0, 0.0, 4, "mean"),  # several looks
    (C511, 2, 41.0, 500.0, None, "mean"),  # half the native span: rotation and masked rows
    (C127, 2, 90.0, 0.0, 1, "min"),        # the minimum reference
    (C127, 2, 56.0, 0.0, 4, "min"),
])
def test_continuous_prediction_matches_the_closed_forms(code, spc, cn0, U, pin, mode):
    e = T.acq_new(code, spc, 1e6, 1000.0, cn0, U, 1e-3, 0.9, {"mean": 0, "min": 2}[mode], 1, 0.0)
    if pin:
        assert T.acq_call(e, "configure", 1, pin) == 0
    info = T.acq_info(e)
    D, M, u, N = info["D"], info["M"], info["u"], info["N"]
    assert info["T"] == 1
    c = min(dm.span_fraction(U, 1e6 / (2 * code.size)), info["search_rows"] / D) / 2
    eta = dm.eta_nc(info["pfa_cell"], M)
    gate = info["threshold"] if M < 2 else info["eta_nc"]
    a = math.sqrt(10 ** (cn0 / 10) / (spc * 1e6))
    want = dm.closed_predict(a, D, c, info, D * N, eta, M, u, 0, info["cells"] if mode == "mean" else 0.0,
                             mode, gate, info["cells"])
    assert info["pd_predicted"] == pytest.approx(want, abs=1e-9)
    assert 0.02 < info["pd_predicted"] < 0.99


def test_min_reference_one_look_law():
    # E_w[Q_1(nu, b sqrt(w))], w ~ Exp(1): the Poisson-mixture sum the
    # second implementation uses against plain quadrature over w.
    for nu2, b2 in ((0.0, 5.0), (30.0, 4.0), (200.0, 60.0), (2e3, 1e3), (50.0, 6e4)):
        n, gate, n_ref = 1.0, math.sqrt(b2 / 2), 1.0
        want = integrate.quad(lambda w: stats.ncx2.sf(b2 * w, 2, nu2) * math.exp(-w), 0, np.inf,
                              points=None, limit=400, epsabs=1e-14)[0] if b2 < 1e4 else None
        got = dm.min_point_pd(math.sqrt(nu2 / 2), n, 1, gate, n_ref)
        assert got == pytest.approx(1 - b2 / (b2 + 2) * math.exp(-nu2 / (b2 + 2)), rel=1e-10, abs=1e-15)
        if want is not None:
            assert got == pytest.approx(want, rel=1e-7, abs=1e-12)


@pytest.mark.parametrize("reps, cn0", [(3, 85.0)])
def test_min_reference_burst_prediction_matches(reps, cn0):
    # One look against the minimum, through the burst alignment.
    p = M31
    e = burst_engine(p, reps, cn0, 0.0, 1e-3, 0.9, 2)
    info = T.acq_info(e)
    D, N, u = info["D"], info["N"], info["u"]
    a = math.sqrt(10 ** (cn0 / 10) / 1e6)
    kw = dict(mode="min", gate=info["threshold"], n_ref=info["cells"])
    c = 0.5
    pw = dm.closed_predict(a, D, c, info, D * N, 0.0, 1, u, 0, 0.0, **kw)
    pb = dm.closed_predict(a, D, c, info, D * N, 0.0, 1, u, reps, 0.0, **kw)
    assert info["pd_predicted"] == pytest.approx(pw, abs=1e-9)
    assert info["pd_burst"] == pytest.approx(pb, abs=1e-9)
    assert 0.02 < info["pd_burst"] < 0.99


def min_gate_exact(M, n, pc):
    """The t with E_G[1 - (1 - (2MG/t^2)^M / M!)^n] = pc, G ~ Gamma(M), by
    mpmath quadrature and root finding."""
    mpmath.mp.dps = 40

    def pfa(t):
        t2 = mpmath.mpf(t) ** 2

        def f(g):
            q = min(mpmath.mpf(1), (2 * M * g / t2) ** M / mpmath.factorial(M))
            return mpmath.exp((M - 1) * mpmath.log(g) - g - mpmath.loggamma(M)) * (1 - (1 - q) ** n)
        return mpmath.quad(f, [0, M, 2 * M, 4 * M, 8 * M + 50, mpmath.inf])

    guess = math.exp((math.log(n) + M * math.log(2 * M) + math.lgamma(2 * M) - math.lgamma(M) - math.lgamma(M + 1)
                      - math.log(pc)) / (2 * M))
    return float(mpmath.findroot(lambda t: mpmath.log(pfa(t)) - mpmath.log(pc), guess))


@pytest.mark.parametrize("M", [2, 4, 16, 64])
def test_min_reference_gate_of_several_looks(M):
    # Before: 80 bisections of a 1024-node Simpson sum (and a construction of
    # up to seconds); the gate is the same and equals the exact law's root.
    a = quiet(Acquisition, C127, spc=2, cn0_dbhz=50.0, noise_mode="min")
    a.configure_search_raw(doppler_bins=1, n_noncoh=M)
    n = a.code_bins * a.surface_rows
    assert a.eta_nc == pytest.approx(min_gate_exact(M, n, a.pfa_cell), rel=2e-7)
