"""tessel_compose: the composer engine's execute, against NumPy/SciPy making
the same mix, and against Synth.steps drawing the one source alone.

1. A three-source segment of 10^7 samples at 1 MHz over a shared noise
   floor: a bpsk source (sps 8, 65-tap RRC, 25 kHz), a qpsk source (sps 4,
   -40 kHz), a tone (110 kHz).  NumPy/SciPy makes the same mix: the bpsk
   chips through ``scipy.signal.upfirdn`` with the same scaled taps, the
   qpsk symbols held by ``np.repeat``, ``np.exp`` carriers, ``default_rng``
   noise, summed at the same gains as complex64.  Target: at least 1.5x
   faster (a ratio of at most 1/1.5).
2. A clean single bpsk source (sps 8, 65-tap RRC, 25 kHz), 10^7 samples:
   ``Composer.execute`` renders straight into its result, so it stays within
   1.1x of ``Synth.steps`` of that source (target: a ratio of at most 1.1).

"faster" is less wall time for the same number of samples."""

import numpy as np
from scipy.signal import upfirdn

from _timing import best_of, report
from zelkor import tessel
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, qpsk, tone

N = 10**7
FS = 1e6


def three_sources():
    return Segment.sum(bpsk(freq=25e3, snr=10, sps=8, pulse="rrc", rrc_span=4, seed=1),
                       qpsk(freq=-40e3, snr=12, sps=4, seed=2, level=0),
                       tone(freq=110e3, snr=20, seed=3), fs=FS, num_samples=N)


def numpy_mix(rng, taps, chips, qsym, gains, sigma):
    n = np.arange(N)
    b = upfirdn(taps, chips, up=8)[:N] * np.exp(2j * np.pi * 25e3 / FS * n)
    q = np.repeat(qsym, 4)[:N] * np.exp(-2j * np.pi * 40e3 / FS * n)
    t = np.exp(2j * np.pi * 110e3 / FS * n)
    w = (rng.standard_normal(N) + 1j * rng.standard_normal(N)) * sigma
    return (b * gains[0] + q * gains[1] + t * gains[2] + w * gains[3]).astype(np.complex64)


def bench_three_source_mix():
    seg = three_sources()
    c = Composer(seg)
    gains = [10 ** (s.level / 20) for s in c.segments[0].sources]
    assert len(gains) == 4  # the shared floor's noise source joined the three
    assert Composer(seg).execute(N).size == N
    taps = (tessel.rrc_taps(0.35, 8, 4) * np.sqrt(8)).astype(np.float32)
    rng = np.random.default_rng(0)
    chips = 1.0 - 2.0 * rng.integers(0, 2, N // 8 + 8)
    qsym = ((1 - 2 * rng.integers(0, 2, N // 4 + 1)) + 1j * (1 - 2 * rng.integers(0, 2, N // 4 + 1))) / np.sqrt(2)
    ours = best_of(lambda: Composer(seg).execute(N), repeat=3)
    ref = best_of(lambda: numpy_mix(np.random.default_rng(1), taps, chips, qsym, gains, np.sqrt(0.5)), repeat=3)
    report("Composer.execute(10^7), bpsk+rrc, qpsk, tone, shared floor", ours, ref, "numpy/scipy", target=1 / 1.5)


def bench_single_source():
    src = dict(freq=25e3, sps=8, seed=1, pulse="rrc", rrc_span=4)
    seg = Segment.sum(bpsk(**src), fs=FS, num_samples=N)

    def synth():
        return Synth("bpsk", fs=FS, **src).steps(N)

    a, b = Composer(seg).execute(N), synth()
    assert np.array_equal(a.view(np.uint32), b.view(np.uint32))
    ours = best_of(lambda: Composer(seg).execute(N), repeat=5)
    ref = best_of(synth, repeat=5)
    report("Composer.execute(10^7), one clean bpsk+rrc source", ours, ref, "Synth.steps", target=1.1)


def main():
    bench_three_source_mix()
    bench_single_source()


if __name__ == "__main__":
    main()
