"""Polyphase resampler: SciPy's upfirdn within float32 rounding and the
order model bit for bit, the phase step, splits, blobs, and the refusals of
impossible layouts and out-of-ring blobs."""

import math

import numpy as np
import pytest
from scipy import signal

from zelkor import _tessel_tests as tt
from _sample_models import (HEADER_TAMPERS, assert_blob_refused, fir_model, polyphase_split, random_splits,
                            resampler_model, rrc_taps, tampered)
from _signals import crandn

TWO32 = 2**32


def make(L, h, rate=None):
    coeffs, T = polyphase_split(h, L)
    return tt.Resampler(L, T, coeffs.ravel(), float(L if rate is None else rate)), coeffs, T


@pytest.mark.parametrize("rate, step", [
    (1.0, 0), (2.0, 2**31), (0.5, 2**31), (4.0, 2**30), (8.0, 2**29), (3.0, 1431655765),
    (0.3, int(0.3 * TWO32)), (1e-300, 0), (0.0, 0), (-2.0, 0), (float("nan"), 0),
    (float("inf"), 0), (1.0 + 2**-52, int(TWO32 / (1.0 + 2**-52)) % TWO32),
])
def test_step_from_rate(rate, step):
    assert tt.resampler_step(rate) == step


@pytest.mark.parametrize("L, ntaps", [(1, 9), (2, 5), (4, 12), (8, 64), (8, 61), (16, 33), (4, 3)])
def test_interpolation_matches_upfirdn_delayed_by_L(L, ntaps):
    h = np.random.default_rng(L * 100 + ntaps).standard_normal(ntaps).astype(np.float32)
    x = crandn(257, ntaps)
    rs, coeffs, T = make(L, h)
    n = L * len(x)
    assert rs.inputs_needed(n) == len(x)
    out, taken = rs.process(x, n)
    assert taken == len(x)
    np.testing.assert_array_equal(out, resampler_model(coeffs, L, TWO32 // L % TWO32, x, n))
    ref = signal.upfirdn(h.astype(np.float64), x.astype(np.complex128), up=L)
    assert not np.any(out[:L])
    want = ref[:n - L]
    got = out[L:]
    assert np.linalg.norm(got - want) <= 2e-6 * np.linalg.norm(want)


def test_rrc_shaping_at_eight_samples_per_symbol():
    h = rrc_taps(64, 8)
    syms = (np.random.default_rng(1).integers(0, 2, (2, 1000)) * 2 - 1).astype(np.float32)
    x = (syms[0] + 1j * syms[1]).astype(np.complex64)
    rs, coeffs, T = make(8, h)
    assert T == 8
    out, _ = rs.process(x, 8000)
    ref = signal.upfirdn(h, x, up=8)
    np.testing.assert_allclose(out[8:], ref[:8000 - 8], rtol=0, atol=1e-6)


def test_single_phase_at_rate_one_is_the_fir_delayed_by_one():
    h = np.random.default_rng(3).standard_normal(11).astype(np.float32)
    x = crandn(400, 3)
    rs = tt.Resampler(1, 11, h, 1.0)
    assert rs.fields["step"] == 0 and rs.inputs_needed(400) == 400
    out, taken = rs.process(x, 400)
    assert taken == 400 and out[0] == 0
    np.testing.assert_array_equal(out[1:], tt.FIR(h).process(x)[:-1])
    np.testing.assert_array_equal(out[1:], fir_model(h, x)[:-1])


def test_four_phases_of_three_taps():
    coeffs = np.arange(1, 13, dtype=np.float32)
    rs = tt.Resampler(4, 3, coeffs, 4.0)
    f = rs.fields
    assert f["step"] == 2**30 and f["phase_bits"] == 2 and f["ring_size"] == 4
    assert rs.inputs_needed(8) == 2
    x = np.array([1 + 1j, 2, 3, 4], np.complex64)
    out, taken = rs.process(x, 4)
    assert taken == 1 and not np.any(out)  # rows 0..3 over the empty ring
    out, taken = rs.process(x[1:], 4)
    assert taken == 1
    np.testing.assert_array_equal(out, coeffs[0::3] * x[0])  # tap 0 of each row on input 0


@pytest.mark.parametrize("L, rate", [(8, 8.0), (4, 2.5), (2, 0.75), (1, 1.0), (16, 16.0), (8, 5.3)])
def test_split_outputs_are_bit_identical(L, rate):
    h = np.random.default_rng(5).standard_normal(3 * L + 1).astype(np.float32)
    x = crandn(2000, 5)
    rs, coeffs, T = make(L, h, rate)
    n = 1000
    ref, taken = rs.process(x, n)
    step = tt.resampler_step(rate)
    np.testing.assert_array_equal(ref, resampler_model(coeffs, L, step, x, n))
    for pieces in ([37, 63, 900], random_splits(n, 15, seed=L)):
        r2, _, _ = make(L, h, rate)
        out, at = [], 0
        for m in pieces:
            need = r2.inputs_needed(m)
            o, t = r2.process(x[at:at + need], m)
            assert t == need
            out.append(o)
            at += t
        assert at == taken
        np.testing.assert_array_equal(np.concatenate(out), ref)


def test_nan_rate_passes_with_step_zero():
    rs = tt.Resampler(2, 2, np.ones(4, np.float32), float("nan"))
    assert rs.fields["step"] == 0
    assert rs.inputs_needed(5) == 5


@pytest.mark.parametrize("T, nbytes", [(5, 240), (1, 64), (8, 40 + 128 + 64 + 56), (2, 40 + 32 + 16 + 8)])
def test_blob_sizes(T, nbytes):
    rs = tt.Resampler(2, T, np.ones(2 * T, np.float32), 2.0)
    assert rs.state_bytes() == len(rs.get_state()) == nbytes
    assert rs.get_state()[:16] == b"RSMP" + bytes([2, 0, 1, 0]) + nbytes.to_bytes(4, "little") + bytes(4)


@pytest.mark.parametrize("L, ntaps, rate", [(8, 64, 8.0), (4, 5, 4.0), (2, 3, 1.7), (1, 1, 1.0)])
def test_blob_resumes_in_a_fresh_resampler(L, ntaps, rate):
    h = np.random.default_rng(8).standard_normal(ntaps).astype(np.float32)
    x = crandn(1200, 8)
    rs, _, _ = make(L, h, rate)
    ref, _ = rs.process(x, 1000)
    a, _, _ = make(L, h, rate)
    o1, t1 = a.process(x, 411)
    blob = a.get_state()
    f = a.fields
    assert int.from_bytes(blob[16:20], "little") == f["phase"]
    assert int.from_bytes(blob[20:28], "little") == f["ring_pos"]
    b, _, _ = make(L, h, rate)
    b.set_state(blob)
    assert b.fields == f
    o2, _ = b.process(x[t1:], 589)
    np.testing.assert_array_equal(np.concatenate([o1, o2]), ref)
    b.reset()
    np.testing.assert_array_equal(b.process(x, 1000)[0], ref)


def test_var_fields_travel_in_the_blob():
    rs, _, _ = make(4, np.ones(8, np.float32))
    blob = bytearray(rs.get_state())
    blob[28:40] = (7).to_bytes(4, "little") + (8).to_bytes(4, "little") + (9).to_bytes(4, "little")
    rs.set_state(bytes(blob))
    assert rs.get_state() == bytes(blob)
    rs.reset()
    assert rs.get_state()[28:40] == bytes(12)


@pytest.mark.parametrize("name, offset, fmt, value", HEADER_TAMPERS + [("version 1", 4, "H", 1)])
def test_foreign_blob_is_refused_and_changes_nothing(name, offset, fmt, value):
    rs, _, _ = make(4, np.arange(12, dtype=np.float32))
    rs.process(crandn(3, 1), 10)
    assert_blob_refused(rs, tampered(rs.get_state(), offset, fmt, value))


def test_blob_of_another_tap_count_is_refused():
    a, _, _ = make(4, np.ones(20, np.float32))  # T = 5
    b, _, _ = make(4, np.ones(24, np.float32))  # T = 6
    with pytest.raises(ValueError, match="state blob size mismatch"):
        a.set_state(b.get_state())


@pytest.mark.parametrize("ring_pos", [8, 9, 2**32, 2**63, 2**64 - 1])
def test_ring_position_outside_the_ring_is_refused(isolated, ring_pos):
    # A stored ring position at or beyond the ring would send every later
    # window out of range: the blob is refused and the resampler still works.
    r = isolated(f"""
        import numpy as np
        from zelkor import _tessel_tests as tt
        rs = tt.Resampler(4, 5, np.ones(20, np.float32), 4.0)
        assert rs.fields["ring_size"] == 8
        x = np.arange(1, 20, dtype=np.complex64)
        rs.process(x, 12)
        before = rs.get_state()
        bad = bytearray(before)
        bad[20:28] = ({ring_pos}).to_bytes(8, "little")
        try:
            rs.set_state(bytes(bad))
        except ValueError as e:
            assert str(e) == "set_state rejected the blob"
        else:
            raise SystemExit("accepted")
        assert rs.get_state() == before
        rs.process(x, 40)
        print("ok")
    """)
    assert r.returncode == 0, r.stderr + r.stdout
    assert r.stdout.strip() == "ok"


def test_last_ring_position_inside_the_ring_is_accepted():
    rs, _, _ = make(4, np.ones(20, np.float32))
    blob = bytearray(rs.get_state())
    blob[20:28] = (7).to_bytes(8, "little")
    rs.set_state(bytes(blob))
    assert rs.fields["ring_pos"] == 7


@pytest.mark.parametrize("L", [3, 5, 6, 7, 12, 100])
def test_phase_count_the_layout_cannot_hold_is_refused(L):
    with pytest.raises(MemoryError, match="resampler_create_from_taps returned NULL"):
        tt.Resampler(L, 4, np.ones(4 * L, np.float32), float(L))


@pytest.mark.parametrize("L, T, ok", [
    (1, 1, True), (2**32, 1, True), (2**32 + 1, 1, False), (2**33, 1, False), (0, 4, False),
    (3, 1, False), (2**20, 2**44, False), (1, 2**63 + 1, False), (1, 2**62, False), (4, 0, True),
])
def test_layout_checks(L, T, ok):
    assert tt.resampler_layout_ok(L, T) is ok


@pytest.mark.parametrize("L, T, rate", [(0, 4, 1.0), (4, 0, 4.0), (4, 4, 0.0), (4, 4, -1.0)])
def test_refused_arguments(L, T, rate):
    with pytest.raises(MemoryError, match="resampler_create_from_taps returned NULL"):
        tt.Resampler(L, T, np.ones(max(L * T, 1), np.float32), rate)


def test_inputs_needed_does_not_overflow():
    rs, _, _ = make(8, np.ones(16, np.float32))
    n = 2**64 - 1
    assert rs.inputs_needed(n) == (n * 2**29) >> 32
    assert rs.inputs_needed(2**40) == 2**37
    assert math.isclose(rs.inputs_needed(8 * 10**6), 10**6)
