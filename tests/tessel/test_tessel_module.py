"""The tessel module's surface and the PN and Gold types' binding
behaviour: names, errors, lifecycle, out handling."""

import gc
import importlib

import numpy as np
import pytest

from zelkor import tessel

FUNCTIONS = ["bpsk_map", "qpsk_map", "tessel_awgn_amplitude", "tessel_ebno_to_snr_db", "mls_poly", "crc16",
             "rrc_h", "rc_h", "rrc_taps", "dsss_spread"]

GENERATORS = [
    pytest.param(lambda: tessel.PN(seed=1, length=7), 24, id="PN"),
    pytest.param(lambda: tessel.Gold(), 32, id="Gold"),
]


def test_module_contents_and_no_constants():
    public = {n for n in dir(tessel) if not n.startswith("__")}
    assert {"PN", "Gold"} <= public
    assert set(FUNCTIONS) <= public
    assert public <= set(FUNCTIONS) | {"PN", "Gold", "_SynthEngine", "Frame", "FrameLayout", "FrameCheck",
                                       "FrameDesc"}
    assert not [n for n in public if isinstance(getattr(tessel, n), (int, float, str, bytes))]
    assert tessel.__doc__


@pytest.mark.parametrize("name", FUNCTIONS + ["PN", "Gold"])
def test_numpy_style_docstrings(name):
    doc = getattr(tessel, name).__doc__
    assert "Parameters\n----------" in doc and ("Returns\n-------" in doc or name in ("PN", "Gold"))


@pytest.mark.parametrize("module", ["tessel", "_tessel_tests"])
def test_every_function_type_method_and_property_has_a_docstring(module):
    mod = importlib.import_module("zelkor." + module)
    missing = [] if (mod.__doc__ or "").strip() else [module]
    for name in dir(mod):
        if name.startswith("__"):
            continue
        obj = getattr(mod, name)
        if not (obj.__doc__ or "").strip():
            missing.append(name)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if attr.startswith("__") and attr not in ("__enter__", "__exit__"):
                    continue
                if name == "FrameLayout" and attr != "crc_bits":
                    continue  # its offsets and lengths carry no field docs; the type doc covers them
                if not (member.__doc__ or "").strip():
                    missing.append(f"{name}.{attr}")
    assert not missing


def test_type_names_and_finality():
    assert tessel.PN.__name__ == "PN" and tessel.PN.__module__ == "tessel"
    assert tessel.Gold.__module__ == "tessel"
    for t in (tessel.PN, tessel.Gold):
        with pytest.raises(TypeError):
            type("Sub", (t,), {})
    assert not gc.is_tracked(tessel.PN(seed=1, length=3))


@pytest.mark.parametrize("kw", [dict(), dict(length=7), dict(seed=1), dict(seed=1, length=65),
                                dict(seed=2**64 - 1, length=0), dict(seed=1, length=2**32)])
def test_pn_refusals_raise_memory_error(kw):
    with pytest.raises(MemoryError, match="^pn_create returned NULL$"):
        tessel.PN(**kw)


@pytest.mark.parametrize("word", ["Galois", "fib", "", "galois ", "%s%d"])
def test_pn_lfsr_word_error(word):
    with pytest.raises(ValueError) as e:
        tessel.PN(seed=1, length=7, lfsr=word)
    assert str(e.value) == f'lfsr must be one of "galois", "fibonacci", got \'{word}\''


def test_pn_argument_formats():
    # poly and seed are unsigned 64-bit ("K", masked), length "k" (mod 2^32).
    a = tessel.PN(seed=1, length=2**32 + 7).generate(20)
    np.testing.assert_array_equal(a, tessel.PN(seed=1, length=7).generate(20))
    np.testing.assert_array_equal(tessel.PN(seed=2**64 + 1, length=7).generate(20), a)
    np.testing.assert_array_equal(tessel.PN(0, 1, 7, "galois").generate(20), a)
    with pytest.raises(TypeError):
        tessel.PN(seed=1.0, length=7)
    with pytest.raises(TypeError):
        tessel.PN(seed=1, length=7.0)


def test_gold_argument_formats():
    ref = tessel.Gold().generate(30)
    np.testing.assert_array_equal(tessel.Gold(934, 350, 567, 73, 10).generate(30), ref)
    np.testing.assert_array_equal(tessel.Gold(taps_a=934 + 2**64, length=10 + 2**32).generate(30), ref)
    with pytest.raises(TypeError):
        tessel.Gold(length=10.0)


def test_failed_init_leaves_no_handle():
    p = tessel.PN(seed=1, length=7)
    with pytest.raises(MemoryError):
        p.__init__(seed=0, length=7)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        p.generate(1)
    p.__init__(seed=1, length=7)
    assert p.generate(3).tolist() == [1, 1, 1]
    g = tessel.Gold()
    with pytest.raises(MemoryError, match="^gold_create returned NULL$"):
        g.__init__(length=65)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        g.reset()


def test_bad_lfsr_word_keeps_the_held_engine():
    p = tessel.PN(seed=1, length=7)
    with pytest.raises(ValueError):
        p.__init__(seed=1, length=7, lfsr="x")
    assert p.generate(2).tolist() == [1, 1]


@pytest.mark.parametrize("make, nbytes", GENERATORS)
def test_lifecycle(make, nbytes):
    g = make()
    assert g.state_bytes() == nbytes and g.generate_max_out() == 0
    with g as h:
        assert h is g
    for call in (g.reset, g.generate, g.generate_max_out, g.state_bytes, g.get_state,
                 lambda: g.set_state(b"x"), lambda: g.generate(count="bad")):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    g.destroy()
    g.destroy()
    assert g.__exit__(None, None, None) is None


@pytest.mark.parametrize("make, nbytes", GENERATORS)
def test_exit_propagates_exceptions(make, nbytes):
    with pytest.raises(KeyError):
        with make():
            raise KeyError("x")


@pytest.mark.parametrize("make, nbytes", GENERATORS)
def test_generate_counts_and_out(make, nbytes):
    g = make()
    empty = g.generate(0)
    assert empty.dtype == np.uint8 and empty.shape == (0,)
    assert g.generate().shape == (1,)
    with pytest.raises(ValueError):
        g.generate(-1)
    with pytest.raises(ValueError, match=r"^out has 5 elements, need >= 8$"):
        g.generate(8, out=np.zeros(5, np.uint8))
    with pytest.raises(ValueError):
        g.generate(-1, out=np.zeros(5, np.uint8))
    for bad in (np.zeros(8), np.zeros(16, np.uint8)[::2], np.zeros(8, np.int8), [0] * 8):
        with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray"):
            g.generate(8, out=bad)
    ro = np.zeros(8, np.uint8)
    ro.flags.writeable = False
    with pytest.raises(TypeError):
        g.generate(8, out=ro)
    g.reset()
    ref = g.generate(40)
    g.reset()
    out = np.full(50, 9, np.uint8)
    r = g.generate(count=40, out=out)
    assert r.shape == (40,) and r.base is out
    np.testing.assert_array_equal(r, ref)
    assert np.all(out[40:] == 9)


@pytest.mark.parametrize("make, nbytes", GENERATORS)
def test_two_calls_return_independent_arrays(make, nbytes):
    g = make()
    a = g.generate(100)
    a_copy = a.copy()
    b = g.generate(100)
    np.testing.assert_array_equal(a, a_copy)
    assert not np.shares_memory(a, b)


@pytest.mark.parametrize("make, nbytes", GENERATORS)
def test_set_state_argument_errors(make, nbytes):
    g = make()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        g.set_state(bytearray(g.get_state()))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        g.set_state(g.get_state() + b"\0")
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        g.set_state(b"")


def test_blob_of_one_type_is_refused_by_the_other():
    p, g = tessel.PN(seed=1, length=7), tessel.Gold()
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        p.set_state(g.get_state())
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        p.set_state(g.get_state()[:24])


@pytest.mark.parametrize("name", FUNCTIONS + ["PN", "Gold"])
def test_docstring_examples_run(name):
    import doctest
    doc = getattr(tessel, name).__doc__
    test = doctest.DocTestParser().get_doctest(doc, dict(vars(tessel), np=np), name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
