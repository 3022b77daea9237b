"""The acquisition engine core through zelkor._acquire_tests: detection design
against closed forms, the burst create's reference shape, the worker pool,
the surface against NumPy, stream splitting, the dwell bookkeeping and the
allocation-free hop loop."""

import math
from pathlib import Path

import numpy as np
import pytest
import scipy.special

import _design_model as dm
from zelkor import _acquire_tests as T

from _acq_models import (cleared_reference, code_signal, fitted_cleared_reference, mseq, noise, one_tile_surface,
                         tiled_surface)
from _acq_stats import wilson
from _alloc_counter import counts_allocations, run_counted
from _signals import cnoise

MEAN, MEDIAN, MIN, MAX = range(4)


def new(code, spc=2, chip_rate=1e6, cn0=50.0, U=0.0, pfa=1e-3, pd=0.9, mode=MEAN, coe=1, rate=0.0):
    return T.acq_new(code, spc, chip_rate, 1000.0, cn0, U, pfa, pd, mode, coe, rate)


def pn_shape(spc):
    return (spc, 1 - 0.25 / spc, *(1 - k / 16 / spc for k in (1, 3, 5, 7)), 0.0, 0.0)


# --- detection design -------------------------------------------------------------


@pytest.mark.parametrize("spc", [1, 2, 4])
def test_straddle_loss_matches_sine_integral(spc):
    si = scipy.special.sici(np.pi / 2)[0] / (np.pi / 2)
    got = T.straddle_loss(1, 1, pn_shape(spc), 0.0, 1000.0, 1)
    assert got == pytest.approx((1 - 0.25 / spc) * si, rel=1e-8)
    # Slow-time scalloping (D >= 2, u = 2) over [0, pi/4], rotation over
    # [0, pi * y / 2] with y = U / S.
    si4 = scipy.special.sici(np.pi / 4)[0] / (np.pi / 4)
    y = 0.25
    siy = scipy.special.sici(np.pi * y / 2)[0] / (np.pi * y / 2)
    got = T.straddle_loss(4, 4, pn_shape(spc), 250.0, 1000.0, 2)
    assert got == pytest.approx((1 - 0.25 / spc) * si4 * siy, rel=1e-8)


def test_predict_pd_of_a_lossless_point_is_the_coherent_closed_form():
    # Every grid point at full amplitude (offset_corr 1, c = 0, D = 1): the
    # mean over 256 points is one Marcum Q_1(a sqrt(2n), eta), which scipy
    # gives as the non-central chi-square tail with 2 degrees of freedom.
    a, n, eta = 0.05, 1000, 4.0
    shape = (1, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0)
    want = scipy.stats.ncx2.sf(eta**2, 2, 2 * n * a * a)
    assert T.predict_pd(a, 1, 0.0, shape, n, eta, 1, 1, 0, 0.0) == pytest.approx(want, rel=1e-9)
    # Non-coherent: Q_M(a sqrt(2Mn), eta) = ncx2 tail with 2M degrees of freedom.
    M = 4
    want = scipy.stats.ncx2.sf(eta**2, 2 * M, 2 * M * n * a * a)
    assert T.predict_pd(a, 1, 0.0, shape, n, eta, M, 1, 0, 0.0) == pytest.approx(want, rel=1e-8)


C511 = mseq(9)
C127 = mseq(7)
C31 = mseq(5)


def ladder_neighbours(kw):
    """The look ladder's count M of an engine built with kw and the design
    prediction at M - 1 and M looks (None below one look).  One tile: the
    closed forms of the second implementation (_design_model), at the
    ladder's per-cell pfa over all tested cells and the rotation over the
    whole native span.  Tiled grids: the engine's own prediction, from the
    engine a lower pd gives one look fewer (the largest pd below pd that
    gives fewer looks, by bisection): the ladder takes the smallest count
    whose prediction meets pd, so that engine predicts below pd."""
    info = T.acq_info(new(**kw))
    M, D, N, u = info["M"], info["D"], info["N"], info["u"]
    pd = kw.get("pd", 0.9)
    if info["T"] == 1:
        a = math.sqrt(10 ** (kw["cn0"] / 10) / (kw["spc"] * kw.get("chip_rate", 1e6)))
        pc = dm.cell_pfa(kw.get("pfa", 1e-3), info["cells"])

        def pred(m):
            return dm.closed_predict(a, D, 0.5, info, D * N, dm.eta_nc(pc, m), m, u, 0, info["cells"])

        assert info["pd_predicted"] == pytest.approx(pred(M), abs=1e-9)
        return M, (pred(M - 1) if M >= 2 else None), pred(M)
    below = None
    if M >= 2:
        lo, hi = 0.0, pd
        for _ in range(24):
            mid = 0.5 * (lo + hi)
            i = T.acq_info(new(**dict(kw, pd=mid)))
            if i["M"] < M:
                lo, below = mid, i
            else:
                hi = mid
        assert below is not None and below["M"] == M - 1
        below = below["pd_predicted"]
    return M, below, info["pd_predicted"]


@pytest.mark.parametrize("kw", [
    # C511 at 2 samples per chip: 5 tiles (U = 4000 Hz, one-look and
    # several-look counts), one tile (U = 0) from one look to 69.
    dict(code=C511, cn0=50.0, U=4000.0), dict(code=C511, cn0=47.0, U=4000.0), dict(code=C511, cn0=45.0, U=4000.0),
    dict(code=C511, cn0=42.0, U=4000.0), dict(code=C511, cn0=40.0, U=4000.0),
    dict(code=C511, cn0=50.0), dict(code=C511, cn0=45.0), dict(code=C511, cn0=40.0), dict(code=C511, cn0=36.0),
    # C31 at 4 samples per chip, one tile: D = 1, and D = 4 (2 x 4
    # interpolated rows of 124 cells).
    dict(code=C31, spc=4, cn0=50.0), dict(code=C31, spc=4, cn0=50.0, coe=7),
    dict(code=C31, spc=4, cn0=44.0, coe=7, pfa=1e-2, pd=0.8),
    # One epoch over 5 tiles, one look or two: the ladder must size a look
    # with the fitted clearing's trigger, as the prediction does (with the
    # pick pair's it took two looks where one met pd).
    dict(code=mseq(6), spc=1, chip_rate=63e3, cn0=50.0, U=2500.0),
    dict(code=mseq(6), spc=2, chip_rate=31.5e3, cn0=50.0, U=2500.0, pfa=1e-6),
])
def test_look_ladder_takes_the_fewest_looks_meeting_pd(kw):
    # The count is the smallest whose predicted Pd meets pd: the count one
    # below does not (the numbers typed here before had no source).
    kw = dict({"spc": 2}, **kw)
    M, below, at = ladder_neighbours(kw)
    pd = kw.get("pd", 0.9)
    assert at >= pd, (M, at)
    assert M == 1 or below < pd, (M, below)
    assert 1 <= M < 256


def test_one_tile_row_mask_keeps_rows_within_the_uncertainty():
    # D = 4, u = 2, U = S / 4: search_rows = min(4, 2 * ceil(0.5) + 1) = 3;
    # rows farther than u * 1 = 2 from row 0 (circularly, of 8) are masked,
    # so the peak search tests the 5 interpolated rows within 2 of row 0.
    S = 1e6 / (2 * 31)
    e = new(C31, 4, 1e6, 50.0, S / 4, coe=7)
    info = T.acq_info(e)
    assert info["search_rows"] == 3
    mask = T.acq_array(e, "row_mask").reshape(8, 124)
    want = np.array([min(r, 8 - r) > 2 for r in range(8)])
    assert (mask.all(axis=1) == want).all() and (mask.any(axis=1) == want).all()
    assert info["pfa_cell"] == pytest.approx(-math.expm1(math.log1p(-1e-3) / (124 * 5)), rel=1e-14)


# --- burst create -------------------------------------------------------------------


def burst(preamble, reps=1, fs=1.0, cn0=math.nan, U=0.0, pfa=1e-3, pd=0.9, mode=MEAN, rate=0.0):
    return T.acq_new_burst(np.asarray(preamble, np.complex64), reps, fs, cn0, U, pfa, pd, mode, rate)


def rho_model(p, delta):
    """|sum P[k] e^{+j 2 pi s_k delta / n}| / sum P with the even-length
    Nyquist bin contributing P cos(pi delta), P = |FFT(p)|^2 of the preamble
    scaled to unit mean power in float32."""
    n = p.size
    p = p.astype(np.complex64)
    e = np.sum(np.abs(p.astype(np.complex128)) ** 2)
    p = p * np.float32(np.sqrt(n / e))
    P = np.abs(np.fft.fft(p.astype(np.complex128))) ** 2
    s = np.fft.fftfreq(n, 1.0 / n)
    terms = P * np.exp(2j * np.pi * s * delta / n)
    if n % 2 == 0:
        terms[n // 2] = P[n // 2] * np.cos(np.pi * delta)
    return abs(terms.sum()) / P.sum()


def test_burst_shape_of_an_m_sequence():
    p = 1.0 - 2.0 * C31.astype(np.float64)
    info = T.acq_info(burst(p, fs=1e3))
    assert info["psl_db"] == pytest.approx(20 * np.log10(1 / 31), abs=1e-9)
    assert info["mainlobe"] == 1
    assert info["offset_corr"] == pytest.approx([rho_model(p, d) for d in (1 / 16, 3 / 16, 5 / 16, 7 / 16)], rel=1e-12)
    X = np.arange(65) / 128
    w = np.array([1] + [4, 2] * 31 + [4, 1])
    simpson = sum(wi * rho_model(p, x) for wi, x in zip(w, X)) / 192
    assert info["straddle_mean"] == pytest.approx(simpson, rel=1e-12)
    # The periodic autocorrelation's sidelobes are all 1/31.
    assert info["sidelobe_sq_sum"] == pytest.approx(30 / 31**2, rel=1e-9)
    assert info["sidelobe_sum"] == pytest.approx(30 / 31, rel=1e-9)


def test_burst_shape_of_an_even_length_preamble():
    p = np.exp(1j * np.random.default_rng(4).uniform(0, 2 * np.pi, 64))
    info = T.acq_info(burst(p))
    assert info["offset_corr"] == pytest.approx([rho_model(p, d) for d in (1 / 16, 3 / 16, 5 / 16, 7 / 16)], rel=1e-9)


def test_zadoff_chu_has_no_sidelobes():
    n = np.arange(63)
    zc = np.exp(-1j * np.pi * n * (n + 1) / 63)
    info = T.acq_info(burst(zc))
    assert info["psl"] == 0.0 and info["psl_db"] == -math.inf


@pytest.mark.parametrize("preamble, kw", [
    (np.zeros(31), {}),
    (np.array([1, np.inf, 1]), {}),
    (np.zeros(0), {}),
    (np.ones(31), {"reps": 0}),
    (np.ones(31), {"fs": 0.0}),
    (np.ones(31), {"cn0": math.inf}),
    (np.ones(31), {"U": -1.0}),
    (np.ones(31), {"rate": -1.0}),
    (np.ones(31), {"rate": math.inf}),
    (np.ones(31), {"pfa": 1.0}),
    (np.ones(31), {"pd": 0.0}),
])
def test_burst_refusals(preamble, kw):
    assert burst(preamble, **kw) is None


def test_burst_without_design_point_takes_the_whole_depth():
    p = 1.0 - 2.0 * C31.astype(np.float64)
    info = T.acq_info(burst(p, reps=6, fs=1e6))
    assert (info["D"], info["T"], info["M"]) == (6, 1, 1)
    assert math.isnan(info["pd_predicted"]) and math.isnan(info["pd_burst"]) and info["underpowered"] == 0
    # doppler_rate lowers the depth: floor((fs / 31) / sqrt(2 r)) = 2.
    r = (1e6 / 31 / 2.5) ** 2 / 2
    assert T.acq_info(burst(p, reps=6, fs=1e6, rate=r))["D"] == 2


def test_burst_wider_than_the_native_span_is_tiled():
    # fs 1 MHz, 31 samples: S = fs / 62; U = 3 S gives t = ceil(1 - 1e-9) = 1,
    # three tiles of one coherent epoch each.
    p = 1.0 - 2.0 * C31.astype(np.float64)
    S = 1e6 / 62
    info = T.acq_info(burst(p, reps=5, fs=1e6, cn0=60.0, U=3 * S))
    assert (info["T"], info["D"], info["M"], info["threads"]) == (3, 1, 1, 1)
    e = burst(p, reps=5, fs=1e6)
    assert T.acq_call(e, "configure", 6, 1) == -1
    assert T.acq_call(e, "configure", 5, 3) == 0
    info = T.acq_info(e)
    assert (info["T"], info["D"], info["M"], info["u"]) == (1, 5, 3, 2)


def test_burst_sizer_takes_the_first_depth_meeting_pd():
    p = 1.0 - 2.0 * C127.astype(np.float64)
    info = T.acq_info(burst(p, reps=8, fs=1e6, cn0=62.0))
    D = info["D"]
    assert info["pd_burst"] >= 0.9 and not info["underpowered"]
    # The depth below did not meet pd (model recomputed for D - 1).
    if D > 1:
        Dp = D - 1
        pfa_c = 1 - (1 - 1e-3) ** (1 / (Dp * 127))
        eta = math.sqrt(-2 * math.log(pfa_c))
        a = math.sqrt(10 ** 6.2 / 1e6)
        shape = (info["mainlobe"], info["straddle_mean"], *info["offset_corr"], info["sidelobe_sq_sum"],
                 info["sidelobe_sum"])
        u = 2 if Dp >= 2 else 1
        assert T.predict_pd(a, Dp, 0.5, shape, Dp * 127, eta, 1, u, 8, Dp * 127.0) < 0.9


def test_burst_sizer_with_huge_reps_is_bounded(isolated):
    # An underpowered design with a million repetitions: the depth search
    # stops at the deepest grid the machine could hold (a few dozen epochs of
    # this 2^22-sample preamble) instead of running up to reps for hours,
    # and refuses since no depth there meets pd.
    r = isolated("""
        import time, numpy as np
        from zelkor import _acquire_tests as T
        p = np.exp(1j * np.random.default_rng(1).uniform(0, 6.283, 1 << 22)).astype(np.complex64)
        t = time.monotonic()
        e = T.acq_new_burst(p, 10**6, 1.0, -100.0, 0.0, 1e-3, 0.9, 0, 0.0)
        print(e is None, time.monotonic() - t < 100)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True"]


# --- worker pool ---------------------------------------------------------------------


@pytest.mark.parametrize("threads, count", [(8, 1), (8, 3), (8, 100), (3, 5), (1, 7)])
def test_pool_runs_every_job_exactly_once(threads, count):
    e = new(C127, 2, 127e3, 60.0, 5 * 500.0)
    assert T.acq_info(e)["T"] == 5
    for _ in range(3):  # a replaced pool stops and joins its workers
        assert T.acq_set_threads(e, threads) == threads
        hits = T.pool_runs(e, count, 2000)
        assert (hits == 2000).all()


def test_one_tile_engine_stays_serial():
    e = new(C127, 2, 127e3)
    assert T.acq_set_threads(e, 8) == 1
    assert T.acq_set_threads(e, 0) == 1


# --- surface against NumPy ---------------------------------------------------------


def rel_close(got, want, rel):
    return np.max(np.abs(got - want)) <= rel * np.max(np.abs(want))


@pytest.mark.parametrize("coe, carrier, fd", [
    (1, 0.0, -1.3), (7, 0.0, -1.3), (7, 3e6, -1.3), (5, 1e5, -1.3),
    # Just past the middle between two tiles: the strongest cell is the far
    # tile's row of the emitter's slow-time frequency, a whole bin off.
    (7, 0.0, -1.52), (3, 0.0, 0.51),
])
def test_tiled_surface_matches_numpy(coe, carrier, fd):
    S = 127e3 / (2 * 127)
    e = new(C127, 2, 127e3, 60.0, 5 * S, coe=coe)
    T.acq_call(e, "carrier", carrier)
    info = T.acq_info(e)
    N, D, Tt = info["N"], info["D"], info["T"]
    x = code_signal(C127, 2, 254e3, D * N, tau=33, fd=fd * 254e3 / N, sigma=0.7, seed=2)
    T.acq_push(e, x, 64)
    want = tiled_surface(x, T.acq_array(e, "reference"), Tt, D, 254e3, carrier)
    got = T.acq_array(e, "csurf").reshape(want.shape)
    assert rel_close(got, want, 1e-5)
    m = np.abs(want)
    if D == 1:
        ref = fitted_cleared_reference(want, x, T.acq_array(e, "reference"), 1e-3)
    else:
        ref = cleared_reference(m**2, m.mean(), x, T.acq_array(e, "reference"), D, 1e-3, True)
    assert ref < m.mean()  # the strong emitter was cleared from it
    assert T.acq_info(e)["noise_est"] == pytest.approx(ref, rel=1e-4)


@pytest.mark.parametrize("coe", [1, 8])
def test_one_tile_surface_matches_numpy(coe):
    e = new(C127, 2, 127e3, 60.0, 0.0, coe=coe)
    info = T.acq_info(e)
    N, D = info["N"], info["D"]
    x = code_signal(C127, 2, 254e3, D * N, tau=101, fd=137.0, sigma=0.7, seed=3)
    T.acq_push(e, x, 64)
    want = one_tile_surface(x, T.acq_array(e, "reference"), D)
    got = T.acq_array(e, "csurf").reshape(want.shape)
    assert rel_close(got, want, 1e-5)
    assert T.acq_info(e)["noise_est"] == pytest.approx(np.abs(want).mean(), rel=1e-4)


@pytest.mark.parametrize("mode, stat", [(MEDIAN, lambda m: np.sort(m.ravel())[m.size // 2]),
                                        (MIN, np.min), (MAX, np.max)])
def test_cfar_reference_modes(mode, stat):
    S = 127e3 / (2 * 127)
    e = new(C127, 2, 127e3, 60.0, 3 * S, mode=mode)
    T.acq_push(e, noise(254, seed=5), 64)
    m = T.acq_array(e, "msurf")
    assert T.acq_info(e)["noise_est"] == stat(m)


# --- streaming -------------------------------------------------------------------------


ENGINES = {
    "tiled": dict(code=C127, spc=2, chip_rate=127e3, cn0=45.0, U=2500.0),
    "tiled-deep": dict(code=C127, spc=2, chip_rate=127e3, cn0=45.0, U=2500.0, coe=5),
    "one-tile-deep": dict(code=C127, spc=2, chip_rate=127e3, cn0=40.0, coe=8),
    "median": dict(code=C31, spc=4, chip_rate=1e6, cn0=47.0, U=40000.0, mode=MEDIAN),
}


def stream_input(name, n_dwells, seed):
    """Signal in noise for n_dwells dwells of engine `name`, plus a partial hop."""
    kw = ENGINES[name]
    info = T.acq_info(new(**kw))
    per_dwell = info["hop"] * info["M"] * (info["D"] if info["T"] >= 2 else 1)
    return code_signal(kw["code"], kw["spc"], 1.0, n_dwells * per_dwell + 77, tau=9, fd=0.0045, sigma=0.8,
                       seed=seed)


@pytest.mark.parametrize("name", list(ENGINES))
def test_split_pushes_equal_one_push(name):
    kw = ENGINES[name]
    a, b = new(**kw), new(**kw)
    T.acq_call(a, "max_peaks", 4)
    T.acq_call(b, "max_peaks", 4)
    x = stream_input(name, 6, 7)
    one, taken = T.acq_push(a, x, 1000)
    assert taken == x.size
    rng = np.random.default_rng(11)
    cuts = np.sort(rng.integers(0, x.size, 9))
    got = []
    for part in np.split(x, cuts):
        r, t = T.acq_push(b, part, 1000)
        assert t == part.size
        got += r
    assert got == one and len(one) > 0
    assert (T.acq_array(a, "csurf") == T.acq_array(b, "csurf")).all()
    assert T.acq_info(a)["samples_consumed"] == T.acq_info(b)["samples_consumed"]


@pytest.mark.parametrize("name", ["tiled", "tiled-deep", "median"])
def test_thread_count_does_not_change_results(name):
    kw = ENGINES[name]
    x = stream_input(name, 5, 3)
    outs = []
    for threads in (1, 0, 3):
        e = new(**kw)
        T.acq_set_threads(e, threads)
        T.acq_call(e, "max_peaks", 8)
        T.acq_call(e, "keep_surface", 1)
        outs.append((T.acq_push(e, x, 1000)[0], T.acq_array(e, "csurf").tobytes(),
                     T.acq_array(e, "kept_surface").tobytes()))
    assert outs[0] == outs[1] == outs[2]


def test_push_stops_at_max_results_and_resumes_exactly():
    kw = dict(code=C127, spc=2, chip_rate=127e3, cn0=60.0)
    a, b = new(**kw), new(**kw)
    x = code_signal(C127, 2, 254e3, 254 * 10 + 30, tau=5, sigma=0.2, seed=1)
    want, _ = T.acq_push(a, x, 1000)
    assert len(want) == 10
    got, taken = T.acq_push(b, x, 3)
    assert len(got) == 3 and taken < x.size
    rest, t2 = T.acq_push(b, x[taken:], 1000)
    assert t2 == x.size - taken and got + rest == want
    # max_results = 0 takes nothing.
    c = new(**kw)
    assert T.acq_push(c, x, 0) == ([], 0) and T.acq_info(c)["fill"] == 0


def test_push_more_decides_buffered_hops_without_input():
    kw = dict(code=C31, spc=4, chip_rate=1e6, cn0=70.0, U=40000.0)
    a = new(**kw)
    assert T.acq_info(a)["M"] == 1
    x = code_signal(C31, 4, 4e6, 124 * 4, tau=3, sigma=0.1, seed=1)
    first, taken = T.acq_push(a, x, 1)
    assert len(first) == 1 and taken == x.size  # the ring took all four epochs
    assert T.acq_push(a, x[:0], 64) == ([], 0)  # the plain push with no input does nothing
    rest, t = T.acq_push(a, x[:0], 64, True)
    assert t == 0 and len(rest) == 3
    assert [r[6] for r in first + rest] == [124, 248, 372, 496]


def test_hop_cadence_and_record_fields():
    # One-tile D = 1: a dwell per N samples; tiled D = 4: per 4 N; M looks: M times.
    e = new(C31, 4, 1e6, 60.0, 40000.0, coe=7)
    info = T.acq_info(e)
    assert (info["T"], info["D"], info["hop"]) == (T.acq_info(e)["T"], 4, 124) and info["T"] >= 3
    x = code_signal(C31, 4, 4e6, 124 * 12 + 100, tau=17, sigma=0.3, seed=2)
    rec, _ = T.acq_push(e, x, 64)
    assert [r[6] for r in rec] == [496, 992, 1488]
    for r in rec:
        assert r[1] == 17 and r[0] == 0
        assert r[4] == np.float32(np.float32(r[2]) / np.float32(r[3]))
        L = 4 * 124
        q = np.float32(np.sqrt(np.float32(2 * L))) * np.float32(0.7978846)
        cn0 = 10 * np.log10(4e6) + 20 * np.log10(np.float64(np.float32(np.float32(r[4]) / q)))
        assert r[5] == pytest.approx(cn0, abs=1e-4)


def test_noncoherent_records():
    e = new(C31, 4, 1e6, 50.0)
    info = T.acq_info(e)
    M = info["M"]
    # (The count is the look ladder's: test_look_ladder_takes_the_fewest_looks_meeting_pd.)
    assert M >= 2 and info["eta_nc"] > info["eta"] and info["threshold"] == 0.0
    x = code_signal(C31, 4, 4e6, 124 * M * 2, tau=50, sigma=1.0, seed=4)
    rec, _ = T.acq_push(e, x, 64)
    assert [r[6] for r in rec] == [124 * M, 248 * M]
    for r in rec:
        assert r[1] == 50
        assert r[4] == pytest.approx(math.sqrt(2 * M) * r[2] / r[3], rel=1e-5)
        cn0 = 10 * np.log10(4e6) + 20 * np.log10(np.float32(r[4]) / np.float32(np.sqrt(np.float32(2 * 124 * M))))
        assert r[5] == pytest.approx(cn0, abs=1e-4)


def test_two_peaks_and_exclusion_zone():
    # Two codes phases 40 samples apart in the same bin give two picks; a
    # second tone one native bin away at the same phase lies in the first
    # pick's exclusion zone.
    e = new(C127, 2, 127e3, 60.0)
    T.acq_call(e, "max_peaks", 8)
    x = code_signal(C127, 2, 254e3, 254, tau=10) + 0.7 * code_signal(C127, 2, 254e3, 254, tau=50)
    x = x + noise(254, 0.05, 1)
    rec, _ = T.acq_push(e, x, 64)
    assert sorted(r[1] for r in rec) == [10, 50]
    picks = T.acq_array(e, "picks")
    assert picks[0][1] == 10 and picks[0][2] > picks[1][2]


def test_held_twin_is_listed_when_seen_again():
    # A tiled engine; the same code phase on two tiles two bins apart: the
    # weaker is a twin, held on the first dwell and listed on the next.
    S = 127e3 / (2 * 127)
    e = new(C127, 2, 127e3, 60.0, 5 * S)
    T.acq_call(e, "max_peaks", 8)
    fs = 254e3
    x = (code_signal(C127, 2, fs, 254 * 2, tau=20) +
         0.6 * code_signal(C127, 2, fs, 254 * 2, tau=20, fd=2 * fs / 254) + noise(508, 0.05, 2))
    r1, _ = T.acq_push(e, x[:254], 64)
    i1 = T.acq_info(e)
    r2, _ = T.acq_push(e, x[254:], 64)
    i2 = T.acq_info(e)
    assert [(r[0], r[1]) for r in r1] == [(0, 20)] and i1["n_held"] == 1 and i1["n_peaks"] == 2
    assert sorted((r[0], r[1]) for r in r2) == [(0, 20), (2, 20)] and i2["n_held"] == 0


@pytest.mark.parametrize("a, b1, b2, listed1, listed2", [
    # The weaker emitter two bins away is a twin when its code phase lies
    # within mainlobe = 2 samples of the listed pick, circularly (N = 254).
    (20, 22, None, False, None), (20, 23, None, True, None),
    (20, 18, None, False, None), (20, 17, None, True, None),
    (1, 253, None, False, None), (1, 252, None, True, None),
    # A held twin is listed on the next dwell when the previous dwell held
    # one at the same bin within mainlobe of it: 2 samples yes, 3 no.
    (20, 22, 20, False, True), (20, 22, 19, False, False),
    (20, 18, 20, False, True), (20, 18, 21, False, False),
    (0, 252, 0, False, True), (0, 252, 1, False, False),
])
def test_twin_rule_boundary_is_the_mainlobe(a, b1, b2, listed1, listed2):
    # A tiled engine (D = 1, 5 tiles of one native bin): the strong emitter
    # at code phase a on bin 0, a weaker one at b1 (then b2) on bin 2,
    # outside the strong pick's exclusion zone (one bin either side).
    e = new(C127, 2, 127e3, 60.0, 5 * S127)
    assert T.acq_info(e)["mainlobe"] == 2
    T.acq_call(e, "max_peaks", 8)
    fs = 254e3
    for i, (b, listed) in enumerate([(b1, listed1), (b2, listed2)]):
        if b is None:
            break
        x = (code_signal(C127, 2, fs, 254, tau=a) + 0.6 * code_signal(C127, 2, fs, 254, tau=b, fd=2 * fs / 254)
             + noise(254, 0.05, i + 2))
        rec, _ = T.acq_push(e, x, 64)
        info = T.acq_info(e)
        assert [(p[0], p[1]) for p in T.acq_array(e, "picks")[:2]] == [(0, a), (2, b)]
        assert info["n_peaks"] == 2
        want = [(0, a), (2, b)] if listed else [(0, a)]
        assert [(r[0], r[1]) for r in rec] == want
        assert info["n_held"] == (0 if listed else 1)


S127 = 127e3 / (2 * 127)


@pytest.mark.parametrize("kw", [
    dict(cn0=60.0, U=5 * S127, coe=7),  # tiled, D = 4 interpolated twofold
    dict(cn0=60.0, coe=8),              # one tile, D = 4
    dict(cn0=60.0, U=5 * S127),         # tiled, D = 1
    dict(cn0=42.0),                     # one tile, non-coherent looks
])
def test_dwell_read_backs_match_numpy(kw):
    # The dwell's reference, strongest cell, native bin, concentration and
    # kept surface recomputed from the NumPy surfaces of its looks: noise_est
    # the mean magnitude (coherent) or sqrt of the mean power; the native bin
    # the strongest of the rows within u of the peak that are multiples of u;
    # the concentration the column energy within u rows over the column's
    # total; the kept surface each cell's own statistic.
    e = new(C127, 2, 127e3, **kw)
    T.acq_call(e, "keep_surface", 1)
    info = T.acq_info(e)
    N, D, Tt, M, u = info["N"], info["D"], info["T"], info["M"], info["u"]
    per_look = N * D
    x = code_signal(C127, 2, 254e3, per_look * M, tau=40, fd=0.7 * info["doppler_res_hz"], sigma=0.5, seed=8)
    T.acq_push(e, x, 64)
    info = T.acq_info(e)
    ref = T.acq_array(e, "reference")
    looks = [x[k * per_look:(k + 1) * per_look] for k in range(M)]
    surf = [tiled_surface(w, ref, Tt, D) if Tt >= 2 else one_tile_surface(w, ref, D) for w in looks]
    # Tiled dwells clear the strong emitter from the reference.
    if M == 1:
        v = np.abs(surf[0])
        noise_est = v.mean()
        if Tt >= 2 and D == 1:
            fitted = fitted_cleared_reference(surf[0], looks[0], ref, 1e-3)
            noise_est = noise_est if fitted is None else fitted
        elif Tt >= 2:
            noise_est = cleared_reference(v**2, noise_est, looks[0], ref, D, 1e-3, True)
        energy, kept = v**2, v / noise_est
    else:
        v = sum(np.abs(s) ** 2 for s in surf)
        noise_est = np.sqrt(v.mean())
        energy, kept = v, np.sqrt(2 * M * v) / noise_est
    rows = v.shape[0]
    r0, c0 = np.unravel_index(np.argmax(v), v.shape)
    cand = [h for h in ((r0 - u + k) % rows for k in range(2 * u + 1)) if h % u == 0]
    native = max(cand, key=lambda h: (v[h, c0], -cand.index(h))) // u
    dist = np.abs(np.arange(rows) - r0)
    near = np.minimum(dist, rows - dist) <= u
    conc = energy[near, c0].sum() / energy[:, c0].sum()
    assert info["noise_est"] == pytest.approx(noise_est, rel=1e-4)
    assert (info["peak_row"], info["peak_col"]) == (native, c0) and c0 == 40
    assert info["peak_conc"] == pytest.approx(conc, rel=1e-4)
    assert rel_close(T.acq_array(e, "kept_surface").reshape(rows, N), kept, 1e-4)
    assert info["dwells"] == 1


def test_dwell_without_a_hit_still_reports_its_strongest_cell():
    # Noise alone on one tile at pfa 0.05, dwell by dwell.  Every dwell
    # reports its strongest cell (value, column, statistic) whether or not it
    # passed; it gives a record exactly when that statistic passes the gate;
    # and the share of dwells with a record holds pfa from both sides, so a
    # gate set too low (or too high) fails here.  Neighbouring columns at 2
    # samples per chip are correlated, so the surface holds fewer
    # independent cells than the gate is designed for: the rate measured
    # over 2 x 10^5 dwells is 0.046, within 0.8 pfa ... pfa.
    pfa, n = 0.05, 20000
    e = new(C127, 2, 127e3, 50.0, pfa=pfa)
    rng = np.random.default_rng(9)
    hits = quiet_dwells = 0
    for _ in range(n):
        rec, _ = T.acq_push(e, cnoise(rng, 254), 64)
        info = T.acq_info(e)
        m = T.acq_array(e, "msurf")
        stat = np.float32(m.max() / np.float32(info["noise_est"]))
        assert info["last_peak"] == m.max() and info["peak_col"] == int(np.argmax(m)) % 254
        assert info["last_stat"] == stat
        assert bool(rec) == (stat > info["threshold"])
        if rec:
            hits += 1
        else:
            assert info["n_peaks"] == 0 and info["n_held"] == 0
            quiet_dwells += 1
    lo, hi = wilson(hits, n)
    assert lo <= pfa and hi >= 0.8 * pfa, (hits, n)
    assert quiet_dwells > 0.9 * n


def test_configure_search_raw_and_setup_refusals():
    e = new(C127, 2, 127e3, 50.0, 2500.0)
    before = T.acq_info(e)
    assert T.acq_call(e, "configure", 2, 1) == -1
    assert T.acq_call(e, "configure", 1, 257) == -1
    assert T.acq_call(e, "configure", 0, 1) == -1
    assert str(T.acq_info(e)) == str(before)
    assert T.acq_call(e, "configure", 1, 4) == 0
    info = T.acq_info(e)
    assert (info["T"], info["D"], info["M"], info["cells"]) == (1, 1, 4, 254)
    assert info["eta_nc"] == pytest.approx(np.float32(np.sqrt(2 * scipy.special.gammainccinv(4, info["pfa_cell"]))),
                                           rel=1e-6)
    for n in (0, 65):
        assert T.acq_call(e, "max_peaks", n) == -1
    for f in (-1.0, math.nan, math.inf):
        assert T.acq_call(e, "carrier", f) == -4
    assert T.acq_call(e, "carrier", -0.0) == 0


def test_reset_keeps_dropped_count_and_restarts_the_stream():
    e = new(C127, 2, 127e3, 60.0)
    x = code_signal(C127, 2, 254e3, 254 * 3 + 10, tau=4, sigma=0.1)
    a, _ = T.acq_push(e, x, 64)
    T.acq_call(e, "reset")
    info = T.acq_info(e)
    assert info["fill"] == 0 and info["samples_consumed"] == 0 and info["dwells"] == 0
    b, _ = T.acq_push(e, x, 64)
    assert a == b


# --- faults ---------------------------------------------------------------------------


def test_kept_surface_is_remade_when_the_grid_grows():
    # A rebuilt grid drops the kept surface of the old size; the next kept
    # dwell makes one of the new size (no write past the old buffer).
    p = 1.0 - 2.0 * C31.astype(np.float64)
    e = burst(p, reps=8, fs=1e6)
    T.acq_call(e, "configure", 1, 1)
    T.acq_call(e, "keep_surface", 1)
    T.acq_push(e, np.asarray(np.tile(p, 2), np.complex64), 64)
    assert T.acq_array(e, "kept_surface").size == 31
    assert T.acq_call(e, "configure", 8, 1) == 0
    assert T.acq_array(e, "kept_surface") is None
    T.acq_push(e, np.asarray(np.tile(p, 8), np.complex64), 64)
    kept = T.acq_array(e, "kept_surface")
    assert kept.size == 16 * 31 and np.isfinite(kept).all()


def test_tiny_carrier_frequency_keeps_alias_drift_in_range():
    # drift = f N / carrier is huge (or infinite) for a tiny carrier: the
    # code shift is reduced in double, never converted out of range.  Such a
    # carrier scrambles the surface, but every record stays on the grid.
    S = 127e3 / (2 * 127)
    x = code_signal(C127, 2, 254e3, 254 * 8, tau=7, fd=254e3 / 254, sigma=0.1)
    for carrier in (1e-300, 5e-324, 1e-3, 2.2e9):
        e = new(C127, 2, 127e3, 60.0, 5 * S, coe=3)
        T.acq_call(e, "max_peaks", 64)
        assert T.acq_call(e, "carrier", carrier) == 0
        rec, _ = T.acq_push(e, x, 1000)
        assert all(r[0] < 10 and r[1] < 254 for r in rec)
        if carrier == 2.2e9:
            assert rec and all(r[1] == 7 and r[0] == 2 for r in rec)


def test_nan_input_does_not_break_the_median():
    e = new(C31, 4, 1e6, 70.0, 40000.0, mode=MEDIAN)
    x = noise(124 * 3, seed=1)
    x[5] = np.nan
    T.acq_push(e, x, 64)
    assert T.acq_info(e)["dwells"] == 3


@counts_allocations
def test_push_allocates_nothing(isolated):
    r = run_counted(isolated, """
        import numpy as np, sys
        sys.path.insert(0, %r)
        from _acq_models import mseq, code_signal
        from zelkor import _acquire_tests as T
        c = mseq(7)
        engines = [T.acq_new(c, 2, 127e3, 1000.0, 60.0, 2500.0, 1e-3, 0.9, 0, 5, 0.0),
                   T.acq_new(c, 2, 127e3, 1000.0, 60.0, 0.0, 1e-3, 0.9, 1, 8, 0.0),
                   T.acq_new(c, 2, 127e3, 1000.0, 42.0, 2500.0, 1e-3, 0.9, 0, 1, 0.0)]
        # One tile over a prime length: chirp-z rows, slow-time columns.
        k = np.arange(127)
        zc = np.exp(-1j * np.pi * 5 * k * (k + 1) / 127).astype(np.complex64)
        engines.append(T.acq_new_burst(zc, 3, 1.0, float("nan"), 0.0, 1e-3, 0.9, 0, 0.0))
        x = code_signal(c, 2, 254e3, 254 * 64, tau=3, sigma=1.0).tobytes()
        out = bytearray(40 * 64)
        counts = []
        for e in engines:
            T.acq_call(e, "max_peaks", 8)
            T.acq_push_raw(e, x, out)
            counts.append(count(lambda: T.acq_push_raw(e, x, out)))
        print(counts)
    """ % str(Path(__file__).parent))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[0, 0, 0, 0]"


@pytest.mark.parametrize("cn0, sigma", [(45.0, 0.3), (45.0, 1.0), (38.0, 0.3), (38.0, 1.0)])
def test_repeated_detection_is_not_listed_twice_in_a_dwell(cn0, sigma):
    # With several picks a tiled engine with D >= 2 finds sidelobe peaks in
    # the tiles beside the signal's; the alias resolution sends them to the
    # signal's own bin.  Such a pick is the same detection again: it is held,
    # never written as a second record of the same bin and code phase.
    from collections import Counter
    from zelkor.acquire import Acquisition
    from _acq_models import code_signal, mseq
    code = mseq(7)
    a = Acquisition(code, spc=2, chip_rate=127e3, cn0_dbhz=cn0, doppler_uncertainty=2500.0,
                    code_only_epochs=5)
    a.set_max_peaks(8)
    x = code_signal(code, 2, a.fs, 254 * 60, tau=41, fd=300.0, sigma=sigma, seed=5)
    recs = a.push(x)
    assert any(r[0] == 1 and r[1] == 41 for r in recs)
    per_dwell = Counter((r[0], r[1], r[6]) for r in recs)
    assert max(per_dwell.values()) == 1
