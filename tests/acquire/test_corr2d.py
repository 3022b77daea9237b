"""Code correlator against row-wise numpy.fft circular cross-correlation."""

import numpy as np
import pytest

from zelkor._fft_tests import Corr2d, Fft

from _fft_models import close, front_end_chain, numpy_corr, short_chain
from _signals import crandn


def reference_block(code, rows):
    ref = np.zeros((rows, len(code)), np.complex64)
    ref[0] = code
    return ref


def test_delayed_code_rows_peak_at_their_delays():
    rows, cols = 3, 8
    code = np.array([1, -1, 1, 1, -1, -1, 1, -1], np.complex64)
    block = np.stack([np.roll(code, d) for d in (0, 2, 5)])
    c = Corr2d(reference_block(code, rows), rows, cols, 1)
    out = np.empty(rows * cols, np.complex64)
    assert c.push(block, out) == rows * cols
    assert np.argmax(np.abs(out.reshape(rows, cols)), axis=1).tolist() == [0, 2, 5]
    assert close(out.reshape(rows, cols), numpy_corr([block], code), cols)


@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 16), (4, 2), (3, 24), (5, 31), (8, 1024), (2, 2046)])
def test_matches_numpy(rows, cols):
    code = crandn(cols, 1)
    block = crandn((rows, cols), 2)
    c = Corr2d(reference_block(code, rows), rows, cols, 1)
    out = np.empty(rows * cols, np.complex64)
    assert c.push(block, out) == rows * cols
    assert close(out.reshape(rows, cols), numpy_corr([block], code), cols)


def test_only_row_zero_of_the_reference_is_used():
    rows, cols = 4, 16
    code = crandn(cols, 3)
    block = crandn((rows, cols), 4)
    want = np.empty(rows * cols, np.complex64)
    Corr2d(reference_block(code, rows), rows, cols, 1).push(block, want)
    ref = crandn((rows, cols), 5)
    ref[0] = code
    out = np.empty(rows * cols, np.complex64)
    Corr2d(ref, rows, cols, 1).push(block, out)
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("blocks", [2, 3])
def test_integration_over_blocks(blocks):
    rows, cols = 3, 48
    code = crandn(cols, 6)
    xs = [crandn((rows, cols), 10 + i) for i in range(blocks)]
    c = Corr2d(reference_block(code, rows), rows, cols, blocks)
    out = np.empty(rows * cols, np.complex64)
    for x in xs[:-1]:
        assert c.push(x, out) == 0
    assert c.push(xs[-1], out) == rows * cols
    assert close(out.reshape(rows, cols), numpy_corr(xs, code), cols)


@pytest.mark.parametrize("out_cap", [0, 1, "cols", "cols+3", "total-1", "total+7"])
def test_short_output_is_the_head_of_the_full_output(out_cap):
    rows, cols = 3, 40
    total = rows * cols
    out_cap = {"cols": cols, "cols+3": cols + 3, "total-1": total - 1, "total+7": total + 7}.get(out_cap, out_cap)
    code = crandn(cols, 7)
    block = crandn((rows, cols), 8)
    full = np.empty(total, np.complex64)
    Corr2d(reference_block(code, rows), rows, cols, 1).push(block, full)
    c = Corr2d(reference_block(code, rows), rows, cols, 1)
    sentinel = np.complex64(3 + 4j)
    out = np.full(out_cap, sentinel)
    m = min(out_cap, total)
    assert c.push(block, out) == m
    np.testing.assert_array_equal(out[:m], full[:m])
    assert np.all(out[m:] == sentinel)
    # out_cap = cols gives exactly row 0's correlation.
    if out_cap == cols:
        assert close(out, numpy_corr([block], code)[0], cols)
    # Cleared: the next push starts afresh.
    again = np.empty(total, np.complex64)
    assert c.push(block, again) == total
    np.testing.assert_array_equal(again, full)


def test_reset_makes_the_next_push_the_first():
    rows, cols = 2, 32
    code = crandn(cols, 9)
    a, b = crandn((rows, cols), 10), crandn((rows, cols), 11)
    c = Corr2d(reference_block(code, rows), rows, cols, 2)
    out = np.empty(rows * cols, np.complex64)
    assert c.push(a, out) == 0
    c.reset()
    assert c.push(b, out) == 0
    assert c.push(b, out) == rows * cols
    fresh = Corr2d(reference_block(code, rows), rows, cols, 2)
    want = np.empty(rows * cols, np.complex64)
    fresh.push(b, want)
    fresh.push(b, want)
    np.testing.assert_array_equal(out, want)


def test_unaligned_rows_give_the_same_bits():
    # An odd column count puts every other row at an 8-byte offset.
    rows, cols = 4, 17
    code = crandn(cols, 12)
    block = crandn((rows, cols), 13)
    c = Corr2d(reference_block(code, rows), rows, cols, 1)
    want = np.empty(rows * cols, np.complex64)
    c.push(block, want)
    buf = np.zeros(rows * cols * 8 + 64, np.uint8)
    start = (-buf.ctypes.data) % 16 + 8
    out = buf[start:start + rows * cols * 8].view(np.complex64)
    c.push(block, out)
    np.testing.assert_array_equal(out, want)
    assert close(want.reshape(rows, cols), numpy_corr([block], code), cols)


@pytest.mark.parametrize("rows, cols, blocks", [(3, 8, 0), (0, 8, 1), (3, 0, 1), (2**60, 8, 1), (2**62, 8, 1)])
def test_refused_shapes(rows, cols, blocks):
    with pytest.raises(MemoryError, match="corr2d_create returned NULL"):
        Corr2d(np.ones(max(cols, 1), np.complex64), rows, cols, blocks)


def test_wrong_block_size_is_refused():
    c = Corr2d(np.ones(16, np.complex64), 2, 8, 1)
    with pytest.raises(ValueError, match="block has 15 values, need 16"):
        c.push(np.zeros(15, np.complex64), np.empty(16, np.complex64))


@pytest.mark.parametrize("cols, blocks", [(1, 1), (2, 1), (2, 3)])
def test_float32_operation_order_bit_for_bit(cols, blocks):
    # With one or two columns every transform is exact sums rounded once, so
    # each row's chain (conjugated code spectrum, float32 multiply-accumulate
    # (xr*rr - xi*ri, xr*ri + xi*rr), unnormalised inverse, scale 1/cols in
    # float32) is reproduced here bit for bit.
    rows = 3
    code = crandn(cols, 40)
    xs = [crandn((rows, cols), 41 + i) for i in range(blocks)]
    want = np.concatenate([short_chain(code, [x[r] for x in xs]) for r in range(rows)])
    c = Corr2d(reference_block(code, rows), rows, cols, blocks)
    out = np.empty(rows * cols, np.complex64)
    for x in xs:
        got = c.push(x, out)
    assert got == rows * cols
    np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("cols", [3, 16, 24, 1021, 2046])
def test_chain_of_front_end_transforms_bit_for_bit(cols):
    # Row by row from the front end's own transforms (checked against
    # numpy.fft elsewhere): float32 multiply-accumulate in its stated order
    # over two blocks, then each part times float32(1) / float32(cols).
    rows = 3
    code = crandn(cols, 60)
    xs = [crandn((rows, cols), 61), crandn((rows, cols), 62)]
    want = np.stack([front_end_chain(Fft(cols, -1), Fft(cols, 1), code, [x[r] for x in xs]) for r in range(rows)])
    c = Corr2d(reference_block(code, rows), rows, cols, 2)
    out = np.empty(rows * cols, np.complex64)
    assert c.push(xs[0], out) == 0
    assert c.push(xs[1], out) == rows * cols
    np.testing.assert_array_equal(out.view(np.uint32), want.ravel().view(np.uint32))
