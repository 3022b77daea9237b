"""Pulse shaping, spreading, symbol maps, SNR conversions, CRC-16 and the
bit expansions, against closed forms, NumPy and the standard library."""

import binascii

import numpy as np
import pytest

from zelkor import tessel
from zelkor import _tessel_tests as tt
from _bit_models import crc16_bitwise
from _sample_models import polyphase_split, rrc_closed
from _signals import cnoise

rng = np.random.default_rng(4126)


def rc_closed(t, b):
    t = np.asarray(t, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.sinc(t) * np.cos(np.pi * b * t) / (1 - (2 * b * t) ** 2)
    if b > 0:
        h = np.where(np.abs(np.abs(t) - 1 / (2 * b)) < 1e-9, (b / 2) * np.sin(np.pi / (2 * b)), h)
    return h


# ---------------------------------------------------------------------------
# Pulses
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("beta", [0.0, 0.1, 0.22, 0.35, 0.5, 1.0])
def test_rrc_h_against_closed_form(beta):
    t = np.concatenate((rng.uniform(-8, 8, 500), np.arange(-8, 8.25, 0.25), [0.0]))
    if beta > 0:
        t = np.concatenate((t, [1 / (4 * beta), -1 / (4 * beta)]))
    np.testing.assert_allclose(tessel.rrc_h(t, beta), rrc_closed(t, beta), rtol=1e-12, atol=1e-13)


def test_rrc_h_special_points():
    b = 0.35
    h = tessel.rrc_h([0.0, 1 / (4 * b), -1 / (4 * b), 1 / (4 * b) + 5e-10], b)
    special = (b / np.sqrt(2)) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * b)) +
                                  (1 - 2 / np.pi) * np.cos(np.pi / (4 * b)))
    assert h[0] == pytest.approx(1 + b * (4 / np.pi - 1), rel=1e-15)
    assert h[1] == pytest.approx(special, rel=1e-15)
    assert h[2] == pytest.approx(special, rel=1e-15)
    assert h[3] == pytest.approx(special, rel=1e-15)  # within the 1e-9 tolerance
    assert np.all(np.isfinite(h))


@pytest.mark.parametrize("beta", [0.0, 0.25, 0.5, 0.75, 1.0])
def test_rc_h_against_closed_form_and_zero_crossings(beta):
    t = np.concatenate((rng.uniform(-6, 6, 500), [0.0]))
    if beta > 0:
        t = np.concatenate((t, [1 / (2 * beta), -1 / (2 * beta)]))
    np.testing.assert_allclose(tessel.rc_h(t, beta), rc_closed(t, beta), rtol=1e-12, atol=1e-13)
    ints = np.arange(-6.0, 7.0)
    ints = ints[(ints != 0) & (np.abs(np.abs(ints) - (1 / (2 * beta) if beta else -1)) > 1e-9)]
    h = tessel.rc_h(np.concatenate(([0.0], ints)), beta)
    assert h[0] == 1.0
    np.testing.assert_allclose(h[1:], 0.0, atol=1e-15)


@pytest.mark.parametrize("fn", [tessel.rrc_h, tessel.rc_h])
@pytest.mark.parametrize("beta", [1.5, -0.1, np.nan, np.inf, 1.0000001])
def test_pulses_are_zero_outside_unit_beta(fn, beta):
    out = fn(np.linspace(-3, 3, 13), beta)
    assert out.dtype == np.float64 and out.shape == (13,)
    assert np.all(out == 0.0)


@pytest.mark.parametrize("fn", [tessel.rrc_h, tessel.rc_h])
def test_pulses_take_float64_arrays_of_any_shape(fn):
    t = np.linspace(-2, 2, 12).reshape(3, 4)
    np.testing.assert_array_equal(fn(t, 0.3), fn(t.ravel(), 0.3))
    assert fn([], 0.3).shape == (0,)
    with pytest.raises(TypeError):
        fn(np.array([1, 2], dtype=np.complex128), 0.3)


# ---------------------------------------------------------------------------
# Tap design
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("beta, sps, span", [(0.35, 8, 4), (0.35, 4, 3), (0.22, 2, 10), (0.5, 1, 6),
                                             (1.0, 4, 4), (0.0, 4, 8), (0.25, 3, 5)])
def test_rrc_taps_against_closed_form(beta, sps, span):
    taps = tessel.rrc_taps(beta, sps, span)
    c = sps * span
    assert taps.dtype == np.float32 and taps.shape == (2 * c + 1,)
    t = (np.arange(2 * c + 1) - c) * (1.0 / sps)
    h = rrc_closed(t, beta)
    h = h / np.sqrt(np.sum(h * h))
    np.testing.assert_allclose(taps, h, rtol=0, atol=2e-7)
    assert np.sum(taps.astype(np.float64) ** 2) == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_array_equal(taps, taps[::-1])
    # The stored taps follow the single-precision rounding sequence exactly.
    h_raw = rrc_closed(t, beta)
    f32 = h_raw.astype(np.float32)
    scale = 1.0 / np.sqrt(np.sum(h_raw * h_raw))
    np.testing.assert_array_equal(taps, (f32.astype(np.float64) * scale).astype(np.float32))


def test_rrc_taps_have_little_isi():
    sps, span = 8, 8
    h = tessel.rrc_taps(0.35, sps, span).astype(np.float64)
    rc = np.convolve(h, h)
    c = 2 * sps * span
    assert rc[c] == pytest.approx(1.0, abs=1e-6)
    for m in range(1, span):
        assert abs(rc[c + m * sps]) < 5e-3
        assert abs(rc[c - m * sps]) < 5e-3


def test_design_returns_its_count_and_takes_any_beta():
    n, taps = tt.rrc_design_taps(0.35, 4, 3)
    assert n == 25
    np.testing.assert_array_equal(taps, tessel.rrc_taps(0.35, 4, 3))
    n, taps = tt.rrc_design_taps(1.3, 4, 4)
    assert n == 33 and np.all(np.isfinite(taps)) and np.any(taps)
    np.testing.assert_array_equal(taps, tessel.rrc_taps(1.3, 4, 4))


def test_tap_design_puts_any_beta_through_the_formula_while_pulses_give_zeros():
    # The tap design has no beta test; the analytic pulses zero a beta
    # outside [0, 1].  Both are kept as designed.
    t = (np.arange(33) - 16) / 4.0
    assert np.all(tessel.rrc_h(t, 1.3) == 0)
    taps = tessel.rrc_taps(1.3, 4, 4)
    h = rrc_closed(t, 1.3)
    np.testing.assert_allclose(taps, h / np.sqrt(np.sum(h * h)), atol=2e-7)
    # A negative beta has no special point: t = 1/(4|beta|) = 0.5 is 0/0,
    # the sum of squares is NaN and the scale stays 1.
    neg = tessel.rrc_taps(-0.5, 2, 2)
    assert np.isnan(neg[3]) and np.isnan(neg[5])
    assert neg[4] == np.float32(1 - 0.5 * (4 / np.pi - 1))


@pytest.mark.parametrize("sps, span, count", [(0, 4, 1), (4, 0, 1), (-1, -1, 3), (-2, -3, 13), (0, 0, 1)])
def test_rrc_taps_without_positive_sizes_are_zeros(sps, span, count):
    taps = tessel.rrc_taps(0.35, sps, span)
    assert taps.dtype == np.float32 and taps.shape == (count,)
    assert np.all(taps == 0)


@pytest.mark.parametrize("sps, span", [(-1, 1), (1, -1), (-(2**31), 2**31 - 1)])
def test_rrc_taps_negative_count_is_numpys_value_error(sps, span):
    with pytest.raises(ValueError, match="negative dimensions"):
        tessel.rrc_taps(0.35, sps, span)


def test_rrc_tap_count_that_overflows_64_bits_is_refused(isolated):
    # 2 * (-2^31) * (-2^31) + 1 does not fit a signed 64-bit count; it
    # saturates, and NumPy refuses an array that large.
    assert tt.rrc_count(-(2**31), -(2**31)) == 2**63 - 1
    assert tt.rrc_count(2**31 - 1, 2**31 - 1) == 2 * (2**31 - 1) ** 2 + 1
    r = isolated("""
        from zelkor import tessel
        for sps, span in ((-(2**31), -(2**31)), (2**31 - 1, 2**31 - 1)):
            try:
                tessel.rrc_taps(0.35, sps, span)
            except ValueError as e:
                print("ValueError", e)
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("ValueError array is too big") == 2
    with pytest.raises(OverflowError):
        tessel.rrc_taps(0.35, 2**31, 1)


@pytest.mark.parametrize("n, L, T", [(25, 4, 7), (25, 5, 5), (24, 8, 3), (7, 8, 2), (1, 1, 1), (0, 3, 2),
                                     (10, 3, 6), (30, 4, 5)])
def test_polyphase_split(n, L, T):
    taps = rng.standard_normal(n).astype(np.float32)
    got = tt.polyphase_split(taps, L, T)
    # Row p holds taps p, p + L, p + 2L, ..., zero-padded to T entries.
    np.testing.assert_array_equal(got, polyphase_split(taps, L, T)[0].ravel())


def test_polyphase_split_with_zero_rows_or_columns_writes_nothing():
    assert tt.polyphase_split(np.ones(4, np.float32), 0, 5).shape == (0,)
    assert tt.polyphase_split(np.ones(4, np.float32), 5, 0).shape == (0,)


# ---------------------------------------------------------------------------
# Spreading and maps
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("n, sf, extra", [(1, 1, 0), (7, 4, 0), (100, 31, 5), (5, 1023, 1)])
def test_dsss_spread_against_numpy(n, sf, extra):
    syms = cnoise(rng, n)
    code = rng.integers(0, 256, sf + extra).astype(np.uint8)  # only bit 0 counts
    out = tessel.dsss_spread(syms, code, sf)
    sign = np.where(code[:sf] & 1, -1, 1).astype(np.float32)
    ref = (syms[:, None] * sign[None, :]).ravel()
    assert out.dtype == np.complex64 and out.shape == (n * sf,)
    np.testing.assert_array_equal(out, ref)


def test_dsss_spread_negates_both_parts_giving_negative_zero():
    out = tessel.dsss_spread(np.array([0j, 1 + 0j], np.complex64), np.array([1, 0], np.uint8), 2)
    v = out.view(np.float32)
    assert np.signbit(v[0]) and np.signbit(v[1])          # -(0+0j)
    assert not np.signbit(v[2]) and not np.signbit(v[3])  # +(0+0j)
    assert v[4] == -1 and np.signbit(v[5])                # -(1+0j) = (-1, -0)
    assert v[6] == 1 and not np.signbit(v[7])


def test_dsss_spread_short_code_gives_zeros_and_sf_zero_nothing():
    syms = np.ones(3, np.complex64)
    out = tessel.dsss_spread(syms, np.array([1, 0, 1], np.uint8), 4)
    assert out.shape == (12,) and np.all(out == 0)
    assert tessel.dsss_spread(syms, np.array([1, 0, 1], np.uint8), 0).shape == (0,)
    assert tessel.dsss_spread([], [1, 0], 2).shape == (0,)
    assert tessel.dsss_spread([], [1], -3).shape == (0,)
    with pytest.raises(ValueError, match="negative dimensions"):
        tessel.dsss_spread(syms, [1, 0], -1)


def test_bpsk_map():
    out = tessel.bpsk_map([0, 1, 0, 1, 2, 3, 255])
    assert out.dtype == np.complex64
    np.testing.assert_array_equal(out, [1, -1, 1, -1, 1, -1, -1])
    assert not np.any(np.signbit(out.imag))


def test_qpsk_map():
    a = np.float32(0.70710677)
    out = tessel.qpsk_map([0, 1, 2, 3, 4, 7])
    assert out.dtype == np.complex64
    np.testing.assert_array_equal(out.real, np.array([a, -a, a, -a, a, -a], np.float32))
    np.testing.assert_array_equal(out.imag, np.array([a, a, -a, -a, a, -a], np.float32))


def test_array_arguments_use_safe_casting():
    # Lists convert; an int64 array does not cast safely to uint8.
    with pytest.raises(TypeError):
        tessel.bpsk_map(np.array([0, 1]))
    with pytest.raises(TypeError):
        tessel.crc16(np.array([0, 1], dtype=np.int16))
    with pytest.raises(TypeError):
        tessel.dsss_spread(np.array([1j]), np.array([1], np.uint8), 1)  # complex128
    np.testing.assert_array_equal(tessel.bpsk_map(np.array([[0, 1], [1, 0]], np.uint8)), [1, -1, -1, 1])
    np.testing.assert_array_equal(tessel.bpsk_map(np.array([False, True])), [1, -1])


# ---------------------------------------------------------------------------
# SNR conversions
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("ebno, b, sps, expect", [(10, 2, 8, 3.9794), (10, 1, 8, 0.9691), (3, 2, 2, 3.0),
                                                  (0, 4, 1, 6.0206)])
def test_ebno_to_snr_db(ebno, b, sps, expect):
    got = tessel.tessel_ebno_to_snr_db(ebno, b, sps)
    assert got == pytest.approx(expect, abs=1e-4)
    ref = np.float32(ebno) + np.float32(10) * (np.float32(np.log10(b)) - np.float32(np.log10(sps)))
    assert got == pytest.approx(float(ref), abs=4e-6)
    assert got == float(np.float32(got))  # a single-precision result


@pytest.mark.parametrize("snr, p, expect", [(10, 1, 0.2236068), (0, 1, 0.7071068), (-3, 2, 1.4125375),
                                            (20, 0.5, 0.05)])
def test_awgn_amplitude(snr, p, expect):
    got = tessel.tessel_awgn_amplitude(snr, p)
    assert got == pytest.approx(expect, rel=2e-7)
    assert got == float(np.float32(got))


def test_keyword_arguments():
    assert tessel.tessel_awgn_amplitude(snr_db=10, signal_power=1) == tessel.tessel_awgn_amplitude(10, 1)
    assert tessel.tessel_ebno_to_snr_db(ebno_db=10, bits_per_symbol=2, samples_per_symbol=8) == \
        tessel.tessel_ebno_to_snr_db(10, 2, 8)
    assert tessel.rrc_taps(beta=0.35, sps=4, span=2).shape == (17,)
    assert tessel.dsss_spread(syms=[1j], code=[1], sf=1)[0] == -1j
    assert tessel.crc16(bits=[]) == 0xFFFF
    assert tessel.mls_poly(n=7) == 0x41
    assert tessel.rrc_h(t=[0.0], beta=0.0)[0] == 1.0


# ---------------------------------------------------------------------------
# CRC-16
# ---------------------------------------------------------------------------

def test_crc16_check_value():
    bits = np.unpackbits(np.frombuffer(b"123456789", np.uint8))
    assert tessel.crc16(bits) == 0x29B1
    assert tessel.crc16(np.array([], np.uint8)) == 65535


@pytest.mark.parametrize("nbytes", [1, 2, 3, 16, 255, 1000])
def test_crc16_equals_crc_hqx(nbytes):
    data = rng.integers(0, 256, nbytes).astype(np.uint8)
    bits = np.unpackbits(data)
    assert tessel.crc16(bits) == binascii.crc_hqx(data.tobytes(), 0xFFFF)
    assert tessel.crc16(bits | 0xFE) == tessel.crc16(bits)  # only bit 0 counts


@pytest.mark.parametrize("n", [1, 5, 13, 100])
def test_crc16_over_any_bit_count(n):
    bits = rng.integers(0, 2, n).astype(np.uint8)
    assert tessel.crc16(bits) == crc16_bitwise(bits.tolist())


# ---------------------------------------------------------------------------
# Bit expansions
# ---------------------------------------------------------------------------

def test_int_to_bin_vector():
    r, out = tt.int_to_bin(0x1A, 8, 8, 0)
    assert r == 8 and list(out) == [0, 0, 0, 1, 1, 0, 1, 0]


@pytest.mark.parametrize("bits", [1, 3, 8, 9, 16, 31, 57, 63, 64])
def test_int_to_bin_orders_against_unpackbits(bits):
    value = int(rng.integers(0, 2**63)) * 2 + 1
    r0, o0 = tt.int_to_bin(value, bits, 64, 0)
    r1, o1 = tt.int_to_bin(value, bits, 64, 1)
    assert r0 == r1 == bits
    msb = np.unpackbits(np.frombuffer((value & (2**64 - 1)).to_bytes(8, "big"), np.uint8))[64 - bits:]
    assert list(o0[:bits]) == msb.tolist()
    groups = [msb[s:s + 8][::-1] for s in range(0, bits, 8)]
    assert list(o1[:bits]) == np.concatenate(groups).tolist()
    assert set(o0[bits:]) <= {0xEE} and set(o1[bits:]) <= {0xEE}


@pytest.mark.parametrize("value, bits, cap, order", [(5, 0, 8, 0), (5, 65, 80, 0), (0x1A, 8, 7, 0),
                                                     (5, 4, 8, 2)])
def test_int_to_bin_refusals_write_nothing(value, bits, cap, order):
    r, out = tt.int_to_bin(value, bits, cap, order)
    assert r == 0 and set(out) <= {0xEE}


@pytest.mark.parametrize("text", ["1ACFFC1D", "0", "ff", "abc", "0123456789abcdefABCDEF", "F" * 33])
@pytest.mark.parametrize("order", [0, 1])
def test_hex_to_bin_against_unpackbits(text, order):
    r, out = tt.hex_to_bin(text.encode(), 200, order)
    assert r == 4 * len(text)
    even = text[: len(text) // 2 * 2]
    octets = np.frombuffer(bytes.fromhex(even), np.uint8)
    ref = np.unpackbits(octets, bitorder="big" if order == 0 else "little").tolist()
    if len(text) % 2:
        nib = [(int(text[-1], 16) >> (3 - k)) & 1 for k in range(4)]
        ref += nib if order == 0 else nib[::-1]
    assert list(out[:r]) == ref
    assert set(out[r:]) <= {0xEE}


def test_hex_to_bin_vectors():
    assert tt.hex_to_bin(b"1", 4, 0) == (4, bytes([0, 0, 0, 1]))
    assert tt.hex_to_bin(b"1", 4, 1) == (4, bytes([1, 0, 0, 0]))
    assert tt.hex_to_bin(b"1ACFFC1D", 32, 0)[0] == 32
    assert tt.hex_to_bin(b"abc", 12, 0)[0] == 12


@pytest.mark.parametrize("text, cap, order", [(b"12g4", 16, 0), (b"0x12", 16, 0), (b"12 ", 12, 0), (b"", 8, 0),
                                              (b"1234", 15, 0), (b"12", 8, 2), (b"ab-", 12, 1)])
def test_hex_to_bin_refusals_write_nothing(text, cap, order):
    r, out = tt.hex_to_bin(text, cap, order)
    assert r == 0 and set(out) <= {0xEE}
