"""Independent NumPy models for the FFT front end and the correlators: the
circular cross-correlation in complex128, and the float32 chains the
correlators must reproduce bit for bit."""

import numpy as np


def numpy_corr(blocks, ref):
    """Along the last axis, k: sum over the blocks of
    sum_m x[(m + k) mod n] * conj(r[m])."""
    spectrum = sum(np.fft.fft(b.astype(np.complex128)) for b in blocks)
    return np.fft.ifft(spectrum * np.conj(np.fft.fft(ref.astype(np.complex128))))


def close(got, want, n):
    err = np.linalg.norm(got - want) / max(np.linalg.norm(want), 1e-30)
    return err <= 2e-6 * max(np.log2(n), 1.0) + 1e-7


def scaled(y, n):
    """Each part of y times float32(1) / float32(n), a multiplication."""
    s = np.float32(1) / np.float32(n)
    out = np.empty(len(y), np.complex64)
    out.real, out.imag = y.real * s, y.imag * s
    return out


def dft_len_le_2(v):
    """The DFT of one or two complex64 values, part by part in float32: at
    these lengths every transform is exact sums rounded once."""
    if len(v) == 1:
        return v.copy()
    return np.array([v[0] + v[1], v[0] - v[1]], np.complex64)


def mac_f32(acc, x, r):
    """acc + x * r with the product (xr*rr - xi*ri, xr*ri + xi*rr) in float32."""
    f = np.float32
    xr, xi, rr, ri = f(x.real), f(x.imag), f(r.real), f(r.imag)
    re = f(xr * rr) - f(xi * ri)
    im = f(xr * ri) + f(xi * rr)
    return np.complex64(complex(f(f(acc.real) + re), f(f(acc.imag) + im)))


def short_chain(ref, xs):
    """One correlator output for blocks of length 1 or 2, every operation
    written out: conjugated reference spectrum, float32 multiply-accumulate
    in its stated order, unnormalised inverse, scale 1/n in float32."""
    n = len(ref)
    R = np.conj(dft_len_le_2(ref))
    acc = np.zeros(n, np.complex64)
    for x in xs:
        X = dft_len_le_2(x)
        acc = np.array([mac_f32(acc[k], X[k], R[k]) for k in range(n)], np.complex64)
    return scaled(dft_len_le_2(acc), n)


def front_end_chain(fwd, inv, ref, xs):
    """One correlator output rebuilt from the front end's own transforms
    (`fwd`, `inv`: Fft objects of the block length): float32
    multiply-accumulate in its stated order over the blocks, then the
    float32 scale."""
    n = len(ref)
    R = np.empty(n, np.complex64)
    fwd.exec_cf32(ref, R)
    rr, ri = R.real, -R.imag
    acc_re = np.zeros(n, np.float32)
    acc_im = np.zeros(n, np.float32)
    for x in xs:
        X = np.empty(n, np.complex64)
        fwd.exec_cf32(np.ascontiguousarray(x), X)
        acc_re = acc_re + (X.real * rr - X.imag * ri)
        acc_im = acc_im + (X.real * ri + X.imag * rr)
    y = np.empty(n, np.complex64)
    inv.exec_cf32((acc_re + 1j * acc_im).astype(np.complex64), y)
    return scaled(y, n)
