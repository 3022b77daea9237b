"""Sources through their Doppler channels in the composer: the closed forms
of a moving emitter (carrier phase advance, tone frequency scaling, Doppler
rate), bursts that fill exactly their on-times, the source's own noise
added after its channel (its power, its flatness, its samples), the stream
against a model of the renderer over the channel's test handle (per-instance
channels made afresh, persistent ones resting through the gaps and running
on across instances and passes), block-size independence, settings the
channel refuses or that once ended the process, the persistent slots, and
the allocations of execute."""

import hashlib
import json

import numpy as np
import pytest
from scipy import signal, stats

from _alloc_counter import counts_allocations, run_counted
from _signals import bit_view, until_empty
from zelkor import _tessel_compose_tests as ct
from zelkor import _tessel_tests as tt
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, tone

GOLDEN = 0x9E3779B9
FS = 1e6


def phase_steps(x):
    """Phase from each sample to the next (rad), in double."""
    x = x.astype(np.complex128)
    return np.angle(x[1:] * np.conj(x[:-1]))


# ---------------------------------------------------------------------------
# Closed forms
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
@pytest.mark.parametrize("doppler, carrier", [(10.0, 1e9), (-37.5, 2.2e9), (2000.0, 1e6)])
def test_a_dc_tone_turns_at_the_carrier_offset(lifetime, doppler, carrier):
    # A clean DC tone at d ppm on a carrier C: C*d*1e-6 Hz, so the phase
    # advances 2*pi*C*d*1e-6/fs per sample once the filter has filled, at
    # unit magnitude.
    x = Composer(type="tone", fs=FS, num_samples=20000, doppler=doppler, carrier_hz=carrier,
                 doppler_lifetime=lifetime).compose()[25:]
    np.testing.assert_allclose(phase_steps(x), 2 * np.pi * carrier * doppler * 1e-6 / FS, rtol=0, atol=2e-6)
    np.testing.assert_allclose(np.abs(x), 1.0, rtol=0, atol=2e-3)


@pytest.mark.parametrize("doppler", [50.0, -300.0, 1000.0])
def test_a_tone_comes_out_at_the_scaled_frequency(doppler):
    # Without a carrier the clock alone moves: a tone at f0 plays at
    # f0 * (1 + d*1e-6), and nothing is turned.
    f0 = 0.05 * FS
    x = Composer(type="tone", freq=f0, fs=FS, num_samples=100_000, doppler=doppler).compose()[40:]
    ph = np.unwrap(np.angle(x.astype(np.complex128)))
    mean = (ph[-1] - ph[0]) / (len(ph) - 1)
    assert abs(mean - 2 * np.pi * f0 / FS * (1 + doppler * 1e-6)) < 1e-6


@pytest.mark.parametrize("d, r", [(10.0, 1000.0), (-20.0, -400.0)])
def test_doppler_rate_moves_the_carrier_offset_along_the_stream(d, r):
    # Offset C*1e-6*(d + r*t) Hz: from sample k to k + 1 the phase grows by
    # 2*pi*C*1e-6*(d + r*(k + 1/2)/fs)/fs.
    carrier = 1e9
    x = Composer(type="tone", fs=FS, num_samples=200_000, doppler=d, doppler_rate=r, carrier_hz=carrier).compose()
    k = np.arange(25, len(x) - 1)
    want = 2 * np.pi * carrier * 1e-6 * (d + r * (k + 0.5) / FS) / FS
    got = np.diff(np.unwrap(np.angle(x[25:].astype(np.complex128))))
    np.testing.assert_allclose(got, want, rtol=0, atol=5e-6)
    assert abs(want[-1] - want[0]) > 0.2 * abs(want[0])  # the offset really moved


@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
@pytest.mark.parametrize("doppler, rate", [(30.0, 0.0), (-30.0, 0.0), (300.0, -2e4), (-3000.0, 5e4)])
@pytest.mark.parametrize("delay, on", [(700, 1000), (5, 6000), (0, 300)])
def test_a_burst_through_a_channel_fills_exactly_its_on_time(lifetime, doppler, rate, delay, on):
    # The filter's delay is compensated: every instance's signal starts at
    # the first sample of its on-time (no zero first, no lag) and stops at
    # its last (nothing spills into the gap), at full amplitude from end to
    # end, however short the phases are; the draws and the annotations put
    # the on-time there too.
    c = Composer(type="tone", freq=2e4, fs=FS, delay_samples=delay, num_samples=on, off_samples=3000, repeats=2,
                 doppler=doppler, doppler_rate=rate, carrier_hz=1e9, doppler_lifetime=lifetime)
    rows = json.loads(c._draws_json())
    notes = json.loads(c.to_sigmf())["annotations"]
    x = c.compose()
    assert x.size == 2 * (delay + on + 3000)
    lit = np.flatnonzero(x)
    starts = [r["start"] + r["delay"] for r in rows]
    assert starts == [a["core:sample_start"] for a in notes] == [delay, 2 * delay + on + 3000]
    assert lit.tolist() == [k for s in starts for k in range(s, s + on)]
    for s0 in starts:
        assert np.all(np.abs(x[s0:s0 + on]) > 0.99)


# ---------------------------------------------------------------------------
# The source's own noise: after its channel
# ---------------------------------------------------------------------------

def floor_interval(n, power, p=1e-9):
    """Where the mean of |w|^2 over n samples of complex white Gaussian
    noise of that power lies but with probability p: 2 n mean / power is
    chi-square with 2 n degrees of freedom."""
    lo, hi = stats.chi2.ppf([p / 2, 1 - p / 2], 2 * n)
    return power * lo / (2 * n), power * hi / (2 * n)


def band_ratio(w):
    """Welch PSD of w (1024-sample Hann segments, two-sided): the mean over
    the outer tenth of the band (|f| > 0.45 fs) over the mean within
    |f| < 0.1 fs, 1 for white noise."""
    f, p = signal.welch(w, fs=1.0, nperseg=1024, return_onesided=False, detrend=False)
    return np.mean(p[np.abs(f) > 0.45]) / np.mean(p[np.abs(f) < 0.1])


@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
@pytest.mark.parametrize("doppler, rate", [(1e-6, 0.0), (1.0, 0.0), (3.0, 0.0), (-40.0, 0.0), (500.0, 2e4)])
def test_a_doppler_sources_own_noise_is_the_asked_floor(doppler, rate, lifetime):
    # A tone at SNR 0 (its noise at power 1) through a Doppler channel: in
    # its delay and in its on-time the noise is the asked floor (its power
    # within the chi-square interval of 1, its spectrum flat out to +-fs/2)
    # and, sample for sample, the noise the same source plays without
    # Doppler: the noise is added after the channel, never filtered or
    # turned by it.
    n = 1 << 17
    kw = dict(type="tone", freq=1e5, seed=3, fs=FS, delay_samples=n, num_samples=n, off_samples=100)
    dop = dict(doppler=doppler, doppler_rate=rate, carrier_hz=1e9, doppler_lifetime=lifetime)
    x = Composer(Segment(snr=0.0, **kw, **dop)).compose().astype(np.complex128)
    clean = Composer(Segment(**kw, **dop)).compose().astype(np.complex128)
    plain = Composer(Segment(snr=0.0, **kw)).compose().astype(np.complex128)
    plain_clean = Composer(Segment(**kw)).compose().astype(np.complex128)
    lo, hi = floor_interval(n, 1.0)
    gap, on = x[:n], x[n:2 * n] - clean[n:2 * n]
    for w in (gap, on):
        assert lo < np.mean(np.abs(w) ** 2) < hi
        assert 0.93 < band_ratio(w) < 1.07
    np.testing.assert_array_equal(gap, plain[:n])
    np.testing.assert_allclose(on, plain[n:2 * n] - plain_clean[n:2 * n], rtol=0, atol=1e-6)
    assert np.max(np.abs(clean[n:2 * n] - x[n:2 * n])) > 2  # there is noise in the on-time


# ---------------------------------------------------------------------------
# Scenes without Doppler
# ---------------------------------------------------------------------------

# (samples, the first 16 hex digits of the SHA-256 of their complex64 bytes),
# as the composer played them before the Doppler channel's delay was
# compensated and a Doppler source's noise moved after its channel: neither
# may change a sample of a source without Doppler.
UNCHANGED = {
    "tone-noisy-gaps": (lambda: Composer(Segment(type="tone", freq=1.2e5, snr=3, seed=5, fs=1e6, num_samples=3000,
                                                 off_samples=700, delay_samples=(100, 400), repeats=3)),
                        11743, "0bf55ae2331ab35d"),
    "bpsk-rrc-ranged": (lambda: Composer(Segment(type="bpsk", sps=8, pulse="rrc", rrc_span=4, snr=(4, 9),
                                                 freq=(-2e4, 2e4), level=-3, seed=11, fs=1e6,
                                                 num_samples=(1500, 2500), off_samples=300, repeats=4)),
                        8792, "e59a090b43012987"),
    "qpsk-gaps-off-persist": (lambda: Composer(Segment(type="qpsk", sps=4, snr=6, seed=2, fs=2e6, num_samples=2048,
                                                       delay_samples=500, off_samples=100, gap_noise="off",
                                                       carrier_hz=2.2e9, doppler_lifetime="persist")),
                              2648, "4af9e22dc6f943c0"),
    "chirp-noise-pn": (lambda: Composer([
        Segment(type="chirp", freq=-3e4, f_end=3e4, snr=20, fs=1e6, num_samples=4000, off_samples=50),
        Segment(type="noise", seed=9, fs=1e6, num_samples=1000, delay_samples=33),
        Segment(type="pn", pn_length=7, sps=3, snr=10, seed=4, fs=1e6, num_samples=1200, repeats=2)]),
        7483, "8c5d6d8dff8ca9ca"),
    "shared-floor": (lambda: Composer(Segment.sum(bpsk(snr=10, sps=8, seed=1, freq=2e4),
                                                  tone(freq=-1e5, snr=20, seed=2, carrier_hz=1e9),
                                                  fs=1e6, num_samples=(3000, 5000), off_samples=2000, repeats=3)),
                     17959, "de5582c58390ef81"),
    "dsss-burst-framed": (lambda: Composer(Segment(type="dsss", acq_code="1011001", acq_reps=3, data_code="1101",
                                                   bits="10110011", crc="crc16", sps=2, snr=8, seed=7, fs=1e6,
                                                   off_samples=500, delay_samples=200, repeats=2)),
                          1868, "a686b5465aa18b36"),
    "repeat": (lambda: Composer(Segment(type="bpsk", sps=2, snr=5, seed=3, fs=1e6, num_samples=900,
                                        off_samples=100, repeats=2), repeat=True),
               60000, "b8f9f8ec5301ae21"),
}


def fingerprint(x):
    return x.size, hashlib.sha256(np.ascontiguousarray(x, np.complex64).tobytes()).hexdigest()[:16]


@pytest.mark.parametrize("name", UNCHANGED)
def test_scenes_without_doppler_play_the_samples_they_always_played(name):
    make, size, digest = UNCHANGED[name]
    assert fingerprint(make().execute(60000)) == (size, digest)


def test_segments_without_doppler_beside_one_with_it_are_unchanged():
    # Only the Doppler segment's samples move: those before and after it
    # are the ones played before.
    c = Composer([Segment(type="bpsk", sps=4, snr=7, seed=21, fs=1e6, num_samples=2500, off_samples=400, repeats=2),
                  Segment(type="qpsk", sps=4, snr=9, seed=22, fs=1e6, num_samples=3000, off_samples=500,
                          doppler=12.0, doppler_rate=50.0, carrier_hz=2e9, doppler_lifetime="persist"),
                  Segment(type="tone", freq=7e4, snr=5, seed=23, fs=1e6, num_samples=2000, delay_samples=300)])
    rows = json.loads(c._draws_json())
    x = c.compose()
    assert fingerprint(x[:rows[2]["start"]]) == (5800, "0924819b4c742ab0")
    assert fingerprint(x[rows[3]["start"]:]) == (2300, "e81a50b80ce77318")


# ---------------------------------------------------------------------------
# The stream against a model of the renderer
# ---------------------------------------------------------------------------

class Feed:
    """A source's channel fed as the renderer feeds it during an on-time, one
    input at a time: the on-time's outputs come from the fewest inputs that
    reach them; the outputs of the last input beyond them are left over and
    dropped when the channel rests."""

    def __init__(self, channel):
        self.ch, self.left = channel, np.zeros(0, np.complex64)
        self.buf = np.empty(1 << 20, np.complex64)

    def take(self, n, inputs):
        got, have = [], 0
        while have < n:
            w = self.ch.process(inputs(1), self.buf)
            got.append(self.buf[:w].copy())
            have += w
        y = np.concatenate(got) if got else np.zeros(0, np.complex64)
        self.left = y[n:]
        return y[:n]


class Stream:
    """Successive pieces of one array."""

    def __init__(self, x):
        self.x, self.at = x, 0

    def __call__(self, k):
        self.at += k
        return self.x[self.at - k:self.at]


def zeros(k):
    return np.zeros(k, np.complex64)


def own_noise(kind, snr, seed, n):
    """The noise stream of a source's synth engine: its noise source alone."""
    kinds = ["tone", "noise"]
    return tt.Synth(kinds.index(kind), FS, 0.0, snr, 0, seed, 8, 7, 0, 0, 0.0).noise_steps(n)


def model_scene(kw, lifetime, rows, passes):
    """The stream of a one-source segment: during each on-time the clean
    signal through the channel with the source's own noise added after it;
    in the gaps the noise alone (or zeros with gap_noise off, the noise
    stream then standing still) while the channel rests, its clocks moving
    on; a noise source plays its noise throughout, its channel resting.  A
    persistent channel lives on across instances, a per-instance one is made
    for each; rows give the draws of each instance (the first pass's repeat
    in later ones when the values are fixed)."""
    fs, carrier = kw["fs"], kw.get("carrier_hz", 0.0)
    delay, on, off = kw.get("delay_samples", 0), kw["num_samples"], kw.get("off_samples", 0)
    gaps = kw.get("gap_noise", "auto") == "auto"
    src = {k: v for k, v in kw.items() if k not in ("num_samples", "off_samples", "delay_samples", "gap_noise",
                                                    "repeats", "doppler", "doppler_rate", "doppler_lifetime")}
    kind, snr = src["type"], src.get("snr", 100.0)
    clean = {k: v for k, v in src.items() if k != "snr"}
    shared = None
    out = []
    for _ in range(passes):
        for i, row in enumerate(rows):
            if lifetime == "persist":
                shared = shared or ct.DopplerChannel(fs, carrier, row["doppler"], row["doppler_rate"])
                ch = shared
            else:
                ch = ct.DopplerChannel(fs, carrier, row["doppler"], row["doppler_rate"])
            seed = src.get("seed", 0) ^ (i * GOLDEN & 0xFFFFFFFF)
            w = Stream(own_noise(kind, snr, seed, delay + on + off) if kind == "noise" or snr < 100
                       else zeros(delay + on + off))
            ch.skip(delay)
            out.append(w(delay) if gaps else zeros(delay))
            if kind == "noise":
                ch.skip(on)
                out.append(w(on))
            else:
                feed = Feed(ch)
                y = feed.take(on, Stream(Synth(**dict(clean, seed=seed)).steps(2 * on + 64)))
                out.append(y + w(on))
                ch.pause(len(feed.left))
            ch.skip(off)
            out.append(w(off) if gaps else zeros(off))
    return np.concatenate(out)


SCENES = [
    dict(type="tone", freq=3e4, fs=FS, delay_samples=700, num_samples=3000, off_samples=900, repeats=3,
         doppler=(20.0, 60.0), doppler_rate=500.0, carrier_hz=1e9),
    dict(type="tone", freq=-1e4, fs=FS, delay_samples=33, num_samples=5000, off_samples=4100, repeats=2,
         doppler=-45.0, doppler_rate=-3000.0, carrier_hz=2e9, gap_noise="off"),
    dict(type="noise", seed=11, fs=FS, delay_samples=1500, num_samples=2500, off_samples=6000, repeats=3,
         doppler=-15.0, carrier_hz=1.5e9),
    dict(type="tone", freq=1e3, fs=FS, num_samples=2000, repeats=2, doppler=-999000.0, carrier_hz=1e6),
    dict(type="tone", freq=2.5e5, snr=3.0, seed=5, fs=FS, delay_samples=400, num_samples=2500, off_samples=7,
         repeats=3, doppler=(-80.0, 80.0), doppler_rate=-2e4, carrier_hz=2.2e9),
    dict(type="tone", freq=-4e4, snr=-2.0, seed=6, fs=FS, delay_samples=9, num_samples=1200, off_samples=300,
         repeats=2, doppler=25.0, carrier_hz=1e9, gap_noise="off"),
]


@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
@pytest.mark.parametrize("kw", SCENES, ids=["ranged-rate", "gaps-off", "noise", "thousand-per-input", "noisy",
                                            "noisy-gaps-off"])
def test_the_stream_is_the_renderers_model(kw, lifetime):
    # Per instance: a channel made afresh from each instance's draws.
    # Persist: the first instance's channel runs on through every later
    # instance and pass, whatever they draw, resting through the gaps.
    c = Composer(Segment(doppler_lifetime=lifetime, **kw), repeat=True)
    rows = json.loads(c._draws_json())
    n = sum(r["delay"] + r["on"] + r["off"] for r in rows)
    passes = 1 if "doppler" in kw and isinstance(kw["doppler"], tuple) and lifetime == "per_instance" else 2
    got = c.execute(passes * n)
    want = model_scene(kw, lifetime, rows, passes)
    assert bit_view(got).tolist() == bit_view(want).tolist()


@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
def test_a_persistent_emitter_runs_on_across_instances_and_passes(lifetime):
    # Back-to-back instances of a DC tone with doppler drawn from (10, 20):
    # a persistent emitter keeps the first draw (row 0) and its carrier
    # phase, so every sample of every pass, from the very first, stands on
    # one phase line from the scene's start; per instance, each instance
    # turns at its own draw and starts again from phase 0, at full
    # amplitude from its first sample (no zero, no filter filling).
    N, carrier = 3000, 1e9
    c = Composer(type="tone", fs=FS, num_samples=N, repeats=3, doppler=(10.0, 20.0), carrier_hz=carrier,
                 doppler_lifetime=lifetime, repeat=True)
    rows = json.loads(c._draws_json())
    assert len({r["doppler"] for r in rows}) == 3
    x = c.execute(2 * 3 * N).astype(np.complex128)
    np.testing.assert_allclose(np.abs(x), 1.0, rtol=0, atol=2e-3)
    if lifetime == "persist":
        s = np.arange(x.size)
        line = 2 * np.pi * carrier * rows[0]["doppler"] * 1e-6 * s / FS
        np.testing.assert_allclose(np.angle(x * np.exp(-1j * line)), 0.0, rtol=0, atol=1e-5)
    else:
        for i, r in enumerate(rows):
            y = x[i * N:(i + 1) * N]
            assert abs(y[0] - 1) < 1e-6
            k = np.arange(N)
            line = 2 * np.pi * carrier * r["doppler"] * 1e-6 * k / FS
            np.testing.assert_allclose(np.angle(y * np.exp(-1j * line)), 0.0, rtol=0, atol=1e-5)


def test_persistent_slots_count_the_resolved_sources():
    # One slot per source after the floors are shared (each two-source
    # segment gains a noise source), filled at the first instance its
    # persist source draws a Doppler for and kept through later instances
    # and passes; per-instance sources never fill theirs.
    def seg(d, n):
        return Segment.sum(bpsk(snr=10, sps=4, seed=1), tone(doppler=d, carrier_hz=1e9, doppler_lifetime="persist"),
                           fs=FS, num_samples=n, repeats=2)
    segs = [seg(10.0, 2000), Segment(type="qpsk", sps=2, num_samples=1024, doppler=-7.0), seg(-25.0, 1500)]
    assert ct.engine_channels(ct.engine([segs[1]])) == (None, [])
    e = ct.engine(segs, 1)
    first, slots = ct.engine_channels(e)
    assert first == [0, 3, 4] and len(slots) == 7
    assert [i for i, s in enumerate(slots) if s] == [1]  # the first instance has started
    out = np.empty(2 * 2000 + 1024 + 2 * 1500, np.complex64)
    assert ct.engine_execute_into(e, out) == out.size  # one pass
    _, slots = ct.engine_channels(e)
    assert [i for i, s in enumerate(slots) if s] == [1, 5]
    assert (slots[1]["doppler"], slots[1]["carrier_hz"], slots[1]["fs"]) == (10.0, 1e9, FS)
    assert slots[1]["produced"] == 4000  # every output played, none made ahead kept
    assert slots[5]["doppler"] == -25.0 and slots[5]["produced"] == 3000  # the outputs made ahead dropped
    assert ct.engine_execute_into(e, np.empty(2000, np.complex64)) == 2000  # pass 1 goes on with them
    _, again = ct.engine_channels(e)
    assert again[1]["produced"] == 6000 and again[5] == slots[5]


# ---------------------------------------------------------------------------
# Blocks
# ---------------------------------------------------------------------------

def doppler_scene():
    return [Segment.sum(bpsk(snr=10, sps=4, seed=2, doppler=(-30, 30), carrier_hz=2e9),
                        tone(freq=3e3, snr=15, seed=8, doppler=40, doppler_rate=(-500, 500), carrier_hz=1e9,
                             doppler_lifetime="persist"),
                        fs=FS, num_samples=(900, 1400), off_samples=(100, 300), delay_samples=(0, 200), repeats=3),
            Segment(type="qpsk", sps=2, snr=8, seed=9, num_samples=777, off_samples=50, doppler=-700.0,
                    carrier_hz=1e8, doppler_lifetime="persist"),
            Segment(type="noise", seed=4, num_samples=600, delay_samples=4500, doppler=5.0)]


@pytest.mark.parametrize("block", [1, 10, 37, 4099])
def test_any_blocks_give_the_same_stream(block):
    full = Composer(doppler_scene()).compose()
    assert full.size > 4096
    assert bit_view(until_empty(Composer(doppler_scene()), block)).tolist() == bit_view(full).tolist()


# ---------------------------------------------------------------------------
# Settings the channel refuses, and settings that once ended the process
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kw", [dict(doppler=-1e6), dict(doppler=-2e6, doppler_rate=5.0), dict(doppler=float("nan")),
                                dict(doppler=-1e6, doppler_lifetime="persist")])
def test_a_channel_that_cannot_be_made_refuses_the_scene(kw):
    # Such a source once played every instance as a gap of off + delay
    # zeros, its on-time dropped, and a scene of it played nothing: now
    # the composer that would play it is not made.
    with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
        Composer(Segment(type="bpsk", snr=10, sps=4, num_samples=1000, off_samples=300, delay_samples=200,
                         repeats=2, **kw))
    # Beside a source it can render too.
    with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
        Composer(Segment.sum(tone(), bpsk(sps=4, **kw), num_samples=1000, off_samples=300))


def test_a_persistent_channel_keeps_its_first_draw():
    # A range whose low end stops the clock (-1.6e6 ppm) is refused with the
    # scene.  Within the clock's range, the first instance fills the slot
    # and every later instance turns at that draw, whatever it draws.
    carrier, N, off = 2e4, 4000, 10
    kw = dict(type="tone", fs=FS, num_samples=N, off_samples=off, repeats=8, carrier_hz=carrier,
              doppler_lifetime="persist", seed=1)
    with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
        Composer(doppler=(-1.6e6, 0.6e6), **kw)
    c = Composer(doppler=(-0.6e6, 0.6e6), **kw)
    d = [r["doppler"] for r in json.loads(c._draws_json())]
    assert len(set(d)) == 8 and min(d) < 0 < max(d)
    x = c.compose()
    assert x.size == 8 * (N + off)
    for i in range(8):
        y = x[i * (N + off):][25:N]
        step = np.angle(np.mean(y[1:] * np.conj(y[:-1])))
        assert step == pytest.approx(2 * np.pi * carrier * d[0] * 1e-6 / FS, rel=1e-4)


@pytest.mark.parametrize("make, size, lit", [
    # A scene file's defaults (fs 1): the clock passes 0 at 50000 s.
    ("""Composer.from_json('{"segments": [{"type": "bpsk", "doppler_rate": -20, "num_samples": 3000}]}')""",
     3000, True),
    ("Composer(Segment(type='bpsk', snr=10, sps=4, doppler_rate=-20.0))", 1024, True),
    # f = 1e-6: 10^6 outputs per input, the first input's from the first output on.
    ("""Composer.from_json('{"segments": [{"type": "tone", "doppler": -999999, "num_samples": 3000}]}')""",
     3000, True),
    # A persistent clock of 1e-3 falling by 50 ppm/s: 4e-4 at the end of its
    # 12 s, below 0 within the 65.5 s of the next 65536 inputs.
    ("Composer(Segment(type='tone', fs=1e3, doppler=-999000.0, doppler_rate=-50.0, num_samples=3000, "
     "doppler_lifetime='persist', repeats=4))", 12000, True),
], ids=["json-rate-through-zero", "rate-through-zero", "json-clock-of-1e-6", "persist-near-zero"])
def test_a_clock_near_or_past_zero_renders_within_bounded_buffers(isolated, make, size, lit):
    # Each of these once sized the renderer's buffer at 65536 * 10^6 + 2
    # samples (524 GB) and ended the process when it could not be had.
    r = isolated(f"""
        import numpy as np
        from zelkor.tessel_compose import Composer, Segment
        x = {make}.compose()
        assert x.size == {size}, x.size
        assert np.all(np.isfinite(x.view(np.float32))) and bool(np.any(x)) == {lit}
        print("ok")
    """)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "ok"


@pytest.mark.no_sanitizer
def test_a_buffer_the_machine_cannot_hold_refuses_the_renderer(isolated):
    # Under a data limit a few megabytes above what the process holds, a
    # clock of 1e-3 (a 2^20-sample buffer, 8 MB) cannot have its buffer:
    # the instance plays as a gap, and the process goes on.  A plain clock
    # (a 65538-sample buffer) still renders.
    r = isolated("""
        import resource
        import numpy as np
        from zelkor.tessel_compose import Composer
        def run(d):
            return Composer(type="tone", num_samples=1000, off_samples=500, delay_samples=7, doppler=d,
                            carrier_hz=1e6).compose()
        run(10.0), run(-999000.0)                     # everything loaded once
        with open("/proc/self/statm") as f:
            held = int(f.read().split()[5]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_DATA, (held + (10 << 20), resource.RLIM_INFINITY))
        for d in (10.0, -999000.0, 10.0):
            x = run(d)
            print(x.size, np.count_nonzero(x) > 900)
    """)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split("\n")[:3] == ["1507 True", "507 False", "1507 True"]


# ---------------------------------------------------------------------------
# Lifetime of the persistent channels, allocations
# ---------------------------------------------------------------------------

def test_closing_frees_the_persistent_channels(isolated):
    # Each composer fills one persistent slot (a channel holds its own copy
    # of the 311 KB bank): composers made and closed by the hundred keep
    # the process's memory flat.
    r = isolated("""
        from zelkor.tessel_compose import Composer
        def rss():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        def many():
            for _ in range(200):
                with Composer(type="tone", num_samples=50, doppler=5.0, carrier_hz=1e9,
                              doppler_lifetime="persist") as c:
                    c.execute(10)
        many()
        before = rss()
        many()
        print(rss() - before < (16 << 20))
    """)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "True"


@counts_allocations
def test_execute_allocates_nothing_within_an_instance(isolated):
    r = run_counted(isolated, """
        import numpy as np
        from zelkor import _tessel_compose_tests as tt
        from zelkor.tessel_compose import Segment, bpsk, tone
        scenes = [
            [Segment(type="bpsk", sps=8, snr=10, num_samples=10**6, doppler=100.0, doppler_rate=1.0,
                     carrier_hz=2e9)],
            [Segment.sum(bpsk(sps=8, snr=10, seed=1, doppler=-50.0, carrier_hz=1e9),
                         tone(freq=1e3, snr=20, doppler=30.0, doppler_lifetime="persist"), fs=1e6,
                         num_samples=10**6)],
            [Segment(type="bpsk", sps=8, snr=10, delay_samples=10**6, doppler=5.0)],            # gap noise
            [Segment(type="tone", doppler=-999000.0, num_samples=10**6, doppler_lifetime="persist")],
        ]
        out = np.empty(10000, np.complex64)
        counts = []
        for s in scenes:
            e = tt.engine(s)
            tt.engine_execute_into(e, out)
            counts.append(count(lambda: tt.engine_execute_into(e, out), reps=5))
        e = tt.engine([Segment(type="bpsk", sps=8, num_samples=100, doppler=5.0, repeats=10**6)])
        tt.engine_execute_into(e, out)
        print(count(lambda: tt.engine_execute_into(e, out)) > 0, *counts)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "0", "0", "0", "0"]
