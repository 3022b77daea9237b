"""The K = 7 rate-1/2 convolutional encoder (and the generic one) against
np.convolve of the generator polynomials."""

import numpy as np
import pytest

from zelkor import _tmcoding_tests as t

K7 = dict(k=7, n_out=2, polys=[0x79, 0x5B, 0, 0, 0, 0], inv=2)


def taps(poly, k):
    """Connection vector, current input first: bit K-1 of poly is D^0."""
    return [(poly >> (k - 1 - j)) & 1 for j in range(k)]


def model(bits, k, polys, inv, state_bits=()):
    """Closed form from the zero register (or a register preloaded with the
    previous inputs `state_bits`, oldest first)."""
    b = np.concatenate([np.asarray(state_bits, np.int64), np.asarray(bits, np.int64) & 1])
    skip = len(state_bits)
    cols = []
    for j, p in enumerate(polys):
        c = np.convolve(b, taps(p, k))[:len(b)][skip:] % 2
        cols.append(c ^ ((inv >> j) & 1))
    return np.column_stack(cols).ravel().astype(np.uint8)


def k7_closed_form(b):
    n = len(b)
    g1 = np.convolve(b, [1, 1, 1, 1, 0, 0, 1])[:n] % 2
    g2 = (np.convolve(b, [1, 0, 1, 1, 0, 1, 1])[:n] % 2) ^ 1
    return np.column_stack([g1, g2]).ravel().astype(np.uint8)


def enc(bits, state=0, cap=None, **p):
    q = {**K7, **p}
    cap = len(bits) * q["n_out"] if cap is None else cap
    return t.conv_encode(np.asarray(bits, np.uint8), state, q["k"], q["n_out"], q["polys"], q["inv"], cap)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 63, 1000, 10007])
def test_k7_against_closed_form(n):
    b = np.random.default_rng(n).integers(0, 2, n, dtype=np.uint8)
    ret, out, _ = enc(b)
    assert ret == 2 * n
    np.testing.assert_array_equal(out, k7_closed_form(b))
    ret, out, state = t.conv_emit(b)
    assert ret == 2 * n and state is None
    np.testing.assert_array_equal(out, k7_closed_form(b))


def test_zero_input_gives_alternating_bits():
    ret, out, state = enc(np.zeros(16, np.uint8))
    assert ret == 32 and state == 0
    np.testing.assert_array_equal(out, [0, 1] * 16)


def test_impulse_response():
    ret, out, state = enc([1, 0, 0, 0, 0, 0, 0, 0])
    assert list(out) == [1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1] and state == 0


def test_eight_ones():
    ret, out, state = enc([1] * 8)
    assert list(out) == [1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0] and state == 0x3F


def test_only_bit_zero_is_read():
    b = np.random.default_rng(1).integers(0, 2, 300, dtype=np.uint8)
    noisy = b | (np.random.default_rng(2).integers(0, 128, 300, dtype=np.uint8) << 1)
    np.testing.assert_array_equal(enc(noisy)[1], enc(b)[1])


def test_split_calls_equal_one_call():
    rng = np.random.default_rng(3)
    b = rng.integers(0, 2, 5000, dtype=np.uint8)
    whole = enc(b)
    for _ in range(5):
        cuts = np.sort(rng.choice(np.arange(1, 5000), 6, replace=False))
        state, parts = 0, []
        for piece in np.split(b, cuts):
            ret, out, state = enc(piece, state)
            assert ret == 2 * len(piece)
            parts.append(out)
        np.testing.assert_array_equal(np.concatenate(parts), whole[1])
        assert state == whole[2]
        # the same through the kernel's ctx word
        state, parts = 0, []
        for piece in np.split(b, cuts):
            ret, out, state = t.conv_emit(piece, state)
            parts.append(out)
        np.testing.assert_array_equal(np.concatenate(parts), whole[1])


def test_state_word_holds_the_last_inputs():
    b = np.random.default_rng(4).integers(0, 2, 20, dtype=np.uint8)
    _, _, state = enc(b)
    assert state == sum(int(b[-1 - i]) << (5 - i) for i in range(6))  # most recent in bit 5
    tail = np.random.default_rng(5).integers(0, 2, 50, dtype=np.uint8)
    np.testing.assert_array_equal(enc(tail, state)[1], model(tail, 7, [0x79, 0x5B], 2, state_bits=b[-6:]))


def test_kernel_without_ctx_starts_from_zero_every_time():
    b = np.ones(10, np.uint8)
    first = t.conv_emit(b)[1]
    np.testing.assert_array_equal(first, k7_closed_form(b))
    np.testing.assert_array_equal(t.conv_emit(b)[1], first)


def test_emit_in_the_tail_layout_of_one_buffer():
    b = np.random.default_rng(6).integers(0, 2, 4099, dtype=np.uint8)
    ret, buf = t.conv_emit_tail(b)
    assert ret == 2 * len(b)
    np.testing.assert_array_equal(buf, k7_closed_form(b))


@pytest.mark.parametrize("k, polys, inv", [
    (2, [0b11], 0), (3, [0b111, 0b101, 0b110], 0b101), (9, [0x1AF, 0x11D, 0x1ED, 0x1F1], 0b1000),
    (5, [0b10011, 0b11101, 0b10111, 0b11011, 0b11111, 0b10001], 0b111111), (7, [0x79, 0x5B], 1),
])
def test_generic_encoder_against_model(k, polys, inv):
    b = np.random.default_rng(k).integers(0, 2, 777, dtype=np.uint8)
    p6 = polys + [0] * (6 - len(polys))
    ret, out, _ = enc(b, k=k, n_out=len(polys), polys=p6, inv=inv)
    assert ret == 777 * len(polys)
    np.testing.assert_array_equal(out, model(b, k, polys, inv))


@pytest.mark.parametrize("kw", [
    dict(k=1), dict(k=10), dict(n_out=0), dict(n_out=7),
    dict(polys=[0x79, 0, 0, 0, 0, 0]), dict(polys=[0x80, 0x5B, 0, 0, 0, 0]),
    dict(k=3, polys=[0b111, 0b1000, 0, 0, 0, 0]),
])
def test_refused_parameters_write_nothing(kw):
    ret, out, state = enc(np.ones(8, np.uint8), state=0x15, cap=64, **kw)
    assert ret == 0 and state == 0x15 and np.all(out == 0xAA)


def test_refused_sizes_write_nothing():
    b = np.ones(8, np.uint8)
    ret, out, state = enc(b, state=0x2A, cap=15)  # one short
    assert ret == 0 and state == 0x2A and np.all(out == 0xAA)
    ret, out, state = enc(b[:0], state=0x2A, cap=16)  # no input
    assert ret == 0 and state == 0x2A and np.all(out == 0xAA)
    ret, out, state = t.conv_emit(b, 9, 15)
    assert ret == 0 and state == 9 and np.all(out == 0xAA)
    ret, out, state = t.conv_encode(b, 3, 7, 2, [0x79, 0x5B, 0, 0, 0, 0], 2, 16, False)  # no params
    assert ret == 0 and state == 3 and np.all(out == 0xAA)


def test_huge_input_count_does_not_wrap_the_capacity_test(isolated):
    # n_in * n_out overflows 64 bits: the count must still be refused, not
    # wrapped into a small product that passes `cap`.
    r = isolated("""
        from zelkor import _tmcoding_tests as t
        for n_in, cap, n_out in [(2**63, 0, 2), (2**63 + 1, 2, 2), (2**62, 0, 4), (2**62 + 1, 4, 4),
                                 (2**64 - 1, 2**64 - 2, 1), (2**63, 2**64 - 1, 2)]:
            assert t.conv_claimed_sizes(n_in, cap, n_out) == (0, 0xAA, 0), (n_in, cap, n_out)
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
