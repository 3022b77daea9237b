"""AccTrace: reductions against a NumPy model, NaN rules, value()/out, blobs."""

import struct

import numpy as np
import pytest

from _trace_model import trace_fold as model
from zelkor.accumulator import AccTrace

MODES = ["mean", "exp", "maxhold", "minhold"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("alpha", [0.1, 0.75, 1.0, 5.0])
def test_fold_matches_model_bit_for_bit(mode, alpha):
    rng = np.random.default_rng(7)
    n = 37
    frames = [rng.standard_normal(n).astype(np.float32) * 10 for _ in range(9)]
    t = AccTrace(n=n, mode=mode, alpha=alpha)
    for f in frames:
        t.accumulate(f)
    want, count = model(frames, mode, alpha)
    assert t.count == count
    np.testing.assert_array_equal(t.value(), want.astype(np.float32))
    # the blob holds the float64 trace itself
    np.testing.assert_array_equal(np.frombuffer(t.get_state(), "<f8", offset=24), want)


def test_mean_agrees_with_numpy_mean():
    rng = np.random.default_rng(3)
    frames = rng.uniform(0, 100, (50, 64)).astype(np.float32)
    t = AccTrace(n=64)
    for f in frames:
        t.accumulate(f)
    np.testing.assert_allclose(t.value(), frames.astype(np.float64).mean(axis=0), rtol=1e-6)


def test_exp_agrees_with_lfilter():
    from scipy.signal import lfilter
    rng = np.random.default_rng(4)
    frames = rng.standard_normal((30, 16)).astype(np.float32)
    alpha = 0.2
    t = AccTrace(n=16, mode="exp", alpha=alpha)
    for f in frames:
        t.accumulate(f)
    x = frames.astype(np.float64)
    y, _ = lfilter([alpha], [1, alpha - 1], x[1:], axis=0, zi=(1 - alpha) * x[0][None, :])
    np.testing.assert_allclose(t.value(), y[-1], rtol=1e-6)


@pytest.mark.parametrize("mode, alpha, frames, want", [
    ("mean", 0.1, [[1, 3, 5, 7], [3, 5, 7, 9]], [2, 4, 6, 8]),
    ("maxhold", 0.1, [[1, 5, 2], [4, 3, 6]], [4, 5, 6]),
    ("minhold", 0.1, [[1, 5, 2], [4, 3, 6]], [1, 3, 2]),
    ("exp", 0.25, [[0, 0], [4, 8]], [1, 2]),
    ("exp", 1.0, [[0, 0], [4, 8]], [4, 8]),    # alpha >= 1: a copy of the frame
    ("exp", 5.0, [[0, 0], [4, 8]], [4, 8]),
])
def test_worked_examples(mode, alpha, frames, want):
    t = AccTrace(n=len(want), mode=mode, alpha=alpha)
    for f in frames:
        t.accumulate(f)
    assert t.value().tolist() == want and t.count == len(frames)


def test_nan_alpha_blends():
    t = AccTrace(n=2, mode="exp", alpha=float("nan"))
    t.accumulate([1, 2])
    t.accumulate([1, 2])
    assert np.isnan(t.value()).all()


def test_alpha_setter_takes_effect_from_next_frame():
    t = AccTrace(n=2, mode="exp", alpha=0.5)
    t.accumulate([0, 0])
    t.accumulate([4, 8])
    assert t.value().tolist() == [2, 4]
    t.alpha = 2.0
    assert t.alpha == 2.0
    t.accumulate([9, 7])
    assert t.value().tolist() == [9, 7]


def test_short_frame_is_ignored_and_long_frame_truncated():
    t = AccTrace(n=4)
    t.accumulate([1, 2, 3])
    assert t.count == 0 and t.value() is None
    t.accumulate([1, 2, 3, 4, 5, 6])
    assert t.count == 1 and t.value().tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("mode", ["maxhold", "minhold"])
def test_hold_nan_rules(mode):
    t = AccTrace(n=2, mode=mode)
    t.accumulate([np.nan, 1])   # a seeded NaN stays
    t.accumulate([5, np.nan])   # a NaN input never enters
    t.accumulate([-5, 3 if mode == "maxhold" else -3])
    v = t.value()
    assert np.isnan(v[0]) and v[1] == (3 if mode == "maxhold" else -3)


def test_mean_nan_poisons_its_bin_only():
    t = AccTrace(n=2)
    t.accumulate([1, 1])
    t.accumulate([np.nan, 3])
    t.accumulate([1, 5])
    v = t.value()
    assert np.isnan(v[0]) and v[1] == 3


def test_reset_keeps_mode_and_alpha():
    t = AccTrace(n=2, mode="exp", alpha=0.25)
    t.accumulate([1, 1])
    t.reset()
    assert t.count == 0 and t.value() is None
    assert t.mode == 1 and t.alpha == 0.25
    t.accumulate([0, 0])
    t.accumulate([4, 8])
    assert t.value().tolist() == [1, 2]


@pytest.mark.parametrize("i, word", enumerate(MODES))
def test_mode_property_is_the_index(i, word):
    t = AccTrace(n=3, mode=word, alpha=0.3)
    assert (t.mode, t.n, t.count, t.alpha) == (i, 3, 0, 0.3)


def test_defaults():
    t = AccTrace()
    assert (t.n, t.mode, t.alpha) == (1024, 0, 0.1)


# --- value() and out ------------------------------------------------------------

def test_value_without_out():
    t = AccTrace(n=3)
    assert t.value() is None
    assert t.value_max_out() == 3
    t.accumulate([1, 2, 3])
    v = t.value()
    assert v.dtype == np.float32 and v.shape == (3,) and v.flags.owndata
    assert t.value(count=10).tolist() == [1, 2, 3]
    assert t.value(0).tolist() == [1, 2, 3]


def test_value_rounds_to_nearest_float32():
    t = AccTrace(n=2)
    t.accumulate([1, 2])
    t.accumulate([2, 2])  # 1.5 exactly
    t.accumulate(np.array([0.1, 2], np.float32))
    want = np.float32((1.5 + (np.float64(np.float32(0.1)) - 1.5) / 3.0))
    assert t.value()[0] == want


def test_value_with_out_views_out():
    t = AccTrace(n=3)
    t.accumulate([1, 2, 3])
    out = np.full(5, -1, np.float32)
    v = t.value(out=out)
    assert v.tolist() == [1, 2, 3] and out.tolist() == [1, 2, 3, -1, -1]
    assert v.base is out
    v[0] = 42
    assert out[0] == 42


def test_value_out_too_small_even_when_empty():
    t = AccTrace(n=3)
    with pytest.raises(ValueError, match=r"^out has 2 elements, need >= 3$"):
        t.value(out=np.zeros(2, np.float32))
    with pytest.raises(ValueError, match=r"^out has 5 elements, need >= 10$"):
        t.value(count=10, out=np.zeros(5, np.float32))


def test_value_with_out_while_empty_leaves_out_alone():
    t = AccTrace(n=3)
    out = np.full(3, 7, np.float32)
    assert t.value(out=out) is None
    assert out.tolist() == [7, 7, 7]


@pytest.mark.parametrize("out", [
    np.zeros(4, np.float64),
    np.zeros(4, ">f4"),
    np.zeros(8, np.float32)[::2],
    [0.0] * 4,
    np.zeros(4, np.float32).view(np.int32),
])
def test_value_out_type_check(out):
    t = AccTrace(n=3)
    t.accumulate([1, 2, 3])
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        t.value(out=out)


def test_value_out_read_only_refused():
    t = AccTrace(n=1)
    out = np.zeros(1, np.float32)
    out.flags.writeable = False
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        t.value(out=out)


def test_value_out_subclass_accepted():
    class Sub(np.ndarray):
        pass
    t = AccTrace(n=2)
    t.accumulate([5, 6])
    out = np.zeros(2, np.float32).view(Sub)
    assert t.value(out=out).tolist() == [5, 6]


def test_negative_count_asks_numpy_for_an_impossible_array():
    t = AccTrace(n=2)
    t.accumulate([5, 6])
    with pytest.raises(ValueError, match="negative dimensions"):
        t.value(count=-1)
    with pytest.raises(ValueError, match=r"^out has 2 elements, need >= 18446744073709551615$"):
        t.value(count=-1, out=np.zeros(2, np.float32))


# --- construction ----------------------------------------------------------------

def test_bad_mode_word():
    with pytest.raises(ValueError) as e:
        AccTrace(n=4, mode="avg")
    assert str(e.value) == 'mode must be one of "mean", "exp", "maxhold", "minhold", got \'avg\''
    with pytest.raises(ValueError):
        AccTrace(mode="Mean")


@pytest.mark.parametrize("n", [0, -1, -(2**63), 2**64 - 1])
def test_impossible_sizes_are_refused(n):
    with pytest.raises(MemoryError, match="^acc_trace_create returned NULL$"):
        AccTrace(n=n)


def test_size_overflow_is_refused(isolated):
    # 8n + 24 wraps to 32 for this n: the trace must be refused, not given a
    # 32-byte blob for 2**61 doubles.
    r = isolated("""
        from zelkor.accumulator import AccTrace
        try:
            AccTrace(n=2**61 + 1).get_state()
        except MemoryError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "acc_trace_create returned NULL"


# --- state blob --------------------------------------------------------------------

def test_blob_layout_and_round_trip_across_modes():
    t = AccTrace(n=3, mode="maxhold")
    t.accumulate([1, 5, 2])
    t.accumulate([4, 3, 6])
    blob = t.get_state()
    assert len(blob) == t.state_bytes() == 8 * 3 + 24
    magic, ver, one, total, zero, count = struct.unpack_from("<4sHHIIQ", blob)
    assert (magic, ver, one, total, zero, count) == (b"ATRC", 1, 1, 48, 0, 2)
    assert np.frombuffer(blob, "<f8", offset=24).tolist() == [4, 5, 6]
    u = AccTrace(n=3, mode="mean", alpha=0.9)  # mode and alpha are not in the blob
    u.set_state(blob)
    assert u.count == 2 and u.mode == 0 and u.alpha == 0.9
    assert u.value().tolist() == [4, 5, 6]


def test_blob_with_count_zero_empties_the_trace():
    blank = AccTrace(n=2).get_state()
    t = AccTrace(n=2)
    t.accumulate([1, 2])
    t.set_state(blank)
    assert t.count == 0 and t.value() is None


def test_blob_of_other_length_is_refused_and_nothing_changes():
    src = AccTrace(n=8)
    src.accumulate(np.arange(8, dtype=np.float32))
    t = AccTrace(n=4)
    t.accumulate([1, 2, 3, 4])
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        t.set_state(src.get_state())
    # same length, wrong total field: the core refuses
    bad = AccTrace(n=4).get_state()
    bad = bad[:8] + struct.pack("<I", 88) + bad[12:]  # the total of n = 8
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        t.set_state(bad)
    assert t.count == 1 and t.value().tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("mode", MODES)
def test_split_stream_resumes_exactly_in_a_fresh_object(mode):
    frames = np.random.default_rng(11).standard_normal((12, 20)).astype(np.float32)
    whole = AccTrace(n=20, mode=mode, alpha=0.3)
    for f in frames:
        whole.accumulate(f)
    first = AccTrace(n=20, mode=mode, alpha=0.3)
    for f in frames[:5]:
        first.accumulate(f)
    second = AccTrace(n=20, mode=mode, alpha=0.3)
    second.set_state(first.get_state())
    for f in frames[5:]:
        second.accumulate(f)
    assert second.get_state() == whole.get_state()
