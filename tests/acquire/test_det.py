"""Correlation detector (det_t) through the test-only surface: correlation
and noise references against NumPy, streaming splits and the "DET1" blob."""

import struct

import numpy as np
import pytest

from _lane_models import ref_order_f32
from _signals import cnoise
from zelkor import _acquire_tests as t

MEAN, MEDIAN, MIN, MAX = 0, 1, 2, 3


def np_corr(x, tmpl):
    """y[k] = sum_m x[(m + k) mod n] conj(t[m])."""
    return np.fft.ifft(np.fft.fft(x) * np.conj(np.fft.fft(tmpl)))


def delta(n):
    d = np.zeros(n, np.complex64)
    d[0] = 1
    return d


# --- creation -----------------------------------------------------------------

@pytest.mark.parametrize("n, cap", [(1, 512), (100, 512), (512, 512), (513, 1024), (600, 1024), (5000, 8192)])
def test_ring_capacity(n, cap):
    d = t.det_new(np.ones(n, np.complex64), 1, 0, n - 1, MEAN, 0.0)
    info = t.det_info(d)
    assert info["ring_capacity"] == cap
    assert info["ring_storage"] >= 8192                  # 64 KiB of samples at least
    assert len(t.det_get_state(d)) == 8 * n + 24 + 8 * cap + 48


@pytest.mark.parametrize("n, lo, hi, want", [(5, 7, 2, (2, 4)), (5, 3, 1, (1, 3)), (8, 0, 100, (0, 7)),
                                             (8, 9, 9, (7, 7))])
def test_noise_range_is_clamped_and_ordered(n, lo, hi, want):
    info = t.det_info(t.det_new(np.ones(n, np.complex64), 1, lo, hi, MEAN, 0.0))
    assert (info["lo"], info["hi"]) == want


@pytest.mark.parametrize("tmpl, blocks, mode", [
    (np.zeros(0, np.complex64), 1, MEAN),    # n = 0
    (np.ones(8, np.complex64), 0, MEAN),     # no block to integrate
    (np.ones(8, np.complex64), 1, 4),        # unknown noise mode
])
def test_refused_creation(tmpl, blocks, mode):
    assert t.det_new(tmpl, blocks, 0, 7, mode, 0.0) is None


# --- one block ------------------------------------------------------------------

@pytest.mark.parametrize("n", [16, 100, 256, 1000])
def test_correlation_peak_and_noise_against_numpy(n):
    rng = np.random.default_rng(n)
    tmpl = cnoise(rng, n)
    x = (np.roll(tmpl, 7) + 0.3 * cnoise(rng, n)).astype(np.complex64)
    lo, hi = n // 8, n - 3
    for mode in (MEAN, MEDIAN, MIN, MAX):
        d = t.det_new(tmpl, 1, lo, hi, mode, 0.0)
        hits = t.det_push(d, x, 4)
        c = t.det_correlation(d)
        np.testing.assert_allclose(c, np_corr(x, tmpl), rtol=0, atol=2e-5 * np.abs(c).max())
        mag = t.det_magnitudes(d)
        np.testing.assert_array_equal(mag, np.hypot(c.real, c.imag).astype(np.float32))
        info = t.det_info(d)
        assert info["peak_bin"] == 7 == int(np.argmax(mag))
        assert info["peak"] == mag.max()
        m = mag[lo:hi + 1]
        want = {
            MEAN: ref_order_f32(0.0, m, 8) / np.float32(len(m)),
            MEDIAN: np.sort(m)[len(m) // 2],
            MIN: m.min(),
            MAX: m.max(),
        }[mode]
        assert info["noise"] == np.float32(want)
        assert info["ratio"] == np.float32(info["peak"]) / np.float32(info["noise"])
        assert hits == [(7, info["peak"], info["noise"], info["ratio"])]


def test_mean_noise_uses_lane_order_a():
    # Values whose float32 sum depends on the order: lane order A differs
    # from a plain left-to-right sum here.
    n = 64
    vals = np.float32([1e8 if i % 9 == 0 else 1.0 + i * 1e-3 for i in range(n)])
    d = t.det_new(delta(n), 1, 0, n - 1, MEAN, 0.0)
    t.det_push(d, vals.astype(np.complex64), 1)
    mag = t.det_magnitudes(d)
    lane = ref_order_f32(0.0, mag, 8) / np.float32(n)
    seq = np.float32(0)
    for v in mag:
        seq = np.float32(seq + v)
    assert t.det_info(d)["noise"] == lane
    assert lane != seq / np.float32(n)


@pytest.mark.parametrize("n, lo, hi", [(5, 0, 4), (8, 0, 7), (64, 3, 50), (100, 0, 99), (257, 10, 256)])
def test_mean_noise_matches_lane_order_a_from_its_definition(n, lo, hi):
    rng = np.random.default_rng(n)
    vals = (rng.random(n) * np.where(rng.random(n) < 0.1, 1e7, 1.0)).astype(np.float32)
    d = t.det_new(delta(n), 1, lo, hi, MEAN, 0.0)
    t.det_push(d, vals.astype(np.complex64), 1)
    m = t.det_magnitudes(d)[lo:hi + 1]
    # order A with every lane from 0: lanes from 8 values on, a plain sum below
    assert t.det_info(d)["noise"] == ref_order_f32(0.0, m, 8) / np.float32(len(m))


@pytest.mark.parametrize("vals, want", [([4, 1, 3, 2], 3.0), ([5, 1, 3], 3.0), ([2, 2, 7, 1, 9], 2.0)])
def test_median_is_the_upper_middle(vals, want):
    n = len(vals)
    d = t.det_new(delta(n), 1, 0, n - 1, MEDIAN, 0.0)
    t.det_push(d, np.array(vals, np.complex64), 1)
    mag = t.det_magnitudes(d)                       # the input, up to FFT rounding
    np.testing.assert_allclose(mag, np.float32(vals), rtol=1e-6, atol=1e-6)
    assert t.det_info(d)["noise"] == np.sort(mag)[n // 2]
    assert t.det_info(d)["noise"] == pytest.approx(want, rel=1e-6, abs=0)


def test_first_lag_of_equal_peaks_wins():
    d = t.det_new(delta(8), 1, 0, 7, MEAN, 0.0)
    t.det_push(d, np.array([1, 5, 2, 5, 0, 5, 1, 1], np.complex64), 1)
    assert t.det_info(d)["peak_bin"] == 1


def test_threshold_rule():
    n = 8
    x = np.array([1, 1, 1, 1, 2.9, 1, 1, 1], np.complex64)     # peak 2.9, median 1
    for thr, hits in [(0.0, 1), (3.0, 0), (2.8, 1), (float("nan"), 0), (-1.0, 1)]:
        d = t.det_new(delta(n), 1, 0, n - 1, MEDIAN, thr)
        got = t.det_push(d, x, 1)
        assert len(got) == hits, thr
        info = t.det_info(d)
        assert info["ratio"] == pytest.approx(2.9, rel=1e-6, abs=0) and info["produced"] == 1   # held, hit or not
        if hits:
            assert got[0][3] == info["ratio"]
    # a ratio equal to the threshold is no hit
    d = t.det_new(delta(n), 1, 0, n - 1, MEDIAN, 0.0)
    t.det_push(d, x, 1)
    t.det_set_threshold(d, t.det_info(d)["ratio"])
    assert t.det_push(d, x, 1) == []


def test_zero_noise_gives_ratio_zero():
    d = t.det_new(delta(8), 1, 0, 7, MEDIAN, 0.5)
    assert t.det_push(d, np.array([3, 0, 0, 0, 0, 0, 0, 0], np.complex64), 1) == []
    info = t.det_info(d)
    assert info["noise"] == 0.0 and info["ratio"] == 0.0 and info["peak"] == 3.0
    t.det_set_threshold(d, 0.0)
    assert t.det_push(d, np.array([3, 0, 0, 0, 0, 0, 0, 0], np.complex64), 1) == [(0, 3.0, 0.0, 0.0)]


def test_nan_input_never_hits_above_zero_threshold():
    x = np.full(16, np.nan, np.complex64)
    for mode in (MEAN, MEDIAN, MIN, MAX):
        d = t.det_new(delta(16), 1, 0, 15, mode, 3.0)
        assert t.det_push(d, x, 1) == []
        assert t.det_info(d)["ratio"] == 0.0


# --- streaming -----------------------------------------------------------------------

def test_blocks_are_taken_whole_from_the_ring():
    rng = np.random.default_rng(1)
    n = 100
    d = t.det_new(cnoise(rng, n), 1, 0, n - 1, MEAN, 0.0)
    assert len(t.det_push(d, cnoise(rng, 150), 8)) == 1
    assert t.det_info(d)["fill"] == 50
    assert len(t.det_push(d, cnoise(rng, 50), 8)) == 1
    assert t.det_info(d)["fill"] == 0


def test_integration_over_several_blocks():
    rng = np.random.default_rng(2)
    n = 64
    tmpl = cnoise(rng, n)
    x = cnoise(rng, 3 * n)
    d = t.det_new(tmpl, 3, 0, n - 1, MEAN, 0.0)
    assert t.det_push(d, x[:2 * n], 8) == [] and t.det_info(d)["produced"] == 0
    assert len(t.det_push(d, x[2 * n:], 8)) == 1
    want = sum(np_corr(x[k * n:(k + 1) * n], tmpl) for k in range(3))
    c = t.det_correlation(d)
    np.testing.assert_allclose(c, want, rtol=0, atol=3e-5 * np.abs(want).max())


def test_hit_capacity_stops_the_call():
    rng = np.random.default_rng(3)
    n = 100
    d = t.det_new(cnoise(rng, n), 1, 0, n - 1, MEAN, 0.0)
    assert len(t.det_push(d, cnoise(rng, 3 * n), 1)) == 1
    assert t.det_info(d)["fill"] == 2 * n          # taken, not yet correlated
    assert t.det_info(d)["dropped"] == 0
    assert t.det_push(d, cnoise(rng, 10), 0) == []  # no hit slot: nothing is taken
    assert t.det_info(d)["fill"] == 2 * n
    assert t.det_push(d, np.zeros(0, np.complex64), 8) == []   # no input: nothing runs
    assert len(t.det_push(d, cnoise(rng, 1), 8)) == 2         # the held blocks run
    assert t.det_info(d)["fill"] == 1


def test_input_beyond_the_ring_is_streamed_in_pieces():
    rng = np.random.default_rng(4)
    n = 100                                        # ring of 512
    tmpl = cnoise(rng, n)
    x = cnoise(rng, 20 * n + 37)
    d = t.det_new(tmpl, 1, 0, n - 1, MEDIAN, 0.0)
    hits = t.det_push(d, x, 100)
    assert len(hits) == 20 and t.det_info(d)["fill"] == 37 and t.det_info(d)["dropped"] == 0


def _run(tmpl, x, cuts, mode=MEDIAN, blocks=2, thr=0.0):
    d = t.det_new(tmpl, blocks, 3, len(tmpl) - 5, mode, thr)
    hits = []
    for a, b in zip([0] + cuts, cuts + [len(x)]):
        hits += t.det_push(d, x[a:b], 1000)
    return d, hits


@pytest.mark.parametrize("mode", [MEAN, MEDIAN, MIN, MAX])
def test_split_pushes_and_restore_equal_one_push(mode):
    rng = np.random.default_rng(5 + mode)
    n = 96
    tmpl = cnoise(rng, n)
    x = cnoise(rng, 17 * n + 41)
    d1, h1 = _run(tmpl, x, [], mode)
    cuts = sorted(rng.choice(np.arange(1, len(x)), 12, replace=False).tolist())
    d2, h2 = _run(tmpl, x, cuts, mode)
    assert h1 == h2 and len(h1) == 8
    assert t.det_get_state(d1) == t.det_get_state(d2)
    np.testing.assert_array_equal(t.det_correlation(d1), t.det_correlation(d2))
    # save mid-stream (odd fill, integration half done), restore into a fresh object
    mid = 5 * n + 13
    da, ha = _run(tmpl, x[:mid], [], mode)
    fresh = t.det_new(tmpl, 2, 3, n - 5, mode, 0.0)
    assert t.det_set_state(fresh, t.det_get_state(da)) == 0
    assert t.det_get_state(fresh) == t.det_get_state(da)
    hb = t.det_push(fresh, x[mid:], 1000)
    assert ha + hb == h1
    assert t.det_get_state(fresh) == t.det_get_state(d1)


def test_reset_keeps_the_last_peak():
    rng = np.random.default_rng(6)
    n = 32
    d = t.det_new(cnoise(rng, n), 1, 0, n - 1, MEAN, 0.0)
    t.det_push(d, cnoise(rng, n + 5), 4)
    before = t.det_info(d)
    t.det_reset(d)
    after = t.det_info(d)
    assert after["produced"] == 0 and after["fill"] == 0
    assert (after["peak_bin"], after["peak"], after["noise"], after["ratio"]) == \
           (before["peak_bin"], before["peak"], before["noise"], before["ratio"])


# --- DET1 blob -----------------------------------------------------------------------------

def test_det1_layout():
    rng = np.random.default_rng(7)
    n = 100
    tmpl = cnoise(rng, n)
    x = cnoise(rng, 2 * n + 30)
    d = t.det_new(tmpl, 3, 0, n - 1, MEAN, 0.0)
    t.det_push(d, x, 8)
    blob = t.det_get_state(d)
    N, C = 8 * n + 24, 512
    assert len(blob) == N + 8 * C + 48
    assert blob[:16] == b"DET1" + struct.pack("<HHII", 1, 1, N + 8 * C + 48, 0)
    assert blob[16:20] == b"CORR" and struct.unpack_from("<Q", blob, 32)[0] == 2   # two blocks integrated
    F = struct.unpack_from("<Q", blob, 16 + N)[0]
    assert F == 30
    buffered = np.frombuffer(blob, np.complex64, C, 24 + N)
    np.testing.assert_array_equal(buffered[:F], x[2 * n:])
    assert not buffered[F:].any()
    tail = struct.unpack_from("<Qfffi", blob, 24 + N + 8 * C)
    assert tail[4] == 0                             # nothing produced yet (3 blocks needed)


def _two_detectors():
    rng = np.random.default_rng(8)
    n = 64
    tmpl = cnoise(rng, n)
    a = t.det_new(tmpl, 2, 0, n - 1, MEAN, 0.0)
    b = t.det_new(tmpl, 2, 0, n - 1, MEAN, 0.0)
    t.det_push(a, cnoise(rng, 3 * n + 9), 8)       # counter 1, fill 9
    t.det_push(b, cnoise(rng, 4 * n + 20), 8)      # counter 0, fill 20
    return a, b, n


def test_det1_restores_its_correlator_only_after_checking_its_fill():
    a, b, n = _two_detectors()
    blob = bytearray(t.det_get_state(a))
    N, C = 8 * n + 24, 512
    struct.pack_into("<Q", blob, 16 + N, C + 1)    # fill above the capacity
    before = t.det_get_state(b)
    assert t.det_set_state(b, bytes(blob)) == -4
    assert t.det_get_state(b) == before             # the correlator part untouched too


@pytest.mark.parametrize("where, value", [
    (0, b"DETX"), (4, struct.pack("<H", 2)), (6, b"\x00"), (8, struct.pack("<I", 7)),   # own header
    (16, b"CORX"), (24, struct.pack("<I", 9)),                                           # nested header
    (32, struct.pack("<Q", 2)),                                                          # counter >= blocks
])
def test_det1_refusals_change_nothing(where, value):
    a, b, n = _two_detectors()
    blob = bytearray(t.det_get_state(a))
    blob[where:where + len(value)] = value
    before = t.det_get_state(b)
    assert t.det_set_state(b, bytes(blob)) == -4
    assert t.det_get_state(b) == before


def test_det1_fill_equal_to_capacity_is_accepted():
    a, b, n = _two_detectors()
    N, C = 8 * n + 24, 512
    blob = bytearray(t.det_get_state(a))
    struct.pack_into("<Q", blob, 16 + N, C)
    assert t.det_set_state(b, bytes(blob)) == 0
    assert t.det_info(b)["fill"] == C


# --- the two inner kernels ------------------------------------------------------------------

def test_magnitudes_equal_the_library_hypot():
    rng = np.random.default_rng(20)
    parts = np.concatenate([
        rng.standard_normal(20000).astype(np.float32),
        (rng.standard_normal(2000) * 1e30).astype(np.float32),
        (rng.standard_normal(2000) * 1e-40).astype(np.float32),        # subnormals
        np.float32([0.0, -0.0, np.inf, -np.inf, np.nan, 3.4e38, -3.4e38, 1e-45, 1.0, -1.0]),
    ])
    re = np.resize(parts, 30000)
    im = np.resize(np.roll(parts, 777), 30000)
    c = np.empty(len(re), np.complex64)
    c.real, c.imag = re, im                          # exact parts, NaN and inf included
    got = t.magnitudes(c)
    want = np.hypot(re, im)                          # the C library's float hypot
    np.testing.assert_array_equal(got, want)
    assert got[np.isinf(re) & np.isnan(im)].tolist() == [np.inf] * int((np.isinf(re) & np.isnan(im)).sum())


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 64, 1000, 4096])
def test_select_matches_a_sort_with_nans_last(n):
    rng = np.random.default_rng(n)
    kinds = [
        rng.random(n).astype(np.float32),
        rng.integers(0, 4, n).astype(np.float32),                       # many ties
        (rng.standard_normal(n) * 1e3).astype(np.float32),              # negatives
        np.where(rng.random(n) < 0.2, np.nan, rng.random(n)).astype(np.float32),
        np.resize(np.float32([np.inf, -np.inf, 0.0, 1e-45, 5.0]), n),
    ]
    for v in kinds:
        want = np.sort(v)                            # NumPy orders NaNs last too
        for k in sorted({0, n // 2, n - 1}):
            got = t.select(v, k)
            if np.isnan(want[k]):
                assert np.isnan(got)
            else:
                assert got == want[k]


def test_select_orders_negative_zero_below_positive_zero():
    assert t.select(np.float32([0.0, -0.0]), 0) == 0.0
    assert np.signbit(t.select(np.float32([0.0, -0.0]), 0))
    assert not np.signbit(t.select(np.float32([0.0, -0.0]), 1))
    assert np.isnan(t.select(np.float32([np.nan, np.nan, 1.0]), 1))
    assert t.select(np.float32([np.nan, np.nan, 1.0]), 0) == 1.0
