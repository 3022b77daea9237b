"""BurstCapture.push however the stream is chunked: the concatenated windows,
events() and detections() of a chunked run equal those of one call, with
and without `out`, over degenerate geometries (one-sample bursts, a single
repetition, preambles of 1 to 16 samples, pfa near 1: a hit in almost every
dwell) and ordinary ones, one tile and several.  Each geometry runs in its
own interpreter under a timeout, so a push that never ends fails the test.
Also: no sample is dropped after release(), and a flood of hits costs time
in proportion to the input, not to the input times the queue."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from zelkor.acquire import BurstCapture, PersistentBurstCapture

from _signals import cnoise

PROPERTY = r"""
import sys, warnings
import numpy as np
warnings.simplefilter("ignore")
from zelkor.acquire import BurstCapture, PersistentBurstCapture

P, reps, bl, pfa, U, n, persistent, tmp = {args}
k = np.arange(P)
pre = np.exp(-1j * np.pi * 3 * k * (k + 1) / P).astype(np.complex64) if P > 1 else np.ones(1, np.complex64)
rng = np.random.default_rng(P * 1000 + reps * 100 + bl)
x = (0.3 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
for s in rng.integers(0, n, max(3, n // 2000)):
    seg = np.tile(pre, reps)[: n - s]
    x[s:s + seg.size] += seg * np.exp(2j * np.pi * 0.01 * np.arange(seg.size))
made = [0]

def capture():
    kw = dict(burst_len=bl, reps=reps, pfa=pfa, fs=1.0, doppler_uncertainty=U)
    if persistent:
        made[0] += 1
        return PersistentBurstCapture(f"{{tmp}}/ring{{made[0]}}", pre, **kw)
    return BurstCapture(pre, **kw)

def run(cuts, use_out):
    cap = capture()
    ws, evs, dets = [], [], []
    for a, b in zip([0] + cuts, cuts + [n]):
        if use_out:
            out = np.empty(cap.push_max_out(b - a), np.complex64)
            ws.append(cap.push(x[a:b], out=out).copy())
        else:
            ws.append(cap.push(x[a:b]))
        evs.append(cap.events())
        dets.append(cap.detections())
        assert ws[-1].size == len(evs[-1]) * bl
    # Windows that did not fit `out` come first from the next pushes.
    while use_out and cap.pending > len(cap.events()) and len(ws) < 10 * n:
        carried = cap.pending
        ws.append(cap.push(np.zeros(0, np.complex64), out=np.empty(cap.push_max_out(0), np.complex64)).copy())
        evs.append(cap.events())
        if cap.pending == carried:
            break
    assert cap.dropped == 0
    return np.concatenate(ws), np.concatenate(evs), np.concatenate(dets)

w0, e0, d0 = run([], False)
assert len(d0) > 0
for s in e0["preamble_start"]:
    assert np.array_equal(w0.reshape(-1, bl)[list(e0["preamble_start"]).index(s)], x[s:s + bl])
for seed in range(3):
    r = np.random.default_rng(seed)
    cuts = sorted(set(r.integers(0, n, r.integers(1, 40)).tolist()))
    if seed == 2:
        cuts = list(range(1, n, 1 + n // 300))   # many tiny pushes
    for use_out in (False, True):
        w, e, d = run(cuts, use_out)
        assert np.array_equal(e, e0), (seed, use_out, e["preamble_start"][:10], e0["preamble_start"][:10])
        assert np.array_equal(w, w0), (seed, use_out)
        assert np.array_equal(d, d0), (seed, use_out, len(d), len(d0))
print("ok", len(e0), len(d0))
"""

GEOMETRIES = [
    # P, reps, burst_len, pfa, doppler_uncertainty (fs 1), samples
    (1, 1, 1, 0.99, 0.0, 3000),
    (1, 2, 2, 0.9, 0.0, 3000),
    (2, 1, 1, 0.9, 0.0, 3000),
    (4, 1, 1, 0.99, 0.0, 4000),
    (5, 2, 7, 0.99, 0.0, 4000),
    (7, 3, 64, 0.3, 0.0, 4000),
    (13, 1, 64, 0.9, 0.0, 6000),
    (14, 1, 300, 0.99, 0.0, 6000),
    (16, 3, 300, 0.9, 0.0, 8000),
    (16, 2, 64, 0.99, 0.1, 8000),   # three window tiles
    (13, 4, 512, 1e-3, 0.2, 20000),  # five tiles, an ordinary design
    (63, 4, 1024, 1e-6, 0.0, 40000),
]


CASES = [(g, False) for g in GEOMETRIES] + [(g, True) for g in GEOMETRIES[:4]]  # the file variant too


@pytest.mark.parametrize("geometry, persistent", CASES,
                         ids=[f"P{g[0]}-reps{g[1]}-bl{g[2]}-pfa{g[3]}-U{g[4]}" + ("-file" if p else "")
                              for g, p in CASES])
def test_chunked_pushes_give_the_one_call_result(geometry, persistent, tmp_path):
    code = PROPERTY.format(args=repr(geometry + (persistent, str(tmp_path))))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("ok"), r.stderr[-3000:]


def test_a_flood_of_hits_costs_time_in_proportion_to_the_input():
    # One-sample preamble, pfa near 1, long windows: a hit in every dwell
    # and a claim queue of 2 burst_len / refine_span slots.  Each hit used
    # to scan the whole queue (400,000 samples took 10 s at burst_len
    # 100,000 and grew with burst_len); now the queue is in stream order.
    code = textwrap.dedent("""
        import time, warnings
        import numpy as np
        warnings.simplefilter("ignore")
        from zelkor.acquire import BurstCapture
        x = (0.3 * np.random.default_rng(0).standard_normal(2_000_000)).astype(np.complex64)
        cap = BurstCapture(np.ones(1, np.complex64), burst_len=1_000_000, reps=1, pfa=0.99, fs=1.0)
        w = cap.push(x)
        assert len(cap.detections()) == x.size and cap.dropped == 0
        assert w.size == cap.n_bursts * 1_000_000
        print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


# --- release ------------------------------------------------------------------------

P13 = np.exp(1j * np.pi * np.arange(13) ** 2 / 13).astype(np.complex64)


def burst_stream(starts, n, reps=4, bl=512, payload=0.5):
    """Bursts of burst_len samples: the preamble reps times, then a payload."""
    x = np.zeros(n, np.complex64)
    for s in starts:
        x[s:s + 13 * reps] += np.tile(P13, reps)
        x[s + 13 * reps:s + bl] += payload
    return x


def test_release_drops_no_sample_and_serves_the_freed_burst():
    # The burst at 420 lies in the window at 100.  Releasing that window
    # used to pin the history on the freed claim behind the pending one at
    # 900: every later chunk was refused whole (1,200 samples dropped, then
    # everything), and the freed burst never came.  Now the earliest claim
    # is served first and chunks are cut to the history's room.
    cap = BurstCapture(P13, burst_len=512, reps=4, fs=1e6)
    x1 = burst_stream([100, 420, 900], 1200)
    cap.push(x1)
    assert list(cap.events()["preamble_start"]) == [100] and cap.pending == 1
    cap.release(0)
    x2 = burst_stream([300], 1200)
    w = cap.push(x2)
    x = np.concatenate([x1, x2])
    assert list(cap.events()["preamble_start"]) == [420, 1500] and cap.dropped == 0
    assert np.array_equal(w.reshape(-1, 512), [x[420:932], x[1500:2012]])
    # 900 lies in the window at 420 (and below the end of the one at 1500,
    # the owned span's end): giving both back serves it too.
    cap.release(0)
    cap.release(1)
    w = cap.push(np.zeros(5000, np.complex64))
    assert list(cap.events()["preamble_start"]) == [900] and np.array_equal(w, x[900:1412])
    for _ in range(4):
        cap.push(np.zeros(5000, np.complex64))
    assert cap.dropped == 0


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("release", [False, True])
def test_every_burst_comes_back_once_with_or_without_release(seed, release):
    rng = np.random.default_rng(seed)
    bl, n = 512, 60000
    cap = BurstCapture(P13, burst_len=bl, reps=4, fs=1e6, pfa=1e-6)
    # Dead air of at least min_gap and a code period: a hit's epoch, a
    # period boundary of its dwell, may precede its burst by up to a period,
    # and an epoch inside the last window's span is held.
    starts, s = [], 50
    while s + bl < n - 600:
        s += int(rng.integers(bl + cap.min_gap + 13, 3 * bl))
        starts.append(s)
    starts = [s for s in starts if s + bl <= n]
    x = burst_stream(starts, n)
    x += cnoise(rng, n, 0.05)
    cuts = sorted(set(rng.integers(1, n, 30).tolist()))
    got, wins = [], []
    for a, b in zip([0] + cuts, cuts + [n]):
        w = cap.push(x[a:b])
        ev = list(cap.events()["preamble_start"])
        got += ev
        wins.append(w)
        if release:
            for i in rng.permutation(len(ev)):
                cap.release(int(i))
    assert got == starts and cap.dropped == 0
    assert np.array_equal(np.concatenate(wins).reshape(-1, bl), [x[s:s + bl] for s in starts])


def test_release_all_serves_overlapping_bursts_one_by_one():
    # Bursts closer than a window (but beyond the coalescing reach): each is
    # held by the window before it until that window is given back.
    # Releasing every window after each push serves them all, each once,
    # with no sample dropped.
    starts = [200, 600, 1000, 1400, 1800]
    x = burst_stream(starts, 4000, bl=1024, payload=0.0)
    cap = BurstCapture(P13, burst_len=1024, reps=4, fs=1e6)
    assert 400 > cap.refine_span + 2 * 13 * 4
    xx = np.r_[x, np.zeros(8000, np.complex64)]
    got = []
    for a in range(0, xx.size, 1000):
        w = cap.push(xx[a:a + 1000])
        ev = list(cap.events()["preamble_start"])
        assert np.array_equal(w, np.concatenate([xx[s:s + 1024] for s in ev] + [w[:0]]))
        got += ev
        for i in range(len(ev)):
            cap.release(i)
    assert sorted(got) == starts and cap.dropped == 0  # 1800 comes with 600: it lies beyond that window
    # Without release only the first of them, and every other held.
    cap = BurstCapture(P13, burst_len=1024, reps=4, fs=1e6)
    cap.push(x)
    assert list(cap.events()["preamble_start"]) == [200, 1400]
