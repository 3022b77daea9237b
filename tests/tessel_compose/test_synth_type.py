"""Synth: the 35 settings (defaults, conversions, read-back forms, ranges,
aliases, enumeration words and their messages, integer ranges), the bit and
symbol converters against Python's and NumPy's own expansions, __init__ and
setter failure rules, deletion, subclassing, the module functions, and
arguments whose conversion re-runs __init__."""

import inspect
import random

import numpy as np
import pytest

from zelkor import tessel_compose as tc
from _hostile import HERE, Hostile

Synth = tc.Synth
DASH = "\u2014"

ENUMS = {
    "type": ["tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"],
    "snr_mode": ["auto", "fs", "ebno", "esno"],
    "lfsr": ["galois", "fibonacci"],
    "doppler_lifetime": ["per_instance", "persist"],
    "modulation": ["none", "bpsk", "qpsk"],
    "pulse": ["rect", "rrc"],
    "crc": ["none", "crc16"],
}
RANGED = ["freq", "snr", "level", "f_end", "doppler", "doppler_rate"]
FLOATS = ["carrier_hz", "rrc_beta", "symbol_rate", "fs"]
INT32 = ["sps", "pn_length", "background", "rrc_span", "rs_depth", "randomise", "attach_asm", "convolutional",
         "dsss_code_only"]
PATTERNS = ["bits", "acq_code", "data_code", "sync"]

# Constructor order and defaults, as documented.
DEFAULTS = [
    ("type", "tone"), ("freq", 0.0), ("snr", 100.0), ("snr_mode", "auto"), ("seed", 0), ("sps", 1),
    ("pn_length", 15), ("pn_poly", 0), ("lfsr", "galois"), ("level", 0.0), ("background", 0), ("f_end", 0.0),
    ("span", 0), ("doppler", 0.0), ("doppler_rate", 0.0), ("carrier_hz", 0.0), ("doppler_lifetime", "per_instance"),
    ("bits", None), ("modulation", "bpsk"), ("pulse", "rect"), ("rrc_beta", 0.35), ("rrc_span", 8),
    ("symbols", None), ("acq_code", None), ("acq_reps", 1), ("data_code", None), ("sync", None), ("crc", "crc16"),
    ("rs_depth", 0), ("randomise", 0), ("attach_asm", 0), ("convolutional", 0), ("symbol_rate", 0.0),
    ("dsss_code_only", 0), ("fs", 1000000.0),
]
NAMES = [n for n, _ in DEFAULTS]


def state(s):
    """Every setting as read back, arrays as lists."""
    out = {}
    for n in NAMES:
        v = getattr(s, n)
        out[n] = v.tolist() if isinstance(v, np.ndarray) else v
    return out


def hex_bits(h):
    return bytes(int(c) for c in bin(int(h, 16))[2:].zfill(4 * len(h))) if h else None


# --- defaults, positions, read-back forms ----------------------------------


def test_defaults_in_constructor_order():
    s = Synth()
    assert len(NAMES) == 35
    assert [(n, getattr(s, n)) for n in NAMES] == DEFAULTS
    assert all(type(getattr(s, n)) is type(v) for n, v in DEFAULTS)


def test_every_argument_by_position_in_table_order():
    values = ["pn", 1.5, 7.0, "esno", 3, 4, 9, 0x11, "fibonacci", -3.0, 1, 2.0, 77, 4.5, 0.25, 2.2e9, "persist",
              "101", "qpsk", "rrc", 0.5, 6, [1j], "11", 5, "10", "0111", "none", 1, 2, 1, 1, 1e3, 1, 8e6]
    s = Synth(*values)
    got = state(s)
    want = dict(zip(NAMES, values))
    want.update(bits=b"\x01\x00\x01", symbols=[1j], acq_code=b"\x01\x01", data_code=b"\x01\x00",
                sync=b"\x00\x01\x01\x01")
    assert got == want
    with pytest.raises(TypeError):
        Synth(*values, 0)  # a 36th
    with pytest.raises(TypeError):
        Synth("tone", 1.0, freq=2.0)  # by position and by name


def test_new_without_init_is_zero_filled():
    s = Synth.__new__(Synth)
    assert (s.type, s.freq, s.snr, s.sps, s.seed, s.fs, s.bits, s.symbols, s.crc, s.acq_reps) == \
        ("tone", 0.0, 0.0, 0, 0, 0.0, None, None, "none", 0)


# --- enumerations: every word, and every refusal's text --------------------


@pytest.mark.parametrize("name", ENUMS)
def test_enumeration_words_and_refusals(name):
    words = ENUMS[name]
    for w in words:
        assert getattr(Synth(**{name: w}), name) == w
        s = Synth()
        setattr(s, name, w)
        assert getattr(s, name) == w
    msg = f"invalid {name} '%s' (choices: {', '.join(words)})"
    for bad in ["", "Tone", words[0].upper(), words[-1] + " ", "100%s", "\u00e9"]:
        with pytest.raises(ValueError) as e:
            Synth(**{name: bad})
        assert str(e.value) == msg % bad
        s = Synth(**{name: words[-1]})
        with pytest.raises(ValueError) as e:
            setattr(s, name, bad)
        assert str(e.value) == msg % bad and getattr(s, name) == words[-1]
    for bad in [1, None, b"tone"]:
        with pytest.raises(TypeError):
            Synth(**{name: bad})


def test_type_message_as_documented():
    with pytest.raises(ValueError) as e:
        Synth(type="sine")
    assert str(e.value) == "invalid type 'sine' (choices: tone, noise, pn, bpsk, qpsk, chirp, bits, symbols, dsss)"


# --- ranges -----------------------------------------------------------------


@pytest.mark.parametrize("name", RANGED)
def test_range_values(name):
    s = Synth(**{name: (1000, 2000)})
    assert getattr(s, name) == (1000.0, 2000.0)
    setattr(s, name, 5)
    assert getattr(s, name) == 5.0 and type(getattr(s, name)) is float
    for pair, want in [([3, -1], (3.0, -1.0)), (np.array([1.5, 2.5]), (1.5, 2.5)), (range(2), (0.0, 1.0)),
                       (bytearray(b"\x01\x02"), (1.0, 2.0))]:
        setattr(s, name, pair)
        assert getattr(s, name) == want
    s.__init__()  # every __init__ leaves it fixed again
    assert getattr(s, name) == dict(DEFAULTS)[name]
    for bad in [[1, 2, 3], (1,), (), np.zeros(3)]:
        with pytest.raises(ValueError, match=r"^range must be a \(low, high\) pair$"):
            Synth(**{name: bad})
    s = Synth(**{name: (1, 2)})
    for bad in ["5", b"5", ("a", 1), (1, None), None]:
        with pytest.raises(TypeError):
            setattr(s, name, bad)  # a str is not a range: it fails as a float
        assert getattr(s, name) == (1.0, 2.0)


def test_ranges_are_independent_bits():
    s = Synth(freq=(1, 2), snr=(3, 4), level=(5, 6), f_end=(7, 8), doppler=(9, 10), doppler_rate=(11, 12))
    s.snr = 50
    s.doppler = 0
    assert (s.freq, s.snr, s.level, s.f_end, s.doppler, s.doppler_rate) == \
        ((1.0, 2.0), 50.0, (5.0, 6.0), (7.0, 8.0), 0.0, (11.0, 12.0))


# --- integers ---------------------------------------------------------------


@pytest.mark.parametrize("name", INT32)
def test_signed_32_bit_settings(name):
    for v in [-2**31, -1, 0, 2**31 - 1]:
        assert getattr(Synth(**{name: v}), name) == v
        s = Synth()
        setattr(s, name, v)
        assert getattr(s, name) == v
    s = Synth(**{name: 3})
    for bad in [2**31, -2**31 - 1, 2**64]:
        with pytest.raises(OverflowError):
            Synth(**{name: bad})
        with pytest.raises(OverflowError):
            setattr(s, name, bad)
        assert getattr(s, name) == 3
    for bad in [1.0, "1", None]:
        with pytest.raises(TypeError):
            setattr(s, name, bad)
    assert getattr(Synth(**{name: np.int64(-5)}), name) == -5  # __index__


@pytest.mark.parametrize("given, stored", [(-1, 2**32 - 1), (2**32 + 5, 5), (2**70 + 9, 9), (-2**40, 0),
                                           (2**31, 2**31)])
def test_seed_is_taken_modulo_2_32(given, stored):
    assert Synth(seed=given).seed == stored


def test_seed_assignment_takes_the_signed_32_bit_range():
    s = Synth(seed=7)
    with pytest.raises(OverflowError):
        s.seed = 2**31
    assert s.seed == 7
    s.seed = -1
    assert s.seed == 2**32 - 1
    with pytest.raises(OverflowError):
        s.seed = s.seed  # read 0 .. 2**32 - 1, written signed: as documented
    with pytest.raises(TypeError):
        Synth(seed=1.0)


def test_pn_poly_modulo_2_64_and_its_assignment_range():
    assert Synth(pn_poly=-1).pn_poly == 2**64 - 1
    assert Synth(pn_poly=2**64 + 3).pn_poly == 3
    assert Synth(pn_poly=0x800000000000000D).pn_poly == 0x800000000000000D
    s = Synth(pn_poly=9)
    for bad in [-1, 2**64]:
        with pytest.raises(OverflowError):
            s.pn_poly = bad
        assert s.pn_poly == 9
    s.pn_poly = 2**64 - 1
    assert s.pn_poly == 2**64 - 1


@pytest.mark.parametrize("name", ["span", "acq_reps"])
def test_span_and_acq_reps_are_signed_64_bit_read_unsigned(name):
    assert getattr(Synth(**{name: -1}), name) == 2**64 - 1  # sign-extended storage
    assert getattr(Synth(**{name: 2**63 - 1}), name) == 2**63 - 1
    with pytest.raises(OverflowError):
        Synth(**{name: 2**63})
    s = Synth(**{name: 2**40})
    with pytest.raises(OverflowError):
        setattr(s, name, 2**31)  # an assignment takes the signed 32-bit range
    assert getattr(s, name) == 2**40
    setattr(s, name, -2)
    assert getattr(s, name) == 2**64 - 2


@pytest.mark.parametrize("name", FLOATS)
def test_float_settings(name):
    assert getattr(Synth(**{name: 3}), name) == 3.0
    s = Synth()
    setattr(s, name, np.float32(0.5))
    assert getattr(s, name) == 0.5
    for bad in ["1", None, (1, 2)]:
        with pytest.raises(TypeError):
            setattr(s, name, bad)
    assert getattr(s, name) == 0.5


# --- aliases ----------------------------------------------------------------


def test_aliases_and_their_messages():
    assert Synth(f_start=10).freq == 10.0
    assert Synth(f_start=(1, 2)).freq == (1.0, 2.0)
    assert Synth(pattern="11").bits == b"\x01\x01"
    assert Synth(payload=[0, 3]).bits == b"\x00\x01"
    cases = [({"freq": 1, "f_start": 2}, "freq and f_start"), ({"bits": "1", "pattern": "0"}, "bits and pattern"),
             ({"bits": "1", "payload": "0"}, "bits and payload"),
             ({"pattern": "1", "payload": "0"}, "bits and payload")]  # pattern is mapped first
    for kw, pair in cases:
        with pytest.raises(TypeError) as e:
            Synth(**kw)
        assert str(e.value) == f"{pair} are aliases {DASH} pass only one"
    kw = {"f_start": 3, "pattern": "1", "sps": 2}
    Synth(**kw)
    tc.Synth.__init__(Synth(), **kw)
    assert kw == {"f_start": 3, "pattern": "1", "sps": 2}  # the caller's dictionary is not changed
    with pytest.raises(TypeError):
        Synth("tone", 1.0, f_start=2.0)  # freq by position, then by its alias
    with pytest.raises(TypeError):
        Synth(nonsense=1)


# --- bit patterns -------------------------------------------------------------


HEX = ["0xA5", "0x1", "0X0", "0xfF00", "0x0123456789abcdefABCDEF", "0x" + "".join(
    random.Random(5).choice("0123456789abcdefABCDEF") for _ in range(1001))]


@pytest.mark.parametrize("text", HEX)
def test_hex_text_against_python(text):
    assert Synth(bits=text).bits == hex_bits(text[2:])


def test_bit_patterns_against_their_python_expansions():
    rng = random.Random(3)
    texts = ["0", "1", "1011", "".join(rng.choice("01") for _ in range(10001))]
    for t in texts:
        assert Synth(bits=t).bits == bytes(int(c) for c in t)
    lists = [[0, 2, -1], (5, 0, 0), np.array([0, 5, -3]), range(3), [True, False], bytearray(b"\x07\x00"),
             [2**31 - 1, -2**31], [np.int8(0), np.uint64(9)], [rng.randrange(-9, 9) for _ in range(5000)]]
    for lst in lists:
        assert Synth(bits=lst).bits == bytes(int(v != 0) for v in lst)
    assert Synth(bits=b"\x07\x00\xff").bits == b"\x07\x00\xff"  # bytes are taken unchanged
    for empty in [None, "", "0x", "0X", b"", [], ()]:
        assert Synth(bits=empty).bits is None


@pytest.mark.parametrize("name", PATTERNS)
def test_every_pattern_takes_every_form(name):
    for v, want in [("0xC", b"\x01\x01\x00\x00"), ("10", b"\x01\x00"), ([0, 9], b"\x00\x01"), (b"\x02", b"\x02"),
                    (None, None)]:
        assert getattr(Synth(**{name: v}), name) == want
        s = Synth(**{name: "1"})
        setattr(s, name, v)
        assert getattr(s, name) == want


@pytest.mark.parametrize("value, error, msg", [
    ("0xG1", ValueError, "invalid hex digit"),
    ("0x1 ", ValueError, "invalid hex digit"),
    ("0x12\x0034", ValueError, "invalid hex digit"),
    ("0x\u00e9", ValueError, "invalid hex digit"),
    ("0x\u0661", ValueError, "invalid hex digit"),  # a digit, but no hex digit
    ("0x-1", ValueError, "invalid hex digit"),
    ("2", ValueError, "bit string must be 0/1 or '0x..' hex"),
    ("01a", ValueError, "bit string must be 0/1 or '0x..' hex"),
    ("0b101", ValueError, "bit string must be 0/1 or '0x..' hex"),
    (" 1", ValueError, "bit string must be 0/1 or '0x..' hex"),
    ("1\x00", ValueError, "bit string must be 0/1 or '0x..' hex"),
    ("\uff11", ValueError, "bit string must be 0/1 or '0x..' hex"),
    ("\ud800", ValueError, "bit string must be 0/1 or '0x..' hex"),
    (5, TypeError, "bits must be bytes, a 0/1 string, or a sequence of ints"),
    (1.0, TypeError, "bits must be bytes, a 0/1 string, or a sequence of ints"),
    ({1, 2}, TypeError, "bits must be bytes, a 0/1 string, or a sequence of ints"),
    ((i for i in [1]), TypeError, "bits must be bytes, a 0/1 string, or a sequence of ints"),
    ([1, 2**31], OverflowError, None),
    ([-2**31 - 1], OverflowError, None),
    ([1, 1.0], TypeError, None),
    ([1, "1"], TypeError, None),
])
def test_bit_pattern_refusals_leave_it_empty(value, error, msg):
    with pytest.raises(error) as e:
        Synth(bits=value)
    if msg:
        assert str(e.value) == msg
    s = Synth(bits="111")
    with pytest.raises(error):
        s.bits = value
    assert s.bits is None  # emptied first


def test_list_changed_by_an_item_conversion(isolated):
    # An item's __index__ empties the very list being read: the items read
    # so far are kept, nothing is read past the end.
    r = isolated("""
        from zelkor.tessel_compose import Synth
        lst = []
        class Clear:
            def __index__(self):
                lst.clear()
                return 1
        lst.extend([1, 0, Clear(), 1, 1, 1])
        s = Synth(bits=lst)
        print(s.bits == b"\\x01\\x00\\x01")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"]


# --- symbols ------------------------------------------------------------------


@pytest.mark.parametrize("value", [[1, 2j, -3 - 1j], np.arange(6).reshape(2, 3).T, 3, 2.5 + 1j, "1+2j",
                                   np.array([1e30, -1e-30]), np.ones((2, 2, 2), np.float16),
                                   np.array([1 + 1j], np.complex128)])
def test_symbols_against_numpy(value):
    got = Synth(symbols=value).symbols
    assert got.dtype == np.complex64 and got.ndim == 1
    np.testing.assert_array_equal(got, np.asarray(value).astype(np.complex64).ravel())


def test_symbols_read_back_a_new_array_each_time():
    s = Synth(symbols=[1, 2])
    a = s.symbols
    a[0] = 9
    assert s.symbols.tolist() == [1, 2] and s.symbols is not s.symbols
    for empty in [None, [], np.zeros((0, 3))]:
        s.symbols = empty
        assert s.symbols is None
    s.symbols = [1]
    with pytest.raises(ValueError):
        s.symbols = "abc"
    assert s.symbols is None  # emptied first


# --- __init__ and setters: what a refusal leaves ------------------------------


def test_init_resets_every_setting():
    s = Synth(type="qpsk", freq=(1, 2), bits="101", symbols=[1], acq_code="1", sync="1", data_code="1", seed=5,
              fs=8.0)
    s.__init__()
    assert state(s) == dict(DEFAULTS)


def test_init_stops_at_the_first_refused_value():
    s = Synth(type="pn", sps=4, pn_length=9, lfsr="fibonacci", bits="11", fs=8.0)
    with pytest.raises(TypeError):
        s.__init__(sps=2, pn_length="x", bits="1", fs=3.0)
    # fs and the settings before the refused one are new, the rest as before.
    assert (s.fs, s.type, s.sps, s.pn_length, s.lfsr, s.bits) == (3.0, "tone", 2, 9, "fibonacci", b"\x01\x01")
    with pytest.raises(ValueError):
        s.__init__(type="nope", fs=5.0)
    assert (s.fs, s.type, s.sps) == (5.0, "tone", 2)  # fs is stored first
    with pytest.raises(TypeError):
        s.__init__(fs="fast", type="bpsk", sps=7)
    assert (s.fs, s.type, s.sps) == (5.0, "tone", 2)  # a refused fs stores nothing
    with pytest.raises(ValueError):
        s.__init__(bits="12", sync="1")
    assert s.bits is None and s.sync is None  # a refused pattern is emptied


def test_setters_change_only_their_setting():
    s = Synth(type="bpsk", freq=(1, 2), bits="1")
    before = state(s)
    s.sps = 8
    before["sps"] = 8
    assert state(s) == before
    with pytest.raises(TypeError):
        s.sps = "8"
    assert state(s) == before


def test_deletion_empties_patterns_and_is_refused_elsewhere():
    s = Synth(bits="1", acq_code="1", data_code="1", sync="1", symbols=[1])
    for name in PATTERNS + ["symbols"]:
        delattr(s, name)
        assert getattr(s, name) is None
    for name in set(NAMES) - set(PATTERNS) - {"symbols"}:
        before = getattr(s, name)
        with pytest.raises(TypeError) as e:
            delattr(s, name)
        assert str(e.value) == f"cannot delete attribute '{name}'"
        assert getattr(s, name) == before


# --- conversions that re-run __init__ ------------------------------------------


def remake_of(s):
    return lambda: Synth.__init__(s, type="qpsk", bits="1111", symbols=[1, 2, 3], freq=(7, 8), sync="1")


@pytest.mark.parametrize("name, make, want", [
    ("freq", lambda s: Hostile(s, 5.0, remake_of(s)), 5.0),
    ("freq", lambda s: (Hostile(s, 1, remake_of(s)), 2), (1.0, 2.0)),
    ("seed", lambda s: Hostile(s, 9, remake_of(s)), 9),
    ("pn_poly", lambda s: Hostile(s, 3, remake_of(s)), 3),
    ("span", lambda s: Hostile(s, 4, remake_of(s)), 4),
    ("rrc_beta", lambda s: Hostile(s, 0.5, remake_of(s)), 0.5),
    ("bits", lambda s: [1, Hostile(s, 0, remake_of(s)), 1], b"\x01\x00\x01"),
    ("symbols", lambda s: Hostile(s, np.ones(2), remake_of(s)), [1, 1]),
])
def test_setter_whose_conversion_reinitialises(name, make, want):
    s = Synth(bits="10", symbols=[5, 6, 7, 8])
    setattr(s, name, make(s))
    got = getattr(s, name)
    assert (got.tolist() if isinstance(got, np.ndarray) else got) == want
    # The rest is what the conversion's __init__ left.
    assert s.type == "qpsk" and s.sync == b"\x01"
    if name != "bits":
        assert s.bits == b"\x01" * 4
    if name != "symbols":
        assert s.symbols.tolist() == [1, 2, 3]


def test_init_whose_conversion_reinitialises():
    s = Synth(bits="10")
    s.__init__(freq=Hostile(s, 5.0, remake_of(s)), symbols=Hostile(s, [1j], remake_of(s)))
    assert state(s) == state(Synth(freq=5.0, symbols=[1j]))


def test_hostile_conversions_in_a_fresh_interpreter(isolated):
    # The same under whatever memory checker runs: no buffer is used after
    # the conversion freed it.
    r = isolated(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import numpy as np
        from _hostile import Hostile
        from zelkor.tessel_compose import Synth
        s = Synth(bits="1" * 1000, symbols=np.ones(1000))
        def remake():
            Synth.__init__(s, bits="0" * 999, symbols=np.zeros(999), acq_code="1" * 50)
        for _ in range(3):
            s.bits = [Hostile(s, 1, remake)] * 3
            s.symbols = Hostile(s, np.ones(4), remake)
            s.acq_code = ["1", Hostile(s, 1, remake)][1:]
            s.__init__(bits=[Hostile(s, 1, remake)], symbols=Hostile(s, [2], remake))
        print(s.bits, s.symbols.tolist(), s.acq_code)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "b'\\x01' [(2+0j)] None"


# --- types, module functions, documentation ---------------------------------------


def test_type_name_and_subclassing():
    assert Synth.__name__ == "Synth" and Synth.__module__ == "zelkor.tessel"

    class Mine(Synth):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            self.note = "mine"

    m = Mine("pn", sps=3)
    assert (m.type, m.sps, m.note, isinstance(m, Synth)) == ("pn", 3, "mine", True)
    seg = tc.Segment.sum(m, Synth())
    assert seg.sources[0] is m


@pytest.mark.parametrize("fn", ["tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits"])
def test_module_functions(fn):
    f = getattr(tc, fn)
    assert f.__doc__.startswith(f"{fn}(**kw) -> Synth")
    kw = {"type": "symbols", "sps": 3, "f_start": 7}
    s = f(**kw)
    assert type(s) is Synth and (s.type, s.sps, s.freq) == (fn, 3, 7.0)
    assert kw == {"type": "symbols", "sps": 3, "f_start": 7}  # copied
    assert f().type == fn
    with pytest.raises(TypeError):
        f("tone")  # a positional type meets the keyword the function sets


def test_module_surface_and_documentation():
    assert tc.__doc__ == ""
    public = {n for n in dir(tc) if not n.startswith("_")}
    assert public == {"Synth", "Segment", "Timeline", "Composer", "tone", "noise", "pn", "bpsk", "qpsk", "chirp",
                      "bits"}
    for t in (tc.Synth, tc.Segment, tc.Timeline, tc.Composer):
        assert "Examples" in t.__doc__ and "Parameters" in t.__doc__
        for name, member in vars(t).items():
            if name.startswith("__"):
                continue
            assert inspect.getdoc(member), f"{t.__name__}.{name} has no docstring"
