"""Monte Carlo helpers for the detection promises: noise-only false-alarm
rates, detection rates of seeded signals, and binomial intervals.  Shared by
the statistical tests and bench/stats_acquire.py (the long tables)."""

import math
import pathlib
import sys

import numpy as np

from zelkor.acquire import Acquisition, BurstAcquisition

# The tests' shared helpers, for bench/stats_acquire.py too.
TESTS = str(pathlib.Path(__file__).resolve().parents[1])
if TESTS not in sys.path:
    sys.path.append(TESTS)
from _signals import cnoise, quiet  # noqa: E402,F401  (quiet: for the tests that take it from here)


def wilson(k, n, z=3.29):
    """Wilson score interval of k successes in n trials (z = 3.29: 99.9 %)."""
    if n == 0:
        return 0.0, 1.0
    p = k / n
    d = 1 + z * z / n
    c = (p + z * z / (2 * n)) / d
    h = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    return max(0.0, c - h), min(1.0, c + h)


def tiles_of(a):
    """Window tiles of an Acquisition or BurstAcquisition (a tiled burst
    engine has depth 1, so its bin is the whole native span fs / P)."""
    if isinstance(a, Acquisition):
        return a.doppler_bins // a.coherent_bins
    return a.doppler_bins if a.doppler_res_hz * a.code_bins >= 0.999 * a.fs else 1


def depth_of(a):
    if isinstance(a, Acquisition):
        return a.coherent_bins
    return 1 if tiles_of(a) > 1 else a.doppler_bins


def dwell_samples(a):
    """Samples of one decided dwell."""
    return a.code_bins * depth_of(a) * a.n_noncoh


def noise(n, rng, sigma=1.0):
    return cnoise(rng, n, sigma)


def false_alarms(a, dwells, seed):
    """Noise-only dwells of engine a that give a record: (hits, dwells)."""
    per = dwell_samples(a)
    rng = np.random.default_rng(seed)
    hit = set()
    done = 0
    while done < dwells:
        k = min(dwells - done, max(1, (1 << 20) // per))
        for r in a.push(noise(k * per, rng)):
            hit.add(r[6])
        done += k
    return len(hit), dwells


def sigma_for(cn0_dbhz, fs):
    """Noise sigma per component for a unit-amplitude signal at cn0_dbhz."""
    return math.sqrt(fs / 10 ** (cn0_dbhz / 10) / 2)


def code_dwell_detections(a, chips, spc, cn0, dwells, seed, doppler, fractional=False):
    """Dwells of a continuous engine each carrying the PN code at its own
    random code phase, carrier phase and Doppler (doppler(rng) in Hz), at
    cn0 dB-Hz; a dwell counts when one of its records lies within spc
    samples of the true code phase.  With fractional, the delay has a
    uniform sub-sample part f too, each sample integrating the rectangular
    chips over its interval ((1 - f) of the sample at the whole delay, f of
    the one before): the code offsets the design averages over.  Returns
    (hits, dwells)."""
    rng = np.random.default_rng(seed)
    s = np.repeat(1.0 - 2.0 * chips.astype(np.float64), spc)
    N = s.size
    per = dwell_samples(a)
    fs = a.fs
    sig = sigma_for(cn0, fs)
    k = np.arange(per)
    blocks, taus = [], []
    for _ in range(dwells):
        tau = int(rng.integers(0, N))
        f = rng.uniform(0, 1) if fractional else 0.0
        fd = doppler(rng)
        w = s[(k - tau) % N] if f == 0.0 else (1 - f) * s[(k - tau) % N] + f * s[(k - tau - 1) % N]
        x = w * np.exp(2j * np.pi * fd * k / fs + 1j * rng.uniform(0, 2 * np.pi))
        blocks.append(x)
        taus.append(tau + f)
    x = np.concatenate(blocks)
    x = (x + cnoise(rng, x.size, sig, np.complex128)).astype(np.complex64)
    a.reset()
    found = set()
    for r in a.push(x):
        d = r[6] // per - 1
        if 0 <= d < dwells:
            dist = abs(r[1] - taus[d]) % N
            if min(dist, N - dist) <= spc:
                found.add(d)
    return len(found), dwells


def frac_delay(p, frac):
    """The periodic preamble p delayed by frac samples (band-limited)."""
    n = p.size
    f = np.fft.fftfreq(n, 1.0 / n)
    return np.fft.ifft(np.fft.fft(p) * np.exp(-2j * np.pi * f * frac / n))


def burst_detections(b, preamble, reps, cn0, bursts, seed, doppler, fractional=True):
    """Bursts of reps repetitions of the preamble (unit mean power), each at
    a random offset, carrier phase, Doppler (doppler(rng), Hz) and, when
    fractional, a random sub-sample delay, apart by quiet gaps; a burst
    counts when a record lies in the dwells it touches.  (hits, bursts)."""
    rng = np.random.default_rng(seed)
    p = preamble.astype(np.complex128)
    p = p / np.sqrt(np.mean(np.abs(p) ** 2))
    P = p.size
    fs = b.fs
    per = dwell_samples(b)
    gap = 3 * per + 2 * P
    sig = sigma_for(cn0, fs)
    spans = []
    pieces = []
    pos = 0
    for _ in range(bursts):
        lead = gap + int(rng.integers(0, per))
        q = frac_delay(p, rng.uniform(0, 1)) if fractional else p
        fd = doppler(rng)
        k = np.arange(reps * P)
        burst = np.tile(q, reps) * np.exp(2j * np.pi * fd * k / fs + 1j * rng.uniform(0, 2 * np.pi))
        pieces.append(np.zeros(lead, complex))
        pieces.append(burst)
        spans.append((pos + lead, pos + lead + reps * P))
        pos += lead + reps * P
    pieces.append(np.zeros(gap, complex))
    x = np.concatenate(pieces)
    x = (x + cnoise(rng, x.size, sig, np.complex128)).astype(np.complex64)
    b.reset()
    ends = [r[6] for r in b.push(x)]
    hits = 0
    for s0, s1 in spans:
        if any(s0 < e <= s1 + per for e in ends):
            hits += 1
    return hits, bursts


def zadoff_chu(P, root):
    """One period of the Zadoff-Chu sequence of length P and that root."""
    k = np.arange(P)
    return np.exp(-1j * np.pi * root * k * (k + 1) / P).astype(np.complex64)


GPS_G2_DELAY = {1: 5, 6: 18, 9: 141, 10: 251}  # chips, per PRN (the C/A code's interface table)


def gps_ca(prn):
    """The GPS C/A code of a PRN: G1 x G2 with G2 started where it is 1023 -
    delay steps from all ones (zelkor.tessel.Gold's docstring)."""
    from zelkor.tessel import Gold
    r = 0x3FF
    for _ in range(1023 - GPS_G2_DELAY[prn]):
        r = ((r << 1) | (bin(r & 0x3A6).count("1") & 1)) & 0x3FF
    return Gold(taps_a=0x204, seed_a=0x3FF, taps_b=0x3A6, seed_b=r).generate(1023)
