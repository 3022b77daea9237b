"""tessel sample blocks: the noise source, the polyphase resampler and the
FIR filter against the plain NumPy/SciPy way of the same job.  Ratios are
ours/reference time: below 1 means ours is faster."""

import numpy as np
from scipy import signal

from _timing import best_of, report
from zelkor import _tessel_tests as tt
from zelkor import tessel


def rrc_taps(ntaps, sps, beta=0.35):
    """ntaps unit-energy RRC taps centred on the middle of the vector (an
    even count, unlike tessel.rrc_taps, so 64 taps split into 8 x 8)."""
    h = tessel.rrc_h((np.arange(ntaps) - (ntaps - 1) / 2) / sps, beta)
    return (h / np.linalg.norm(h)).astype(np.float32)


def symbols(n, seed):
    b = np.random.default_rng(seed).integers(0, 2, (2, n)) * 2 - 1
    return ((b[0] + 1j * b[1]) * np.sqrt(0.5)).astype(np.complex64)


def bench_awgn():
    # 10^7 complex samples of sigma 0.5 from a fresh seed; NumPy draws 2*10^7
    # float32 normals, views them as complex64 and scales them in place.
    n, sigma, seed = 10**7, np.float32(0.5), 12345

    def ours():
        return tt.AWGN(seed, sigma).generate(n)

    def ref():
        x = np.random.default_rng(seed).standard_normal(2 * n, dtype=np.float32)
        x *= sigma
        return x.view(np.complex64)

    report("AWGN 1e7 complex64 (vs default_rng.standard_normal f32)", best_of(ours, repeat=5),
           best_of(ref, repeat=5), "numpy", target=1.0)


def bench_resampler():
    # 10^6 QPSK symbols shaped at 8 samples per symbol by 64 RRC taps (8
    # phases of 8 taps): 8*10^6 outputs; SciPy's polyphase upfirdn on the
    # same taps and symbols is the reference.
    sps, ntaps = 8, 64
    h = rrc_taps(ntaps, sps)
    x = symbols(10**6, 1)
    T = ntaps // sps
    coeffs = h.reshape(T, sps).T.copy().ravel()  # row p holds h[p + sps*j]
    n = sps * len(x)

    def ours():
        return tt.Resampler(sps, T, coeffs, float(sps)).process(x, n)

    def ref():
        return signal.upfirdn(h, x, up=sps)

    report("Resampler 8 sps, 1e6 symbols, 64 RRC taps (vs upfirdn)", best_of(ours, repeat=5),
           best_of(ref, repeat=5), "scipy", target=1 / 1.5)


def bench_fir():
    # 10^6 complex64 samples through 64 real taps (no target: for scale).
    h = rrc_taps(64, 8)
    x = symbols(10**6, 2)

    def ours():
        return tt.FIR(h).process(x)

    def ref():
        return signal.lfilter(h, [np.float32(1)], x)

    report("FIR 64 taps, 1e6 complex64 (vs lfilter)", best_of(ours, repeat=3), best_of(ref, repeat=3),
           "scipy")


def main():
    bench_awgn()
    bench_resampler()
    bench_fir()


if __name__ == "__main__":
    main()
