"""Local oscillator: the phase accumulator and sine table against a NumPy
uint64 model, simple frequencies, the table itself, blobs, first use."""

import numpy as np
import pytest

from zelkor import _tessel_tests as tt
from _sample_models import HEADER_TAMPERS, libm_f32, lo_model, tampered

C = np.frombuffer(np.uint32(0x38C90FDB).tobytes(), np.float32)[0]  # float32 nearest 2*pi/65536
SAMPLES_025 = np.array([1, 1j, -1, -1j], np.complex64)


def table_model():
    """Entry k = sin(float32(k) * c), product in float32, sine in float64."""
    x = np.arange(65536, dtype=np.float32) * C
    return np.sin(x.astype(np.float64)).astype(np.float32)


def ulp_distance(a, b):
    """Distance in float32 units in the last place (sign-magnitude order)."""
    def key(v):
        i = np.asarray(v, np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(key(a) - key(b))


def test_table_within_one_ulp_of_the_float32_product_model():
    T = tt.sine_table()
    assert T.dtype == np.float32 and T.shape == (65536,)
    assert ulp_distance(T, table_model()).max() <= 1
    assert C == np.float32(2 * np.pi / 65536)


def test_table_is_the_c_library_sinf_of_the_float32_product():
    sinf = libm_f32("sinf")
    x = np.arange(65536, dtype=np.float32) * C
    ref = np.array([sinf(float(v)) for v in x[::97]], np.float32)
    np.testing.assert_array_equal(tt.sine_table()[::97], ref)


@pytest.mark.parametrize("f, step", [
    (0.0, 0), (0.25, 0x40000000), (1.25, 0x40000000), (-0.25, 0xC0000000), (0.5, 0x80000000),
    (-3.75, 0x40000000), (float("nan"), 0), (float("inf"), 0), (-1e-300, 0xFFFFFFFF),
    (np.nextafter(1.0, 0.0), 0xFFFFFFFF), (1 / 3, 1431655765), (2.0**-32, 1), (2.0**-33, 0),
])
def test_step_from_frequency(f, step):
    assert tt.lo_step(f) == step
    assert tt.LO(f).step == step


@pytest.mark.parametrize("f, expect", [
    (0.25, SAMPLES_025), (1.25, SAMPLES_025), (-0.25, np.conj(SAMPLES_025)),
    (0.0, np.ones(4, np.complex64)), (0.5, np.array([1, -1, 1, -1], np.complex64)),
])
def test_simple_frequencies(f, expect):
    out = tt.LO(f).generate(12)
    np.testing.assert_allclose(out, np.tile(expect, 3), rtol=0, atol=2e-7)
    assert out[0] == 1 + 0j  # the first sample is exactly (1, 0)


def test_quarter_rate_aliases_are_bit_identical():
    np.testing.assert_array_equal(tt.LO(0.25).generate(100), tt.LO(1.25).generate(100))
    np.testing.assert_array_equal(tt.LO(-0.25).generate(100), tt.LO(0.75).generate(100))


@pytest.mark.parametrize("f", [0.1234567, -0.3, 1e-5, 0.49999, 7.0001, 0.75])
def test_samples_follow_the_phase_accumulator_model(f):
    lo = tt.LO(f)
    head = lo.generate(1000)
    p0 = lo.phase
    tail = lo.generate(5000)
    T = tt.sine_table()
    np.testing.assert_array_equal(head, lo_model(tt.lo_step(f), 0, 1000, T))
    np.testing.assert_array_equal(tail, lo_model(tt.lo_step(f), p0, 5000, T))
    assert p0 == (1000 * tt.lo_step(f)) & 0xFFFFFFFF
    # within the phase truncation of an exact complex exponential
    k = np.arange(1000)
    assert np.abs(head - np.exp(2j * np.pi * f * k)).max() < 1.2e-4


def test_zero_count_or_capacity_writes_nothing():
    lo = tt.LO(0.1)
    assert len(lo.generate(0)) == 0 and lo.phase == 0
    assert len(lo.generate(10, 0)) == 0 and lo.phase == 0
    assert len(lo.generate(10, 3)) == 3 and lo.phase == 3 * lo.step


def test_splits_and_reset():
    ref = tt.LO(0.3217).generate(1000)
    lo = tt.LO(0.3217)
    parts = [lo.generate(n) for n in (1, 0, 400, 599)]
    np.testing.assert_array_equal(np.concatenate(parts), ref)
    lo.reset()
    assert lo.phase == 0
    np.testing.assert_array_equal(lo.generate(1000), ref)


def test_blob_resumes_in_a_fresh_oscillator():
    ref = tt.LO(0.0123).generate(3000)
    lo = tt.LO(0.0123)
    lo.generate(1234)
    blob = lo.get_state()
    assert lo.state_bytes() == len(blob) == 20
    assert blob[:16] == b"LO__" + bytes([1, 0, 1, 0, 20, 0, 0, 0, 0, 0, 0, 0])
    assert int.from_bytes(blob[16:20], "little") == lo.phase
    fresh = tt.LO(0.0123)
    fresh.set_state(blob)
    np.testing.assert_array_equal(fresh.generate(3000 - 1234), ref[1234:])


@pytest.mark.parametrize("name, offset, fmt, value", HEADER_TAMPERS + [("version", 4, "H", 2)])
def test_foreign_blob_is_refused_and_changes_nothing(name, offset, fmt, value):
    lo = tt.LO(0.2)
    lo.generate(7)
    bad = tampered(tt.LO(0.2).get_state(), offset, fmt, value)
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        lo.set_state(bad)
    assert lo.phase == (7 * lo.step) & 0xFFFFFFFF


def test_blob_size_and_type_errors():
    lo = tt.LO(0.2)
    with pytest.raises(ValueError, match="state blob size mismatch"):
        lo.set_state(lo.get_state() + b"\0")
    with pytest.raises(TypeError, match="set_state expects bytes"):
        lo.set_state(bytearray(lo.get_state()))


def test_concurrent_first_use_fills_the_table_once_completely(isolated):
    r = isolated("""
        from zelkor import _tessel_tests as tt
        assert tt.first_use_race(16)
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
