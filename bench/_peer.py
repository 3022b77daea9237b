"""The strongest peer a user can assemble in one Python process for the
searches of `zelkor.acquire`, for the speed benchmarks only.

PCPS in complex64: one forward transform per code epoch, the spectrum
shifted per Doppler bin and multiplied by the conjugate code spectrum in one
fused numba kernel, one batched inverse transform over all bins (ducc0, or
pyfftw with FFTW_MEASURE plans), and the per-cell steps (magnitude or power,
mean, argmax) fused in one numba kernel.  The burst peer is an overlap-save
matched filter on pyfftw.  ducc0, pyfftw and numba are optional benchmark
dependencies: `available()` says what is missing.
"""

import numpy as np

from _matched import take_windows

try:
    import numba
except ImportError:  # pragma: no cover
    numba = None
try:
    import ducc0
except ImportError:  # pragma: no cover
    ducc0 = None
try:
    import pyfftw
except ImportError:  # pragma: no cover
    pyfftw = None


def available(*names):
    """None when every named package imports, else a message naming the missing ones."""
    mods = {"numba": numba, "ducc0": ducc0, "pyfftw": pyfftw}
    missing = [n for n in names if mods[n] is None]
    return None if not missing else "skipped: install " + " ".join(missing) + " (pip) for this peer"


def set_threads(k):
    if numba is not None:
        numba.set_num_threads(max(1, min(k, numba.config.NUMBA_NUM_THREADS)))


if numba is not None:
    @numba.njit(parallel=True, fastmath=False, cache=False)
    def _shift_mul(spectrum, ref, shifts, rows):
        T, N = rows.shape
        for t in numba.prange(T):
            d = shifts[t]
            for i in range(N):
                j = d + i
                if j >= N:
                    j -= N
                rows[t, i] = spectrum[j] * ref[i]

    @numba.njit(parallel=True, fastmath=False, cache=False)
    def _mag_stats(rows, part_sum, part_arg, part_max):
        T, N = rows.shape
        for t in numba.prange(T):
            s = np.float32(0.0)
            best = np.float32(-1.0)
            arg = 0
            for i in range(N):
                z = rows[t, i]
                m = np.sqrt(z.real * z.real + z.imag * z.imag)
                s += m
                if m > best:
                    best = m
                    arg = i
            part_sum[t] = s
            part_arg[t] = t * N + arg
            part_max[t] = best

    @numba.njit(parallel=True, fastmath=False, cache=False)
    def _power_acc(rows, power):
        T, N = rows.shape
        for t in numba.prange(T):
            for i in range(N):
                z = rows[t, i]
                power[t, i] += z.real * z.real + z.imag * z.imag

    @numba.njit(parallel=True, fastmath=False, cache=False)
    def _power_stats(power, part_sum, part_arg, part_max):
        T, N = power.shape
        for t in numba.prange(T):
            s = np.float32(0.0)
            best = np.float32(-1.0)
            arg = 0
            for i in range(N):
                m = power[t, i]
                s += m
                if m > best:
                    best = m
                    arg = i
                power[t, i] = 0.0
            part_sum[t] = s
            part_arg[t] = t * N + arg
            part_max[t] = best


class Pcps:
    """The tiled PCPS peer for an N-sample code `s`, T Doppler bins one
    epoch rate apart, M non-coherent looks; `backend` "ducc0" or "pyfftw"."""

    def __init__(self, s, T, M, backend):
        N = s.size
        self.N, self.T, self.M, self.backend = N, T, M, backend
        self.ref = np.conj(np.fft.fft(s)).astype(np.complex64)
        self.shifts = (np.fft.fftfreq(T, 1.0 / T).astype(np.int64) % N).astype(np.int64)
        self.spectrum = np.empty(N, np.complex64)
        self.rows = np.empty((T, N), np.complex64)
        self.out = np.empty((T, N), np.complex64)
        self.power = np.zeros((T, N), np.float32)
        self.part_sum = np.empty(T, np.float32)
        self.part_arg = np.empty(T, np.int64)
        self.part_max = np.empty(T, np.float32)
        self.epoch = np.empty(N, np.complex64)
        if backend == "pyfftw":
            flags = ("FFTW_MEASURE",)
            self.fwd = pyfftw.FFTW(self.epoch, self.spectrum, direction="FFTW_FORWARD", flags=flags, threads=1)
            self.inv = pyfftw.FFTW(self.rows, self.out, axes=(1,), direction="FFTW_BACKWARD",
                                   flags=flags + ("FFTW_DESTROY_INPUT",), threads=1,
                                   normalise_idft=False)
        self.looks = 0
        _shift_mul(self.spectrum, self.ref, self.shifts, self.rows)  # compile
        _mag_stats(self.out, self.part_sum, self.part_arg, self.part_max)
        _power_acc(self.out, self.power)
        _power_stats(self.power, self.part_sum, self.part_arg, self.part_max)

    def epoch_step(self, w):
        if self.backend == "ducc0":
            ducc0.fft.c2c(w, forward=True, out=self.spectrum, nthreads=1)
        else:
            self.epoch[:] = w
            self.fwd()
        _shift_mul(self.spectrum, self.ref, self.shifts, self.rows)
        if self.backend == "ducc0":
            ducc0.fft.c2c(self.rows, axes=(1,), forward=False, out=self.out, nthreads=1)
        else:
            self.inv()
        if self.M < 2:
            _mag_stats(self.out, self.part_sum, self.part_arg, self.part_max)
            return self.part_sum.sum() / self.out.size, self.part_arg[np.argmax(self.part_max)]
        _power_acc(self.out, self.power)
        self.looks += 1
        if self.looks == self.M:
            self.looks = 0
            _power_stats(self.power, self.part_sum, self.part_arg, self.part_max)
            return self.part_sum.sum() / self.out.size, self.part_arg[np.argmax(self.part_max)]
        return None

    def run(self, x):
        N = self.N
        self.looks = 0
        self.power[:] = 0
        for e in range(x.size // N):
            self.epoch_step(x[e * N:(e + 1) * N])


def fft_bound(N, T, dtype, backend="ducc0"):
    """(forward transform of one epoch, batched inverse over T rows) as a
    callable, in `dtype`: the transforms alone of one epoch."""
    a = (np.ones(N) + 0j).astype(dtype)
    spectrum = np.empty(N, dtype)
    rows = np.ones((T, N), dtype)
    out = np.empty((T, N), dtype)

    def run(epochs):
        for _ in range(epochs):
            ducc0.fft.c2c(a, forward=True, out=spectrum, nthreads=1)
            ducc0.fft.c2c(rows, axes=(1,), forward=False, out=out, nthreads=1)
    return run


class OverlapSave:
    """Matched filter of a stream against a template on pyfftw (MEASURE
    plans), chunk by chunk: overlap-save, magnitude, threshold crossings, the
    peak of each crossing run as a burst start, and the windows sliced."""

    def __init__(self, tmpl, chunk, burst_len, thr):
        self.L = L = tmpl.size
        self.chunk, self.bl, self.thr = chunk, burst_len, thr
        self.nfft = nfft = 1 << int(np.ceil(np.log2(chunk + L - 1)))
        H = np.zeros(nfft, np.complex64)
        H[:L] = tmpl
        self.H = np.conj(np.fft.fft(H)).astype(np.complex64)
        self.buf = pyfftw.empty_aligned(nfft, np.complex64)
        self.spectrum = pyfftw.empty_aligned(nfft, np.complex64)
        self.y = pyfftw.empty_aligned(nfft, np.complex64)
        flags = ("FFTW_MEASURE",)
        self.fwd = pyfftw.FFTW(self.buf, self.spectrum, direction="FFTW_FORWARD", flags=flags, threads=1)
        self.inv = pyfftw.FFTW(self.spectrum, self.y, direction="FFTW_BACKWARD", flags=flags, threads=1)

    def run(self, x):
        L, bl, thr = self.L, self.bl, self.thr
        lead = np.zeros(L - 1, np.complex64)
        out, last = [], -bl
        for a in range(0, x.size, self.chunk):
            chunk = x[a:a + self.chunk]
            n = L - 1 + chunk.size
            self.buf[:L - 1] = lead
            self.buf[L - 1:n] = chunk
            self.buf[n:] = 0
            self.fwd()
            np.multiply(self.spectrum, self.H, out=self.spectrum)
            self.inv()
            last = take_windows(np.abs(self.y[:chunk.size]), thr, a - (L - 1), x, bl, last, out)
            lead = self.buf[n - (L - 1):n].copy()
        return np.concatenate(out) if out else np.zeros(0, np.complex64)
