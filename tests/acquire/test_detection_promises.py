"""The design promises of the acquisition engines, measured: the noise-only
false-alarm rate held to pfa in every geometry and reference statistic, the
detection rate at the design point against pd_predicted / pd_burst and the
under-powered flag, detection that never falls as C/N0 rises, exact burst
starts of a Zadoff-Chu preamble over tiles, the design at tiny pfa against
mpmath, and construction time bounded for any legal argument.  Seeded Monte
Carlo with 99.9 % Wilson intervals; the long tables are bench/stats_acquire.py."""

import math
import warnings

import mpmath
import numpy as np
import pytest
import scipy.special

from zelkor import _acquire_tests as t
from zelkor.acquire import Acquisition, BurstAcquisition, BurstCapture

from _acq_models import mseq
from _acq_stats import (burst_detections, code_dwell_detections, false_alarms, gps_ca, quiet, tiles_of, wilson,
                        zadoff_chu)
from _signals import cnoise

C31, C63, C127 = mseq(5), mseq(6), mseq(7)
M31 = (1.0 - 2.0 * C31).astype(np.complex64)


# --- false alarms ---------------------------------------------------------------------

S63 = 63e3 / (2 * 63)


@pytest.mark.parametrize("mode, coe, U, cn0, pin", [
    # mode, code_only_epochs (D = ceil(coe / 2)), doppler_uncertainty (7 S:
    # T = 7), design C/N0 (it sets the looks), pinned looks of one tile
    ("mean", 1, 0.0, 70.0, None), ("mean", 5, 0.0, 70.0, None), ("mean", 9, 0.0, 70.0, None),
    ("mean", 1, 7 * S63, 70.0, None), ("mean", 5, 7 * S63, 70.0, None), ("mean", 1, 0.0, 70.0, 4),
    ("mean", 5, 0.0, 41.0, None), ("mean", 5, 7 * S63, 46.0, None),
    ("median", 1, 0.0, 70.0, None), ("median", 5, 0.0, 70.0, None), ("median", 5, 7 * S63, 70.0, None),
    ("median", 1, 0.0, 70.0, 4), ("median", 5, 7 * S63, 46.0, None),
    ("min", 1, 0.0, 70.0, None), ("min", 5, 7 * S63, 70.0, None), ("min", 1, 0.0, 70.0, 4),
    ("max", 1, 0.0, 70.0, None), ("max", 5, 7 * S63, 70.0, None), ("max", 1, 0.0, 70.0, 4),
])
def test_false_alarm_rate_is_held_in_every_geometry(mode, coe, U, cn0, pin):
    # Before: the gate counted N x searched native rows, so grids with
    # interpolated rows (D >= 2) ran at about twice pfa; the median, minimum
    # and maximum references ran on the mean's gate (a median at 1 % of its
    # own false alarms or at 6 %, every dwell a false alarm with the minimum).
    pfa = 0.02
    a = quiet(Acquisition, C63, spc=1, chip_rate=63e3, cn0_dbhz=cn0, doppler_uncertainty=U, pfa=pfa,
              noise_mode=mode, code_only_epochs=coe)
    if pin:
        a.configure_search_raw(doppler_bins=1, n_noncoh=pin)
    k, n = false_alarms(a, 3000 if U == 0 else 1500, seed=coe + int(U) + (pin or 0))
    lo, hi = wilson(k, n)
    assert lo <= pfa, (k, n)
    if mode in ("mean", "median") and tiles_of(a) == 1:
        # ... and not bought by a blind gate: one tile holds pfa closely.
        assert hi >= 0.5 * pfa, (k, n)


# --- detection at the design point --------------------------------------------------------


def check_design_point(k, n, engine, predicted):
    lo, hi = wilson(k, n)
    # The measured rate meets what the design promised ...
    assert hi >= min(engine.pd, predicted), (k, n, predicted)
    # ... and the flag says so whenever it falls short of pd.
    if hi < engine.pd:
        assert engine.underpowered


# How far the continuous prediction may fall below the binomial interval
# (it is a lower bound: it may not rise above the interval beyond a rounding
# margin).  It errs low for one look on one tile (0.68 against 0.72-0.77:
# the mean-CFAR model's two-point reference) and for one-tile looks (0.91
# against 0.93-0.95).  Before: 0.1 either way, the prediction high by 0.05-0.1
# for one look over tiles (0.75 predicted, 0.65 measured: the fitted clearing
# taken as sure once the emitter's mean power reached its trigger) and for
# one-tile looks (0.902 against 0.855: a known-noise law without the mean
# reference's own fluctuation and the tested cell in it).
CONTINUOUS_MARGIN = 0.05
CONTINUOUS_ROUNDING = 0.005


@pytest.mark.parametrize("spc, U, cn0, pd", [
    (2, 0.0, 47.0, 0.9),          # one tile
    (2, 7 * 250.0, 47.0, 0.9),    # 7 tiles
    (1, 5 * 500.0, 44.0, 0.9),    # 5 tiles, looks
    (1, 0.0, 40.0, 0.9),          # one tile, 14 looks
    (1, 5 * 500.0, 50.0, 0.9),    # 5 tiles, one look (the fitted clearing)
    # pd 0.5 takes fewer looks, so the prediction lies where it matters.
    (2, 0.0, 42.0, 0.5),          # one tile, one look against the mean-CFAR model
    (1, 0.0, 40.0, 0.5),          # one tile, 5 looks
    (2, 7 * 250.0, 42.0, 0.5),    # 7 tiles, one look
    (1, 5 * 500.0, 44.0, 0.5),    # 5 tiles, 2 looks
    (1, 5 * 500.0, 47.0, 0.5),    # 5 tiles, one look
])
def test_continuous_detection_at_the_design_point(spc, U, cn0, pd):
    # A 63-chip code at 31.5 kchip/s; Doppler anywhere in the searched span,
    # code delays anywhere between two samples (the offsets the prediction
    # averages over).  Before: whole-sample delays only, and the prediction
    # checked from below, so one too optimistic by any amount passed.
    a = quiet(Acquisition, C63, spc=spc, chip_rate=31.5e3 if spc == 2 else 63e3, cn0_dbhz=cn0,
              doppler_uncertainty=U, pd=pd)
    span = U if U > 0 else a.doppler_span_hz
    k, n = code_dwell_detections(a, C63, spc, cn0, 4000, 11, lambda r: r.uniform(-span, span), fractional=True)
    check_design_point(k, n, a, a.pd_predicted)
    lo, hi = wilson(k, n)
    assert lo - CONTINUOUS_MARGIN <= a.pd_predicted <= hi + CONTINUOUS_ROUNDING, (k, n, a.pd_predicted)
    if pd == 0.5:
        assert 0.3 < a.pd_predicted < 0.9


def test_tiled_prediction_integrates_one_cell_not_the_tiles():
    # Before: pd_predicted integrated T x D x N samples, so this tiled engine
    # reported 1.0 and no warning while measuring 0.85 (a one-tile engine of
    # the same code warned).  Now the prediction is over one cell's D x N.
    a = quiet(Acquisition, mseq(7), spc=2, cn0_dbhz=38.0, doppler_uncertainty=20000.0)
    one = quiet(Acquisition, mseq(7), spc=2, cn0_dbhz=38.0)
    assert tiles_of(a) == 7 and tiles_of(one) == 1
    assert a.pd_predicted < 0.9 and a.underpowered
    assert a.pd_predicted <= one.pd_predicted + 0.02


@pytest.mark.parametrize("reps, fs, cn0, U", [
    (4, 2e6, 60.0, 0.0),           # one tile (the realistic alignment and code offsets)
    (6, 1e6, 58.0, 0.0),
    (4, 1e6, 70.0, 3 * 1e6 / 62),  # 3 tiles
    (4, 1e6, 70.0, 5 * 1e6 / 62),  # 5 tiles
])
def test_burst_detection_at_the_design_point(reps, fs, cn0, U):
    # Bursts with a random sub-sample delay (a band-limited shift of the
    # preamble), offset, phase and Doppler anywhere in the searched span.
    b = quiet(BurstAcquisition, M31, reps=reps, fs=fs, cn0_dbhz=cn0, doppler_uncertainty=U)
    span = U if U > 0 else b.doppler_span_hz
    k, n = burst_detections(b, M31, reps, cn0, 300, 13, lambda r: r.uniform(-span, span))
    check_design_point(k, n, b, b.pd_burst)
    # pd_burst is a prediction, not a bound far below the truth.
    lo, hi = wilson(k, n)
    assert lo <= b.pd_burst + 0.03, (k, n, b.pd_burst)


# --- pd_burst of any preamble --------------------------------------------------------------


QPSK48 = np.exp(1j * np.pi / 4 * (2 * np.random.default_rng(1).integers(0, 4, 48) + 1)).astype(np.complex64)
ZC61 = zadoff_chu(61, 1)
ANY_PREAMBLE = {"m31": M31, "qpsk48": QPSK48, "zc61": ZC61}
# What the prediction may miss beyond the binomial interval: it errs low over
# tiles (the fitted clearing's trigger taken as independent of the cells'
# passing), by up to 0.03 for m-sequence and QPSK preambles and 0.07 for a
# Zadoff-Chu ridge at Pd near one half.
MODEL_MARGIN = 0.05


def burst_trial(name, reps, tiles, cn0, pfa, bursts, seed):
    """The engine (Doppler anywhere in its tiles, or in the native span)
    and its measured detections of seeded bursts."""
    p = ANY_PREAMBLE[name]
    S = 1e6 / (2 * p.size)
    U = 0.0 if tiles == 1 else (tiles - 0.4) * S
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        b = BurstAcquisition(p, reps=reps, fs=1e6, cn0_dbhz=cn0, doppler_uncertainty=U, pfa=pfa)
    assert tiles_of(b) == tiles
    span = U if U > 0 else b.doppler_span_hz
    k, n = burst_detections(b, p, reps, cn0, bursts, seed, lambda r: r.uniform(-span, span))
    return b, k, n, any("under-powered" in str(m.message) for m in w)


@pytest.mark.parametrize("name, reps, tiles, cn0, pfa", [
    ("m31", 4, 1, 55.0, 1e-3), ("m31", 4, 5, 60.0, 1e-6), ("m31", 4, 7, 58.0, 1e-3),
    ("qpsk48", 3, 1, 55.0, 1e-3), ("qpsk48", 3, 5, 57.0, 1e-3), ("qpsk48", 2, 7, 60.0, 1e-6),
    ("zc61", 4, 1, 52.0, 1e-6), ("zc61", 4, 5, 58.0, 1e-6), ("zc61", 4, 7, 56.0, 1e-3),
])
def test_pd_burst_follows_the_measured_rate_for_any_preamble(name, reps, tiles, cn0, pfa):
    # Before: the m-sequence closed forms for every preamble: a QPSK
    # preamble x3 over 5 tiles predicted 0.39 where 0.83 was measured, x2 over
    # 7 tiles 0.06 against 0.64, a Zadoff-Chu preamble over 5 tiles 0.45
    # against 0.73 (with the reference the dwell cleared then); one tile was
    # optimistic (QPSK x2: 0.30 against 0.17).
    b, k, n, _ = burst_trial(name, reps, tiles, cn0, pfa, 3000, int(cn0) + tiles)
    lo, hi = wilson(k, n)
    assert lo - MODEL_MARGIN <= b.pd_burst <= hi + MODEL_MARGIN, (k, n, b.pd_burst)
    assert 0.15 < k / n < 0.95  # where the prediction matters


@pytest.mark.parametrize("name, reps, tiles, cn0, pfa", [
    ("qpsk48", 3, 5, 64.0, 1e-3),  # warned before (0.54) while 0.95 was found
    ("zc61", 4, 5, 62.0, 1e-6),    # warned before (0.81); 0.996
    ("m31", 4, 5, 62.0, 1e-6),     # short of pd, and says so
    ("qpsk48", 3, 1, 55.0, 1e-3),
    ("zc61", 4, 7, 52.0, 1e-3),
])
def test_warning_fires_exactly_when_the_measured_rate_falls_short(name, reps, tiles, cn0, pfa):
    b, k, n, warned = burst_trial(name, reps, tiles, cn0, pfa, 1000, 7 + tiles)
    lo, hi = wilson(k, n)
    assert hi < b.pd or lo > b.pd  # the cases are decisive
    assert warned == (hi < b.pd) == bool(b.underpowered), (k, n, b.pd_burst)


# --- detection never falls as C/N0 rises ----------------------------------------------


def rates_over_cn0(make, trial, levels):
    out = []
    for cn0 in levels:
        k, n = trial(make(), cn0)
        out.append((cn0, k, n))
    return out


def assert_non_decreasing(rates):
    for (c0, k0, n0), (c1, k1, n1) in zip(rates, rates[1:]):
        lo0, _ = wilson(k0, n0)
        _, hi1 = wilson(k1, n1)
        assert hi1 >= lo0, (c0, k0, c1, k1)


def test_continuous_detection_never_falls_with_cn0_over_five_tiles():
    # A 31-chip code over 5 tiles at pfa 1e-6, Doppler anywhere in a tile.
    # Before: a whole-surface reference rose with the emitter (every tile
    # holds its energy) and the statistic saturated at the gate: Doppler at
    # half a tile was never found at any C/N0, and Pd fell from 60 to 70 dB-Hz.
    def make():
        return quiet(Acquisition, C31, spc=1, cn0_dbhz=90.0, doppler_uncertainty=60000.0, pfa=1e-6)

    a = make()
    J, T = a.fs / a.code_bins, tiles_of(a)
    assert T == 5

    def trial(a, cn0):
        return code_dwell_detections(a, C31, 1, cn0, 200, int(cn0),
                                     lambda r: (int(r.integers(-2, 3)) + r.uniform(-0.5, 0.5)) * J)

    rates = rates_over_cn0(make, trial, [60, 65, 70, 80, 90, 100])
    assert_non_decreasing(rates)
    assert rates[-1][1] >= 0.98 * rates[-1][2]


@pytest.mark.parametrize("Umul, pfa", [(3, 1e-6), (5, 1e-6), (5, 1e-3)])
def test_burst_detection_never_falls_with_cn0_over_tiles(Umul, pfa):
    # The 31-sample m-sequence preamble, 4 repetitions, over 3 and 5 tiles,
    # Doppler anywhere in a tile, sub-sample delays.  Before: Pd stayed at
    # 0.75 to 0.82 from 75 to 100 dB-Hz (pfa 1e-6, on-sample delays).
    fs = 1e6
    U = Umul * fs / 62

    def make():
        return quiet(BurstAcquisition, M31, reps=4, fs=fs, doppler_uncertainty=U, pfa=pfa)

    b = make()
    T, J = tiles_of(b), fs / 31
    assert T == Umul

    def trial(b, cn0):
        return burst_detections(b, M31, 4, cn0, 200, int(cn0),
                                lambda r: (int(r.integers(-(T // 2), T // 2 + 1)) + r.uniform(-0.5, 0.5)) * J)

    assert_non_decreasing(rates_over_cn0(make, trial, [62, 66, 70, 80, 100]))


# --- burst starts over tiles ------------------------------------------------------------


def test_zadoff_chu_burst_starts_are_exact_over_tiles():
    # P 37 root 3, 4 repetitions, 400-sample windows, Doppler in +-25 kHz at
    # 8 dB over 3 tiles.  A Zadoff-Chu preamble shifted by a tile is itself
    # delayed (its ridge), so every tile holds a full-strength hit at its own
    # code phase.  Before: starts off by -12, +12 or +13 in 10 of 20 bursts.
    P, root, reps, bl, fs = 37, 3, 4, 400, 1e6
    zc = zadoff_chu(P, root)
    cap = BurstCapture(zc, burst_len=bl, reps=reps, fs=fs, doppler_uncertainty=30000.0, pfa=1e-6)
    assert cap.doppler_bins == 3
    rng = np.random.default_rng(18)
    starts, pieces, pos = [], [], 0
    sig = 10 ** (-8 / 20)
    for _ in range(20):
        lead = 1500 + int(rng.integers(0, 200))
        seg = np.concatenate([np.tile(zc, reps), cnoise(rng, bl, 2**-0.5, np.complex128)])
        k = np.arange(seg.size) + pos + lead
        seg = seg * np.exp(2j * np.pi * rng.uniform(-25e3, 25e3) * k / fs + 1j * rng.uniform(0, 2 * np.pi))
        pieces += [np.zeros(lead), seg]
        starts.append(pos + lead)
        pos += lead + seg.size
    pieces.append(np.zeros(1500))
    x = np.concatenate(pieces)
    x = (x + cnoise(rng, x.size, sig * 2**-0.5, np.complex128)).astype(np.complex64)
    out = cap.push(x)
    got = [int(s) for s in cap.events()["preamble_start"]]
    assert got == starts
    for i, s in enumerate(got):
        assert np.array_equal(out[i * bl:(i + 1) * bl], x[s:s + bl])


# --- tiny pfa ----------------------------------------------------------------------------


def cell_pfa(pfa, cells):
    mpmath.mp.dps = 60
    return float(1 - (1 - mpmath.mpf(pfa)) ** (1 / mpmath.mpf(cells)))


def test_small_pfa_keeps_the_search_seeing():
    # Before: 1 - (1 - pfa)^(1/cells) computed literally was 0 below about
    # 1e-16 per cell: eta NaN, no detection ever, no warning (the README
    # example at pfa 1e-12 found nothing).
    etas = []
    code = mseq(7)
    for e in range(3, 31, 3):
        pfa = 10.0 ** -e
        a = quiet(Acquisition, code, spc=2, cn0_dbhz=60.0, doppler_uncertainty=4000.0, pfa=pfa)
        cells = a.code_bins * a.surface_rows
        assert a.pfa_cell == pytest.approx(cell_pfa(pfa, cells), rel=1e-12)
        gate = a.threshold if a.n_noncoh == 1 else a.eta_nc
        assert math.isfinite(a.eta) and math.isfinite(gate) and gate > 0
        etas.append(a.eta)
        b = quiet(BurstAcquisition, M31, reps=4, fs=1e6, cn0_dbhz=70.0, pfa=pfa)
        assert b.pfa_cell == pytest.approx(cell_pfa(pfa, b.code_bins * (2 if b.doppler_bins > 1 else 1)
                                                    * b.doppler_bins), rel=1e-12)
    assert all(x < y for x, y in zip(etas, etas[1:]))
    # Detections at 1e-30 once the signal is strong.
    a = quiet(Acquisition, code, spc=2, cn0_dbhz=80.0, doppler_uncertainty=4000.0, pfa=1e-30)
    k, n = code_dwell_detections(a, code, 2, 80.0, 20, 3, lambda r: r.uniform(-4000, 4000))
    assert k == n


def test_denormal_pfa_is_refused():
    # A pfa whose per-cell value underflows is refused as an unusable
    # design point, like any other.
    with pytest.raises(MemoryError, match="acq_create_continuous returned NULL"):
        Acquisition(C31, pfa=5e-324)
    with pytest.raises(ValueError, match="BurstAcquisition: invalid parameter"):
        BurstAcquisition(M31, reps=4, fs=1e6, pfa=5e-324)
    with pytest.raises(ValueError, match="BurstCapture: invalid parameter"):
        BurstCapture(M31, burst_len=64, reps=4, fs=1e6, pfa=5e-324)
    # The smallest normal pfa still builds.
    assert quiet(Acquisition, C31, pfa=1e-300).pfa_cell > 0


# --- gates of the reference statistics --------------------------------------------------


def test_gates_of_the_reference_statistics():
    a = {m: quiet(Acquisition, C63, spc=1, chip_rate=63e3, cn0_dbhz=70.0, noise_mode=m)
         for m in ("mean", "median", "min", "max")}
    n, pc = 63, a["mean"].pfa_cell
    assert a["mean"].threshold == np.float32(np.float32(a["mean"].eta) * np.float32(0.7978846))
    # Median of n one-look cells: prod_{i <= k} (n-i+1)/(n-i+1+t^2) = pc,
    # k = n // 2 + 1 (Renyi's representation of exponential order statistics).
    k = n // 2 + 1
    j = np.arange(n - k + 1, n + 1)
    s = float(a["median"].threshold) ** 2
    assert np.sum(np.log(j / (j + s))) == pytest.approx(math.log(pc), rel=1e-5)
    # Minimum: n / (n + t^2) = pc.
    assert a["min"].threshold == pytest.approx(math.sqrt(n * (1 / pc - 1)), rel=1e-6)
    assert a["min"].underpowered and a["min"].pd_predicted < 0.9
    # Maximum: it holds the tested cell, so nothing passes; the design says so.
    assert a["max"].threshold == 1.0 and a["max"].pd_predicted == 0.0 and a["max"].underpowered


# --- statistics ---------------------------------------------------------------------------


@pytest.mark.parametrize("M", [1, 4, 64, 256])
@pytest.mark.parametrize("a", [250.0, 1000.0, 3000.0])
def test_marcum_q_for_large_noncentrality_matches_ncx2(M, a):
    # Large non-centrality takes the asymptotic form (the Poisson mixture
    # would sum up to millions of terms per call).
    for z in (-6.0, -2.0, 0.0, 1.0, 3.0, 6.0):
        b = a + z
        want = scipy.stats.ncx2.sf(b * b, 2 * M, a * a)
        # The expansion's error is of order M^1.5 / a^3.
        assert t.marcum_q(M, a, b) == pytest.approx(want, abs=0.1 * M**1.5 / a**3)


def test_marcum_q_of_non_finite_arguments():
    # Before: a NaN amplitude reached an integer step count (undefined
    # behaviour, seen under UBSan).
    assert math.isnan(t.marcum_q(1, math.nan, 2.0))
    assert math.isnan(t.marcum_q(3, 1.0, math.nan))
    assert t.marcum_q(1, math.inf, 2.0) == 1.0
    assert t.marcum_q(1, 3.0, math.inf) == 0.0
    assert t.marcum_q(1, math.nan, 0.0) == 1.0


# --- construction time --------------------------------------------------------------------


def test_construction_time_is_bounded(isolated):
    # Before: 74 s, 85 s, over 120 s and 95 s, all with the interpreter lock
    # held.  Every one of these now builds in well under a second; the
    # subprocess limit only turns a hang into a failure.
    r = isolated("""
        import warnings, numpy as np
        warnings.simplefilter("ignore")
        from zelkor.acquire import Acquisition, BurstAcquisition, BurstCapture
        zc13 = np.exp(1j * np.pi * np.arange(13) ** 2 / 13).astype(np.complex64)
        code7 = np.array([1, 1, 1, 0, 1, 0, 0], np.uint8)
        BurstAcquisition(zc13, reps=4, cn0_dbhz=90.0)
        for cn0 in (170.0, 180.0, 250.0, 1e300):
            Acquisition(code7, cn0_dbhz=cn0)
        for cn0 in (40.0, -50.0):
            BurstAcquisition(zc13, reps=100000, cn0_dbhz=cn0)
        BurstAcquisition(zc13, reps=100000, fs=1e6, cn0_dbhz=60.0)
        BurstCapture(zc13, burst_len=64, reps=1000, cn0_dbhz=90.0)
        Acquisition(code7, cn0_dbhz=30.0, noise_mode="min", pfa=1e-30)
        print("done")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["done"]


def test_cn0_estimate_of_a_strong_tiled_emitter_follows_it():
    # The emitter-cleared reference keeps the estimate on the truth well
    # past where a reference holding the emitter saturated (about 62 dB-Hz
    # for this 254-sample code over 7 tiles), and never overshoots it.
    from _acq_models import code_signal
    c = mseq(7)
    a = quiet(Acquisition, c, spc=2, cn0_dbhz=60.0, doppler_uncertainty=20000.0)
    assert tiles_of(a) == 7 and a.n_noncoh == 1
    for cn0 in (60.0, 70.0, 80.0, 100.0):
        a.reset()
        sig = math.sqrt(a.fs / 10 ** (cn0 / 10) / 2)
        est = np.mean([r[5] for r in a.push(code_signal(c, 2, a.fs, 254 * 16, tau=17, sigma=sig, seed=int(cn0)))])
        assert est <= cn0 + 1.5
        if cn0 <= 80.0:
            assert est >= cn0 - 1.5


# --- strong emitters over tiles -------------------------------------------------------------
#
# Every tile of a tiled search correlates the same epoch, so a strong emitter's
# energy is in every tile's rows and a reference over the surface rises with
# it.  A start between two samples and a Doppler between two tiles split its
# cell over a 2 x 2 block, so the clearing must see the emitter there, and
# take out its energy over the whole surface, not more.


ZC37 = zadoff_chu(37, 3)


def tiled_burst_engine(preamble, T, **kw):
    """A BurstAcquisition over T tiles whose uncertainty reaches 0.3 bin short
    of the outer tiles' far edges (as a user's span sits inside the grid)."""
    b = quiet(BurstAcquisition, preamble, reps=4, fs=1e6, doppler_uncertainty=(T / 2 - 0.2) * 1e6 / preamble.size,
              **kw)
    assert tiles_of(b) == T
    return b


def test_strong_burst_between_two_samples_is_found_over_three_tiles():
    # Before: no record at all for this 90 dB-Hz burst starting at 250.5
    # (the same burst at 250 gave four); the pick pair held half the
    # emitter's power and never reached the clearing trigger.
    b = quiet(BurstAcquisition, M31, reps=4, fs=1e6, cn0_dbhz=66.0, doppler_uncertainty=2.6e6 / 62, pfa=1e-6)
    assert tiles_of(b) == 3
    seg = np.concatenate([[0], np.tile(M31, 4), [0]])
    seg = 0.5 * seg[1:] + 0.5 * seg[:-1]
    x = np.zeros(1200, complex)
    x[250:250 + seg.size] = seg
    n = np.arange(1200)
    x = np.sqrt(1e9 / 1e6) * x * np.exp(2j * np.pi * 0.3 * (1e6 / 31) * n / 1e6)
    recs = b.push((x + 0.01 * np.random.default_rng(1).standard_normal(1200)).astype(np.complex64))
    assert len(recs) == 4
    assert {r[1] for r in recs} <= {2, 3}  # 250.5 mod 31, either side
    assert all(r[0] == 0 for r in recs)


@pytest.mark.parametrize("preamble", ["m31", "zc37"])
@pytest.mark.parametrize("T", [3, 5, 7])
def test_strong_bursts_with_any_start_and_doppler_are_found_over_tiles(preamble, T):
    # Band-limited starts anywhere between two samples, Doppler anywhere in
    # the span, 80 and 100 dB-Hz, pfa 1e-6.  Before: the m-sequence was found
    # in 0.58-0.76 of the bursts (the Zadoff-Chu preamble, whose every tile
    # holds a whole ridge peak, in 0.97-0.99).
    p = M31 if preamble == "m31" else ZC37
    b = tiled_burst_engine(p, T, pfa=1e-6)
    U = b.doppler_span_hz * (T - 0.4)  # (T / 2 - 0.2) bins
    k = n = 0
    for cn0 in (80.0, 100.0):
        kk, nn = burst_detections(b, p, 4, cn0, 150, T + int(cn0), lambda r: r.uniform(-U, U))
        k, n = k + kk, n + nn
    lo, hi = wilson(k, n)
    assert hi >= 0.98, (k, n)


@pytest.mark.parametrize("kw, truths", [
    # C127 at 2 samples per chip, 254 ksps: the geometries the tiled tests
    # below leave out, from the design C/N0 up to where each estimate
    # still follows the truth (a one-tile reference holds the emitter's own
    # energy, so there the estimate falls behind a strong one).
    (dict(cn0_dbhz=50.0), (50.0, 53.0)),                                       # one tile, D = 1
    (dict(cn0_dbhz=45.0, code_only_epochs=8), (45.0, 50.0, 55.0)),             # one tile, D = 4
    (dict(cn0_dbhz=40.0), (40.0, 45.0)),                                       # one tile, 6 looks
    (dict(cn0_dbhz=45.0, code_only_epochs=5, doppler_uncertainty=2500.0), (45.0, 50.0)),  # 5 tiles, D = 3
    (dict(cn0_dbhz=40.0, doppler_uncertainty=2500.0), (40.0, 45.0, 50.0, 55.0)),  # 5 tiles, 7 looks
])
def test_cn0_estimate_follows_the_truth_in_every_geometry(kw, truths):
    # Whole-sample code phases, Doppler 0 (on the grid), random carrier
    # phase, 16 dwells per C/N0.  The estimate is 10 log10(fs) + 20 log10 of
    # the statistic over its noise-only scale; a term of that scale wrong
    # (the Rayleigh mean, the coherent length, the looks) moves it by 2 dB
    # and more.
    a = quiet(Acquisition, C127, spc=2, chip_rate=127e3, **kw)
    N, fs = a.code_bins, a.fs
    per = N * a.coherent_bins * a.n_noncoh
    s = np.repeat(1.0 - 2.0 * C127, 2)
    rng = np.random.default_rng(int(kw["cn0_dbhz"]) + a.coherent_bins)
    k = np.arange(16 * per)
    for cn0 in truths:
        tau = int(rng.integers(0, N))
        x = math.sqrt(10 ** (cn0 / 10) / fs) * s[(k - tau) % N] * np.exp(1j * rng.uniform(0, 2 * np.pi))
        x = (x + cnoise(rng, x.size, math.sqrt(0.5), np.complex128)).astype(np.complex64)
        a.reset()
        est = [r[5] for r in a.push(x) if r[1] == tau]
        assert len(est) >= 12, cn0
        assert cn0 - 1.5 <= np.mean(est) <= cn0 + 1.0, (cn0, est)
        assert max(est) <= cn0 + 2.5, (cn0, est)


def push_burst(b, cap, p, reps, cn0, lead, n, f, rng):
    """n samples of unit complex noise holding one burst from lead on (the
    preamble reps times at cn0 dB-Hz, Doppler f Hz, a random phase), pushed
    into engine b and capture cap after a reset of each: (b's records, the
    C/N0 estimates of cap's events)."""
    fs = b.fs
    x = np.zeros(n, complex)
    k = np.arange(reps * p.size)
    amp = math.sqrt(10 ** (cn0 / 10) / fs)
    x[lead:lead + k.size] = amp * np.tile(p, reps) * np.exp(2j * np.pi * f * k / fs + 1j * rng.uniform(0, 6.3))
    x = (x + cnoise(rng, n, math.sqrt(0.5), np.complex128)).astype(np.complex64)
    b.reset()
    recs = b.push(x)
    cap.reset()
    cap.push(x)
    return recs, list(cap.events()["cn0_dbhz_est"])


@pytest.mark.parametrize("preamble, reps", [("zc61", 8), ("m63", 16)])
def test_cn0_estimate_of_bursts_on_one_tile_follows_the_truth(preamble, reps):
    # Designed at 50 dB-Hz (a coherent depth of several periods), no
    # Doppler, a random start, 24 bursts per C/N0: the records of the dwells wholly
    # inside a burst and the capture's event estimate (its strongest hit).
    p = zadoff_chu(61, 1) if preamble == "zc61" else (1.0 - 2.0 * C63).astype(np.complex64)
    fs = 1e6
    b = quiet(BurstAcquisition, p, reps=reps, fs=fs, cn0_dbhz=50.0)
    cap = quiet(BurstCapture, p, burst_len=reps * p.size + 64, reps=reps, fs=fs, cn0_dbhz=50.0)
    N, D = b.code_bins, b.doppler_bins
    assert tiles_of(b) == 1 and D >= 4
    rng = np.random.default_rng(N)
    for cn0 in (50.0, 55.0):
        est, events = [], []
        for _ in range(24):
            lead = 3 * N * D + int(rng.integers(0, N * D))
            recs, ev = push_burst(b, cap, p, reps, cn0, lead, lead + reps * N + 4 * N * D + 64, 0.0, rng)
            est += [r[5] for r in recs if lead <= r[6] - N * D and r[6] <= lead + reps * N]
            events += ev
        assert len(est) >= 8 and len(events) >= 18, cn0
        assert cn0 - 1.5 <= np.mean(est) <= cn0 + 1.0, (cn0, est)
        assert max(est) <= cn0 + 3.0, (cn0, est)
        assert cn0 - 2.5 <= np.mean(events) <= cn0 + 1.0, (cn0, events)
        assert max(events) <= cn0 + 3.0, (cn0, events)


@pytest.mark.parametrize("prn", [1, 6, 9, 10])
def test_cn0_estimate_of_gps_codes_over_five_tiles_follows_the_truth(prn):
    # C/A codes at 2 samples per chip over 5 tiles of 1 kHz, designed at
    # 50 dB-Hz; whole-sample code phases, Doppler within a quarter bin of
    # the three inner tiles' centres.  Before: 118-121 dB-Hz for 62-70 dB-Hz
    # signals once the clearing fired (it took every tile's row to carry
    # the aligned tile's share of a code whose spectrum is not flat).
    chips = gps_ca(prn)
    a = quiet(Acquisition, chips, spc=2, cn0_dbhz=50.0, doppler_uncertainty=1700.0)
    assert tiles_of(a) == 5 and a.coherent_bins == 1 and a.n_noncoh == 1
    s = np.repeat(1.0 - 2.0 * chips, 2)
    N, fs = s.size, a.fs
    rng = np.random.default_rng(prn)
    m = np.arange(N)
    for cn0 in (50.0, 55.0, 60.0, 65.0, 70.0, 75.0):
        amp = math.sqrt(10 ** (cn0 / 10) / fs)
        taus = rng.integers(0, N, 6)
        x = np.concatenate([amp * np.roll(s, t) * np.exp(2j * np.pi * (rng.integers(-1, 2) + rng.uniform(-0.25, 0.25))
                                                         * m / N + 1j * rng.uniform(0, 2 * np.pi)) for t in taus])
        x = (x + cnoise(rng, x.size, math.sqrt(0.5), np.complex128)).astype(np.complex64)
        a.reset()
        est = [r[5] for r in a.push(x) if r[1] == taus[r[6] // N - 1]]
        assert len(est) == 6, cn0
        assert cn0 - 3.0 <= np.mean(est) <= cn0 + 1.0, (cn0, est)
        assert max(est) <= cn0 + 2.0, (cn0, est)


@pytest.mark.parametrize("code, kw, D, M", [
    # 5 tiles; code_only_epochs 2 D - 1 sets the depth, the design C/N0 the
    # looks (one epoch and one look: the fitted clearing, tested above).
    ("c127", dict(cn0_dbhz=45.0), 1, 2),
    ("c127", dict(cn0_dbhz=38.0), 1, 13),
    ("c127", dict(cn0_dbhz=45.0, code_only_epochs=3), 2, 1),
    ("c127", dict(cn0_dbhz=38.0, code_only_epochs=3), 2, 6),
    ("c127", dict(cn0_dbhz=45.0, code_only_epochs=5), 3, 1),
    ("c127", dict(cn0_dbhz=38.0, code_only_epochs=5), 3, 4),
    ("ca1", dict(cn0_dbhz=40.0), 1, 8),
    ("ca1", dict(cn0_dbhz=45.0, code_only_epochs=3), 2, 1),
    ("ca1", dict(cn0_dbhz=40.0, code_only_epochs=5), 3, 3),
])
def test_cn0_estimate_of_strong_emitters_over_tiles_in_depth_and_looks_never_overshoots(code, kw, D, M):
    # A 127-chip code and the C/A code of PRN 1 at 2 samples per chip over 5
    # tiles, from the design C/N0 to 75 dB-Hz: whole-sample code phases,
    # Doppler within a quarter bin of a tile's centre (any tile), random
    # carrier phase.  Before: with several epochs the clearing took
    # T u (1 + sidelobes) times the pick pair's excess out of the mean power
    # and clamped at 1e-6 of it: +2 to +5 dB at 60-70 dB-Hz, +6 to +40 dB
    # from 75 dB-Hz; with looks it read 2-9 dB low from 75 dB-Hz.
    chips, U, cr = (C127, 2500.0, 127e3) if code == "c127" else (gps_ca(1), 1700.0, 1.023e6)
    a = quiet(Acquisition, chips, spc=2, chip_rate=cr, doppler_uncertainty=U, **kw)
    assert (tiles_of(a), a.coherent_bins, a.n_noncoh) == (5, D, M)
    s = np.repeat(1.0 - 2.0 * chips, 2)
    N, fs = a.code_bins, a.fs
    per = N * D * M
    dwells = 6 if code == "c127" else 4
    rng = np.random.default_rng(D * 100 + M)
    k = np.arange(per)
    for cn0 in np.arange(kw["cn0_dbhz"], 75.1, 5.0):
        amp = math.sqrt(10 ** (cn0 / 10) / fs)
        taus = rng.integers(0, N, dwells)
        x = np.concatenate([amp * s[(k - t) % N] * np.exp(2j * np.pi * (rng.integers(-2, 3) + rng.uniform(-0.25, 0.25))
                                                         * k / N + 1j * rng.uniform(0, 2 * np.pi)) for t in taus])
        x = (x + cnoise(rng, x.size, math.sqrt(0.5), np.complex128)).astype(np.complex64)
        a.reset()
        est = [r[5] for r in a.push(x) if r[1] == taus[r[6] // per - 1]]
        assert len(est) == dwells, cn0
        assert cn0 - 2.0 <= np.mean(est) <= cn0 + 1.0, (cn0, est)
        assert cn0 - 4.0 <= min(est) and max(est) <= cn0 + 3.0, (cn0, est)


@pytest.mark.parametrize("preamble", ["zc139", "m63"])
def test_cn0_estimate_of_bursts_over_five_tiles_follows_the_truth(preamble):
    # Four repetitions, designed at 60 dB-Hz, Doppler within a quarter bin of
    # a tile's centre.  The records of the dwells wholly inside a burst (the
    # dwells that hold only its start or end see less of it, and never more
    # than the truth) and the capture's event estimate.  Before: the Zadoff-Chu preamble read 2-10 dB high (its
    # emitter sits in a few ridge cells, while the clearing scaled the
    # magnitude reference by the power's share), the m-sequence 4-9 dB low
    # from 70 dB-Hz on.
    p = zadoff_chu(139, 5) if preamble == "zc139" else (1.0 - 2.0 * C63).astype(np.complex64)
    N, fs = p.size, 1e6
    b = tiled_burst_engine(p, 5, cn0_dbhz=60.0)
    cap = quiet(BurstCapture, p, burst_len=8 * N, reps=4, fs=fs, cn0_dbhz=60.0, doppler_uncertainty=2.3 * fs / N)
    rng = np.random.default_rng(N)
    for cn0 in (60.0, 65.0, 70.0, 75.0):
        est, edges, events = [], [], []
        for part in (0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.8, 0.9):  # of the first dwell the burst holds
            f = (int(rng.integers(-2, 3)) + rng.uniform(-0.25, 0.25)) * fs / N
            lead = 4 * N - int(part * N)
            recs, ev = push_burst(b, cap, p, 4, cn0, lead, lead + 12 * N, f, rng)
            est += [r[5] for r in recs if lead <= r[6] - N and r[6] <= lead + 4 * N]
            edges += [r[5] for r in recs if not lead <= r[6] - N <= r[6] <= lead + 4 * N]
            events += ev
        assert len(est) >= 16 and len(events) >= 6, cn0
        assert cn0 - 3.0 <= np.mean(est) <= cn0 + 1.0, (cn0, est)
        assert max(est) <= cn0 + 3.0, (cn0, est)
        # A dwell that holds only the burst's start or end never reads high.
        assert max(edges, default=-np.inf) <= cn0 + 3.0, (cn0, edges)
        assert cn0 - 3.0 <= np.mean(events) <= cn0 + 1.5, (cn0, events)


@pytest.mark.parametrize("preamble", ["m31", "zc37", "qpsk48"])
@pytest.mark.parametrize("T", [3, 7])
@pytest.mark.parametrize("mode", ["mean", "median", "max"])
def test_fitted_clearing_holds_the_false_alarm_design_over_tiles(preamble, T, mode):
    # Noise alone over tiled burst grids at pfa 0.02.  The clearing's two
    # triggers are each designed to fire on noise with pfa / 20: a "max"
    # reference holds the tested cell, so its records are exactly the
    # dwells whose clearing fired.
    p = {"m31": M31, "zc37": ZC37,
         "qpsk48": np.exp(0.5j * np.pi * np.random.default_rng(48).integers(0, 4, 48)).astype(np.complex64)}[preamble]
    pfa = 0.02
    b = tiled_burst_engine(p, T, pfa=pfa, noise_mode=mode)
    k, n = false_alarms(b, 12000, seed=T + len(mode))
    lo, hi = wilson(k, n)
    assert lo <= (pfa / 10 if mode == "max" else pfa), (k, n)


@pytest.mark.parametrize("T, start, doppler", [
    (3, 0.5, 0.5), (3, 0.45, -0.5), (5, 0.5, 1.5), (5, 0.55, -0.5), (7, 0.5, 2.5), (7, 0.4, 0.45),
])
def test_strong_burst_straddling_two_samples_and_two_tiles_is_found(T, start, doppler):
    # The corner where the straddle block holds least (a band-limited start
    # half a sample off, a Doppler half a bin between two tiles: 0.66 of the
    # emitter's cell power, 0.16 in one cell): only the emitter fitted at its
    # fractional code phase and Doppler shows it against the noise law of a
    # 31-sample surface.  A 90 dB-Hz burst of 4 periods, pfa 1e-6; before:
    # no record.
    from _acq_stats import frac_delay
    b = tiled_burst_engine(M31, T, pfa=1e-6)
    q = np.tile(frac_delay(M31.astype(complex), start), 4)
    k = np.arange(q.size)
    x = np.zeros(400, complex)
    x[100:100 + q.size] = math.sqrt(1e9 / 1e6) * q * np.exp(2j * np.pi * doppler * k / 31 + 0.7j)
    rng = np.random.default_rng(T)
    x = (x + cnoise(rng, 400, math.sqrt(0.5), np.complex128)).astype(np.complex64)
    recs = b.push(x)
    inside = [r for r in recs if 100 + 31 <= r[6] <= 100 + q.size]  # the dwells wholly inside the burst
    assert len(inside) >= 2, recs
