"""The scene JSON reader and writer over bare records, through
zelkor._tessel_compose_tests: records in, text out (key order and presence,
numbers that read back to the same bits, pn_poly above 2**53); text in,
records out (defaults, words, ranges, the integer rules, literals and
generators, the frame object); and the scene file reader."""

import json
import math
import os
import random
import stat

import numpy as np
import pytest

from _records import DOTTED, GOLD, PN, shaped
from zelkor import _tessel_compose_tests as tt
from zelkor.tessel_compose import Segment, Synth




def keys(text):
    """The root's segments as lists of (key, value) pairs, in text order."""
    return dict(json.loads(text, object_pairs_hook=list))["segments"]


def scene(src, **seg):
    """A one-segment scene text around one source object."""
    return json.dumps({"segments": [dict(src, **seg)]})


def first_source(text):
    r = tt.parse_json(text)
    assert r is not None, text
    return r["segments"][0]["sources"][0]


def refused(text):
    return tt.parse_json(text) is None


# ---------------------------------------------------------------------------
# Writer: key order and presence, against the tables of the scene format
# ---------------------------------------------------------------------------

BASE = ["type", "freq", "snr", "snr_mode", "seed", "sps", "pn_length", "pn_poly", "lfsr"]
SPAN = ["num_samples", "off_samples"]


def inline(*after_lfsr, chirp=(), span=SPAN):
    """Inline order: type, fs, the keys up to lfsr, the segment keys, the rest."""
    return ["type", "fs", "freq", *chirp, *BASE[2:], *span, *after_lfsr]


ORDER = [
    ("tone", dict(type="tone"), [], {}, inline()),
    ("tone, every optional key", dict(type="tone", level=-3, background=1, doppler=(1, 2), doppler_rate=0.5,
                                      carrier_hz=2e9, doppler_lifetime="persist", pulse="rrc"), [],
     dict(repeats=3, delay_samples=(0, 7), gap_noise="off"),
     inline("level", "background", "doppler", "doppler_rate", "carrier_hz", "doppler_lifetime", "pulse",
            "rrc_beta", "rrc_span", span=SPAN + ["repeats", "delay_samples", "gap_noise"])),
    ("repeats 1 and delay 0 are not written", dict(type="noise"), [], dict(repeats=1, delay_samples=0), inline()),
    ("chirp", dict(type="chirp", f_end=(1, 2), span=100), [], {}, inline(chirp=("f_end", "span"))),
    ("chirp without span", dict(type="chirp"), [], {}, inline(chirp=("f_end",))),
    ("bits", dict(type="bits", bits="1101", modulation="qpsk"), [], {}, inline("modulation", "pattern")),
    ("bits without a pattern", dict(type="bits"), [], {}, inline("modulation")),
    ("bits, generated payload", dict(type="bits"), [("seq_generated", "payload", DOTTED, 9)], {},
     inline("modulation", "payload_gen")),
    ("framed bits, every coding flag", dict(type="bits", bits="1" * 1784, attach_asm=1, acq_code="1", acq_reps=2,
                                           sync="0110", rs_depth=1, randomise=2, convolutional=1, crc="none"),
     [("poke", "interleave", 2), ("poke", "interleave_unit", 0)], {},
     inline("modulation", "pattern", "rs_depth", "randomise", "asm", "conv", "interleave", "interleave_unit",
            "acq_code", "acq_reps", "sync", "crc")),
    ("framed bpsk carries its payload", dict(type="bpsk", bits="1011", sync="11"), [], {},
     inline("acq_reps", "sync", "payload", "crc")),
    ("unframed bpsk: no framing group", dict(type="bpsk", bits="1011", crc="crc16"), [], {}, inline()),
    ("symbols", dict(type="symbols", symbols=[1, 1j]), [], {}, inline("symbols")),
    ("dsss burst", dict(type="dsss", acq_code="1011", data_code="110", sync="1", bits="10"), [], {},
     inline("acq_code", "acq_reps", "data_code", "sync", "payload", "crc")),
    ("dsss burst, generated codes", dict(type="dsss", bits="10"),
     [("seq_generated", "acq_code", PN, 7), ("seq_generated", "data_code", GOLD, 5),
      ("seq_generated", "sync", DOTTED, 3)], {},
     inline("acq_code_gen", "acq_reps", "data_code_gen", "sync_gen", "payload", "crc")),
    ("dsss continuous", dict(type="dsss", data_code="110", bits="10", symbol_rate=1e3, acq_code="1", sync="1"),
     [], {}, inline("data_code", "payload", "symbol_rate")),
    ("dsss continuous, code only", dict(type="dsss", data_code="110", symbol_rate=1e3, dsss_code_only=1), [], {},
     inline("data_code", "symbol_rate", "data")),
    ("own frame", dict(type="bits", bits="1"), [("attach_frame", [np.ones(3, np.uint8)])], {},
     inline("modulation", "pattern", "acq_reps", "crc", "frame")),  # a frame frames the source
]


@pytest.mark.parametrize("name, kw, shape, seg, expected", ORDER, ids=[c[0] for c in ORDER])
def test_inline_key_order_and_presence(name, kw, shape, seg, expected):
    text = tt.spec_to_json([Segment.sum(shaped(shape, **kw), **seg)])
    assert [k for k, _ in keys(text)[0]] == expected


def test_top_level_and_sum_form_order():
    a, b = Synth("tone"), Synth("noise", level=-6)
    t = tt.spec_to_json([Segment.sum(a, b, num_samples=(10, 20), repeats=2, delay_samples=3, gap_noise="off")],
                        1, 0, 1)
    root = json.loads(t, object_pairs_hook=list)
    assert [k for k, _ in root] == ["version", "repeat", "continuous", "seed_advance", "segments"]
    assert dict(root)["version"] == 1 and dict(root)["repeat"] is True and dict(root)["seed_advance"] == "noise"
    seg = keys(t)[0]
    assert [k for k, _ in seg] == ["fs", "num_samples", "off_samples", "repeats", "delay_samples", "gap_noise", "sum"]
    assert [[k for k, _ in s] for s in dict(seg)["sum"]] == [BASE, BASE + ["level"]]
    # seed_advance is written only for noise and all; the number is not a word
    for adv, word in ((0, None), (1, "noise"), (2, "all"), (3, None)):
        root = json.loads(tt.spec_to_json([Segment("tone")], 0, 1, adv))
        assert root.get("seed_advance") == word and root["continuous"] is True


def test_word_values_written():
    kw = dict(snr_mode="ebno", lfsr="fibonacci", pulse="rrc", rrc_beta=0.25, rrc_span=6, randomise=1,
              doppler_lifetime="persist", type="bits", modulation="none", bits="0x5", crc="crc16", sync="1")
    s = dict(keys(tt.spec_to_json([Segment.sum(Synth(**kw))]))[0])
    assert (s["snr_mode"], s["lfsr"], s["pulse"], s["rrc_beta"], s["rrc_span"], s["randomise"]) == \
        ("ebno", "fibonacci", "rrc", 0.25, 6, "tmcoding")
    assert (s["doppler_lifetime"], s["modulation"], s["pattern"], s["crc"]) == ("persist", "none", "0101", "crc16")
    s = dict(keys(tt.spec_to_json([Segment.sum(shaped([("poke", "randomise", 7), ("poke", "crc", 0)],
                                                      type="bits", bits="1", sync="1"))]))[0])
    assert s["randomise"] == "tmcoding" and s["crc"] == "none"  # any randomiser but 2 is the 131071-bit one


def test_interleave_unit_0_is_written_as_1():
    s = shaped([("poke", "interleave", 4)], type="bits", bits="1" * 8)
    assert dict(keys(tt.spec_to_json([Segment.sum(s)]))[0])["interleave_unit"] == 1


def test_generator_objects_written():
    s = shaped([("seq_generated", "payload", PN, 100), ("seq_generated", "sync", GOLD, 31),
                ("seq_generated", "acq_code", DOTTED, 5)], type="bits")
    d = dict(keys(tt.spec_to_json([Segment.sum(s)]))[0])
    pn, gold, dotted = (dict(d[k]) for k in ("payload_gen", "sync_gen", "acq_code_gen"))
    assert pn == {"kind": "pn", "len": 100, "reg_bits": 7, "poly": "0x0", "seed": "0x0", "lfsr": 0}
    assert list(gold) == ["kind", "len", "reg_bits", "taps_a", "seed_a", "taps_b", "seed_b"]
    assert dotted == {"kind": "dotted", "len": 5}


# ---------------------------------------------------------------------------
# Writer: numbers read back to the same bits
# ---------------------------------------------------------------------------

def test_doubles_read_back_to_the_same_bits():
    rng = np.random.default_rng(5)
    values = [0.1 + 0.2, 1 / 3, 2.048e6 * 0.1, -1e-300, 5e-324, 1.7976931348623157e308, 123456789.12345679,
              *rng.standard_normal(20) * 10.0 ** rng.integers(-30, 30, 20)]
    for v in values:
        s = Synth("tone", freq=v, snr=(v, -v), level=v, carrier_hz=abs(v) or 1.0)
        back = first_source(tt.spec_to_json([Segment.sum(s, fs=v)]))
        assert back["freq"] == v and back["snr"] == v and back["snr_hi"] == -v and back["level"] == v
        assert json.loads(tt.spec_to_json([Segment.sum(s)]))["segments"][0]["freq"] == v  # Python reads the same


def test_symbols_read_back_to_the_same_float32_bits():
    pts = (np.random.default_rng(2).standard_normal(64) * 1e3).astype(np.float32).view(np.complex64)
    back = first_source(tt.spec_to_json([Segment.sum(Synth("symbols", symbols=pts))]))
    assert back["symbols"] == pts.tobytes()


def test_counts_written_in_full():
    seg = Segment.sum(Synth("tone", acq_code="1", acq_reps=2**53 + 1), num_samples=2**53 - 1,
                      off_samples=(0, 2**60), repeats=2**63)
    d = dict(keys(tt.spec_to_json([seg]))[0])
    assert d["num_samples"] == 2**53 - 1 and d["off_samples"] == [0, 2**60] and d["repeats"] == 2**63
    assert d["acq_reps"] == 2**53 + 1  # exact in the text; a reader through doubles rounds it


@pytest.mark.parametrize("poly, written", [
    (0, 0), (0x41, 0x41), (2**53, 2**53), (2**53 + 1, "0x20000000000001"),
    (0x800000000000000D, "0x800000000000000d"), (2**64 - 1, "0xffffffffffffffff")])
def test_pn_poly_number_up_to_2_53_else_string(poly, written):
    t = tt.spec_to_json([Segment.sum(Synth("pn", pn_length=64, pn_poly=poly))])
    assert json.loads(t)["segments"][0]["pn_poly"] == written
    assert first_source(t)["pn_poly"] == poly
    assert tt.reencode(t) == t


# ---------------------------------------------------------------------------
# Reader: structure, defaults, words
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("text", [
    "", "not json", "[]", "null", '{"segments": []}', '{"segments": {}}', '{"segments": 1}', "{}",
    '{"segments": [1]}', '{"segments": [{}]}', '{"segments": [{"type": "sine"}]}',
    '{"segments": [{"type": 5}]}', '{"segments": [{"type": null}]}', '{"segments": [{"type": ["tone"]}]}',
    '{"segments": [{"type": "Tone"}]}', '{"segments": [{"type": "tone"}, {"freq": 1}]}',
    '{"segments": [{"sum": [{"type": "tone"}], "type": "tone"}]}', '{"segments": [{"sum": []}]}',
    '{"segments": [{"sum": [{"type": "tone"}, 3]}]}', '{"segments": [{"sum": [{"type": "tone"}, {}]}]}',
    '{"segments": [{"type": "tone", "frame": 5}]}', '{"segments": [{"type": "tone", "frame": null}]}',
])
def test_refused_structure(text):
    assert refused(text)


def test_trailing_text_and_duplicate_keys():
    # cJSON stops after a complete value; of duplicate keys the first counts
    r = tt.parse_json('{"segments": [{"type": "tone", "seed": 5, "seed": 6}]} and then anything')
    assert r["segments"][0]["sources"][0]["seed"] == 5
    assert refused('{"segments": [{"type": "sine", "type": "tone"}]}')


def test_minimal_source_defaults():
    r = tt.parse_json('{"segments": [{"type": "tone"}]}')
    assert (r["repeat"], r["continuous"], r["seed_advance"]) == (False, False, 0)
    g = r["segments"][0]
    assert (g["fs"], g["num_samples"], g["off_samples"], g["repeats"], g["delay_samples"], g["gap_noise"],
            g["ranged"]) == (1.0, 0, 0, 1, 0, 0, 0)
    s = g["sources"][0]
    assert (s["type"], s["freq"], s["snr"], s["snr_mode"], s["seed"], s["sps"], s["pn_length"], s["pn_poly"],
            s["lfsr"], s["level"], s["acq_reps"], s["crc"], s["modulation"], s["pulse"], s["rrc_beta"],
            s["rrc_span"], s["frame"]) == (0, 0.0, 100.0, 0, 1, 8, 7, 0, 0, 0.0, 1, 1, 0, 0, 0.0, 0, None)
    assert first_source(scene({"type": "bits"}))["modulation"] == 1  # bits: bpsk by default
    assert first_source(scene({"type": "tone", "pulse": "rrc"}))[("rrc_beta")] == 0.35
    assert first_source(scene({"type": "tone", "pulse": "rrc"}))["rrc_span"] == 8


@pytest.mark.parametrize("value, lo, hi, ranged", [
    (100, 100, 0, False), ([100, 200], 100, 200, True), ([200, 100], 200, 100, True),
    ([100, 200, 300], 0, 0, False), ([100], 0, 0, False), ([], 0, 0, False), (["100", 200], 0, 0, False),
    ("100", 0, 0, False), (None, 0, 0, False), ({"lo": 1}, 0, 0, False), (True, 0, 0, False),
])
def test_number_or_range(value, lo, hi, ranged):
    g = tt.parse_json(scene({"type": "tone"}, num_samples=value, delay_samples=value))["segments"][0]
    assert (g["num_samples"], g["num_samples_hi"], g["delay_samples"], g["delay_samples_hi"]) == (lo, hi, lo, hi)
    assert g["ranged"] == (0x50 if ranged else 0)
    s = first_source(scene({"type": "tone", "freq": value}))
    assert (s["freq"], s["freq_hi"], s["ranged"]) == (float(lo), float(hi), 1 if ranged else 0)


def test_sum_forms():
    g = tt.parse_json('{"segments": [{"fs": 8, "num_samples": 5, "sum": [{"type": "tone"}, {"type": "noise"}]}]}')
    g = g["segments"][0]
    assert (g["fs"], g["num_samples"], [s["type"] for s in g["sources"]]) == (8.0, 5, [0, 1])
    # a "sum" that is no array makes the element an inline source
    g = tt.parse_json('{"segments": [{"type": "pn", "sum": {"type": "tone"}, "num_samples": 3}]}')
    assert g is None  # ... but "sum" with "type" is refused whatever "sum" holds
    g = tt.parse_json('{"segments": [{"sum": {"type": "tone"}, "num_samples": 3}]}')
    assert g is None  # ... and without "type" the element is a source without a type
    g = tt.parse_json('{"segments": [{"sum": 7, "type": "noise"}]}')
    assert g is None


# word keys holding other words, numbers, arrays, null: the default or the refusal of their table
WORDS = [
    ("snr_mode", ["auto", "fs", "ebno", "esno"], [0, 1, 2, 3], 0),
    ("lfsr", ["galois", "fibonacci"], [0, 1], 0),
    ("doppler_lifetime", ["per_instance", "persist"], [0, 1], 0),
    ("crc", ["none", "crc16"], [0, 1], 1),
    ("randomise", ["off", "tmcoding", "legacy"], [0, 1, 2], 0),
]


@pytest.mark.parametrize("key, words, values, default", WORDS)
def test_source_words(key, words, values, default):
    for w, v in zip(words, values):
        assert first_source(scene({"type": "tone", key: w}))[key] == v
    for other in ("Fibonacci", "", "persist ", 1, 0, 2.0, [], ["ebno"], None, {}, False):
        assert first_source(scene({"type": "tone", key: other}))[key] == default


def test_flags_only_for_json_true():
    fields = {"background": "background", "asm": "attach_asm", "conv": "convolutional"}
    for key, field in fields.items():
        assert first_source(scene({"type": "tone", key: True}))[field] == 1
        for other in (1, "true", False, None, [True]):
            assert first_source(scene({"type": "tone", key: other}))[field] == 0
    assert first_source(scene({"type": "tone", "randomise": True}))["randomise"] == 1
    for key in ("repeat", "continuous"):
        for v, want in ((True, True), (1, False), ("true", False), (None, False)):
            assert tt.parse_json(json.dumps({key: v, "segments": [{"type": "tone"}]}))[key] is want


def test_modulation_bits_only():
    for w, v in (("none", 0), ("bpsk", 1), ("qpsk", 2), ("8psk", 1), (2, 1), (None, 1)):
        assert first_source(scene({"type": "bits", "modulation": w}))["modulation"] == v
    assert first_source(scene({"type": "bpsk", "modulation": "qpsk"}))["modulation"] == 0


def test_segment_and_scene_words():
    for w, v in (("off", 1), ("auto", 0), ("OFF", 0), (1, 0), (None, 0)):
        assert tt.parse_json(scene({"type": "tone"}, gap_noise=w))["segments"][0]["gap_noise"] == v
    for w, v in (("none", 0), ("noise", 1), ("all", 2), ("All", 0), (2, 0), (["all"], 0)):
        assert tt.parse_json(json.dumps({"seed_advance": w, "segments": [{"type": "tone"}]}))["seed_advance"] == v


def test_pulse_reads_its_parameters_only_for_rrc():
    s = first_source(scene({"type": "bpsk", "pulse": "rrc", "rrc_beta": 0.2, "rrc_span": 4}))
    assert (s["pulse"], s["rrc_beta"], s["rrc_span"]) == (1, 0.2, 4)
    s = first_source(scene({"type": "bpsk", "pulse": "rect", "rrc_beta": 0.2, "rrc_span": 4}))
    assert (s["pulse"], s["rrc_beta"], s["rrc_span"]) == (0, 0.0, 0)


def test_symbols_read():
    assert first_source(scene({"type": "symbols", "symbols": [1, 2, 3]}))["symbols"] == \
        np.array([1 + 2j], np.complex64).tobytes()
    assert first_source(scene({"type": "symbols", "symbols": [1, "x", None, 4]}))["symbols"] == \
        np.array([1, 4j], np.complex64).tobytes()
    for v in ([1], [], 5, "12", None):
        assert first_source(scene({"type": "symbols", "symbols": v}))["symbols"] is None
    assert first_source(scene({"type": "tone", "symbols": [1, 2]}))["symbols"] is None  # symbols sources only
    # at float's edge: as NumPy rounds (the largest float up to half a unit above it)
    vals = [3.4028235e38, float.fromhex("0x1.fffffefp127"), -float.fromhex("0x1.fffffefp127"), 1e-300]
    big = first_source('{"segments": [{"type": "symbols", "symbols": [%s]}]}' % ", ".join(map(repr, vals)))
    assert big["symbols"] == np.array(vals, np.float32).tobytes()
    # a point that rounds to infinity (or a number beyond the double range) could not be written back
    for v in ("1e999", "-1e999", "1e300", "-1e300", repr(float.fromhex("0x1.ffffffp127"))):
        assert tt.parse_json('{"segments": [{"type": "symbols", "symbols": [0, %s]}]}' % v) is None


# ---------------------------------------------------------------------------
# Reader: numbers into integer fields
# ---------------------------------------------------------------------------

# Integers are read from their text, exactly: a double would round those
# above 2^53 (2^53 + 1 to 2^53, 2^64 - 1 to 2^64) and a fraction of twenty
# nines to the next integer.
U64 = [(0, 0), (12.9, 12), (-0.5, 0), (2**53, 2**53), (18446744073709549568, 2**64 - 2048),
       (2**53 + 1, 2**53 + 1), (2**63 + 1, 2**63 + 1), (2**64 - 1, 2**64 - 1), ("1.8446744073709551615e19", 2**64 - 1),
       ("18446744073709551615.999", 2**64 - 1), ("9007199254740993E0", 2**53 + 1), ("1e19", 10**19),
       ("0.99999999999999999999", 0), ("-0.99999999999999999999", 0), ("0e999999", 0),
       ("-1", None), ("1e999", None), ("-1e999", None), ("18446744073709551616", None), ("1e20", None),
       ("18446744073709551615.5e1", None), ("-1e-999", 0)]
I32 = [(-1, -1), (-2**31, -2**31), (2**31 - 1, 2**31 - 1), (-2147483648.9, -2**31), ("2147483648", None),
       ("-2147483649", None), ("1e999", None), ("2147483647.99999999999", 2**31 - 1),
       ("-2147483648.99999999999", -2**31), ("-0.5", 0)]
U32 = [(0, 0), (4294967295, 4294967295), (7.99, 7), ("-1", None), ("4294967296", None), ("1e999", None),
       ("4294967295.99999999999", 4294967295)]


def as_json(v):
    return v if isinstance(v, str) else json.dumps(v)


def source_text(key, v, **more):
    body = ", ".join(f'"{k}": {w}' for k, w in more.items())
    return '{"segments": [{"type": "dsss", %s"%s": %s}]}' % (body + ", " if body else "", key, as_json(v))


@pytest.mark.parametrize("key", ["span", "acq_reps", "pn_poly"])
@pytest.mark.parametrize("v, want", U64)
def test_u64_source_keys(key, v, want):
    r = tt.parse_json(source_text(key, v))
    assert (r is None) if want is None else (r["segments"][0]["sources"][0][key] == want)


@pytest.mark.parametrize("key", ["num_samples", "off_samples", "delay_samples", "repeats"])
@pytest.mark.parametrize("v, want", U64)
def test_u64_segment_keys(key, v, want):
    r = tt.parse_json(source_text(key, v))
    assert (r is None) if want is None else (r["segments"][0][key] == want)
    if key != "repeats":  # each end of a range
        r = tt.parse_json(source_text(key, f"[1, {as_json(v)}]"))
        assert (r is None) if want is None else (r["segments"][0][key + "_hi"] == want)
        r = tt.parse_json(source_text(key, f"[{as_json(v)}, 1]"))
        assert (r is None) if want is None else (r["segments"][0][key] == want)


@pytest.mark.parametrize("key", ["sps", "pn_length", "rrc_span"])
@pytest.mark.parametrize("v, want", I32)
def test_i32_keys(key, v, want):
    r = tt.parse_json(source_text(key, v, pulse='"rrc"'))
    assert (r is None) if want is None else (r["segments"][0]["sources"][0][key] == want)


@pytest.mark.parametrize("key", ["rs_depth", "interleave", "interleave_unit"])
@pytest.mark.parametrize("v, want", U32)
def test_u32_keys(key, v, want):
    r = tt.parse_json(source_text(key, v))
    assert (r is None) if want is None else (r["segments"][0]["sources"][0][key] == want)


@pytest.mark.parametrize("v, want", [(0, 0), (5.7, 5), (-1, 2**32 - 1), (-2**32 - 3, 2**32 - 3), (2**32 + 5, 5),
                                     (-0.9, 0), (2**64 + 5, 5), (-2**64 - 1, 2**32 - 1), ("4294967301.99", 5),
                                     ("1.8446744073709551621e19", 5), ("1e999", None), ("-1e999", None)])
def test_seed_modulo_2_32(v, want):
    r = tt.parse_json(source_text("seed", v))
    assert (r is None) if want is None else (r["segments"][0]["sources"][0]["seed"] == want)
    if want is not None and isinstance(v, int):
        assert Synth(seed=v).seed == want  # as the Synth constructor takes it


def test_numbers_as_other_values_take_the_default():
    s = first_source(scene({"type": "tone", "seed": "5", "sps": None, "pn_length": [3], "span": True,
                            "fs": "2", "acq_reps": {}, "carrier_hz": "1e9"}, num_samples="10"))
    assert (s["seed"], s["sps"], s["pn_length"], s["span"], s["acq_reps"], s["carrier_hz"]) == (1, 8, 7, 0, 1, 0.0)


# ---------------------------------------------------------------------------
# Reader: literals, generators, the frame
# ---------------------------------------------------------------------------

def test_literal_rule_keeps_only_0_and_1():
    rng = random.Random(7)
    alphabet = "01 01\t2ab-_\u00e9\u2211x\n,.10"
    for n in (0, 1, 5, 64, 1000):
        s = "".join(rng.choice(alphabet) for _ in range(n))
        want = "".join(ch for ch in s if ch in "01")
        assert tt.bits_01(s) == bytes(int(c) for c in want)
        src = first_source(scene({"type": "bits", "pattern": s, "acq_code": s, "sync": s}))
        for key in ("payload", "acq_code", "sync"):
            assert src[key]["bits"] == (bytes(int(c) for c in want) or None)
            assert src[key]["len"] == len(want)


def test_payload_keys_by_type():
    pat, pay = "1100", "1010"
    both = {"pattern": pat, "payload": pay}
    assert first_source(scene(dict(type="bits", **both)))["payload"]["bits"] == b"\1\1\0\0"
    assert first_source(scene({"type": "bits", "payload": pay}))["payload"]["bits"] is None
    for t in ("dsss", "pn", "bpsk", "qpsk"):
        assert first_source(scene(dict(type=t, **both)))["payload"]["bits"] == b"\1\0\1\0"
        assert first_source(scene({"type": t, "pattern": pat}))["payload"]["bits"] == b"\1\1\0\0"
    for t in ("tone", "noise", "chirp", "symbols"):
        assert first_source(scene(dict(type=t, **both)))["payload"]["len"] == 0
    assert first_source(scene({"type": "dsss", "data_code": "101"}))["data_code"]["len"] == 3
    assert first_source(scene({"type": "bits", "data_code": "101"}))["data_code"]["len"] == 0  # dsss only


PN_GEN = {"kind": "pn", "len": 15, "reg_bits": 4}


@pytest.mark.parametrize("lit, gen", [
    ("acq_code", "acq_code_gen"), ("sync", "sync_gen"), ("data_code", "data_code_gen"), ("payload", "payload_gen"),
    ("pattern", "payload_gen")])
def test_literal_with_its_generator_is_refused(lit, gen):
    assert not refused(scene({"type": "dsss", gen: PN_GEN}))
    assert not refused(scene({"type": "dsss", lit: "1"}))
    assert refused(scene({"type": "dsss", lit: "1", gen: PN_GEN}))
    assert refused(scene({"type": "dsss", lit: 5, gen: PN_GEN}))  # present in any form
    assert refused(scene({"type": "dsss", gen: "pn"}))  # a generator that is no object


def test_pattern_with_payload_gen_when_payload_is_there_too():
    assert refused(scene({"type": "bits", "payload": "1", "pattern": "1", "payload_gen": PN_GEN}))


@pytest.mark.parametrize("gen, ok", [
    ({"kind": "dotted", "len": 5}, True),
    ({"kind": "dotted", "len": 5.9}, True),
    ({"kind": "dotted"}, False), ({"kind": "dotted", "len": 0}, False), ({"kind": "dotted", "len": 0.5}, False),
    ({"kind": "dotted", "len": -1}, False), ({"kind": "dotted", "len": "5"}, False),
    ({"kind": "dotted", "len": 1e999}, False), ({"kind": "dotted", "len": 2.0**64}, False),
    ({"len": 5}, False), ({"kind": "literal", "len": 5}, False), ({"kind": "PN", "len": 5}, False),
    ({"kind": 1, "len": 5}, False), ({"kind": None, "len": 5}, False),
    ({"kind": "pn", "len": 5}, False), ({"kind": "pn", "len": 5, "reg_bits": 0}, False),
    ({"kind": "pn", "len": 5, "reg_bits": 1}, True), ({"kind": "pn", "len": 5, "reg_bits": 64}, True),
    ({"kind": "pn", "len": 5, "reg_bits": 65}, False), ({"kind": "pn", "len": 5, "reg_bits": -1}, False),
    ({"kind": "gold", "len": 5, "reg_bits": 10}, True), ({"kind": "gold", "len": 5}, False),
    ({"kind": "pn", "len": 5, "reg_bits": 7, "lfsr": -1}, False),
    ({"kind": "pn", "len": 5, "reg_bits": 7, "poly": "0xZZ"}, False),
    ({"kind": "gold", "len": 5, "reg_bits": 7, "seed_b": "-1"}, False),
])
def test_generator_object(gen, ok):
    assert refused(scene({"type": "bits", "payload_gen": gen})) is not ok


def test_generator_read_whole():
    gen = {"kind": "pn", "len": 1e6, "reg_bits": 20, "poly": "0x80004", "seed": "017", "lfsr": 1,
           "taps_a": "0x5"}  # taps of a pn generator are not read
    q = first_source(scene({"type": "bits", "payload_gen": gen}))["payload"]
    assert (q["kind"], q["len"], q["reg_bits"], q["poly"], q["seed"], q["lfsr"], q["taps_a"], q["bits"]) == \
        (PN, 10**6, 20, 0x80004, 0o17, 1, 0, None)
    gen = {"kind": "gold", "len": 1023, "reg_bits": 10, "taps_a": "0x204", "seed_a": "1", "taps_b": "0X3A6",
           "seed_b": "01777", "poly": "5"}
    q = first_source(scene({"type": "bits", "acq_code_gen": gen}))["acq_code"]
    assert (q["kind"], q["taps_a"], q["seed_a"], q["taps_b"], q["seed_b"], q["poly"]) == \
        (GOLD, 0x204, 1, 0x3A6, 0o1777, 0)
    q = first_source(scene({"type": "bits", "sync_gen": {"kind": "dotted", "len": 8, "reg_bits": 99}}))["sync"]
    assert (q["kind"], q["len"], q["reg_bits"]) == (DOTTED, 8, 0)


def python_c_int(s):
    """C's strtoull notation (base 0) as Python reads it, or None."""
    t = s.lstrip(" \t\n\r\f\v")
    try:
        if t[:2] in ("0x", "0X"):
            if not t[2:] or not all(c in "0123456789abcdefABCDEF" for c in t[2:]):
                return None
            v = int(t, 16)
        elif t[:1] == "0":
            v = int(t, 8) if all(c in "01234567" for c in t) else None
        else:
            v = int(t) if t and all(c in "0123456789" for c in t) else None
    except ValueError:
        return None
    return v if v is not None and v < 2**64 else None


@pytest.mark.parametrize("s", [
    "0x0", "0x41", "0XABCdef", "0x800000000000000d", "0xffffffffffffffff", "0x10000000000000000", "017", "0",
    "00", "08", "0777777777777777777777", "01777777777777777777777", "02000000000000000000000", "12345",
    "18446744073709551615", "18446744073709551616", " 0x5", "\t42", "0x", "", " ", "-1", "+1", "0x-1", "1 ",
    "5a", "0x5g", "1e3", "١٢",
])
def test_generator_strings_as_c_reads_them(s):
    want = python_c_int(s)
    gen = {"kind": "pn", "len": 7, "reg_bits": 3, "poly": s, "seed": s}
    r = tt.parse_json(scene({"type": "bits", "payload_gen": gen, "pn_poly": s}))
    if want is None:
        assert r is None
    else:
        src = r["segments"][0]["sources"][0]
        assert src["payload"]["poly"] == src["payload"]["seed"] == src["pn_poly"] == want


def test_generator_strings_other_values_read_0():
    gen = {"kind": "pn", "len": 7, "reg_bits": 3, "poly": 65, "seed": None}
    q = first_source(scene({"type": "bits", "payload_gen": gen}))["payload"]
    assert (q["poly"], q["seed"]) == (0, 0)


def frame_scene(frame, t="bits"):
    return scene({"type": t, "pattern": "1", "frame": frame})


def test_frame_read_whole():
    frame = {"fields": [{"name": "asm", "lit": "0001 1010", "reps": 2},
                        {"name": "data", "gen": {"kind": "dotted", "len": 1784}},
                        {"name": "p" * 15, "bits": 256, "derived_by": 1}, {}],
             "stages": [{"kind": "rs", "first_field": 1, "n_fields": 2, "depth": 1},
                        {"kind": "interleave", "first_field": 1, "n_fields": 2, "depth": 4, "unit_bits": 8},
                        {"kind": 4096.7, "emit_num": 2, "emit_den": 1}, {"kind": "crc16"}, {"kind": "conv"},
                        {"kind": "randomise"}]}
    f = first_source(frame_scene(frame))["frame"]
    assert [x["name"] for x in f["fields"]] == ["asm", "data", "p" * 15, ""]
    assert f["fields"][0]["seq"]["bits"] == bytes([0, 0, 0, 1, 1, 0, 1, 0]) and f["fields"][0]["reps"] == 2
    assert (f["fields"][1]["seq"]["kind"], f["fields"][1]["seq"]["len"]) == (DOTTED, 1784)
    assert (f["fields"][2]["bits"], f["fields"][2]["derived_by"], f["fields"][2]["seq"]["len"]) == (256, 1, 0)
    assert [s["kind"] for s in f["stages"]] == [1, 4, 4096, 0, 3, 2]
    assert (f["stages"][1]["depth"], f["stages"][1]["unit_bits"], f["stages"][2]["emit_num"]) == (4, 8, 2)
    assert first_source(frame_scene({}))["frame"] == {"fields": [], "stages": []}


@pytest.mark.parametrize("frame", [
    {"fields": [{}] * 17}, {"stages": [{"kind": "crc16"}] * 9}, {"fields": {}}, {"stages": "crc16"},
    {"fields": [1]}, {"stages": [[]]}, {"fields": [{"name": "p" * 16}]}, {"fields": [{"name": "\u00e9" * 8}]},
    {"fields": [{"lit": "1", "gen": {"kind": "dotted", "len": 1}}]}, {"fields": [{"gen": {"kind": "x"}}]},
    {"stages": [{}]}, {"stages": [{"kind": "crc"}]}, {"stages": [{"kind": -1}]}, {"stages": [{"kind": None}]},
    {"stages": [{"kind": 2.0**32}]}, {"stages": [{"kind": "rs", "depth": -1}]},
    {"stages": [{"kind": "rs", "emit_num": 1e999}]}, {"fields": [{"reps": -1}]}, {"fields": [{"bits": 2.0**64}]},
    {"fields": [{"derived_by": 2.0**32}]}, [], "frame",
])
def test_frame_refusals(frame):
    assert refused(frame_scene(frame))


def test_frame_name_must_be_utf8():
    # the one text the reader keeps; bytes that are no UTF-8 come only from a
    # file (a str cannot hold them), here as bytes
    for name, ok in ((b"caf\xc3\xa9", True), (b"\xff", False), (b"\xc3", False), (b"\xed\xa0\x80", False),
                     (b"\xc0\xaf", False), (b"\xf4\x90\x80\x80", False), (b"\xf0\x9f\x98\x80", True)):
        t = b'{"segments": [{"type": "bits", "pattern": "1", "frame": {"fields": [{"name": "%s"}]}}]}' % name
        r = tt.parse_json(t)
        assert (r is not None) is ok
        if ok:
            assert r["segments"][0]["sources"][0]["frame"]["fields"][0]["name"] == name.decode()


def test_frame_limits_accepted():
    f = first_source(frame_scene({"fields": [{"lit": "1"}] * 16, "stages": [{"kind": 0}] * 8}))["frame"]
    assert (len(f["fields"]), len(f["stages"])) == (16, 8)


# ---------------------------------------------------------------------------
# Round trips over records
# ---------------------------------------------------------------------------

def scenes():
    """Segments covering every key of the format."""
    rng = np.random.default_rng(11)
    frame_src = shaped([("attach_frame", [np.ones(5, np.uint8), None])], type="bits", bits="11")
    gen_src = shaped([("seq_generated", "payload", PN, 1000), ("seq_generated", "acq_code", GOLD, 63),
                      ("seq_generated", "sync", DOTTED, 8)], type="bits", acq_reps=3, crc="none")
    return [
        [Segment.sum(Synth("tone", freq=(1e3, 2e3), snr=(0, 10), level=(-3, 0), seed=2**32 - 1),
                     fs=1e6, num_samples=(100, 200), off_samples=(5, 50), delay_samples=(0, 9), repeats=4)],
        [Segment.sum(Synth("bpsk", sps=4, snr=10, pulse="rrc", rrc_beta=0.2, rrc_span=5),
                     Synth("tone", freq=0.1 + 0.2, level=-6, doppler=(1, 2), doppler_rate=(0.1, 0.2),
                           carrier_hz=2.2e9, doppler_lifetime="persist", background=1),
                     gap_noise="off", num_samples=1000)],
        [Segment.sum(Synth("chirp", freq=-1e4, f_end=(1e4, 2e4), span=777, snr_mode="fs"), fs=1e5)],
        [Segment.sum(Synth("symbols", symbols=(rng.standard_normal(8) + 1j).astype(np.complex64), sps=2))],
        [Segment.sum(Synth("bits", bits=rng.integers(0, 2, 1784 * 2 - 16, dtype=np.uint8), attach_asm=1,
                           acq_code="10", acq_reps=2, sync="0110", crc="crc16", rs_depth=2, randomise=2,
                           convolutional=1, modulation="qpsk"))],
        [Segment.sum(Synth("bpsk", bits="1011", sync="1111", crc="none", pn_length=64,
                           pn_poly=0x800000000000000D, lfsr="fibonacci"))],
        [Segment.sum(Synth("dsss", acq_code="1110010", acq_reps=2, data_code="11010", sync="1", bits="0110"))],
        [Segment.sum(Synth("dsss", data_code="1101", bits="01", symbol_rate=1e3, sps=2)),
         Segment.sum(Synth("dsss", data_code="1101", symbol_rate=2e3, dsss_code_only=1))],
        [Segment.sum(gen_src), Segment.sum(frame_src), Segment.sum(Synth("noise", seed=9))],
    ]


@pytest.mark.parametrize("segs", scenes())
@pytest.mark.parametrize("repeat, continuous, adv", [(0, 0, 0), (1, 0, 2), (0, 1, 1)])
def test_records_round_trip(segs, repeat, continuous, adv):
    t = tt.spec_to_json(segs, repeat, continuous, adv)
    assert tt.reencode(t) == t
    r = tt.parse_json(t)
    assert (r["repeat"], r["continuous"], r["seed_advance"]) == (bool(repeat), bool(continuous), adv)
    for seg, g in zip(segs, r["segments"], strict=True):
        assert g["fs"] == seg.fs and ["auto", "off"][g["gap_noise"]] == seg.gap_noise
        for k in ("num_samples", "off_samples", "delay_samples"):
            want = getattr(seg, k)
            assert ((g[k], g[k + "_hi"]) if isinstance(want, tuple) else g[k]) == want
        assert g["repeats"] == max(seg.repeats, 1)
        for synth, got in zip(seg.sources, g["sources"], strict=True):
            want = tt.source_record(synth)
            # settings a source does not use are not carried
            if want["type"] != 6:
                want["modulation"] = 0
            if want["type"] != 8:
                want["data_code"] = got["data_code"]
                want["symbol_rate"] = got["symbol_rate"]
                want["dsss_code_only"] = 0
            if want["type"] != 7:
                want["symbols"], want["n_symbols"] = None, 0
            if want["type"] != 5 and want["span"] == 0:
                want["f_end"] = 0.0
            if not (tt.source_is_framed(synth) or want["type"] == 8) or \
                    (want["type"] == 8 and want["symbol_rate"] > 0):
                want["crc"] = 1
            if want["pulse"] == 0:
                want["rrc_beta"], want["rrc_span"] = 0.0, 0
            if want["interleave"] and not want["interleave_unit"]:
                want["interleave_unit"] = 1
            want["background"] = min(want["background"], 1)
            for k in ("payload", "acq_code", "sync", "data_code"):
                if want[k]["kind"] == DOTTED:
                    want[k]["reg_bits"] = 0  # a dotted pattern has no register
            assert got == want


def test_unused_settings_are_not_carried():
    # a round trip is not identity for what a source does not use; rendering is
    s = first_source(tt.spec_to_json([Segment.sum(Synth("tone", crc="none", modulation="qpsk", background=2,
                                                        rrc_beta=0.5, bits="101"))]))
    assert (s["crc"], s["modulation"], s["background"], s["rrc_beta"], s["payload"]["len"]) == (1, 0, 1, 0.0, 0)


# ---------------------------------------------------------------------------
# The scene file reader
# ---------------------------------------------------------------------------

def test_file_read_whole_with_nul(tmp_path):
    p = tmp_path / "scene.json"
    for data in (b"", b"{}", b"x" * 100_000, b'{"a":\x00 1}'):
        p.write_bytes(data)
        assert tt.read_file(p) == (data, True)
        assert tt.read_file(str(p).encode()) == (data, True)


def test_file_not_regular_is_refused_without_opening(tmp_path, isolated):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    # a FIFO without a writer would block an open for reading: run it apart
    r = isolated(f"""
        from zelkor import _tessel_compose_tests as tt
        print(tt.read_file({str(fifo)!r}), tt.read_file({str(tmp_path)!r}), tt.read_file({str(tmp_path / "no")!r}),
              tt.read_file("/dev/null"))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["None"] * 4


@pytest.mark.parametrize("ref, want", [(0, 1), (1, 2), (1.9, 2), (2, 3), (3, None), (-1, None), ("1e999", None),
                                       ("18446744073709551615", None), ('"1"', 0), ("null", 0)])
def test_noise_ref_names_a_source_of_the_segment(ref, want):
    t = ('{"segments": [{"sum": [{"type": "tone"}, {"type": "bpsk", "snr": 3}, {"type": "noise", "noise_ref": %s}]}]}'
         % (ref if isinstance(ref, str) else json.dumps(ref)))
    r = tt.parse_json(t)
    assert (r is None) if want is None else (r["segments"][0]["sources"][2]["noise_ref"] == want)
    if want:
        assert json.loads(tt.reencode(t))["segments"][0]["sum"][2]["noise_ref"] == want - 1
