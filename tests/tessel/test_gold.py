"""Gold generator: the CCSDS code-library defaults, the three-valued
cross-correlation of the family, the GPS C/A codes and the state blob."""

import numpy as np
import pytest

from zelkor import tessel

from _codegen_ref import gold_chips
from _sample_models import assert_blob_refused, check_splits_and_resume


def test_default_is_ccsds_code_365():
    g = tessel.Gold()
    chips = g.generate(2046)
    assert chips[:15].tolist() == [0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1]
    assert chips[:1023].sum() == 512
    np.testing.assert_array_equal(chips[1023:], chips[:1023])
    g.reset()
    np.testing.assert_array_equal(g.generate(8), chips[:8])


def test_seed_a_one_vector():
    assert tessel.Gold(seed_a=1).generate(10).tolist() == [0, 0, 0, 1, 0, 0, 1, 0, 0, 0]


@pytest.mark.parametrize("args", [
    (934, 350, 567, 73, 10),
    (0x204, 0x3FF, 0x3A6, 0x155, 10),
    (0b1001, 0b1, 0b1111, 0b1010, 4),
    (0xF000000000000001, 0xDEADBEEF12345678, 0x800000000000000D, 0x1, 64),
    (0xFFFF, 0x1_0000_0003, 0x0, 0x7FFF_FFFF, 17),  # values wider than the register
    (1, 1, 1, 1, 1),
])
def test_chips_follow_step_rule(args):
    ta, sa, tb, sb, n = args
    got = tessel.Gold(taps_a=ta, seed_a=sa, taps_b=tb, seed_b=sb, length=n).generate(3000)
    assert got.tolist() == gold_chips(ta, sa, tb, sb, n, 3000)


def test_periodic_cross_correlation_is_three_valued():
    # Members of one Gold family (preferred pair, n = 10) correlate only to
    # -1, -65 or 63 at every lag, and their autocorrelation sidelobes too.
    allowed = {-1, -65, 63}
    seeds = [350, 1, 2, 77, 512, 1023, 600]
    codes = {s: 1.0 - 2.0 * tessel.Gold(seed_a=s).generate(1023) for s in seeds}
    for i, s in enumerate(seeds):
        fs = np.fft.fft(codes[s])
        for t in seeds[i:]:
            xc = np.rint(np.fft.ifft(fs * np.conj(np.fft.fft(codes[t]))).real).astype(int)
            if s == t:
                assert xc[0] == 1023
                xc = xc[1:]
            assert set(xc.tolist()) <= allowed, (s, t)


# GPS C/A codes, IS-GPS-200 (Navstar GPS Space Segment / Navigation User
# Interfaces), Table 3-Ia "Code Phase Assignments": PRN, the two G2 stages
# XORed for the code phase selection, the G2 delay in chips, and the first
# 10 chips of the C/A code in octal (the leftmost bit is the first chip).
CA_TABLE = [
    (1, (2, 6), 5, 0o1440), (2, (3, 7), 6, 0o1620), (3, (4, 8), 7, 0o1710), (4, (5, 9), 8, 0o1744),
    (5, (1, 9), 17, 0o1133), (6, (2, 10), 18, 0o1455), (7, (1, 8), 139, 0o1131), (8, (2, 9), 140, 0o1454),
    (9, (3, 10), 141, 0o1626), (10, (2, 3), 251, 0o1504), (11, (3, 4), 252, 0o1642), (12, (5, 6), 254, 0o1750),
    (13, (6, 7), 255, 0o1764), (14, (7, 8), 256, 0o1772), (15, (8, 9), 257, 0o1775), (16, (9, 10), 258, 0o1776),
    (17, (1, 4), 469, 0o1156), (18, (2, 5), 470, 0o1467), (19, (3, 6), 471, 0o1633), (20, (4, 7), 472, 0o1715),
    (21, (5, 8), 473, 0o1746), (22, (6, 9), 474, 0o1763), (23, (1, 3), 509, 0o1063), (24, (4, 6), 512, 0o1706),
    (25, (5, 7), 513, 0o1743), (26, (6, 8), 514, 0o1761), (27, (7, 9), 515, 0o1770), (28, (8, 10), 516, 0o1774),
    (29, (1, 6), 859, 0o1127), (30, (2, 7), 860, 0o1453), (31, (3, 8), 861, 0o1625), (32, (4, 9), 862, 0o1712),
]


def gps_ca_reference(sel):
    """The classic two-register C/A generator: G1 = 1 + x^3 + x^10,
    G2 = 1 + x^2 + x^3 + x^6 + x^8 + x^9 + x^10, both starting all ones;
    chip = G1 stage 10 ^ G2 stage s1 ^ G2 stage s2.  Returns the code and
    the phase-selected G2 output."""
    g1, g2 = [1] * 10, [1] * 10  # index 0 is stage 1
    ca, g2i = [], []
    for _ in range(1023):
        g2i.append(g2[sel[0] - 1] ^ g2[sel[1] - 1])
        ca.append(g1[9] ^ g2i[-1])
        f1 = g1[2] ^ g1[9]
        f2 = g2[1] ^ g2[2] ^ g2[5] ^ g2[7] ^ g2[8] ^ g2[9]
        g1 = [f1] + g1[:9]
        g2 = [f2] + g2[:9]
    return ca, g2i


def g2_start(delay):
    """The documented rule: G2 (taps 0x3A6, bit k = stage k + 1) stepped
    1023 - delay times from all ones."""
    r = 0x3FF
    for _ in range(1023 - delay):
        r = ((r << 1) | (bin(r & 0x3A6).count("1") & 1)) & 0x3FF
    return r


@pytest.mark.parametrize("prn, sel, delay, octal", CA_TABLE, ids=[f"PRN{r[0]}" for r in CA_TABLE])
def test_gps_ca_codes_by_the_documented_g2_rule(prn, sel, delay, octal):
    # The published first ten chips, and the whole period against the
    # classic generator with the code phase selector of the same table.
    # That G2 start is also the register whose stage-10 outputs are the first
    # ten chips of the phase-selected G2 sequence.
    ca, g2i = gps_ca_reference(sel)
    seed_b = g2_start(delay)
    assert seed_b == sum(bit << (9 - j) for j, bit in enumerate(g2i[:10]))
    g = tessel.Gold(taps_a=0x204, seed_a=0x3FF, taps_b=0x3A6, seed_b=seed_b, length=10)
    chips = g.generate(1023)
    assert int("".join(map(str, chips[:10])), 2) == octal
    assert chips.tolist() == ca


def test_g2_stepped_by_the_delay_is_not_the_ca_code():
    # The reading "G2 advanced to the code phase" (stepped delay times) gives
    # another member of the family for every satellite, never its C/A code.
    for prn, sel, delay, octal in CA_TABLE:
        r = 0x3FF
        for _ in range(delay):
            r = ((r << 1) | (bin(r & 0x3A6).count("1") & 1)) & 0x3FF
        chips = tessel.Gold(taps_a=0x204, seed_a=0x3FF, taps_b=0x3A6, seed_b=r).generate(1023)
        assert chips.tolist() != gps_ca_reference(sel)[0], prn


def test_seed_with_empty_low_bits_keeps_that_register_zero():
    got = tessel.Gold(seed_a=1 << 10).generate(2000)
    assert got.tolist() == gold_chips(934, 0, 567, 73, 10, 2000)
    b_alone = gold_chips(934, 0, 567, 73, 10, 2000)
    assert sum(b_alone[:1023]) == 512  # register B alone is an m-sequence


@pytest.mark.parametrize("kw", [dict(seed_a=0), dict(seed_b=0), dict(length=0), dict(length=65)])
def test_refused_arguments(kw):
    with pytest.raises(MemoryError, match="^gold_create returned NULL$"):
        tessel.Gold(**kw)


def test_length_64_uses_every_bit():
    g = tessel.Gold(taps_a=1, seed_a=1 << 63, taps_b=1, seed_b=1, length=64)
    assert g.generate(2).tolist() == [1, 0]
    assert tessel.Gold(length=2**32 + 10).generate(15).tolist() == tessel.Gold().generate(15).tolist()


def test_one_call_equals_random_splits_and_blob_resume():
    check_splits_and_resume(lambda: tessel.Gold(seed_a=123), 5000, 6, (0, 1, 1023, 3001), seed=415)


def test_blob_layout_and_registers_taken_as_stored():
    g = tessel.Gold()
    blob = g.get_state()
    assert len(blob) == g.state_bytes() == 32
    assert blob[:16] == b"GOLD" + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + \
        (32).to_bytes(4, "little") + bytes(4)
    assert int.from_bytes(blob[16:24], "little") == 350
    assert int.from_bytes(blob[24:32], "little") == 73
    # Stored registers are not masked: the chip reads bit length-1 of the
    # XOR and the shift masks from the first step on.
    raw = blob[:16] + (0xFFFF_FC00 | 0x155).to_bytes(8, "little") + (0x2AA).to_bytes(8, "little")
    g.set_state(raw)
    assert g.generate(500).tolist() == gold_chips(934, 0x155, 567, 0x2AA, 10, 500)
    assert int.from_bytes(tessel.Gold().get_state()[16:24], "little") == 350


@pytest.mark.parametrize("mutate", [
    lambda b: b"GOLX" + b[4:],
    lambda b: b[:4] + (0).to_bytes(2, "little") + b[6:],
    lambda b: b[:6] + b"\x02" + b[7:],
    lambda b: b[:8] + (24).to_bytes(4, "little") + b[12:],
])
def test_foreign_blob_is_refused_and_changes_nothing(mutate):
    g = tessel.Gold()
    g.generate(10)
    assert_blob_refused(g, mutate(g.get_state()))
