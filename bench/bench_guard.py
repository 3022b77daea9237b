"""The busy guard: what it costs the calls that run without the interpreter
lock (Composer.execute, Plan.render and at, Synth.steps, Frame.bits and
check, Acquisition.push).

A guarded call counts itself in on its object before it lets the lock go and
out after it has it back: two increments under the lock, nothing in the
engine.  The cost shows, if anywhere, on short calls, so each case times a
short call (a few microseconds, where a fixed cost per call weighs most) and
a long one.  The reference is the same script over another built checkout,
one without the guard (for example the main branch before it), named by
ZELKOR_BASELINE or the first argument: both trees run in fresh interpreters
(PYTHONPATH), interleaved round by round (A B B A ...), and each case prints
ours/baseline as the median of the rounds with their range.  A ratio of 1
means no cost; the spread of the rounds is the noise of the machine (it is
shared, so read the range, not the third digit).  Without a baseline the
per-call times of this tree are printed alone."""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
TREE = HERE.parent
ROUNDS = 7

# Runs in a fresh interpreter over one tree: per-call times, as JSON.
TIMER = r"""
import json, sys, time
sys.path.insert(0, %r)
import numpy as np
from _timing import best_of
import zelkor
from zelkor.acquire import Acquisition
from zelkor.tessel import Frame
from zelkor.tessel_compose import Composer, Segment, Synth
from zelkor.tessel_plan import Plan


def best(fn, batch_s=0.02):
    # Batches of about 20 ms, so a microsecond call is timed over thousands.
    fn()
    t0 = time.perf_counter(); fn(); once = time.perf_counter() - t0
    return best_of(fn, repeat=7, number=max(1, int(batch_s / max(once, 1e-7))))


c = Composer(Segment(type="bpsk", sps=8, snr=10.0, num_samples=10**12))
tiny = Plan(Composer(Segment(type="bpsk", sps=8, snr=10.0, num_samples=256)).to_json())
big = Plan(Composer(Segment(type="bpsk", sps=8, snr=10.0, num_samples=10**5, repeats=10)).to_json())
s = Synth("bpsk", sps=8, snr=10.0)
f = Frame([], [1, 1, 0, 1], np.zeros(256, np.uint8), crc="crc16")
fb = Frame([], [1, 1, 0, 1], np.zeros(10**6, np.uint8), crc="crc16")
rx, rxb = f.bits(), fb.bits()
code = np.random.default_rng(1).integers(0, 2, 1023).astype(np.uint8)
acq = Acquisition(code, spc=2, cn0_dbhz=45.0)
x64, xbig = np.zeros(64, np.complex64), np.zeros(1 << 16, np.complex64)
cases = {
    "Composer.execute(256)": lambda: c.execute(256),
    "Composer.execute(10^6)": lambda: c.execute(10**6),
    "Plan.render, 256 samples": lambda: tiny.render("{}"),
    "Plan.at, 256 samples": lambda: tiny.at(3.0, 1),
    "Plan.render, 10^6 samples": lambda: big.render("{}"),
    "Synth.steps(256)": lambda: s.steps(256),
    "Synth.steps(10^6)": lambda: s.steps(10**6),
    "Frame.bits(), 262 bits": lambda: f.bits(),
    "Frame.check, 262 bits": lambda: f.check(rx),
    "Frame.check, 10^6 bits": lambda: fb.check(rxb),
    "Acquisition.push, 64 samples": lambda: acq.push(x64),
    "Acquisition.push, 65536 samples": lambda: acq.push(xbig),
}
print(json.dumps({"file": zelkor.__file__, "times": {k: best(v) for k, v in cases.items()}}))
"""


def run(tree):
    """Per-call times of every case over the built tree at `tree`."""
    env = dict(os.environ, PYTHONPATH=str(tree))
    with tempfile.TemporaryDirectory() as cwd:  # no zelkor/ next to the interpreter
        r = subprocess.run([sys.executable, "-c", TIMER % str(HERE)], env=env, cwd=cwd, capture_output=True, text=True,
                           check=True)
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert pathlib.Path(out["file"]).resolve().is_relative_to(pathlib.Path(tree).resolve()), out["file"]
    return out["times"]


def _us(seconds):
    return f"{seconds * 1e6:10.2f} us"


def main(argv=()):
    baseline = (list(argv) + [os.environ.get("ZELKOR_BASELINE", "")])[0]
    if not baseline:
        print("no baseline tree (ZELKOR_BASELINE=<a built checkout without the guard>): this tree's times only")
        for k, t in run(TREE).items():
            print(f"{k:<36} {_us(t)}")
        return
    ours, base = [], []
    for r in range(ROUNDS):  # A B B A ...: a drift of the machine's load weighs on both alike
        for tree in ((TREE, baseline) if r % 2 == 0 else (baseline, TREE)):
            (ours if tree is TREE else base).append(run(tree))
    print(f"guard cost: this tree against {baseline}, {ROUNDS} interleaved rounds, each the best of 7 batches")
    print(f"{'call':<36} {'ours':>13} {'baseline':>13}   ours/baseline: median [min - max]")
    for k in ours[0]:
        ratios = sorted(o[k] / b[k] for o, b in zip(ours, base))
        print(f"{k:<36} {_us(statistics.median(o[k] for o in ours))} {_us(statistics.median(b[k] for b in base))}"
              f"   {statistics.median(ratios):6.3f} [{ratios[0]:.3f} - {ratios[-1]:.3f}]", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
