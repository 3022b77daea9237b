"""Scenes the plan tests share, as scene JSON texts written by the composer,
and the reader of a "PLN0" blob."""

import struct

import numpy as np

from zelkor import _tessel_compose_tests as tt
from zelkor.tessel_compose import Composer, Segment, Synth, bits, bpsk, chirp, noise, pn, qpsk, tone

TAG = 0xD72A41A7783E29C8


def text(segments, **kw):
    return Composer(segments, **kw).to_json()


def framed_bits():
    """A bits source carrying its own frame object (two literal fields and a
    CRC-16 over both), noisy."""
    s = Synth("bits", bits="1", modulation="bpsk", sps=2, snr=12, seed=13)
    tt.attach_frame(s, [np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8), None])
    tt.frame_stage(s, 0, 0, 2, 0, 0, 0, 0)
    return s


def framed_burst():
    """A DSSS burst whose chips come from its own frame object alone: its
    simple settings give no chips, so a copy without the frame cannot be
    built at all."""
    s = Synth("dsss", data_code="11010", sps=2, snr=5, seed=21)
    tt.attach_frame(s, [np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)])
    return s


def background_field(n=40_000):
    """Three background sources ahead of two foreground ones over a shared
    floor (the bpsk its reference); n > 32768 makes two merge chunks."""
    return Segment.sum(tone(freq=0.1, level=-10, background=True, seed=1),
                       tone(freq=-0.2, level=-12, background=True, seed=2),
                       pn(sps=2, level=-15, background=True, seed=3),
                       bpsk(snr=10, sps=8, pulse="rrc", rrc_span=4, seed=4),
                       tone(freq=0.3, level=-3, seed=5),
                       num_samples=n, off_samples=1000)


def continuous_dsss_floor(snr=10.0, n=6000, off=500):
    """A continuous DSSS source (a data bit 1000 samples long, its data code
    4 chips of 2 samples) that the shared floor refers to, beside a clean
    tone: its SNR is per data bit, over fs / symbol_rate samples, not over
    the 8 samples of one code period (21 dB apart)."""
    return Segment.sum(Synth("dsss", data_code="1101", bits="0110", symbol_rate=1e3, sps=2, snr=snr, level=-2,
                             seed=11),
                       tone(freq=3e3, level=-20), num_samples=n, off_samples=off, fs=1e6)


def lone_noisy_background(snr=8.0, n=3000, off=200):
    """A lone noisy source marked background: an ordinary entry carrying its
    own noise, which its level scales with the signal."""
    return Segment(type="bpsk", snr=snr, sps=4, level=-5, background=True, seed=12, num_samples=n, off_samples=off,
                   delay_samples=100, repeats=2)


def scene_table():
    """(name, scene JSON text) over every kind of segment a plan takes."""
    return [
        ("clean tone", text([Segment(type="tone", freq=0.01, level=-3, num_samples=5000, off_samples=300,
                                     delay_samples=100, repeats=2)])),
        ("own snr, rrc", text([Segment(type="bpsk", snr=8, sps=4, pulse="rrc", rrc_span=4, seed=5, level=-2,
                                       num_samples=6000, off_samples=(100, 400), delay_samples=(0, 50), repeats=3)])),
        ("shared floor", text([Segment.sum(bpsk(snr=10, sps=4, seed=3), tone(freq=0.05, level=-6),
                                           qpsk(snr=12, sps=2, seed=4), num_samples=5000, off_samples=500,
                                           repeats=2)])),
        ("background field and foreground", text([background_field()])),
        ("noise-only segment", text([Segment.sum(noise(level=-10, seed=7), num_samples=3000, off_samples=100),
                                     Segment(type="tone", freq=0.2, num_samples=2000)])),
        ("noise source of the scene", text([Segment.sum(tone(freq=0.1, level=-3, seed=1), noise(level=-20, seed=9),
                                                        num_samples=4000, delay_samples=300, repeats=2)])),
        ("gap_noise off", text([Segment(type="bpsk", snr=6, sps=2, seed=8, num_samples=3000, delay_samples=300,
                                        off_samples=200, gap_noise="off", repeats=2),
                                Segment.sum(bpsk(snr=6, sps=2, seed=9), tone(freq=0.1), num_samples=3000,
                                            delay_samples=(10, 90), off_samples=200, gap_noise="off")])),
        ("ranged gaps, high below low", text([Segment(type="qpsk", snr=15, sps=4, seed=6, num_samples=2000,
                                                      delay_samples=(50, 10), off_samples=(0, 400), repeats=4)])),
        ("lone background source", text([Segment(type="tone", freq=0.05, level=-4, background=True,
                                                 num_samples=5000, off_samples=50)])),
        ("chirp and symbols", text([Segment(type="chirp", freq=-0.1, f_end=0.1, level=-1, num_samples=3000),
                                    Segment(type="symbols", symbols=np.exp(2j * np.pi * np.arange(8) / 8), sps=2,
                                            snr=20, seed=4, num_samples=2500, off_samples=100)])),
        ("bits with its own frame", text([Segment.sum(framed_bits(), num_samples=5000, off_samples=300,
                                                      repeats=2)])),
        ("dsss burst with its own frame", text([Segment.sum(framed_burst(), off_samples=40, repeats=3)])),
        ("framed bits, continuous dsss, two segments",
         text([Segment(type="bits", bits="1101001", modulation="qpsk", sps=2, snr=20, seed=2, fs=64e3,
                       num_samples=1000),
               Segment(type="dsss", data_code="1101", bits="01", symbol_rate=1e3, sps=2, seed=11, snr=3, fs=64e3,
                       num_samples=700)])),
        ("continuous dsss, the reference of a shared floor", text([continuous_dsss_floor()])),
        ("lone noisy source marked background", text([lone_noisy_background()])),
    ]


def parse_blob(b):
    """(text, [cache arrays]) of a PLN0 blob; every field checked against
    the layout."""
    magic, version, one, zero, tag, L = struct.unpack_from("<4sHBBQQ", b, 0)
    assert (magic, version, one, zero, tag) == (b"PLN0", 1, 1, 0, TAG)
    spec = b[24:24 + L].decode()
    (E,) = struct.unpack_from("<Q", b, 24 + L)
    at, caches = 32 + L, []
    for _ in range(E):
        (n,) = struct.unpack_from("<Q", b, at)
        caches.append(np.frombuffer(b, np.complex64, n, at + 8).copy())
        at += 8 + 8 * n
    assert at == len(b)
    return spec, caches


def make_blob(spec, caches, tag=TAG):
    """A PLN0 blob of the text and the cache arrays, as save() lays it out."""
    t = spec.encode()
    out = [struct.pack("<4sHBBQQ", b"PLN0", 1, 1, 0, tag, len(t)), t, struct.pack("<Q", len(caches))]
    for c in caches:
        c = np.ascontiguousarray(c, np.complex64)
        out += [struct.pack("<Q", c.size), c.tobytes()]
    return b"".join(out)
