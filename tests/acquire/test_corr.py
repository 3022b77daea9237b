"""FFT correlator against numpy.fft circular cross-correlation: lag
convention, integration over several blocks, short outputs, split pushes,
"CORR" blob round trips and refusals."""

import struct

import numpy as np
import pytest

from zelkor._fft_tests import Corr, Fft

from _fft_models import close, front_end_chain, numpy_corr, short_chain
from _signals import crandn

LENGTHS = [1, 2, 16, 24, 31, 1024, 2046]


@pytest.mark.parametrize("n", LENGTHS)
def test_one_block_matches_numpy(n):
    ref, x = crandn(n, 1), crandn(n, 2)
    c = Corr(ref, 1)
    out = np.empty(n, np.complex64)
    assert c.push(x, out) == n
    assert close(out, numpy_corr([x], ref), n)
    # The lag convention written out for a few lags.
    for k in {0, 1 % n, n - 1}:
        want = np.vdot(np.roll(ref, k).astype(np.complex128), x.astype(np.complex128))
        assert abs(out[k] - want) <= 1e-4 * max(1.0, abs(want)) * n


@pytest.mark.parametrize("n", [64, 2046])
def test_shifted_block_peaks_at_its_lag(n):
    ref = crandn(n, 3)
    c = Corr(ref, 1)
    out = np.empty(n, np.complex64)
    c.push(ref, out)
    # Lag 0 of a block against itself is sum |x|^2.
    assert np.argmax(np.abs(out)) == 0
    np.testing.assert_allclose(out[0].real, np.sum(np.abs(ref.astype(np.complex128)) ** 2), rtol=1e-5)
    # The block shifted 3 samples later peaks at lag 3.
    c.push(np.roll(ref, 3), out)
    assert np.argmax(np.abs(out)) == 3


@pytest.mark.parametrize("n, blocks", [(16, 3), (1024, 4), (2046, 2), (31, 5)])
def test_integration_over_blocks(n, blocks):
    ref = crandn(n, 4)
    xs = [crandn(n, 10 + i) for i in range(2 * blocks)]
    c = Corr(ref, blocks)
    out = np.empty(n, np.complex64)
    for rnd in range(2):
        for i in range(blocks - 1):
            assert c.push(xs[rnd * blocks + i], out) == 0
            assert c.count == i + 1
        assert c.push(xs[rnd * blocks + blocks - 1], out) == n
        assert c.count == 0
        assert close(out, numpy_corr(xs[rnd * blocks:(rnd + 1) * blocks], ref), n)


@pytest.mark.parametrize("n", [8, 1024, 2046])
@pytest.mark.parametrize("out_cap", [0, 1, 3, "n-1", "n+5"])
def test_short_output_is_the_head_of_the_full_output(n, out_cap):
    out_cap = {"n-1": n - 1, "n+5": n + 5}.get(out_cap, out_cap)
    ref, x = crandn(n, 5), crandn(n, 6)
    full = np.empty(n, np.complex64)
    Corr(ref, 1).push(x, full)
    c = Corr(ref, 1)
    sentinel = np.complex64(9 - 9j)
    out = np.full(out_cap, sentinel)
    m = min(out_cap, n)
    assert c.push(x, out) == m
    np.testing.assert_array_equal(out[:m], full[:m])     # lag 0 scaled like the others
    assert np.all(out[m:] == sentinel)
    # The accumulator was cleared: the next push is a fresh integration.
    again = np.empty(n, np.complex64)
    assert c.push(x, again) == n
    np.testing.assert_array_equal(again, full)


def test_blocks_one_always_saves_counter_zero():
    n = 32
    c = Corr(crandn(n, 7), 1)
    out = np.empty(n, np.complex64)
    for i in range(3):
        c.push(crandn(n, 20 + i), out)
        assert struct.unpack_from("<Q", c.get_state(), 16)[0] == 0


def test_reset_clears_a_partial_integration():
    n = 48
    ref, a, b = crandn(n, 8), crandn(n, 9), crandn(n, 10)
    c = Corr(ref, 2)
    out = np.empty(n, np.complex64)
    c.push(a, out)
    c.reset()
    assert c.count == 0
    assert c.push(b, out) == 0
    assert c.push(b, out) == n
    fresh = np.empty(n, np.complex64)
    f = Corr(ref, 2)
    f.push(b, fresh)
    f.push(b, fresh)
    np.testing.assert_array_equal(out, fresh)


@pytest.mark.parametrize("n, blocks", [(16, 1), (2046, 3), (24, 4)])
def test_stream_one_call_splits_and_restore_agree_bit_for_bit(n, blocks):
    ref = crandn(n, 11)
    total_blocks = 4 * blocks + 1
    x = crandn(n * total_blocks, 12)
    outputs = total_blocks // blocks

    whole = np.empty(outputs * n, np.complex64)
    assert Corr(ref, blocks).push_stream(x, whole) == outputs * n

    rng = np.random.default_rng(13)
    cuts = np.sort(rng.choice(np.arange(1, total_blocks), size=3, replace=False)) * n
    split = np.empty_like(whole)
    c = Corr(ref, blocks)
    w = 0
    for part in np.split(x, cuts):
        w += c.push_stream(part, split[w:])
    assert w == outputs * n
    np.testing.assert_array_equal(split, whole)

    # Save mid-integration into a fresh object and carry on there.
    restored = np.empty_like(whole)
    c = Corr(ref, blocks)
    mid = (2 * blocks + blocks // 2 + (blocks == 1)) * n
    w = c.push_stream(x[:mid], restored)
    blob = c.get_state()
    assert len(blob) == 8 * n + 24 == c.state_bytes()
    d = Corr(ref, blocks)
    d.set_state(blob)
    assert d.count == c.count
    w += d.push_stream(x[mid:], restored[w:])
    np.testing.assert_array_equal(restored, whole)


def test_blob_layout():
    n, blocks = 8, 3
    ref = crandn(n, 14)
    x = crandn(n, 15)
    c = Corr(ref, blocks)
    c.push(x, np.empty(n, np.complex64))
    blob = c.get_state()
    assert blob[:16] == b"CORR" + struct.pack("<HHII", 1, 1, 8 * n + 24, 0)
    assert struct.unpack_from("<Q", blob, 16)[0] == 1
    acc = np.frombuffer(blob, np.complex64, n, 24)
    want = np.fft.fft(x.astype(np.complex128)) * np.conj(np.fft.fft(ref.astype(np.complex128)))
    assert close(acc, want, n)


def _blob(c):
    return bytearray(c.get_state())


@pytest.mark.parametrize("what, mutate", [
    ("magic", lambda b: b.__setitem__(slice(0, 4), b"CORX")),
    ("version", lambda b: struct.pack_into("<H", b, 4, 2)),
    ("byte 6", lambda b: b.__setitem__(6, 0)),
    ("total", lambda b: struct.pack_into("<I", b, 8, 8 * 16 + 32)),
])
def test_mismatched_header_is_refused_and_changes_nothing(what, mutate):
    n = 16
    c = Corr(crandn(n, 16), 3)
    c.push(crandn(n, 17), np.empty(n, np.complex64))
    before = c.get_state()
    other = Corr(crandn(n, 16), 3)
    other.push(crandn(n, 18), np.empty(n, np.complex64))
    other.push(crandn(n, 19), np.empty(n, np.complex64))
    b = _blob(other)
    mutate(b)
    assert c.set_state_rc(bytes(b)) == -4
    assert c.get_state() == before
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        c.set_state(bytes(b))


def test_blob_from_another_length_is_refused():
    a = Corr(crandn(16, 20), 1)
    b = Corr(crandn(17, 20), 1)
    with pytest.raises(ValueError, match="state blob size mismatch"):
        b.set_state(a.get_state())
    # Same size but a header total of another length: the core refuses it.
    blob = bytearray(b.get_state())
    struct.pack_into("<I", blob, 8, 8 * 16 + 24)
    assert b.set_state_rc(bytes(blob)) == -4


@pytest.mark.parametrize("counter", [3, 4, 2**64 - 1])
def test_corr_blob_with_block_counter_out_of_range_is_refused(counter):
    # A counter at or past `blocks` would never again equal it, and the
    # correlator would stay silent while reporting success.
    n, blocks = 16, 3
    c = Corr(crandn(n, 21), blocks)
    c.push(crandn(n, 22), np.empty(n, np.complex64))
    before = c.get_state()
    blob = bytearray(before)
    struct.pack_into("<Q", blob, 16, counter)
    blob[24:] = np.ones(n, np.complex64).tobytes()
    assert c.set_state_rc(bytes(blob)) == -4
    assert c.get_state() == before
    assert c.count == 1
    # The largest valid counter is accepted.
    struct.pack_into("<Q", blob, 16, blocks - 1)
    assert c.set_state_rc(bytes(blob)) == 0
    assert c.count == blocks - 1
    assert c.push(crandn(n, 23), np.empty(n, np.complex64)) == n


def test_corr_with_zero_blocks_is_refused():
    with pytest.raises(MemoryError, match="corr_create returned NULL"):
        Corr(crandn(16, 24), 0)


def test_empty_reference_is_refused():
    with pytest.raises(MemoryError, match="corr_create returned NULL"):
        Corr(np.zeros(0, np.complex64), 1)


def test_wrong_block_length_is_refused():
    c = Corr(crandn(16, 25), 1)
    with pytest.raises(ValueError, match="block has 15 values, need 16"):
        c.push(np.zeros(15, np.complex64), np.empty(16, np.complex64))


def test_destroyed():
    c = Corr(crandn(16, 26), 1)
    with c:
        pass
    for call in (lambda: c.push(np.zeros(16, np.complex64), np.empty(16, np.complex64)),
                 c.get_state, c.reset):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()


@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("blocks", [1, 3])
def test_float32_operation_order_bit_for_bit(n, blocks):
    # At lengths 1 and 2 the transforms are exact up to one rounding, so the
    # whole chain (conjugated reference spectrum, float32 multiply-accumulate
    # in its stated order, unnormalised inverse, scale 1/n in float32) is
    # reproduced here bit for bit.
    ref = crandn(n, 30)
    xs = [crandn(n, 31 + i) for i in range(blocks)]
    want = short_chain(ref, xs)
    c = Corr(ref, blocks)
    out = np.empty(n, np.complex64)
    for x in xs:
        got = c.push(x, out)
    assert got == n
    np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("n", [3, 16, 24, 1021, 1024, 2046])
def test_chain_of_front_end_transforms_bit_for_bit(n):
    # Built from the front end's own transforms (checked against numpy.fft
    # elsewhere), the correlator's arithmetic is reproduced exactly: float32
    # multiply-accumulate in its stated order over two blocks, then each part
    # times float32(1) / float32(n), a multiplication, not a division.
    ref = crandn(n, 50)
    xs = [crandn(n, 51), crandn(n, 52)]
    want = front_end_chain(Fft(n, -1), Fft(n, 1), ref, xs)
    c = Corr(ref, 2)
    out = np.empty(n, np.complex64)
    assert c.push(xs[0], out) == 0
    assert c.push(xs[1], out) == n
    np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32))
