"""acquire FFT front end and FFT correlator against the plain NumPy way.

- fft_exec_cf32 on complex64 input against numpy.fft.fft on the same array
  (NumPy allocates its output; ours writes into a preallocated out, as the
  engines do).  1024, 4096 and 16384 run on single-precision plans (target:
  at least 1.5x faster); 2046 and 16368 run in double and are rounded
  (target: no slower than NumPy).  The prime 4099 and 4 * 2047 = 4 * 23 * 89
  (a chirp-z transform in double, since FFTW allocates on every call for
  such lengths) are timed in both precisions, for information, and so is
  2^20 (a four-step transform over row plans in either precision, since
  FFTW allocates on every call at that length too).
- The FFT correlator over 2^20 samples in blocks of 2046 against NumPy's
  ifft(fft(x_block) * conj(fft(ref))) per block (target: at least 2x
  faster).  Our blocks go through corr_push one after another inside one
  call.  NumPy is timed twice: the expression as written (the reference
  spectrum recomputed per block), and with conj(fft(ref)) computed once,
  which is the harder comparison for us.
- The code correlator on a 16 x 4092 block against NumPy's row-wise way
  (target: at most 0.67x NumPy's time).
"""

import numpy as np

from _timing import best_of, report
from zelkor._fft_tests import Corr, Corr2d, Fft


def crandn(n, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def bench_fft(n, target, dtype=np.complex64):
    x = crandn(n, n).astype(dtype)
    f = Fft(n, -1)
    out = np.empty(n, dtype)
    number = max(1, 200000 // n)
    ex = f.exec_cf32 if dtype == np.complex64 else f.exec_cf64
    ours = best_of(lambda: ex(x, out), repeat=9, number=number)
    ref = best_of(lambda: np.fft.fft(x), repeat=9, number=number)
    if dtype == np.complex64:
        name, kind = "fft_exec_cf32", "single-precision plan" if f.single else "double plan, rounded"
    else:
        name, kind = "fft_exec_cf64", "double"
    return report(f"{name} n={n} ({kind}) vs numpy.fft.fft", ours, ref, "numpy", target=target)


def bench_corr():
    n = 2046
    total = 1 << 20
    blocks = total // n  # 512 whole blocks
    x = crandn(blocks * n, 1)
    ref = crandn(n, 2)
    c = Corr(ref, 1)
    out = np.empty(blocks * n, np.complex64)
    ref_spectrum = np.conj(np.fft.fft(ref))
    xb = x.reshape(blocks, n)

    def numpy_as_written():
        for b in xb:
            np.fft.ifft(np.fft.fft(b) * np.conj(np.fft.fft(ref)))

    def numpy_ref_once():
        for b in xb:
            np.fft.ifft(np.fft.fft(b) * ref_spectrum)

    ours = best_of(lambda: c.push_stream(x, out), repeat=5)
    t1 = best_of(numpy_as_written, repeat=5)
    t2 = best_of(numpy_ref_once, repeat=5)
    label = f"corr_push n={n}, {blocks} blocks (2^20 samples)"
    r1 = report(f"{label} vs numpy per block", ours, t1, "numpy", target=0.5)
    r2 = report(f"{label} vs numpy, ref spectrum once", ours, t2, "numpy", target=0.5)
    return r1, r2


def bench_corr2d():
    # The one-tile search shape: 16 Doppler rows of one 4092-sample code
    # period (1023 chips, 4 samples per chip), against NumPy's row-wise
    # ifft(fft(x, axis=1) * conj(fft(code))) on the whole block.
    rows, cols = 16, 4092
    code = crandn(cols, 3)
    ref = np.zeros((rows, cols), np.complex64)
    ref[0] = code
    block = crandn(rows * cols, 4).reshape(rows, cols)
    c = Corr2d(ref, rows, cols, 1)
    out = np.empty(rows * cols, np.complex64)
    code_spectrum = np.conj(np.fft.fft(code))
    ours = best_of(lambda: c.push(block, out), repeat=7, number=5)
    ref_t = best_of(lambda: np.fft.ifft(np.fft.fft(block, axis=1) * code_spectrum, axis=1), repeat=7, number=5)
    return report(f"corr2d_push {rows}x{cols} vs numpy row-wise", ours, ref_t, "numpy", target=0.67)


def main():
    for n in (1024, 4096, 16384):
        bench_fft(n, target=1 / 1.5)
    for n in (2046, 16368):
        bench_fft(n, target=1.0)
    for n in (4099, 4 * 2047, 2**20):
        bench_fft(n, target=None)
        bench_fft(n, target=None, dtype=np.complex128)
    bench_corr()
    bench_corr2d()


if __name__ == "__main__":
    main()
