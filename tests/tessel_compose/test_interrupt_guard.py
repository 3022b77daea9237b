"""The interrupt guard the composer reads: the static record it reads until
bound, the interrupt module's record once bound (through the same capsule
lookup as the module's start-up), any record of the layout a capsule of the
right name hands over, and the import of zelkor.tessel_compose failing with
the error of each binding step.  Every test runs in a fresh interpreter: the
guard is process-wide."""

import pytest

CAPSULE = "zelkor.zk_interrupt_guard._qv_procglobal"


def run(isolated, body):
    r = isolated(body)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def test_unbound_then_bound_to_the_interrupt_module(isolated):
    out = run(isolated, """
        from zelkor import _tessel_compose_tests as tt
        from zelkor.interrupt import interrupt as it
        it.request()
        it.set_slice_ms(5)
        print(tt.guard_requested(), tt.guard_slice_ms())   # the static record: no interrupt, 100 ms
        tt.guard_bind()
        print(tt.guard_requested(), tt.guard_slice_ms())
        it.clear()
        it.set_slice_ms(250)
        print(tt.guard_requested(), tt.guard_slice_ms())
        it.request()
        print(tt.guard_requested())
    """)
    assert out == ["False", "100", "True", "5", "False", "250", "True"]


def test_any_record_of_the_layout_binds(isolated):
    # A record of our own behind a capsule of the right name: the guard reads
    # it in place, every change seen.
    out = run(isolated, f"""
        import ctypes, sys, types
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        record = (ctypes.c_uint32 * 2)(0, 33)
        name = ctypes.create_string_buffer({CAPSULE!r}.encode())
        fake = types.ModuleType("zelkor.interrupt.interrupt")
        fake._qv_pg_zk_interrupt_guard = new(ctypes.addressof(record), name, None)
        sys.modules["zelkor.interrupt.interrupt"] = fake
        from zelkor import _tessel_compose_tests as tt
        import zelkor.tessel_compose
        tt.guard_bind()
        print(tt.guard_requested(), tt.guard_slice_ms())
        record[0], record[1] = 0xFFFFFFFF, 2**32 - 1
        print(tt.guard_requested(), tt.guard_slice_ms())
    """)
    assert out == ["False", "33", "True", "4294967295"]


@pytest.mark.parametrize("setup, error, text", [
    ('sys.modules["zelkor.interrupt.interrupt"] = None', "ModuleNotFoundError", "zelkor.interrupt.interrupt"),
    ('sys.modules["zelkor.interrupt.interrupt"] = types.ModuleType("zelkor.interrupt.interrupt")',
     "AttributeError", "_qv_pg_zk_interrupt_guard"),
    ('fake = types.ModuleType("x"); fake._qv_pg_zk_interrupt_guard = Context(0)._capsule; '
     'sys.modules["zelkor.interrupt.interrupt"] = fake', "ValueError", "name"),
    ('fake = types.ModuleType("x"); fake._qv_pg_zk_interrupt_guard = 42; '
     'sys.modules["zelkor.interrupt.interrupt"] = fake', "ValueError", "PyCapsule"),
])
def test_import_fails_with_the_binding_steps_error(isolated, setup, error, text):
    out = run(isolated, f"""
        import sys, types
        from zelkor.telemetry import Context
        {setup}
        try:
            import zelkor.tessel_compose
        except Exception as e:
            print(type(e).__name__, {text!r} in str(e), "zelkor.tessel_compose" in sys.modules)
        del sys.modules["zelkor.interrupt.interrupt"]      # the real one again: the import succeeds
        from zelkor import tessel_compose
        print(tessel_compose.Synth(type="pn").type)
    """)
    assert out == [error, "True", "False", "pn"]
