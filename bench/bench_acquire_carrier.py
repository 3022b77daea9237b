"""acquire: the carrier search against the plain SciPy way of its spectrum.

Input: 2^22 complex64 noise samples.  Our call is CarrierAcquisition.steps
with a 4096-sample block, zero_pad=1 (nfft 4096), Hann window and the
default template: it folds 1024 windowed periodograms into the running mean
spectrum and, in sequential mode, also runs the template test after every
block.  The reference is scipy.signal.welch with the same segments, which
computes only the averaged spectrum.  "Faster" is wall time of one pass over
the same samples; ours/ref below 1 means ours is faster.
"""

import numpy as np
from scipy import signal

from _timing import best_of, report
from zelkor.acquire import CarrierAcquisition

N = 1 << 22
NFFT = 4096
FS = 4096000.0          # resolution 1000 Hz -> 4096-sample blocks
RS = 10000.0            # resolution default would be 1000 Hz as well


def _input():
    rng = np.random.default_rng(0)
    return (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)


def bench_steps(x, sequential):
    def ours():
        ca = CarrierAcquisition(FS, RS, resolution_hz=1000.0, zero_pad=1, window="hann", pfa=1e-3,
                                sequential=sequential, max_n_blocks=N // NFFT, design_snr=0.0)
        assert ca.nfft == NFFT
        ca.steps(x)
        assert ca.n_blocks == N // NFFT or ca.ready

    def welch():
        signal.welch(x, window="hann", nperseg=NFFT, noverlap=0, return_onesided=False, detrend=False)

    t_ours = best_of(ours, repeat=5)
    t_ref = best_of(welch, repeat=5)
    mode = "sequential, test per block" if sequential else "dwell test only"
    report(f"CarrierAcquisition.steps 2^22 cf32, nfft 4096 ({mode})", t_ours, t_ref, "welch", target=1 / 1.5)


def main():
    x = _input()
    bench_steps(x, sequential=False)
    bench_steps(x, sequential=True)


if __name__ == "__main__":
    main()
