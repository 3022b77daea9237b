"""Plan rendering with overrides: gains exactly as float32 products and sums
of the caches, phases as rotations, enables; the gap lengths of any seed by
a Python SplitMix64 model; at(snr, seed) as the overrides text; the seed
override's conversion; the noise floor's power by its closed forms (shared
floors referred to the source the composer set them from, a lone source's
own SNR, absolute floors); the SNR an override asks measured from the
render, in every mode and for every kind of reference (a DSSS SNR per data
bit); gap_noise "off"; renders from eight threads; allocation-free
renders."""

import json
import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import stats

import _plan_models as pm
from _alloc_counter import counts_allocations, run_counted
from _signals import level_gain, splitmix64_mix
from _plan_scenes import parse_blob, scene_table, text
from zelkor import _tessel_plan_tests as pt
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, noise, qpsk, tone
from zelkor.tessel_plan import Plan

LOG4 = 10 * math.log10(4)


def f32(x):
    return np.ascontiguousarray(x).view(np.float32)


@pytest.fixture(scope="module")
def clean():
    """One clean tone at level 0: the render is its cache, with gaps."""
    return Plan(text([Segment(type="tone", freq=0.03, num_samples=3000, delay_samples=100, off_samples=50)]))


@pytest.fixture(scope="module")
def two():
    """Two clean tones: entries 0 and 1, with their caches."""
    p = Plan(text([Segment.sum(tone(freq=0.03, level=-2), tone(freq=-0.11, level=-7), num_samples=2000,
                               off_samples=100)]))
    _, caches = parse_blob(p.save())
    return p, caches


@pytest.mark.parametrize("g", [-6.0, 3.5, -40.0, 0.0, 1e-3])
def test_gain_is_the_float32_product(clean, g):
    base = clean.render("{}")
    x = clean.render(json.dumps({"gains": [g]}))
    assert np.array_equal(f32(x), f32(base) * level_gain(g))


def test_gains_sum_the_entries_in_order(two):
    p, (c0, c1) = two
    g = [-1.5, 4.25]
    want = np.zeros(2 * 2100, np.float32)
    want[:4000] = (np.float32(0) + f32(c0) * level_gain(g[0])) + f32(c1) * level_gain(g[1])
    assert np.array_equal(f32(p.render(json.dumps({"gains": g}))), want)


@pytest.mark.parametrize("phi", [0.3, -2.0, math.pi, 1e-3])
def test_phase_rotates_the_entry(clean, phi):
    base = clean.render("{}")
    x = clean.render(json.dumps({"phases": [phi]}))
    assert np.allclose(x, base * np.exp(1j * phi), rtol=0, atol=1e-6)
    if phi == math.pi:
        assert np.allclose(x, -base, atol=1e-6)


def test_phase_exactly_zero_is_the_baseline(two):
    p, _ = two
    base = p.render("{}")
    assert np.array_equal(p.render('{"phases": [0.0, -0.0]}'), base)
    assert not np.array_equal(p.render('{"phases": [0.0, 1.0]}'), base)


def test_phase_and_gain_together_follow_the_rotation_order(two):
    p, (c0, c1) = two
    phi, g = 0.7, [-3.0, 2.0]
    c, s = np.cos(np.float32(phi)), np.sin(np.float32(phi))  # float32 cos and sin
    x = p.render(json.dumps({"gains": g, "phases": [phi, 0.0]}))[:2000]
    # ulp-close: NumPy's float32 cos and sin may differ from libm's by an ulp
    wr, wi = c * level_gain(g[0]), s * level_gain(g[0])
    y = (c0.real * wr - wi * c0.imag) + 1j * (c0.real * wi + c0.imag * wr) + c1 * level_gain(g[1])
    assert np.allclose(x, y, rtol=0, atol=1e-6)


@pytest.mark.parametrize("item, on", [
    (True, True), (1, True), (0.5, True), (-2, True),
    (False, False), (None, False), ("yes", False), (0, False), ([], False), ({}, False),
])
def test_enable_items(two, item, on):
    p, (c0, c1) = two
    x = p.render(json.dumps({"enable": [True, item]}))
    if on:
        want = p.render("{}")
    else:  # entry 1 at gain 0: entry 0 alone, the gap zeros
        want = np.zeros(2100, np.complex64)
        want[:2000] = c0 * level_gain(-2)
    assert np.array_equal(x, want)


def test_enable_false_silences_an_own_snr_source_and_its_noise():
    p = Plan(text([Segment(type="bpsk", snr=5, sps=4, level=-3, num_samples=1000, delay_samples=200,
                           off_samples=300, repeats=2)]))
    assert np.count_nonzero(p.render("{}")) == 3000
    x = p.render('{"enable": [false]}')
    assert x.size == 3000 and not np.any(f32(x))


@pytest.mark.parametrize("overrides", [
    {"gains": [1.0]},                       # one too few: left out, "enable" applies
    {"gains": [1.0, "2"]},                  # an item that is no number
    {"gains": 3.0},                         # not an array
    {"phases": [1.0, None]},
    {"phases": [1.0, 2.0, 3.0]},
    {"enable": [False]},                    # one too few
    {"snr": "10"}, {"snr": [10]}, {"seed": "7"}, {"seed": None},
    {"Gains": [5.0, 5.0], "SNR": 3},        # keys are case-sensitive
])
def test_malformed_items_leave_only_their_override_out(two, overrides):
    p, _ = two
    x = p.render(json.dumps(dict(overrides, enable=[False, True]) if "enable" not in overrides else overrides))
    want = p.render('{"enable": [false, true]}') if "enable" not in overrides else p.render("{}")
    assert np.array_equal(x, want)


@pytest.mark.parametrize("seed, lo, hi", [
    (0, 10, 20), (1, 0, 5), (0xFFFFFFFF, 1000, 1), (12345, 0, 0), (7, 2**40, 2**40 + 1000), (3, 0, 2**52),
])
@pytest.mark.parametrize("inst, seg, slot", [(0, 0, 64), (5, 3, 32), (2**15, 255, 64)])
def test_gap_draw_is_the_splitmix_model(seed, lo, hi, inst, seg, slot):
    assert pt.draw_ranged(seed, 0, inst, seg, slot, lo, hi) == pm.draw(seed, inst, seg, slot * 256, lo, hi)


def test_finaliser_standard_vector():
    # The first output of SplitMix64 seeded with 0 is its finaliser of the
    # increment: key 0 of the draw.
    from zelkor import _tessel_compose_tests as tt
    assert splitmix64_mix(0x9E3779B97F4A7C15) == 0xE220A8397B1DCDAF
    assert tt.draw_bits53(0) == 0xE220A8397B1DCDAF >> 11
    # seed 0, instance 0, segment 0, slot 0: key 0; over [0, 2^52] the
    # draw is 0.5 + k / 2, exact in double
    assert pt.draw_ranged(0, 0, 0, 0, 0, 0, 2**52) == ((0xE220A8397B1DCDAF >> 11) + 1) // 2


@pytest.fixture(scope="module")
def ranged():
    """A clean tone with ranged gaps (one pair high below low) and gaps
    that are hard zeros, over two segments."""
    spec = text([Segment(type="tone", freq=0.1, num_samples=500, delay_samples=(0, 300), off_samples=(90, 10),
                         repeats=5, gap_noise="off"),
                 Segment(type="tone", freq=0.2, seed=9, num_samples=200, delay_samples=(5, 50), repeats=3)])
    p = Plan(spec)
    return spec, p, parse_blob(p.save())[1]


@pytest.mark.parametrize("seed", [None, 0, 1, 77, 0xFFFFFFFF])
def test_gaps_of_any_seed_follow_the_model(ranged, seed):
    spec, p, (c0, c1) = ranged
    x = p.render("{}" if seed is None else json.dumps({"seed": seed}))
    rows = pm.instance_gaps(spec, seed)
    want, caches = [], [c0] * 5 + [c1] * 3
    for (d, on, o), c in zip(rows, caches):
        want += [np.zeros(d, np.complex64), c, np.zeros(o, np.complex64)]
    want = np.concatenate(want)
    assert x.size == want.size <= p.length() == pm.length(spec)
    assert np.array_equal(x, want)


SNRS = [-5.0, 0.0, 7.5, 30.0]


@pytest.mark.parametrize("name, spec", scene_table()[1:4] + scene_table()[5:8], ids=lambda v: v if len(v) < 60 else "")
def test_at_is_the_overrides_text(name, spec):
    p = Plan(spec)
    for snr, seed in zip(SNRS, [0, 1, 12345, 2**32 + 7]):
        assert np.array_equal(p.at(snr, seed), p.render(json.dumps({"snr": snr, "seed": seed})))


@pytest.mark.parametrize("value, as_int", [
    (-5, -5), (7.9, 7), (-7.9, -7), (2**40 + 3, 2**40 + 3), (1e300, int(1e300)), (-1e300, int(-1e300)),
    (2**64 + 2**12, 2**64 + 2**12), (-(2**63), -(2**63)),
])
def test_seed_override_is_truncated_modulo_2_64(value, as_int):
    p = Plan(scene_table()[1][1])  # own snr, ranged gaps: the seed moves gaps and noise
    assert np.array_equal(p.render(json.dumps({"seed": value, "snr": 3.0})), p.at(3.0, as_int))


def test_non_finite_seed_is_left_out():
    p = Plan(scene_table()[1][1])
    base = p.render('{"snr": 3.0}')
    for v in ("1e999", "-1e999"):
        assert np.array_equal(p.render('{"snr": 3.0, "seed": %s}' % v), base)


def test_at_own_snr_and_anchor_seed_is_the_baseline():
    p = Plan(text([Segment(type="qpsk", snr=10, sps=2, seed=31, level=-1, num_samples=3000, off_samples=500,
                           repeats=3)]))
    assert p.anchor_seed() == 31
    assert np.array_equal(p.at(10.0, p.anchor_seed()), p.render("{}"))


def power_db(x):
    return 10 * np.log10(np.mean(np.abs(x.astype(np.complex128)) ** 2))


GAP = 100_000


@pytest.mark.parametrize("snr", [0.0, 10.0, -3.0])
def test_shared_floor_moves_below_its_reference(snr):
    # floor = reference level - its SNR per sample (bpsk, Es/N0 over 4 samples)
    p = Plan(text([Segment.sum(bpsk(snr=10, sps=4, seed=3), tone(freq=0.1, level=-6), num_samples=100,
                               off_samples=GAP)]))
    gap = p.at(snr, 5)[100:]
    assert gap.size == GAP
    assert abs(power_db(gap) - (0.0 - (snr - LOG4))) < 0.15


def test_shared_floor_refers_to_the_source_the_composer_chose():
    # Both sources have seed 0: the tone is first, the bpsk is the
    # reference. at(10) keeps the composer's floor, -(10 - 6.02) dB, not
    # -6 - 10 dB from the tone.
    c = Composer(Segment.sum(tone(level=-6), bpsk(snr=10, sps=4), num_samples=100, off_samples=GAP))
    spec = c.to_json()
    p = Plan(spec)
    assert abs(power_db(p.at(10.0, 0)[100:]) - (LOG4 - 10)) < 0.15
    assert np.array_equal(p.at(10.0, 0), c.compose())
    # A text written before the reference was recorded: the first source of
    # the noise seed stands for it.
    old = json.loads(spec)
    del old["segments"][0]["sum"][2]["noise_ref"]
    assert abs(power_db(Plan(json.dumps(old)).at(10.0, 0)[100:]) - (-6 - 10)) < 0.15


@pytest.mark.parametrize("typ, kw, snr, eff", [
    ("bpsk", dict(sps=4), 6.0, 6.0 - LOG4),                                       # auto: Es/N0
    ("qpsk", dict(sps=8, snr_mode="ebno"), 4.0, 4.0 + 10 * (math.log10(2) - math.log10(8))),
    ("tone", dict(freq=0.1), 12.0, 12.0),                                         # auto: over the band
    ("pn", dict(sps=2, snr_mode="esno"), 3.0, 3.0 - 10 * math.log10(2)),
])
def test_own_snr_noise_power(typ, kw, snr, eff):
    level = -3.0
    p = Plan(text([Segment(type=typ, snr=20, level=level, seed=4, num_samples=100, off_samples=GAP, **kw)]))
    gap = p.at(snr, 11)[100:]
    # g^2 10^(-eff/10)
    assert abs(power_db(gap) - (level - eff)) < 0.15


def test_absolute_floor_does_not_move():
    # A noise source of the scene whose seed no signal source shares has no
    # reference: an SNR override leaves it (and the render) as it is.
    p = Plan(text([Segment.sum(tone(freq=0.1, seed=1), noise(level=-10, seed=2), num_samples=100,
                               off_samples=GAP)]))
    assert np.array_equal(p.render('{"snr": 40}'), p.render("{}"))
    assert abs(power_db(p.at(40.0, 3)[100:]) - (-10.0)) < 0.15


def test_gap_noise_off_draws_nothing_in_its_gaps():
    kw = dict(type="bpsk", snr=3, sps=2, seed=8, level=-2, num_samples=4000)
    off = Plan(text([Segment(delay_samples=300, off_samples=200, gap_noise="off", **kw)])).render("{}")
    auto = Plan(text([Segment(**kw)])).render("{}")
    assert not np.any(f32(off[:300])) and not np.any(f32(off[-200:]))
    assert np.array_equal(off[300:-200], auto)


def test_noise_level_for_snr_model():
    cases = [(m, t, sps, chips, sym) for m in range(4) for t in (0, 1, 3, 4, 8) for sps in (-1, 0, 1, 2, 8)
             for chips in (0, 31) for sym in (0.0, 12.5)]
    for m, t, sps, chips, sym in cases:
        want = pm.per_sample_snr(pm.TYPES[t], pm.MODES[m], sps, chips, sym, 9.0)
        assert pt.noise_level_for_snr(m, t, sps, chips, sym, 9.0) == pytest.approx(want, abs=1e-12)


# The SNR an override asks, measured: the noise a render adds (the render
# less the clean caches at their gains, laid out as the model lays out the
# instances) against the reference's signal power (from its clean cache),
# over the time in which the SNR counts the signal's energy (E = P T against
# N0 = noise power / fs).


def energy_time(src, fs):
    """One sample for "fs" and for "auto" on a type without symbols; one
    symbol for Es/N0 ("auto" on bpsk and qpsk); one bit for Eb/N0, two to
    a qpsk symbol. A dsss source's SNR is per data bit in every mode but
    "fs": 1 / symbol_rate when it is continuous, its data code's chips times
    the samples per chip in a burst."""
    typ, mode, sps = src["type"], src.get("snr_mode", "auto"), max(src.get("sps", 1), 1)
    if mode == "fs" or (mode == "auto" and typ not in ("bpsk", "qpsk", "dsss")):
        return 1 / fs
    if typ == "dsss":
        rate = src.get("symbol_rate", 0)
        return 1 / rate if rate > 0 else len(src["data_code"]) * sps / fs
    return sps / fs / (2 if mode == "ebno" and typ == "qpsk" else 1)


def assert_snr_measured(p, spec, snrs, seed):
    """Every SNR of snrs asked of at() is the SNR of the render, within its
    confidence interval, for a one-segment scene whose first source is the
    reference (of the shared floor, or standing alone); a seed of None
    measures the baseline render against the one SNR given, the scene's."""
    _, caches = parse_blob(p.save())
    ((seg, srcs),) = pm.segments(spec)
    signals = [s for s in srcs if s["type"] != "noise"]
    assert len(caches) == len(signals)
    # The caches are the clean waveforms, of unit power (an RRC pulse's
    # truncated taps hold 0.3 % less).
    assert abs(np.mean(np.abs(caches[0].astype(np.complex128)) ** 2) - 1) < 0.005
    clean = np.zeros(caches[0].size, np.complex64)
    for c, s in zip(caches, signals):
        clean = clean + c * level_gain(s.get("level", 0))
    signal = np.mean(np.abs((caches[0] * level_gain(signals[0].get("level", 0))).astype(np.complex128)) ** 2)
    T = energy_time(signals[0], seg["fs"])
    for k, snr in enumerate(snrs):
        at = None if seed is None else seed + k
        layout = np.concatenate([np.concatenate([np.zeros(d), clean, np.zeros(o)])
                                 for d, _, o in pm.instance_gaps(spec, at)])
        x = (p.render("{}") if at is None else p.at(snr, at)).astype(np.complex128)
        assert x.size == layout.size
        m, noise = x.size, np.mean(np.abs(x - layout) ** 2)
        measured = 10 * math.log10(signal * T * seg["fs"] / noise)
        # 2 m noise / N0 is chi-square with 2 m degrees of freedom.
        lo, hi = stats.chi2.ppf([1e-6, 1 - 1e-6], 2 * m) / (2 * m)
        assert -10 * math.log10(hi) < measured - snr < -10 * math.log10(lo), (snr, measured)


CONTINUOUS = dict(data_code="1101", bits="0110", symbol_rate=64.0, sps=2)  # 1000 samples a bit, 8 a code period
BURST = dict(data_code="11010", bits="0110" * 8, sps=2)                     # 10 samples a bit
REFERENCES = [
    ("bpsk", "auto", dict(sps=4)), ("bpsk", "ebno", dict(sps=2)), ("bpsk", "fs", dict(sps=8)),
    ("qpsk", "ebno", dict(sps=8)), ("qpsk", "esno", dict(sps=1)), ("qpsk", "auto", dict(sps=4)),
    ("tone", "auto", dict(freq=1e3)), ("pn", "esno", dict(sps=2)), ("pn", "auto", dict(sps=4)),
    ("pn", "ebno", dict(sps=4)), ("bits", "auto", dict(bits="1101", modulation="qpsk", sps=2)),
    ("dsss", "auto", CONTINUOUS), ("dsss", "ebno", CONTINUOUS), ("dsss", "fs", CONTINUOUS),
    ("dsss", "esno", BURST), ("dsss", "auto", BURST), ("dsss", "fs", BURST),
]
FLOORS = [(kind, *r) for r in REFERENCES for kind in ("shared", "own")] + [("own, background", *REFERENCES[0])]


@pytest.mark.parametrize("kind, typ, mode, kw", FLOORS,
                         ids=[f"{k}-{t}-{m}" + "-continuous" * ("symbol_rate" in kw) for k, t, m, kw in FLOORS])
def test_snr_override_is_the_measured_snr(kind, typ, mode, kw):
    # The reference at level -3, 32768 samples a render: over a floor it
    # shares with a clean tone, or over its own (standing alone, marked
    # background or not).
    ref = Synth(typ, snr=20, snr_mode=mode, level=-3, seed=17, background=kind == "own, background", **kw)
    span = dict(num_samples=4096, off_samples=28672, fs=64e3)
    sources = [ref, tone(freq=-5e3, level=-20)] if kind == "shared" else [ref]
    spec = text([Segment.sum(*sources, **span)])
    assert_snr_measured(Plan(spec), spec, [-3.0, 4.0, 15.0], 100)


@pytest.mark.parametrize("name, snr", [("continuous dsss, the reference of a shared floor", 10.0),
                                       ("lone noisy source marked background", 8.0), ("own snr, rrc", 8.0)])
def test_floors_of_the_table_are_measured(name, snr):
    # The baseline (the composer's floor) at the scene's SNR, and at() at
    # others.
    spec = dict(scene_table())[name]
    p = Plan(spec)
    assert_snr_measured(p, spec, [snr], None)
    assert_snr_measured(p, spec, [0.0, 10.0], 7)


def test_eight_threads_render_as_one():
    p = Plan(scene_table()[3][1])  # background field and foreground over a shared floor
    jobs = [json.dumps({"snr": s, "seed": k, "gains": [0.0, -1.0 * k, 2.0], "phases": [0.1 * k, 0.0, -0.5]})
            for k, s in enumerate([0.0, 3.0, 6.0, 9.0, 12.0, 15.0, 18.0, 21.0] * 2)]
    serial = [p.render(j) for j in jobs]
    with ThreadPoolExecutor(8) as ex:
        threaded = list(ex.map(p.render, jobs))
    assert all(np.array_equal(a, b) for a, b in zip(serial, threaded))


@counts_allocations
def test_render_allocates_only_its_override_arrays(isolated):
    r = run_counted(isolated, """
        import json
        from zelkor.tessel_compose import Composer, Segment, bpsk, tone
        from zelkor.tessel_plan import Plan
        def plan(repeats):
            return Plan(Composer(Segment.sum(bpsk(snr=10, sps=4, seed=3), tone(freq=0.1, level=-6),
                                             num_samples=5000, delay_samples=(0, 300), off_samples=2000,
                                             repeats=repeats)).to_json())
        small, big = plan(1), plan(40)
        text = json.dumps({"gains": [0.0, -1.0], "phases": [0.5, 0.0], "enable": [True, True]})
        for p in (small, big):
            p.at(5.0, 1), p.render(text)   # warm
        print(count(lambda: small.at(5.0, 1), 5) == count(lambda: big.at(5.0, 1), 5),
              count(lambda: small.render(text), 5) == count(lambda: big.render(text), 5))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True"]
