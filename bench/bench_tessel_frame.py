"""tessel frames: repeating a built CADU and checking received frames,
against the plain NumPy way of the same job."""

import binascii

import numpy as np

import zelkor
from _timing import best_of, report
from zelkor import tessel


def randomiser_255():
    r, out = [1] * 8, []
    for _ in range(255):
        out.append(r[0])
        r = r[1:] + [r[0] ^ r[3] ^ r[5] ^ r[7]]
    return np.array(out, np.uint8)


def cadu_desc():
    """A CADU: marker, RS depth 5, the 255-bit randomiser, rate-1/2
    convolutional code: 20464 bits, built."""
    rng = np.random.default_rng(0)
    d = tessel.FrameDesc([], [], [])
    d.add_hex("asm", "1ACFFC1D")
    d.add_field(rng.integers(0, 2, 5 * 1784, dtype=np.uint8))
    d.name_field(1, "data")
    d.add_derived("parity", 5 * 256)
    d.add_stage_over(zelkor.STAGE_RS, "data", "parity", depth=5)
    d.add_stage_over(zelkor.STAGE_RANDOMISE, "data", "parity", depth=2)
    d.add_stage(zelkor.STAGE_CONV, 0, d.n_fields(), emit_num=2, emit_den=1)
    d.build()
    assert d.nbits == 20464
    return d


def bench_bits_of_a_cadu():
    # The CADU's 10^4 frames back to back (205 MB) against np.tile of the
    # built frame; "faster" is less wall time.
    d = cadu_desc()
    one = d.bits()
    count = 10**4
    assert np.array_equal(d.bits(3), np.tile(one, 3))
    ours = best_of(lambda: d.bits(count), repeat=5)
    ref = best_of(lambda: np.tile(one, count), repeat=5)
    report("FrameDesc.bits(1e4), CADU of 20464 bits (vs np.tile)", ours, ref, "numpy", target=1.0)


def bench_check():
    # 10^4 received frames of 8920 bits (8904 data bits and a CRC-16, the
    # 255-bit randomiser over both), each checked for its CRC.  NumPy does
    # the same frame by frame: XOR with the tiled sequence, np.packbits,
    # binascii.crc_hqx, compare.  "faster" is less wall time for all 10^4.
    rng = np.random.default_rng(1)
    n_frames, n_data = 10**4, 8904
    d = tessel.FrameDesc([], [], [])
    d.add_field(rng.integers(0, 2, n_data, dtype=np.uint8))
    d.name_field(0, "data")
    d.add_derived("crc", 16)
    d.add_stage_over(zelkor.STAGE_CRC16, "data", "crc")
    d.add_stage_over(zelkor.STAGE_RANDOMISE, "data", "crc", depth=2)
    d.build()
    frames = np.tile(d.bits(), (n_frames, 1))
    flips = rng.integers(0, 8920, n_frames // 2)
    frames[np.arange(0, n_frames, 2), flips] ^= 1  # every other frame damaged
    seq = np.resize(randomiser_255(), 8920)

    def ref_run():
        good = 0
        for f in frames:
            octets = np.packbits(f ^ seq).tobytes()
            good += binascii.crc_hqx(octets[:-2], 0xFFFF) == int.from_bytes(octets[-2:], "big")
        return good

    def ours_run():
        return sum(d.check(f).passed for f in frames)

    assert ours_run() == ref_run() == n_frames // 2
    ours = best_of(ours_run, repeat=3)
    ref = best_of(ref_run, repeat=3)
    report("FrameDesc.check x 1e4, 8920 bits, CRC-16 + randomiser (vs numpy)", ours, ref, "numpy", target=1.0)


def main():
    bench_bits_of_a_cadu()
    bench_check()


if __name__ == "__main__":
    main()
