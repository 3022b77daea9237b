"""Window functions: symmetric windows (m = n - 1) against NumPy/SciPy, the
fixed float32 operation order bit for bit, and the Kaiser window for any
beta against the closed form I0(beta*sqrt(1-r^2)) / I0(beta)."""

import math

import numpy as np
import pytest
from scipy import signal, special

from zelkor import _acquire_tests as t

HANN, KAISER, BH = 0, 1, 2
TWO_PI = 6.283185307179586
LENGTHS = [2, 3, 4, 5, 8, 9, 31, 64, 80, 257, 1000, 4096]


# --- reference forms of the design, evaluated in Python floats -----------------

def hann_ref(n):
    m = float(n - 1)
    return np.array([np.float32(0.5) - np.float32(0.5) * np.float32(math.cos(TWO_PI * j / m))
                     for j in range(n)], dtype=np.float32)


def bh_ref(n):
    m = float(n - 1)
    out = []
    for j in range(n):
        th = TWO_PI * j / m
        out.append(-0.48829 * math.cos(th) + 0.35875 + 0.14128 * math.cos(th + th)
                   - 0.01168 * math.cos(3.0 * th))
    return np.array(out, dtype=np.float32)


def kaiser_ref(n, beta, max_terms=None):
    """The I0 series sum_k (x^k/k!)^2 stopped below 1e-15 of the sum; with
    max_terms, also stopped after that many terms (the former 40-term cap)."""
    def i0(x):
        term = total = 1.0
        k = 1
        while max_terms is None or k <= max_terms:
            q = x / k
            term = term * (q * q)
            total = total + term
            if term < 1e-15 * total:
                break
            k += 1
        return total
    h = float(np.float32(beta)) / 2.0
    m = float(n - 1)
    inv_d = 1.0 / i0(h)
    out = []
    for j in range(n):
        r = (j - m / 2.0) * (2.0 / m)
        out.append(i0(h * math.sqrt(max(0.0, 1.0 - r * r))) * inv_d)
    return np.array(out, dtype=np.float32)


def kaiser_closed_form(n, beta):
    """I0(beta sqrt(1 - r^2)) / I0(beta) through scipy's scaled i0e, valid for
    any beta (no overflow)."""
    beta = float(np.float32(beta))
    r = (np.arange(n) - (n - 1) / 2.0) * (2.0 / (n - 1))
    x = beta * np.sqrt(np.maximum(0.0, 1.0 - r * r))
    return special.i0e(x) / special.i0e(beta) * np.exp(x - beta)


# --- edge cases -----------------------------------------------------------------

@pytest.mark.parametrize("kind", [HANN, KAISER, BH])
def test_length_zero_writes_nothing_and_one_is_unity(kind):
    assert t.window(kind, 0, 5.0, 3).tolist() == [-7.0] * 3
    assert t.window(kind, 1, 5.0, 2).tolist() == [1.0, -7.0, -7.0]
    # exactly n values are written
    assert t.window(kind, 6, 5.0, 2)[6:].tolist() == [-7.0, -7.0]


def test_known_vectors():
    assert t.window(HANN, 5).tolist() == [0.0, 0.5, 1.0, 0.5, 0.0]
    np.testing.assert_array_equal(t.window(BH, 3), np.float32([6e-05, 1.0, 6e-05]))
    assert t.window(KAISER, 7, 0.0).tolist() == [1.0] * 7
    w = t.window(KAISER, 9, 8.6)
    assert w[4] == 1.0
    np.testing.assert_array_equal(w, w[::-1])


# --- the design's float32 operation order, bit for bit ------------------------------

@pytest.mark.parametrize("n", LENGTHS)
def test_hann_and_blackman_harris_follow_the_operation_order(n):
    np.testing.assert_array_equal(t.window(HANN, n), hann_ref(n))
    np.testing.assert_array_equal(t.window(BH, n), bh_ref(n))


@pytest.mark.parametrize("beta", [0.0, 0.5, 3.0, 8.6, 14.0, 25.0, 28.2])
@pytest.mark.parametrize("n", [2, 9, 80, 513])
def test_kaiser_small_beta_equals_the_forty_term_series(n, beta):
    # Up to beta 28.2 the series meets its tolerance inside 40 terms, so
    # summing to convergence gives the very values of the capped series.
    np.testing.assert_array_equal(t.window(KAISER, n, beta), kaiser_ref(n, beta, max_terms=40))


@pytest.mark.parametrize("n", [80, 513])
def test_kaiser_beta_40_differs_from_the_capped_series_by_at_most_one_ulp(n):
    got = t.window(KAISER, n, 40.0)
    capped = kaiser_ref(n, 40.0, max_terms=40)
    ulps = np.abs(got.view(np.int32).astype(np.int64) - capped.view(np.int32).astype(np.int64))
    assert ulps.max() <= 1


# --- independent references ----------------------------------------------------------

@pytest.mark.parametrize("n", LENGTHS)
def test_hann_matches_numpy_hanning(n):
    # np.hanning and scipy.signal.windows.hann(n, sym=True) are symmetric like
    # ours; scipy.signal.get_window("hann", n) is periodic and is not used.
    np.testing.assert_allclose(t.window(HANN, n), np.hanning(n), rtol=0, atol=3e-7)
    np.testing.assert_allclose(t.window(HANN, n), signal.windows.hann(n, sym=True), rtol=0, atol=3e-7)


@pytest.mark.parametrize("n", LENGTHS)
def test_blackman_harris_matches_scipy(n):
    # Same four coefficients as scipy's blackmanharris (not np.blackman).
    np.testing.assert_allclose(t.window(BH, n), signal.windows.blackmanharris(n, sym=True), rtol=0, atol=3e-7)


@pytest.mark.parametrize("beta", [0.0, 2.0, 8.6, 20.0, 40.0])
@pytest.mark.parametrize("n", LENGTHS)
def test_kaiser_matches_numpy_kaiser(n, beta):
    np.testing.assert_allclose(t.window(KAISER, n, beta), np.kaiser(n, beta), rtol=0, atol=3e-7)
    np.testing.assert_allclose(t.window(KAISER, n, beta), signal.windows.kaiser(n, beta, sym=True),
                               rtol=0, atol=3e-7)


@pytest.mark.parametrize("beta", [50.0, 60.0, 80.0, 120.0, 400.0, 699.0, 701.0, 1500.0, 1e5])
@pytest.mark.parametrize("n", [9, 64, 257])
def test_kaiser_series_runs_to_convergence_for_large_beta(n, beta):
    # A 40-term I0 series is off by 0.4 % at beta 60 and 74 % at beta 80; the
    # window must be the true Kaiser window for every beta.
    got = t.window(KAISER, n, beta).astype(np.float64)
    want = kaiser_closed_form(n, beta)
    assert np.all(np.isfinite(got))
    big = want > 1e-30
    np.testing.assert_allclose(got[big], want[big], rtol=2e-6)
    assert np.all(np.abs(got[~big]) <= 1e-29)
    if n % 2:
        assert got[n // 2] == 1.0
    if 60.0 <= beta <= 80.0:
        capped = kaiser_ref(n, beta, max_terms=40).astype(np.float64)
        assert np.max(np.abs(capped[big] / want[big] - 1)) > 1e-3   # the cap really was wrong here


def test_kaiser_negative_beta_is_the_positive_window():
    np.testing.assert_array_equal(t.window(KAISER, 33, -9.0), t.window(KAISER, 33, 9.0))


def test_kaiser_non_finite_beta_gives_nan():
    for beta in (float("nan"), float("inf")):
        assert np.all(np.isnan(t.window(KAISER, 8, beta)))
