"""acquire.BurstAcquisition against the plain NumPy way of the same search.

A 127-sample Zadoff-Chu preamble repeated 4 times, no design point: one tile,
coherent depth 4 (8 interpolated Doppler rows per block of 4 periods).
2^20 samples of preamble bursts in noise are pushed at once.  NumPy per
block: np.fft.fft(block.reshape(4, 127), n=8, axis=0), row-wise circular
correlation with the preamble by np.fft, magnitudes, mean and argmax.
Target: push at least 2x faster (ratio <= 0.5).
"""

import numpy as np

from _timing import best_of, report
from bench_acquire_acq import numpy_one_tile
from zelkor.acquire import BurstAcquisition

N, REPS = 127, 4


def zadoff_chu(n=N, root=5):
    k = np.arange(n)
    return np.exp(-1j * np.pi * root * k * (k + 1) / n).astype(np.complex64)


def signal(pre, n, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    burst = np.tile(pre, REPS)
    for at in range(1000, n - burst.size, 20000):
        x[at:at + burst.size] += 2.0 * burst
    return x.astype(np.complex64)


def main():
    pre = zadoff_chu()
    x = signal(pre, 1 << 20)
    b = BurstAcquisition(pre, reps=REPS)
    assert (b.doppler_bins, b.n_noncoh) == (REPS, 1)

    def push():
        b.reset()
        b.push(x)

    ours = best_of(push, repeat=5)
    ref = best_of(lambda: numpy_one_tile(x, pre, REPS), repeat=3)
    report(f"BurstAcquisition.push ZC {N} x {REPS}, 2^20 samples", ours, ref, "numpy", target=0.5)


if __name__ == "__main__":
    main()
