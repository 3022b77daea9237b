"""Handle objects of the generated family, through the accumulator types:
destroy/with, the "destroyed" check before argument parsing, __init__
re-entry, finality, names."""

import gc

import pytest

from zelkor import accumulator
from zelkor.accumulator import AccCf64, AccF32, AccTrace

SCALAR_CALLS = [
    ("reset", ()), ("step", (1.0,)), ("steps", ([1.0],)), ("get_acc", ()), ("get", ()),
    ("set_acc", (1.0,)), ("dump", ()), ("madd", ([1.0], [1.0])), ("add2d", ([1.0],)),
    ("madd2d", ([1.0], [1.0])), ("state_bytes", ()), ("get_state", ()), ("set_state", (b"",)),
]
TRACE_CALLS = [
    ("accumulate", ([1.0],)), ("reset", ()), ("value", ()), ("value_max_out", ()),
    ("state_bytes", ()), ("get_state", ()), ("set_state", (b"",)),
]
# Arguments that would raise TypeError if they were looked at.
BAD_ARGS = ("not a number", object(), None)

CASES = ([(AccF32, name, args) for name, args in SCALAR_CALLS]
         + [(AccCf64, name, args) for name, args in SCALAR_CALLS]
         + [(AccTrace, name, args) for name, args in TRACE_CALLS])


@pytest.mark.parametrize("cls, name, args", CASES)
def test_destroyed_object_raises_before_parsing(cls, name, args):
    obj = cls()
    obj.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        getattr(obj, name)(*args)
    if args:  # wrong arguments: still "destroyed", not TypeError
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(obj, name)(*BAD_ARGS[:len(args)])


@pytest.mark.parametrize("prop", ["n", "alpha", "count", "mode"])
def test_destroyed_trace_properties(prop):
    t = AccTrace()
    t.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        getattr(t, prop)


def test_destroyed_setter_checks_handle_before_value_and_deletion():
    t = AccTrace()
    t.destroy()
    for value in (0.5, "x"):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            t.alpha = value
    with pytest.raises(RuntimeError, match="^destroyed$"):
        del t.alpha


def test_alpha_setter_errors_on_live_object():
    t = AccTrace()
    with pytest.raises(TypeError, match="must be real number, not str"):
        t.alpha = "x"
    with pytest.raises(TypeError, match="^cannot delete attribute 'alpha'$"):
        del t.alpha
    with pytest.raises(AttributeError, match="not writable"):
        t.n = 5
    assert t.alpha == 0.1


@pytest.mark.parametrize("cls", [AccF32, AccCf64, AccTrace])
def test_destroy_is_idempotent_and_enter_returns_self(cls):
    obj = cls()
    assert obj.destroy() is None
    assert obj.destroy() is None
    assert obj.__enter__() is obj  # no handle check


@pytest.mark.parametrize("cls", [AccF32, AccCf64, AccTrace])
def test_with_block_frees_and_exceptions_propagate(cls):
    with cls() as obj:
        assert isinstance(obj, cls)
        obj.state_bytes()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        obj.state_bytes()
    with pytest.raises(KeyError):
        with cls() as other:
            raise KeyError("body")
    with pytest.raises(RuntimeError, match="^destroyed$"):
        other.get_state()
    assert cls().__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        cls().__exit__(None, None)


def test_reinit_replaces_the_engine():
    a = AccF32(1.0)
    a.__init__(5.0)
    assert a.get() == 5.0
    t = AccTrace(n=2)
    t.accumulate([1, 2])
    t.__init__(n=3, mode="maxhold")
    assert (t.n, t.mode, t.count) == (3, 2, 0)
    a.destroy()
    a.__init__(2.0)  # a destroyed object comes back to life
    assert a.get() == 2.0


def test_reinit_with_failed_create_leaves_no_handle():
    t = AccTrace(n=2)
    with pytest.raises(MemoryError, match="^acc_trace_create returned NULL$"):
        t.__init__(n=0)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        t.count


def test_reinit_with_bad_arguments_keeps_the_engine():
    # arguments are parsed and checked before the held engine is freed
    t = AccTrace(n=2)
    with pytest.raises(ValueError):
        t.__init__(n=3, mode="avg")
    with pytest.raises(TypeError):
        t.__init__(n="x")
    assert t.n == 2


@pytest.mark.parametrize("cls", [AccF32, AccCf64, AccTrace])
def test_types_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, name", [(AccF32, "AccF32"), (AccCf64, "AccCf64"), (AccTrace, "AccTrace")])
def test_type_names(cls, name):
    assert cls.__name__ == name
    assert cls.__module__ == "accumulator"
    assert getattr(accumulator, name) is cls
    assert not gc.is_tracked(cls())


def test_module_has_no_functions():
    public = {k for k in dir(accumulator) if not k.startswith("_")}
    assert public == {"AccF32", "AccCf64", "AccTrace"}


@pytest.mark.parametrize("obj", [AccF32, AccCf64, AccTrace])
def test_docstrings(obj):
    assert "Parameters" in obj.__doc__
    for name in dir(obj):
        if not name.startswith("__") or name in ("__enter__", "__exit__"):
            attr = getattr(obj, name)
            assert attr.__doc__, name

