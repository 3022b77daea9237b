"""CRC-16 and block-interleave stage kernels, and the kernel tables."""

import binascii

import numpy as np
import pytest

from _bit_models import crc16_bitwise, octet_bits
from zelkor import _tmcoding_tests as t


def test_check_value():
    assert t.crc16_bits(octet_bits(b"123456789")) == 0x29B1 == binascii.crc_hqx(b"123456789", 0xFFFF)


@pytest.mark.parametrize("nbytes", [0, 1, 2, 3, 17, 255, 1115])
def test_crc_against_binascii(nbytes):
    data = np.random.default_rng(nbytes).integers(0, 256, nbytes, dtype=np.uint8).tobytes()
    assert t.crc16_bits(octet_bits(data)) == binascii.crc_hqx(data, 0xFFFF)


@pytest.mark.parametrize("nbits", [1, 3, 7, 9, 15, 16, 31, 100, 1001])
def test_crc_of_any_bit_count(nbits):
    bits = np.random.default_rng(nbits).integers(0, 2, nbits, dtype=np.uint8)
    assert t.crc16_bits(bits) == crc16_bitwise(bits)
    noisy = bits | (np.random.default_rng(nbits + 1).integers(0, 128, nbits, dtype=np.uint8) << 1)
    assert t.crc16_bits(noisy) == crc16_bitwise(bits)


def test_crc_of_one_bit_and_of_none():
    assert t.crc16_bits(np.array([0], np.uint8)) == 0xEFDF
    assert t.crc16_bits(np.array([1], np.uint8)) == 0xFFFE
    assert t.crc16_bits(np.zeros(0, np.uint8)) == 0xFFFF


@pytest.mark.parametrize("nbits", [17, 18, 72 + 16, 1000])
def test_crc_apply_writes_the_trailer(nbits):
    rng = np.random.default_rng(nbits)
    span = rng.integers(0, 256, nbits, dtype=np.uint8)
    rc, out = t.crc16_apply(span)
    assert rc == 0
    np.testing.assert_array_equal(out[:-16], span[:-16])  # covered bits not rewritten
    crc = crc16_bitwise(span[:-16] & 1)
    np.testing.assert_array_equal(out[-16:], [(crc >> (15 - k)) & 1 for k in range(16)])


def test_crc_apply_over_payload_bytes_is_binascii():
    rc, out = t.crc16_apply(np.concatenate([octet_bits(b"123456789"), np.zeros(16, np.uint8)]))
    assert rc == 0 and np.packbits(out[-16:]).tobytes() == bytes.fromhex("29B1")


@pytest.mark.parametrize("nbits", [0, 1, 15, 16])
def test_crc_span_of_16_bits_or_less_is_refused(nbits):
    span = np.full(nbits, 1, np.uint8)
    rc, out = t.crc16_apply(span)
    assert rc == -1 and np.array_equal(out, span)
    rc, out, check = t.crc16_undo(span)
    assert rc == -1 and np.array_equal(out, span) and check == (0, 0, 0, 0, 0)


def test_crc_undo_detects_any_single_flip():
    rng = np.random.default_rng(9)
    _, good = t.crc16_apply(np.concatenate([rng.integers(0, 2, 40, dtype=np.uint8), np.zeros(16, np.uint8)]))
    rc, out, check = t.crc16_undo(good)
    assert rc == 0 and check == (1, 1, 0, 0, 1) and np.array_equal(out, good)
    for i in range(len(good)):
        bad = good.copy()
        bad[i] ^= 1
        rc, out, check = t.crc16_undo(bad)
        assert rc == 0 and check == (1, 0, 0, 0, 1), i
        np.testing.assert_array_equal(out, bad)  # nothing written


def test_crc_undo_reads_bit_zero_and_leaves_other_fields():
    _, good = t.crc16_apply(np.r_[np.ones(5, np.uint8), np.zeros(16, np.uint8)])
    rc, _, check = t.crc16_undo(good | 0x10, 0, 0, (9, 9, 9, 9, 9))
    assert rc == 0 and check == (1, 1, 9, 9, 1)


# --- interleaver ---------------------------------------------------------------

def il_apply(x, R, u):
    return x.reshape(R, -1, u).transpose(1, 0, 2).reshape(-1)


def il_undo(x, R, u):
    return x.reshape(-1, R, u).transpose(1, 0, 2).reshape(-1)


def test_interleave_example():
    a = np.array([10, 11, 12, 20, 21, 22], np.uint8)  # a0 a1 a2 b0 b1 b2
    rc, out = t.interleave_apply(a, 2, 1)
    assert rc == 0 and list(out) == [10, 20, 11, 21, 12, 22]
    rc, back, check = t.interleave_undo(out, 2, 1)
    assert rc == 0 and np.array_equal(back, a) and check == (1, 1, 0, 0, 1)


@pytest.mark.parametrize("R, u, C", [(2, 1, 5), (3, 8, 4), (4, 3, 7), (5, 1, 1), (7, 2, 13), (8, 8, 255), (16, 1, 64)])
def test_interleave_against_numpy(R, u, C):
    x = np.random.default_rng(R * u).integers(0, 256, R * u * C, dtype=np.uint8)  # octets move as they are
    rc, out = t.interleave_apply(x, R, u)
    assert rc == 0
    np.testing.assert_array_equal(out, il_apply(x, R, u))
    rc, back, check = t.interleave_undo(out, R, u)
    assert rc == 0 and check == (1, 1, 0, 0, 1)
    np.testing.assert_array_equal(back, x)
    rc, un = t.interleave_undo(x, R, u)[:2]
    assert rc == 0
    np.testing.assert_array_equal(un, il_undo(x, R, u))


@pytest.mark.parametrize("depth", [0, 1])
@pytest.mark.parametrize("unit", [0, 1, 3, 8])
def test_depth_zero_or_one_is_the_identity(depth, unit):
    u = unit or 1
    x = np.arange(6 * u, dtype=np.uint8)
    rc, out = t.interleave_apply(x, depth, unit)
    assert rc == 0 and np.array_equal(out, x)
    if u > 1:
        rc, out = t.interleave_apply(x[:-1], depth, unit)  # not a whole number of units
        assert rc == -1 and np.array_equal(out, x[:-1])


def test_unit_zero_reads_as_one():
    x = np.arange(12, dtype=np.uint8)
    np.testing.assert_array_equal(t.interleave_apply(x, 3, 0)[1], t.interleave_apply(x, 3, 1)[1])


@pytest.mark.parametrize("n, depth, unit", [(10, 3, 1), (0, 2, 1), (0, 0, 0), (12, 2, 5), (9, 0, 2)])
def test_interleave_refusals_leave_the_span(n, depth, unit):
    x = np.arange(n, dtype=np.uint8)
    rc, out = t.interleave_apply(x, depth, unit)
    assert rc == -1 and np.array_equal(out, x)
    rc, out, check = t.interleave_undo(x, depth, unit)
    assert rc == -1 and np.array_equal(out, x) and check == (0, 0, 0, 0, 0)


def test_interleave_undo_reports_ok_on_damaged_bits():
    x = np.random.default_rng(1).integers(0, 2, 24, dtype=np.uint8)
    rc, _, check = t.interleave_undo(x, 3, 2, (0, 0, 7, 7, 0))
    assert rc == 0 and check == (1, 1, 7, 7, 1)


# --- tables ----------------------------------------------------------------------

def test_library_kernel_table():
    entries, ctx_passed, named = t.kernel_table()
    assert entries == [(1, True, False, True), (2, True, False, True), (3, False, True, False)]
    assert ctx_passed and named


def test_builtin_entries():
    crc, il, named = t.builtin_table()
    assert crc == (0, True, False, True) and il == (4, True, False, True) and named


def test_shared_records():
    r = t.records()
    assert r["kinds"] == {"CRC16": 0, "RS": 1, "RANDOMISE": 2, "CONV": 3, "INTERLEAVE": 4, "USER": 0x1000}
    # seven u32 in the order kind, first_field, n_fields, depth, unit_bits, emit_num, emit_den
    assert r["frame_stage_t"] == (28, 0, 4, 8, 12, 16, 20, 24)
    # five u32: units, ok, corrected, symbols, checked
    assert r["frame_check_t"] == (20, 0, 4, 8, 12, 16)
    # kind, then apply, emit, undo in this order
    assert r["frame_kernel_ops_t"] == (0, 8, 16, 24, 32)
    assert r["frame_kernel_registry_t"] == (0, 8, 16, 24)
