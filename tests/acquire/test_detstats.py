"""Detection statistics against SciPy's special functions and distributions
and against the known values of the design."""

import math
import threading

import numpy as np
import pytest
from scipy import special, stats

from zelkor import _acquire_tests as t


# --- incomplete gamma -----------------------------------------------------

@pytest.mark.parametrize("s", [1, 2, 3, 7, 30, 100, 1000])
@pytest.mark.parametrize("xf", [0.01, 0.3, 0.9, 1.0, 1.1, 2.0, 5.0])
def test_gamma_q_matches_gammaincc(s, xf):
    x = xf * (s + 1)           # both sides of the series / fraction switch at s + 1
    want = special.gammaincc(s, x)
    if want < 1e-280:          # deep tail: both are (next to) zero
        assert 0.0 <= t.gamma_q(s, x) < 1e-270
    else:
        assert t.gamma_q(s, x) == pytest.approx(want, rel=1e-12, abs=0)


@pytest.mark.parametrize("s, x, want", [
    (2, 3.0, 4 * math.exp(-3)),      # continued fraction
    (3, 1.0, 2.5 * math.exp(-1)),    # series
])
def test_gamma_q_closed_forms(s, x, want):
    assert t.gamma_q(s, x) == pytest.approx(want, rel=1e-15, abs=0)


@pytest.mark.parametrize("x", [0.0, -1.0, -1e300])
def test_gamma_q_nonpositive_x_is_one(x):
    assert t.gamma_q(5, x) == 1.0


# --- Marcum Q ---------------------------------------------------------------

@pytest.mark.parametrize("M", [1, 2, 4, 16, 100, 1000])
@pytest.mark.parametrize("a", [0.3, 1.0, 3.0, 10.0, 40.0])
def test_marcum_q_matches_ncx2_sf(M, a):
    # Thresholds from the body of the distribution into its upper tail.
    centre = math.sqrt(2 * M + a * a)
    checked = 0
    for b in (0.6 * centre, 0.9 * centre, centre, 1.1 * centre, 1.3 * centre):
        want = stats.ncx2.sf(b * b, 2 * M, a * a)
        if not 1e-200 < want < 1 - 1e-13:
            continue
        if want > 1e-20:
            rel = 1e-11
        elif M + a * a / 2 <= 1000:
            rel = 2e-9            # deep tail: both sides lose a few digits
        else:
            # gamma orders M + k near 2000: the fixed 300-step limits of the
            # incomplete gamma show (about 1 % at 1e-95)
            rel = 5e-2
        assert t.marcum_q(M, a, b) == pytest.approx(want, rel=rel, abs=0), b
        checked += 1
    assert checked >= 2


@pytest.mark.parametrize("M", [1, 3, 50, 1000])
@pytest.mark.parametrize("bf", [0.3, 1.0, 1.7])
def test_marcum_q_without_signal_is_chi2_sf(M, bf):
    b = bf * math.sqrt(2 * M)
    want = stats.chi2.sf(b * b, 2 * M)
    assert t.marcum_q(M, 0.0, b) == pytest.approx(want, rel=1e-12, abs=0)
    assert t.marcum_q(M, 0.0, b) == pytest.approx(special.gammaincc(M, b * b / 2), rel=1e-12, abs=0)


@pytest.mark.parametrize("a, b", [(0.5, 0.2), (1.5, 2.0), (2.0, 4.0), (6.0, 5.0)])
def test_marcum_q1_is_the_rician_tail(a, b):
    assert t.marcum_q(1, a, b) == pytest.approx(stats.rice.sf(b, a), rel=1e-12, abs=0)


def test_marcum_q_known_values():
    assert t.marcum_q(1, 1.5, 2.0) == pytest.approx(0.42367928047800074, rel=1e-15, abs=0)
    for b in (0.1, 1.0, 3.0):
        assert t.marcum_q(1, 0.0, b) == pytest.approx(math.exp(-b * b / 2), rel=1e-15, abs=0)
    for a in (0.0, 1.0, 100.0):
        assert t.marcum_q(3, a, 0.0) == 1.0
        assert t.marcum_q(3, a, -2.0) == 1.0
    # far above the threshold the Gaussian shortcut gives exactly 1
    assert t.marcum_q(1, 50.0, 5.0) == 1.0


def test_lgamma_global_sign_is_never_written():
    # lgamma() stores its sign in a process-wide variable (a data race);
    # the statistics must leave it alone so they are safe from any thread.
    for args in [(1, 0.0, 2.0), (2, 3.0, 2.0), (4, 1.5, 9.0), (700, 20.0, 40.0)]:
        assert t.signgam_after(*args) == 12345


# --- thresholds and detection probabilities ---------------------------------

def test_eta_known_value_and_refusals():
    assert t.eta(1e-3) == 3.7169221888498383
    for pfa in (0.0, 1.0, -0.5, 2.0, float("nan")):
        assert math.isnan(t.eta(pfa))


@pytest.mark.parametrize("M", [2, 4, 10, 64, 256, 1000])
@pytest.mark.parametrize("pfa", [1e-1, 1e-3, 1e-7])
def test_eta_nc_matches_gammainccinv(M, pfa):
    want = math.sqrt(2 * special.gammainccinv(M, pfa))
    assert t.eta_nc(pfa, M) == pytest.approx(want, rel=1e-12, abs=0)


def test_eta_nc_known_values():
    e = t.eta_nc(1e-3, 4)
    assert e == pytest.approx(5.111211359196188, rel=1e-15, abs=0)
    assert t.marcum_q(4, 0.0, e) == pytest.approx(1e-3, abs=1e-15)
    for pfa in (1e-1, 1e-3, 1e-9):
        assert t.eta_nc(pfa, 1) == t.eta(pfa)
        assert t.eta_nc(pfa, 0) == t.eta(pfa)
    for pfa in (0.0, 1.0, float("nan")):
        assert math.isnan(t.eta_nc(pfa, 4))


@pytest.mark.parametrize("a, n", [(0.1, 80), (0.02, 1000), (0.5, 10)])
def test_pd_coh_and_noncoh_match_ncx2(a, n):
    eta = t.eta(1e-3)
    assert t.pd_coh(a, n, eta) == pytest.approx(stats.ncx2.sf(eta ** 2, 2, 2 * n * a * a), rel=1e-11, abs=0)
    for M in (1, 5, 40):
        e = t.eta_nc(1e-3, M)
        want = stats.ncx2.sf(e ** 2, 2 * M, 2 * M * n * a * a)
        assert t.pd_noncoh(a, n, M, e) == pytest.approx(want, rel=1e-11, abs=0)


def test_n_noncoh_known_values():
    assert t.n_noncoh(2.0, 80, 0.9, 1e-3, 100000) == 1
    assert t.n_noncoh(0.05, 80, 0.9, 1e-3, 100000) == 557


@pytest.mark.parametrize("a, n, pd, pfa", [
    (0.05, 80, 0.9, 1e-3), (0.1, 64, 0.5, 1e-2), (0.03, 200, 0.99, 1e-4), (0.2, 16, 0.8, 1e-6),
])
def test_n_noncoh_is_the_smallest_look_count(a, n, pd, pfa):
    M = t.n_noncoh(a, n, pd, pfa, 100000)

    def pd_of(m):  # independent: SciPy's chi-square quantile and ncx2 tail
        eta2 = stats.chi2.isf(pfa, 2 * m)
        return stats.ncx2.sf(eta2, 2 * m, 2 * m * n * a * a)

    assert M >= 1
    assert pd_of(M) >= pd * (1 - 1e-9)
    if M > 1:
        assert pd_of(M - 1) < pd


@pytest.mark.parametrize("pd, pfa, cap", [
    (1.0, 1e-3, 100), (0.0, 1e-3, 100), (0.9, 0.0, 100), (0.9, 1.0, 100),
    (float("nan"), 1e-3, 100), (0.9, float("nan"), 100),
    (0.9, 1e-3, 0), (0.9, 1e-3, -5),
])
def test_n_noncoh_refusals(pd, pfa, cap):
    assert t.n_noncoh(0.5, 80, pd, pfa, cap) == -1


def test_n_noncoh_falls_short_of_the_cap():
    # 0.05 at n = 80 needs 557 looks: a cap of 500 is not enough
    assert t.n_noncoh(0.05, 80, 0.9, 1e-3, 500) == -1
    assert t.n_noncoh(0.05, 80, 0.9, 1e-3, 557) == 557
    assert t.n_noncoh(2.0, 80, 0.9, 1e-3, 1) == 1


def test_statistics_agree_across_threads():
    cases = [(0.05, 80, 0.9, 1e-3), (0.1, 64, 0.5, 1e-2), (0.03, 200, 0.99, 1e-4)] * 2
    want = [t.n_noncoh(*c, 100000) for c in cases]
    got = [None] * len(cases)

    def run(i):
        got[i] = t.n_noncoh(*cases[i], 100000)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(cases))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert got == want
