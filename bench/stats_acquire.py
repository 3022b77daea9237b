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
- BurstCapture starts over 3, 5 and 9 tiles: Zadoff-Chu preambles (37, 63,
  127 samples, three roots each) and m-sequences, 4 repetitions and QPSK
  payload, Doppler anywhere in the uncertainty, at 8 and 15.6 dB per sample:
  the share of found bursts whose window starts exactly at the preamble.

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
from _capture_streams import burst_stream, start_errors  # noqa: E402
from zelkor.acquire import Acquisition, BurstAcquisition, BurstCapture  # noqa: E402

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


def capture_start_table(bursts=200):
    print(f"BurstCapture starts over tiles ({bursts} bursts each, 4 repetitions, payload, pfa 1e-6): exact share "
          "of the found bursts")
    print(f"{'preamble':18} {'T':>2} {'dB':>5}  {'exact [99.9 %]':>27}  {'off by':>14}  missed")
    fs = 1e6
    k = np.arange(127)
    cases = [(f"ZC {P} root {u}", np.exp(-1j * np.pi * u * k[:P] * (k[:P] + 1) / P).astype(np.complex64))
             for P, roots in ((37, (3, 5, 11)), (63, (2, 5, 31)), (127, (2, 3, 25))) for u in roots]
    cases += [(f"m-sequence {2**n - 1}", (1.0 - 2.0 * mseq(n)).astype(np.complex64)) for n in (5, 6, 7)]
    for name, pre in cases:
        P = pre.size
        for T in (3, 5, 9):
            U = (T / 2 - 0.2) * fs / P
            for amp in (2.5, 6.0):
                cap = quiet(BurstCapture, pre, burst_len=4 * P + 100, reps=4, fs=fs, doppler_uncertainty=U, pfa=1e-6)
                x, starts = burst_stream(pre, 4, 4 * P + 100, bursts, amp, U, seed=P * T + int(amp), fs=fs)
                cap.push(x)
                exact, off, missed = start_errors(cap.events(), starts, 4 * P + 100)
                span = f"{min(off)} ... {max(off)}" if off else "-"
                print(f"{name:18} {T:2} {20 * np.log10(amp):5.1f}  {fmt(exact, exact + len(off)):>27}  {span:>14}  "
                      f"{missed}", flush=True)
    print()


def main():
    t = time.monotonic()
    false_alarm_table()
    design_point_table()
    cn0_sweep_table()
    capture_start_table()
    print(f"({time.monotonic() - t:.0f} s)")


if __name__ == "__main__":
    main()
