"""Signals and independent NumPy models for the acquisition engine: PN codes,
a code signal at a chosen code phase and Doppler, and the correlation
surfaces of the tiled and one-tile searches computed with numpy.fft."""

import pathlib
import sys

import numpy as np

from zelkor.tessel import PN

# The tests' shared helpers, for bench/stats_acquire.py too.
TESTS = str(pathlib.Path(__file__).resolve().parents[1])
if TESTS not in sys.path:
    sys.path.append(TESTS)
from _signals import crandn  # noqa: E402


def mseq(stages):
    """One period (2**stages - 1 chips, 0/1) of the maximal-length sequence
    of that register length."""
    return PN(seed=1, length=stages).generate(2**stages - 1)


def chips_to_samples(code, spc):
    return np.repeat(1.0 - 2.0 * code.astype(np.float64), spc)


def code_signal(code, spc, fs, n, tau=0, fd=0.0, sigma=0.0, seed=0):
    """n samples of the code (delayed by tau samples) at Doppler fd Hz, plus
    complex Gaussian noise of sigma per component; complex64."""
    s = chips_to_samples(code, spc)
    N = s.size
    k = np.arange(n)
    x = s[(k - tau) % N] * np.exp(2j * np.pi * fd * k / fs)
    if sigma:
        x = x + crandn(n, seed, np.complex128, sigma)
    return x.astype(np.complex64)


def noise(n, sigma=1.0, seed=0):
    return crandn(n, seed, sigma=sigma)


def fftfreq_index(k, n):
    return int(np.fft.fftfreq(n, 1.0 / n)[k])


def tiled_surface(block, ref, T, D, fs=1.0, carrier=0.0):
    """Surface of the tiled search over one block of D epochs: per tile s,
    each epoch row is N*ifft(roll(fft(w), -s) * conj(fft(ref)) * c), with
    the code-Doppler coupling c_i = exp(j theta l_i) when D >= 2 and
    carrier > 0 (theta = -2 pi s fs (e - (D-1)/2) / (carrier N), l_i the
    signed bin index, i - N from N // 2 on), else 1; with D >= 2 a
    zero-padded slow-time FFT of length 2D per column, rows placed at
    (s*2D + fftfreq(k, 2D)) mod (T*2D)."""
    N = ref.size
    w = block.astype(np.complex128).reshape(D, N)
    R = np.conj(np.fft.fft(ref.astype(np.complex128)))
    W = np.fft.fft(w, axis=1)
    if D == 1:
        rows = [N * np.fft.ifft(np.roll(W[0], -fftfreq_index(t, T)) * R) for t in range(T)]
        return np.array(rows)
    uD = 2 * D
    out = np.zeros((T * uD, N), np.complex128)
    i = np.arange(N)
    l = np.where(i < N // 2, i, i - N)
    for t in range(T):
        s = fftfreq_index(t, T)
        C = np.ones((D, N), np.complex128)
        if carrier > 0 and s != 0:
            theta = -2 * np.pi * s * fs * (np.arange(D) - (D - 1) / 2) / (carrier * N)
            C = np.exp(1j * np.outer(theta, l))
        E = N * np.fft.ifft(np.roll(W, -s, axis=1) * R * C, axis=1)
        S = np.fft.fft(E, n=uD, axis=0)
        for k in range(uD):
            out[(s * uD + fftfreq_index(k, uD)) % (T * uD)] = S[k]
    return out


def one_tile_surface(block, ref, D):
    """Surface of the one-tile search: slow-time FFT (zero-padded to 2D when
    D >= 2) per sample position, then each row correlated with the
    reference, ifft(fft(row) * conj(fft(ref)))."""
    N = ref.size
    w = block.astype(np.complex128).reshape(D, N)
    rows = w if D == 1 else np.fft.fft(w, n=2 * D, axis=0)
    R = np.conj(np.fft.fft(ref.astype(np.complex128)))
    return np.fft.ifft(np.fft.fft(rows, axis=1) * R, axis=1)


def clear_trigger(cells, pfa):
    """Column-to-mean power ratio above which a tiled dwell clears the
    emitter from its reference: b + ln(1 + b), b = ln(10 cells / pfa)."""
    b = np.log(10.0 * cells / pfa)
    return b + np.log1p(b)


def cleared_reference(power, whole, D, sidelobe_sq_sum, pfa, coherent):
    """The reference of a tiled dwell (power: the surface's cell powers, rows
    x N, rows = T * u * D in FFT order; whole: the reference over the whole
    surface).  The pick (the first largest cell) and the stronger of the same
    column one tile (u * D rows) either side, where that tile exists, hold
    the emitter's aligned energy; when they hold the trigger ratio times the
    mean power, T * u * (1 + sidelobe_sq_sum) times their excess over two
    mean cells is taken out of the mean power and the reference scales with the square root of what
    is left (coherent) or with it (power reference)."""
    rows, N = power.shape
    cells = power.size
    u = 2 if D >= 2 else 1
    uD = u * D
    T = rows // uD
    pbar = power.mean()
    r0, c0 = np.unravel_index(np.argmax(power), power.shape)
    g = fftfreq_index(r0, rows)
    nb = 0.0
    for h in (g - uD, g + uD):
        if -(rows // 2) <= h <= (rows - 1) // 2:
            nb = max(nb, power[h % rows, c0])
    pair = power[r0, c0] + nb
    if pair < clear_trigger(cells, pfa) * pbar:
        return whole
    lam = T * u * (1 + sidelobe_sq_sum)
    share = max(pbar - lam * (pair - 2 * pbar) / cells, pbar * 1e-6) / pbar
    return whole * (np.sqrt(share) if coherent else share)
