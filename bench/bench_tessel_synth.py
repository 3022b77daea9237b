"""tessel: the synth engine against NumPy/SciPy making the same waveform.

Each case draws 10^7 complex64 samples.  "Faster" means less wall time for
the same waveform: the same symbols, the same shaping taps (scaled by
sqrt(sps)), a carrier and Gaussian noise of the same power (the noise itself
comes from a different generator, so the samples agree only up to it)."""

import numpy as np
from scipy.signal import upfirdn

from _timing import best_of, report
from zelkor import tessel

N = 10**7
CALL = 2**16


def draw(g, n):
    """n samples from a synth engine in steps(2**16) calls."""
    for _ in range(n // CALL):
        g.steps(CALL)
    g.steps(n % CALL)


def bench_shaped_bpsk():
    # bpsk at 8 samples per chip, 65 RRC taps (the 8-phase polyphase path),
    # a carrier at fs/100 and snr 10 dB (Es/N0).
    fs, f, sps = 1e6, 1e4, 8
    taps = tessel.rrc_taps(0.35, sps, 4)
    scaled = (taps * np.float32(np.sqrt(sps))).astype(np.float64)
    nsym = N // sps + 16
    chips = tessel.PN(seed=1, length=7, poly=tessel.mls_poly(7)).generate(nsym)
    sigma = 0.6324555  # snr 10 dB Es/N0 at 8 samples per chip

    def ours_run():
        g = tessel._SynthEngine("bpsk", fs=fs, freq=f, snr=10.0, sps=sps, seed=1)
        g.set_rrc(taps)
        draw(g, N)

    def ref_run():
        syms = 1.0 - 2.0 * chips.astype(np.float64)
        shaped = upfirdn(scaled, syms, up=sps)[:N]
        carrier = np.exp(2j * np.pi * (f / fs) * np.arange(N))
        rng = np.random.default_rng(1)
        noise = rng.standard_normal(N) + 1j * rng.standard_normal(N)
        (shaped * carrier + sigma * noise).astype(np.complex64)

    ours = best_of(ours_run, repeat=3)
    ref = best_of(ref_run, repeat=3)
    report("bpsk sps 8, 65-tap RRC, carrier, snr 10 (vs upfirdn+exp+rng)", ours, ref, "numpy", target=1 / 1.5)


def bench_tone_in_noise():
    fs, f = 1e6, 12345.0
    sigma = float(tessel.tessel_awgn_amplitude(20.0, 1.0))

    def ours_run():
        draw(tessel._SynthEngine("tone", fs=fs, freq=f, snr=20.0, seed=1), N)

    def ref_run():
        rng = np.random.default_rng(1)
        x = np.exp(2j * np.pi * (f / fs) * np.arange(N))
        (x + sigma * (rng.standard_normal(N) + 1j * rng.standard_normal(N))).astype(np.complex64)

    ours = best_of(ours_run, repeat=3)
    ref = best_of(ref_run, repeat=3)
    report("tone in AWGN, snr 20 (vs np.exp + default_rng)", ours, ref, "numpy", target=0.5)


def main():
    bench_shaped_bpsk()
    bench_tone_in_noise()


if __name__ == "__main__":
    main()
