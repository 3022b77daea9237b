"""acquire.Acquisition against a plain NumPy parallel code-phase search (PCPS)
over the same grid.

- Tiled search: a 1023-chip code at 2 samples per chip (N = 2046) at 1.023
  Mchip/s, doppler_uncertainty 10 kHz (21 tiles of one epoch rate each),
  2^21 samples of signal in noise.  NumPy per epoch: wipe off each tile's
  carrier (a precomputed table), one np.fft.fft over the 21 x 2046 array,
  multiply by the conjugate code spectrum, np.fft.ifft, np.abs, mean and
  argmax.  Target: push with set_threads(1) at least 5x faster (ratio
  <= 0.2).  Then set_threads(k) for k = 1 .. cores: speed-up over k = 1,
  target at least 0.8 k.
- Closeness to the limit: the time of the transforms a push makes (one
  forward epoch transform and 21 inverse ones per epoch, the engine's own
  fft_exec_cf32 calls, run alone) over the push time; target >= 0.5.
- For information, the same tiled search for a 1024-chip code (N = 2048, a
  length the single-precision transforms serve): at N = 2046 every
  transform runs in double and costs several times more.
- One-tile search: the same code, doppler_uncertainty 0, code_only_epochs 8
  (4 coherent epochs, 8 interpolated Doppler rows per block), against NumPy:
  slow-time np.fft.fft(block, n=8, axis=0), row-wise correlation with the
  code, np.abs, mean and argmax.
"""

import os

import numpy as np

from _timing import best_of, report
from zelkor import _acquire_tests as T
from zelkor.acquire import Acquisition
from zelkor.tessel import PN

CHIPS, SPC, CHIP_RATE = 1023, 2, 1.023e6
FS = CHIP_RATE * SPC
N = CHIPS * SPC


def signal(n, seed=1):
    code = PN(seed=1, length=10).generate(CHIPS)
    s = np.repeat(1.0 - 2.0 * code, SPC)
    k = np.arange(n)
    rng = np.random.default_rng(seed)
    x = 0.3 * s[(k - 700) % N] * np.exp(2j * np.pi * 3210.0 * k / FS)
    x = x + (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return code, s, x.astype(np.complex64)


def numpy_tiled(x, s, Tn):
    n = s.size
    ref = np.conj(np.fft.fft(s)).astype(np.complex64)
    tiles = np.fft.fftfreq(Tn, 1.0 / Tn).astype(int)
    wipe = np.exp(-2j * np.pi * np.outer(tiles, np.arange(n)) / n).astype(np.complex64)
    for e in range(x.size // n):
        w = x[e * n:(e + 1) * n]
        m = np.abs(np.fft.ifft(np.fft.fft(wipe * w, axis=1) * ref, axis=1))
        m.mean()
        m.argmax()


def numpy_one_tile(x, s, D):
    """The one-tile search of x for the period s over blocks of D periods."""
    n = s.size
    ref = np.conj(np.fft.fft(s)).astype(np.complex64)
    for b in range(x.size // (D * n)):
        blk = x[b * D * n:(b + 1) * D * n].reshape(D, n)
        rows = np.fft.fft(blk, n=2 * D, axis=0)
        m = np.abs(np.fft.ifft(np.fft.fft(rows, axis=1) * ref, axis=1))
        m.mean()
        m.argmax()


def main():
    code, s, x = signal(1 << 21)
    a = Acquisition(code, spc=SPC, chip_rate=CHIP_RATE, doppler_uncertainty=10e3, cn0_dbhz=45.0)
    Tn = a.doppler_bins
    label = f"Acquisition.push N={N}, {Tn} tiles, 2^21 samples"

    def push(acq):
        acq.reset()
        acq.push(x)

    a.set_threads(1)
    t1 = best_of(lambda: push(a), repeat=3)
    ref = best_of(lambda: numpy_tiled(x, s, Tn), repeat=2)
    report(f"{label}, 1 thread vs numpy PCPS", t1, ref, "numpy", target=0.2)

    cores = os.cpu_count() or 1
    for k in range(2, cores + 1):
        a.set_threads(k)
        tk = best_of(lambda: push(a), repeat=3)
        print(f"{label}, set_threads({k}): speed-up {t1 / tk:5.2f}   target >= {0.8 * k:.1f}  "
              f"{'ok' if t1 / tk >= 0.8 * k else 'MISSED'}", flush=True)

    e = T.acq_new(code, SPC, CHIP_RATE, 1000.0, 45.0, 10e3, 1e-3, 0.9, 0, 1, 0.0)
    T.acq_set_threads(e, 1)
    t_fft = best_of(lambda: T.acq_transforms_only(e, x), repeat=3)
    closeness = t_fft / t1
    print(f"{label}: transforms alone / push = {closeness:5.3f}   target >= 0.5  "
          f"{'ok' if closeness >= 0.5 else 'MISSED'}", flush=True)

    code2 = np.random.default_rng(3).integers(0, 2, 1024).astype(np.uint8)
    s2 = np.repeat(1.0 - 2.0 * code2, SPC)
    k = np.arange(x.size)
    x2 = (0.3 * s2[(k - 700) % s2.size] + x).astype(np.complex64)
    c = Acquisition(code2, spc=SPC, chip_rate=1.024e6, doppler_uncertainty=10e3, cn0_dbhz=45.0)
    c.set_threads(1)
    t2 = best_of(lambda: (c.reset(), c.push(x2)), repeat=3)
    ref2 = best_of(lambda: numpy_tiled(x2, s2, c.doppler_bins), repeat=2)
    report(f"Acquisition.push N=2048, {c.doppler_bins} tiles, 1 thread vs numpy PCPS", t2, ref2, "numpy")

    b = Acquisition(code, spc=SPC, chip_rate=CHIP_RATE, doppler_uncertainty=0.0, cn0_dbhz=45.0,
                    code_only_epochs=8)
    D = b.coherent_bins
    xs = x[: (x.size // (D * N)) * D * N]
    t_one = best_of(lambda: push(b), repeat=3)
    ref_one = best_of(lambda: numpy_one_tile(xs, s, D), repeat=2)
    report(f"Acquisition.push one tile, D={D}, {b.surface_rows} rows vs numpy", t_one, ref_one, "numpy")


if __name__ == "__main__":
    main()
