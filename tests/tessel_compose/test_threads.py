"""A second thread on a Synth, a Composer or a ComposerStream while a long
call runs without the interpreter lock (Synth.steps, Composer.execute,
compose, a stream's block and its pacing wait): every call that would free,
rebuild or change the engine (close, __exit__, __init__, reset, setters, a
second render), and every other call on the object, raises RuntimeError
"busy: another thread is using this object" and changes nothing; the long
call finishes with the samples of an undisturbed run, and the object works on.
Without the guard these calls freed the engine under the render (heap
corruption, SIGSEGV/SIGABRT, reads of freed memory), so every scene runs in
a fresh interpreter."""

import pytest

from _busy import BUSY, close_during, run_scene

SCENES = """
import numpy as np
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk

N = 2_000_000


def slow_synth():
    # A long pulse-shaping filter: about 80 ns a sample.
    return Synth("bpsk", sps=8, snr=3.0, pulse="rrc", rrc_span=128, seed=1)


def slow_segment(n=N):
    # Four shaped sources through their Doppler channels over a shared
    # floor: about 170 ns a sample.
    return Segment.sum(*[bpsk(snr=10, sps=8, pulse="rrc", rrc_span=32, seed=k, doppler=0.5, carrier_hz=1e6)
                         for k in range(4)], num_samples=n, fs=1e6)


def slow_composer():
    return Composer(slow_segment())


def equal(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return bool(np.array_equal(a, b))
    return a == b
"""

SYNTH_OPS = """[
    ("second steps", lambda s: s.steps(16)),
    ("step", lambda s: s.step()),
    ("reset", lambda s: s.reset()),
    ("__init__", lambda s: s.__init__("tone")),
    ("setter", lambda s: setattr(s, "freq", 5.0)),
    ("deletion", lambda s: delattr(s, "bits")),
    ("getter", lambda s: s.snr),
]"""

COMPOSER_OPS = """[
    ("second execute", lambda c: c.execute(16)),
    ("compose", lambda c: c.compose()),
    ("close", lambda c: c.close()),
    ("__exit__", lambda c: c.__exit__(None, None, None)),
    ("__init__", lambda c: c.__init__(Segment(type="tone", num_samples=8))),
    ("a step of another stream", lambda c: next(c.stream(block=16))),
    ("to_json", lambda c: c.to_json()),
    ("to_sigmf", lambda c: c.to_sigmf()),
    ("segments", lambda c: c.segments),
    ("repeat", lambda c: c.repeat),
]"""

# (name, the object's maker, the long call, the probe polled until the object
# is busy, the table of calls made meanwhile, what the object does next)
CASES = [
    ("Synth.steps", "slow_synth", "lambda s: s.steps(N)", "lambda s: s.fs", SYNTH_OPS,
     "lambda s: s.steps(1000)"),
    ("Composer.execute", "slow_composer", "lambda c: c.execute(N)", "lambda c: c.repeat", COMPOSER_OPS,
     "lambda c: c.execute(1000)"),
    ("Composer.compose", "slow_composer", "lambda c: c.compose(block=N // 8)", "lambda c: c.repeat", COMPOSER_OPS,
     "lambda c: c.execute(1000)"),
    ("ComposerStream block", "slow_composer", "lambda c: next(c.stream(block=N))", "lambda c: c.repeat",
     COMPOSER_OPS, "lambda c: c.execute(1000)"),
]


@pytest.mark.parametrize("name, make, call, probe, ops, then", CASES, ids=[c[0] for c in CASES])
def test_calls_during_an_unlocked_call_on_another_thread_are_refused(isolated, name, make, call, probe, ops, then):
    rep = run_scene(isolated, SCENES + f"""
ops = {ops}
obj, value, got = while_running({make}, {call}, {probe}, ops)
ref = {make}()
want = ({call})(ref)
report(outcomes=got, same=bool(np.array_equal(value, want)), n=int(value.size),
       works_on=bool(np.array_equal(({then})(obj), ({then})(ref))))
""")
    assert rep["outcomes"] == {k: BUSY for k in rep["outcomes"]} and len(rep["outcomes"]) >= 7
    assert rep["same"] and rep["n"] == 2_000_000
    assert rep["works_on"]


def test_a_pacing_stream_refuses_a_second_step_and_meets_its_closed_composer(isolated):
    # The first block renders (the composer busy), then waits 2 s for its
    # samples to be due (the stream busy).  The composer is closed as soon
    # as the block is rendered; a step of the stream from here is refused
    # while the wait runs, and meets the closed composer after it.
    rep = run_scene(isolated, SCENES + """
c = slow_composer()
it = c.stream(block=N, realtime=N / 2.0)
running = Background(lambda: next(it))
assert wait_busy(lambda: c.repeat, running), "the block ended before it was seen rendering"
while busy(c.close):      # refused while the block renders
    pass
seen = set()
while True:               # until the wait is seen: a step meets the closed composer before it
    o = outcome(lambda: next(it))
    seen.add(o)
    if o == BUSY:
        break
    assert not running.done.is_set(), "the wait ended before it was seen"
block = running.result()
report(seen=sorted(seen), after=outcome(lambda: next(it)), closed=outcome(lambda: c.execute(1)),
       same=bool(np.array_equal(block, slow_composer().execute(N))))
""")
    assert set(rep["seen"]) <= {BUSY, "RuntimeError: composer already closed"} and BUSY in rep["seen"]
    assert rep["after"] == rep["closed"] == "RuntimeError: composer already closed"
    assert rep["same"]


# A conversion's Python code starts the long call on another thread and
# returns once it runs: the method then finds its object busy and refuses,
# instead of freeing or racing the engine it would have used.
STARTERS = [
    ("Synth.__init__ (a value's __float__)", "slow_synth", "lambda s: s.steps(N)",
     "lambda s, h: s.__init__('tone', freq=h)", "lambda s: (s.type, s.steps(1000))"),
    ("Synth.steps (n's __index__)", "slow_synth", "lambda s: s.steps(N)", "lambda s, h: s.steps(h)",
     "lambda s: (s.type, s.steps(1000))"),
    ("Composer.__init__ (the segments' iterator)", "slow_composer", "lambda c: c.execute(N)",
     "lambda c, h: c.__init__(h)", "lambda c: c.execute(1000)"),
    ("Composer.execute (n's __index__)", "slow_composer", "lambda c: c.execute(N)", "lambda c, h: c.execute(h)",
     "lambda c: c.execute(1000)"),
    ("Composer.compose (block's __index__)", "slow_composer", "lambda c: c.execute(N)",
     "lambda c, h: c.compose(block=h)", "lambda c: c.execute(1000)"),
]


@pytest.mark.parametrize("name, make, call, method, then", STARTERS, ids=[s[0] for s in STARTERS])
def test_a_render_started_by_an_argument_conversion_is_not_disturbed(isolated, name, make, call, method, then):
    rep = run_scene(isolated, SCENES + f"""
class Starter:
    # Converts to 16 (or iterates one tone segment); the first conversion
    # starts the long call on another thread and returns once it runs.
    def __init__(self, obj):
        self.obj, self.running = obj, None

    def _start(self):
        if self.running is None:
            self.running = Background(lambda: ({call})(self.obj))
            assert wait_busy(lambda: probe(self.obj), self.running)
        return 16

    __index__ = _start

    def __float__(self):
        return float(self._start())

    def __iter__(self):
        # Composer.__init__ has freed the engine: the scene is stored again
        # (a nested __init__) before it renders.
        self.obj.__init__(slow_segment())
        self._start()
        return iter([Segment(type="tone", num_samples=8)])


def probe(obj):
    return obj.fs if isinstance(obj, Synth) else obj.repeat


obj = {make}()
h = Starter(obj)
got = outcome(lambda: ({method})(obj, h))
value = h.running.result()
ref = {make}()
report(outcome=got, same=bool(np.array_equal(value, ({call})(ref))), works_on=equal(({then})(obj), ({then})(ref)))
""")
    assert rep["outcome"] == BUSY
    assert rep["same"]
    assert rep["works_on"]


def test_close_during_execute_on_another_thread_no_longer_corrupts_the_heap(isolated):
    # The reported scene: close() 0.3 s into a long execute on another
    # thread ended the process ("malloc(): unsorted double linked list
    # corrupted").  Now close() is refused while the render runs (or, on a
    # machine slow to start the thread or quick to end it, closes the
    # composer before or after it).
    n = 4 * 10**7
    got = close_during(isolated, """
from zelkor.tessel_compose import Composer, Segment
obj = Composer(Segment(type="bpsk", sps=8, snr=3.0, pulse="rrc", rrc_span=16, num_samples=10**9))
""", f"obj.execute({n})", 0.3)
    assert got in ((BUSY, n), ("returned", n), ("returned", "composer already closed"))
