"""AccF32 and AccCf64: lane orders bit for bit, blobs, conversions."""

import struct

import numpy as np
import pytest

from _lane_models import ref_order_f32
from _signals import cnoise
from zelkor.accumulator import AccCf64, AccF32

f32 = np.float32


# --- reference orders, written from their definitions with NumPy scalars ---

def ref_lanes4(start, v):
    lanes = [start, 0.0, 0.0, 0.0]
    m = len(v) - len(v) % 4
    for i in range(m):
        lanes[i % 4] += v[i]
    s = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3])
    for x in v[m:]:
        s += x
    return s


def ref_order_c(acc, v, threshold):
    """Order C, one part: four lanes from `threshold` values on, L0 from acc."""
    if len(v) < threshold:
        for x in v:
            acc += x
        return acc
    return ref_lanes4(acc, v)


def ref_order_d(acc, v):
    """Order D, one part: the block summed from +0, then added once."""
    if len(v) < 4:
        t = 0.0
        for x in v:
            t += x
    else:
        t = ref_lanes4(0.0, v)
    return acc + t


def bits32(x):
    return struct.pack("<f", x)


def bits64(z):
    return struct.pack("<dd", z.real, z.imag)


# --- known vectors ----------------------------------------------------------

@pytest.mark.parametrize("values, want", [
    ([2.0**24] + [1.0] * 7, 16777222.0),   # order A with lanes
    ([2.0**24] + [1.0] * 8, 16777224.0),   # n = 9: lanes, then the tail
    ([2.0**24] + [1.0] * 6, 16777216.0),   # n = 7: sequential
])
def test_f32_steps_known_vectors(values, want):
    a = AccF32()
    a.steps(values)
    assert a.get() == want


def test_f32_step_one_at_a_time_is_sequential():
    a = AccF32()
    for x in [2.0**24] + [1.0] * 7:
        a.step(x)
    assert a.get() == 16777216.0


@pytest.mark.parametrize("n, want", [(8, 16777216.0), (11, 16777216.0), (12, 16777224.0), (13, 16777224.0)])
def test_f32_madd_lane_threshold_is_twelve(n, want):
    a = AccF32()
    a.madd(np.array([2.0**24] + [1.0] * (n - 1), f32), np.ones(n, f32))
    assert a.get() == want


@pytest.mark.parametrize("method, n, want", [
    ("steps", 4, 1.0000000000000004e16),
    ("steps", 2, 1.0000000000000002e16),   # order D below threshold: T first, added once
    ("steps", 8, 1.0000000000000008e16),
    ("add2d", 4, 1e16),
    ("add2d", 6, 1.0000000000000004e16),
])
def test_cf64_block_known_vectors(method, n, want):
    a = AccCf64(1e16)
    getattr(a, method)(np.ones(n, np.complex128))
    assert a.get().real == want


@pytest.mark.parametrize("n, want", [(6, 1e16), (8, 1.0000000000000006e16)])
def test_cf64_madd_known_vectors(n, want):
    a = AccCf64(1e16)
    a.madd(np.ones(n, np.complex128), np.ones(n, f32))
    assert a.get().real == want


# --- random blocks against the reference, bit for bit -------------------------

LENGTHS = [0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 31, 64, 100, 1001]


@pytest.mark.parametrize("n", LENGTHS)
def test_f32_block_orders_match_reference(n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 6, n)).astype(f32)
    h = rng.standard_normal(n + 3).astype(f32)
    start = f32(rng.standard_normal() * 1e3)
    for method in ("steps", "add2d"):
        a = AccF32(start)
        getattr(a, method)(x)
        assert bits32(a.get()) == bits32(ref_order_f32(start, x, 8)), method
    for method in ("madd", "madd2d"):
        a = AccF32(start)
        getattr(a, method)(x=x, h=h)
        prods = [f32(xi * hi) for xi, hi in zip(x, h)]
        assert bits32(a.get()) == bits32(ref_order_f32(start, prods, 12)), method


@pytest.mark.parametrize("n", LENGTHS)
def test_cf64_block_orders_match_reference(n):
    rng = np.random.default_rng(1000 + n)
    x = cnoise(rng, n, dtype=np.complex128) * 10.0 ** rng.integers(-8, 9, n)
    h = rng.standard_normal(n).astype(f32)
    start = complex(rng.standard_normal() * 1e12, rng.standard_normal())

    a = AccCf64(start)
    a.steps(x)
    want = complex(ref_order_d(start.real, list(x.real)), ref_order_d(start.imag, list(x.imag)))
    assert bits64(a.get()) == bits64(want)

    a = AccCf64(start)
    a.add2d(x.reshape(1, n) if n else x)
    want = complex(ref_order_c(start.real, list(x.real), 6), ref_order_c(start.imag, list(x.imag), 6))
    assert bits64(a.get()) == bits64(want)

    for method in ("madd", "madd2d"):
        a = AccCf64(start)
        getattr(a, method)(x, h)
        w = [float(v) for v in h]
        want = complex(ref_order_c(start.real, [xr * wi for xr, wi in zip(x.real, w)], 8),
                       ref_order_c(start.imag, [xi * wi for xi, wi in zip(x.imag, w)], 8))
        assert bits64(a.get()) == bits64(want), method


def test_sequential_orders_match_cumsum():
    # Below the thresholds every order is plain sequential addition, which
    # np.cumsum also is.
    x = np.array([3.25e7, 1.5, -2.75, 0.125, 7.0, 1e-3, 2.5], f32)
    a = AccF32(0.0)
    a.steps(x)
    assert a.get() == np.cumsum(x, dtype=f32)[-1]
    z = np.array([1e16 + 1j, 1.0 - 1j, 3.0 + 0.5j, 1.0], np.complex128)
    c = AccCf64(0j)
    c.add2d(z)
    assert c.get() == np.cumsum(z)[-1]


# --- operations ---------------------------------------------------------------

def test_madd_uses_the_shorter_length():
    a = AccF32()
    a.madd(x=np.array([1, 2, 3, 4, 5], f32), h=np.array([1, 10, 100], f32))
    assert a.get() == 321.0
    a.madd(np.array([], f32), np.array([1, 2], f32))
    assert a.get() == 321.0
    c = AccCf64()
    c.madd(x=np.array([1 + 2j, 3 + 4j, 9], np.complex128), h=np.array([2, 0.5], f32))
    assert c.get() == (3.5 + 6j)


def test_cf64_madd_multiplies_each_part_separately():
    # complex multiplication would turn inf * 0 into a NaN in the other part
    c = AccCf64()
    c.madd(np.array([complex(1, np.inf)], np.complex128), np.array([2.0], f32))
    assert c.get().real == 2.0 and c.get().imag == np.inf


def test_documented_examples():
    a = AccF32(0.0)
    assert a.steps([1.0, 2.0, 3.0]) is None
    assert a.get() == 6.0
    a = AccF32(0.0)
    a.madd(np.array([1, 2, 3, 4], f32), np.array([0.5] * 4, f32))
    assert a.get() == 5.0
    c = AccCf64(0j)
    c.add2d(np.array([[1, 2], [3, 4]], np.complex128))
    assert c.get() == 10 + 0j


@pytest.mark.parametrize("cls, start, zero", [(AccF32, 7.0, 0.0), (AccCf64, 7 + 1j, 0j)])
def test_reset_dump_get_set(cls, start, zero):
    a = cls(start)
    assert a.get_acc() == a.get() == start
    a.reset()
    assert a.get() == zero
    a.set_acc(start)
    assert a.dump() == start
    assert a.get() == zero


def test_f32_values_round_to_float32():
    a = AccF32(0.1)
    assert a.get() == float(f32(0.1))
    a.set_acc(1 / 3)
    assert a.get() == float(f32(1 / 3))
    a.reset()
    a.step(1e-9)
    assert a.get() == float(f32(1e-9))


def test_cf64_set_acc_is_part_by_part():
    c = AccCf64()
    c.set_acc(complex(1, np.inf))
    assert c.get().real == 1.0 and c.get().imag == np.inf
    c.step(complex(np.nan, 1))
    assert c.get().real != c.get().real and c.get().imag == np.inf


def test_inputs_use_safe_casting():
    a = AccF32()
    a.steps([1, 2.5])  # Python numbers convert
    assert a.get() == 3.5
    with pytest.raises(TypeError):
        a.steps(np.arange(3.0))  # float64 ndarray does not cast safely to float32
    c = AccCf64()
    c.steps(np.array([1, 2], f32))  # float32 widens safely
    assert c.get() == 3
    with pytest.raises(TypeError):
        c.madd(np.ones(2, np.complex128), np.ones(2))  # float64 weights
    with pytest.raises(TypeError):
        AccCf64("1+2j")  # the complex format takes no strings


# --- state blobs -------------------------------------------------------------

def test_f32_blob_bytes_and_round_trip():
    a = AccF32(1.5)
    blob = a.get_state()
    assert blob == b"ACCF" + struct.pack("<HHII", 1, 1, 20, 0) + struct.pack("<f", 1.5)
    assert a.state_bytes() == 20
    b = AccF32()
    b.set_state(blob)
    assert b.get() == 1.5


def test_cf64_blob_bytes_and_round_trip():
    a = AccCf64(1.5 - 2j)
    blob = a.get_state()
    assert blob == b"ACCC" + struct.pack("<HHII", 1, 1, 32, 0) + struct.pack("<dd", 1.5, -2.0)
    assert a.state_bytes() == 32
    b = AccCf64()
    b.set_state(blob)
    assert b.get() == 1.5 - 2j


def _patch(blob, offset, data):
    return blob[:offset] + data + blob[offset + len(data):]


@pytest.mark.parametrize("cls, value", [(AccF32, 3.0), (AccCf64, 3 + 4j)])
@pytest.mark.parametrize("offset, data, accepted", [
    (0, b"XXXX", False),                 # magic
    (4, b"\x02\x00", False),             # version 2
    (6, b"\x00", False),                 # byte 6
    (7, b"\x7f", True),                  # byte 7 is not examined
    (8, b"\x00\x01\x00\x00", False),     # total
    (12, b"\xff\xff\xff\xff", True),     # bytes 12-15 are not examined
])
def test_blob_header_rules(cls, value, offset, data, accepted):
    blob = _patch(cls(value).get_state(), offset, data)
    a = cls(1)
    if accepted:
        a.set_state(blob)
        assert a.get() == value
    else:
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            a.set_state(blob)
        assert a.get() == 1


@pytest.mark.parametrize("cls", [AccF32, AccCf64])
def test_set_state_argument_errors(cls):
    a = cls(2)
    blob = a.get_state()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        a.set_state(bytearray(blob))
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        a.set_state(memoryview(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        a.set_state(blob + b"\0")
    assert a.get() == 2
