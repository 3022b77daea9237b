"""The binding support shared by every handle type (common/zk_py.h), through
the public types: an object destroyed or rebuilt while its own arguments are
converted, `out` arrays at misaligned addresses, the interpreter lock held by
the generators."""

import threading

import numpy as np
import pytest

from zelkor.accumulator import AccCf64, AccF32, AccTrace
from zelkor.tessel import PN, Gold
from _hostile import HERE

# A value whose conversion (__index__, __float__, __complex__, __array__)
# first destroys or rebuilds the object the method belongs to.
HOSTILE = """
import sys
sys.path.insert(0, %r)
import numpy as np
from _hostile import Hostile
from zelkor.accumulator import AccCf64, AccF32, AccTrace
from zelkor.acquire import CarrierAcquisition
from zelkor.tessel import PN, Gold

MAKE = {
    "AccF32": (AccF32, (), {}),
    "AccCf64": (AccCf64, (), {}),
    "AccTrace": (AccTrace, (), {"n": 4}),
    "CarrierAcquisition": (CarrierAcquisition, (8000.0, 1000.0), {}),
    "PN": (PN, (), {"seed": 1, "length": 7}),
    "Gold": (Gold, (), {}),
}

def call(obj, h):
    %s

for action in ("destroy", "__init__"):
    cls, args, kw = MAKE[%r]
    obj = cls(*args, **kw)
    h = Hostile(obj, %r, None if action == "destroy" else lambda: obj.__init__(*args, **kw))
    try:
        call(obj, h)
    except RuntimeError as e:
        assert str(e) == "destroyed", e
    else:
        raise AssertionError("no RuntimeError after " + action)
    assert h.fired
    if action == "__init__":
        obj.get_state()  # the rebuilt object works
print("ok")
"""

ONE, BLOCK = 1.0, [1.0] * 20
CALLS = [
    (t, call, value)
    for t in ("AccF32", "AccCf64")
    for call, value in [
        ("obj.step(h)", ONE), ("obj.set_acc(h)", ONE), ("obj.steps(h)", BLOCK), ("obj.add2d(h)", BLOCK),
        ("obj.madd(h, BLOCK)", BLOCK), ("obj.madd(BLOCK, h)", BLOCK), ("obj.madd2d(BLOCK, h)", BLOCK),
    ]
] + [
    ("AccTrace", "obj.accumulate(h)", BLOCK),
    ("AccTrace", "obj.accumulate(BLOCK); obj.value(count=h)", 8),
    ("AccTrace", "obj.alpha = h", 0.5),
    ("CarrierAcquisition", "obj.steps(h)", [0j] * 3000),
    ("PN", "obj.generate(h)", 8),
    ("PN", "obj.generate(count=h, out=np.zeros(16, np.uint8))", 8),
    ("Gold", "obj.generate(h)", 8),
]


@pytest.mark.parametrize("type_name, call, value", CALLS)
def test_object_freed_while_converting_its_arguments_raises_destroyed(isolated, type_name, call, value):
    code = HOSTILE % (HERE, "BLOCK = [1.0] * 20; " + call, type_name, value)
    r = isolated(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]


# --- misaligned out --------------------------------------------------------------

def misaligned(dtype, n):
    """A writable, C-contiguous array of n items of dtype starting one byte
    past a 64-byte boundary."""
    size = n * np.dtype(dtype).itemsize
    raw = np.zeros(size + 64, np.uint8)
    start = (-raw.ctypes.data) % 64 + 1
    a = raw[start:start + size].view(dtype)
    assert a.flags.c_contiguous and a.flags.writeable and a.ctypes.data % 64 == 1
    return a


def test_misaligned_out_is_refused_and_left_untouched():
    t = AccTrace(n=8)
    t.accumulate(np.arange(8, dtype=np.float32))
    out = misaligned(np.float32, 8)
    with pytest.raises(ValueError, match="^out is misaligned: its data must start on a multiple of 4 bytes$"):
        t.value(out=out)
    assert not out.view(np.uint8).any()


def test_misaligned_record_out_is_refused():
    # A record dtype built from offsets says alignment 1 for itself; its
    # strictest field (u8) decides.
    from zelkor import _common_tests as ct
    rec = np.dtype({"names": ["a", "b"], "formats": ["<u8", "<f4"], "offsets": [0, 8], "itemsize": 16})
    assert ct.record_out_ok(np.zeros(3, rec))
    raw = np.zeros(16 * 3 + 64, np.uint8)
    for shift in (1, 4):
        start = (-raw.ctypes.data) % 64 + shift
        out = raw[start:start + 48].view(rec)
        with pytest.raises(ValueError, match="^out is misaligned: its data must start on a multiple of 8 bytes$"):
            ct.record_out_ok(out)
    start = (-raw.ctypes.data) % 64 + 8
    assert ct.record_out_ok(raw[start:start + 48].view(rec))


@pytest.mark.parametrize("make", [lambda: PN(seed=1, length=7), lambda: Gold()])
def test_uint8_out_at_any_address_is_accepted(make):
    out = misaligned(np.uint8, 8)
    np.testing.assert_array_equal(make().generate(8, out=out), make().generate(8))


def test_aligned_views_into_a_larger_out_still_work():
    t = AccTrace(n=4)
    t.accumulate(np.arange(4, dtype=np.float32))
    buf = np.full(9, -1, np.float32)
    v = t.value(out=buf[1:5])
    np.testing.assert_array_equal(v, np.arange(4, dtype=np.float32))
    assert buf[0] == -1 and buf[5] == -1


# --- generators hold the interpreter lock -------------------------------------------

@pytest.mark.parametrize("make", [lambda: PN(seed=1, length=31), lambda: Gold()])
def test_generate_from_two_threads_gives_two_whole_runs(make):
    n = 1 << 22
    ref = make().generate(2 * n)
    gen = make()
    got = {}
    go = threading.Barrier(2)

    def draw(k):
        go.wait()
        got[k] = gen.generate(n)

    ts = [threading.Thread(target=draw, args=(k,)) for k in range(2)]
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    a, b = got[0], got[1]
    assert np.array_equal(np.r_[a, b], ref) or np.array_equal(np.r_[b, a], ref)
