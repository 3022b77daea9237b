"""Doppler channel: a moving emitter's clock Doppler and carrier turn on a
long stream, against NumPy doing the same interpolation; then the channel
in the composer, against the channel fed by hand and against the same scene
without Doppler; then Doppler scenes against another build of this package
(by default the checkout at /work/main, or the tree named by
ZELKOR_BASELINE), each tree timed in its own interpreter (PYTHONPATH set to
it), the runs interleaved.  Ratios are ours/reference time: below 1 means
ours is faster."""

import os
import pathlib
import statistics
import subprocess
import sys
import textwrap

import numpy as np

from _timing import best_of, report
from zelkor import _tessel_compose_tests as ct
from zelkor import _tessel_tests as tt
from zelkor.tessel_compose import Composer, Segment, Synth

BANK = tt.kaiser_sinc(1.0).coeffs.reshape(4096, 19)  # the channel's own bank


def numpy_channel(x, fs, carrier, d, r, chunk=1 << 16):
    """The channel's job in NumPy: the warp gives each input's outputs per
    input, their running sum places every output between two inputs (the
    input it waits on and its phase), the phase picks one of the 4096 rows,
    the 19 inputs before it are gathered, multiplied by the row and summed,
    and the output is turned by the carrier phase at output time.  The
    first output waits on input 10 at half an input period (the channel's
    lead: no delay)."""
    n = len(x)
    ratio = np.maximum(1 / (1 + (d + r * np.arange(n) / fs) * 1e-6), 1e-6)
    lead = 10
    # Outputs due up to and including each input, the first half an input
    # into input `lead`.
    due = np.cumsum(np.where(np.arange(n) < lead, 0.0, ratio)) - 0.5 * ratio[lead]
    nout = int(due[-1])
    xpad = np.concatenate([np.zeros(19, np.complex64), x])
    back = np.arange(19)
    y = np.empty(nout, np.complex64)
    for k0 in range(0, nout, chunk):
        k = np.arange(k0, min(k0 + chunk, nout))
        w = np.searchsorted(due, k, side="right")
        before = np.where(w > 0, due[w - 1], 0.0)
        p = np.minimum(((k - before) / ratio[w] * 4096).astype(np.int64), 4095)
        yk = np.einsum("ij,ij->i", BANK[p], xpad[19 + w[:, None] - 1 - back[None, :]])
        t = k / fs
        phi = carrier * 1e-6 * t * (d + 0.5 * r * t)
        y[k0:k0 + len(k)] = yk * np.exp(2j * np.pi * (phi - np.floor(phi)))
    return y


def bench_channel():
    # 10^7 samples of a BPSK stream (10 samples per symbol) at 100 ppm and
    # 1 ppm/s on a 2 GHz carrier, fs 10 MHz: ~10^7 outputs, each 19 taps and
    # a carrier turn.  Ours: a fresh channel (one copy of the bank) and one
    # process call into a caller's buffer.
    n, fs, carrier, d, r = 10**7, 10e6, 2e9, 100.0, 1.0
    bits = np.random.default_rng(1).integers(0, 2, n // 10) * 2 - 1
    x = np.repeat(bits, 10).astype(np.complex64)
    out = np.empty(n + n // 1000, np.complex64)

    def ours():
        ch = ct.DopplerChannel(fs, carrier, d, r)
        return ch.process(x, out)

    def ref():
        return numpy_channel(x, fs, carrier, d, r)

    w, y = ours(), ref()
    assert abs(w - len(y)) <= 2
    report("DopplerChannel 1e7 bpsk, 100 ppm + 1 ppm/s, 2 GHz (vs NumPy)", best_of(ours, repeat=5),
           best_of(ref, repeat=2), "numpy", target=1 / 3)


def bench_composer_source():
    # One bpsk source (sps 10, 1 MHz) at 100 ppm and 1 ppm/s on a 2 GHz
    # carrier, 10^7 samples: Composer.execute against the synth's samples
    # made by Synth.steps and put through a channel handle in one call, the
    # renderer's staging and copies being the difference.  Target: within
    # 1.2x.
    n, fs = 10**7, 1e6
    doppler = dict(doppler=100.0, doppler_rate=1.0, carrier_hz=2e9)
    seg = Segment(type="bpsk", sps=10, seed=3, fs=fs, num_samples=n, **doppler)
    out = np.empty(n + n // 1000, np.complex64)

    def ours():
        return Composer(seg).execute(n)

    def by_hand():
        x = Synth("bpsk", sps=10, seed=3, fs=fs).steps(n)
        return ct.DopplerChannel(fs, 2e9, 100.0, 1.0).process(x, out)

    assert ours().size == n and by_hand() >= n - 2000
    report("Composer.execute(1e7), bpsk at 100 ppm + 1 ppm/s (vs channel by hand)", best_of(ours, repeat=3),
           best_of(by_hand, repeat=3), "synth+chan", target=1.2)


def bench_short_instances():
    # 2000 instances of 500 samples, each with its own channel (a copy of
    # the bank, its warp array and the renderer's buffers), against the same
    # scene without Doppler: what a channel per instance costs.  Printed
    # for information.
    kw = dict(type="bpsk", sps=4, snr=10, seed=3, fs=1e6, num_samples=500, repeats=2000)
    ours = best_of(lambda: Composer(Segment(doppler=20.0, carrier_hz=1e9, **kw)).compose(), repeat=3)
    ref = best_of(lambda: Composer(Segment(**kw)).compose(), repeat=3)
    report("Composer, 2000 instances x 500, a channel each (vs no Doppler)", ours, ref, "no doppler")


# Doppler scenes timed against the baseline build: (label, scene code, call).
# Each scene builds a Composer c from its code; the call renders it.
BASELINE_CASES = [
    ("execute(1e7): bpsk at 100 ppm + 1 ppm/s, snr 10, 2 GHz",
     "Composer(Segment(type='bpsk', sps=10, snr=10, seed=3, fs=1e6, num_samples=10**7, doppler=100.0, "
     "doppler_rate=1.0, carrier_hz=2e9))", "c.execute(10**7)"),
    ("compose(): 2000 instances x 500, a channel each",
     "Composer(Segment(type='bpsk', sps=4, snr=10, seed=3, fs=1e6, num_samples=500, repeats=2000, doppler=20.0, "
     "carrier_hz=1e9))", "c.compose()"),
    ("compose(): 200 bursts of 5000 in gaps of 20000, persist",
     "Composer(Segment(type='qpsk', sps=4, snr=8, seed=5, fs=1e6, num_samples=5000, off_samples=20000, "
     "repeats=200, doppler=(-30.0, 30.0), doppler_rate=50.0, carrier_hz=2.2e9, doppler_lifetime='persist'))",
     "c.compose()"),
    ("compose(): a sum of two Doppler sources over a floor, 4 x 250000",
     "Composer(Segment.sum(bpsk(snr=10, sps=8, seed=1, doppler=-40.0, carrier_hz=1e9), "
     "tone(freq=1e5, snr=20, seed=2, doppler=25.0, doppler_rate=10.0, carrier_hz=2e9), fs=1e6, "
     "num_samples=250000, off_samples=10000, repeats=4))", "c.compose()"),
]

WORKER = """
import sys, time
from zelkor.tessel_compose import Composer, Segment, bpsk, tone
make = lambda: {scene}
c = make(); {call}                    # first use: tables, pages
best = float("inf")
for _ in range({reps}):
    c = make()
    t0 = time.perf_counter()
    {call}
    best = min(best, time.perf_counter() - t0)
print(best)
"""


def time_in(tree, scene, call, reps=3):
    """Best of `reps` renders in a fresh interpreter importing the package
    from `tree`."""
    # Run from the tree too: "-c" puts the working directory first on the
    # path, ahead of PYTHONPATH.
    env = dict(os.environ, PYTHONPATH=str(tree))
    code = textwrap.dedent(WORKER.format(scene=scene, call=call, reps=reps))
    r = subprocess.run([sys.executable, "-c", code + f"\nimport zelkor; assert zelkor.__file__.startswith({str(tree)!r})"],
                       env=env, cwd=tree, capture_output=True, text=True, check=True)
    return float(r.stdout.split()[-1])


def bench_against_baseline(rounds=7):
    # The machine is shared: each round times both trees, in alternating
    # order, each in its own interpreter; printed are the medians of the
    # rounds' bests, their ranges, and the ratio of the medians.
    ours = pathlib.Path(__file__).resolve().parents[1]
    base = pathlib.Path(os.environ.get("ZELKOR_BASELINE", "/work/main"))
    if not (base / "zelkor").is_dir() or base.resolve() == ours:
        print(f"baseline: skipped (no other build at {base}; set ZELKOR_BASELINE)")
        return
    print(f"baseline: {base}, {rounds} interleaved rounds, median [range] of each round's best of 3")
    for label, scene, call in BASELINE_CASES:
        times = {ours: [], base: []}
        for k in range(rounds):
            for tree in ((ours, base) if k % 2 == 0 else (base, ours)):
                times[tree].append(time_in(tree, scene, call))
        a, b = statistics.median(times[ours]), statistics.median(times[base])
        print(f"{label:<62} ours {a * 1e3:8.1f} ms [{min(times[ours]) * 1e3:.1f}, {max(times[ours]) * 1e3:.1f}]"
              f"   baseline {b * 1e3:8.1f} ms [{min(times[base]) * 1e3:.1f}, {max(times[base]) * 1e3:.1f}]"
              f"   ours/baseline {a / b:6.3f}", flush=True)


def main():
    bench_channel()
    bench_composer_source()
    bench_short_instances()
    bench_against_baseline()


if __name__ == "__main__":
    main()
