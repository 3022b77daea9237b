"""tessel_plan: a render plan's render against NumPy doing the same sum and
against the composer rendering the scene, and its preparation on 1 to all
processors.

The scene: one segment of 10^6 samples at 1 MHz played 4 times, a
background field of 8 sources (RRC-shaped bpsk at 8 samples per symbol,
RRC-shaped qpsk at 5, two tones), 2 foreground sources (an RRC-shaped bpsk
at Es/N0 10 dB, the floor's reference, and an RRC-shaped qpsk at 6 samples
per symbol) over a shared noise floor: 3 entries (the merged background,
the two foreground sources) and the floor.

1. ``Plan.render`` with gains, phases, an SNR and a seed, against NumPy
   making the same samples from the same cached arrays: per instance the
   caches times their (complex) weights, summed in complex64, plus
   ``default_rng`` float32 normal noise times the floor's sigma. Target: at
   least 1.5x faster (a ratio of at most 1/1.5).
2. ``Plan.render`` against ``Composer.compose()`` of the same scene, which
   renders all 11 sources for every instance. Target: at least 10x faster
   (a ratio of at most 0.1). The ratio grows with what the sources cost the
   composer, while the plan's render costs the same for any sources: its
   floor (the composer's own noise generator, about 8 ns a sample) and the
   cache sums bound it. So the same scene with every source at a
   power-of-two oversampling (the synth's cheapest shaping, a polyphase
   interpolator) is printed too, without a target.
3. Preparation (``Plan(text)``) pinned to 1, 2, 4, ... processors and on
   all: the speed-up over one processor is printed.

"faster" is less wall time for the same output."""

import json
import os
import struct

import numpy as np

from _timing import best_of, report
from zelkor.tessel_compose import Composer, Segment, bpsk, qpsk, tone
from zelkor.tessel_plan import Plan

N = 10**6
REPEATS = 4
FS = 1e6


def scene(fir=True):
    """The scene's text; fir=False puts every shaped source at a power-of-two
    oversampling (the polyphase path)."""
    rrc = dict(pulse="rrc", rrc_span=4)
    wide = dict(pulse="rrc", rrc_span=6) if fir else rrc
    field = [bpsk(freq=-3e5 + 7e4 * k, sps=8, level=-10 - k, seed=10 + k, background=True, **rrc) for k in range(3)]
    field += [qpsk(freq=1e5 + 5e4 * k, sps=5 if fir else 4, level=-12, seed=20 + k, background=True, **wide)
              for k in range(3)]
    field += [tone(freq=f, level=-20, background=True) for f in (2.1e5, -2.6e5)]
    fore = [bpsk(freq=25e3, snr=10, sps=8, seed=1, **rrc), qpsk(freq=-4e4, sps=6 if fir else 4, level=-3, seed=2, **wide)]
    return Composer(Segment.sum(*field, *fore, fs=FS, num_samples=N, repeats=REPEATS)).to_json()


def caches_of(p):
    """The entries' caches, read out of the plan's blob."""
    b = p.save()
    (L,) = struct.unpack_from("<Q", b, 16)
    (E,) = struct.unpack_from("<Q", b, 24 + L)
    at, out = 32 + L, []
    for _ in range(E):
        (n,) = struct.unpack_from("<Q", b, at)
        out.append(np.frombuffer(b, np.complex64, n, at + 8).copy())
        at += 8 + 8 * n
    return out


def numpy_render(caches, weights, sigma, rng):
    out = np.empty(N * REPEATS, np.complex64)
    for i in range(REPEATS):
        y = out[i * N:(i + 1) * N]
        np.multiply(caches[0], weights[0], out=y)
        for c, w in zip(caches[1:], weights[1:]):
            y += c * w
        w = rng.standard_normal(2 * N, dtype=np.float32).view(np.complex64)
        w *= sigma
        y += w
    return out


def main():
    text = scene()
    p = Plan(text)
    assert p.n_sources() == 3 and p.length() == N * REPEATS
    gains, phases = [0.5, -1.0, 2.0], [0.0, 0.3, -1.2]
    overrides = json.dumps({"gains": gains, "phases": phases, "snr": 8.0, "seed": 5})
    caches = caches_of(p)
    weights = [np.complex64(10 ** (g / 20) * np.exp(1j * f)) for g, f in zip(gains, phases)]
    sigma = np.float32(np.sqrt(0.5) * 10 ** ((10 * np.log10(8) - 8.0) / 20))  # floor at the reference's SNR 8 dB
    assert p.render(overrides).size == N * REPEATS

    ours = best_of(lambda: p.render(overrides), repeat=5)
    ref = best_of(lambda: numpy_render(caches, weights, sigma, np.random.default_rng(1)), repeat=5)
    report("Plan.render, 4 x 10^6 samples, 3 entries + floor", ours, ref, "numpy", target=1 / 1.5)

    composer = best_of(lambda: Composer.from_json(text).compose(), repeat=2)
    report("Plan.render vs Composer.compose(), 11 sources", ours, composer, "compose", target=0.1)
    cheap = scene(fir=False)
    q = Plan(cheap)
    ours_cheap = best_of(lambda: q.render(overrides), repeat=5)
    composer_cheap = best_of(lambda: Composer.from_json(cheap).compose(), repeat=2)
    report("  the same, power-of-two oversampling only (no target)", ours_cheap, composer_cheap, "compose")

    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({1, *[k for k in (2, 4, 8, 16, 32, 64) if k < len(cpus)], len(cpus)})
    one = None
    try:
        for k in counts:
            os.sched_setaffinity(0, cpus[:k])
            t = best_of(lambda: Plan(text), repeat=2)
            one = one or t
            print(f"{'Plan(text) preparation on ' + str(k) + ' processor(s)':<60} {t * 1e3:8.1f} ms   "
                  f"speed-up {one / t:5.2f}x", flush=True)
    finally:
        os.sched_setaffinity(0, cpus)


if __name__ == "__main__":
    main()
