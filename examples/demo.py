"""A first look at zelkor: running sums that are exact and resumable.

Run after `make demo` (which installs the package) or from the tree after
`make build`.
"""

import numpy as np

from zelkor.accumulator import AccCf64, AccF32, AccTrace


def main():
    rng = np.random.default_rng(2026)

    # A float32 sum whose block order is fixed: the same data always gives the
    # same bits, whatever machine or NumPy version runs it.
    x = rng.standard_normal(1_000_000).astype(np.float32)
    acc = AccF32()
    acc.steps(x)
    print(f"AccF32 sum of 1e6 samples:      {acc.get():+.6f}   (float64 sum {x.astype(np.float64).sum():+.6f})")

    # A complex float64 correlation against a float32 weight vector.
    z = (rng.standard_normal(64) + 1j * rng.standard_normal(64))
    w = np.hanning(64).astype(np.float32)
    c = AccCf64()
    c.madd(z, w)
    print(f"AccCf64 weighted sum:           {c.get():.6f}")

    # A max-hold and a mean over noisy power spectra with a tone in bin 100.
    n = 512
    peak = AccTrace(n=n, mode="maxhold")
    mean = AccTrace(n=n, mode="mean")
    for _ in range(200):
        sig = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        sig += 0.5 * np.exp(2j * np.pi * 100 * np.arange(n) / n)
        p = (np.abs(np.fft.fft(sig)) ** 2 / n).astype(np.float32)
        peak.accumulate(p)
        mean.accumulate(p)
    m = mean.value()
    print(f"AccTrace over {mean.count} spectra:        strongest mean bin {int(np.argmax(m))}, "
          f"{10 * np.log10(m[100] / np.median(m)):.1f} dB above the median; max-hold peak {peak.value().max():.1f}")

    # Snapshot and resume: the restored trace continues exactly.
    blob = mean.get_state()
    again = AccTrace(n=n, mode="mean")
    again.set_state(blob)
    print(f"state blob: {len(blob)} bytes, magic {blob[:4]!r}, resumed count {again.count}")


if __name__ == "__main__":
    main()
