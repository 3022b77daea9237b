"""The zelkor.interrupt stand-in: the process-wide guard record behind its
capsule, read through ctypes at the byte offsets the composer relies on, and
the calls that drive it.  Each test runs in a fresh interpreter, so the
record starts as the process starts it."""

import pytest

CAPSULE = "zelkor.zk_interrupt_guard._qv_procglobal"

PRELUDE = f"""
import ctypes
from zelkor.interrupt import interrupt as it
get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype = ctypes.c_void_p
get.argtypes = [ctypes.py_object, ctypes.c_char_p]
cap = it._qv_pg_zk_interrupt_guard
p = get(cap, {CAPSULE!r}.encode())
flag = ctypes.c_int32.from_address(p)
slice_ms = ctypes.c_uint32.from_address(p + 4)
def show(*xs):
    print(*xs)
"""


def run(isolated, body):
    r = isolated(PRELUDE + body)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def test_record_layout_and_calls(isolated):
    out = run(isolated, """
show(type(cap).__name__, it.__name__, flag.value, slice_ms.value, it.requested())
it.request()
show(flag.value != 0, it.requested())
it.clear()
show(flag.value, it.requested())
it.set_slice_ms(7)
show(slice_ms.value)
it.set_slice_ms(2**32 - 1)
show(slice_ms.value)
flag.value = -5                      # whatever the owner writes, non-zero is a request
show(it.requested())
import importlib, sys
del sys.modules["zelkor.interrupt.interrupt"]
again = importlib.import_module("zelkor.interrupt.interrupt")
show(get(again._qv_pg_zk_interrupt_guard, b"zelkor.zk_interrupt_guard._qv_procglobal") == p)
""")
    assert out == ["PyCapsule", "zelkor.interrupt.interrupt", "0", "100", "False",
                   "True", "True", "0", "False", "7", "4294967295", "True", "True"]


@pytest.mark.parametrize("bad, error", [(-1, "OverflowError"), (2**32, "OverflowError"), (1.5, "TypeError"),
                                        ("5", "TypeError")])
def test_slice_refusals_leave_it(isolated, bad, error):
    out = run(isolated, f"""
it.set_slice_ms(40)
try:
    it.set_slice_ms({bad!r})
except Exception as e:
    show(type(e).__name__)
show(slice_ms.value)
""")
    assert out == [error, "40"]
