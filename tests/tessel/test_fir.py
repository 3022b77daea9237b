"""FIR filter: the fixed multiply-accumulate order bit for bit, SciPy's
lfilter within float32 rounding, splits, in-place use, blobs."""

import numpy as np
import pytest
from scipy import signal

from zelkor import _common_tests as ct
from zelkor import _tessel_tests as tt
from _sample_models import HEADER_TAMPERS, assert_blob_refused, fir_model, mac_complex, random_splits, tampered
from _signals import crandn

TAP_COUNTS = [1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 64, 65]


def taps_of(K, seed=0):
    return np.random.default_rng(seed).standard_normal(K).astype(np.float32)


def rel_l2(a, b):
    return np.linalg.norm(a - b) / max(np.linalg.norm(b), 1e-30)


@pytest.mark.parametrize("K", list(range(0, 26)) + [31, 32, 33, 64, 100])
@pytest.mark.parametrize("reverse", [False, True])
def test_mac_matches_the_order_model(K, reverse):
    rng = np.random.default_rng(K)
    c = (rng.standard_normal(K) * 10.0 ** rng.integers(-3, 4, K)).astype(np.float32)
    x = crandn(K, K + 1) * np.float32(1e3)
    got = tt.mac(c, x, reverse)
    # memory reversed: product k is c[K-1-k] * x[K-1-k]
    if reverse:
        c, x = c[::-1], x[::-1]
    want = mac_complex(c, x)
    assert np.complex64(got) == want
    # each part is the project's lane order A from 0 over the float32 products
    assert np.float32(got.real) == np.float32(ct.sum_order_a(0.0, c * x.real))
    assert np.float32(got.imag) == np.float32(ct.sum_order_a(0.0, c * x.imag))


def test_order_fixture_where_lane_and_sequential_sums_differ():
    # Huge cancelling taps: the lane order and a plain running sum round
    # differently, so only the fixed lane order reproduces these outputs.
    taps = np.array([1e8, 1, -1e8, 1, 1, 1, 1, 1, 1], np.float32)
    x = np.array([1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 5], np.complex64) * np.complex64(1 + 0.5j)
    got = tt.FIR(taps).process(x)
    np.testing.assert_array_equal(got, fir_model(taps, x))
    work = np.concatenate([np.zeros(8, np.complex64), x])
    sequential = []
    for i in range(len(x)):
        acc = np.float32(0)
        for k in range(9):
            acc = acc + taps[k] * work[i + 8 - k].real
        sequential.append(acc)
    assert not np.array_equal(got.real, np.array(sequential, np.float32))


@pytest.mark.parametrize("K", TAP_COUNTS)
def test_filter_matches_lfilter_and_the_order_model(K):
    taps = taps_of(K, K)
    x = crandn(700, K)
    got = tt.FIR(taps).process(x)
    np.testing.assert_array_equal(got, fir_model(taps, x))
    ref = signal.lfilter(taps.astype(np.float64), [1.0], x.astype(np.complex128))
    assert rel_l2(got, ref) < 2e-6
    np.testing.assert_allclose(got, np.convolve(x.astype(np.complex128), taps)[:700], rtol=0,
                               atol=1e-5 * np.abs(ref).max())


@pytest.mark.parametrize("K", [3, 9, 64])
@pytest.mark.parametrize("pieces", [[1, 999], [500, 500], [999, 1], "random"])
def test_split_input_is_bit_identical(K, pieces):
    taps = taps_of(K)
    x = crandn(1000, 7)
    ref = tt.FIR(taps).process(x)
    if pieces == "random":
        pieces = random_splits(1000, 12, seed=K)
    f = tt.FIR(taps)
    out, at = [], 0
    for n in pieces:
        out.append(f.process(x[at:at + n]))
        at += n
    np.testing.assert_array_equal(np.concatenate(out), ref)


@pytest.mark.parametrize("K", [1, 5, 12])
def test_in_place_equals_separate_arrays(K):
    taps = taps_of(K)
    x = crandn(300, 1)
    ref = tt.FIR(taps).process(x)
    f = tt.FIR(taps)
    y = x.copy()
    assert f.process(y[:100], True) == 100
    assert f.process(y[100:], True) == 200
    np.testing.assert_array_equal(y, ref)


def test_single_tap_and_delay():
    x = crandn(50, 2)
    one = tt.FIR([np.float32(-2.5)])
    np.testing.assert_array_equal(one.process(x), x * np.float32(-2.5))
    assert one.state_bytes() == len(one.get_state()) == 16
    d = tt.FIR(np.array([0, 1], np.float32))
    y = d.process(x)
    assert y[0] == 0
    np.testing.assert_array_equal(y[1:], x[:-1])
    d.reset()
    assert d.process(x[:1])[0] == 0


def test_empty_input_changes_nothing():
    f = tt.FIR(taps_of(5))
    f.process(crandn(10, 3))
    blob = f.get_state()
    assert len(f.process(np.zeros(0, np.complex64))) == 0
    assert f.process(np.zeros(0, np.complex64), True) == 0
    assert f.get_state() == blob


@pytest.mark.parametrize("K", [2, 9, 40])
def test_blob_resumes_in_a_fresh_filter(K):
    taps = taps_of(K)
    x = crandn(900, 4)
    ref = tt.FIR(taps).process(x)
    f = tt.FIR(taps)
    f.process(x[:333])
    blob = f.get_state()
    assert len(blob) == f.state_bytes() == 8 * K + 8
    assert blob[:16] == b"FIR_" + bytes([1, 0, 1, 0]) + (8 * K + 8).to_bytes(4, "little") + bytes(4)
    np.testing.assert_array_equal(np.frombuffer(blob[16:], np.complex64), x[333 - (K - 1):333])
    g = tt.FIR(taps)
    g.set_state(blob)
    np.testing.assert_array_equal(g.process(x[333:]), ref[333:])
    g.reset()
    np.testing.assert_array_equal(g.process(x), ref)


@pytest.mark.parametrize("name, offset, fmt, value", HEADER_TAMPERS + [("version", 4, "H", 2)])
def test_foreign_blob_is_refused_and_changes_nothing(name, offset, fmt, value):
    f = tt.FIR(taps_of(6))
    f.process(crandn(20, 5))
    assert_blob_refused(f, tampered(f.get_state(), offset, fmt, value))


def test_blob_of_another_tap_count_is_refused():
    with pytest.raises(ValueError, match="state blob size mismatch"):
        tt.FIR(taps_of(6)).set_state(tt.FIR(taps_of(7)).get_state())


def test_missing_taps_are_refused():
    with pytest.raises(MemoryError, match="fir_create returned NULL"):
        tt.FIR(np.zeros(0, np.float32))
