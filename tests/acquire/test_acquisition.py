"""acquire.Acquisition: construction and its refusals, the design read-backs
against closed forms, setup calls and their messages, the handle rules, and
searches for a seeded PN signal in noise."""

import math
import warnings

import mpmath
import numpy as np
import pytest
import scipy.special
import scipy.stats

from zelkor.acquire import Acquisition, bin_to_signed

import _design_model as dm
from _acq_models import code_signal, mseq, noise, sidelobe_sq_sum

C31, C127, C511 = mseq(5), mseq(7), mseq(9)
# A PN reference at 2 samples per chip: its code offsets 1 - (2k + 1) / 32.
DESIGN_SHAPE = {"offset_corr": [1 - (2 * k + 1) / 32 for k in range(4)]}
UNDERPOWERED = ("Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. Raise cn0_dbhz or narrow "
                "doppler_uncertainty.")


def quiet(*args, **kw):
    """An Acquisition whose design must not warn: any warning is an error
    (unlike the shared quiet, which silences an under-powered design)."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return Acquisition(*args, **kw)


# --- geometry and design ------------------------------------------------------------


@pytest.mark.parametrize("code, kw, want", [
    (C511, dict(spc=2, doppler_uncertainty=4000.0),
     dict(code_bins=1022, doppler_bins=5, coherent_bins=1, surface_rows=5, ring_cap=1024, sf=511, spc=2)),
    (C511, dict(spc=2, doppler_uncertainty=900.0), dict(doppler_bins=1, surface_rows=1, ring_cap=1024)),
    (C511, dict(spc=2, code_only_epochs=7, cn0_dbhz=60.0), dict(coherent_bins=4, surface_rows=8, ring_cap=4096)),
    (C31, dict(spc=4, code_only_epochs=7), dict(code_bins=124, coherent_bins=4, ring_cap=512)),
    (C31, dict(spc=4, code_only_epochs=8, doppler_uncertainty=40000.0),
     dict(coherent_bins=4, doppler_bins=12, surface_rows=24, ring_cap=512)),
    (C31, dict(spc=4, code_only_epochs=2), dict(coherent_bins=1)),
    (C31, dict(spc=4, code_only_epochs=3), dict(coherent_bins=2, surface_rows=4)),
    # doppler_rate lowers D to floor((chip_rate / sf) / sqrt(2 rate)) = 2.
    (C31, dict(spc=4, code_only_epochs=9, doppler_rate=(1e6 / 31 / 2.5) ** 2 / 2), dict(coherent_bins=2)),
])
def test_geometry(code, kw, want):
    a = quiet(code, **kw)
    for k, v in want.items():
        assert getattr(a, k) == v, k
    S = a.chip_rate / (2 * a.sf)
    assert a.doppler_span_hz == S
    assert a.doppler_res_hz == a.chip_rate / (a.sf * a.coherent_bins)
    assert a.fs == a.chip_rate * a.spc
    assert (a.noise_lo, a.noise_hi) == (0, a.surface_rows * a.code_bins - 1)


@pytest.mark.parametrize("kw", [
    dict(doppler_uncertainty=4000.0),
    dict(doppler_uncertainty=0.0),
    dict(doppler_uncertainty=4000.0, cn0_dbhz=45.0),
    dict(code_only_epochs=7, cn0_dbhz=60.0, pfa=1e-2),
])
def test_thresholds_closed_forms(kw):
    a = quiet(C511, spc=2, **kw)
    # Every interpolated surface row is tested (no row mask here).
    cells = a.code_bins * a.surface_rows
    pfa = mpmath.mpf(kw.get("pfa", 1e-3))
    assert a.pfa_cell == pytest.approx(float(1 - (1 - pfa) ** (1 / mpmath.mpf(cells))), rel=1e-14)
    assert a.eta == np.float32(np.sqrt(-2 * np.log(a.pfa_cell)))
    if a.n_noncoh == 1:
        assert a.threshold == np.float32(np.float32(a.eta) * np.float32(0.7978846))
        assert a.eta_nc == 0.0
    else:
        want = np.float32(np.sqrt(2 * scipy.special.gammainccinv(a.n_noncoh, a.pfa_cell)))
        assert a.eta_nc == pytest.approx(want, rel=1e-6)
        assert a.threshold == 0.0 and a.eta_nc > a.eta


@pytest.mark.parametrize("kw", [{}, dict(cn0_dbhz=45.0)])
def test_design_numbers_follow_their_closed_forms(kw):
    # C511 at 2 samples per chip over 5 tiles: 5110 tested cells.  The
    # per-cell pfa to the last bit (-expm1(log1p(-pfa) / cells) is correctly
    # rounded here; the literal power form loses the last ten digits to
    # cancellation), the gate of one look and of M looks from the
    # chi-square law (scipy's inverse regularised gamma), and the look count
    # the smallest whose predicted Pd meets pd (test_acq_core.py checks that
    # rule over a table of grids).
    a = quiet(C511, spc=2, doppler_uncertainty=4000.0, **kw)
    cells = a.code_bins * a.surface_rows
    assert cells == 5110
    mpmath.mp.dps = 50
    exact = 1 - (1 - mpmath.mpf("1e-3")) ** (1 / mpmath.mpf(cells))
    assert a.pfa_cell == float(exact) == -math.expm1(math.log1p(-1e-3) / cells)
    assert a.eta == np.float32(float(mpmath.sqrt(-2 * mpmath.log(exact))))
    assert a.straddle_loss == pytest.approx((1 - 0.25 / 2) * scipy.special.sici(np.pi / 2)[0] / (np.pi / 2), rel=1e-8)
    M = a.n_noncoh
    if M == 1:
        assert a.threshold == np.float32(a.eta * np.float32(0.7978846))
        return
    assert a.pd_predicted >= a.pd
    # det_eta_nc: the gate t with P(chi2_2M > t^2) = pfa_cell.
    t = math.sqrt(scipy.stats.chi2.isf(a.pfa_cell, 2 * M))
    assert a.eta_nc == pytest.approx(t, rel=1e-6)
    assert a.eta_nc == pytest.approx(math.sqrt(2 * scipy.special.gammainccinv(M, a.pfa_cell)), rel=1e-6)
    # One look fewer at the same cells does not meet pd: a lower pd takes it.
    lo, hi, fewer = 0.0, a.pd, None
    for _ in range(24):
        mid = 0.5 * (lo + hi)
        b = quiet(C511, spc=2, doppler_uncertainty=4000.0, pd=mid, **kw)
        if b.n_noncoh < M:
            lo, fewer = mid, b
        else:
            hi = mid
    assert fewer is not None and fewer.n_noncoh == M - 1 and fewer.pd_predicted < a.pd


def test_underpowered_warning_after_the_engine_is_stored():
    with pytest.warns(UserWarning) as w:
        a = Acquisition(C511, spc=2, cn0_dbhz=30.0)
    assert [str(x.message) for x in w] == [UNDERPOWERED]
    # The ladder's ceiling of 256 looks, taken untested; the prediction there
    # from the closed forms (one tile: the rotation over the whole span).
    assert a.underpowered is True and a.n_noncoh == 256
    amp = math.sqrt(10 ** 3.0 / a.fs)
    N = a.code_bins
    # (The mean reference holds the code's own sidelobes: its periodic
    # autocorrelation at 2 samples per chip, from NumPy.)
    shape = dict(DESIGN_SHAPE, sidelobe_sq_sum=sidelobe_sq_sum(np.repeat(1.0 - 2.0 * C511, 2)), mainlobe=2)
    want = dm.closed_predict(amp, 1, 0.5, shape, N, dm.eta_nc(a.pfa_cell, 256), 256, 1, 0, N)
    assert a.pd_predicted == pytest.approx(want, abs=1e-9) and want < 0.5
    # A filter turning the warning into an error fails __init__, but the
    # object keeps its engine.
    b = Acquisition.__new__(Acquisition)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="under-powered"):
            b.__init__(C511, spc=2, cn0_dbhz=30.0)
    assert b.n_noncoh == 256
    b.destroy()


@pytest.mark.parametrize("kw", [
    dict(code=[]), dict(spc=0), dict(spc=-1), dict(spc=2**40),
    dict(chip_rate=0.0), dict(chip_rate=math.nan), dict(pfa=0.0), dict(pfa=1.0), dict(pd=math.nan), dict(pd=1.0),
    dict(cn0_dbhz=math.inf), dict(cn0_dbhz=math.nan), dict(doppler_uncertainty=-1.0),
    dict(code_only_epochs=0), dict(doppler_rate=-1.0), dict(doppler_rate=math.inf),
])
def test_refused_construction(kw):
    args = dict(code=C31, spc=4)
    args.update(kw)
    code = np.asarray(args.pop("code"), np.uint8)
    with pytest.raises(MemoryError, match="^acq_create_continuous returned NULL$"):
        Acquisition(code, **args)


def test_huge_spc_is_refused():
    # spc = -1 arrives as 2^64 - 1: N = sf * spc overflows.
    for spc in (-1, 2**64 - 1, 2**62):
        with pytest.raises(MemoryError, match="acq_create_continuous returned NULL"):
            Acquisition(C31, spc=spc)


def test_infinite_or_huge_doppler_uncertainty_is_refused():
    for U in (math.inf, 1e300, 1e15):
        with pytest.raises(MemoryError, match="acq_create_continuous returned NULL"):
            Acquisition(C31, spc=4, doppler_uncertainty=U)
    # NaN keeps its meaning: one tile.
    assert quiet(C31, spc=4, doppler_uncertainty=math.nan).doppler_bins == 1


def test_largest_code_only_epochs_does_not_wrap_to_zero_depth():
    # (2^64 - 1 + 1) / 2 wraps to 0 in 64 bits; ceil(coe / 2) = 2^63 is the
    # depth, refused by the size ceiling, or lowered by doppler_rate.
    with pytest.raises(MemoryError, match="acq_create_continuous returned NULL"):
        Acquisition(C31, spc=4, code_only_epochs=2**64 - 1)
    rate = (1e6 / 31 / 4.5) ** 2 / 2  # floor((chip_rate / sf) / sqrt(2 rate)) = 4
    for coe in (2**64 - 1, 2**64 - 2, 9):
        assert quiet(C31, spc=4, code_only_epochs=coe, doppler_rate=rate).coherent_bins == 4


def test_noise_mode_is_checked_before_the_code_is_converted():
    with pytest.raises(ValueError, match='^noise_mode must be one of "mean", "median", "min", "max", got \'avg\'$'):
        Acquisition(object(), noise_mode="avg")
    with pytest.raises(TypeError):
        Acquisition(C31.astype(np.int64))  # safe casting only


# --- setup calls and handle rules ---------------------------------------------------


def test_setup_calls_and_messages():
    a = quiet(C127, spc=2, chip_rate=127e3, doppler_uncertainty=2500.0)
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-1\)$"):
        a.configure_search_raw(2, 1)
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-1\)$"):
        a.configure_search_raw(doppler_bins=1, n_noncoh=257)
    assert a.doppler_bins == 5
    a.configure_search_raw(doppler_bins=1, n_noncoh=4)
    assert (a.n_noncoh, a.doppler_bins, a.surface_rows, a.threshold) == (4, 1, 1, 0.0)
    for n in (0, 65):
        with pytest.raises(ValueError, match=r"^set_max_peaks failed \(rc=-1\)$"):
            a.set_max_peaks(n)
    a.set_max_peaks(n=64)
    assert a.max_peaks == 64
    for f in (-1.0, math.nan, math.inf):
        with pytest.raises(ValueError, match=r"^set_carrier_freq_hz failed \(rc=-4\)$"):
            a.set_carrier_freq_hz(f)
    a.set_carrier_freq_hz(carrier_freq_hz=-0.0)
    a.set_carrier_freq_hz(2.2e9)
    assert a.carrier_freq_hz == 2.2e9


def test_threads():
    a = quiet(C127, spc=2, chip_rate=127e3, doppler_uncertainty=2500.0)
    a.set_threads(4)
    assert a.threads == 4
    a.set_threads(n=1)
    assert a.threads == 1
    b = quiet(C127, spc=2, chip_rate=127e3)
    b.set_threads(8)
    assert b.threads == 1


def test_keep_surface_property():
    a = quiet(C31, spc=4)
    assert a.keep_surface == 0
    a.keep_surface = -5
    assert a.keep_surface == -5
    with pytest.raises(OverflowError):
        a.keep_surface = 2**31
    with pytest.raises(TypeError):
        del a.keep_surface
    with pytest.raises(AttributeError):
        a.threads = 2


PROPERTIES = ["max_peaks", "code_bins", "doppler_bins", "coherent_bins", "sf", "spc", "n_noncoh", "ring_cap",
              "noise_lo", "noise_hi", "threshold", "eta", "eta_nc", "symbol_rate", "keep_surface", "surface_at",
              "peak_conc", "carrier_freq_hz", "pfa_cell", "pd_predicted", "straddle_loss", "fs", "chip_rate",
              "cn0_dbhz", "doppler_span_hz", "doppler_res_hz", "pd", "underpowered", "epochs_per_symbol",
              "surface_rows", "n_peaks", "n_held", "threads"]


def test_constructor_defaults_and_fresh_read_backs():
    # The keyword defaults spelled out give the same engine; the 31-chip
    # code at those defaults (50 dB-Hz, pfa 1e-3, pd 0.9, mean reference)
    # needs 27 looks (measured 0.913 [0.886, 0.934] there; the 23 a
    # known-noise law took measured 0.883 [0.853, 0.907]); a fresh engine
    # has decided nothing.
    a = quiet(C31)
    b = quiet(code=C31, spc=4, chip_rate=1e6, symbol_rate=1000.0, cn0_dbhz=50.0, doppler_uncertainty=0.0,
              pfa=1e-3, pd=0.9, noise_mode="mean", code_only_epochs=1, doppler_rate=0.0)
    for name in PROPERTIES:
        assert getattr(a, name) == getattr(b, name), name
    assert (a.spc, a.chip_rate, a.symbol_rate, a.cn0_dbhz, a.pd) == (4, 1e6, 1000.0, 50.0, 0.9)
    assert (a.n_noncoh, a.coherent_bins, a.doppler_bins) == (27, 1, 1)
    assert a.pfa_cell == -math.expm1(math.log1p(-1e-3) / 124)
    assert a.epochs_per_symbol == 1e6 / (1000.0 * 31)
    assert (a.max_peaks, a.threads, a.carrier_freq_hz, a.keep_surface, a.surface_at) == (1, 1, 0.0, 0, 0)
    assert (a.n_peaks, a.n_held, a.peak_conc, a.underpowered) == (0, 0, 0.0, False)


def test_destroyed_object():
    a = quiet(C31, spc=4)
    with a as b:
        assert b is a
    for name in PROPERTIES:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(a, name)
    calls = [lambda: a.push(np.zeros(4, np.complex64)), a.reset, lambda: a.configure_search_raw(1, 1),
             lambda: a.set_max_peaks(1), lambda: a.set_threads(1), lambda: a.set_carrier_freq_hz(0.0)]
    for call in calls:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        a.keep_surface = 1
    a.destroy()
    assert a.__enter__() is a
    a.__exit__(None, None, None)


def test_push_argument_that_destroys_the_object():
    a = quiet(C31, spc=4)

    class Sneaky:
        def __array__(self, dtype=None, copy=None):
            a.destroy()
            return np.zeros(200, np.complex64)

    with pytest.raises(RuntimeError, match="^destroyed$"):
        a.push(Sneaky())


def test_reinit_frees_and_replaces_the_engine():
    a = quiet(C31, spc=4)
    a.__init__(C127, spc=2)
    assert a.code_bins == 254
    with pytest.raises(MemoryError):
        a.__init__(C127, spc=0)
    with pytest.raises(RuntimeError, match="destroyed"):
        a.code_bins


def test_symbol_rate_and_epochs_per_symbol():
    a = quiet(C31, spc=4, chip_rate=31e3, symbol_rate=100.0)
    assert a.symbol_rate == 100.0 and a.epochs_per_symbol == pytest.approx(10.0)
    b = quiet(C31, spc=4, symbol_rate=-5.0)
    assert b.symbol_rate == 0.0 and b.epochs_per_symbol == 0.0


# --- searches --------------------------------------------------------------------------


@pytest.mark.parametrize("coe, bin_offset", [(1, b) for b in range(-2, 3)] +
                         [(7, b) for b in (-10, -7, -5, -2, -1, 0, 1, 3, 5, 6, 9)])
def test_finds_a_pn_signal_at_its_code_phase_and_bin(coe, bin_offset):
    # 127 chips at spc 2: native bins of fs / (N D) Hz; the signal sits on a
    # bin centre (both signs, tile centres and between) of a 5-tile search.
    chip_rate, spc = 127e3, 2
    fs = chip_rate * spc
    a = quiet(C127, spc=spc, chip_rate=chip_rate, cn0_dbhz=50.0, doppler_uncertainty=2400.0,
              code_only_epochs=coe)
    D, B = a.coherent_bins, a.doppler_bins
    assert a.doppler_bins == 5 * D
    fd = bin_offset * a.doppler_res_hz
    tau = 201
    n = a.code_bins * D * a.n_noncoh * 3
    # C/N0 50 dB-Hz: per-sample SNR 10^5 / fs.
    sigma = math.sqrt(fs / 1e5 / 2)
    x = code_signal(C127, spc, fs, n, tau=tau, fd=fd, sigma=sigma, seed=bin_offset + 20)
    rec = a.push(x)
    assert len(rec) == 3
    for r in rec:
        assert r[1] == tau
        assert bin_to_signed(r[0], B) == bin_offset


@pytest.mark.parametrize("coe, U, scale", [(1, 2400.0, "NN"), (7, 2400.0, "DNN"), (1, 0.0, "N"), (8, 0.0, "DN")])
def test_clean_signal_peak_magnitude(coe, U, scale):
    # A unit-amplitude signal on a bin centre: tiled cells hold N * sum, so
    # N^2 (D = 1) or D N^2; one-tile cells hold the sum, N or D N; times the
    # intra-epoch loss sinc of the offset from the tile centre (tiled) or
    # from 0 (one tile), in cycles per epoch.
    a = quiet(C127, spc=2, chip_rate=127e3, cn0_dbhz=60.0, doppler_uncertainty=U, code_only_epochs=coe)
    N, D, B = a.code_bins, a.coherent_bins, a.doppler_bins
    tiled = B > D
    full = {"NN": N * N, "DNN": D * N * N, "N": N, "DN": D * N}[scale]
    for b in range(-(B // 2), (B + 1) // 2):
        a.reset()
        rec = a.push(code_signal(C127, 2, a.fs, N * D * a.n_noncoh, tau=201, fd=b * a.doppler_res_hz))
        off = b / D - round(b / D) if tiled else b / D
        assert [(bin_to_signed(r[0], B), r[1]) for r in rec] == [(b, 201)]
        assert rec[0][2] == pytest.approx(full * np.sinc(off), rel=1e-4)


def test_one_tile_search_finds_the_signal():
    a = quiet(C127, spc=2, chip_rate=127e3, cn0_dbhz=50.0, code_only_epochs=8)
    assert (a.doppler_bins, a.coherent_bins) == (4, 4)
    fs = a.fs
    for b in (-2, -1, 0, 1):
        a.reset()
        x = code_signal(C127, 2, fs, a.code_bins * 4 * a.n_noncoh, tau=17, fd=b * a.doppler_res_hz,
                        sigma=math.sqrt(fs / 1e5 / 2), seed=b + 5)
        rec = a.push(x)
        assert [(bin_to_signed(r[0], 4), r[1]) for r in rec] == [(b, 17)]


def test_push_never_drops_input():
    # 100 dwells of a strong signal in one push: 100 records, though an
    # engine call holds 64.
    a = quiet(C31, spc=4, cn0_dbhz=70.0)
    assert a.n_noncoh == 1
    x = code_signal(C31, 4, a.fs, 124 * 100 + 50, tau=60, sigma=0.05)
    rec = a.push(x)
    assert len(rec) == 100
    assert [r[6] for r in rec] == [124 * (i + 1) for i in range(100)]
    assert all(r[1] == 60 for r in rec)


def test_push_keeps_every_record_of_every_dwell():
    # Five code phases per dwell, 20 dwells: 100 records.  64 slots are not a
    # multiple of five; no dwell is cut at a call's capacity.
    a = quiet(C127, spc=2, chip_rate=127e3, cn0_dbhz=70.0)
    a.set_max_peaks(5)
    taus = [3, 60, 110, 170, 220]
    n = 254 * 20
    x = sum(code_signal(C127, 2, a.fs, n, tau=t) for t in taus) + noise(n, 0.05, 3)
    rec = a.push(x)
    assert len(rec) == 100
    for d in range(20):
        dwell = rec[5 * d:5 * d + 5]
        assert sorted(r[1] for r in dwell) == taus and {r[6] for r in dwell} == {254 * (d + 1)}


def test_threads_do_not_change_push_results():
    kw = dict(spc=2, chip_rate=127e3, cn0_dbhz=45.0, doppler_uncertainty=2500.0, code_only_epochs=3)
    x = code_signal(C127, 2, 254e3, 254 * 2 * 40 + 9, tau=90, fd=700.0, sigma=2.0, seed=4)
    out = []
    for t in (1, 0):
        a = quiet(C127, **kw)
        a.set_threads(t)
        a.set_max_peaks(4)
        out.append(a.push(x))
    assert out[0] == out[1] and out[0]


@pytest.mark.parametrize("U", [0.0, 2500.0])
def test_noise_only_false_records_within_binomial_bound(U):
    # One record at most per dwell (max_peaks 1); the count of dwells with a
    # record is binomial with the designed pfa, up to the CFAR estimation
    # loss (which only lowers it).
    pfa, dwells = 0.05, 3000
    a = quiet(C127, spc=2, chip_rate=127e3, cn0_dbhz=60.0, doppler_uncertainty=U, pfa=pfa)
    assert a.n_noncoh == 1 and a.coherent_bins == 1
    rec = a.push(noise(a.code_bins * dwells, seed=int(U) + 1))
    lo, hi = scipy.stats.binom.interval(1 - 1e-6, dwells, pfa)
    assert 0.75 * lo <= len(rec) <= hi


def test_reset_restarts_the_stream():
    a = quiet(C31, spc=4, cn0_dbhz=70.0)
    x = code_signal(C31, 4, a.fs, 124 * 3 + 20, tau=8, sigma=0.05)
    first = a.push(x)
    a.reset()
    assert a.push(x) == first
