"""The composer engine and its Python types: exact lengths and on-times
against the draws list, the mix against a float32 NumPy model of the
sources' own streams, the shared noise floor, the per-instance and per-pass
noise, block-size independence, the scenes that would never end, the pass
counter's wrap, the allocation-free execute, and the Composer and
ComposerStream surfaces (messages, closed objects, conversions that close or
re-initialise the composer)."""

import json
import math

import numpy as np
import pytest

from _alloc_counter import counts_allocations, run_counted
from _hostile import Hostile
from _signals import bit_view, level_gain, until_empty
from zelkor import _tessel_compose_tests as tt
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, noise, qpsk, tone

GOLDEN = 0x9E3779B9
LOG4 = 10 * math.log10(4)


def solo(type, n, fs=1e6, **kw):
    """n samples of one source standing alone: its own steps."""
    return Synth(type, fs=fs, **kw).steps(n)


class Flag:
    """A truth value whose test first runs ``hit``."""

    def __init__(self, hit, value=True):
        self.hit, self.value = hit, value

    def __bool__(self):
        self.hit()
        return self.value


# ---------------------------------------------------------------------------
# Lengths, on-times and gaps
# ---------------------------------------------------------------------------

def test_a_finite_scene_plays_exactly_its_length():
    c = Composer(type="tone", num_samples=1000, off_samples=500, repeats=2)
    x = c.execute(10**4)
    assert x.dtype == np.complex64 and x.size == 3000
    assert c.execute(10**4).size == 0 and c.execute(1).size == 0
    assert Composer(type="tone", num_samples=1000, off_samples=500, repeats=2).compose().size == 3000


def test_on_times_sit_where_the_draws_say_and_gaps_are_zeros():
    segs = [Segment.sum(bpsk(snr=10, sps=4, seed=2), tone(freq=3e3, snr=15, seed=8), fs=1e6,
                        num_samples=(300, 900), off_samples=(1, 400), delay_samples=(0, 250), repeats=4,
                        gap_noise="off"),
            Segment(type="qpsk", sps=2, snr=5, seed=9, num_samples=(10, 20), delay_samples=33, off_samples=(0, 5),
                    repeats=3, gap_noise="off")]
    c = Composer(segs)
    rows = json.loads(c._draws_json())
    x = c.compose()
    end = 0
    for r in rows:
        s, d, on, off = r["start"], r["delay"], r["on"], r["off"]
        assert not np.any(x[s:s + d]) and not np.any(x[s + d + on:s + d + on + off])
        assert np.all(x[s + d:s + d + on] != 0)  # noisy: no exact zero
        end = s + d + on + off
    assert x.size == end


def test_a_dsss_burst_segment_plays_one_whole_burst():
    # 7 chips x 2 of preamble, then 20 frame bits (4 payload + CRC-16) over 5 chips: 114 chips, 3 samples each.
    burst = dict(type="dsss", acq_code="1011001", acq_reps=2, data_code="10110", bits="1011", sps=3)
    c = Composer(Segment(num_samples=(5, 9), **burst))
    assert c.segments[0].num_samples == 114 * 3
    assert bit_view(c.compose()).tolist() == bit_view(solo(n=342, **burst)).tolist()
    # Beside another source the segment keeps its own on-time.
    assert Composer(Segment.sum(Synth(**burst), tone(), num_samples=5)).segments[0].num_samples == 5
    # An on-time of d * sps samples that no 64-bit count holds is refused.
    with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
        Composer(Segment(**dict(burst, acq_code="1", acq_reps=2**62, sps=8)))


@pytest.mark.parametrize("kw, alone", [
    (dict(type="bits", bits="1" * 40 + "0" * 24, attach_asm=1, modulation="qpsk", sps=2), {}),
    (dict(type="symbols", symbols=[1, 1j, -1, -1j, 0.5], sps=4, pulse="rrc", rrc_span=3, freq=1e3), {}),
    (dict(type="dsss", symbol_rate=1e3, data_code="1110010", bits="10", sps=2), {}),
    (dict(type="chirp", freq=-1e4, f_end=2e4), {"span": 600}),  # span 0 sweeps over the on-time
], ids=["framed-bits", "shaped-symbols", "continuous-dsss", "chirp"])
def test_each_instance_renders_the_source_afresh(kw, alone):
    x = Composer(Segment(fs=1e6, num_samples=600, off_samples=7, repeats=2, **kw)).compose()
    want = solo(n=600, **kw, **alone)
    assert bit_view(x[:600]).tolist() == bit_view(want).tolist() == bit_view(x[607:1207]).tolist()
    assert not np.any(x[600:607])  # a clean source's gap


def test_a_zero_length_phase_plays_nothing():
    x = Composer(type="tone", num_samples=5, repeats=3).compose()
    assert bit_view(x).tolist() == bit_view(np.ones(15, np.complex64)).tolist()


# ---------------------------------------------------------------------------
# The mix
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 4096, 5000, 12289])
def test_a_clean_mix_is_the_float32_sum_of_the_sources(n):
    srcs = [bpsk(sps=4, seed=3, level=-6), tone(freq=1e3, level=3.5), qpsk(sps=2, seed=4, freq=-2e3, level=-1)]
    c = Composer(Segment.sum(*srcs, fs=1e6, num_samples=n))
    want = (solo("bpsk", n, sps=4, seed=3).view(np.float32) * level_gain(-6)
            + solo("tone", n, freq=1e3).view(np.float32) * level_gain(3.5)
            + solo("qpsk", n, sps=2, seed=4, freq=-2e3).view(np.float32) * level_gain(-1)).view(np.complex64)
    assert bit_view(c.compose()).tolist() == bit_view(want).tolist()


@pytest.mark.parametrize("level", [0.0, -6.0, 2.25])
def test_a_single_source_is_scaled_unless_its_gain_is_one(level):
    x = Composer(type="bpsk", sps=8, seed=1, level=level, num_samples=3000).compose()
    want = solo("bpsk", 3000, sps=8, seed=1)
    if level:
        want = (want.view(np.float32) * level_gain(level)).view(np.complex64)
    assert bit_view(x).tolist() == bit_view(want).tolist()


# ---------------------------------------------------------------------------
# The shared noise floor
# ---------------------------------------------------------------------------

def test_two_noisy_sources_share_one_floor():
    seg = Segment.sum(bpsk(snr=10, snr_mode="esno", sps=4, seed=5), tone(snr=20, seed=6), fs=1e6,
                      num_samples=1000, off_samples=10**5)
    c = Composer(seg)
    g = -(10 - LOG4)  # the floor: the bpsk's level minus its SNR per sample
    b, t, z = c.segments[0].sources
    assert (b.type, t.type, z.type) == ("bpsk", "tone", "noise")
    assert (b.snr, b.level, t.snr) == (100.0, 0.0, 100.0)
    assert t.level == pytest.approx(20 + g) and t.level == pytest.approx(16.0206, abs=1e-4)
    assert (z.level, z.seed, z.snr) == (pytest.approx(g), 5, 0.0)
    assert tt.noise_ref(z) == 1 and tt.noise_ref(b) == tt.noise_ref(t) == 0
    gap = c.compose()[1000:]
    assert np.mean(np.abs(gap) ** 2) == pytest.approx(10 ** (g / 10), rel=0.01)  # 0.400


@pytest.mark.parametrize("sources, want, ref", [
    # (sources, resolved (type, level, snr) per source, noise_ref of the last), the floor g = -3.9794
    ([tone(level=-6), bpsk(snr=10, sps=4)], [("tone", -6, 100), ("bpsk", 0, 100), ("noise", -(10 - LOG4), 0)], 2),
    ([bpsk(snr=10, sps=4), noise(level=-10)], [("bpsk", 0, 100), ("noise", -10, 100)], 0),
    ([bpsk(snr=10, sps=4, level=2), tone(snr=(10, 20))],
     [("bpsk", 2, 100), ("tone", (12 - 10 + LOG4, 22 - 10 + LOG4), 100), ("noise", 2 - 10 + LOG4, 0)], 1),
    ([qpsk(snr=7, snr_mode="ebno", sps=4), tone(snr=3, snr_mode="esno")],
     [("qpsk", 0, 100), ("tone", 3 - (7 + 10 * math.log10(2) - LOG4), 100),
      ("noise", -(7 + 10 * math.log10(2) - LOG4), 0)], 1),
    ([tone(), bpsk(sps=4)], [("tone", 0, 100), ("bpsk", 0, 100)], 0),  # both clean: untouched
], ids=["reference-second", "noise-given", "ranged-snr", "ebno-reference", "all-clean"])
def test_sharing_rewrites(sources, want, ref):
    got = Composer(Segment.sum(*sources, fs=1e6)).segments[0].sources
    assert len(got) == len(want)
    for s, (t, level, snr) in zip(got, want):
        assert (s.type, s.snr) == (t, snr)
        assert s.level == pytest.approx(level)
    assert tt.noise_ref(got[-1]) == ref


def test_a_second_noisy_source_needs_level_0():
    with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
        Composer(Segment.sum(bpsk(snr=10, sps=4), tone(snr=20, level=-3)))
    with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
        Composer(Segment.sum(bpsk(snr=10, sps=4), tone(snr=20, level=(0, 1))))


# ---------------------------------------------------------------------------
# Noise per instance and per pass
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 5, 0xFFFFFFFF])
def test_each_instance_reseeds_its_noise(seed):
    x = Composer(type="noise", seed=seed, num_samples=1000, repeats=3).compose()
    for i in range(3):
        s = seed ^ ((i * GOLDEN) & 0xFFFFFFFF)
        assert bit_view(x[1000 * i:1000 * (i + 1)]).tolist() == bit_view(solo("noise", 1000, seed=s)).tolist()


@pytest.mark.parametrize("advance, pass1_seed", [(0, 5), (1, 6), (2, 6), (3, 5)])
def test_seed_advance_moves_the_next_pass(advance, pass1_seed):
    e = tt.engine([Segment(type="noise", seed=5, num_samples=500)], 1)
    assert tt.engine_set(e, "seed_advance", advance) == 0
    assert tt.engine_state(e)["seed_advance"] == (advance if advance < 3 else 0)  # larger values are ignored
    out = np.empty(1500, np.complex64)
    assert tt.engine_execute_into(e, out) == 1500
    assert bit_view(out[:500]).tolist() == bit_view(solo("noise", 500, seed=5)).tolist()
    assert bit_view(out[500:1000]).tolist() == bit_view(solo("noise", 500, seed=pass1_seed)).tolist()
    assert bit_view(out[1000:]).tolist() == bit_view(solo("noise", 500, seed=pass1_seed + (advance in (1, 2)))).tolist()


def test_pass_1_draws_anew_and_repeats_pass_0_noise():
    c = Composer(Segment(type="noise", seed=3, num_samples=(100, 200), gap_noise="off", off_samples=1), repeat=True)
    x = c.execute(2000)
    ons = np.flatnonzero(np.diff(np.r_[0, (x != 0).astype(int), 0]) != 0).reshape(-1, 2)
    lengths = ons[:, 1] - ons[:, 0]
    e = tt.engine([Segment(type="noise", seed=3, num_samples=(100, 200))])
    for p, length in enumerate(lengths[:-1]):
        tt.engine_set(e, "pass", p)
        assert length == tt.segment_draw(Segment(type="noise", seed=3, num_samples=(100, 200)), p, 0, 0)[0]
    assert len(set(lengths[:-1].tolist())) > 1
    n = min(lengths[0], lengths[1])
    assert bit_view(x[ons[0, 0]:ons[0, 0] + n]).tolist() == bit_view(x[ons[1, 0]:ons[1, 0] + n]).tolist()


def test_the_pass_counter_wraps_at_2_32():
    seg = Segment(type="tone", num_samples=(3, 900), off_samples=2)
    e = tt.engine([seg], 1)
    on0 = tt.engine_state(e)["on"]
    assert on0 == tt.segment_draw(seg, 0, 0, 0)[0]
    tt.engine_set(e, "pass", 2**32 - 2)
    out = np.empty(on0 + 2 + 1, np.complex64)
    tt.engine_execute_into(e, out)
    st = tt.engine_state(e)
    assert st["pass"] == 2**32 - 1 and st["on"] == tt.segment_draw(seg, 2**32 - 1, 0, 0)[0]
    out = np.empty(st["on"] + 2 + 1, np.complex64)
    tt.engine_execute_into(e, out)
    assert tt.engine_state(e)["pass"] == 0 and tt.engine_state(e)["on"] == on0


# ---------------------------------------------------------------------------
# Blocks
# ---------------------------------------------------------------------------

def scene():
    return [Segment.sum(bpsk(snr=10, sps=4, seed=2), tone(freq=3e3, snr=15, seed=8), fs=1e6,
                        num_samples=(900, 1400), off_samples=(100, 300), delay_samples=(0, 200), repeats=3),
            Segment(type="qpsk", sps=2, snr=8, seed=9, num_samples=777, off_samples=50, gap_noise="off"),
            Segment(type="chirp", freq=-1e4, f_end=1e4, fs=1e6, num_samples=500, delay_samples=20, snr=30)]


@pytest.mark.parametrize("block", [1, 37, 4096])
def test_any_blocks_give_the_same_stream(block):
    full = Composer(scene()).compose()
    assert full.size > 4096
    assert bit_view(until_empty(Composer(scene()), block)).tolist() == bit_view(full).tolist()
    c = Composer(scene())
    head = c.execute(50)
    assert bit_view(np.concatenate([head, c.compose(block=block)])).tolist() == bit_view(full).tolist()


def test_stream_blocks_and_subclass_execute():
    assert [b.size for b in Composer(type="tone", num_samples=250).stream(block=100)] == [100, 100, 50]

    class Halves(Composer):
        def execute(self, n):
            return super().execute(n // 2)

    assert [b.size for b in Halves(type="tone", num_samples=250).stream(block=100)] == [50] * 5


# ---------------------------------------------------------------------------
# Scenes that would never end
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("code, want", [
    ("Composer(type='tone', num_samples=0, repeat=True).execute(100).size", 0),
    ("Composer(type='tone', num_samples=0, continuous=True).execute(100).size", 0),
    ("Composer(type='tone', num_samples=0, repeats=10**18).execute(10).size", 0),
    ("Composer([Segment(num_samples=0, repeats=10**18), Segment(type='tone', num_samples=5)], "
     "repeat=True).execute(12).size", 12),
    ("Composer(type='tone', num_samples=(0, 0), off_samples=(0, 0), repeats=2**64 - 1).compose().size", 0),
], ids=["repeat-empty", "continuous-empty", "repeats-of-nothing", "nothing-then-something", "equal-bounds"])
def test_a_scene_that_writes_nothing_ends(code, want, isolated):
    r = isolated(f"""
        from zelkor.tessel_compose import Composer, Segment
        print({code})
    """, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(want)


@pytest.mark.no_sanitizer
def test_a_scene_whose_renderers_cannot_be_made_ends(isolated):
    # A source that cannot play is refused when the composer is made; one
    # whose renderer cannot be made when an instance starts (its Doppler
    # buffer, 8 MB for a clock of 1e-3, under a data limit 10 MB above what
    # the process holds) plays the instance as a gap, and a repeating pass
    # of such gaps ends the scene.
    r = isolated("""
        import resource
        from zelkor.tessel_compose import Composer, Segment
        Composer(type="bpsk", num_samples=100, doppler=-999000.0).compose()   # everything loaded once
        with open("/proc/self/statm") as f:
            held = int(f.read().split()[5]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_DATA, (held + (10 << 20), resource.RLIM_INFINITY))
        print(Composer(type="bpsk", doppler=-999000.0, num_samples=100, repeat=True).execute(100).size,
              Composer([Segment(type="bpsk", doppler=-999000.0, repeats=10**18), Segment(num_samples=5, off_samples=1)],
                       repeat=True).execute(13).size)
    """, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "13"]


# ---------------------------------------------------------------------------
# Allocations
# ---------------------------------------------------------------------------

@counts_allocations
def test_execute_allocates_only_when_an_instance_starts(isolated):
    r = run_counted(isolated, """
        import numpy as np
        from zelkor import _tessel_compose_tests as tt
        from zelkor.tessel_compose import Segment, bpsk, qpsk, tone
        scenes = [
            [Segment(type="bpsk", sps=8, snr=10, pulse="rrc", rrc_span=4, num_samples=10**6)],
            [Segment.sum(bpsk(sps=8, snr=10, pulse="rrc", rrc_span=4, seed=1), qpsk(sps=4, snr=12, seed=2),
                         tone(freq=1e3, snr=20), fs=1e6, num_samples=10**6)],
            [Segment.sum(bpsk(sps=8, snr=10, seed=1), tone(snr=20), fs=1e6, delay_samples=10**6)],  # gap noise
            [Segment(type="noise", level=-3, off_samples=10**6, num_samples=1)],
        ]
        out = np.empty(10000, np.complex64)
        counts = []
        for s in scenes:
            e = tt.engine(s)
            tt.engine_execute_into(e, out)
            counts.append(count(lambda: tt.engine_execute_into(e, out), reps=5))
        # Instances of 100 samples: every call starts new ones.
        e = tt.engine([Segment(type="bpsk", sps=8, snr=10, num_samples=100, repeats=10**6)])
        tt.engine_execute_into(e, out)
        print(count(lambda: tt.engine_execute_into(e, out)) > 0, *counts)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "0", "0", "0", "0"]


# ---------------------------------------------------------------------------
# Composer and ComposerStream
# ---------------------------------------------------------------------------

def test_construction_forms():
    seg = Segment(type="tone", num_samples=7)
    assert Composer(seg, repeat=True).repeat is True and Composer(seg).continuous is False
    assert Composer(segments=[seg, seg]).compose().size == 14
    assert Composer(seg, segments=(seg, seg, seg)).compose().size == 21  # the keyword wins
    assert Composer(seg, 12, "ignored").compose().size == 7
    assert Composer(type="tone", num_samples=100).compose().size == 100
    assert Composer(None, num_samples=3, repeat=0, continuous=[]).compose().size == 3
    assert Composer(iter([seg])).compose().size == 7
    assert Composer(seg.add(Segment(type="noise", num_samples=2))).compose().size == 9  # a Timeline
    c = Composer(seg, continuous=1)
    assert (c.repeat, c.continuous) == (False, True)


@pytest.mark.parametrize("make, error, text", [
    (lambda: Composer([Segment()], fs=1e6, repeats=2), TypeError,
     "unexpected keyword argument(s) ['fs', 'repeats'] alongside a segments list; pass either segments or "
     "single-segment kwargs, not both"),
    (lambda: Composer([]), ValueError, "need at least one segment"),
    (lambda: Composer([Synth()]), TypeError, "segments must be Segment objects"),
    (lambda: Composer(5), TypeError, "'int' object is not iterable"),
    (lambda: Composer(type="nope"), ValueError, "invalid type 'nope'"),
    (lambda: Composer(Segment.__new__(Segment)), RuntimeError, "Segment is not initialised"),
    (lambda: Composer(repeat=Flag(lambda: 1 / 0)), ZeroDivisionError, ""),
    (lambda: Composer(bpsk()), TypeError, "'zelkor.tessel.Synth' object is not iterable"),
    (lambda: Composer(Segment(type="bpsk", sync="1011")), ValueError, "tessel_compose_create failed"),
], ids=["kwargs-with-segments", "empty", "not-a-segment", "not-iterable", "segment-error", "uninitialised-segment",
        "truth-test-error", "synth-as-segment", "refused-source"])
def test_construction_errors(make, error, text):
    with pytest.raises(error) as e:
        make()
    assert str(e.value).startswith(text)


def test_segment_sources_must_be_synths_and_present():
    seg = Segment()
    seg.sources.append(3)
    with pytest.raises(TypeError, match="^segment sources must be Synth objects$"):
        Composer(seg)
    seg.sources.clear()
    with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
        Composer(seg)


@pytest.mark.parametrize("flag", ["repeat", "continuous"])
def test_compose_refuses_a_scene_without_end(flag):
    with pytest.raises(ValueError, match=f"^cannot compose\\(\\) a {'repeating' if flag == 'repeat' else flag} "
                                         "spec; use execute\\(\\)$"):
        Composer(type="tone", **{flag: True}).compose()


def test_execute_and_compose_arguments():
    c = Composer(type="tone", num_samples=100)
    assert c.execute(0).size == 0
    with pytest.raises(ValueError, match="^n must be >= 0$"):
        c.execute(-1)
    with pytest.raises(ValueError, match="negative dimensions"):
        c.compose(-1)
    assert c.compose(0).size == 0
    assert c.compose(block=7).size == 100
    with pytest.raises(ValueError, match="^block must be > 0$"):
        c.stream(0)
    with pytest.raises(MemoryError):
        Composer(type="tone", continuous=True).execute(2**62)


METHODS = [("execute", (1,)), ("compose", ()), ("to_dict", ()), ("_draws_json", ())]
ATTRS = ["segments", "repeat", "continuous"]


def test_a_closed_composer():
    c = Composer(type="tone", num_samples=10)
    with c as same:
        assert same is c
    for name, args in METHODS:
        with pytest.raises(RuntimeError, match="^composer already closed$"):
            getattr(c, name)(*args)
    for name in ATTRS:
        with pytest.raises(RuntimeError, match="^composer already closed$"):
            getattr(c, name)
    assert c.close() is None and c.__exit__(None, None, None) is None
    it = c.stream(block=4)
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        next(it)


def test_a_composer_never_initialised():
    c = Composer.__new__(Composer)
    for name, args in METHODS:
        with pytest.raises(RuntimeError, match="^composer is not initialised$"):
            getattr(c, name)(*args)
    with pytest.raises(RuntimeError, match="^composer is not initialised$"):
        c.segments
    c.close()
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        c.execute(1)
    c.__init__(type="tone", num_samples=4)  # __init__ opens it again
    assert c.execute(9).size == 4


def test_the_stream_type():
    it = Composer(type="tone").stream()
    t = type(it)
    assert t.__name__ == "ComposerStream" and t.__doc__ == "Iterator over Composer.stream() blocks."
    assert iter(it) is it
    import zelkor.tessel_compose as m
    assert not hasattr(m, "ComposerStream")
    with pytest.raises(TypeError):
        t()
    with pytest.raises(TypeError):
        type("Sub", (t,), {})
    assert Composer.__doc__.startswith("Composer \u2014 multi-segment composer.")


def plain(v):
    """to_dict() output with arrays as lists, so == compares it whole."""
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v.tolist() if isinstance(v, np.ndarray) else v


def test_segments_are_fresh_copies():
    src = bpsk(snr=10, sps=4, seed=5, freq=(1e3, 2e3), bits="0xA5", symbols=[1j, -1])
    c = Composer(Segment.sum(src, tone(snr=20), fs=2e6, num_samples=(10, 20), off_samples=3, repeats=4,
                             gap_noise="off"))
    a, b = c.segments, c.segments
    assert a is not b and a[0] is not b[0] and a[0].sources[0] is not b[0].sources[0]
    d = plain(c.to_dict())
    assert d == plain(c.to_dict()) and (d["repeat"], d["continuous"]) == (False, False)
    sd = d["segments"][0]
    assert {k: sd[k] for k in ("fs", "num_samples", "off_samples", "repeats", "delay_samples", "gap_noise")} == \
        {"fs": 2e6, "num_samples": (10, 20), "off_samples": 3, "repeats": 4, "delay_samples": 0, "gap_noise": "off"}
    assert len(sd["sources"]) == 3 and len(sd["sources"][0]) == 34
    s0 = a[0].sources[0]
    assert (s0.freq, s0.bits, s0.fs, s0.seed) == ((1e3, 2e3), src.bits, 2e6, 5)
    np.testing.assert_array_equal(s0.symbols, src.symbols)
    s0.freq = 7.0
    s0.bits = None
    a[0].num_samples = 99
    a[0].sources.append(tone())
    assert c.segments[0].sources[0].freq == (1e3, 2e3) and c.segments[0].sources[0].bits == src.bits
    assert c.segments[0].num_samples == (10, 20) and len(c.segments[0].sources) == 3
    del src, a, b
    assert plain(Composer(c.segments).to_dict()) == d  # a resolved scene resolves to itself


def test_generated_sequences_read_as_none_in_segments():
    s = Synth("bits", bits="1011")
    tt.seq_generated(s, "data_code", 1, 63)
    c = Composer(Segment.sum(s, fs=1.0))
    got = c.segments[0].sources[0]
    assert got.data_code is None and got.bits == b"\x01\x00\x01\x01"
    assert tt.buffers(got)["data_code"][2:] == (1, 63)  # the record keeps the generator


# ---------------------------------------------------------------------------
# Conversions that close or re-initialise the composer
# ---------------------------------------------------------------------------

def test_methods_read_the_composer_after_their_conversions():
    c = Composer(type="tone", num_samples=100)
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        c.execute(Hostile(c, 10, remake=c.close))
    c = Composer(type="tone", num_samples=100)
    assert c.execute(Hostile(c, 10, remake=lambda: c.__init__(type="tone", num_samples=4))).size == 4
    c = Composer(type="tone", num_samples=100)
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        c.compose(Hostile(c, 10, remake=c.close))
    c = Composer(type="tone", num_samples=100)
    assert c.compose(Hostile(c, 10, remake=lambda: c.__init__(type="tone", num_samples=6))).size == 6
    c = Composer(type="tone", num_samples=100)
    it = c.stream(Hostile(c, 10, remake=c.close))
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        next(it)


@pytest.mark.parametrize("remake", ["close", "reinit"])
def test_init_stores_its_composer_after_every_conversion(remake):
    c = Composer(type="tone", num_samples=100)

    def hit():
        if remake == "close":
            c.close()
        else:
            c.__init__(type="tone", num_samples=3)

    c.__init__(Segment(type="tone", num_samples=11), repeat=Flag(hit, False))
    assert c.execute(50).size == 11
    c.__init__(type="tone", num_samples=Hostile(c, 12.0, remake=hit))
    assert c.execute(50).size == 12

    def segments():
        hit()
        yield Segment(type="tone", num_samples=13)

    c.__init__(segments())
    assert c.execute(50).size == 13
    with pytest.raises(ValueError):
        c.__init__(type="tone", num_samples=Hostile(c, 12.0, remake=hit), snr_mode="nope")
    # A failed __init__ keeps what its conversions made meanwhile, or nothing.
    if remake == "reinit":
        assert c.execute(50).size == 3
    else:
        with pytest.raises(RuntimeError, match="^composer already closed$"):
            c.execute(50)


def test_every_docstring_example_stands_alone():
    # Each example runs in a namespace holding the module's names and
    # nothing an earlier example made (close() and __exit__ once used a
    # composer c defined nowhere).
    import doctest
    import zelkor.tessel_compose as tc
    docs = []
    for t in (tc.Composer, tc.Segment, tc.Synth, tc.Timeline):
        docs.append((t.__name__, t.__doc__))
        docs += [(f"{t.__name__}.{k}", getattr(t, k).__doc__) for k in dir(t) if k != "__init__"]
    run = 0
    for name, doc in docs:
        if not doc or ">>>" not in doc:
            continue
        test = doctest.DocTestParser().get_doctest(doc, dict(vars(tc)), name, None, 0)
        runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
        runner.run(test, out=lambda s: None)
        assert runner.summarize(verbose=False).failed == 0, name
        run += 1
    assert run >= 15
