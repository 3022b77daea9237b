"""Monte Carlo helpers for the detection promises: noise-only false-alarm
rates, detection rates of seeded signals, and binomial intervals.  Shared by
the statistical tests and bench/stats_acquire.py (the long tables)."""

import math
import warnings

import numpy as np

from zelkor.acquire import Acquisition, BurstAcquisition


def wilson(k, n, z=3.29):
    """Wilson score interval of k successes in n trials (z = 3.29: 99.9 %)."""
    if n == 0:
        return 0.0, 1.0
    p = k / n
    d = 1 + z * z / n
    c = (p + z * z / (2 * n)) / d
    h = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    return max(0.0, c - h), min(1.0, c + h)


def quiet(cls, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return cls(*args, **kw)


def dwell_samples(a):
    """Samples of one decided dwell of an Acquisition or BurstAcquisition."""
    T = a.doppler_bins // a.coherent_bins if isinstance(a, Acquisition) else 1
    D = a.coherent_bins if isinstance(a, Acquisition) else (1 if a.doppler_bins > 1 and _tiled(a) else a.doppler_bins)
    del T
    return a.code_bins * D * a.n_noncoh


def _tiled(b):
    return b.doppler_span_hz * 2 < b.fs / b.code_bins * 1.0001 and False


def noise(n, rng, sigma=1.0):
    return (sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


def false_alarms(a, dwells, seed, per_dwell=None):
    """Noise-only dwells of engine a with a hit: (hits, dwells)."""
    per = per_dwell or dwell_samples(a)
    rng = np.random.default_rng(seed)
    hit = set()
    done = 0
    while done < dwells:
        k = min(dwells - done, max(1, (1 << 20) // per))
        for r in a.push(noise(k * per, rng)):
            hit.add(r[6])
        done += k
    return len(hit), dwells
