"""Frame.bits and Frame.check (and FrameDesc's) run without the interpreter
lock: while one runs, every other call on the object from another thread
(destroy, __exit__, __init__, build, add_* calls, a second bits or check, any
property) raises RuntimeError "busy: another thread is using this object"
and changes nothing, and the running call gives the result of an undisturbed
one.  The lock used to be released without the guard, so destroy() or
__init__ freed the frame under the copy or the check; the scenes run in
fresh interpreters."""

import pytest

from _busy import BUSY, run_scene

SCENE = """
import numpy as np
from zelkor.tessel import Frame, FrameDesc

P = 50_000_000  # payload bits: a check reads and copies 50 MB
SYNC = [1, 1, 1, 0, 1, 0, 1, 1, 0, 0]
PAYLOAD = np.random.default_rng(5).integers(0, 2, P).astype(np.uint8)


def frame():
    return Frame([], SYNC, PAYLOAD, crc="crc16")


def frame_desc():
    d = FrameDesc([], SYNC, PAYLOAD, crc="crc16")
    d.build()
    return d


RX = frame().bits()
RX[P // 2] ^= 1  # one payload bit wrong: the CRC fails


def probe(f):
    return f.nbits


def check(f, rx=RX):
    return tuple(f.check(rx))


def bits(f):
    return f.bits(4)  # 200 MB
"""

OPS = """[
    ("second bits", lambda f: f.bits(1)),
    ("check", lambda f: f.check(SYNC)),
    ("destroy", lambda f: f.destroy()),
    ("__exit__", lambda f: f.__exit__(None, None, None)),
    ("__init__", lambda f: f.__init__([], [1, 0], [1])),
    ("build", lambda f: f.build()),
    ("add_value", lambda f: f.add_value("marker", 0x1A, 8)),
    ("deframe", lambda f: f.deframe(SYNC)),
    ("crc_ok", lambda f: f.crc_ok(SYNC)),
    ("layout", lambda f: f.layout()),
    ("nbits", lambda f: f.nbits),
]"""

CASES = [(make, call) for make in ("frame", "frame_desc") for call in ("bits", "check")]


@pytest.mark.parametrize("make, call", CASES, ids=[f"{m}.{c}" for m, c in CASES])
def test_calls_during_bits_or_check_on_another_thread_are_refused(isolated, make, call):
    rep = run_scene(isolated, SCENE + f"""
obj, value, got = while_running({make}, {call}, probe, {OPS})
ref = {make}()
want = {call}(ref)
report(outcomes=got, same=bool(np.array_equal(value, want)), result=str(want)[:60],
       works_on=obj.nbits == ref.nbits and tuple(obj.layout()) == tuple(ref.layout()) and check(obj) == check(ref))
""")
    assert rep["outcomes"] == {k: BUSY for k in rep["outcomes"]} and len(rep["outcomes"]) == 11
    assert rep["same"] and rep["works_on"]
    if call == "check":
        assert rep["result"].startswith("(0, ")  # the flipped bit was seen


# A conversion's Python code (an __array__) starts bits() on another thread
# and returns once it runs: the method then finds the frame busy.
STARTERS = [
    ("check", "lambda f, h: f.check(h)"),
    ("deframe", "lambda f, h: f.deframe(h)"),
    ("__init__", "lambda f, h: f.__init__([], [1, 0], h)"),
]


@pytest.mark.parametrize("name, method", STARTERS, ids=[s[0] for s in STARTERS])
def test_bits_started_by_an_argument_conversion_is_not_disturbed(isolated, name, method):
    rep = run_scene(isolated, SCENE + f"""
class Starter:
    def __init__(self, f):
        self.f, self.running = f, None

    def __array__(self, dtype=None, copy=None):
        if self.running is None:
            self.running = Background(lambda: bits(self.f))
            assert wait_busy(lambda: probe(self.f), self.running)
        return np.asarray(SYNC, dtype=dtype)


f = frame()
h = Starter(f)
got = outcome(lambda: ({method})(f, h))
value = h.running.result()
report(outcome=got, same=bool(np.array_equal(value, bits(frame()))), works_on=check(f) == check(frame()))
""")
    assert rep["outcome"] == BUSY
    assert rep["same"] and rep["works_on"]
