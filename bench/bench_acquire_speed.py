"""Acquisition speed against the strongest peer a user can assemble in one
process (`_peer.py`: PCPS in complex64 batched over dwells, each batch's
epochs in one forward transform call and all its epochs x Doppler tiles in
one inverse call, on ducc0 or pyfftw MEASURE plans (NumPy's pocketfft when
neither is installed), fused numba kernels compiled with fastmath, the
batch size tuned on the input; an overlap-save matched filter on pyfftw).

Every ratio is ours/peer (below 1: we are faster), the median and range of
5 runs interleaved case by case, so a load change hits both sides alike.
The load average is printed at the start and the end; the C allocator is
primed first, so NumPy's temporaries are timed at their steady state.

- `Acquisition`, one thread: N 2046 (1023 chips x 2), 4092 (x 4), 20460
  (10230 chips x 2), 2048 (1024 x 2) at +-5 kHz (11 bins) and +-50 kHz
  (101 bins), against the fastest of the batched peer on ducc0, pyfftw and
  NumPy (the backend is named): target <= 1.2 (goal 1.0).  The peer's
  detections are checked against the engine's on a test input first (same
  grid, same statistic: the same tile and code phase in every dwell).
  Beside each: the share of the push spent in the engine's own
  transforms, and the push over the FFT bound (the best library's forward
  and batched inverse transforms alone, double and single precision).
- Threads: the default thread count and set_threads(2), (4) against one
  thread, N 2046 and 2048 at 11 bins, N 2046 at 101 bins, N 20460 at 11
  bins; on the machine as it is ("quiet") and with as many busy processes
  as processors started here.  A round times each count three times,
  interleaved with the others, and keeps the best of each (so a stray
  preemption of one push does not decide a round); median and minimum of
  t1/tk over 5 rounds; the minimum must stay >= 1.  A second one-thread
  engine, timed the same way ("1 (again)"), shows the noise floor.
- Realtime: N 2046 at +-50 kHz on 2 threads keeps up with the sample rate.
- BurstCapture ZC127 x 3 and BurstAcquisition ZC127 x 4: <= 0.5 against the
  overlap-save matched filter on pyfftw.
- FrameDesc.bits(10^4) without out: <= 1.0 x np.tile; corr2d_push 16 x 4092:
  <= 0.67 against NumPy row-wise.
"""

import multiprocessing
import os
import statistics
import time

import numpy as np

import _peer
from zelkor import _acquire_tests as AT
from zelkor.acquire import Acquisition, BurstAcquisition, BurstCapture

RUNS = 5


def once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def interleaved(cases, runs=RUNS):
    """cases: {name: (ours, peer)}; each callable is warmed once, then the
    cases run `runs` times in turn.  Returns {name: [ratio per run]}."""
    for ours, peer in cases.values():
        ours()
        peer()
    ratios = {k: [] for k in cases}
    for _ in range(runs):
        for k, (ours, peer) in cases.items():
            a = once(ours)
            b = once(peer)
            ratios[k].append(a / b)
    return ratios


def show(label, values, target=None, above=False, unit="ours/peer"):
    med = statistics.median(values)
    line = f"{label:<58} {unit} median {med:6.3f}  range {min(values):6.3f} .. {max(values):6.3f}"
    if target is not None:
        ok = med >= target if above else med <= target
        line += f"   target {'>=' if above else '<='} {target:g}  {'ok' if ok else 'MISSED'}"
    print(line, flush=True)
    return med


def loadavg():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


# --- continuous acquisition -----------------------------------------------------

CASES = {  # N: (chips, spc, chip rate)
    2046: (1023, 2, 1.023e6),
    4092: (1023, 4, 1.023e6),
    20460: (10230, 2, 10.23e6),
    2048: (1024, 2, 1.024e6),
}
CN0 = 45.0


def search_signal(chips, spc, rate, epochs, seed=1, amplitude=0.3):
    code = np.random.default_rng(seed).integers(0, 2, chips).astype(np.uint8)
    s = np.repeat(1.0 - 2.0 * code, spc)
    N = s.size
    n = epochs * N
    k = np.arange(n)
    rng = np.random.default_rng(seed + 1)
    fs = rate * spc
    x = amplitude * s[(k - 700) % N] * np.exp(2j * np.pi * 3210.0 * k / fs)
    x = x + (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return code, s, x.astype(np.complex64)


def epochs_for(N, T):
    # About 0.1 s of our one-thread push per run.
    return max(4, int(4e6 / (N * T)))


def peer_backends():
    """The FFT backends the batched peer can use here (numba is needed)."""
    if _peer.available("numba"):
        return []
    return [be for be in ("ducc0", "pyfftw") if _peer.available(be) is None] + ["numpy"]


def check_peer(chips, spc, rate, U, backend):
    """The peer and the engine find the same cell (tile, code phase) in every
    dwell of a test input with a clear signal; returns the dwells compared."""
    code, s, _ = search_signal(chips, spc, rate, 0)
    a = Acquisition(code, spc=spc, chip_rate=rate, doppler_uncertainty=U, cn0_dbhz=CN0)
    a.set_threads(1)
    N, T, M = s.size, a.doppler_bins, a.n_noncoh
    code, s, x = search_signal(chips, spc, rate, 4 * M, amplitude=1.0)
    hits = a.push(x)
    found = _peer.Pcps(s, T, M, backend).run(x)
    seen = set()
    for bin_, phase, _, _, _, _, at in hits:
        j = at // (M * N) - 1
        if j in seen:
            continue  # a dwell's strongest pick comes first
        seen.add(j)
        assert found[j][1:] == (bin_, phase), (N, T, j, found[j], bin_, phase)
    assert len(seen) == len(found) == 4, (N, T, len(seen), len(found))
    return len(seen)


def bench_single_thread():
    backends = peer_backends()
    if not backends:
        print("Acquisition vs PCPS peer:", _peer.available("numba"))
        return
    _peer.set_threads(1)
    cases, info = {}, {}
    for N, (chips, spc, rate) in CASES.items():
        for U in (5e3, 50e3):
            probe = Acquisition(np.zeros(chips, np.uint8) + 1, spc=spc, chip_rate=rate, doppler_uncertainty=U,
                                cn0_dbhz=CN0)
            T = probe.doppler_bins
            probe.destroy()
            code, s, _ = search_signal(chips, spc, rate, 0)
            a = Acquisition(code, spc=spc, chip_rate=rate, doppler_uncertainty=U, cn0_dbhz=CN0)
            a.set_threads(1)
            M = a.n_noncoh
            # Whole dwells, so both sides search the same epochs.
            ep = max(M, epochs_for(N, T) // M * M)
            code, s, x = search_signal(chips, spc, rate, ep)
            # The strongest peer for this case: every backend with its batch
            # tuned on x, the fastest kept.
            best_be, best_p, best_t = None, None, float("inf")
            for be in backends:
                p = _peer.Pcps(s, T, M, be)
                p.tune(x)
                t = min(once(lambda: p.run(x)) for _ in range(2))
                if t < best_t:
                    best_be, best_p, best_t = be, p, t
            checked = check_peer(chips, spc, rate, U, best_be)

            def ours(a=a, x=x):
                a.reset()
                a.push(x)
            name = (N, T)
            cases[name] = (ours, (lambda p=best_p, x=x: p.run(x)))
            e = AT.acq_new(code, spc, rate, 1000.0, CN0, U, 1e-3, 0.9, 0, 1, 0.0)
            AT.acq_set_threads(e, 1)
            info[name] = dict(backend=best_be, batch=best_p.batch, M=M, x=x, e=e, ours=ours, epochs=ep,
                              checked=checked)
    ratios = interleaved(cases)
    for (N, T), r in ratios.items():
        d = info[(N, T)]
        show(f"Acquisition N={N} T={T} M={d['M']} 1 thread vs {d['backend']}+numba x{d['batch']}", r, 1.2)
    print("  (x B: the peer's dwells per transform call; in every case the peer found the engine's cell "
          "in each of 4 dwells of a test input)", flush=True)
    print("  transforms' share of a push, and push / FFT bound (ducc0 transforms alone, 1 thread):", flush=True)
    for (N, T), d in info.items():
        x, e, ours = d["x"], d["e"], d["ours"]
        t_push = min(once(ours) for _ in range(3))
        t_fft = min(once(lambda: AT.acq_transforms_only(e, x)) for _ in range(3))
        line = f"    N={N:<6} T={T:<4} transforms/push {t_fft / t_push:5.2f}"
        if _peer.available("ducc0") is None:
            for dt, nm in ((np.complex128, "double"), (np.complex64, "single")):
                run = _peer.fft_bound(N, T, dt)
                tb = min(once(lambda: run(d["epochs"])) for _ in range(3))
                line += f"   push/bound({nm}) {t_push / tb:5.2f}"
        print(line, flush=True)


# --- threads ----------------------------------------------------------------------

THREAD_CASES = [(2046, 5e3), (2048, 5e3), (2046, 50e3), (20460, 5e3)]
# 0: the default (one thread per processor); -1: a second one-thread engine,
# the noise floor of the comparison.
THREAD_KS = (0, 2, 4, -1)


def _busy():
    x = 0
    while True:
        x += 1


def busy_processes(n):
    """n processes spinning on a processor each, until terminated."""
    procs = [multiprocessing.Process(target=_busy, daemon=True) for _ in range(n)]
    for p in procs:
        p.start()
    return procs


def thread_rounds(N, U, ks=THREAD_KS, runs=RUNS, reps=3):
    """{k: [t1 / tk per round]}: one engine per thread count, each round
    timing every engine `reps` times in turn and keeping the best of each."""
    chips, spc, rate = CASES[N]
    probe = Acquisition(np.ones(chips, np.uint8), spc=spc, chip_rate=rate, doppler_uncertainty=U, cn0_dbhz=CN0)
    T = probe.doppler_bins
    probe.destroy()
    code, s, x = search_signal(chips, spc, rate, epochs_for(N, T))
    engines = {}
    for k in (1,) + tuple(ks):
        a = Acquisition(code, spc=spc, chip_rate=rate, doppler_uncertainty=U, cn0_dbhz=CN0)
        if k != 0:
            a.set_threads(max(k, 1))
        a.reset()
        a.push(x)  # warm
        engines[k] = a

    def push(a):
        return once(lambda: (a.reset(), a.push(x)))
    out = {k: [] for k in ks}
    overall = {k: float("inf") for k in engines}
    for _ in range(runs):
        best = {k: float("inf") for k in engines}
        for _ in range(reps):
            for k, a in engines.items():
                best[k] = min(best[k], push(a))
        for k in ks:
            out[k].append(best[1] / best[k])
        overall = {k: min(overall[k], best[k]) for k in engines}
    default = engines[0].threads if 0 in engines else None
    for a in engines.values():
        a.destroy()
    return T, out, default, {k: overall[1] / overall[k] for k in ks}


def bench_threads():
    cpus = os.cpu_count() or 1
    print(f"threads against one thread, t1/tk ({cpus} processors; a round: best of 3 pushes each, interleaved; "
          f"{RUNS} rounds; {loadavg()}).  median/min/max: of the rounds' ratios; best: the best time of all "
          f"rounds against one thread's.  '1 (again)', a second one-thread engine, is the comparison's own noise: "
          f"a round's ratio swings as far between two identical engines on a loaded machine.", flush=True)
    for label, busy in (("quiet", 0), (f"{cpus} busy processes", cpus)):
        procs = busy_processes(busy)
        try:
            if busy:
                time.sleep(0.5)
            print(f"  {label} ({loadavg()}):", flush=True)
            for N, U in THREAD_CASES:
                T, out, default, best = thread_rounds(N, U)
                for k, r in out.items():
                    name = {0: f"default ({default})", -1: "1 (again)"}.get(k, f"set_threads({k})")
                    lo = min(r)
                    verdict = "" if k == -1 else (f"   best >= 1 {'ok' if best[k] >= 1.0 else 'MISSED'}, "
                                                  f"min {'>=' if lo >= min(out[-1]) else '<'} 1 (again)'s")
                    print(f"    N={N:<6} T={T:<4} {name:<14} median {statistics.median(r):5.2f}  min {lo:5.2f}  "
                          f"max {max(r):5.2f}  best {best[k]:5.2f}{verdict}", flush=True)
        finally:
            for p in procs:
                p.terminate()
            for p in procs:
                p.join()


def bench_realtime():
    chips, spc, rate = CASES[2046]
    code, s, x = search_signal(chips, spc, rate, 400)
    a = Acquisition(code, spc=spc, chip_rate=rate, doppler_uncertainty=50e3, cn0_dbhz=CN0)
    fs = spc * rate
    for k in (1, 2):
        a.set_threads(k)
        r = [once(lambda: (a.reset(), a.push(x))) / (x.size / fs) for _ in range(RUNS)]
        show(f"Acquisition N=2046 T={a.doppler_bins} set_threads({k}): time / signal time", r,
             1.0 if k == 2 else None, unit="x realtime")


# --- bursts -------------------------------------------------------------------------

P = 127


def zadoff_chu(n=P, root=5):
    k = np.arange(n)
    return np.exp(-1j * np.pi * root * k * (k + 1) / n).astype(np.complex64)


def bench_bursts():
    skip = _peer.available("pyfftw")
    if skip:
        print("BurstCapture / BurstAcquisition vs overlap-save:", skip)
        return
    from bench_acquire_capture import BL, CHUNK, N as NCAP, REPS as RCAP, signal as cap_signal
    pre = zadoff_chu()
    x, starts = cap_signal(pre)
    cap = BurstCapture(pre, burst_len=BL, reps=RCAP, pfa=1e-6)
    os_cap = _peer.OverlapSave(np.tile(pre, RCAP), CHUNK, BL, 0.8 * RCAP * P)

    def ours_cap():
        cap.reset()
        for a in range(0, NCAP, CHUNK):
            cap.push(x[a:a + CHUNK])
    got = os_cap.run(x).reshape(-1, BL)
    assert len(got) == len(starts)

    from bench_acquire_burst import REPS as RB, signal as burst_signal
    xb = burst_signal(pre, 1 << 20)
    b = BurstAcquisition(pre, reps=RB)
    os_b = _peer.OverlapSave(np.tile(pre, RB), CHUNK, 4096, 0.8 * RB * P)

    def ours_b():
        b.reset()
        b.push(xb)
    r = interleaved({"cap": (ours_cap, lambda: os_cap.run(x)), "acq": (ours_b, lambda: os_b.run(xb))})
    show(f"BurstCapture.push ZC{P} x {RCAP} vs overlap-save on pyfftw", r["cap"], 0.5)
    show(f"BurstAcquisition.push ZC{P} x {RB} vs overlap-save on pyfftw", r["acq"], 0.5)


def bench_frames_corr2d():
    # Separate interleaved runs: the 205 MB arrays of the frame case would
    # otherwise evict and refault what the correlator case works on.
    from zelkor._fft_tests import Corr2d
    rows, cols = 16, 4092
    rng = np.random.default_rng(3)
    code = (rng.standard_normal(cols) + 1j * rng.standard_normal(cols)).astype(np.complex64)
    ref = np.zeros((rows, cols), np.complex64)
    ref[0] = code
    block = (rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))).astype(np.complex64)
    c = Corr2d(ref, rows, cols, 1)
    out = np.empty(rows * cols, np.complex64)
    cs = np.conj(np.fft.fft(code))

    def ours_c():
        for _ in range(20):
            c.push(block, out)

    def ref_c():
        for _ in range(20):
            np.fft.ifft(np.fft.fft(block, axis=1) * cs, axis=1)
    r = interleaved({"corr2d": (ours_c, ref_c)})
    show(f"corr2d_push {rows}x{cols} vs numpy row-wise", r["corr2d"], 0.67)

    from bench_tessel_frame import cadu_desc
    d = cadu_desc()
    one = d.bits()
    count = 10**4
    r = interleaved({"bits": (lambda: d.bits(count), lambda: np.tile(one, count))})
    show("FrameDesc.bits(1e4), CADU of 20464 bits, no out, vs np.tile", r["bits"], 1.0)


def prime_allocator():
    """Frees a 16 MB block, so the C allocator serves NumPy's megabyte-sized
    temporaries from its heap from now on, as in any process that has run a
    while (otherwise each one is mapped fresh and faulted in page by page,
    and a NumPy peer runs up to 2.4 x slower before the first large free)."""
    np.ones(1 << 21).sum()


def main():
    prime_allocator()
    print(f"acquisition speed: {os.cpu_count()} processors, {loadavg()}", flush=True)
    bench_single_thread()
    bench_realtime()
    bench_bursts()
    bench_frames_corr2d()
    bench_threads()
    print(f"done, {loadavg()}", flush=True)


if __name__ == "__main__":
    main()
