"""Sources through their Doppler channels in the composer: the closed forms
of a moving emitter (carrier phase advance, tone frequency scaling, Doppler
rate), bursts that keep to their on-times, the stream against a model of
the renderer over the channel's test handle (per-instance channels made
afresh, persistent ones running on across instances and passes), block-size
independence, settings the channel refuses or that once ended the process,
the persistent slots, and the allocations of execute."""

import json

import numpy as np
import pytest

from _alloc_counter import counts_allocations, run_counted
from zelkor import _tessel_compose_tests as ct
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, tone

GOLDEN = 0x9E3779B9
FS = 1e6


def bits(x):
    return np.ascontiguousarray(x, np.complex64).view(np.uint32)


def phase_steps(x):
    """Phase from each sample to the next (rad), in double."""
    x = x.astype(np.complex128)
    return np.angle(x[1:] * np.conj(x[:-1]))


def until_empty(c, block):
    parts = []
    while (b := c.execute(block)).size:
        parts.append(b)
    return np.concatenate(parts)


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


@pytest.mark.parametrize("doppler", [30.0, -30.0])
@pytest.mark.parametrize("delay, on", [(700, 1000), (5, 6000), (0, 300)])
def test_a_burst_through_a_channel_keeps_to_its_on_time(doppler, delay, on):
    # The delay gap is fed the source's noise alone (none: it is clean) and
    # the on-time its full output: the burst starts at its on-time (an
    # output or two later: those due before the first input of the on-time
    # enters come from the gap) and ends
    # within the filter's length after it, however short the phases are.
    x = Composer(type="tone", freq=2e4, fs=FS, delay_samples=delay, num_samples=on, off_samples=3000,
                 doppler=doppler, carrier_hz=1e9).compose()
    assert x.size == delay + on + 3000
    lit = np.flatnonzero(x)
    assert lit[0] in (delay + 1, delay + 2) and delay + on + 10 < lit[-1] < delay + on + 20
    assert np.all(np.abs(x[delay + 20:delay + on]) > 0.99)


# ---------------------------------------------------------------------------
# The stream against a model of the renderer
# ---------------------------------------------------------------------------

class Feed:
    """A source's channel fed as the renderer feeds it, one input at a time:
    each phase's outputs come from the fewest inputs of that phase that
    reach them, and the outputs of its last input beyond the phase run on
    into the next one."""

    def __init__(self, channel):
        self.ch, self.left = channel, np.zeros(0, np.complex64)
        self.buf = np.empty(1 << 20, np.complex64)

    def take(self, n, inputs):
        got, have = [self.left], len(self.left)
        while have < n:
            w = self.ch.process(inputs(1), self.buf)
            got.append(self.buf[:w].copy())
            have += w
        y = np.concatenate(got)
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


def model_scene(kw, lifetime, rows, passes):
    """The stream of a one-source segment: clean sources feed zeros to the
    channel in the gaps, noise sources their noise throughout; a persistent
    channel lives on, a per-instance one is made for each instance; rows
    give the draws of each instance (the first pass's repeat in later ones
    when the values are fixed)."""
    fs, carrier = kw["fs"], kw.get("carrier_hz", 0.0)
    delay, on, off = kw.get("delay_samples", 0), kw["num_samples"], kw.get("off_samples", 0)
    gaps = kw.get("gap_noise", "auto") == "auto"
    src = {k: v for k, v in kw.items() if k not in ("num_samples", "off_samples", "delay_samples", "gap_noise",
                                                    "repeats", "doppler", "doppler_rate", "doppler_lifetime")}
    shared = None
    out = []
    for _ in range(passes):
        for i, row in enumerate(rows):
            if lifetime == "persist":
                shared = shared or ct.DopplerChannel(fs, carrier, row["doppler"], row["doppler_rate"])
                feed = Feed(shared)
            else:
                feed = Feed(ct.DopplerChannel(fs, carrier, row["doppler"], row["doppler_rate"]))
            synth = Stream(Synth(**dict(src, seed=src.get("seed", 0) ^ (i * GOLDEN & 0xFFFFFFFF))).steps(
                2 * (delay + on + off) + 64))
            quiet = synth if src["type"] == "noise" else zeros
            for n, inputs, fed in ((delay, quiet, gaps), (on, synth, True), (off, quiet, gaps)):
                out.append(feed.take(n, inputs) if fed else zeros(n))
    return np.concatenate(out)


SCENES = [
    dict(type="tone", freq=3e4, fs=FS, delay_samples=700, num_samples=3000, off_samples=900, repeats=3,
         doppler=(20.0, 60.0), doppler_rate=500.0, carrier_hz=1e9),
    dict(type="tone", freq=-1e4, fs=FS, delay_samples=33, num_samples=5000, off_samples=4100, repeats=2,
         doppler=-45.0, doppler_rate=-3000.0, carrier_hz=2e9, gap_noise="off"),
    dict(type="noise", seed=11, fs=FS, delay_samples=1500, num_samples=2500, off_samples=6000, repeats=3,
         doppler=-15.0, carrier_hz=1.5e9),
    dict(type="tone", freq=1e3, fs=FS, num_samples=2000, repeats=2, doppler=-999000.0, carrier_hz=1e6),
]


@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
@pytest.mark.parametrize("kw", SCENES, ids=["ranged-rate", "gaps-off", "noise", "thousand-per-input"])
def test_the_stream_is_the_renderers_model(kw, lifetime):
    # Per instance: a channel made afresh from each instance's draws.
    # Persist: the first instance's channel runs on through every later
    # instance and pass, whatever they draw.
    c = Composer(Segment(doppler_lifetime=lifetime, **kw), repeat=True)
    rows = json.loads(c._draws_json())
    n = sum(r["delay"] + r["on"] + r["off"] for r in rows)
    passes = 1 if "doppler" in kw and isinstance(kw["doppler"], tuple) and lifetime == "per_instance" else 2
    got = c.execute(passes * n)
    want = model_scene(kw, lifetime, rows, passes)
    assert bits(got).tolist() == bits(want).tolist()


@pytest.mark.parametrize("lifetime", ["per_instance", "persist"])
def test_a_persistent_emitter_runs_on_across_instances_and_passes(lifetime):
    # Back-to-back instances of a DC tone with doppler drawn from (10, 20):
    # a persistent emitter keeps the first draw (row 0) and its carrier
    # phase, so every sample of every pass stands on one phase line from the
    # scene's start; per instance, each instance turns at its own draw and
    # starts again from phase 0 through an empty filter.
    N, carrier = 3000, 1e9
    c = Composer(type="tone", fs=FS, num_samples=N, repeats=3, doppler=(10.0, 20.0), carrier_hz=carrier,
                 doppler_lifetime=lifetime, repeat=True)
    rows = json.loads(c._draws_json())
    assert len({r["doppler"] for r in rows}) == 3
    x = c.execute(2 * 3 * N).astype(np.complex128)
    if lifetime == "persist":
        s = np.arange(25, x.size)
        line = 2 * np.pi * carrier * rows[0]["doppler"] * 1e-6 * s / FS
        np.testing.assert_allclose(np.angle(x[25:] * np.exp(-1j * line)), 0.0, rtol=0, atol=1e-5)
        np.testing.assert_allclose(np.abs(x[25:]), 1.0, rtol=0, atol=2e-3)
    else:
        for i, r in enumerate(rows):
            y = x[i * N:(i + 1) * N]
            assert y[0] == 0
            k = np.arange(25, N)
            line = 2 * np.pi * carrier * r["doppler"] * 1e-6 * k / FS
            np.testing.assert_allclose(np.angle(y[25:] * np.exp(-1j * line)), 0.0, rtol=0, atol=1e-5)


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
    assert slots[1]["produced"] == 4000  # a faster clock: no output ever waits in a renderer
    assert slots[5]["doppler"] == -25.0 and 3000 <= slots[5]["produced"] <= 3002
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
    assert bits(until_empty(Composer(doppler_scene()), block)).tolist() == bits(full).tolist()


# ---------------------------------------------------------------------------
# Settings the channel refuses, and settings that once ended the process
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kw", [dict(doppler=-1e6), dict(doppler=-2e6, doppler_rate=5.0), dict(doppler=float("nan")),
                                dict(doppler=-1e6, doppler_lifetime="persist")])
def test_a_refused_channel_plays_its_instance_as_a_gap(kw):
    # Off + delay zeros, the on-time dropped, gap noise or not; a
    # persistent slot that cannot be filled refuses every instance.
    c = Composer(Segment(type="bpsk", snr=10, sps=4, num_samples=1000, off_samples=300, delay_samples=200,
                         repeats=2, **kw))
    x = c.compose()
    assert x.size == 1000 and not np.any(x)
    # Beside a source it can render, the whole instance is a gap.
    x = Composer(Segment.sum(tone(), bpsk(sps=4, **kw), num_samples=1000, off_samples=300)).compose()
    assert x.size == 300 and not np.any(x)


def test_a_persistent_slot_waits_for_the_first_draw_the_channel_takes():
    # Draws below -10^6 ppm are refused: such an instance plays as a gap
    # while the slot is empty.  The first draw the channel takes fills it,
    # and from then on every instance turns at that draw, refusable draws
    # included (they no longer make a channel).
    carrier, N, off = 2e4, 4000, 10
    c = Composer(type="tone", fs=FS, num_samples=N, off_samples=off, repeats=8, doppler=(-1.6e6, 0.6e6),
                 carrier_hz=carrier, doppler_lifetime="persist", seed=1)
    d = [r["doppler"] for r in json.loads(c._draws_json())]
    filled = next(i for i, v in enumerate(d) if v > -1e6)
    assert filled > 0 and any(v <= -1e6 for v in d[filled:]) and len(set(d)) == 8
    x = c.compose()
    assert x.size == filled * off + (8 - filled) * (N + off) and not np.any(x[:filled * off])
    for i in range(8 - filled):
        y = x[filled * off + i * (N + off):][25:N]
        step = np.angle(np.mean(y[1:] * np.conj(y[:-1])))
        assert step == pytest.approx(2 * np.pi * carrier * d[filled] * 1e-6 / FS, rel=1e-4)


@pytest.mark.parametrize("make, size, lit", [
    # A scene file's defaults (fs 1): the clock passes 0 at 50000 s.
    ("""Composer.from_json('{"segments": [{"type": "bpsk", "doppler_rate": -20, "num_samples": 3000}]}')""",
     3000, True),
    ("Composer(Segment(type='bpsk', snr=10, sps=4, doppler_rate=-20.0))", 1024, True),
    # f = 1e-6: 10^6 outputs per input, all due before the first input is in.
    ("""Composer.from_json('{"segments": [{"type": "tone", "doppler": -999999, "num_samples": 3000}]}')""",
     3000, False),
    ("Composer(Segment(type='tone', fs=1e3, doppler=-999000.0, doppler_rate=-5e4, num_samples=3000, "
     "doppler_lifetime='persist', repeats=4))", 12000, True),
], ids=["json-rate-through-zero", "rate-through-zero", "json-clock-of-1e-6", "persist-through-zero"])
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
