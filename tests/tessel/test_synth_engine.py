"""The tessel._SynthEngine type: constructor conversions and words, every
method's messages and argument forms, the binding's own type checks, the
raw accessors, the lifecycle, and arguments whose conversion destroys the
engine."""

import numpy as np
import pytest

from zelkor import tessel
from _hostile import Hostile

S = tessel._SynthEngine

TYPE_MSG = ("type must be one of \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\", "
            "\"symbols\", \"dsss\", got 'square'")
MODE_MSG = "snr_mode must be one of \"auto\", \"fs\", \"ebno\", \"esno\", got 'db'"
LFSR_MSG = "lfsr must be \"galois\" or \"fibonacci\", got 'gold'"
DSSS_MSG = ("set_dsss: invalid burst geometry (frame bits need a data code; burst must be non-empty), "
            "or not a dsss synth")
CONT_MSG = ("set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for data='bits', "
            "a valid pn_length for data='prbs'), or not a dsss synth")
DATA_MSG = "set_dsss_cont: data must be 'none', 'prbs', or 'bits'"
BITS_MSG = "set_bits: empty pattern, modulation not in 0..2, or not a bits synth"
SYMS_MSG = "set_symbols: empty stream or not a symbols synth"


def test_type_name_and_defaults():
    g = S()
    assert type(g).__module__ == "tesselgen" and type(g).__name__ == "_SynthEngine"
    assert (g.get_wtype(), g.get_nsps(), g.state_bytes()) == (0, 8, 83)
    with pytest.raises(TypeError):
        type("Sub", (S,), {})


def test_tone_examples():
    g = S("tone", fs=1.0, freq=0.0, snr=100.0)
    x = g.steps(4)
    assert x.dtype == np.complex64 and x.tolist() == [1, 1, 1, 1]
    assert g.step() == 1 + 0j and isinstance(g.step(), complex)


def test_positional_constructor_in_order():
    a = S("qpsk", "esno", 2e6, 5e3, 12.0, 7, 4, 9, 0, "fibonacci", 0.0)
    b = S(type="qpsk", snr_mode="esno", fs=2e6, freq=5e3, snr=12.0, seed=7, sps=4, pn_length=9, pn_poly=0,
          lfsr="fibonacci", f_end=0.0)
    np.testing.assert_array_equal(a.steps(500), b.steps(500))


@pytest.mark.parametrize("kw, msg", [
    (dict(type="square"), TYPE_MSG),
    (dict(type="square", snr_mode="db", lfsr="gold"), TYPE_MSG),
    (dict(snr_mode="db", lfsr="gold"), MODE_MSG),
    (dict(lfsr="gold"), LFSR_MSG),
    (dict(type="Tone"), TYPE_MSG.replace("'square'", "'Tone'")),
])
def test_words_are_checked_type_then_mode_then_lfsr(kw, msg):
    with pytest.raises(ValueError) as e:
        S(**kw)
    assert str(e.value) == msg


def test_integer_conversions():
    np.testing.assert_array_equal(S("bpsk", seed=2**32 + 5, sps=1).steps(200), S("bpsk", seed=5, sps=1).steps(200))
    np.testing.assert_array_equal(S("bpsk", seed=-1, snr=0).steps(20), S("bpsk", seed=2**32 - 1, snr=0).steps(20))
    np.testing.assert_array_equal(S("pn", pn_poly=2**64 + 0x41, sps=1).steps(200), S("pn", pn_poly=0x41, sps=1).steps(200))
    with pytest.raises(OverflowError):
        S("bpsk", sps=2**31)
    assert S("bpsk", sps=-2**31).get_nsps() == 1
    with pytest.raises(MemoryError, match="^tessel_synth_create returned NULL$"):
        S("pn", pn_length=70, pn_poly=0)


def test_reinit_replaces_the_engine():
    g = S("bpsk", sps=2)
    g.__init__("symbols")
    assert g.get_wtype() == 7
    with pytest.raises(ValueError):
        g.__init__("square")
    assert g.get_wtype() == 7  # a refused word leaves the engine as it was
    with pytest.raises(MemoryError):
        g.__init__("qpsk", pn_length=1)
    with pytest.raises(RuntimeError, match="destroyed"):
        g.steps()


def test_steps_argument_forms():
    g = S("qpsk", sps=4, seed=1)
    assert g.steps().shape == (1,)
    e = g.steps(0)
    assert e.shape == (0,) and e.dtype == np.complex64
    with pytest.raises(TypeError):
        g.steps(n=3)
    with pytest.raises(ValueError):
        g.steps(-1)
    a = S("qpsk", sps=4, seed=1, snr=100.0)
    first = a.steps(16)
    a.reset()
    np.testing.assert_array_equal(a.steps(16), first)


def test_set_rrc_safe_casting_and_messages():
    g = S("bpsk", sps=4)
    assert g.set_rrc([0.25, 0.5, 1.0]) is None  # a list of floats is accepted
    with pytest.raises(TypeError):
        g.set_rrc(np.ones(5, np.float64))
    g.set_rrc(np.ones((2, 3), np.float32))  # flattened
    with pytest.raises(ValueError, match=r"^set_rrc: empty taps or alloc failed$"):
        g.set_rrc([])
    with pytest.raises(TypeError):
        g.set_rrc(taps=[1.0])
    t = S("tone")
    assert t.set_rrc([1.0]) is None and t.set_rrc([]) is None


def test_set_symbols_forced_cast_and_type_check():
    g = S("symbols", sps=1)
    g.set_symbols(np.array([[1 + 1j, 2], [3j, -1]], np.complex128))
    np.testing.assert_array_equal(g.steps(5), np.array([1 + 1j, 2, 3j, -1, 1 + 1j], np.complex64))
    g.set_symbols(np.array([7, 8], np.int64))
    np.testing.assert_array_equal(g.steps(2), np.array([7, 8], np.complex64))
    for engine, arg in [(g, []), (S("tone"), [1j])]:
        with pytest.raises(ValueError) as e:
            engine.set_symbols(arg)
        assert str(e.value) == SYMS_MSG


def test_set_bits_range_and_type_check():
    g = S("bits", sps=1)
    g.set_bits([0, 1, 1, 1], 2)
    with pytest.raises(ValueError) as e:
        g.set_bits([0, 1, 1], 3)
    assert str(e.value) == BITS_MSG
    for args in [([1, 0], -1), ([],), ([1], 2**40)]:
        with pytest.raises((ValueError, OverflowError)):
            g.set_bits(*args)
    with pytest.raises(TypeError):
        g.set_bits(pattern=[1])
    b = S("bpsk", sps=2, seed=3)
    b.steps(5)
    before = b.get_state()
    with pytest.raises(ValueError, match="set_bits"):
        b.set_bits([1, 0])
    assert b.get_state() == before


def test_set_dsss_messages_and_argument_order():
    g = S("dsss", sps=1)
    # by keyword: payload and sync keep their meaning whatever the order
    g.set_dsss(acq_code=[1, 0], acq_reps=1, data_code=[0, 1], sync=[1], payload=[0], crc=0)
    np.testing.assert_array_equal(g.steps(6).real, [-1, 1, -1, 1, 1, -1])
    g.set_dsss([1, 0], 1, [0, 1], [0], [1], 0)  # positionally: acq, reps, data_code, payload, sync, crc
    np.testing.assert_array_equal(g.steps(6).real, [-1, 1, -1, 1, 1, -1])
    for kw in [dict(acq_code=[1, 1, 0], acq_reps=-3), dict(), dict(payload=[1, 0]), dict(acq_code=[1, 0, 1],
                                                                                      acq_reps=2**62,
                                                                                      data_code=[1], payload=[1])]:
        with pytest.raises(ValueError) as e:
            g.set_dsss(**kw)
        assert str(e.value) == DSSS_MSG
    with pytest.raises(ValueError) as e:
        S("bpsk").set_dsss(acq_code=[1])
    assert str(e.value) == DSSS_MSG


def test_set_dsss_cont_argument_precedence():
    g = S("dsss", sps=1, pn_length=1)  # no PN register
    g.set_dsss_cont([0, 1], 1.0, data="unknown", payload=[1])  # the payload makes the data bits
    np.testing.assert_array_equal(g.steps(4).real, [-1, 1, -1, 1])
    with pytest.raises(ValueError) as e:
        g.set_dsss_cont(object(), 1.0, data="unknown")  # the word is checked before the arrays
    assert str(e.value) == DATA_MSG
    for args, kw in [(([0, 1], 0.5), {}), (([0, 1], float("nan")), {}), (([], 2.0), dict(data="none")),
                     (([0, 1], 2.0), dict(data="bits")), (([0, 1], 2.0), dict(data="prbs"))]:
        with pytest.raises(ValueError) as e:
            g.set_dsss_cont(*args, **kw)
        assert str(e.value) == CONT_MSG
    g.set_dsss_cont(code=[0, 1], chips_per_symbol=2.5, data="none")
    with pytest.raises(ValueError) as e:
        S("tone").set_dsss_cont([0, 1], 1.0, data="none")
    assert str(e.value) == CONT_MSG


def test_set_dsss_window_messages():
    g = S("dsss")
    with pytest.raises(ValueError, match=r"^set_dsss_window: symbol counts must be >= 0$"):
        g.set_dsss_window(-1, 4)
    with pytest.raises(ValueError,
                       match=r"^set_dsss_window: code_only_symbols must not exceed a non-zero frame_symbols$"):
        g.set_dsss_window(5, 4)
    for w, f in [(2, 0), (0, 0), (2, 2)]:
        assert g.set_dsss_window(code_only_symbols=w, frame_symbols=f) is None
    assert S("tone").set_dsss_window(5, 4) is None


def test_set_chirp_span_takes_any_int_modulo_two_to_the_64():
    g = S("chirp", fs=1.0, freq=0.1, f_end=0.3)
    assert g.set_chirp_span(-1) is None  # a span of 2**64 - 1: the sweep barely moves
    g.set_chirp_span(span=100)  # too late: the first non-zero span wins
    x = g.steps(300).astype(np.complex128)
    inst = np.diff(np.unwrap(np.angle(x))) / (2 * np.pi)
    assert np.abs(inst - 0.1).max() < 1e-6
    assert S("tone").set_chirp_span(2**70) is None


def test_raw_accessors():
    g = S("bpsk", sps=4)
    g.set_cur_re(0.1)
    assert g.get_cur_re() == 0.10000000149011612
    g.set_cur_im(-1e40)
    assert g.get_cur_im() == -np.inf
    g.set_wtype(2**32 + 3)
    assert g.get_wtype() == 3
    g.set_nsps(-7)
    g.set_sym_pos(2**31 - 1)
    assert (g.get_nsps(), g.get_sym_pos()) == (-7, 2**31 - 1)
    with pytest.raises(OverflowError):
        g.set_nsps(2**31)
    with pytest.raises(TypeError):
        g.set_sym_pos(value=1)


METHODS = [("reset", ()), ("step", ()), ("steps", (3,)), ("set_rrc", ([1.0],)), ("set_symbols", ([1j],)),
           ("set_dsss", ()), ("set_dsss_cont", ([0, 1], 1.0)), ("set_dsss_window", (1, 2)),
           ("set_bits", ([1],)), ("get_wtype", ()), ("set_wtype", (1,)), ("get_nsps", ()), ("set_nsps", (1,)),
           ("get_sym_pos", ()), ("set_sym_pos", (0,)), ("get_cur_re", ()), ("set_cur_re", (1.0,)),
           ("get_cur_im", ()), ("set_cur_im", (1.0,)), ("state_bytes", ()), ("get_state", ()),
           ("set_state", (b"",)), ("set_chirp_span", (5,))]


def test_destroyed_engine():
    g = S("dsss")
    with g as same:
        assert same is g
    for name, args in METHODS:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(g, name)(*args)
    assert g.destroy() is None and g.destroy() is None
    assert g.__exit__(None, None, None) is None


def test_method_order_and_docstrings():
    names = [m for m in vars(S) if not m.startswith("__") or m in ("__enter__", "__exit__")]
    want = [m for m, _ in METHODS[:19]] + ["destroy", "__enter__", "__exit__", "state_bytes", "get_state",
                                           "set_state", "set_chirp_span"]
    assert [n for n in names if n in want] == want
    assert "Parameters\n----------" in S.__doc__ and "Examples\n--------" in S.__doc__
    for name in want:
        assert getattr(S, name).__doc__.strip()


@pytest.mark.parametrize("rebuild", [False, True])
@pytest.mark.parametrize("call", [
    lambda g, d: g.steps(d(4)),
    lambda g, d: g.set_rrc(d(np.ones(3, np.float32))),
    lambda g, d: g.set_symbols(d(np.ones(3, np.complex64))),
    lambda g, d: g.set_bits(d(np.ones(3, np.uint8))),
    lambda g, d: g.set_dsss(acq_code=d(np.ones(3, np.uint8))),
    lambda g, d: g.set_dsss_cont(d(np.ones(3, np.uint8)), 2.0, "none"),
    lambda g, d: g.set_dsss_window(d(1), 2),
    lambda g, d: g.set_nsps(d(3)),
    lambda g, d: g.set_sym_pos(d(0)),
    lambda g, d: g.set_cur_re(d(0.5)),
    lambda g, d: g.set_wtype(d(1)),
    lambda g, d: g.set_dsss(acq_code=[1, 0], acq_reps=d(2)),
])
def test_a_conversion_that_frees_the_engine_is_caught(call, rebuild):
    g = S("dsss", sps=4)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(g, lambda v: Hostile(g, v, (lambda: g.__init__("tone")) if rebuild else None))
