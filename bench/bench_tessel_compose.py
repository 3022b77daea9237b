"""tessel_compose benchmarks; "faster" is less wall time.

The bit-pattern converter of Synth(bits=...), against NumPy converting the
same input.  Inputs of 10^6 bits: a text of "0"/"1" characters (NumPy:
``np.frombuffer(s.encode(), np.uint8) - 48``) and a list of ints (NumPy:
``np.asarray(lst, np.int32) != 0``).  Ours builds a whole default Synth
around the pattern.  The target is a ratio of at most 1 (at least as fast
as NumPy).

A framed, shaped source standing alone: 10^7 samples of a bits source
framed as a CCSDS CADU (attached sync marker, CRC-16, Reed-Solomon depth 5,
randomiser, convolutional code: 20464 frame bits), BPSK at 8 samples per
symbol through a 65-tap RRC, Es/N0 10 dB, drawn by Synth.steps(2**16) from
construction on (the frame built included).  The NumPy/SciPy way makes the
same waveform from the same frame bits: ``np.tile``, ``1 - 2*b``,
``scipy.signal.upfirdn`` with the taps scaled by sqrt(8), ``default_rng``
noise, complex64.  Target: at least 1.5x faster (ratio <= 0.667).

The scene JSON: a 1000-segment scene (ranged, shaped, summed, framed and
DSSS segments), its text read into a composer and written again
(``Composer.from_json(t).to_json()``, which also validates, copies and
resolves the scene) against ``json.dumps(json.loads(t), indent="\t")`` of
the same text.  Target: at most 2."""

import json
import math

import numpy as np
import scipy.signal

from _timing import best_of, report
from zelkor import tessel
from zelkor.tessel_compose import Composer, Segment, Synth

N = 10**6


def bench_bits_from_text():
    rng = np.random.default_rng(0)
    s = "".join(map(str, rng.integers(0, 2, N)))
    ref_bits = np.frombuffer(s.encode(), np.uint8) - 48
    assert Synth(bits=s).bits == ref_bits.tobytes()
    ours = best_of(lambda: Synth(bits=s), repeat=9, number=3)
    ref = best_of(lambda: np.frombuffer(s.encode(), np.uint8) - 48, repeat=9, number=3)
    report("Synth(bits=<10^6-character 0/1 text>)", ours, ref, "numpy", target=1.0)


def bench_bits_from_list():
    rng = np.random.default_rng(1)
    lst = rng.integers(-3, 4, N).tolist()
    ref_bits = np.asarray(lst, np.int32) != 0
    assert Synth(bits=lst).bits == ref_bits.astype(np.uint8).tobytes()
    ours = best_of(lambda: Synth(bits=lst), repeat=7)
    ref = best_of(lambda: np.asarray(lst, np.int32) != 0, repeat=7)
    report("Synth(bits=<list of 10^6 ints>)", ours, ref, "numpy", target=1.0)


def bench_framed_shaped_source():
    n, sps, snr = 10**7, 8, 10.0
    payload = np.random.default_rng(2).integers(0, 2, 5 * 1784 - 16, dtype=np.uint8)
    framing = dict(bits=payload.tobytes(), attach_asm=1, rs_depth=5, randomise=1, convolutional=1)
    shaped = dict(type="bits", modulation="bpsk", sps=sps, pulse="rrc", rrc_beta=0.35, rrc_span=4, seed=3,
                  **framing)
    e = 2 * (32 + 5 * 2040)
    frame = Synth("bits", modulation="none", **framing).steps(e).real.astype(np.uint8)
    taps = tessel.rrc_taps(0.35, sps, 4) * np.float32(math.sqrt(sps))
    sigma = np.float32(math.sqrt(10 ** (-(snr - 10 * math.log10(sps)) / 10) / 2))

    def ours():
        s = Synth(snr=snr, **shaped)
        for i in range(0, n, 2**16):
            s.steps(min(2**16, n - i))

    def ref(noise=True):
        nsym = -(-n // sps)
        b = np.tile(frame, -(-nsym // e))[:nsym]
        y = scipy.signal.upfirdn(taps, 1 - 2 * b.astype(np.float32), up=sps)[:n]
        if not noise:
            return y
        w = np.random.default_rng(4).standard_normal(2 * n, dtype=np.float32).view(np.complex64) * sigma
        return (y + w).astype(np.complex64)

    # The same waveform: clean, ours equals upfirdn's from its first sample.
    clean = Synth(snr=100.0, **shaped).steps(50_000)
    np.testing.assert_allclose(clean.real, ref(noise=False)[:50_000], atol=1e-5)
    report(f"Synth(CADU, bpsk, sps {sps}, 65-tap RRC, Es/N0 10 dB).steps(2**16) x 10^7", best_of(ours, repeat=5),
           best_of(ref, repeat=5), "numpy/scipy", target=1 / 1.5)


def scene_1000():
    segs = []
    for i in range(1000):
        k = i % 4
        if k == 0:
            segs.append(Segment.sum(Synth("bpsk", freq=(1e3 + i, 2e3 + i), snr=10 + i * 0.01, sps=8, seed=i,
                                          pulse="rrc"), fs=1e6, num_samples=(1000, 2000), off_samples=100))
        elif k == 1:
            segs.append(Segment.sum(Synth("tone", freq=1234.5 + i, level=-3, seed=i),
                                    Synth("bpsk", snr=12, sps=4, seed=i), num_samples=500))
        elif k == 2:
            segs.append(Segment.sum(Synth("bits", bits="1011001110001111", sync="1110", crc="crc16", seed=i),
                                    num_samples=4096))
        else:
            segs.append(Segment.sum(Synth("dsss", acq_code="1110010", acq_reps=2, data_code="11010", bits="0110",
                                          seed=i)))
    return Composer(segs).to_json()


def bench_scene_json():
    t = scene_1000()
    assert Composer.from_json(t).to_json() == t
    ours = best_of(lambda: Composer.from_json(t).to_json(), repeat=7)
    ref = best_of(lambda: json.dumps(json.loads(t), indent="\t"), repeat=7)
    report(f"Composer.from_json(t).to_json(), 1000 segments ({len(t)} chars)", ours, ref, "json", target=2.0)


def main():
    bench_bits_from_text()
    bench_bits_from_list()
    bench_framed_shaped_source()
    bench_scene_json()


if __name__ == "__main__":
    main()
