"""PN generator: published step rules, SciPy's maximal-length sequences, the
mask table's primitivity and the state blob."""

import numpy as np
import pytest
from scipy.signal import max_len_seq

from zelkor import tessel
from zelkor import _tessel_tests as tt

from _codegen_ref import bits_of, fibonacci_chips, galois_chips
from _sample_models import assert_blob_refused, check_splits_and_resume

rng = np.random.default_rng(20261217)

# Table masks for register lengths 2 ... 64, copied from the design table.
MLS_TABLE = {
    2: 0x3, 3: 0x5, 4: 0x9, 5: 0x12, 6: 0x21, 7: 0x41, 8: 0x8E, 9: 0x108,
    10: 0x204, 11: 0x402, 12: 0x829, 13: 0x100D, 14: 0x2015, 15: 0x4001,
    16: 0x8016, 17: 0x10004, 18: 0x20013, 19: 0x40013, 20: 0x80004,
    21: 0x100002, 22: 0x200001, 23: 0x400010, 24: 0x80000D, 25: 0x1000004,
    26: 0x2000023, 27: 0x4000013, 28: 0x8000004, 29: 0x10000002,
    30: 0x20000029, 31: 0x40000004, 32: 0x80000057, 33: 0x100000029,
    34: 0x200000073, 35: 0x400000002, 36: 0x80000003B, 37: 0x100000001F,
    38: 0x2000000031, 39: 0x4000000008, 40: 0x800000001C, 41: 0x10000000004,
    42: 0x2000000001F, 43: 0x4000000002C, 44: 0x80000000032,
    45: 0x10000000000D, 46: 0x200000000097, 47: 0x400000000010,
    48: 0x80000000005B, 49: 0x1000000000038, 50: 0x200000000000E,
    51: 0x4000000000025, 52: 0x8000000000004, 53: 0x10000000000023,
    54: 0x2000000000003E, 55: 0x40000000000023, 56: 0x8000000000004A,
    57: 0x100000000000016, 58: 0x200000000000031, 59: 0x40000000000003D,
    60: 0x800000000000001, 61: 0x1000000000000013, 62: 0x2000000000000034,
    63: 0x4000000000000001, 64: 0x800000000000000D,
}


@pytest.mark.parametrize("n", range(2, 65))
def test_mls_poly_table(n):
    assert tessel.mls_poly(n) == MLS_TABLE[n]
    assert (MLS_TABLE[n] >> (n - 1)) & 1 == 1


@pytest.mark.parametrize("n", [0, 1, 65, 2**32 - 1, -1])
def test_mls_poly_out_of_range_is_zero(n):
    assert tessel.mls_poly(n) == 0


def test_mls_poly_takes_n_modulo_2_32():
    # "k" reads an integer modulo 2^32 with no overflow check.
    assert tessel.mls_poly(2**32 + 7) == tessel.mls_poly(7) == 0x41
    assert tessel.mls_poly(2**64 + 64) == 0x800000000000000D
    assert tessel.mls_poly(-(2**32) + 10) == 0x204
    with pytest.raises(TypeError):
        tessel.mls_poly(7.0)


def test_every_table_mask_is_primitive():
    # The Galois sequence of mask m has the characteristic polynomial
    # x^n + sum over bits k of m of x^(n-1-k); all must be primitive.
    galois = pytest.importorskip("galois")
    gf2 = galois.GF(2)
    for n in range(2, 65):
        m = tessel.mls_poly(n)
        coeffs = [1] + [(m >> k) & 1 for k in range(n)]
        assert galois.Poly(coeffs, field=gf2).is_primitive(), n


def scipy_taps(m, n, lfsr):
    if lfsr == "galois":
        return [n - 1 - k for k in bits_of(m) if k != n - 1]
    return [k + 1 for k in bits_of(m) if k != n - 1]


# Past 4096 chips the Galois form takes its octet-table path for length >= 8.
@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
@pytest.mark.parametrize("n", range(2, 65))
def test_chips_equal_scipy_max_len_seq(n, lfsr):
    count = 5000
    seed = int(rng.integers(1, 2**min(n, 63)))
    chips = tessel.PN(seed=seed, length=n, lfsr=lfsr).generate(count)
    state = chips[:n].copy()
    ref = max_len_seq(n, state=state, length=count, taps=scipy_taps(tessel.mls_poly(n), n, lfsr))[0]
    np.testing.assert_array_equal(chips, ref)


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
@pytest.mark.parametrize("n", [2, 3, 5, 7, 8, 10, 12, 14])
def test_period_and_two_valued_autocorrelation(n, lfsr):
    period = 2**n - 1
    chips = tessel.PN(seed=1, length=n, lfsr=lfsr).generate(2 * period + 3)
    x = chips[:period]
    assert x.sum() == 2 ** (n - 1)
    np.testing.assert_array_equal(chips[period:2 * period], x)
    # The first return to the starting run of n chips is one period on.
    windows = np.lib.stride_tricks.sliding_window_view(chips, n)
    first_return = next(i for i in range(1, len(windows)) if np.array_equal(windows[i], windows[0]))
    assert first_return == period
    s = 1.0 - 2.0 * x
    acf = np.fft.ifft(np.abs(np.fft.fft(s)) ** 2).real
    assert acf[0] == pytest.approx(period)
    np.testing.assert_allclose(acf[1:], -1.0, atol=1e-6)


def test_fibonacci_is_galois_time_reversed():
    n, period = 9, 511
    g = tessel.PN(seed=1, length=n).generate(period)
    f = tessel.PN(seed=1, length=n, lfsr="fibonacci").generate(period)
    rev = g[::-1]
    assert any(np.array_equal(np.roll(rev, k), f) for k in range(period))


@pytest.mark.parametrize("lfsr, first", [
    ("galois", [1, 0, 0, 0, 0, 0, 1, 1]),
    ("fibonacci", [1, 0, 0, 0, 0, 0, 0, 1]),
])
def test_poly_0x60_vectors(lfsr, first):
    chips = tessel.PN(poly=0x60, seed=1, length=7, lfsr=lfsr).generate(127)
    assert chips[:8].tolist() == first
    assert chips.sum() == 64


def test_table_mask_length_7_vector():
    assert tessel.PN(seed=1, length=7).generate(8).tolist() == [1, 1, 1, 1, 1, 1, 1, 0]


@pytest.mark.parametrize("lfsr, model", [("galois", galois_chips), ("fibonacci", fibonacci_chips)])
@pytest.mark.parametrize("poly, seed, length", [
    (0x60, 1, 7),
    (0x800000000000000D, 0xDEADBEEFCAFEF00D, 64),
    (0xFFFFFFFFFFFFFFFF, 0x8000000000000001, 64),
    (0x1234, 0xFFFF_FFFF, 9),   # mask and seed wider than the register
    (0x5, 3, 3),
])
def test_chips_follow_step_rule(poly, seed, length, lfsr, model):
    chips = tessel.PN(poly=poly, seed=seed, length=length, lfsr=lfsr).generate(4500)
    assert chips.tolist() == model(poly, seed & ((1 << length) - 1), length, 4500)


def test_length_64_uses_every_bit_and_65_is_refused():
    seed = 1 << 63
    chips = tessel.PN(seed=seed, length=64).generate(64)
    assert chips.tolist()[:64] == [0] * 63 + [1]
    with pytest.raises(MemoryError, match="^pn_create returned NULL$"):
        tessel.PN(seed=1, length=65)


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
def test_seed_with_empty_low_bits_is_accepted_and_gives_zeros(lfsr):
    assert tessel.PN(seed=0x80, length=7, lfsr=lfsr).generate(300).sum() == 0


def test_seed_zero_refused_by_pn_but_read_as_one_by_sequences():
    # The PN type passes the seed unchanged, so 0 is refused; the generated
    # sequences of the synth engine and the frames read 0 as 1.
    with pytest.raises(MemoryError, match="^pn_create returned NULL$"):
        tessel.PN(seed=0, length=7)
    assert tt.pn_raw(0x41, 0, 7, 0, 10) is None
    assert tt.seq_seed(0) == 1
    assert tt.seq_seed(5) == 5
    np.testing.assert_array_equal(tt.pn_raw(0x41, tt.seq_seed(0), 7, 0, 50),
                                  tessel.PN(seed=1, length=7).generate(50))


def test_poly_zero_is_taken_as_given_by_the_core():
    # Galois: the register only shifts down; Fibonacci: bit 0 is the only
    # tap, so the register rotates with period length.
    assert tt.pn_raw(0, 0b1011, 4, 0, 8).tolist() == [1, 1, 0, 1, 0, 0, 0, 0]
    assert tt.pn_raw(0, 0b1011, 4, 1, 8).tolist() == [1, 1, 0, 1, 1, 1, 0, 1]
    # The PN type substitutes the table mask only from length 2 on.
    assert tessel.PN(seed=1, length=1).generate(4).tolist() == [1, 0, 0, 0]
    np.testing.assert_array_equal(tessel.PN(poly=0, seed=3, length=5).generate(40),
                                  tessel.PN(poly=0x12, seed=3, length=5).generate(40))


def test_any_lfsr_value_but_one_selects_galois_in_the_core():
    np.testing.assert_array_equal(tt.pn_raw(0x41, 1, 7, 7, 60), tt.pn_raw(0x41, 1, 7, 0, 60))
    np.testing.assert_array_equal(tt.pn_raw(0x41, 1, 7, 1, 60),
                                  tessel.PN(seed=1, length=7, lfsr="fibonacci").generate(60))


@pytest.mark.parametrize("poly", [0x41, 0x60])
def test_sequence_repeats_after_one_period_and_reset_restarts(poly):
    p = tessel.PN(poly=poly, seed=1, length=7)
    a, b = p.generate(127), p.generate(127)
    np.testing.assert_array_equal(a, b)
    p.generate(50)
    p.reset()
    np.testing.assert_array_equal(p.generate(50), a[:50])


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
@pytest.mark.parametrize("length", [5, 23, 64])
def test_one_call_equals_random_splits_and_blob_resume(length, lfsr):
    # 4097: the blob is taken after an octet-table run.
    kw = dict(seed=0x1F2E3D4C5B6A7988, length=length, lfsr=lfsr)
    check_splits_and_resume(lambda: tessel.PN(**kw), 20000, 7, (0, 1, 4097, 12345), seed=length)


def test_blob_layout():
    p = tessel.PN(seed=0x55, length=7)
    blob = p.get_state()
    assert len(blob) == p.state_bytes() == 24
    assert blob[:16] == b"PN__" + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + \
        (24).to_bytes(4, "little") + bytes(4)
    assert int.from_bytes(blob[16:], "little") == 0x55


@pytest.mark.parametrize("lfsr, model", [("galois", galois_chips), ("fibonacci", fibonacci_chips)])
def test_restored_register_is_taken_as_stored(lfsr, model):
    # Bits above the register width are neither masked nor refused: in the
    # Fibonacci form they shift down into the live register.  A zero
    # register is taken too.
    length, poly = 10, tessel.mls_poly(10)
    p = tessel.PN(seed=1, length=length, lfsr=lfsr)
    blob = bytearray(p.get_state())
    for reg in (0xABCDE12345, 0):
        blob[16:] = reg.to_bytes(8, "little")
        p.set_state(bytes(blob))
        got = p.generate(5000)
        if lfsr == "fibonacci":
            ref = model(poly, reg, length, 5000)  # the model shifts reg down unmasked
        else:
            first = reg & 1
            r = 0x3FF & ((reg >> 1) ^ (poly if first else 0))
            ref = [first] + model(poly, r, length, 4999)
        assert got.tolist() == ref


@pytest.mark.parametrize("mutate", [
    lambda b: b"PN_X" + b[4:],
    lambda b: b[:4] + (2).to_bytes(2, "little") + b[6:],
    lambda b: b[:6] + b"\x00" + b[7:],
    lambda b: b[:8] + (25).to_bytes(4, "little") + b[12:],
])
def test_foreign_blob_is_refused_and_changes_nothing(mutate):
    p = tessel.PN(seed=1, length=7)
    p.generate(10)
    assert_blob_refused(p, mutate(p.get_state()))


def test_blob_ignores_byte_7_and_the_trailing_word():
    p = tessel.PN(seed=1, length=7)
    p.generate(10)
    good = bytearray(p.get_state())
    good[7] = 0x99
    good[12:16] = b"\x01\x02\x03\x04"
    q = tessel.PN(seed=1, length=7)
    q.set_state(bytes(good))
    np.testing.assert_array_equal(q.generate(20), p.generate(20))
