"""Frame, FrameDesc, FrameLayout and FrameCheck: the four-field frame, open
descriptions built into CCSDS CADUs (checked against the published marker
and randomiser, reedsolo and np.convolve), deframing and checks, every
refusal message, and the mended faults."""

import binascii
import pathlib
import sys

import numpy as np
import pytest

import zelkor
from zelkor import _tmcoding_tests, tessel, tmcoding
from _hostile import Hostile

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tmcoding"))
from _rs_models import damage  # noqa: E402

BARKER = np.array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], np.uint8)
PAYLOAD = np.array([0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1], np.uint8)
E = np.zeros(0, np.uint8)
TYPES = [tessel.Frame, tessel.FrameDesc]

GEOMETRY = ("frame geometry is empty or a field is unbuildable (a literal with no array, or a generated field "
            "with no register width)")
BUILD = ("cannot build: the description is empty, unbuildable, names a stage no kernel here covers, or was "
         "already built")


def assert_build_refused(d):
    """build() refuses the description with the build message and rc -1."""
    with pytest.raises(ValueError) as e:
        d.build()
    assert str(e.value) == BUILD + " (rc=-1)"


def crc_hqx_bits(payload):
    c = binascii.crc_hqx(np.packbits(payload).tobytes(), 0xFFFF)
    return np.array([(c >> (15 - k)) & 1 for k in range(16)], np.uint8)


def hex_bits(digits):
    return np.unpackbits(np.frombuffer(bytes.fromhex(digits), np.uint8))


def barker(cls=tessel.Frame, **kw):
    return cls(E, BARKER, PAYLOAD, crc="crc16", **kw)


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------

def test_types_and_struct_sequences():
    assert tessel.Frame.__name__ == "Frame" and tessel.Frame.__module__ == "tessel"
    assert tessel.FrameDesc.__module__ == "tessel"
    lay, chk = tessel.FrameLayout, tessel.FrameCheck
    assert (lay.__module__, lay.__name__) == ("zelkor.tessel", "FrameLayout")
    assert (chk.__module__, chk.__name__) == ("zelkor.tessel", "FrameCheck")
    assert lay.n_fields == 9 and chk.n_fields == 7
    assert lay.__doc__.startswith("Where each field lands, in bits from the start of the frame. The offsets")
    assert lay.crc_bits.__doc__ == ("16, or 0 when crc is unset or the payload is empty \u2014 a CRC over nothing "
                                    "protects nothing")
    assert chk.passed.__doc__.startswith("Every check good: 1 yes, 0 no.")
    assert chk.symbols.__doc__ == "Symbol errors repaired across the frame."
    assert chk.__doc__.startswith("What checking one received frame found. `ok == units` is the verdict")
    f = barker()
    assert type(f.layout()) is lay and type(f.check(f.bits())) is chk
    assert type(tessel.FrameDesc(E, E, E).layout()) is lay
    with pytest.raises(TypeError):
        class Sub(tessel.Frame):  # final
            pass


def test_stage_constants_equal_the_core_kinds():
    kinds = _tmcoding_tests.records()["kinds"]
    assert {k: getattr(zelkor, "STAGE_" + k) for k in kinds} == kinds
    assert "STAGE_CRC16" not in dir(tessel)


@pytest.mark.parametrize("name", ["Frame", "FrameDesc"])
def test_docstrings(name):
    t = getattr(tessel, name)
    assert "Parameters\n----------" in t.__doc__
    for m in ["bits", "check", "deframe", "add_field", "build", "layout"]:
        assert "Returns\n-------" in getattr(t, m).__doc__


@pytest.mark.parametrize("name", ["Frame", "FrameDesc"])
def test_docstring_examples_run(name):
    import doctest
    doc = getattr(tessel, name).__doc__
    test = doctest.DocTestParser().get_doctest(doc, dict(vars(tessel), np=np), name, None, 0)
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


# ---------------------------------------------------------------------------
# The four-field frame
# ---------------------------------------------------------------------------

def test_barker_frame():
    f = barker()
    assert f.nbits == 45
    assert tuple(f.layout()) == (0, 0, 0, 13, 13, 16, 29, 16, 45)
    b = f.bits()
    np.testing.assert_array_equal(b, np.r_[BARKER, PAYLOAD, crc_hqx_bits(PAYLOAD)])
    assert f.crc_ok(b) == 1
    for i in range(13, 45):
        bad = b.copy()
        bad[i] ^= 1
        assert f.crc_ok(bad) == 0
    assert f.crc_ok(b[:44]) == -1
    assert (f.n_fields(), f.n_stages()) == (4, 1)
    assert [f.field_off(i) for i in range(4)] == [0, 0, 13, 29]
    assert (f.stage_first(0), f.stage_bits(0), f.field_off(4), f.stage_bits(1)) == (13, 32, 0, 0)
    np.testing.assert_array_equal(f.bits(2), np.tile(b, 2))
    np.testing.assert_array_equal(f.bits(7), np.tile(b, 7))
    assert f.bits(0).shape == (0,) and f.bits_max_out(3) == 135 and f.bits_max_out(0) == 0


def test_bits_out_and_short_capacity():
    from zelkor import _tessel_tests
    f = barker()
    out = np.full(100, 7, np.uint8)
    r = f.bits(2, out=out)
    assert r.base is out and len(r) == 90 and (out[90:] == 7).all()
    np.testing.assert_array_equal(r, np.tile(f.bits(), 2))
    with pytest.raises(ValueError, match="out has 89 elements, need >= 90"):
        f.bits(2, out=np.zeros(89, np.uint8))
    with pytest.raises(TypeError):
        f.bits(1, out=np.zeros(45, np.int8))
    assert _tessel_tests.frame_bits_cap(f, 2, 89) == 45
    assert _tessel_tests.frame_bits_cap(f, 2, 2**64 - 1) == 90


def test_generated_payload_and_preamble_reps():
    f = tessel.Frame(E, BARKER, E, payload_kind="pn", payload_nbits=1024, payload_reg_bits=10, crc="crc16")
    assert f.nbits == 1053
    pn = tessel.PN(poly=tessel.mls_poly(10), seed=1, length=10).generate(1024)
    np.testing.assert_array_equal(f.bits()[13:1037], pn)
    with pytest.raises(ValueError) as e:
        tessel.Frame(E, BARKER, E, payload_kind="pn", payload_nbits=1024, crc="crc16")
    assert str(e.value) == GEOMETRY
    pre = np.array([1, 1, 0], np.uint8)
    assert tessel.Frame(pre, BARKER, PAYLOAD).nbits == 29
    f2 = tessel.Frame(pre, BARKER, PAYLOAD, preamble_reps=2)
    assert f2.nbits == 35 and tuple(f2.layout())[:4] == (0, 6, 6, 13)
    np.testing.assert_array_equal(f2.bits(), np.r_[pre, pre, BARKER, PAYLOAD])
    d = tessel.Frame(E, E, E, payload_kind="dotted", payload_nbits=5, preamble_kind="gold", preamble_nbits=7,
                     preamble_reps=1, preamble_reg_bits=10, preamble_taps_a=934, preamble_taps_b=567)
    np.testing.assert_array_equal(d.bits(), np.r_[tessel.Gold(934, 1, 567, 1, 10).generate(7), 1, 0, 1, 0, 1])


GENERATED = dict(
    preamble_kind="pn", preamble_nbits=11, preamble_reps=2, preamble_poly=0x60, preamble_seed=5,
    preamble_reg_bits=7, preamble_lfsr="fibonacci",
    sync_kind="gold", sync_nbits=20, sync_reg_bits=10, sync_taps_a=934, sync_seed_a=350, sync_taps_b=567,
    sync_seed_b=73,
    payload_kind="pn", payload_nbits=32, payload_poly=0x41, payload_seed=9, payload_reg_bits=7,
    payload_lfsr="fibonacci", crc="crc16")


@pytest.mark.parametrize("cls", TYPES)
def test_every_generator_keyword_reaches_its_field(cls):
    pre = tessel.PN(poly=0x60, seed=5, length=7, lfsr="fibonacci").generate(11)
    sync = tessel.Gold(taps_a=934, seed_a=350, taps_b=567, seed_b=73, length=10).generate(20)
    pay = tessel.PN(poly=0x41, seed=9, length=7, lfsr="fibonacci").generate(32)
    f = cls(E, E, E, **GENERATED)
    if cls is tessel.FrameDesc:
        f.build()
    np.testing.assert_array_equal(f.bits(), np.r_[pre, pre, sync, pay, crc_hqx_bits(pay)])
    d = tessel.FrameDesc(E, E, E)
    d.add_field(E, kind="pn", gen_len=11, reps=2, poly=0x60, seed=5, reg_bits=7, lfsr="fibonacci")
    d.add_field(E, kind="gold", gen_len=20, reg_bits=10, taps_a=934, seed_a=350, taps_b=567, seed_b=73)
    d.build()
    np.testing.assert_array_equal(d.bits(), np.r_[pre, pre, sync])


def test_crc_none_and_empty_payload():
    f = tessel.Frame(E, BARKER, PAYLOAD)
    assert f.nbits == 29 and f.layout().crc_bits == 0 and f.crc_ok(f.bits()) == -1
    assert tuple(f.check(f.bits())) == (0,) * 7
    g = tessel.Frame(E, BARKER, E, crc="crc16")
    assert g.nbits == 13 and g.layout().crc_bits == 0 and g.stage_bits(0) == 0


def test_frame_desc_of_the_same_arguments():
    d = barker(tessel.FrameDesc)
    assert (d.n_fields(), d.n_stages(), d.nbits) == (4, 1, 0)
    assert tuple(d.layout()) == (0,) * 9
    assert d.bits().shape == (0,) and d.bits(10).shape == (0,) and d.bits_max_out(10) == 0
    assert (d.field_off(2), d.stage_first(0), d.stage_bits(0), d.deframe_max_out(45)) == (0, 0, 0, 0)
    assert d.crc_ok(barker().bits()) == 1  # laid out afresh before the build
    d.build()
    assert (d.nbits, d.stage_first(0), d.stage_bits(0)) == (45, 13, 32)
    assert [d.field_off(i) for i in range(4)] == [0, 0, 13, 29]
    assert tuple(d.layout()) == (0,) * 9
    np.testing.assert_array_equal(d.bits(), barker().bits())


def test_empty_geometry():
    with pytest.raises(ValueError) as e:
        tessel.Frame(E, E, E)
    assert str(e.value) == GEOMETRY
    d = tessel.FrameDesc(E, E, E, crc="crc16")
    assert (d.n_fields(), d.n_stages()) == (0, 0)
    assert_build_refused(d)
    assert d.add_value("marker", 0x1A, 8) == 0
    assert d.field_index("marker") == 0 and d.field_index("nobody") == -1 and d.field_index("") == -1
    d.build()
    np.testing.assert_array_equal(d.bits(), [0, 0, 0, 1, 1, 0, 1, 0])
    assert_build_refused(d)


def test_add_hex_is_the_attached_sync_marker():
    d = tessel.FrameDesc([], [], [])
    assert d.add_hex("asm", "1ACFFC1D") == 0
    d.build()
    assert d.nbits == 32
    np.testing.assert_array_equal(d.bits(), np.unpackbits(np.frombuffer(bytes.fromhex("1ACFFC1D"), np.uint8)))
    np.testing.assert_array_equal(d.bits(), tmcoding.asm_bits())


@pytest.mark.parametrize("hexs, bits", [("ABC", [1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0]), ("0f", [0] * 4 + [1] * 4)])
def test_add_hex_lengths(hexs, bits):
    d = tessel.FrameDesc(E, E, E)
    d.add_hex("", hexs, reps=2)
    d.build()
    np.testing.assert_array_equal(d.bits(), bits * 2)


def test_add_value_keeps_low_bits():
    d = tessel.FrameDesc(E, E, E)
    d.add_value("a", 0x1FF, 8)
    d.add_value("b", 2**64 - 1, 64)
    d.add_value("c", 5, 3, reps=3)
    d.build()
    np.testing.assert_array_equal(d.bits(), [1] * 72 + [1, 0, 1] * 3)


# ---------------------------------------------------------------------------
# Refusals: words, order, messages
# ---------------------------------------------------------------------------

KIND_WORDS = '"literal", "pn", "gold", "dotted"'


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("kw, msg", [
    (dict(preamble_kind="x", sync_kind="y"), f"preamble_kind must be one of {KIND_WORDS}, got 'x'"),
    (dict(preamble_lfsr="x", sync_kind="y"), "preamble_lfsr must be one of \"galois\", \"fibonacci\", got 'x'"),
    (dict(sync_kind="PN", payload_kind="y"), f"sync_kind must be one of {KIND_WORDS}, got 'PN'"),
    (dict(sync_lfsr="x", crc="y"), "sync_lfsr must be one of \"galois\", \"fibonacci\", got 'x'"),
    (dict(payload_kind="x", crc="y"), f"payload_kind must be one of {KIND_WORDS}, got 'x'"),
    (dict(payload_lfsr="x", crc="y"), "payload_lfsr must be one of \"galois\", \"fibonacci\", got 'x'"),
    (dict(crc="crc32"), "crc must be one of \"none\", \"crc16\", got 'crc32'"),
])
def test_constructor_words_checked_in_order_before_arrays(cls, kw, msg):
    with pytest.raises(ValueError) as e:
        cls(object(), object(), object(), **kw)  # no array is looked at
    assert str(e.value) == msg


def test_constructor_arrays_safe_casting_and_keywords():
    with pytest.raises(TypeError):
        tessel.Frame(E, np.array(BARKER, np.float64), PAYLOAD)
    f = tessel.Frame(preamble=[], sync=list(BARKER), payload=list(PAYLOAD), crc="crc16")
    assert f.nbits == 45
    args = ["literal", 0, 0, 0, 0, 0, "galois", 0, 0, 0, 0] + ["literal", 0, 0, 0, 0, "galois", 0, 0, 0, 0] * 2
    assert tessel.Frame(E, BARKER, PAYLOAD, *args, "crc16").nbits == 45
    with pytest.raises(TypeError):
        tessel.Frame(E, BARKER, PAYLOAD, *args, "crc16", 1)
    with pytest.raises(TypeError):
        tessel.Frame(E, BARKER)


def test_reg_bits_is_cut_to_32_bits():
    f = tessel.Frame(E, E, E, payload_kind="pn", payload_nbits=20, payload_reg_bits=2**32 + 7)
    np.testing.assert_array_equal(f.bits(), tessel.PN(poly=0x41, seed=1, length=7).generate(20))


def test_unsigned_32_bit_arguments_are_cut_to_32_bits():
    # Every "k" argument of the editing methods keeps its low 32 bits.
    k = 2**32
    d = tessel.FrameDesc(E, E, E)
    assert d.add_value("a", 0x1A, k + 8) == 0
    d.add_hex("b", "A5C3")
    d.name_field(k + 1, "bb")
    assert d.field_index("bb") == 1
    d.add_field(E, derived_by=k + 1, derived_bits=16)
    d.add_stage(zelkor.STAGE_CRC16, k + 1, k + 2)
    d.add_stage_over(zelkor.STAGE_INTERLEAVE, "bb", "bb", depth=k + 4, unit_bits=k + 2)
    d.build()
    pay = np.unpackbits(np.frombuffer(bytes.fromhex("A5C3"), np.uint8))
    assert (d.nbits, d.stage_first(0), d.stage_bits(0), d.stage_bits(1)) == (40, 8, 32, 16)
    inter = pay.reshape(4, 2, 2).transpose(1, 0, 2).ravel()
    np.testing.assert_array_equal(d.bits(), np.r_[[0, 0, 0, 1, 1, 0, 1, 0], inter, crc_hqx_bits(pay)])


def test_add_field_words_checked_before_lit():
    d = tessel.FrameDesc(E, E, E)
    with pytest.raises(ValueError) as e:
        d.add_field(object(), kind="bogus", lfsr="bogus")
    assert str(e.value) == "invalid kind 'bogus' (choices: literal, pn, gold, dotted)"
    with pytest.raises(ValueError) as e:
        d.add_field(object(), kind="pn", lfsr="bogus")
    assert str(e.value) == "invalid lfsr 'bogus' (choices: galois, fibonacci)"
    with pytest.raises(TypeError):
        d.add_field(np.array([1.5]))


MSG = {
    "field": "cannot append a field: the description is full, already built, or the literal could not be copied",
    "stage": "cannot append a stage: the description is full or already built",
    "name": ("cannot name a field: the index is out of range, another field already carries the name, or the "
             "frame is already built"),
    "hex": ("cannot append a hex field: the description is full, already built, or the digits could not be "
            "expanded"),
    "value": ("cannot append a value field: the description is full, already built, or the value does not fit "
              "the declared width"),
    "derived": "cannot append a derived field: the description is full or already built",
    "over": ("cannot append a stage: the description is full, already built, or names a field the description "
             "does not carry (and `last` must not precede `first`)"),
}

EDITS = [
    ("field", lambda d: d.add_field([1, 0])),
    ("stage", lambda d: d.add_stage(0, 0, 0)),
    ("name", lambda d: d.name_field(0, "x")),
    ("hex", lambda d: d.add_hex("h", "AB")),
    ("value", lambda d: d.add_value("v", 1, 4)),
    ("derived", lambda d: d.add_derived("d", 16)),
    ("over", lambda d: d.add_stage_over(0, "sync", "sync")),
]


def refused(fn, key):
    with pytest.raises(ValueError) as e:
        fn()
    assert str(e.value) == MSG[key] + " (rc=-1)"


@pytest.mark.parametrize("key, edit", EDITS, ids=[k for k, _ in EDITS])
def test_every_edit_refuses_once_built(key, edit):
    f = barker()
    f_desc = barker(tessel.FrameDesc)
    f_desc.name_field(1, "sync")
    f_desc.build()
    for obj in (f, f_desc):
        n = (obj.n_fields(), obj.n_stages())
        refused(lambda: edit(obj), key)
        assert (obj.n_fields(), obj.n_stages()) == n


def test_limits_sixteen_fields_eight_stages():
    d = tessel.FrameDesc(E, E, E)
    assert [d.add_value(f"f{i}", i, 4) for i in range(16)] == list(range(16))
    for key, fn in [("field", lambda: d.add_field([1])), ("hex", lambda: d.add_hex("", "A")),
                    ("value", lambda: d.add_value("", 1, 1)), ("derived", lambda: d.add_derived("", 8))]:
        refused(fn, key)
    assert [d.add_stage(4, 0, 0) for _ in range(8)] == list(range(8))
    refused(lambda: d.add_stage(4), "stage")
    refused(lambda: d.add_stage_over(4, "f0", "f1"), "over")
    d.build()
    assert d.nbits == 64


@pytest.mark.parametrize("key, fn", [
    ("hex", lambda d: d.add_hex("h", "")),
    ("hex", lambda d: d.add_hex("h", "12G4")),
    ("hex", lambda d: d.add_hex("pay", "AB")),
    ("value", lambda d: d.add_value("v", 1, 0)),
    ("value", lambda d: d.add_value("v", 1, 65)),
    ("value", lambda d: d.add_value("pay", 1, 8)),
    ("derived", lambda d: d.add_derived("pay", 16)),
    ("derived", lambda d: d.add_derived("d", 0)),
    ("name", lambda d: d.name_field(4, "x")),
    ("name", lambda d: d.name_field(1, "pay")),
    ("over", lambda d: d.add_stage_over(0, "pay", "nobody")),
    ("over", lambda d: d.add_stage_over(0, "nobody", "pay")),
    ("over", lambda d: d.add_stage_over(0, "pay", "syn")),  # last before first
])
def test_edit_refusals_leave_the_description_unchanged(key, fn):
    d = barker(tessel.FrameDesc)
    d.name_field(1, "syn")
    d.name_field(2, "pay")
    refused(lambda: fn(d), key)
    assert (d.n_fields(), d.n_stages()) == (4, 1)
    assert (d.field_index("syn"), d.field_index("pay")) == (1, 2)


def test_name_rules():
    d = tessel.FrameDesc(E, E, E)
    long = "abcdefghijklmnopqrst"
    d.add_value(long, 1, 1)
    assert d.field_index(long) == -1 and d.field_index(long[:15]) == 0 and d.field_index(long[:16]) == -1
    d.add_value("", 1, 1)
    d.add_value("", 1, 1)  # anonymous fields never clash
    d.name_field(1, "one")
    d.name_field(1, "one")  # its own name again
    assert d.field_index("one") == 1
    d.name_field(1, "")
    assert d.field_index("one") == -1
    assert d.add_value("one", 1, 1) == 3


def test_derived_field_ignores_its_source_and_stage_over_wires_once():
    d = tessel.FrameDesc(E, E, E)
    d.add_hex("payload", "A5A5")
    assert d.add_field([1, 1, 1], derived_by=2, derived_bits=16) == 1  # stage index 1 + 1
    d.add_stage(4, 0, 0)
    d.add_stage(0, 0, 2)
    d.build()
    pay = np.unpackbits(np.frombuffer(bytes.fromhex("A5A5"), np.uint8))
    np.testing.assert_array_equal(d.bits(), np.r_[pay, crc_hqx_bits(pay)])

    w = tessel.FrameDesc(E, E, E)
    w.add_hex("payload", "A5A5")
    w.add_derived("crc", 16)
    with pytest.raises(ValueError):
        w.build()  # declared, never wired
    assert w.nbits == 0
    assert w.add_stage_over(zelkor.STAGE_CRC16, "payload", "crc") == 0
    assert w.add_stage_over(zelkor.STAGE_INTERLEAVE, "crc", "crc") == 1  # does not rewire "crc"
    assert w.add_stage_over(zelkor.STAGE_INTERLEAVE, "payload", "payload", depth=4, unit_bits=2) == 2
    w.build()
    assert (w.stage_bits(0), w.stage_bits(1), w.stage_bits(2)) == (32, 16, 16)
    inter = pay.reshape(4, 2, 2).transpose(1, 0, 2).ravel()  # rows of 2 two-bit units, read by columns
    np.testing.assert_array_equal(w.bits(), np.r_[inter, crc_hqx_bits(pay)])


def test_build_failure_leaves_the_description_open():
    d = barker(tessel.FrameDesc)
    d.add_stage(5, 1, 1)
    assert_build_refused(d)
    assert d.nbits == 0 and d.bits().shape == (0,) and d.stage_bits(0) == 0 and d.field_off(2) == 0
    d.add_field([1])  # still open
    d2 = barker(tessel.FrameDesc)
    d2.add_stage(zelkor.STAGE_USER, 1, 1)
    with pytest.raises(ValueError):
        d2.build()  # the build's registry holds kinds 1 to 3 only
    d3 = barker(tessel.FrameDesc)
    d3.add_stage(zelkor.STAGE_USER, 1, 0)  # does not run
    d3.build()
    assert d3.nbits == 45


# ---------------------------------------------------------------------------
# Receiving
# ---------------------------------------------------------------------------

def test_deframe_and_readbacks():
    f = barker()
    b = f.bits()
    assert (f.rx_ok, f.rx_units, f.rx_checked, f.rx_symbols) == (0, 0, 0, 0)
    out = f.deframe(np.r_[b, 1, 1, 0])
    np.testing.assert_array_equal(out, b)
    np.testing.assert_array_equal(out[13:29], PAYLOAD)
    assert (f.rx_ok, f.rx_units, f.rx_checked, f.rx_symbols) == (1, 1, 1, 0)
    bad = b.copy()
    bad[20] ^= 1
    f.deframe(bad)
    assert (f.rx_ok, f.rx_units) == (0, 1)
    assert f.deframe(b[:44]).shape == (0,)
    assert (f.rx_ok, f.rx_units, f.rx_checked) == (0, 0, 0)
    assert [f.deframe_max_out(n) for n in (0, 44, 10**6)] == [45, 45, 45]
    o = np.zeros(50, np.uint8)
    r = f.deframe(b, out=o)
    assert r.base is o and len(r) == 45
    with pytest.raises(ValueError):
        f.deframe(b, out=np.zeros(44, np.uint8))
    c = f.check(b)
    assert tuple(c) == (1, 1, 1, 1, 1, 0, 0)
    assert tuple(f.check(bad)) == (0, 1, 1, 1, 0, 0, 0)
    assert tuple(f.check(b[:44])) == (0,) * 7
    rx = b.copy()
    f.check(rx)
    f.crc_ok(rx)
    np.testing.assert_array_equal(rx, b)  # never modified


def test_deframe_hands_back_octets_as_received_where_no_stage_rewrote_them():
    f = tessel.Frame(E, BARKER, PAYLOAD)
    rx = np.r_[BARKER * 3, PAYLOAD].astype(np.uint8)
    np.testing.assert_array_equal(f.deframe(rx), rx)
    assert f.rx_checked == 0


# ---------------------------------------------------------------------------
# CCSDS CADU through FrameDesc
# ---------------------------------------------------------------------------

def randomiser_255():
    """The CCSDS pseudo-randomiser, h(x) = x^8 + x^7 + x^5 + x^3 + 1, all-ones
    start, one period of 255 bits."""
    r = [1] * 8
    out = []
    for _ in range(255):
        out.append(r[0])
        fb = r[0] ^ r[3] ^ r[5] ^ r[7]
        r = r[1:] + [fb]
    return np.array(out, np.uint8)


def test_randomiser_model_is_the_published_sequence():
    # CCSDS 131.0-B: the sequence begins FF 48 0E C0 9A 0D 70 BC.
    pub = np.unpackbits(np.frombuffer(bytes.fromhex("FF480EC09A0D70BC"), np.uint8))
    np.testing.assert_array_equal(randomiser_255()[:64], pub)


# First octets of the two CCSDS 131.0-B pseudo-randomiser sequences: the
# 255-bit one as the recommendation tabulates it, the 131071-bit one as
# 131.0-B-5 section 10.4.3 prints it.
SEQ255_START = "FF480EC09A0D70BC"
SEQ131071_START = "1C71B91BA9"


@pytest.mark.parametrize("depth, start", [
    (None, SEQ131071_START), (0, SEQ131071_START), (1, SEQ131071_START), (2, SEQ255_START),
    (3, SEQ131071_START), (8, SEQ131071_START),
])
def test_randomise_stage_depth_selects_the_sequence(depth, start):
    """The documented selector: depth 2 is the 255-bit sequence, every other
    depth (the default included) the 131071-bit one."""
    d = tessel.FrameDesc(E, E, E)
    d.add_field(np.zeros(1000, np.uint8))
    d.name_field(0, "data")
    d.add_stage_over(zelkor.STAGE_RANDOMISE, "data", "data", **({} if depth is None else {"depth": depth}))
    d.build()
    n = 4 * len(start)
    np.testing.assert_array_equal(d.bits()[:n], hex_bits(start))
    assert "2 is the CCSDS 255-bit" in d.add_stage_over.__doc__ and "2 is the CCSDS 255-bit" in d.add_stage.__doc__


def cadu(depth, data, randomise=True, conv=False, crc=False, interleave=False):
    """Marker | data (| CRC-16) | RS parity of the given depth, then the
    randomiser, interleaver and convolutional code when asked."""
    if crc:
        data = data[:len(data) - 16]
    d = tessel.FrameDesc(E, E, E)
    d.add_hex("asm", "1ACFFC1D")
    d.add_field(data)
    d.name_field(1, "data")
    if crc:
        d.add_derived("crc", 16)
    d.add_derived("parity", depth * 256)
    if crc:
        d.add_stage_over(zelkor.STAGE_CRC16, "data", "crc")
    d.add_stage_over(zelkor.STAGE_RS, "data", "parity", depth=depth)
    if randomise:
        d.add_stage_over(zelkor.STAGE_RANDOMISE, "data", "parity", depth=2)
    if interleave:
        d.add_stage_over(zelkor.STAGE_INTERLEAVE, "data", "parity", depth=depth * 8 * 5, unit_bits=1)
    if conv:
        d.add_stage(zelkor.STAGE_CONV, 0, d.n_fields(), emit_num=2, emit_den=1)
    d.build()
    return d


@pytest.fixture(scope="module")
def data5():
    return np.random.default_rng(5).integers(0, 2, 5 * 1784, dtype=np.uint8)


def codewords(bits, depth):
    """The interleaved codewords of a block of depth * 2040 bits, conventional basis."""
    octets = np.packbits(bits)
    return [_tmcoding_tests.to_conv(octets[j::depth]) for j in range(depth)]


def test_cadu_marker_randomiser_rs_and_conv(data5):
    reedsolo = pytest.importorskip("reedsolo")
    plain = cadu(5, data5, randomise=False)
    rand = cadu(5, data5)
    full = cadu(5, data5, conv=True)
    assert (plain.nbits, rand.nbits, full.nbits) == (10232, 10232, 20464)
    assert full.deframe_max_out(0) == 10232
    pb, rb = plain.bits(), rand.bits()
    np.testing.assert_array_equal(rb[:32], tmcoding.asm_bits())
    np.testing.assert_array_equal(pb[32:32 + 8920], data5[:8920])
    np.testing.assert_array_equal(rb[32:] ^ pb[32:], np.resize(randomiser_255(), 10200))
    rs = reedsolo.RSCodec(32, nsize=255, fcr=112, prim=0x187, generator=0xAD, c_exp=8)
    for cw in codewords(pb[32:], 5):
        assert rs.check(bytearray(cw.tobytes())) == [True]
    x = rb.astype(np.int64)
    g1 = np.convolve(x, [1, 1, 1, 1, 0, 0, 1])[:len(x)] % 2
    g2 = (np.convolve(x, [1, 0, 1, 1, 0, 1, 1])[:len(x)] % 2) ^ 1
    np.testing.assert_array_equal(full.bits(), np.stack([g1, g2], 1).ravel())


def test_deframe_of_randomised_frame_is_the_frame_without_randomiser(data5):
    rand, plain = cadu(5, data5), cadu(5, data5, randomise=False)
    out = rand.deframe(rand.bits())
    np.testing.assert_array_equal(out, plain.bits())
    assert (rand.rx_checked, rand.rx_units, rand.rx_ok, rand.rx_symbols) == (2, 6, 6, 0)


def bit_positions(depth, codeword, octets):
    """Frame bits of the given octets of one codeword (after the 32-bit marker)."""
    return [32 + 8 * (k * depth + codeword) + b for k in octets for b in range(8)]


@pytest.mark.parametrize("n_err, passed, corrected, symbols", [(16, 1, 1, 16), (17, 0, 0, 0)])
def test_check_repairs_sixteen_octets_and_reports_seventeen(data5, n_err, passed, corrected, symbols):
    full = cadu(5, data5, conv=True, crc=True)
    clean = cadu(5, data5, crc=True)
    rx = clean.bits()
    assert tuple(full.check(rx)) == (1, 4, 3, 7, 7, 0, 0)
    rng = np.random.default_rng(n_err)
    # Errors in codeword 2, damaged in the conventional domain with the shared model.
    octets = np.packbits(rx[32:])
    cw = octets[2::5]
    bad_cw = damage(cw, n_err, rng)
    bad_octets = octets.copy()
    bad_octets[2::5] = bad_cw
    bad = np.r_[rx[:32], np.unpackbits(bad_octets)]
    c = full.check(bad)
    assert (c.passed, c.stages, c.checked, c.units) == (passed, 4, 3, 7)
    if passed:
        assert (c.ok, c.corrected, c.symbols) == (7, corrected, symbols)
        np.testing.assert_array_equal(full.deframe(bad), cadu(5, data5, randomise=False, crc=True).bits())
        assert full.rx_symbols == 16
    else:
        assert c.ok < c.units
        out = full.deframe(bad)
        # The failed codeword is left as received (de-randomised only).
        derand = bad[32:] ^ np.resize(randomiser_255(), len(bad) - 32)
        np.testing.assert_array_equal(np.packbits(out[32:])[2::5], np.packbits(derand)[2::5])


def test_cadu_with_every_stage(data5):
    data = data5[:2 * 1784]
    full = cadu(2, data, conv=True, crc=True, interleave=True)
    rx = cadu(2, data, crc=True, interleave=True).bits()
    assert tuple(full.check(rx)) == (1, 5, 4, 5, 5, 0, 0)
    np.testing.assert_array_equal(full.deframe(rx), cadu(2, data, randomise=False, crc=True).bits())


# ---------------------------------------------------------------------------
# Mended faults
# ---------------------------------------------------------------------------

def test_huge_generated_field_wraps_no_layout(isolated):
    r = isolated("""
        import numpy as np
        from zelkor import tessel
        d = tessel.FrameDesc([], [], [])
        d.add_field([], kind="dotted", gen_len=2**64 - 8)
        d.add_field([], kind="dotted", gen_len=16)
        try:
            d.build()
        except ValueError as e:
            print("refused")
        d = tessel.FrameDesc([], [], [])
        d.add_field([], kind="dotted", gen_len=2**63 + 4, reps=2)
        try:
            d.build()
        except ValueError as e:
            print("refused")
        try:
            tessel.Frame([], [1, 0], [], payload_kind="dotted", payload_nbits=2**64 - 1)
        except ValueError as e:
            print("refused")
    """)
    assert r.returncode == 0 and r.stdout.split() == ["refused"] * 3, r.stderr


def test_failed_build_then_edits_keeps_check_and_deframe_in_bounds(isolated):
    r = isolated("""
        import numpy as np
        from zelkor import tessel
        d = tessel.FrameDesc([], [], [])
        d.add_field(np.ones(16, np.uint8))
        d.add_stage(kind=5, first_field=0, n_fields=1)
        try:
            d.build()
        except ValueError:
            pass
        d.add_field(np.ones(4096, np.uint8))
        d.add_stage(kind=4, first_field=1, n_fields=1, depth=2)
        print(tuple(d.check(np.ones(16, np.uint8))), d.deframe_max_out(16),
              len(d.deframe(np.ones(16, np.uint8))), d.field_off(1), d.stage_bits(1))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "(0, 0, 0, 0, 0, 0, 0) 0 0 0 0"


def test_crc_ok_of_conv_cadu_compares_with_the_frame_length(data5):
    full = cadu(5, data5, randomise=False, conv=True, crc=True)
    rx = cadu(5, data5, randomise=False, crc=True).bits()
    assert full.nbits == 2 * len(rx)
    assert full.crc_ok(rx) == 1
    assert full.crc_ok(rx[:-1]) == -1


def crc_desc(fields):
    """A description of the given (name, hex digits or derived width) fields
    and one CRC-16 stage over all of them."""
    d = tessel.FrameDesc(E, E, E)
    for name, f in fields:
        d.add_derived(name, f) if isinstance(f, int) else d.add_hex(name, f)
    d.add_stage_over(zelkor.STAGE_CRC16, fields[0][0], fields[-1][0])
    return d


@pytest.mark.parametrize("fields, covered", [
    pytest.param([("msg", "ABCD0000")], "ABCD", id="one-literal-field"),
    pytest.param([("msg", "ABCD"), ("crc", 24)], "ABCD00", id="crc-field-24-bits"),
    pytest.param([("msg", "ABCDEF"), ("crc", 8)], "ABCD", id="crc-field-8-bits"),
    pytest.param([("msg", "1234"), ("crc", 32)], "12340000", id="crc-field-32-bits"),
])
def test_crc_stage_writes_its_crc_into_the_last_16_bits_of_its_span(fields, covered):
    """A CRC-16 stage builds over any span above 16 bits: the CRC of its first
    n - 16 bits goes into its last 16 (bits of a derived field ahead of it
    read 0), and crc_ok() and check() test it the same way."""
    d = crc_desc(fields)
    d.build()
    want = np.r_[hex_bits(covered), crc_hqx_bits(hex_bits(covered))]
    np.testing.assert_array_equal(d.bits(), want)
    assert d.crc_ok(want) == 1 and tuple(d.check(want)) == (1, 1, 1, 1, 1, 0, 0)
    for i in range(len(want)):
        bad = want.copy()
        bad[i] ^= 1
        assert d.crc_ok(bad) == 0 and d.check(bad).passed == 0


def test_crc_stage_over_sixteen_bits_is_refused():
    assert_build_refused(crc_desc([("msg", "ABCD")]))


@pytest.mark.parametrize("depth, split", [(1, None), (1, 128), (1, 512), (2, None), (2, 1000)])
def test_rs_stage_over_any_span_of_depth_times_2040_bits(depth, split):
    """An RS stage covers depth * 2040 bits however the span is split: the
    first depth * 1784 bits are the data (a derived field's bits read 0), the
    last depth * 256 the parity, each codeword checked with reedsolo; check()
    repairs 16 wrong octets in a codeword."""
    reedsolo = pytest.importorskip("reedsolo")
    n = depth * 2040
    lit_bits = np.random.default_rng(depth).integers(0, 2, n - (split or 0), dtype=np.uint8)
    d = tessel.FrameDesc(E, E, E)
    d.add_field(lit_bits)
    d.name_field(0, "data")
    last = "data"
    if split:
        d.add_derived("parity", split)
        last = "parity"
    d.add_stage_over(zelkor.STAGE_RS, "data", last, depth=depth)
    d.build()
    bits = d.bits()
    assert len(bits) == n
    np.testing.assert_array_equal(bits[:depth * 1784], np.r_[lit_bits, np.zeros(split or 0, np.uint8)][:depth * 1784])
    rs = reedsolo.RSCodec(32, nsize=255, fcr=112, prim=0x187, generator=0xAD, c_exp=8)
    for cw in codewords(bits, depth):
        assert rs.check(bytearray(cw.tobytes())) == [True]
    assert tuple(d.check(bits)) == (1, 1, 1, depth, depth, 0, 0)
    octets = np.packbits(bits)
    octets[0::depth] = damage(octets[0::depth], 16, np.random.default_rng(16))
    c = d.check(np.unpackbits(octets))
    assert (c.passed, c.ok, c.corrected, c.symbols) == (1, depth, 1, 16)


@pytest.mark.parametrize("bits, depth", [(2040, 2), (2041, 1), (2039, 1), (6 * 2040, 6)])
def test_rs_span_the_kernel_refuses_is_not_built(bits, depth):
    d = tessel.FrameDesc(E, E, E)
    d.add_field(np.ones(bits, np.uint8))
    d.name_field(0, "data")
    d.add_stage_over(zelkor.STAGE_RS, "data", "data", depth=depth)
    assert_build_refused(d)


def test_bits_count_negative_or_overflowing_is_refused():
    f = barker()
    with pytest.raises(ValueError, match="count must not be negative"):
        f.bits(-1)
    with pytest.raises(OverflowError):
        f.bits(2**62)
    with pytest.raises(OverflowError):
        f.bits_max_out(2**62)
    with pytest.raises(ValueError):
        f.bits_max_out(-1)
    assert tessel.FrameDesc(E, E, E).bits(2**62).shape == (0,)


def test_bits_max_out_is_the_product_up_to_64_bits():
    # 3 * 2**62 is no array size, but it is the bound, and it fits 64 bits.
    f = tessel.Frame(E, [1, 0, 1], E)
    assert f.bits_max_out(2**62) == 3 * 2**62
    assert f.bits_max_out(2**63 // 3) == 3 * (2**63 // 3)
    with pytest.raises(OverflowError):
        f.bits(2**62)
    with pytest.raises(OverflowError):
        f.bits_max_out(2**63 - 1)  # 3 * (2**63 - 1) > 2**64


def test_unwritten_derived_bits_read_zero():
    d = tessel.FrameDesc(E, E, E)
    d.add_hex("data", "FF")
    d.add_derived("pad", 8)
    d.add_stage_over(zelkor.STAGE_INTERLEAVE, "data", "pad", depth=2)
    d.build()
    np.testing.assert_array_equal(d.bits(), [1, 0] * 8)


def test_shrinking_or_misplaced_emitter_is_refused():
    for stages in ([(3, 0, 4, 0, 1, 2)], [(3, 0, 4, 0, 2, 1), (2, 0, 4, 2)]):
        d = tessel.FrameDesc(E, BARKER, E)
        for s in stages:
            d.add_stage(*s)
        with pytest.raises(ValueError):
            d.build()


# ---------------------------------------------------------------------------
# Lifecycle
# ---------------------------------------------------------------------------

CALLS = [
    lambda f: f.bits(), lambda f: f.bits_max_out(1), lambda f: f.layout(), lambda f: f.crc_ok([1]),
    lambda f: f.add_field([1]), lambda f: f.add_stage(), lambda f: f.field_index("a"),
    lambda f: f.name_field(0, "a"), lambda f: f.add_hex("a", "A"), lambda f: f.add_value("a", 1, 1),
    lambda f: f.add_derived("a", 1), lambda f: f.add_stage_over(0, "a", "a"), lambda f: f.build(),
    lambda f: f.deframe([1]), lambda f: f.deframe_max_out(1), lambda f: f.check([1]), lambda f: f.n_fields(),
    lambda f: f.n_stages(), lambda f: f.field_off(0), lambda f: f.field_bits(0), lambda f: f.stage_first(0),
    lambda f: f.stage_bits(0), lambda f: f.rx_ok, lambda f: f.rx_units, lambda f: f.rx_checked,
    lambda f: f.rx_symbols, lambda f: f.nbits,
]


@pytest.mark.parametrize("cls", TYPES)
def test_destroyed(cls):
    f = barker(cls)
    with f as g:
        assert g is f
    assert f.__exit__(None, None, None) is None
    f.destroy()
    for call in CALLS:
        with pytest.raises(RuntimeError, match="destroyed"):
            call(f)
    cls.__init__(f, E, BARKER, E)
    assert f.n_fields() == 4
    with pytest.raises(ValueError):
        cls.__init__(f, E, E, E) if cls is tessel.Frame else cls.__init__(f, E, E, E, crc="x")
    if cls is tessel.Frame:
        with pytest.raises(RuntimeError, match="destroyed"):
            f.bits()  # a failed construction leaves no handle


def test_argument_conversion_that_destroys_the_frame():
    f = barker()

    def evil():
        return Hostile(f, 1)

    for call in (lambda: f.bits(evil()), lambda: f.bits_max_out(evil()), lambda: f.deframe_max_out(evil())):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()
        tessel.Frame.__init__(f, E, BARKER, PAYLOAD, crc="crc16")

    def evil_array():
        return Hostile(f, np.ones(45, np.uint8), lambda: tessel.Frame.__init__(f, E, BARKER, E))

    for call in (lambda: f.check(evil_array()), lambda: f.deframe(evil_array()), lambda: f.crc_ok(evil_array())):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()


@pytest.mark.parametrize("offset", [0, 1, 7])
def test_long_bits_match_tile_at_any_alignment(data5, offset):
    # More than 16 MiB: the block copy with streaming stores.
    d = cadu(5, data5, conv=True)
    one = d.bits()
    buf = np.zeros(1000 * d.nbits + offset + 3, np.uint8)
    r = d.bits(1000, out=buf[offset:])
    assert len(r) == 1000 * d.nbits and (buf[:offset] == 0).all() and (buf[offset + len(r):] == 0).all()
    np.testing.assert_array_equal(r.reshape(1000, -1), np.broadcast_to(one, (1000, d.nbits)))
    np.testing.assert_array_equal(d.bits(1001), np.tile(one, 1001))


def test_frame_larger_than_memory_is_refused():
    d = tessel.FrameDesc(E, E, E)
    d.add_field([], kind="dotted", gen_len=2**55)
    assert_build_refused(d)
    with pytest.raises(ValueError) as e:
        tessel.Frame(E, E, E, payload_kind="dotted", payload_nbits=2**55)
    assert str(e.value) == GEOMETRY
