"""A first look at zelkor: exact, resumable running sums; spreading codes and
a DSSS burst; the CCSDS sync marker; a coarse carrier search; a framed
payload checked without the truth; a synthesised PN signal found by the
code-phase x Doppler search.

Run after `make demo` (which installs the package) or from the tree after
`make build`.
"""

import numpy as np

from zelkor import acquire, tessel, tmcoding
from zelkor.accumulator import AccCf64, AccF32, AccTrace


def main():
    rng = np.random.default_rng(2026)

    # A float32 sum whose block order is fixed: the same data always gives the
    # same bits, whatever machine or NumPy version runs it.
    x = rng.standard_normal(1_000_000).astype(np.float32)
    acc = AccF32()
    acc.steps(x)
    print(f"AccF32 sum of 1e6 samples:      {acc.get():+.6f}   (float64 sum {x.astype(np.float64).sum():+.6f})")

    # A complex float64 correlation against a float32 weight vector.
    z = (rng.standard_normal(64) + 1j * rng.standard_normal(64))
    w = np.hanning(64).astype(np.float32)
    c = AccCf64()
    c.madd(z, w)
    print(f"AccCf64 weighted sum:           {c.get():.6f}")

    # A max-hold and a mean over noisy power spectra with a tone in bin 100.
    n = 512
    peak = AccTrace(n=n, mode="maxhold")
    mean = AccTrace(n=n, mode="mean")
    for _ in range(200):
        sig = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        sig += 0.5 * np.exp(2j * np.pi * 100 * np.arange(n) / n)
        p = (np.abs(np.fft.fft(sig)) ** 2 / n).astype(np.float32)
        peak.accumulate(p)
        mean.accumulate(p)
    m = mean.value()
    print(f"AccTrace over {mean.count} spectra:        strongest mean bin {int(np.argmax(m))}, "
          f"{10 * np.log10(m[100] / np.median(m)):.1f} dB above the median; max-hold peak {peak.value().max():.1f}")

    # Snapshot and resume: the restored trace continues exactly.
    blob = mean.get_state()
    again = AccTrace(n=n, mode="mean")
    again.set_state(blob)
    print(f"state blob: {len(blob)} bytes, magic {blob[:4]!r}, resumed count {again.count}")

    codes_and_carrier()
    frame_signal_and_search()


def codes_and_carrier():
    # Two Gold codes of the CCSDS family: three-valued cross-correlation.
    a = tessel.Gold().generate(1023).astype(np.int8) * 2 - 1
    b = tessel.Gold(seed_a=1).generate(1023).astype(np.int8) * 2 - 1
    xc = np.real(np.fft.ifft(np.fft.fft(a) * np.conj(np.fft.fft(b)))).round().astype(int)
    print(f"Gold codes: cross-correlation values {sorted(set(xc.tolist()))}")

    # A maximal-length sequence, and its two-valued autocorrelation.
    pn = tessel.PN(seed=1, length=10).generate(1023).astype(np.int8) * 2 - 1
    ac = np.real(np.fft.ifft(np.abs(np.fft.fft(pn)) ** 2)).round().astype(int)
    print(f"PN(10): {int((pn > 0).sum())} ones, autocorrelation {ac[0]} at lag 0, {sorted(set(ac[1:].tolist()))} elsewhere")

    # CCSDS attached sync marker and a spread, shaped BPSK burst.
    asm = tmcoding.asm_bits()
    print(f"ASM bits: {''.join(map(str, asm))} = 0x{int(''.join(map(str, asm)), 2):08X}")
    syms = tessel.bpsk_map(asm)
    chips = tessel.dsss_spread(syms, tessel.Gold().generate(1023), 1023)
    taps = tessel.rrc_taps(0.35, 8, 4)
    print(f"DSSS burst: {syms.size} symbols x 1023 chips = {chips.size} chips; RRC taps {taps.size}, "
          f"energy {float(np.sum(taps.astype(np.float64) ** 2)):.4f}")

    # Coarse carrier search: BPSK 123 Hz off, in noise (the README's example).
    fs, rs = 8000.0, 1000.0
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2, 4000) * 2 - 1
    n = np.arange(32000)
    x = np.repeat(bits, 8) * np.exp(2j * np.pi * 123.0 * n / fs)
    x = (x + rng.standard_normal(n.size) + 1j * rng.standard_normal(n.size)).astype(np.complex64)
    with acquire.CarrierAcquisition(fs, rs, pfa=1e-6) as search:
        for chunk in np.array_split(x, 10):
            search.steps(chunk)
            if search.ready:
                break
        print(f"carrier search: ready={search.ready} residual {search.residual_hz:.1f} Hz "
              f"after {search.n_blocks} blocks of a {search.nfft}-bin spectrum")


def frame_signal_and_search():
    # A frame: Barker-13 sync word, 64 payload bits, CRC-16 trailer.  The
    # receiver's verdict needs no truth: flip one bit and the CRC says so.
    payload = np.random.default_rng(3).integers(0, 2, 64).astype(np.uint8)
    barker = np.array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], np.uint8)
    with tessel.FrameDesc([], barker, payload, crc="crc16") as frame:
        frame.build()
        bits = frame.bits()
        hit = bits.copy()
        hit[20] ^= 1
        print(f"frame: {bits.size} bits (13 sync + 64 payload + 16 CRC); crc_ok {frame.crc_ok(bits)}, "
              f"with one bit flipped {frame.crc_ok(hit)}")

    # A 1023-chip m-sequence at 2 samples per chip, 3 kHz off, 20 dB below the
    # noise over the sample band, made by the synth engine; the search finds
    # its code phase and Doppler bin.  Skipping 1346 samples of the stream
    # delays the code by 2046 - 1346 = 700 samples.
    spc, chip_rate = 2, 1.023e6
    with tessel._SynthEngine("pn", fs=spc * chip_rate, freq=3000.0, snr=-20.0, sps=spc,
                             seed=1, pn_length=10) as source:
        x = source.steps(1 << 16)[1346:]
    code = tessel.PN(seed=1, length=10).generate(1023)
    with acquire.Acquisition(code, spc=spc, chip_rate=chip_rate, cn0_dbhz=45.0,
                             doppler_uncertainty=5000.0) as acq:
        b, phase, peak, noise, stat, cn0, at = acq.push(x)[0]
        doppler = acquire.bin_to_signed(b, acq.doppler_bins) * acq.doppler_res_hz
        print(f"acquisition: {acq.doppler_bins} Doppler bins x {acq.code_bins} code bins; code phase {phase}, "
              f"Doppler {doppler:+.0f} Hz, C/N0 {cn0:.1f} dB-Hz after {at} samples")


if __name__ == "__main__":
    main()
