"""Monte Carlo tables of the acquisition engines' design promises, printed:

- false alarms: noise-only dwells with a record, per geometry (coherent depth
  D 1, 3, 5; tiles T 1, 7; looks M 1, 4) and reference statistic, against
  the design pfa, with 99.9 % Wilson intervals;
- detection at the design point: Acquisition and BurstAcquisition, one tile
  and tiled, measured Pd against pd_predicted / pd_burst and the
  under-powered flag (signals anywhere in the searched Doppler span, burst
  preambles at random sub-sample delays);
- Pd against C/N0 from the design point to 100 dB-Hz: a 31-chip code over 5
  tiles (pfa 1e-6) and a 31-sample m-sequence preamble over 3 and 5 tiles,
  Doppler anywhere in a tile;
- pd_burst of any preamble against the measured rate: a 31-sample
  m-sequence, a random 48-symbol QPSK and a 61-sample Zadoff-Chu preamble
  over 1, 5 and 7 tiles, at three C/N0 values each, with the under-powered
  flag.

These are the long versions of tests/acquire/test_detection_promises.py
(which runs a few thousand trials per case).  Run: python bench/stats_acquire.py
"""

import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests" / "acquire"))

import numpy as np  # noqa: E402

from _acq_models import mseq  # noqa: E402
from _acq_stats import (burst_detections, code_dwell_detections, false_alarms, quiet, tiles_of,  # noqa: E402
                        wilson)
from zelkor.acquire import Acquisition, BurstAcquisition  # noqa: E402

C31, C63 = mseq(5), mseq(6)
M31 = (1.0 - 2.0 * C31).astype(np.complex64)


def fmt(k, n):
    lo, hi = wilson(k, n)
    return f"{k / n:7.4f} [{lo:.4f}, {hi:.4f}]"


def false_alarm_table(dwells=20000):
    print(f"False alarms per dwell, 63-chip code at 1 sample per chip, design pfa 0.01, {dwells} dwells")
    print(f"{'statistic':9} {'D':>2} {'T':>2} {'M':>3}  {'measured [99.9 %]':>27}  ratio  pfa_cell")
    S = 63e3 / (2 * 63)
    pfa = 0.01
    for mode in ("mean", "median", "min", "max"):
        for coe, U, cn0, pin in [(1, 0.0, 70.0, None), (5, 0.0, 70.0, None), (9, 0.0, 70.0, None),
                                 (1, 7 * S, 70.0, None), (5, 7 * S, 70.0, None),
                                 (1, 0.0, 70.0, 4), (1, 7 * S, 44.0, None), (5, 0.0, 40.0, None)]:
            a = quiet(Acquisition, C63, spc=1, chip_rate=63e3, cn0_dbhz=cn0, doppler_uncertainty=U, pfa=pfa,
                      noise_mode=mode, code_only_epochs=coe)
            if pin:
                a.configure_search_raw(doppler_bins=1, n_noncoh=pin)
            n = dwells if U == 0 else dwells // 4
            k, n = false_alarms(a, n, seed=coe + int(U))
            print(f"{mode:9} {a.coherent_bins:2} {tiles_of(a):2} {a.n_noncoh:3}  {fmt(k, n):>27}  "
                  f"{k / n / pfa:5.2f}  {a.pfa_cell:.3e}", flush=True)
    print()


def design_point_table(trials=2000):
    print(f"Detection at the design point ({trials} trials each): measured Pd against the prediction")
    print(f"{'engine':46} {'measured [99.9 %]':>27} {'predicted':>9}  underpowered")
    for spc, U, cn0 in [(2, 0.0, 47.0), (2, 1750.0, 47.0), (1, 2500.0, 44.0), (1, 2500.0, 50.0)]:
        a = quiet(Acquisition, C63, spc=spc, chip_rate=31.5e3 if spc == 2 else 63e3, cn0_dbhz=cn0,
                  doppler_uncertainty=U)
        span = U if U > 0 else a.doppler_span_hz
        k, n = code_dwell_detections(a, C63, spc, cn0, trials, 1, lambda r: r.uniform(-span, span))
        name = f"Acquisition m63 spc {spc} T {tiles_of(a)} M {a.n_noncoh} {cn0:.0f} dB-Hz"
        print(f"{name:46} {fmt(k, n):>27} {a.pd_predicted:9.3f}  {a.underpowered}", flush=True)
    a = quiet(Acquisition, mseq(7), spc=2, cn0_dbhz=38.0, doppler_uncertainty=20000.0)
    k, n = code_dwell_detections(a, mseq(7), 2, 38.0, trials // 4, 2, lambda r: r.uniform(-20000, 20000))
    name = f"Acquisition m127 spc 2 T {tiles_of(a)} M {a.n_noncoh} 38 dB-Hz"
    print(f"{name:46} {fmt(k, n):>27} {a.pd_predicted:9.3f}  {a.underpowered}", flush=True)
    for reps, fs, cn0, U in [(4, 2e6, 60.0, 0.0), (6, 1e6, 58.0, 0.0), (6, 1e6, 61.0, 0.0),
                             (4, 1e6, 70.0, 3e6 / 62), (4, 1e6, 70.0, 5e6 / 62), (4, 1e6, 100.0, 5e6 / 62)]:
        b = quiet(BurstAcquisition, M31, reps=reps, fs=fs, cn0_dbhz=cn0, doppler_uncertainty=U)
        span = U if U > 0 else b.doppler_span_hz
        k, n = burst_detections(b, M31, reps, cn0, trials, 3, lambda r: r.uniform(-span, span))
        name = f"BurstAcquisition m31 x {reps} fs {fs / 1e6:g} MHz T {tiles_of(b)} {cn0:.0f} dB-Hz"
        print(f"{name:46} {fmt(k, n):>27} {b.pd_burst:9.3f}  {b.underpowered}", flush=True)
    print()


def cn0_sweep_table(trials=1000):
    print(f"Pd against C/N0, Doppler anywhere in a tile ({trials} trials each)")
    levels = [60, 62, 64, 66, 68, 70, 75, 80, 90, 100]
    print(f"{'engine':40}" + "".join(f"{c:>7}" for c in levels))
    a = quiet(Acquisition, C31, spc=1, cn0_dbhz=90.0, doppler_uncertainty=60000.0, pfa=1e-6)
    J = a.fs / a.code_bins
    row = []
    for cn0 in levels:
        k, n = code_dwell_detections(a, C31, 1, cn0, trials, cn0, lambda r: (int(r.integers(-2, 3))
                                                                              + r.uniform(-0.5, 0.5)) * J)
        row.append(k / n)
    print(f"{'Acquisition m31 T 5 pfa 1e-6':40}" + "".join(f"{p:7.3f}" for p in row), flush=True)
    for Umul in (3, 5):
        for pfa in (1e-3, 1e-6):
            b = quiet(BurstAcquisition, M31, reps=4, fs=1e6, doppler_uncertainty=Umul * 1e6 / 62, pfa=pfa)
            T, J = tiles_of(b), 1e6 / 31
            row = []
            for cn0 in levels:
                k, n = burst_detections(b, M31, 4, cn0, trials, cn0, lambda r: (int(r.integers(-(T // 2), T // 2 + 1))
                                                                                 + r.uniform(-0.5, 0.5)) * J)
                row.append(k / n)
            name = f"BurstAcquisition m31 x 4 T {T} pfa {pfa:g}"
            print(f"{name:40}" + "".join(f"{p:7.3f}" for p in row), flush=True)
    print()


def zadoff_chu(P, root=1):
    n = np.arange(P)
    return np.exp(-1j * np.pi * root * n * (n + 1) / P).astype(np.complex64)


def any_preamble_table(bursts=4000):
    print(f"pd_burst of any preamble against the measured rate ({bursts} bursts each, Doppler anywhere in the "
          "searched span, sub-sample delays)")
    print(f"{'preamble':8} {'reps':>4} {'T':>2} {'pfa':>6} {'C/N0':>5}  {'pd_burst':>8}  {'measured [99.9 %]':>27}  "
          "underpowered")
    preambles = {
        "m31": M31,
        "qpsk48": np.exp(1j * np.pi / 4 * (2 * np.random.default_rng(1).integers(0, 4, 48) + 1)).astype(np.complex64),
        "zc61": zadoff_chu(61),
    }
    for name, reps, T, pfa, levels in [
        ("m31", 4, 1, 1e-3, (53, 55, 57)), ("m31", 4, 5, 1e-6, (62, 64, 68)), ("m31", 4, 7, 1e-3, (62, 64, 66)),
        ("qpsk48", 3, 1, 1e-3, (53, 55, 57)), ("qpsk48", 3, 5, 1e-3, (58, 60, 64)), ("qpsk48", 2, 7, 1e-6, (62, 64, 68)),
        ("zc61", 4, 1, 1e-6, (50, 52, 54)), ("zc61", 4, 5, 1e-6, (56, 58, 62)), ("zc61", 4, 7, 1e-3, (52, 54, 56)),
    ]:
        p = preambles[name]
        S = 1e6 / (2 * p.size)
        U = 0.0 if T == 1 else (T - 0.4) * S
        for cn0 in levels:
            b = quiet(BurstAcquisition, p, reps=reps, fs=1e6, cn0_dbhz=float(cn0), doppler_uncertainty=U, pfa=pfa)
            span = U if U > 0 else b.doppler_span_hz
            k, n = burst_detections(b, p, reps, float(cn0), bursts, cn0 + T, lambda r: r.uniform(-span, span))
            print(f"{name:8} {reps:4} {tiles_of(b):2} {pfa:6.0e} {cn0:5}  {b.pd_burst:8.3f}  {fmt(k, n):>27}  "
                  f"{b.underpowered}", flush=True)
    print()


def main():
    t = time.monotonic()
    false_alarm_table()
    design_point_table()
    cn0_sweep_table()
    any_preamble_table()
    print(f"({time.monotonic() - t:.0f} s)")


if __name__ == "__main__":
    main()
