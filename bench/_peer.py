"""The strongest peer a user can assemble in one Python process for the
searches of `zelkor.acquire`, for the speed benchmarks only.

PCPS in complex64, batched as a user who knows these libraries would write
it: the code epochs of a batch of dwells are transformed in one call (a
(B, N) forward transform), one fused numba kernel shifts every epoch's
spectrum per Doppler tile and multiplies it by the conjugate code spectrum,
one call inverse-transforms all B x T rows, and one fused numba kernel
forms the statistic of every dwell (magnitudes for one look, the power
summed over the looks, the mean and the maximum with its cell).  The
transforms run on ducc0 or on pyfftw with FFTW_MEASURE plans (NumPy's
pocketfft where neither is installed); every numba kernel is compiled with
`fastmath=True`.  The batch (dwells per transform call) is tuned on the
input, fastest of a few sizes.  The burst peer is an overlap-save matched
filter on pyfftw.  ducc0, pyfftw and numba are optional benchmark
dependencies: `available()` says what is missing.
"""

import time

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


PLAN_SECONDS = 2.0


def available(*names):
    """None when every named package imports, else a message naming the missing ones."""
    mods = {"numba": numba, "ducc0": ducc0, "pyfftw": pyfftw}
    missing = [n for n in names if mods[n] is None]
    return None if not missing else "skipped: install " + " ".join(missing) + " (pip) for this peer"


def set_threads(k):
    if numba is not None:
        numba.set_num_threads(max(1, min(k, numba.config.NUMBA_NUM_THREADS)))


if numba is not None:
    @numba.njit(parallel=True, fastmath=True, cache=False)
    def _shift_mul(spectra, ref, shifts, rows):
        """rows[b, t, i] = spectra[b, (shifts[t] + i) mod N] * ref[i], on
        float32 views (re, im interleaved), in two runs without a modulo."""
        B = spectra.shape[0]
        T = shifts.size
        N = ref.size // 2
        for bt in numba.prange(B * T):
            b = bt // T
            t = bt - b * T
            d = shifts[t]
            sp = spectra[b]
            out = rows[b, t]
            n1 = N - d
            for i in range(n1):
                xr = sp[2 * (d + i)]
                xi = sp[2 * (d + i) + 1]
                yr = ref[2 * i]
                yi = ref[2 * i + 1]
                out[2 * i] = xr * yr - xi * yi
                out[2 * i + 1] = xr * yi + xi * yr
            for i in range(n1, N):
                xr = sp[2 * (i - n1)]
                xi = sp[2 * (i - n1) + 1]
                yr = ref[2 * i]
                yi = ref[2 * i + 1]
                out[2 * i] = xr * yr - xi * yi
                out[2 * i + 1] = xr * yi + xi * yr

    @numba.njit(parallel=True, fastmath=True, cache=False)
    def _dwell_stats(rows, M, part_sum, part_max, part_arg):
        """Per dwell j and tile t over the rows of its M epochs (float32
        views): the cell statistic (the magnitude for one look, the power
        summed over M looks), its sum, its maximum and the maximum's
        column."""
        Bd, T = part_sum.shape
        N = rows.shape[2] // 2
        for jt in numba.prange(Bd * T):
            j = jt // T
            t = jt - j * T
            cell = np.empty(N, np.float32)
            r0 = rows[j * M, t]
            for i in range(N):
                cell[i] = r0[2 * i] * r0[2 * i] + r0[2 * i + 1] * r0[2 * i + 1]
            for m in range(1, M):
                r = rows[j * M + m, t]
                for i in range(N):
                    cell[i] += r[2 * i] * r[2 * i] + r[2 * i + 1] * r[2 * i + 1]
            if M == 1:
                for i in range(N):
                    cell[i] = np.sqrt(cell[i])
            s = np.float32(0.0)
            for i in range(N):
                s += cell[i]
            arg = np.argmax(cell)
            part_sum[j, t] = s
            part_max[j, t] = cell[arg]
            part_arg[j, t] = arg


class Pcps:
    """The tiled PCPS peer for an N-sample code `s`, T Doppler tiles one
    epoch rate apart in FFT order (tile t at zk_fftfreq_index(t, T)), M
    non-coherent looks per dwell; `backend` "ducc0", "pyfftw" or "numpy".
    run(x) searches every complete dwell of x and returns, per dwell, the
    statistic (largest cell over the mean cell) and the cell (tile, code
    phase) that holds it."""

    def __init__(self, s, T, M, backend, batch=None):
        N = s.size
        self.N, self.T, self.M, self.backend = N, T, M, backend
        self.ref = np.conj(np.fft.fft(s)).astype(np.complex64)
        self.shifts = (np.fft.fftfreq(T, 1.0 / T).astype(np.int64) % N).astype(np.int64)
        self._plans = {}
        self.batch = batch or 1
        x = np.zeros(M * N, np.complex64)
        self.run(x)  # compile the kernels

    def _buffers(self, dwells):
        """Aligned buffers (and pyfftw plans) for a batch of `dwells` dwells."""
        got = self._plans.get(dwells)
        if got is not None:
            return got
        N, T, B = self.N, self.T, dwells * self.M
        empty = pyfftw.empty_aligned if self.backend == "pyfftw" else (lambda shape, dtype: np.empty(shape, dtype))
        b = dict(epochs=empty((B, N), np.complex64), spectra=empty((B, N), np.complex64),
                 rows=empty((B, T, N), np.complex64), out=empty((B, T, N), np.complex64),
                 sums=np.empty((dwells, T), np.float32), maxes=np.empty((dwells, T), np.float32),
                 args=np.empty((dwells, T), np.int64))
        if self.backend == "pyfftw":
            # MEASURE plans, their search capped at a few seconds (a plan for
            # thousands of rows of an awkward length can take minutes).
            flags = ("FFTW_MEASURE",)
            b["fwd"] = pyfftw.FFTW(b["epochs"], b["spectra"], axes=(1,), direction="FFTW_FORWARD",
                                   flags=flags, threads=1, planning_timelimit=PLAN_SECONDS)
            b["inv"] = pyfftw.FFTW(b["rows"].reshape(B * T, N), b["out"].reshape(B * T, N), axes=(1,),
                                   direction="FFTW_BACKWARD", flags=flags + ("FFTW_DESTROY_INPUT",), threads=1,
                                   normalise_idft=False, planning_timelimit=PLAN_SECONDS)
        self._plans[dwells] = b
        return b

    def _search(self, x, dwells):
        """Statistics of `dwells` dwells from x (dwells * M * N samples)."""
        N, T, M = self.N, self.T, self.M
        b = self._buffers(dwells)
        B = dwells * M
        ep = x.reshape(B, N)
        if self.backend == "ducc0":
            ducc0.fft.c2c(ep, axes=(1,), forward=True, out=b["spectra"], nthreads=1)
        elif self.backend == "pyfftw":
            b["epochs"][:] = ep
            b["fwd"]()
        else:
            b["spectra"][:] = np.fft.fft(ep, axis=1)
        fl = lambda a: a.view(np.float32)
        _shift_mul(fl(b["spectra"]), fl(self.ref), self.shifts, fl(b["rows"]))
        if self.backend == "ducc0":
            ducc0.fft.c2c(b["rows"].reshape(B * T, N), axes=(1,), forward=False, out=b["out"].reshape(B * T, N),
                          nthreads=1)
        elif self.backend == "pyfftw":
            b["inv"]()
        else:
            b["out"][:] = np.fft.ifft(b["rows"], axis=2, norm="forward")
        _dwell_stats(fl(b["out"]), M, b["sums"], b["maxes"], b["args"])
        best_t = np.argmax(b["maxes"], axis=1)
        j = np.arange(dwells)
        with np.errstate(divide="ignore", invalid="ignore"):
            stat = b["maxes"][j, best_t] / (b["sums"].sum(axis=1) / (T * N))
        return [(float(st), int(t), int(c)) for st, t, c in zip(stat, best_t, b["args"][j, best_t])]

    def run(self, x):
        """Per complete dwell of x: (statistic, tile, code phase)."""
        step = self.M * self.N
        dwells = x.size // step
        out = []
        for d0 in range(0, dwells, self.batch):
            d = min(self.batch, dwells - d0)
            out += self._search(x[d0 * step:(d0 + d) * step], d)
        return out

    def tune(self, x, sizes=None):
        """Keeps the fastest batch (dwells per transform call) for x."""
        if sizes is None:
            # Each pyfftw size costs plans; ducc0 and NumPy plan nothing.
            sizes = (1, 4, 16) if self.backend == "pyfftw" else (1, 2, 4, 8, 16, 32, 64)
        best = None
        for size in sizes:
            if size > 1 and size * self.M * self.N * self.T * 8 > 64 << 20:
                break
            self.batch = size
            self.run(x)
            t = min(_once(lambda: self.run(x)) for _ in range(2))
            if best is None or t < best[0]:
                best = (t, size)
        self.batch = best[1]
        return self.batch


def _once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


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
