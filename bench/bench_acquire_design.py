"""Construction time of the acquisition engines' detection designs.

Every design is sized at construction: look counts, coherent depths, gates
of the four reference statistics (mean, median, min, max) and the predicted
detection probability (for burst preambles from the preamble's own
delay-Doppler response).  This prints the construction time of continuous
(Acquisition) and burst (BurstAcquisition, BurstCapture) designs, one tile
and tiled, at several C/N0 values and repetition counts: the median and the
range of 7 interleaved rounds (the machine is shared, so single timings are
noisy), against the bound of 50 ms.  Nothing here is compared with NumPy:
there is no NumPy way of the same design.
"""

import statistics
import time
import warnings

import numpy as np

from zelkor.acquire import Acquisition, BurstAcquisition, BurstCapture
from zelkor.tessel import PN

BOUND_MS = 50.0
MODES = ("mean", "median", "min", "max")


def mseq(stages):
    return PN(seed=1, length=stages).generate(2**stages - 1)


def zadoff_chu(P, root=1):
    n = np.arange(P)
    return np.exp(-1j * np.pi * root * n * (n + 1) / P).astype(np.complex64)


def designs():
    """(label, constructor) of every design timed."""
    out = []
    c127 = mseq(7)
    for mode in MODES:
        for cn0 in (40.0, 50.0, 60.0):
            for U, coe in ((0.0, 1), (0.0, 5), (20000.0, 1), (20000.0, 5)):
                label = f"Acquisition m127 spc 2 {mode:6} {cn0:3.0f} dB-Hz U {U:5.0f} coe {coe}"
                out.append((label, lambda m=mode, c=cn0, u=U, k=coe: Acquisition(
                    c127, spc=2, cn0_dbhz=c, doppler_uncertainty=u, noise_mode=m, code_only_epochs=k)))
    m31 = mseq(5)
    for mode in MODES:
        out.append((f"Acquisition m31 spc 1 {mode:6} 30 dB-Hz (256 looks)", lambda m=mode: Acquisition(
            m31, spc=1, cn0_dbhz=30.0, noise_mode=m)))
    preambles = {
        "m63": (1.0 - 2.0 * mseq(6)).astype(np.complex64),
        "qpsk48": np.exp(1j * np.pi / 4 * (2 * np.random.default_rng(1).integers(0, 4, 48) + 1)).astype(np.complex64),
        "zc61": zadoff_chu(61),
        "qpsk1023": np.exp(1j * np.pi / 4 * (2 * np.random.default_rng(2).integers(0, 4, 1023) + 1)).astype(
            np.complex64),
    }
    for name, p in preambles.items():
        S = 1e6 / (2 * p.size)
        for mode in MODES:
            for reps, cn0, Umul in ((4, float("nan"), 0.0), (4, 55.0, 0.0), (16, 50.0, 0.0), (128, 45.0, 0.0),
                                    (128, 100.0, 0.0), (4, 62.0, 4.6), (2, 66.0, 6.6), (4, 100.0, 20.6)):
                if name == "qpsk1023":
                    cn0 -= 13.0  # the same energy per period
                label = f"BurstAcquisition {name:8} {mode:6} x{reps:<3} {cn0:5.1f} dB-Hz U {Umul:4.1f} S"
                out.append((label, lambda p=p, m=mode, r=reps, c=cn0, u=Umul * S: BurstAcquisition(
                    p, reps=r, fs=1e6, cn0_dbhz=c, doppler_uncertainty=u, noise_mode=m)))
    z = preambles["zc61"]
    for mode in MODES:
        out.append((f"BurstCapture zc61 {mode:6} x4 100 dB-Hz", lambda m=mode: BurstCapture(
            z, burst_len=400, reps=4, fs=1e6, cn0_dbhz=100.0, noise_mode=m)))
    return out


def main(rounds=7):
    print(__doc__.splitlines()[0])
    cases = designs()
    times = {label: [] for label, _ in cases}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for label, make in cases:  # first use: transform plans, lookup tables
            make()
        for _ in range(rounds):
            for label, make in cases:
                t0 = time.perf_counter()
                make()
                times[label].append(1e3 * (time.perf_counter() - t0))
    worst = 0.0
    for label, _ in cases:
        t = times[label]
        med = statistics.median(t)
        worst = max(worst, med)
        print(f"{label:64} {med:8.2f} ms  [{min(t):7.2f}, {max(t):7.2f}]  {'ok' if med <= BOUND_MS else 'OVER'}",
              flush=True)
    print(f"slowest median {worst:.2f} ms (bound {BOUND_MS:g} ms)")


if __name__ == "__main__":
    main()
