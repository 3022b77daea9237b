"""Monte Carlo tables of the acquisition engines' design promises, printed:

- false alarms: noise-only dwells with a record, per geometry (coherent depth
  D 1, 3, 5; tiles T 1, 7; looks M 1, 4) and reference statistic, against
  the design pfa, with 99.9 % Wilson intervals;
- detection at the design point: Acquisition and BurstAcquisition, one tile
  and tiled, measured Pd against pd_predicted / pd_burst and the
  under-powered flag (signals anywhere in the searched Doppler span, code
  and burst preambles at random sub-sample delays);
- Pd against C/N0 from the design point to 100 dB-Hz: a 31-chip code over 5
  tiles (pfa 1e-6) and a 31-sample m-sequence preamble over 3 and 5 tiles,
  Doppler anywhere in a tile;
- strong bursts over tiles: Pd of 80-100 dB-Hz bursts (pfa 1e-6) with
  band-limited starts, per tile count (3, 5, 7), preamble (31-sample
  m-sequence, Zadoff-Chu 37) and the start's distance from a sample, Doppler
  anywhere in the span;
- the C/N0 estimate against the truth over 5 tiles: GPS C/A codes (PRN 1, 6,
  9, 10) at 2 samples per chip, a 127-chip code at coherent depths 1 to 4,
  and BurstAcquisition / BurstCapture with a Zadoff-Chu 139 and a 63-sample
  m-sequence preamble;
- BurstCapture starts over 3, 5 and 9 tiles: Zadoff-Chu preambles (37, 63,
  127 samples, three roots each) and m-sequences, 4 repetitions and QPSK
  payload, Doppler anywhere in the uncertainty, at 8 and 15.6 dB per sample:
  the share of found bursts whose window starts exactly at the preamble;
- pd_burst of any preamble against the measured rate: a 31-sample
  m-sequence, a random 48-symbol QPSK and a 61-sample Zadoff-Chu preamble
  over 1, 5 and 7 tiles, at three C/N0 values each, with the under-powered
  flag.

These are the long versions of tests/acquire/test_detection_promises.py
(which runs a few thousand trials per case).  Run: python bench/stats_acquire.py
[table ...] with tables out of false_alarms, design_point, cn0_sweep,
capture_starts, strong, cn0_estimate (all by default).
"""

import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests" / "acquire"))

import numpy as np  # noqa: E402

from _acq_models import mseq  # noqa: E402
from _acq_stats import (burst_detections, cnoise, code_dwell_detections, false_alarms, gps_ca,  # noqa: E402
                        quiet, tiles_of, wilson)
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
    # Continuous: code delays anywhere between two samples; pd 0.5 takes
    # fewer looks, where the prediction lies far from 0 and 1.
    for spc, U, cn0, pd in [(2, 0.0, 47.0, 0.9), (2, 1750.0, 47.0, 0.9), (1, 2500.0, 44.0, 0.9),
                            (1, 2500.0, 50.0, 0.9), (1, 0.0, 40.0, 0.9), (1, 0.0, 45.0, 0.9), (2, 0.0, 42.0, 0.5),
                            (1, 0.0, 40.0, 0.5), (2, 1750.0, 42.0, 0.5), (1, 2500.0, 44.0, 0.5),
                            (1, 2500.0, 47.0, 0.5)]:
        a = quiet(Acquisition, C63, spc=spc, chip_rate=31.5e3 if spc == 2 else 63e3, cn0_dbhz=cn0,
                  doppler_uncertainty=U, pd=pd)
        span = U if U > 0 else a.doppler_span_hz
        k, n = code_dwell_detections(a, C63, spc, cn0, trials, 1, lambda r: r.uniform(-span, span), fractional=True)
        name = f"Acquisition m63 spc {spc} T {tiles_of(a)} M {a.n_noncoh} {cn0:.0f} dB-Hz pd {pd}"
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


def strong_burst_table(bursts=1600):
    """Pd of strong bursts (4 periods) by the start's distance from a sample:
    each burst found when a record falls in the dwells it touches."""
    from _acq_stats import frac_delay, sigma_for, zadoff_chu
    print(f"Strong bursts over tiles, pfa 1e-6, {bursts} bursts a cell at 80-100 dB-Hz, band-limited starts,"
          " Doppler uniform over the span (0.3 bin inside the outer tiles' edges)")
    edges = [0.0, 0.125, 0.25, 0.375, 0.5]
    print(f"{'preamble':9} {'T':>2}" + "".join(f"   |frac - round| {a:.3f}-{b:.3f}    " for a, b in zip(edges, edges[1:])))
    for name, p in (("m31", M31), ("zc37", zadoff_chu(37, 3))):
        for T in (3, 5, 7):
            P, fs = p.size, 1e6
            b = quiet(BurstAcquisition, p, reps=4, fs=fs, doppler_uncertainty=(T / 2 - 0.2) * fs / P, pfa=1e-6)
            per = P
            rng = np.random.default_rng(T * 100 + P)
            hits = [[0, 0] for _ in edges[1:]]
            q0 = p.astype(np.complex128) / np.sqrt(np.mean(np.abs(p) ** 2))
            U = (T / 2 - 0.2) * fs / P
            pieces, spans, cls, pos = [], [], [], 0
            for _ in range(bursts):
                frac = rng.uniform(0, 1)
                cn0 = rng.uniform(80, 100)
                lead = 3 * per + 2 * P + int(rng.integers(0, per))
                k = np.arange(4 * P)
                amp = 1 / (np.sqrt(2) * sigma_for(cn0, fs))
                burst = amp * np.tile(frac_delay(q0, frac), 4) * np.exp(2j * np.pi * rng.uniform(-U, U) * k / fs
                                                                       + 1j * rng.uniform(0, 2 * np.pi))
                pieces += [np.zeros(lead, complex), burst]
                spans.append((pos + lead, pos + lead + 4 * P))
                cls.append(min(int(min(frac, 1 - frac) / 0.125), 3))
                pos += lead + 4 * P
            pieces.append(np.zeros(4 * per, complex))
            x = np.concatenate(pieces)
            x = (x + (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size)) / np.sqrt(2)).astype(np.complex64)
            ends = np.array(sorted(r[6] for r in b.push(x)))
            for (s0, s1), c in zip(spans, cls):
                i = np.searchsorted(ends, s0, side="right")
                hits[c][0] += int(i < ends.size and ends[i] <= s1 + per)
                hits[c][1] += 1
            print(f"{name:9} {T:2}" + "".join(f"  {fmt(k, n):>27} n={n:<3}" for k, n in hits), flush=True)
    print()


def cn0_estimate_table(trials=12):
    """Mean (min, max) of the C/N0 estimate minus the truth, dB."""
    from _acq_stats import zadoff_chu
    print(f"C/N0 estimate minus truth over 5 tiles, dB: mean (min, max) of {trials} dwells or bursts a cell;"
          " whole-sample code phases, Doppler within a quarter bin of a tile's centre")
    levels = [50, 55, 60, 65, 70, 75, 80, 85]
    print(f"{'engine':34}" + "".join(f"{c:>19}" for c in levels))
    cell = lambda e: f"{np.mean(e):+6.2f} ({min(e):+5.1f},{max(e):+5.1f})" if e else f"{'-':>19}"
    for prn in (1, 6, 9, 10):
        chips = gps_ca(prn)
        a = quiet(Acquisition, chips, spc=2, cn0_dbhz=50.0, doppler_uncertainty=1700.0)
        s = np.repeat(1.0 - 2.0 * chips, 2)
        N, fs = s.size, a.fs
        rng = np.random.default_rng(prn)
        m = np.arange(N)
        row = []
        for cn0 in levels:
            amp = np.sqrt(10 ** (cn0 / 10) / fs)
            taus = rng.integers(0, N, trials)
            x = np.concatenate([amp * np.roll(s, t) * np.exp(2j * np.pi * (rng.integers(-1, 2) + rng.uniform(-0.25, 0.25))
                                                             * m / N + 1j * rng.uniform(0, 2 * np.pi)) for t in taus])
            x = (x + (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size)) / np.sqrt(2)).astype(np.complex64)
            a.reset()
            row.append([r[5] - cn0 for r in a.push(x) if r[1] == taus[r[6] // N - 1]])
        print(f"{f'Acquisition C/A PRN {prn} spc 2 T 5':34}" + "".join(f"{cell(e):>19}" for e in row), flush=True)
    # A 127-chip code at 2 samples per chip over 5 tiles of coherent depth D
    # (code_only_epochs 2 D - 1), on the grid: whole-sample code phases,
    # Doppler 0.
    c127 = mseq(7)
    s = np.repeat(1.0 - 2.0 * c127, 2)
    for coe in (1, 3, 5, 8):
        a = quiet(Acquisition, c127, spc=2, chip_rate=127e3, cn0_dbhz=45.0, code_only_epochs=coe,
                  doppler_uncertainty=2500.0)
        N, fs = a.code_bins, a.fs
        per = N * a.coherent_bins * a.n_noncoh
        rng = np.random.default_rng(coe)
        k = np.arange(trials * per)
        row = []
        for cn0 in levels:
            tau = int(rng.integers(0, N))
            x = np.sqrt(10 ** (cn0 / 10) / fs) * s[(k - tau) % N] * np.exp(1j * rng.uniform(0, 2 * np.pi))
            x = (x + cnoise(rng, x.size, np.sqrt(0.5), np.complex128)).astype(np.complex64)
            a.reset()
            row.append([r[5] - cn0 for r in a.push(x) if r[1] == tau])
        name = f"Acquisition m127 spc 2 T 5 D {a.coherent_bins} M {a.n_noncoh}"
        print(f"{name:34}" + "".join(f"{cell(e):>19}" for e in row), flush=True)
    for name, p in (("ZC 139", zadoff_chu(139, 5)), ("m-sequence 63", (1.0 - 2.0 * C63).astype(np.complex64))):
        N, fs = p.size, 1e6
        b = quiet(BurstAcquisition, p, reps=4, fs=fs, cn0_dbhz=60.0, doppler_uncertainty=2.3 * fs / N)
        cap = quiet(BurstCapture, p, burst_len=8 * N, reps=4, fs=fs, cn0_dbhz=60.0, doppler_uncertainty=2.3 * fs / N)
        rng = np.random.default_rng(N)
        rows, crows = [], []
        for cn0 in levels:
            if cn0 < 60:
                rows.append([]), crows.append([])
                continue
            amp = np.sqrt(10 ** (cn0 / 10) / fs)
            est, ev = [], []
            for _ in range(trials):
                f = (int(rng.integers(-2, 3)) + rng.uniform(-0.25, 0.25)) * fs / N
                lead = 3 * N + int(rng.integers(0, N))
                x = np.zeros(lead + 12 * N, complex)
                k = np.arange(4 * N)
                x[lead:lead + 4 * N] = amp * np.tile(p, 4) * np.exp(2j * np.pi * f * k / fs + 1j * rng.uniform(0, 6.3))
                x = (x + (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size)) / np.sqrt(2)).astype(np.complex64)
                b.reset()
                est += [r[5] - cn0 for r in b.push(x) if lead <= r[6] - N and r[6] <= lead + 4 * N]
                cap.reset()
                cap.push(x)
                ev += [v - cn0 for v in cap.events()["cn0_dbhz_est"]]
            rows.append(est)
            crows.append(ev)
        print(f"{f'BurstAcquisition {name} x 4 T 5':34}" + "".join(f"{cell(e):>19}" for e in rows), flush=True)
        print(f"{f'BurstCapture {name} x 4 T 5 events':34}" + "".join(f"{cell(e):>19}" for e in crows), flush=True)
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


def any_preamble_table(bursts=4000):
    from _acq_stats import zadoff_chu
    print(f"pd_burst of any preamble against the measured rate ({bursts} bursts each, Doppler anywhere in the "
          "searched span, sub-sample delays)")
    print(f"{'preamble':8} {'reps':>4} {'T':>2} {'pfa':>6} {'C/N0':>5}  {'pd_burst':>8}  {'measured [99.9 %]':>27}  "
          "underpowered")
    preambles = {
        "m31": M31,
        "qpsk48": np.exp(1j * np.pi / 4 * (2 * np.random.default_rng(1).integers(0, 4, 48) + 1)).astype(np.complex64),
        "zc61": zadoff_chu(61, 1),
    }
    for name, reps, T, pfa, levels in [
        ("m31", 4, 1, 1e-3, (53, 55, 57)), ("m31", 4, 5, 1e-6, (59, 60, 62)), ("m31", 4, 7, 1e-3, (56, 58, 60)),
        ("qpsk48", 3, 1, 1e-3, (53, 55, 57)), ("qpsk48", 3, 5, 1e-3, (55, 57, 59)), ("qpsk48", 2, 7, 1e-6, (58, 60, 62)),
        ("zc61", 4, 1, 1e-6, (50, 52, 54)), ("zc61", 4, 5, 1e-6, (55, 56, 58)), ("zc61", 4, 7, 1e-3, (52, 54, 56)),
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


TABLES = {"false_alarms": false_alarm_table, "design_point": design_point_table, "cn0_sweep": cn0_sweep_table,
          "capture_starts": capture_start_table, "strong": strong_burst_table, "cn0_estimate": cn0_estimate_table,
          "any_preamble": any_preamble_table}


def main():
    t = time.monotonic()
    for name in sys.argv[1:] or TABLES:
        TABLES[name]()
    print(f"({time.monotonic() - t:.0f} s)")


if __name__ == "__main__":
    main()
