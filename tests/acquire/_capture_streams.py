"""Burst streams for the capture's start tests and their long tables
(bench/stats_acquire.py): bursts of a repeated preamble and QPSK payload in
unit complex noise, each with its own Doppler and phase, spaced so that no
two share a claim."""

import pathlib
import sys

import numpy as np

# The tests' shared helpers, for bench/stats_acquire.py too.
TESTS = str(pathlib.Path(__file__).resolve().parents[1])
if TESTS not in sys.path:
    sys.path.append(TESTS)
from _signals import cnoise  # noqa: E402


def burst_stream(pre, reps, bl, n_bursts, amp, U, seed, fs=1.0, tail=None):
    """Unit complex noise; n_bursts bursts of amplitude amp (the preamble reps
    times, then QPSK payload up to bl samples), each with its own Doppler
    uniform in +-0.95 U (Hz at sample rate fs) and its own phase, spaced by
    at least the capture's min_gap.  tail(pre, f) may replace the first
    payload sample (before the amplitude, Doppler and phase).  Returns
    (x, starts)."""
    rng = np.random.default_rng(seed)
    P = pre.size
    gap = max(0, P * (6 * reps + 2) - bl)
    pieces, starts, pos = [], [], 0
    for _ in range(n_bursts):
        lead = gap + 200 + int(rng.integers(0, 3 * P))
        m = bl - reps * P
        seg = np.concatenate([np.tile(pre, reps), (rng.choice([1, -1], m) + 1j * rng.choice([1, -1], m)) / 2**0.5])
        k = np.arange(seg.size) + pos + lead
        f, phase = rng.uniform(-0.95 * U, 0.95 * U), rng.uniform(0, 2 * np.pi)
        if tail is not None:
            seg[reps * P] = tail(pre, f)
        seg = amp * seg * np.exp(2j * np.pi * f * k / fs + 1j * phase)
        pieces += [np.zeros(lead), seg]
        starts.append(pos + lead)
        pos += lead + seg.size
    pieces.append(np.zeros(3 * bl))
    x = np.concatenate(pieces)
    x = x + cnoise(rng, x.size, 2**-0.5, np.complex128)
    return x.astype(np.complex64), starts


def start_errors(events, starts, bl):
    """(exact, off, missed): true starts with a window there, true starts
    whose nearest window (within half a window) lies elsewhere, as a list of
    offsets, and true starts with no window near."""
    got = np.array(sorted(int(s) for s in events["preamble_start"]), np.int64)
    exact, off, missed = 0, [], 0
    for s in starts:
        if got.size == 0:
            missed += 1
            continue
        d = got - s
        i = int(np.argmin(np.abs(d)))
        if d[i] == 0:
            exact += 1
        elif abs(d[i]) < bl // 2:
            off.append(int(d[i]))
        else:
            missed += 1
    return exact, off, missed
