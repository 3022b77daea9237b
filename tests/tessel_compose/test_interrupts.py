"""Long renders and paced waits end on an interrupt: compose(), execute(),
stream iteration and a paced wait take the interpreter lock back between
their blocks (a paced wait between its slices) and raise KeyboardInterrupt
on Ctrl-C (SIGINT) or, for the renders, on zelkor.interrupt.interrupt.request().
The composer stays usable: it has moved on by the samples the interrupted
call rendered, which are dropped.

Each case runs in a fresh interpreter that signals itself one second into a
call that would run for minutes; a call that does not end is failed by the
time-out, not by a timing check."""

import pytest

# A tone through a Doppler channel running 1000 times fast: each output
# sample costs a thousand of the tone's, about a minute for 10^7 samples.
SLOW = "Composer(type='tone', fs=1e6, doppler=999e6, num_samples=10**7)"

PRELUDE = """
import os, signal, threading, time, warnings
import numpy as np
warnings.simplefilter("ignore")     # the warning of a paced first block over a minute long
from zelkor.interrupt import interrupt as it
from zelkor.tessel_compose import Composer

# A run started in the background by a non-interactive shell inherits
# SIGINT ignored, and Python then keeps it ignored: take the default back.
signal.signal(signal.SIGINT, signal.default_int_handler)

def in_a_second(what):
    def fire():
        if what == "sigint":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            it.request()
    t = threading.Timer(1.0, fire)
    t.start()
    return t

def interrupted(call, what):
    in_a_second(what)
    t = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        it.clear()
        return time.monotonic() - t
    raise AssertionError("not interrupted")
"""


QUICK = "Composer(type='tone', num_samples=1000)"


@pytest.mark.parametrize("scene, call, what", [
    (SLOW, call, what) for call in ["c.compose()", "c.execute(10**7)", "next(c.stream(block=10**7))",
                                    "c.compose(block=10**6)"] for what in ["sigint", "request"]
] + [
    # A block of 100 samples paced at 1 sample/s waits 100 s; Ctrl-C ends
    # the wait (the block is dropped, its samples stay on the schedule).
    (QUICK, "next(c.stream(block=100, realtime=1.0))", "sigint"),
])
def test_a_long_render_or_wait_ends_on_an_interrupt(isolated, scene, call, what):
    r = isolated(PRELUDE + f"""
c = {scene}
took = interrupted(lambda: {call}, {what!r})
print("interrupted", took)
print(c.execute(10).size)           # usable: it goes on from where the call stopped
""", timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    out = r.stdout.split()
    assert out[0] == "interrupted" and out[2] == "10", r.stdout
    print(f"{call} interrupted by {what} after {float(out[1]):.2f} s")


def test_a_standing_request_stops_every_render_until_cleared(isolated):
    r = isolated(PRELUDE + """
c = Composer(type="tone", num_samples=100)
it.request()
for call in (lambda: c.execute(0), lambda: c.execute(10), lambda: c.compose(), lambda: next(c.stream())):
    try:
        call()
        print("ran")
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt")
it.clear()
print(c.compose().size)             # nothing was rendered meanwhile
""")
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["KeyboardInterrupt"] * 4 + ["100"]


def test_a_handler_that_closes_the_composer(isolated):
    # A signal handler runs between blocks, where it may try to close the
    # composer the render is using: the composer is held busy for the whole
    # render, so the close is refused, its error ends the render, and the
    # composer goes on.
    r = isolated(PRELUDE + f"""
c = {SLOW}
signal.signal(signal.SIGINT, lambda *a: c.close())
in_a_second("sigint")
try:
    c.compose()
except RuntimeError as e:
    print(e)
print(c.execute(10).size)
""", timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip().split("\n") == ["busy: another thread is using this object", "10"]


@pytest.mark.no_sanitizer
def test_a_scene_longer_than_memory_is_refused_before_compose_grows_toward_it(isolated):
    # 2^62 instances of 10 samples: compose() once doubled its buffer until
    # the memory budget refused it (11 s under this limit); the rest of the
    # scene is now bounded from below first.  execute() renders it in pieces.
    r = isolated("""
import resource
resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))
from zelkor.tessel_compose import Composer, Segment
def vm_peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmPeak:"):
            return int(line.split()[1]) * 1024
c = Composer(type="tone", num_samples=10, repeats=2**62)
before = vm_peak()
try:
    c.compose()
except MemoryError:
    print("MemoryError", vm_peak() - before < 1 << 28)
print(c.execute(25).size, Composer(type="tone", num_samples=(10, 20), repeats=1000).compose().size >= 10000)
""", timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["MemoryError", "True", "25", "True"]


def test_the_length_compose_counts_on_is_a_lower_bound():
    # compose() refuses a scene whose rest, at its shortest, the machine
    # cannot hold; that rest must never exceed what the scene then plays:
    # exactly it when nothing is drawn, at most it otherwise, from any
    # point of the scene (every phase of an instance, every segment).
    import random
    import numpy as np
    from zelkor import _tessel_compose_tests as tt
    from zelkor.tessel_compose import Segment
    rng = random.Random(4)
    for trial in range(40):
        ranged = trial % 2 == 1
        segs = []
        for _ in range(rng.randint(1, 3)):
            span = dict(num_samples=rng.randint(0, 300), off_samples=rng.randint(0, 100),
                        delay_samples=rng.randint(0, 100), repeats=rng.randint(0, 4))
            if ranged:
                for k in ("num_samples", "off_samples", "delay_samples"):
                    if rng.random() < 0.5:
                        span[k] = (span[k], rng.randint(0, 300))   # either order
            segs.append(Segment(type="bpsk", sps=2, snr=rng.choice([10.0, 100.0]), seed=trial, **span))
        e = tt.engine(segs)
        out = np.empty(1 << 14, np.complex64)
        head = rng.randint(0, 600)
        done = tt.engine_execute_into(e, out[:head])
        bound = tt.engine_min_remaining(e)
        rest = tt.engine_execute_into(e, out)
        assert rest < out.size
        assert bound <= rest if ranged else bound == rest, (trial, head, done, bound, rest)
    assert tt.engine_min_remaining(tt.engine([Segment(num_samples=10)], 1)) == 2**64 - 1   # a repeating scene
