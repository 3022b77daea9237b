"""acquire.BurstCapture against the plain NumPy way of the same job.

2^22 samples holding 100 bursts (a 127-sample Zadoff-Chu preamble repeated 3
times, then payload; burst_len 2048) in noise, pushed in 65536-sample chunks.
NumPy per chunk: overlap-save matched filter with the repeated preamble
(np.fft of the chunk and its 380-sample lead-in against the conjugate
template spectrum), magnitude, threshold crossings, and the windows sliced
from the kept stream.  Target: push at least 2x faster (ratio <= 0.5).
"""

import numpy as np

from _matched import take_windows
from _timing import best_of, report
from zelkor.acquire import BurstCapture

P, REPS, BL, CHUNK, N, BURSTS = 127, 3, 2048, 65536, 1 << 22, 100


def zadoff_chu(n=P, root=5):
    k = np.arange(n)
    return np.exp(-1j * np.pi * root * k * (k + 1) / n).astype(np.complex64)


def signal(pre, seed=2):
    rng = np.random.default_rng(seed)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)) * np.sqrt(0.05)
    starts = np.linspace(5000, N - 3 * BL, BURSTS).astype(np.int64)
    m = BL - REPS * P
    for s in starts:
        x[s:s + REPS * P] += np.tile(pre, REPS)
        x[s + REPS * P:s + BL] += (rng.choice([1, -1], m) + 1j * rng.choice([1, -1], m)) / np.sqrt(2)
    return x.astype(np.complex64), starts


def numpy_capture(x, pre):
    """Matched filter over the stream in chunks; returns the windows."""
    tmpl = np.tile(pre, REPS)
    L = tmpl.size
    nfft = 1 << int(np.ceil(np.log2(CHUNK + L - 1)))
    H = np.conj(np.fft.fft(tmpl, nfft))
    thr = 0.8 * L  # above the 2/3 side peaks one period off
    lead = np.zeros(L - 1, np.complex64)
    out, last = [], -BL
    for a in range(0, x.size, CHUNK):
        chunk = x[a:a + CHUNK]
        buf = np.concatenate([lead, chunk])
        y = np.fft.ifft(np.fft.fft(buf, nfft) * H)[:chunk.size]
        # The peak of each crossing run is the preamble start.
        last = take_windows(np.abs(y), thr, a - (L - 1), x, BL, last, out)
        lead = buf[-(L - 1):]
    return np.concatenate(out) if out else np.zeros(0, np.complex64)


def main():
    pre = zadoff_chu()
    x, starts = signal(pre)
    cap = BurstCapture(pre, burst_len=BL, reps=REPS, pfa=1e-6)
    got = []

    def push():
        cap.reset()
        got.clear()
        for a in range(0, N, CHUNK):
            got.append(cap.push(x[a:a + CHUNK]))

    ours = best_of(push, repeat=3)
    w = np.concatenate(got).reshape(-1, BL)
    ref_w = numpy_capture(x, pre).reshape(-1, BL)
    assert len(w) == BURSTS and len(ref_w) == BURSTS, (len(w), len(ref_w))
    assert all(np.array_equal(r, x[s:s + BL]) for r, s in zip(w, starts))
    assert np.array_equal(w, ref_w)
    ref = best_of(lambda: numpy_capture(x, pre), repeat=3)
    report(f"BurstCapture.push ZC {P} x {REPS}, 2^22 samples, 100 bursts", ours, ref, "numpy", target=0.5)


if __name__ == "__main__":
    main()
