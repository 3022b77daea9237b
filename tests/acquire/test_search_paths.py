"""Every fast path of the acquisition search against its plain twin, bit for
bit: the wide-vector kernels forced through the run-time dispatch
(baseline, AVX2, AVX-512 where the processor has it), the deferred batches
of the tiled search against one epoch at a time, and every thread count
(more threads than processors included) against one thread.  The plain
twin (baseline kernels, one epoch at a time, one thread) is the search as
written before any of these paths existed; other tests check it against
NumPy and closed forms."""

import os
import subprocess
import sys

import numpy as np
import pytest

from zelkor import _acquire_tests as T
from zelkor import _fft_tests as F

from _acq_models import code_signal
from _signals import cnoise, crandn

LEVELS = ["baseline", "avx2", "avx512"]
RANK = {name: i for i, name in enumerate(LEVELS)}


def runnable(level):
    return RANK[level] <= RANK[T.simd_supported()]


def level_param(level):
    return pytest.param(level, marks=pytest.mark.skipif(not runnable(level), reason=f"processor lacks {level}"))


@pytest.fixture
def limit():
    """Caps both test modules' kernels; restores the full level after."""
    def set_level(level):
        assert T.simd_limit(level) == level
        assert F.simd_limit(level) == level
    yield set_level
    T.simd_limit("avx512")
    F.simd_limit("avx512")


# --- kernels ------------------------------------------------------------------------

# Lengths of the split transform (largest prime factor 17 ... 31 and another
# factor), odd column counts included, and lengths of the other paths.
SPLIT_LENGTHS = [34, 51, 57, 95, 92, 87, 62, 93, 1023, 2046, 4092, 20460, 17 * 64]
OTHER_LENGTHS = [127, 1021, 2048, 4096 * 3]


@pytest.mark.parametrize("level", [level_param(x) for x in LEVELS[1:]])
@pytest.mark.parametrize("n", SPLIT_LENGTHS + OTHER_LENGTHS)
def test_transforms_same_bits_at_every_vector_width(limit, level, n):
    x32, x64 = crandn(n, n), crandn(n, n + 1, np.complex128)
    # Non-finite values (and NaN signs) must travel the same way on every path.
    x32[n // 3] = complex(np.inf, 1.0)
    x64[n // 5] = complex(-np.nan, 2.0)
    x64[n // 2] = complex(1.0, np.inf)
    outs = {}
    for lv in ("baseline", level):
        limit(lv)
        got = []
        for sign in (-1, 1):
            f = F.Fft(n, sign)
            o32 = np.empty(n, np.complex64)
            o64 = np.empty(n, np.complex128)
            f.exec_cf32(x32, o32)
            f.exec_cf64(x64, o64)
            # In place, from an address that is only 8-byte aligned.
            buf = np.empty(n + 1, np.complex64)
            odd = buf.view(np.uint8)[8:8 + 8 * n].view(np.complex64)
            odd[:] = x32
            f.exec_cf32(odd, odd)
            got += [o32.tobytes(), o64.tobytes(), odd.tobytes()]
        outs[lv] = got
    assert outs[level] == outs["baseline"]
    # And the plain path is the DFT.
    clean = crandn(n, n + 2, np.complex128)
    want = np.fft.fft(clean)
    limit("baseline")
    o = np.empty(n, np.complex128)
    F.Fft(n, -1).exec_cf64(clean, o)
    assert np.linalg.norm(o - want) / np.linalg.norm(want) < 1e-14


@pytest.mark.parametrize("level", [level_param(x) for x in LEVELS[1:]])
@pytest.mark.parametrize("rows, cols, blocks, cap", [(16, 4092, 1, None), (3, 93, 3, None), (5, 127, 2, 130),
                                                     (2, 2048, 1, 7)])
def test_correlators_same_bits_at_every_vector_width(limit, level, rows, cols, blocks, cap):
    ref = np.zeros(rows * cols, np.complex64)
    ref[:cols] = crandn(cols, 1)
    blocks_in = [crandn(rows * cols, 2 + b) for b in range(2 * blocks)]
    outs = {}
    for lv in ("baseline", level):
        limit(lv)
        c2 = F.Corr2d(ref, rows, cols, blocks)
        c1 = F.Corr(ref[:cols], blocks)
        got = []
        for b in blocks_in:
            o = np.zeros(cap or rows * cols, np.complex64)
            got.append((c2.push(b, o), o.tobytes()))
            o1 = np.zeros(cols, np.complex64)
            got.append((c1.push(b[:cols], o1), o1.tobytes()))
        outs[lv] = got
    assert outs[level] == outs["baseline"]


@pytest.mark.parametrize("level", [level_param(x) for x in LEVELS])
def test_magnitudes_are_the_float_hypot_at_every_vector_width(limit, level):
    # Every odd length up to 70 (vector tails), extreme exponents, zeros,
    # infinities and NaNs.
    rng = np.random.default_rng(2)
    parts = np.concatenate([rng.standard_normal(400), [0.0, -0.0, 1e-45, 3e38, -3e38, 1e-30, np.inf, -np.inf, np.nan]])
    limit(level)
    for n in list(range(1, 70)) + [1000]:
        c = np.empty(n, np.complex64)
        c.real, c.imag = rng.choice(parts, n), rng.choice(parts, n)
        got = T.magnitudes(c)
        re, im = c.real.astype(np.float64), c.imag.astype(np.float64)
        want = np.sqrt(re * re + im * im).astype(np.float32)
        bad = ~np.isfinite(want)
        want[bad] = np.hypot(c.real[bad], c.imag[bad])
        assert got.tobytes() == want.tobytes()


# --- searches -----------------------------------------------------------------------

# (label, constructor, arguments): continuous engines through acq_new(code,
# spc, chip_rate, symbol_rate, cn0, U, pfa, pd, mode, code_only_epochs,
# rate), burst engines through acq_new_burst(preamble, reps, fs, cn0, U, pfa,
# pd, mode, rate).  Together: N from 31 to 20460, T = 1, 7 and 101, D = 1
# and 3, M = 1 and 3, burst and continuous, rows outside the uncertainty
# masked or none.
def code(n, seed):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


def zc(n, root=5):
    k = np.arange(n)
    return np.exp(-1j * np.pi * root * k * (k + 1) / n).astype(np.complex64)


SEARCHES = [
    ("N31 T1 D1 M4", "cont", (code(31, 1), 1, 31e3, 1000.0, 60.0, 0.0, 1e-3, 0.9, 0, 1, 0.0), (1, 1, 4)),
    ("N124 T7 D1 M3", "cont", (code(31, 2), 4, 31e3, 1000.0, 47.0, 3000.0, 1e-3, 0.9, 0, 1, 0.0), (7, 1, 3)),
    ("N124 T7 D3", "cont", (code(31, 3), 4, 31e3, 1000.0, 60.0, 3000.0, 1e-3, 0.9, 0, 5, 0.0), (7, 3, 1)),
    ("N124 T7 D3 M3 median", "cont", (code(31, 4), 4, 31e3, 1000.0, 40.0, 3000.0, 1e-3, 0.9, 1, 5, 0.0), (7, 3, 3)),
    ("N2046 T101 D1 M3", "cont", (code(1023, 5), 2, 1.023e6, 1000.0, 45.0, 50e3, 1e-3, 0.9, 0, 1, 0.0), (101, 1, 3)),
    ("N124 T1 D5 rows masked", "cont", (code(31, 9), 4, 31e3, 1000.0, 60.0, 100.0, 1e-3, 0.9, 0, 9, 0.0), (1, 5, 1)),
    ("N2046 T1 D3", "cont", (code(1023, 6), 2, 1.023e6, 1000.0, 50.0, 0.0, 1e-3, 0.9, 0, 5, 0.0), (1, 3, 1)),
    ("N20460 T7 D1", "cont", (code(10230, 7), 2, 10.23e6, 1000.0, 60.0, 3000.0, 1e-3, 0.9, 0, 1, 0.0), (7, 1, 1)),
    ("N2048 T7 D3 M3", "cont", (code(1024, 8), 2, 1.024e6, 1000.0, 40.0, 3000.0, 1e-3, 0.9, 2, 5, 0.0), (7, 3, 3)),
    ("burst ZC127 T1 D3", "burst", (zc(127), 3, 1.0, float("nan"), 0.0, 1e-3, 0.9, 0, 0.0), (1, 3, 1)),
    ("burst ZC63 T7", "burst", (zc(63), 2, 63e3, 70.0, 3000.0, 1e-3, 0.9, 0, 0.0), (7, None, None)),
]


def make(kind, args):
    return T.acq_new(*args) if kind == "cont" else T.acq_new_burst(*args)


def stream(e, fs, U, seed):
    """A few dwells of signal in noise, with the signal at a Doppler and code
    phase away from zero, cut at random points."""
    info = T.acq_info(e)
    N, D, M = info["N"], info["D"], info["M"]
    n = N * D * M * 4 + N // 3
    ref = T.acq_array(e, "reference")
    rng = np.random.default_rng(seed)
    k = np.arange(n)
    fd = (1.37 if info["T"] >= 3 else 0.37) * fs / N  # off a tile's centre, on another tile than 0
    if 0 < U < fd:
        fd = 0.5 * U  # inside a narrow uncertainty
    x = ref[(k - N // 5) % N] * np.exp(2j * np.pi * fd * k / fs)
    x = (x + cnoise(rng, n, 0.7, np.complex128)).astype(np.complex64)
    return x, sorted(rng.integers(0, n, 4))


def run(kind, args, *, threads=1, batch=0, seed=3, mode="learn"):
    """Records, surfaces, read-backs and the state blob of one search;
    `mode` says who runs the pool's jobs (see acq_pool_mode)."""
    e = make(kind, args)
    T.acq_set_threads(e, threads)
    T.acq_pool_mode(e, mode)
    T.acq_set_batch(e, batch)
    T.acq_call(e, "max_peaks", 4)
    if kind == "cont" and T.acq_info(e)["D"] >= 2:
        T.acq_call(e, "carrier", 1.5e9)
    fs = args[2] * args[1] if kind == "cont" else args[2]
    U = args[5] if kind == "cont" else args[4]
    x, cuts = stream(e, fs, U, seed)
    out, prev = [], 0
    for c in cuts + [x.size]:
        out.append(T.acq_push(e, x[prev:c], 64)[0])
        prev = c
    info = T.acq_info(e)
    arrays = [T.acq_array(e, "csurf").tobytes(), T.acq_array(e, "msurf").tobytes()]
    if info["M"] >= 2:
        arrays.append(T.acq_array(e, "power").tobytes())
    return out, arrays, T.acq_array(e, "picks"), T.acq_get_state(e), info


@pytest.mark.parametrize("label, kind, args, shape", SEARCHES, ids=[s[0] for s in SEARCHES])
def test_search_same_bits_on_every_path(limit, label, kind, args, shape):
    limit("baseline")
    want = run(kind, args, threads=1, batch=1)
    info = want[4]
    T_, D, M = shape
    assert info["T"] == T_ and (D is None or info["D"] == D) and (M is None or info["M"] == M), info
    assert sum(len(r) for r in want[0]) > 0, "the signal should be detected"
    paths = [(lv, 1, 0, "learn") for lv in LEVELS if runnable(lv)]
    if info["T"] >= 2:
        top = T.simd_supported()
        paths += [("baseline", 1, 0, "learn"), (top, 3, 2, "learn")]
        paths += [(top, k, 0, "learn") for k in (2, 3, 8, 17)]
        # Every run on the caller alone, and every worker in every run.
        paths += [(top, 8, 0, "alone"), (top, 8, 0, "all"), (top, 3, 2, "all")]
    for level, threads, batch, mode in paths:
        limit(level)
        got = run(kind, args, threads=threads, batch=batch, mode=mode)
        assert got[:4] == want[:4], (level, threads, batch, mode)


def test_pool_with_four_times_the_processors_completes_and_matches():
    # 4 x processors threads, each tile job long enough that threads are
    # descheduled mid-run; the pool must finish every run and change nothing.
    label, kind, args, _ = SEARCHES[4]
    want = run(kind, args, threads=1)
    many = 4 * (os.cpu_count() or 1)
    got = run(kind, args, threads=many)
    assert got[4]["threads"] == many
    assert got[:4] == want[:4]


@pytest.fixture
def busy_processors():
    """As many processes spinning as there are processors, for the length of
    a test: every worker of the pool competes for a processor and is
    descheduled, mid-job too."""
    n = os.cpu_count() or 1
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]
    try:
        yield n
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


@pytest.mark.parametrize("label", ["N2046 T101 D1 M3", "N2048 T7 D3 M3", "N20460 T7 D1"])
def test_pool_on_busy_processors_gives_the_one_thread_results(busy_processors, label):
    # More threads than processors while every processor is busy, with each
    # kind of run learning its workers, with every worker in every run, and
    # with the machine's default count.
    _, kind, args, _ = next(s for s in SEARCHES if s[0] == label)
    want = run(kind, args, threads=1)
    for threads, mode in ((2 * busy_processors + 1, "learn"), (2 * busy_processors + 1, "all"), (0, "learn")):
        got = run(kind, args, threads=threads, mode=mode)
        assert got[:4] == want[:4], (threads, mode)


@pytest.mark.parametrize("threads, count", [(40, 1), (40, 3), (40, 1000), (17, 101)])
def test_oversubscribed_pool_runs_every_job_exactly_once(threads, count):
    e = T.acq_new(code(31, 1), 4, 31e3, 1000.0, 60.0, 3000.0, 1e-3, 0.9, 0, 1, 0.0)
    assert T.acq_set_threads(e, threads) == threads
    hits = T.pool_runs(e, count, 3000)
    assert (hits == 3000).all()
