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
noise, complex64.  Target: at least 1.5x faster (ratio <= 0.667)."""

import math

import numpy as np
import scipy.signal

from _timing import best_of, report
from zelkor import tessel
from zelkor.tessel_compose import Synth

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


def main():
    bench_bits_from_text()
    bench_bits_from_list()
    bench_framed_shaped_source()


if __name__ == "__main__":
    main()
