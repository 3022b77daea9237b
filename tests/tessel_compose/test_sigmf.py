"""Composer.to_sigmf: the SigMF metadata of a scene, checked by the
reference SigMF library's validator (every warning an error), against a
second writer built from the draws list (tests/tessel_compose/_sigmf_model.py),
the datatype table read back through the library with samples written as
each type states, timestamps against Python's calendar, and the refusals:
the words, rows no machine can hold, a closed composer (also closed by an
argument's own conversion)."""

import json
import math
import warnings

import numpy as np
import pytest

from _hostile import Hostile
from _sigmf_model import DATATYPES, EPOCH, document, timestamp
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, chirp, noise, qpsk, tone

sigmf = pytest.importorskip("sigmf")
from sigmf import SigMFFile, validate  # noqa: E402


def meta(c, *args, **kw):
    """to_sigmf parsed, after the library's validator accepted it with
    every warning (an undeclared extension, for one) raised as an error."""
    doc = json.loads(c.to_sigmf(*args, **kw))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        validate.validate(doc)
        SigMFFile(metadata=doc).validate()
    return doc


def model(c, **kw):
    return document(json.loads(c._draws_json()), c.to_dict(), **kw)


def assert_same(doc, want):
    """Equal documents with keys in the same order at every level."""
    assert doc == want
    assert list(doc) == ["global", "captures", "annotations"]
    assert list(doc["global"]) == list(want["global"])
    assert list(doc["captures"][0]) == list(want["captures"][0])
    for a, b in zip(doc["annotations"], want["annotations"]):
        assert list(a) == list(b)


SCENES = {
    "tone": lambda: [Segment(type="tone", freq=1000, sps=4, fs=1e6, num_samples=100)],
    "ranged-bpsk": lambda: [Segment(type="bpsk", sps=4, snr=(5, 15), freq=(-1e4, 1e4), level=(-6, 0), seed=7,
                                    fs=1e6, num_samples=(100, 200), off_samples=(0, 50), delay_samples=(0, 30),
                                    repeats=5)],
    "chirp-down": lambda: [Segment(type="chirp", freq=5000, f_end=(-6000, -4000), fs=48000, num_samples=480,
                                   repeats=3)],
    "continuous-dsss": lambda: [Segment(type="dsss", data_code="1011", symbol_rate=1e3, dsss_code_only=1, sps=2,
                                        fs=1e6, num_samples=500, doppler=(1, 3), doppler_lifetime="persist",
                                        carrier_hz=2.2e9, repeats=2)],
    "dsss-burst": lambda: [Segment(type="dsss", acq_code="101", acq_reps=4, data_code="10", bits="1", fs=1e6)],
    "shared-floor-two-rates": lambda: [
        Segment.sum(bpsk(snr=10, sps=8, seed=1), qpsk(snr=12, sps=4, seed=2, freq=2e4), fs=2e6, num_samples=1000,
                    repeats=3),
        Segment(type="noise", fs=1e6, num_samples=300, delay_samples=(10, 90))],
    "snr-modes": lambda: [Segment.sum(Synth("pn", sps=0, snr=3, snr_mode="ebno"),
                                      Synth("bits", bits="0110", modulation="bpsk", sps=2, snr=5, snr_mode="esno"),
                                      Synth("symbols", symbols=[1, 1j, -1], snr=7, snr_mode="fs", seed=9),
                                      fs=1e5, num_samples=64)],
    "doppler-ramp": lambda: [Segment(type="tone", doppler=(-5, 5), doppler_rate=0.1, fs=1e6, num_samples=50,
                                     repeats=4),
                             Segment(type="tone", doppler_rate=-0.5, fs=1e6, num_samples=50)],
}

ARGS = [dict(), dict(sample_type="ci16", endian="be", fc=2.2e9, t0=1.25), dict(fs=5e6, fc=-3e3, t0=-0.5),
        dict(sample_type="i8", t0=1.7e9 + 0.123456789)]


@pytest.mark.parametrize("scene", SCENES)
@pytest.mark.parametrize("args", ARGS, ids=["defaults", "ci16-be", "fs-given", "i8"])
def test_documents_are_valid_and_equal_the_model(scene, args):
    c = Composer(SCENES[scene]())
    doc = meta(c, **args)
    assert_same(doc, model(c, **args))
    starts = [a["core:sample_start"] for a in doc["annotations"]]
    assert starts == sorted(starts) and len(starts) == len(json.loads(c._draws_json()))


@pytest.mark.parametrize("sample_type", DATATYPES)
@pytest.mark.parametrize("endian", ["le", "be"])
def test_datatypes_mean_what_they_say(sample_type, endian, tmp_path):
    # The samples written as the datatype states (NumPy), read back through
    # the SigMF library: what it reads is what was written.
    c = Composer(type="qpsk", sps=2, seed=3, fs=1e6, num_samples=64)
    x = c.execute(64)
    doc = meta(c, sample_type, endian)
    assert doc["global"]["core:datatype"] == DATATYPES[sample_type][endian == "be"]
    base = {"f32": "f4", "f64": "f8", "i32": "i4", "i16": "i2", "i8": "i1"}[sample_type.lstrip("c")]
    scale = 1.0 if base[0] == "f" else 100.0
    comps = np.stack([x.real, x.imag], axis=1).ravel() if sample_type[0] == "c" else x.real
    raw = np.round(comps * scale) if scale != 1.0 else comps
    raw = raw.astype(("<" if endian == "le" else ">") + base)
    path = tmp_path / "rec.sigmf-data"
    raw.tofile(path)
    got = SigMFFile(metadata=doc, data_file=str(path), autoscale=False).read_samples()
    want = raw.astype(np.float64)
    if sample_type[0] == "c":
        want = want[0::2] + 1j * want[1::2]
    assert got.shape == (64,)
    np.testing.assert_allclose(got, want, rtol=1e-7)


def test_band_edges():
    fc = 2.4e9
    bp = meta(Composer(type="bpsk", sps=4, fs=1e6, num_samples=10), fc=fc)["annotations"][0]
    assert (bp["core:freq_lower_edge"], bp["core:freq_upper_edge"]) == (fc - 125000, fc + 125000)
    ch = meta(Composer(type="chirp", freq=5000, f_end=-5000, fs=1e5, num_samples=10), fc=fc)["annotations"][0]
    assert (ch["core:freq_lower_edge"], ch["core:freq_upper_edge"]) == (fc - 5000, fc + 5000)
    a = meta(Composer(type="tone", freq=1000, sps=4, fs=1e6, num_samples=10), fc=fc)["annotations"][0]
    assert a["core:freq_lower_edge"] == a["core:freq_upper_edge"] == 1000 + fc
    # Noise fills the whole band, whatever its freq.
    a = meta(Composer(type="noise", freq=1000, sps=4, fs=1e6, num_samples=10), fc=fc)["annotations"][0]
    assert (a["core:freq_lower_edge"], a["core:freq_upper_edge"]) == (fc - 500000, fc + 500000)
    pn = meta(Composer(type="pn", sps=0, freq=-7, fs=1e6, num_samples=10))["annotations"][0]
    assert pn["core:freq_lower_edge"] == pn["core:freq_upper_edge"] == -7   # no symbol rate: no width


def tone_frequency(x, fs):
    """Instantaneous frequency (Hz) of a clean tone, sample to sample."""
    x = x.astype(np.complex128)
    return np.angle(x[1:] * np.conj(x[:-1])) * fs / (2 * np.pi)


@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
@pytest.mark.parametrize("freq, doppler, rate, carrier", [
    (2e4, (10.0, 20.0), 300.0, 2.2e9), (-3e4, -7.5, -2000.0, 1.5e9), (1e5, 250.0, 0.0, 0.0), (0.0, 3.0, 50.0, 1e9),
])
def test_doppler_band_edges_hold_the_frequency_played(lifetime, freq, doppler, rate, carrier):
    # A clean tone through its channel, three instances: each annotation's
    # edges are freq + (freq + carrier) (f - 1) at the two ends of its
    # on-time, f - 1 = (d + r t) 1e-6 with t the channel's clock (from the
    # instance's start, or for a persistent channel from the first
    # instance's, running on through every instance) and d, r the Doppler
    # the channel plays (a persistent channel's first draw); and the tone
    # measured in the samples starts at one edge and ends at the other.
    fs, delay, on, off, fc = 1e6, 300, 20000, 700, 9e8
    c = Composer(type="tone", freq=freq, fs=fs, delay_samples=delay, num_samples=on, off_samples=off, repeats=3,
                 doppler=doppler, doppler_rate=rate, carrier_hz=carrier, doppler_lifetime=lifetime)
    rows = json.loads(c._draws_json())
    notes = meta(c, fc=fc)["annotations"]
    x = c.compose()
    for i, (r, a) in enumerate(zip(rows, notes)):
        d = rows[0]["doppler"] if lifetime == "persist" else r["doppler"]
        t0 = (i * (delay + on + off) if lifetime == "persist" else 0) + delay
        ends = [freq + (freq + carrier) * ((d + rate * t / fs) * 1e-6) for t in (t0, t0 + on)]
        assert a["tesselgen:doppler_ppm"] == d and a["tesselgen:doppler_rate_ppm_s"] == rate
        assert a["core:freq_lower_edge"] == pytest.approx(min(ends) + fc, rel=0, abs=1e-6)
        assert a["core:freq_upper_edge"] == pytest.approx(max(ends) + fc, rel=0, abs=1e-6)
        # The tone played, sample to sample (k + 1/2: between samples k and
        # k + 1), a straight line: at the on-time's two ends it meets the two
        # ends of the annotation.
        played = tone_frequency(x[a["core:sample_start"]:a["core:sample_start"] + on], fs)
        k = np.arange(on - 1) + 0.5
        line = np.polynomial.Polynomial.fit(k[20:-20], played[20:-20], 1)
        assert abs(line(0) - ends[0]) < 0.5 and abs(line(on) - ends[1]) < 0.5
    if carrier and lifetime == "persist" and isinstance(doppler, tuple):
        assert len({r["doppler"] for r in rows}) == 3  # each instance drew its own, the channel kept the first


def test_six_annotations_for_three_repeats_of_two_sources():
    seg = Segment.sum(tone(freq=100), bpsk(sps=2, seed=4), fs=1e4, num_samples=30, off_samples=5, delay_samples=2,
                      repeats=3)
    for repeat in (False, True):       # a repeating scene lists its first pass only
        ann = meta(Composer(seg, repeat=repeat))["annotations"]
        assert [(a["core:label"], a["core:sample_start"], a["core:sample_count"]) for a in ann] == \
            [(k, 2 + 37 * i, 30) for i in range(3) for k in ("tone", "bpsk")]


@pytest.mark.parametrize("rates, fs, want", [
    ([1e6, 1e6], 0.0, 1000000), ([1e6, 2e6], 0.0, None), ([1e6], 0.0, 1000000), ([1e6, 2e6], 48e3, 48000),
    ([0.5, 0.5], 0.0, 0.5),
])
def test_the_common_rate_rule(rates, fs, want):
    c = Composer([Segment(type="tone", fs=r, num_samples=4) for r in rates])
    assert meta(c, fs=fs)["global"].get("core:sample_rate") == want


def test_non_finite_rates_are_written_as_null():
    c = Composer(type="tone", num_samples=4)
    doc = json.loads(c.to_sigmf(fs=math.nan, fc=math.inf))
    assert doc["global"]["core:sample_rate"] is None and doc["captures"][0]["core:frequency"] is None


# ---------------------------------------------------------------------------
# Timestamps
# ---------------------------------------------------------------------------

def stamp(t0):
    return json.loads(Composer(type="tone", num_samples=1).to_sigmf(t0=t0))["captures"][0].get("core:datetime")


def test_timestamps_against_pythons_calendar():
    assert stamp(1.25) == "1970-01-01T00:00:01.250000Z"
    assert stamp(-0.5) == "1969-12-31T23:59:59.500000Z"
    assert stamp(0.0) is None and stamp(-0.0) is None
    # Seconds anywhere in the years 0001 to 9999, with and without fractions.
    lo = int((EPOCH.replace(year=1) - EPOCH).total_seconds())
    hi = int((EPOCH.replace(year=9999, month=12, day=31, hour=23, minute=59, second=59) - EPOCH).total_seconds())
    rng = np.random.default_rng(26)
    secs = rng.integers(lo, hi + 1, 300).tolist() + [lo, hi, -1, 1, 951782400, 951868799, 4107542400]
    fracs = [0.0, 0.5, 0.999999, 0.1234567, 1e-7] + rng.random(5).tolist()
    for i, s in enumerate(secs):
        t0 = float(s) + fracs[i % len(fracs)]
        assert stamp(t0) == timestamp(t0), t0


@pytest.mark.parametrize("t0, want", [
    (-62167219200.0, "0000-01-01T00:00:00.000000Z"),            # the first second of year 0
    (-62135596801.0, "0000-12-31T23:59:59.000000Z"),            # year 0 is a leap year
    (-62104060800.0 - 86400 + 0.25, "0001-12-31T00:00:00.250000Z"),
    (-30610224000.0, "1000-01-01T00:00:00.000000Z"),
    (-30610224000.5, "0999-12-31T23:59:59.500000Z"),            # padded to four digits
    (253402300799.0, "9999-12-31T23:59:59.000000Z"),
    (-62167219200.5, None), (253402300800.0, None), (1e300, None), (-1e300, None),
    (math.inf, None), (-math.inf, None), (math.nan, None), (-1e-17, None),  # its fraction rounds to 1 s
])
def test_timestamps_at_the_ends_of_the_range(t0, want):
    assert stamp(t0) == want
    if want is not None:
        meta(Composer(type="tone", num_samples=1), t0=t0)


# ---------------------------------------------------------------------------
# Refusals
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kw, text", [
    (dict(sample_type="cf16"), "invalid sample_type 'cf16' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, "
                               "i8)"),
    (dict(sample_type="CF32"), "invalid sample_type 'CF32' (choices: cf32, cf64, ci32, ci16, ci8, f32, f64, i32, i16, "
                               "i8)"),
    (dict(endian="LE"), "invalid endian 'LE' (choices: le, be)"),
    (dict(sample_type="ci8", endian="big"), "invalid endian 'big' (choices: le, be)"),
])
def test_words_are_checked(kw, text):
    with pytest.raises(ValueError) as e:
        Composer(type="tone", num_samples=4).to_sigmf(**kw)
    assert str(e.value) == text


@pytest.mark.parametrize("endian", ["le", "be"])
@pytest.mark.parametrize("word", ["f32", "f64", "i32", "i16", "i8"])
def test_real_types_are_taken_by_their_sigmf_names(word, endian):
    # The document names a real type "r" + the word ("ri8", "rf32_le"): that
    # name is taken as the word itself.
    c = Composer(type="tone", num_samples=4)
    doc = meta(c, "r" + word, endian)
    assert doc == meta(c, word, endian)
    assert doc["global"]["core:datatype"].split("_")[0] == "r" + word
    with pytest.raises(ValueError, match=f"^invalid sample_type 'rc{word}' "):
        c.to_sigmf("rc" + word)


def test_eight_bit_types_ignore_the_endian():
    c = Composer(type="tone", num_samples=4)
    assert {meta(c, t, e)["global"]["core:datatype"] for t in ("ci8", "i8") for e in ("le", "be")} == {"ci8", "ri8"}


@pytest.mark.parametrize("segments", [
    "Segment.sum(tone(), bpsk(), repeats=2**64 - 1)",    # 2 * (2**64 - 1) rows: no count
    "Segment(type='tone', repeats=10**18)",              # 10**18 rows: no memory holds them
    "[Segment(repeats=2**63), Segment(repeats=2**63)]",  # the sum overflows
], ids=["count-overflows", "too-many-rows", "sum-overflows"])
def test_annotations_that_cannot_be_held_fail_the_call(segments, isolated):
    # Counted in closed form and sized before anything is allocated: the call
    # fails at once instead of writing "annotations": [] or walking 10**18
    # instances.
    r = isolated(f"""
        from zelkor.tessel_compose import Composer, Segment, bpsk, tone
        c = Composer({segments})
        try:
            c.to_sigmf()
        except RuntimeError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "tessel_sigmf_meta_json failed"


def test_a_closed_composer_is_refused_before_the_arguments():
    c = Composer(type="tone", num_samples=4)
    c.close()
    h = Hostile(c, 0.0, remake=lambda: None)
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        c.to_sigmf("bogus", fs=h)
    assert not h.fired
    with pytest.raises(RuntimeError, match="^composer is not initialised$"):
        Composer.__new__(Composer).to_sigmf()


@pytest.mark.parametrize("arg", ["fs", "fc", "t0"])
def test_an_argument_that_closes_the_composer(arg):
    c = Composer(type="tone", num_samples=4)
    h = Hostile(c, 0.0, remake=c.close)
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        c.to_sigmf(**{arg: h})
    assert h.fired
    # Re-initialised instead: the new scene is described.
    c = Composer(type="tone", num_samples=4)
    h = Hostile(c, 1.0, remake=lambda: c.__init__(type="bpsk", num_samples=9))
    ann = json.loads(c.to_sigmf(**{arg: h}))["annotations"]
    assert [(a["core:label"], a["core:sample_count"]) for a in ann] == [("bpsk", 9)]


def test_docstring_example_runs():
    import doctest
    doc = Composer.to_sigmf.__doc__
    test = doctest.DocTestParser().get_doctest(doc, dict(Composer=Composer), "to_sigmf", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0 and runner.summarize(verbose=False).attempted > 0
