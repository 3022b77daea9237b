import numpy as np
import pytest

from zelkor import _tmcoding_tests as t

# First octets of the two CCSDS 131.0-B pseudo-randomiser sequences (the
# 255-bit table of the recommendation; the 131071-bit sequence's start as
# 131.0-B-5 section 10.4.3 prints it).
SEQ255_START = bytes.fromhex("FF480EC09A0D70BC8E2C93ADA7B746CE")
SEQ131071_START = bytes.fromhex("1C71B91BA9")


def recurrence(n, start, taps):
    """y[k + L] = XOR of y[k + j] over taps j, y[0 .. L-1] = start."""
    y = np.zeros(n + len(start), np.uint8)
    y[:len(start)] = start
    L = len(start)
    for k in range(n):
        v = 0
        for j in taps:
            v ^= y[k + j]
        y[k + L] = v
    return y[:n]


def register_model(n, taps, seed, L):
    """The register written out plainly: top stage out, shift left, feedback
    parity of (register AND taps)."""
    out = np.zeros(n, np.uint8)
    r = seed
    mask = (1 << L) - 1
    for i in range(n):
        r &= mask
        out[i] = (r >> (L - 1)) & 1
        r = (r << 1) | (bin(r & taps).count("1") & 1)
    return out


@pytest.fixture(scope="module")
def seq131071():
    # y[n+17] = y[n] ^ y[n+14], in NumPy over a period and a bit, by
    # blocks of 3 (each block only needs values at least 3 back).
    n = 131071 + 400
    y = np.zeros(n, np.uint8)
    y[:17] = [0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1]
    k = 0
    while k + 17 < n:
        m = min(3, n - 17 - k)
        y[k + 17:k + 17 + m] = y[k:k + m] ^ y[k + 14:k + 14 + m]
        k += m
    return y


def test_255_sequence_is_the_published_one():
    s = t.randomise(np.zeros(255 * 2 + 5, np.uint8), "255")
    assert np.packbits(s[:128]).tobytes() == SEQ255_START
    np.testing.assert_array_equal(s[:255], recurrence(255, [1] * 8, [0, 3, 5, 7]))
    np.testing.assert_array_equal(s[255:510], s[:255])  # period 255
    assert len({tuple(s[k:k + 8]) for k in range(255)}) == 255  # maximal length


def test_131071_sequence_is_the_published_one(seq131071):
    n = 131071 + 300
    s = t.randomise(np.zeros(n, np.uint8), "131071")
    assert np.packbits(s[:40]).tobytes() == SEQ131071_START
    assert np.packbits(s[:64]).tobytes()[:8] == bytes.fromhex("1C71B91BA9BA8457")
    np.testing.assert_array_equal(s, seq131071[:n])
    np.testing.assert_array_equal(s[131071:], s[:300])  # period 131071
    # Its first 17 bits are the seed read from the top stage down.
    assert int("".join(map(str, s[:17])), 2) == 0x38E3


def test_sequences_agree_with_the_register_written_out():
    for name, taps, seed, L in (("255", 0x95, 0xFF, 8), ("131071", 0x10004, 0x38E3, 17)):
        s = t.randomise(np.zeros(1000, np.uint8), name)
        np.testing.assert_array_equal(s, register_model(1000, taps, seed, L))


@pytest.mark.parametrize("taps, seed, L", [
    (0x95, 0x01, 8),           # another seed of the 255-bit register
    (0x10004, 0x1FFFF, 17),    # another seed of the 131071-bit register
    (0x3, 0x5, 4),
])
def test_any_parameter_record_runs_the_same_register(taps, seed, L):
    x = np.random.default_rng(L).integers(0, 2, 700, dtype=np.uint8)
    np.testing.assert_array_equal(t.randomise(x, (taps, seed, L)), x ^ register_model(700, taps, seed, L))


def test_32_stage_register_masks_without_overflow():
    # 2^L - 1 does not fit the 32-bit register word for L = 32.
    taps, seed = 0x80000057, 0xDEADBEEF
    x = np.random.default_rng(32).integers(0, 2, 700, dtype=np.uint8)
    out = t.randomise(x, (taps, seed, 32))
    np.testing.assert_array_equal(out, x ^ register_model(700, taps, seed, 32))
    assert int("".join(map(str, out[:32] ^ x[:32])), 2) == seed


@pytest.mark.parametrize("L", [0, 33, 64])
def test_register_width_outside_1_to_32_is_not_shifted_out_of_range(L):
    # No register to run: the bits are only reduced to bit 0.
    x = np.arange(256, dtype=np.uint8)
    np.testing.assert_array_equal(t.randomise(x, (0x95, 0xFF, L)), x & 1)


def test_no_record_means_131071():
    x = np.random.default_rng(1).integers(0, 256, 5000, dtype=np.uint8)
    np.testing.assert_array_equal(t.randomise(x), t.randomise(x, "131071"))


@pytest.mark.parametrize("name", ["255", "131071"])
def test_twice_restores_bit_zero(name):
    x = np.random.default_rng(2).integers(0, 256, 3001, dtype=np.uint8)
    once = t.randomise(x, name)
    assert set(np.unique(once)) <= {0, 1}
    np.testing.assert_array_equal(t.randomise(once, name), x & 1)


def test_only_bit_zero_is_read():
    seq = t.randomise(np.zeros(64, np.uint8), "255")
    np.testing.assert_array_equal(t.randomise(np.full(64, 0xFE, np.uint8), "255"), seq)
    np.testing.assert_array_equal(t.randomise(np.full(64, 0xFF, np.uint8), "255"), seq ^ 1)


def test_empty_span():
    assert t.randomise(np.zeros(0, np.uint8)).size == 0
    rc, out = t.randomise_apply(np.zeros(0, np.uint8), 2)
    assert rc == 0 and out.size == 0


def test_every_call_restarts_from_the_seed():
    z = np.zeros(100, np.uint8)
    first = t.randomise(z, "131071")
    np.testing.assert_array_equal(t.randomise(z, "131071"), first)
    np.testing.assert_array_equal(t.randomise(z[:40], "131071"), first[:40])


def test_stage_depth_selects_the_sequence():
    x = np.random.default_rng(3).integers(0, 2, 600, dtype=np.uint8)
    outs = {d: t.randomise_apply(x, d) for d in (0, 1, 2, 3, 255)}
    assert all(rc == 0 for rc, _ in outs.values())
    np.testing.assert_array_equal(outs[2][1], t.randomise(x, "255"))
    for d in (0, 1, 3, 255):
        np.testing.assert_array_equal(outs[d][1], t.randomise(x, "131071"))
    assert not np.array_equal(outs[2][1], outs[1][1])


@pytest.mark.parametrize("depth", [0, 1, 2])
def test_undo_reverses_and_always_reports_one_good_check(depth):
    x = np.random.default_rng(4).integers(0, 2, 2040, dtype=np.uint8)
    _, coded = t.randomise_apply(x, depth)
    coded[::7] ^= 1  # damage: the randomiser cannot see it
    rc, back, check = t.randomise_undo(coded, depth)
    assert rc == 0 and check == (1, 1, 0, 0, 1)
    expect = x.copy()
    expect[::7] ^= 1
    np.testing.assert_array_equal(back, expect)


def test_undo_leaves_corrected_and_symbols_as_the_caller_set_them():
    rc, _, check = t.randomise_undo(np.zeros(10, np.uint8), 1, 0, (9, 9, 9, 9, 9))
    assert rc == 0 and check == (1, 1, 9, 9, 1)


def test_polynomials_are_primitive():
    galois = pytest.importorskip("galois")
    assert galois.Poly.Degrees([8, 7, 5, 3, 0]).is_primitive()
    assert galois.Poly.Degrees([17, 14, 0]).is_primitive()


def test_asm_bits_core():
    np.testing.assert_array_equal(t.asm_bits(), np.unpackbits(np.frombuffer(bytes.fromhex("1ACFFC1D"), np.uint8)))
