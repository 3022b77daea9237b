"""Composer.to_json, Composer.from_json and Composer.from_file: a scene's
text reads back into a composer that writes the same text and renders the
same samples bit for bit (from the text, from a file, and from
Composer(c.segments)); texts are validated at read; hostile texts and paths
are refused with ValueError or OSError, never a crash or an abort."""

import json
import os
import sys

import numpy as np
import pytest

from _records import DOTTED, GOLD, PN, shaped
from zelkor import _tessel_compose_tests as tt
from zelkor.tessel_compose import Composer, Segment, Synth




def scene_table():
    """(name, segments, composer keywords)."""
    rng = np.random.default_rng(3)
    payload = rng.integers(0, 2, 1784 * 2 - 16, dtype=np.uint8)
    return [
        ("ranged spans and values",
         [Segment.sum(Synth("tone", freq=(0.01, 0.02), snr=(3, 10), level=(-6, 0), seed=7),
                      num_samples=(100, 300), off_samples=(10, 50), delay_samples=(0, 20), repeats=3, fs=1.0)],
         {}),
        ("sum with a shared floor",
         [Segment.sum(Synth("tone", freq=0.05, level=-6, seed=2), Synth("bpsk", snr=10, sps=4, seed=3),
                      num_samples=400, off_samples=100)], {}),
        ("symbols",
         [Segment.sum(Synth("symbols", symbols=np.exp(2j * np.pi * np.arange(8) / 8), sps=2, snr=20, seed=4),
                      num_samples=256)], {}),
        ("chirp with a span",
         [Segment.sum(Synth("chirp", freq=-0.1, f_end=0.1 + 0.2, span=300, seed=5), num_samples=500,
                      off_samples=20)], {"repeat": True}),
        ("bits, generated payload",
         [Segment.sum(shaped([("seq_generated", "payload", PN, 127)], type="bits", sps=2, snr=15, seed=6),
                      num_samples=600)], {}),
        ("framed bits, every coding flag",
         [Segment.sum(Synth("bits", bits=payload, attach_asm=1, acq_code="1010", acq_reps=2, sync="0110",
                            crc="crc16", rs_depth=2, randomise=2, convolutional=1, modulation="qpsk", sps=2,
                            seed=8),
                      num_samples=9000)], {}),
        ("framed bpsk",
         [Segment.sum(Synth("bpsk", bits="1011001", sync="1111", crc="crc16", sps=4, snr=12, seed=9),
                      num_samples=300)], {"continuous": True}),
        ("dsss burst",
         [Segment.sum(Synth("dsss", acq_code="1110010", acq_reps=2, data_code="11010", sync="1", bits="0110",
                            sps=2, snr=5, seed=10), off_samples=30)], {}),
        ("dsss continuous",
         [Segment.sum(Synth("dsss", data_code="1101", bits="01", symbol_rate=1e3, sps=2, seed=11), fs=64e3,
                      num_samples=700),
          Segment.sum(Synth("dsss", data_code="11010", symbol_rate=2e3, dsss_code_only=1, sps=1, seed=12),
                      fs=64e3, num_samples=300)], {}),
        ("a frame object",
         [Segment.sum(shaped([("attach_frame", [np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8), None]),
                              ("frame_stage", 0, 0, 2, 0, 0, 0, 0)],  # CRC-16 over both fields
                             type="bits", bits="1", modulation="none", seed=13), num_samples=200)], {}),
        ("pn above 2**53",
         [Segment.sum(Synth("pn", pn_length=64, pn_poly=0x800000000000000D, sps=1, seed=14), num_samples=128)],
         {}),
    ]


TABLE = scene_table()


@pytest.mark.parametrize("name, segs, kw", TABLE, ids=[c[0] for c in TABLE])
def test_round_trip(name, segs, kw, tmp_path):
    c = Composer(segs, **kw)
    t = c.to_json()
    d = Composer.from_json(t)
    assert d.to_json() == t
    path = tmp_path / "scene.json"
    path.write_text(t)
    f = Composer.from_file(path)
    assert f.to_json() == t
    s = Composer(c.segments, **kw)
    n = 4000
    want = c.execute(n)
    assert want.size and np.any(want != 0)
    for other in (d, f, s):
        assert np.array_equal(other.execute(n).view(np.uint32), want.view(np.uint32))
    assert (d.repeat, d.continuous) == (c.repeat, c.continuous)


def test_from_file_takes_str_bytes_and_path_like(tmp_path):
    t = Composer(Segment("tone", num_samples=5)).to_json()
    p = tmp_path / "s.json"
    p.write_text(t)
    for arg in (p, str(p), os.fsencode(p)):
        assert Composer.from_file(arg).to_json() == t


def test_shared_floor_reads_back_without_a_second_noise_source():
    c = Composer(Segment.sum(Synth("tone", level=-6, seed=2), Synth("bpsk", snr=10, sps=4, seed=3),
                             num_samples=100))
    t = c.to_json()
    srcs = json.loads(t)["segments"][0]["sum"]
    assert [s["type"] for s in srcs] == ["tone", "bpsk", "noise"]
    assert srcs[2]["noise_ref"] == 1 and [k for k in srcs[2]].index("noise_ref") == \
        [k for k in srcs[2]].index("level") + 1
    d = Composer.from_json(t)
    assert [s.type for s in d.segments[0].sources] == ["tone", "bpsk", "noise"]
    assert d.to_json() == t


def test_pn_poly_above_2_53_survives():
    c = Composer(Segment(type="pn", pn_length=64, pn_poly=0x800000000000000D, num_samples=64))
    assert Composer.from_json(c.to_json()).segments[0].sources[0].pn_poly == 0x800000000000000D


def test_subclass_made_without_init(tmp_path):
    class C(Composer):
        def __init__(self, *a, **k):
            raise AssertionError("__init__ must not run")

    t = Composer(Segment("tone", num_samples=5)).to_json()
    c = C.from_json(t)
    assert type(c) is C and c.to_json() == t
    p = tmp_path / "s.json"
    p.write_text(t)
    assert type(C.from_file(p)) is C


def test_errors():
    with pytest.raises(ValueError, match="^tessel_compose_from_json failed$"):
        Composer.from_json('{"segments": []}')
    with pytest.raises(TypeError):
        Composer.from_json(b'{"segments": [{"type": "tone"}]}')
    c = Composer(Segment("tone", num_samples=5))
    c.close()
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        c.to_json()


def test_from_file_refusals(tmp_path, isolated):
    bad = tmp_path / "bad.json"
    bad.write_text('{"segments": [{"type": "sine"}]}')
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # a FIFO without a writer would block an open for reading: run them apart
    r = isolated(f"""
        from zelkor.tessel_compose import Composer
        for p in ({str(fifo)!r}, {str(tmp_path)!r}, {str(tmp_path / "missing")!r}, {str(bad)!r}, "/dev/zero"):
            try:
                Composer.from_file(p)
            except OSError as e:
                print(type(e).__name__, e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["OSError tessel_compose_from_file failed"] * 5


def test_texts_are_validated_at_read():
    base = {"type": "bpsk", "sync": "11", "num_samples": 10}
    assert Composer.from_json(json.dumps({"segments": [dict(base, payload="1011")]}))
    for bad in (dict(base), dict(base, payload="1011", rs_depth=6), {"type": "tone", "sync": "1"},
                {"type": "dsss", "payload": "1", "sync": "1"}):
        with pytest.raises(ValueError, match="^tessel_compose_from_json failed$"):
            Composer.from_json(json.dumps({"segments": [bad]}))


def test_framed_payload_read_as_before_from_pattern():
    # a framed bpsk written by hand with "pattern" reads as its payload too
    t = json.dumps({"segments": [{"type": "bpsk", "pattern": "1011", "sync": "11", "num_samples": 10}]})
    assert json.loads(Composer.from_json(t).to_json())["segments"][0]["payload"] == "1011"


HOSTILE = [
    ("count 1e999", '{"segments": [{"type": "tone", "num_samples": 1e999}]}'),
    ("count -1", '{"segments": [{"type": "tone", "num_samples": -1}]}'),
    ("count 2**64", '{"segments": [{"type": "tone", "num_samples": 18446744073709551616}]}'),
    ("ranged count -1", '{"segments": [{"type": "tone", "num_samples": [5, -1]}]}'),
    ("repeats 1e999", '{"segments": [{"type": "tone", "repeats": 1e999}]}'),
    ("acq_reps -1", '{"segments": [{"type": "dsss", "acq_code": "1", "acq_reps": -1, "data_code": "10",'
                    ' "payload": "1"}]}'),
    ("span 1e999", '{"segments": [{"type": "chirp", "span": 1e999}]}'),
    ("sps 1e999", '{"segments": [{"type": "bpsk", "sps": 1e999}]}'),
    ("sps 2**31", '{"segments": [{"type": "bpsk", "sps": 2147483648}]}'),
    ("seed -1e999", '{"segments": [{"type": "tone", "seed": -1e999}]}'),
    ("rrc_span 1e10", '{"segments": [{"type": "bpsk", "pulse": "rrc", "rrc_span": 1e10}]}'),
    ("interleave -1", '{"segments": [{"type": "bits", "pattern": "1", "interleave": -1}]}'),
    ("pn_poly 2**64", '{"segments": [{"type": "pn", "pn_poly": 18446744073709551616}]}'),
    ("pn_poly bad string", '{"segments": [{"type": "pn", "pn_poly": "0xZ"}]}'),
    ("type as a number", '{"segments": [{"type": 0}]}'),
    ("type as an array", '{"segments": [{"type": ["tone"]}]}'),
    ("type null", '{"segments": [{"type": null}]}'),
    ("segments null", '{"segments": null}'),
    ("sum of numbers", '{"segments": [{"sum": [1, 2]}]}'),
    ("16-character name", '{"segments": [{"type": "bits", "pattern": "1", "frame": {"fields":'
                          ' [{"name": "abcdefghijklmnop", "lit": "1"}]}}]}'),
    ("17 fields", '{"segments": [{"type": "bits", "pattern": "1", "frame": {"fields": [%s]}}]}'
     % ", ".join(['{"lit": "1"}'] * 17)),
    ("9 stages", '{"segments": [{"type": "bits", "pattern": "1", "frame": {"fields": [{"lit": "1"}], "stages": [%s]}}]}'
     % ", ".join(['{"kind": "crc16"}'] * 9)),
    ("emit_num below emit_den", '{"segments": [{"type": "bits", "pattern": "1", "frame": {"fields": [{"lit": "1011"}],'
                                ' "stages": [{"kind": "conv", "first_field": 0, "n_fields": 1, "emit_num": 1,'
                                ' "emit_den": 2}]}}]}'),
    ("stage kind -1", '{"segments": [{"type": "bits", "pattern": "1", "frame": {"stages": [{"kind": -1}]}}]}'),
    ("frame field reps 2**64", '{"segments": [{"type": "bits", "pattern": "1", "frame": {"fields":'
                               ' [{"lit": "1", "reps": 18446744073709551616}]}}]}'),
    ("frame field reps overflowing", '{"segments": [{"type": "bits", "pattern": "1", "frame": {"fields":'
                                     ' [{"lit": "11", "reps": 18446744073709549568}]}}]}'),
    ("generator without kind", '{"segments": [{"type": "bits", "payload_gen": {"len": 5}}]}'),
    ("generator reg_bits 65", '{"segments": [{"type": "bits", "payload_gen": {"kind": "pn", "len": 5,'
                              ' "reg_bits": 65}}]}'),
    ("generator len 1e999", '{"segments": [{"type": "bits", "payload_gen": {"kind": "dotted", "len": 1e999}}]}'),
    ("generator not an object", '{"segments": [{"type": "bits", "payload_gen": "dotted"}]}'),
    ("literal with generator", '{"segments": [{"type": "bits", "pattern": "1",'
                               ' "payload_gen": {"kind": "dotted", "len": 4}}]}'),
    ("interleave product wrapping", '{"segments": [{"type": "bits", "pattern": "1", "interleave": 65536,'
                                    ' "interleave_unit": 65536}]}'),
    ("rs_depth 6", '{"segments": [{"type": "bits", "pattern": "1", "rs_depth": 6}]}'),
    ("deep nesting", '{"segments": [{"type": "tone", "x": ' + "[" * 5000 + "]" * 5000 + "}]}"),
    ("not JSON", "\xff{"),
    ("NUL in the text", '{"segments": [{"type": "tone"\x00}]}'),
]


def test_hostile_texts_refused_in_a_subprocess(isolated):
    # one interpreter for the table: every text must come back as ValueError
    # and the interpreter must end normally
    r = isolated(f"""
        from zelkor.tessel_compose import Composer
        for name, text in {HOSTILE!r}:
            try:
                Composer.from_json(text)
                print(name, "accepted")
            except ValueError as e:  # a str holding NUL is refused by its conversion
                assert str(e) in ("tessel_compose_from_json failed", "embedded null character"), e
        print("end")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:-1] == ["end"], r.stdout


def test_huge_generated_payload_is_refused(isolated):
    # Read and once accepted: every instance failed its build and played as
    # one gap of off + delay zeros.  Now the scene is refused at once, and
    # without an abort for the 10^15 bits.
    r = isolated("""
        from zelkor.tessel_compose import Composer
        try:
            Composer.from_json('{"segments": [{"type": "bits", "num_samples": 100, "off_samples": 10,'
                               ' "repeats": 3, "payload_gen": {"kind": "dotted", "len": 1e15}}]}')
        except ValueError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "tessel_compose_from_json failed"


# ---------------------------------------------------------------------------
# A text reads back exactly, or it is refused
# ---------------------------------------------------------------------------

INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("kw, key, source, value", [
    (dict(level=-INF), "level", 0, -INF),            # muted: null would read back as level 0, full scale
    (dict(level=(-INF, 0.0)), "level", 0, -INF),
    (dict(freq=NAN), "freq", 0, NAN),
    (dict(snr=(0.0, INF)), "snr", 0, INF),
    (dict(type="chirp", f_end=INF, span=10), "f_end", 0, INF),
    (dict(carrier_hz=-INF), "carrier_hz", 0, -INF),
    (dict(type="bpsk", pulse="rrc", rrc_beta=NAN), "rrc_beta", 0, NAN),
    (dict(type="symbols", symbols=[1, complex(0, INF)]), "symbols", 0, INF),
])
def test_a_value_json_cannot_hold_is_refused_at_write(kw, key, source, value):
    # JSON has no infinity or NaN; the writer names the value instead of
    # writing a null that reads back as the key's default.
    for segs, seg in (([Segment(num_samples=4, **kw)], 0),
                      ([Segment(type="tone", num_samples=4), Segment(num_samples=4, **kw)], 1)):
        c = Composer(segs)
        assert c.execute(9).size == 4 * len(segs)   # it plays; only its text cannot be written
        with pytest.raises(ValueError) as e:
            c.to_json()
        assert str(e.value) == f"{key} of segment {seg}, source {source} is {value!r}: scene JSON holds finite " \
                               f"numbers only"
    if key != "snr":  # a noisy source of a sum becomes clean over the shared floor
        c = Composer(Segment.sum(Synth("tone"), Synth(**dict(kw, type=kw.get("type", "tone")))))
        with pytest.raises(ValueError, match=f"^{key} of segment 0, source 1 is "):
            c.to_json()


@pytest.mark.parametrize("key, form", [
    (k, f) for k in ("freq", "f_end", "snr", "level", "doppler", "doppler_rate") for f in ("%s", "[0, %s]", "[%s, 0]")
] + [(k, "%s") for k in ("fs", "carrier_hz", "rrc_beta", "symbol_rate")])
@pytest.mark.parametrize("big", ["1e400", "-1e999"])
def test_a_number_beyond_the_double_range_is_refused_at_read(key, form, big):
    # cJSON parses it to an infinity, which no text written back could hold.
    text = '{"segments": [{"type": "dsss", "data_code": "101", "pulse": "rrc", "%s": %s}]}'
    Composer.from_json(text % (key, form % "0.5"))   # the same text with a finite value plays
    with pytest.raises(ValueError, match="^tessel_compose_from_json failed$"):
        Composer.from_json(text % (key, form % big))


def test_symbols_beyond_the_float_range_are_refused_at_read():
    text = '{"segments": [{"type": "symbols", "symbols": [1, %s]}]}'
    assert Composer.from_json(text % "3.4028235e38").segments[0].sources[0].symbols[0].imag == np.float32(3.4028235e38)
    for big in ("1e39", "-1e300", "1e400"):  # float infinities: to_json could not write them back
        with pytest.raises(ValueError, match="^tessel_compose_from_json failed$"):
            Composer.from_json(text % big)


@pytest.mark.parametrize("v", [2**53 + 1, 2**63 + 1, 2**64 - 2, 2**64 - 1])
def test_counts_above_2_53_read_back_exactly(v):
    # Written in full and read from their text: a reader through doubles
    # rounds 2^53 + 1 down and 2^64 - 1 up to a count it refuses.
    c = Composer([Segment(type="tone", num_samples=0, repeats=v),
                  Segment(type="chirp", span=v - 2**64 if v >= 2**63 else v, f_end=0.1, num_samples=3, repeats=v),
                  Segment(type="pn", pn_length=64, pn_poly=v, num_samples=5)])
    text = c.to_json()
    back = Composer.from_json(text)
    assert back.to_json() == text
    s = back.segments
    assert (s[0].repeats, s[1].repeats, s[1].span, s[2].pn_poly) == (v, v, v, v)
    # Spans, ranges, generator lengths and frame counts, by hand: each reads
    # back as written.
    hand = {"segments": [
        {"type": "tone", "num_samples": [0, v], "off_samples": v, "delay_samples": [v, 1], "repeats": v},
        {"type": "bits", "num_samples": 10, "payload_gen": {"kind": "dotted", "len": v},
         "frame": {"fields": [{"lit": "1", "reps": v}, {"name": "crc", "bits": v, "derived_by": 1}]}}]}
    written = json.loads(tt.reencode(json.dumps(hand)))["segments"]
    assert (written[0]["num_samples"], written[0]["off_samples"], written[0]["delay_samples"],
            written[0]["repeats"]) == ([0, v], v, [v, 1], v)
    assert written[1]["payload_gen"]["len"] == v
    assert [(f.get("reps"), f.get("bits")) for f in written[1]["frame"]["fields"]] == [(v, None), (None, v)]


@pytest.mark.parametrize("method", ["to_json", "from_json", "from_file"])
def test_docstring_examples_run(method):
    import doctest
    doc = getattr(Composer, method).__doc__
    assert "Examples" in doc
    test = doctest.DocTestParser().get_doctest(doc, dict(Composer=Composer), method, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0 and runner.summarize(verbose=False).attempted > 0
