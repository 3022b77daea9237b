"""The seeded draws and the draws list: a short Python model of the keyed
SplitMix64 uniform against the engine's keys, uniforms and values (floats
bit for bit), the rows of ``Composer._draws_json()``, their distribution,
and the refusals that keep a huge scene from spinning or aborting."""

import json

import pytest
from scipy.stats import binomtest

from _signals import M64, draw_bits53, draw_count, draw_key, draw_value
from zelkor import _tessel_compose_tests as tt
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, tone

TAGS = {"freq": 0x100, "snr": 0x200, "level": 0x400, "f_end": 0x800, "num": 0x1000, "off": 0x2000,
        "delay": 0x4000, "doppler": 0x8000, "doppler_rate": 0x10000}
SOURCE_VALUES = ("freq", "f_end", "snr", "level", "doppler", "doppler_rate")


# ---------------------------------------------------------------------------
# The model (the keyed draws themselves are in _signals)
# ---------------------------------------------------------------------------

def span_model(seg, pass_, instance, index):
    """(on, off, delay) of a segment given as a dict of ints or (lo, hi)."""
    seed = seg["sources"][0].get("seed", 0)
    out = []
    for name in ("num", "off", "delay"):
        v = seg.get(name, 1024 if name == "num" else 0)
        if isinstance(v, tuple):
            v = draw_count(*v, draw_bits53(draw_key(instance, index, pass_, TAGS[name], 0, seed)))
        out.append(v)
    return tuple(out)


def source_model(src, pass_, instance, index, j):
    out = {}
    for name in SOURCE_VALUES:
        v = src.get(name, 100.0 if name == "snr" else 0.0)
        if isinstance(v, tuple):
            k = draw_bits53(draw_key(instance, index, pass_, TAGS[name], j, src["seed"]))
            v = draw_value(float(v[0]), float(v[1]), k)
        out[name] = float(v)
    return out


def rows_model(scene):
    rows, start = [], 0
    for si, seg in enumerate(scene):
        for inst in range(max(seg.get("repeats", 1), 1)):
            on, off, delay = span_model(seg, 0, inst, si)
            for j, src in enumerate(seg["sources"]):
                rows.append(dict(seg=si, instance=inst, src=j, start=start, delay=delay, on=on, off=off,
                                 **source_model(src, 0, inst, si, j)))
            start = (start + delay + on + off) & M64
    return rows


def composer_of(scene):
    """The Composer of a scene written as dicts (the model's input)."""
    segs = []
    for seg in scene:
        fields = {k2: seg[k] for k, k2 in (("num", "num_samples"), ("off", "off_samples"),
                                              ("delay", "delay_samples"), ("repeats", "repeats")) if k in seg}
        srcs = [Synth(**{k: v for k, v in s.items()}) for s in seg["sources"]]
        segs.append(Segment.sum(*srcs, fs=1e6, **fields))
    return Composer(segs)


# Clean sources only (nothing shares a floor), so the resolved scene is the
# scene as given.  Same seeds and ranges in one segment; the same first seed
# in two segments.
SCENE = [
    {"num": (100, 200), "off": (0, 50), "delay": (10, 20), "repeats": 4,
     "sources": [{"type": "tone", "seed": 7, "freq": (1e3, 2e3), "level": (-6.0, 0.0)},
                 {"type": "tone", "seed": 7, "freq": (1e3, 2e3), "level": (-6.0, 0.0), "f_end": (-5.0, 5.0)}]},
    {"num": 300, "off": (40, 10), "repeats": 3,
     "sources": [{"type": "bpsk", "seed": 7, "sps": 4, "snr": (5.0, 15.0), "doppler": (-1.5, 2.5),
                  "doppler_rate": (0.25, 0.125)}]},
    {"num": (7, 7), "sources": [{"type": "noise", "seed": 4294967295, "level": (3.0, 3.0)}]},
]


# ---------------------------------------------------------------------------
# Keys, uniforms and values
# ---------------------------------------------------------------------------

def test_the_uniform_of_key_0_is_splitmix64s_first_output():
    # SplitMix64 seeded 0 first gives 0xE220A8397B1DCDAF (the AWGN source's s0 for seed 0).
    assert tt.draw_bits53(0) == 0xE220A8397B1DCDAF >> 11 == draw_bits53(0)


@pytest.mark.parametrize("args", [
    (0, 0, 0, 0, 0, 0), (1, 2, 3, 0x100, 4, 5), (65535, 255, 0xFFFFFFFF, 0x10000, 65535, 0xFFFFFFFF),
    (65536, 256, 1, 0x4000, 0, 1), (2**64 - 1, 2**64 - 1, 7, 0x1000, 2**64 - 1, 123456789)])
def test_keys_and_uniforms_match_the_model(args):
    key = tt.draw_key(*args)
    assert key == draw_key(*args)
    assert tt.draw_bits53(key) == draw_bits53(key)


@pytest.mark.parametrize("lo, hi", [(0, 1), (100, 100), (5, 2), (0, 2**64 - 2048), (2**53 + 1, 2**60),
                                    (2**64 - 2048, 0)])
def test_counts_match_the_model(lo, hi):
    for key in (0, 1, 0xDEADBEEF, 2**63):
        assert tt.draw_count(lo, hi, key) == draw_count(lo, hi, draw_bits53(key))


def test_a_count_near_2_64_saturates(isolated):
    """(lo + 0.5) + u * (hi - lo) reaches 2**64 in double when lo or hi is
    2**64 - 1: saturated, never converted out of range (undefined, and
    fatal under the sanitizers)."""
    r = isolated("""
        from zelkor import _tessel_compose_tests as tt
        from zelkor.tessel_compose import Segment
        M = 2**64 - 1
        print(tt.draw_count(M, M, 0) == M, tt.draw_count(0, M, 2**63) <= M)
        s = Segment(num_samples=(0, 1), off_samples=(0, 1), delay_samples=(5, 6))
        for f in ("num_samples", "num_samples_hi", "off_samples_hi"):
            tt.poke_segment(s, f, M)
        on, off, delay = tt.segment_draw(s, 0, 0, 0)
        print(on == M, 0 <= off <= M, delay in (5, 6))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"] * 5


# ---------------------------------------------------------------------------
# The draws list
# ---------------------------------------------------------------------------

def test_draws_json_is_the_model_exactly():
    c = composer_of(SCENE)
    got = json.loads(c._draws_json())
    want = rows_model(SCENE)
    assert len(got) == len(want) == 4 * 2 + 3 + 1
    for g, w in zip(got, want):
        assert list(g) == ["seg", "instance", "src", "start", "delay", "on", "off", *SOURCE_VALUES]
        assert g == w  # counts and doubles bit for bit
    # The same ranges with the same seed draw apart by source index, and the
    # same first seed draws other spans in another segment.
    assert got[0]["freq"] != got[1]["freq"] and got[0]["level"] != got[1]["level"]
    assert (got[0]["off"], got[0]["on"]) != (got[8]["off"], got[8]["on"])
    # The same scene draws the same values again; a range of one value gives it.
    assert composer_of(SCENE)._draws_json() == c._draws_json()
    assert got[-1]["on"] == 7 and got[-1]["level"] == 3.0


def test_rows_past_the_capacity_are_counted_not_drawn():
    e = tt.engine([Segment.sum(tone(seed=1, freq=(0, 1)), tone(seed=2), num_samples=(1, 9), repeats=50)])
    count, checked, rows = tt.engine_draws(e, 7)
    assert count == checked == 100 and len(rows) == 7
    assert [list(r) for r in rows] == [list(d.values()) for d in rows_model(
        [{"num": (1, 9), "repeats": 50, "sources": [{"seed": 1, "freq": (0, 1)}, {"seed": 2}]}])[:7]]
    assert tt.engine_draws(e, 0)[:2] == (100, 100)


def test_num_samples_0_1_is_a_fair_coin():
    c = Composer(type="tone", num_samples=(0, 1), repeats=4000, seed=11)
    ons = [r["on"] for r in json.loads(c._draws_json())]
    assert set(ons) == {0, 1}
    assert binomtest(sum(ons), len(ons), 0.5).pvalue > 1e-3


def test_the_draws_list_shows_the_shared_floor():
    c = Composer(Segment.sum(bpsk(snr=10, sps=4, seed=5), tone(snr=20), num_samples=10, repeats=2))
    rows = json.loads(c._draws_json())
    assert [r["src"] for r in rows] == [0, 1, 2, 0, 1, 2]
    assert [r["snr"] for r in rows[:3]] == [100.0, 100.0, 0.0]
    assert rows[2]["level"] == pytest.approx(-(10 - 10 * 0.6020599913279624))


@pytest.mark.parametrize("segments", [
    "Segment.sum(tone(), noise(), repeats=2**64 - 1)",  # 2 * (2**64 - 1) rows: no count
    "Segment(type='tone', repeats=10**18)",             # 10**18 rows: no memory holds them
    "[Segment(repeats=2**63), Segment(repeats=2**63)]",  # the sum overflows
], ids=["count-overflows", "too-many-rows", "sum-overflows"])
def test_huge_draws_lists_are_refused_at_once(segments, isolated):
    """The rows are counted in closed form with checked arithmetic and held
    only when memory can back them: no walk over 10**18 instances, no abort."""
    r = isolated(f"""
        from zelkor.tessel_compose import Composer, Segment, tone, noise
        c = Composer({segments})
        try:
            c._draws_json()
        except RuntimeError as e:
            print(e)
    """, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "tessel_draws_json failed"
