"""Segment and Timeline: defaults, the keywords a Segment keeps for itself,
counts from float ranges (truncation, and refusal of what no count holds),
Segment.sum holding the very sources given, the forwarded Synth attributes,
Timeline against a Python list, objects made without __init__, refused
deletions, and conversions that re-run __init__."""

import math

import numpy as np
import pytest

from zelkor import tessel_compose as tc
from _hostile import Hostile

Segment, Synth, Timeline = tc.Segment, tc.Synth, tc.Timeline

FORWARDED = ["type", "freq", "snr", "snr_mode", "seed", "sps", "pn_length", "pn_poly", "lfsr", "level",
             "background", "f_end", "span", "doppler", "doppler_rate", "carrier_hz", "doppler_lifetime", "bits",
             "modulation", "pulse", "rrc_beta", "rrc_span", "symbols", "acq_code", "acq_reps", "data_code", "sync",
             "crc", "rs_depth", "randomise", "attach_asm", "convolutional", "symbol_rate", "dsss_code_only"]
SPANS = ["num_samples", "off_samples", "delay_samples"]


def fields(seg):
    return (seg.fs, seg.num_samples, seg.off_samples, seg.repeats, seg.delay_samples, seg.gap_noise)


DEFAULT_FIELDS = (1.0, 1024, 0, 1, 0, "auto")


# --- construction -------------------------------------------------------------


def test_defaults_hold_one_default_synth():
    seg = Segment()
    assert fields(seg) == DEFAULT_FIELDS
    assert len(seg.sources) == 1 and type(seg.sources[0]) is Synth
    assert seg.type == "tone" and seg.sources[0].fs == 1e6


def test_segment_keywords_are_taken_out_before_the_synth():
    kw = dict(type="pn", num_samples=(100, 200), fs=2e6, off_samples=7, repeats=3, delay_samples=(1, 2),
              gap_noise="off", sps=4, f_start=5)
    seg = Segment(**kw)
    assert fields(seg) == (2e6, (100, 200), 7, 3, (1, 2), "off")
    src = seg.sources[0]
    assert (seg.type, src.type, src.sps, src.freq) == ("pn", "pn", 4, 5.0)
    assert src.fs == 1e6  # fs never reaches the Synth
    assert kw["fs"] == 2e6 and len(kw) == 9  # the caller's dictionary is not changed
    assert Segment("bpsk", 1000.0).freq == 1000.0  # positional arguments go to the Synth


def test_synth_errors_propagate_and_keep_the_old_sources():
    seg = Segment(type="pn", fs=2.0)
    old = seg.sources
    with pytest.raises(TypeError):
        Segment(nonsense=1)
    with pytest.raises(TypeError):
        seg.__init__(num_samples=5, nonsense=1)
    assert seg.sources is old and seg.num_samples == 5 and seg.fs == 1.0
    with pytest.raises(ValueError) as e:
        seg.__init__(repeats=4, gap_noise="none")
    assert str(e.value) == "invalid gap_noise 'none' (choices: auto, off)"
    assert seg.repeats == 4 and seg.sources is old  # converted before the refusal: kept
    seg.__init__(type="qpsk")
    assert seg.sources is not old and fields(seg) == DEFAULT_FIELDS and seg.type == "qpsk"


# --- counts -----------------------------------------------------------------------


@pytest.mark.parametrize("given, want", [
    (1.9, 1), (0.0, 0), (-0.5, 0), (-0.0, 0), (1024, 1024), (2**53, 2**53), (2.0**64 - 2048, 2**64 - 2048),
    (np.float32(3.7), 3), ((1.9, 7.99), (1, 7)), ((200, 100), (200, 100)), (np.array([5, 6]), (5, 6)),
])
@pytest.mark.parametrize("name", SPANS)
def test_counts_truncate_toward_zero(name, given, want):
    assert getattr(Segment(**{name: given}), name) == want
    seg = Segment()
    setattr(seg, name, given)
    assert getattr(seg, name) == want


@pytest.mark.parametrize("given, error", [
    (-1.0, OverflowError), (-1, OverflowError), (2.0**64, OverflowError), (1e30, OverflowError),
    (math.inf, OverflowError), (-math.inf, OverflowError), (math.nan, ValueError), ((0, math.nan), ValueError),
    ((-2, 5), OverflowError), ((5, 1e20), OverflowError), (2**64, OverflowError),
])
@pytest.mark.parametrize("name", SPANS)
def test_count_that_no_count_holds_is_refused(name, given, error):
    # Converting such a float to an unsigned 64-bit count is undefined in C++.
    with pytest.raises(error, match=name):
        Segment(**{name: given})
    with pytest.raises(error, match=name):
        Segment.sum(Synth(), **{name: given})
    seg = Segment(**{name: (3, 4)})
    with pytest.raises(error, match=name):
        setattr(seg, name, given)
    assert getattr(seg, name) == (3, 4)


def test_count_refusal_messages():
    with pytest.raises(OverflowError) as e:
        Segment(num_samples=-1.0)
    assert str(e.value) == "num_samples must be a count in [0, 2**64), got -1.0"
    with pytest.raises(ValueError) as e:
        Segment(off_samples=float("nan"))
    assert str(e.value) == "off_samples cannot be NaN"


def test_span_range_flags_are_independent():
    seg = Segment(num_samples=(1, 2), off_samples=(3, 4), delay_samples=(5, 6))
    seg.off_samples = 9
    assert (seg.num_samples, seg.off_samples, seg.delay_samples) == ((1, 2), 9, (5, 6))
    for bad in [(1, 2, 3), ()]:
        with pytest.raises(ValueError, match=r"^range must be a \(low, high\) pair$"):
            seg.num_samples = bad
    with pytest.raises(TypeError):
        seg.num_samples = "5"
    assert seg.num_samples == (1, 2)


def test_repeats_fs_and_gap_noise():
    seg = Segment(repeats=2**64 - 1)
    assert seg.repeats == 2**64 - 1
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("2", TypeError)]:
        with pytest.raises(error):
            Segment(repeats=bad)
        with pytest.raises(error):
            seg.repeats = bad
    assert seg.repeats == 2**64 - 1
    seg.repeats = np.int64(0)
    seg.fs = 5
    seg.gap_noise = "off"
    assert (seg.repeats, seg.fs, seg.gap_noise) == (0, 5.0, "off")
    with pytest.raises(TypeError):
        seg.fs = "fast"
    for bad in ["none", "Auto", "", "on"]:
        with pytest.raises(ValueError) as e:
            seg.gap_noise = bad
        assert str(e.value) == f"invalid gap_noise '{bad}' (choices: auto, off)"
    with pytest.raises(TypeError):
        seg.gap_noise = 1
    assert seg.gap_noise == "off"


# --- Segment.sum and add -------------------------------------------------------------


def test_sum_holds_the_sources_themselves():
    a, b = Synth("bpsk", sps=8), tc.noise(seed=3)
    seg = Segment.sum(a, b, fs=2e6, num_samples=(10, 20), repeats=2, gap_noise="off", off_samples=3,
                      delay_samples=4, freq=99, unknown=1)
    assert [s for s in seg.sources] == [a, b] and seg.sources[0] is a and seg.sources[1] is b
    assert fields(seg) == (2e6, (10, 20), 3, 2, 4, "off")
    assert a.fs == 1e6 and a.freq == 0.0  # nothing reaches the sources
    assert type(Segment.sum(a)) is Segment


def test_sum_refusals():
    with pytest.raises(ValueError) as e:
        Segment.sum()
    assert str(e.value) == "Segment.sum needs at least one source"
    for bad in [(1,), (Synth(), 1), (Segment(),), (Synth(), None)]:
        with pytest.raises(TypeError) as e:
            Segment.sum(*bad)
        assert str(e.value) == "Segment.sum sources must be Synth"
    with pytest.raises(ValueError):
        Segment.sum(Synth(), gap_noise="x")


def test_sum_on_a_subclass_makes_a_plain_segment():
    calls = []

    class Mine(Segment):
        def __init__(self, *a, **kw):
            calls.append(1)
            super().__init__(*a, **kw)

    seg = Mine.sum(Synth())
    assert type(seg) is Segment and not calls
    m = Mine("pn", fs=3.0)
    assert (calls, m.type, m.fs, isinstance(m, Segment)) == ([1], "pn", 3.0, True)


def test_add_makes_a_timeline_starting_with_this_segment():
    seg, b, c = Segment(), Segment("noise"), "anything"
    t = seg.add(b, c)
    assert type(t) is Timeline and len(t) == 3 and t[0] is seg and list(t) == [seg, b, c]
    assert len(seg.add()) == 1


# --- forwarded attributes -------------------------------------------------------------


def test_forwarded_attributes_of_a_single_source():
    seg = Segment(type="bits", bits="101", symbols=[1j], acq_reps=-1, freq=(1, 2), fs=9.0, sync="0x1")
    src = seg.sources[0]
    assert len(FORWARDED) == 34
    for name in FORWARDED:
        want, got = getattr(src, name), getattr(seg, name)
        if isinstance(want, np.ndarray):
            np.testing.assert_array_equal(got, want)
        else:
            assert got == want, name
        with pytest.raises(AttributeError):
            setattr(seg, name, want)  # read-only
    assert seg.fs == 9.0 and src.fs == 1e6  # fs is the segment's own
    src.freq = 77
    assert seg.freq == 77.0  # read through, not copied


@pytest.mark.parametrize("sources", [[Synth(), Synth()], []])
def test_forwarded_attributes_need_exactly_one_source(sources):
    seg = Segment.sum(Synth())
    seg.sources[:] = sources
    for name in FORWARDED:
        with pytest.raises(AttributeError) as e:
            getattr(seg, name)
        assert str(e.value) == f"{name} is only on a single-source Segment"
        assert not hasattr(seg, name)
    assert seg.fs == 1.0


def test_sources_is_the_segments_own_list():
    seg = Segment()
    assert seg.sources is seg.sources
    seg.sources.append(Synth())
    assert len(seg.sources) == 2
    with pytest.raises(AttributeError):
        seg.sources = []
    with pytest.raises(AttributeError):
        del seg.sources


def test_refused_deletions():
    seg = Segment()
    for name in ["fs", "repeats", "gap_noise"] + SPANS:
        with pytest.raises(TypeError) as e:
            delattr(seg, name)
        assert str(e.value) == f"cannot delete attribute '{name}'"


# --- Timeline ----------------------------------------------------------------------------


def test_timeline_behaves_as_a_python_list():
    a, b, c, d = Segment(), Segment("noise"), Segment("pn"), Segment("bpsk")
    items = [a, b, c]
    t, ref = Timeline(items), list(items)
    items.append(d)  # copied: the Timeline does not follow
    assert len(t) == len(ref) == 3
    for k in range(-4, 4):
        if -3 <= k < 3:
            assert t[k] is ref[k]
        else:
            with pytest.raises(IndexError):
                t[k]
    for sl in [slice(None), slice(1, None), slice(None, None, -1), slice(-2, 5, 2), slice(5, 9)]:
        assert t[sl] == ref[sl] and type(t[sl]) is list
    assert list(t) == ref and list(iter(t)) == ref and b in t
    assert t.add(d) is t and t[-1] is d and len(t) == 4
    assert t.segments is t.segments and t.segments == [a, b, c, d]
    t.segments.pop()
    assert len(t) == 3
    with pytest.raises(TypeError):
        t[0] = a
    with pytest.raises(TypeError):
        del t[0]
    with pytest.raises(AttributeError):
        t.segments = []


def test_timeline_takes_any_iterable_and_needs_one():
    a = Segment()
    assert list(Timeline(segments=(a, a))) == [a, a]
    assert list(Timeline(x for x in [a])) == [a]
    assert len(Timeline(Timeline([a, a]))) == 2
    with pytest.raises(TypeError):
        Timeline()
    with pytest.raises(TypeError):
        Timeline(5)
    t = Timeline([a])
    t.__init__([])
    assert len(t) == 0


# --- objects made without __init__ ------------------------------------------------------------


def test_objects_without_init_raise_instead_of_failing():
    seg = Segment.__new__(Segment)
    for op in [lambda: seg.sources, lambda: seg.type, lambda: seg.freq]:
        with pytest.raises(RuntimeError, match="^Segment is not initialised$"):
            op()
    assert seg.fs == 0.0 and seg.num_samples == 0  # plain fields read as zeros
    assert list(seg.add()) == [seg]
    t = Timeline.__new__(Timeline)
    for op in [lambda: len(t), lambda: t[0], lambda: t[0:1], lambda: iter(t), lambda: t.segments,
               lambda: t.add(seg), lambda: list(t)]:
        with pytest.raises(RuntimeError, match="^Timeline is not initialised$"):
            op()


# --- conversions that re-run __init__ -----------------------------------------------------------


def test_conversions_that_reinitialise_the_segment():
    seg = Segment(type="pn")

    def remake():
        Segment.__init__(seg, type="qpsk", num_samples=5, repeats=9)

    seg.num_samples = Hostile(seg, 7.0, remake)
    assert (seg.num_samples, seg.repeats, seg.type) == (7, 9, "qpsk")
    seg.__init__(type="bpsk", fs=Hostile(seg, 3.0, remake), off_samples=(Hostile(seg, 1, remake), 2))
    assert (seg.fs, seg.off_samples, seg.num_samples, seg.repeats, seg.type) == (3.0, (1, 2), 1024, 1, "bpsk")
    t = Timeline([seg])
    t.__init__(x for x in [seg, t.__init__([]), seg][::2])
    assert len(t) == 2
