"""Synth standing alone: steps(), step() and reset() against a
tessel._SynthEngine configured by hand the same way, for every type; the
effective SNR measured as noise power; the instance build's seeds and chirp
pin through the test surface; the standalone refusals; the overflow and size
faults; and an n whose conversion re-runs __init__."""

import math
import random

import numpy as np
import pytest

from zelkor import _tessel_compose_tests as t
from zelkor import tessel
from zelkor.tessel_compose import Synth
from _alloc_counter import counts_allocations, run_counted
from _hostile import HERE, Hostile
from _signals import rbits

NULL = "tessel_source_to_synth returned NULL"
GOLDEN = 0x9E3779B9


# --- Synth.steps against a hand-configured engine --------------------------------

PAYLOAD = rbits(40, 1)
ACQ, DC, SYNC = rbits(11, 2), rbits(7, 3), rbits(5, 4)
POINTS = np.exp(1j * np.pi / 4 * np.arange(8)).astype(np.complex64)


def engine(type, *, fs, freq=0.0, snr=100.0, snr_mode="auto", seed=0, sps=1, pn_length=15, f_end=0.0):
    return tessel._SynthEngine(type, snr_mode=snr_mode, fs=fs, freq=freq, snr=snr, seed=seed, sps=sps,
                               pn_length=pn_length, f_end=f_end)


def dsss_snr(snr, gain):
    return snr - 10.0 * math.log10(gain)


def hand_tone():
    return engine("tone", fs=1e5, freq=1234.5, snr=20.0, seed=3)


def hand_noise():
    return engine("noise", fs=1e5, seed=5)


def hand_pn():
    return engine("pn", fs=1e5, freq=-700.0, snr=6.0, seed=7, sps=3, pn_length=9)


def hand_bpsk():
    g = engine("bpsk", fs=1e6, freq=25e3, snr=10.0, snr_mode="esno", seed=8, sps=4, pn_length=11)
    g.set_rrc(tessel.rrc_taps(0.35, 4, 3))
    return g


def hand_qpsk():
    g = engine("qpsk", fs=1e6, snr=8.0, snr_mode="ebno", seed=9, sps=8, pn_length=10)
    g.set_rrc(tessel.rrc_taps(0.5, 8, 4))
    return g


def hand_chirp():
    g = engine("chirp", fs=1e6, freq=-1e4, f_end=1e4, snr=30.0, seed=10)
    g.set_chirp_span(1000)
    return g


def hand_bits():
    g = engine("bits", fs=1e3, snr=15.0, seed=11, sps=2)
    g.set_bits(PAYLOAD, 2)
    g.set_rrc(tessel.rrc_taps(0.25, 2, 5))
    return g


def hand_symbols():
    g = engine("symbols", fs=1e3, freq=10.0, snr=25.0, seed=12, sps=3)
    g.set_symbols(POINTS)
    g.set_rrc(tessel.rrc_taps(0.35, 3, 2))  # 3 samples per symbol: the FIR path
    return g


def hand_dsss_burst():
    g = engine("dsss", fs=1e6, snr=dsss_snr(5.0, 7 * 2), snr_mode="fs", seed=13, sps=2)
    g.set_dsss(acq_code=ACQ, acq_reps=2, data_code=DC, payload=PAYLOAD, sync=SYNC, crc=1)
    return g


def hand_dsss_cont(data, payload, gain_snr=True):
    def make():
        g = engine("dsss", fs=1e6, snr=dsss_snr(0.0, 1e6 / 1e4) if gain_snr else 100.0, snr_mode="fs", seed=14,
                   sps=4)
        g.set_dsss_cont(DC, 1e6 / (1e4 * 4), data=data, payload=payload)
        return g
    return make


TABLE = [
    pytest.param(dict(type="tone", fs=1e5, freq=1234.5, snr=20.0, seed=3), hand_tone, id="tone"),
    pytest.param(dict(type="noise", fs=1e5, seed=5, snr=3.0), hand_noise, id="noise"),
    pytest.param(dict(type="pn", fs=1e5, freq=-700.0, snr=6.0, seed=7, sps=3, pn_length=9), hand_pn, id="pn"),
    pytest.param(dict(type="bpsk", fs=1e6, freq=25e3, snr=10.0, snr_mode="esno", seed=8, sps=4, pn_length=11,
                      pulse="rrc", rrc_span=3), hand_bpsk, id="bpsk-rrc"),
    pytest.param(dict(type="qpsk", fs=1e6, snr=8.0, snr_mode="ebno", seed=9, sps=8, pn_length=10, pulse="rrc",
                      rrc_beta=0.5, rrc_span=4), hand_qpsk, id="qpsk-rrc"),
    pytest.param(dict(type="chirp", fs=1e6, freq=-1e4, f_end=1e4, span=1000, snr=30.0, seed=10), hand_chirp,
                 id="chirp"),
    pytest.param(dict(type="bits", fs=1e3, snr=15.0, seed=11, sps=2, bits=PAYLOAD.tobytes(), modulation="qpsk",
                      pulse="rrc", rrc_beta=0.25, rrc_span=5), hand_bits, id="bits-rrc"),
    pytest.param(dict(type="symbols", fs=1e3, freq=10.0, snr=25.0, seed=12, sps=3, symbols=POINTS, pulse="rrc",
                      rrc_span=2), hand_symbols, id="symbols-fir"),
    pytest.param(dict(type="dsss", fs=1e6, snr=5.0, seed=13, sps=2, acq_code=ACQ.tobytes(), acq_reps=2,
                      data_code=DC.tobytes(), sync=SYNC.tobytes(), bits=PAYLOAD.tobytes()), hand_dsss_burst,
                 id="dsss-burst"),
    pytest.param(dict(type="dsss", fs=1e6, snr=0.0, snr_mode="esno", seed=14, sps=4, symbol_rate=1e4,
                      data_code=DC.tobytes(), bits=PAYLOAD.tobytes()), hand_dsss_cont("bits", PAYLOAD),
                 id="dsss-cont-bits"),
    pytest.param(dict(type="dsss", fs=1e6, snr=0.0, seed=14, sps=4, symbol_rate=1e4, data_code=DC.tobytes()),
                 hand_dsss_cont("prbs", None), id="dsss-cont-prbs"),
    pytest.param(dict(type="dsss", fs=1e6, snr=0.0, snr_mode="ebno", seed=14, sps=4, symbol_rate=1e4,
                      data_code=DC.tobytes(), bits=PAYLOAD.tobytes(), dsss_code_only=1),
                 hand_dsss_cont("none", None), id="dsss-cont-code-only"),
    pytest.param(dict(type="dsss", fs=1e6, snr=100.0, seed=14, sps=4, symbol_rate=1e4, data_code=DC.tobytes()),
                 hand_dsss_cont("prbs", None, gain_snr=False), id="dsss-cont-clean"),
]


@pytest.mark.parametrize("settings, hand", TABLE)
def test_steps_equal_a_hand_configured_engine(settings, hand):
    s = Synth(**settings)
    g = hand()
    np.testing.assert_array_equal(s.steps(5000), g.steps(5000))
    # The rest of the stream, cut at random points into step() and steps().
    rng = random.Random(len(settings))
    want = g.steps(3000)
    got, n = [], 0
    while n < 3000:
        k = min(rng.choice([0, 1, 1, 7, 64, 500, 2048]), 3000 - n)
        if k == 1 and rng.random() < 0.5:
            got.append(np.array([s.step()], np.complex64))
        else:
            got.append(s.steps(k))
        n += k
    np.testing.assert_array_equal(np.concatenate(got), want)
    # reset() rewinds to the first sample, keeping the configuration.
    s.reset()
    g.reset()
    np.testing.assert_array_equal(s.steps(777), g.steps(777))


def test_step_returns_the_widened_sample():
    s, ref = Synth("bpsk", sps=3, snr=4.0, seed=2), Synth("bpsk", sps=3, snr=4.0, seed=2).steps(10)
    vals = [s.step() for _ in range(10)]
    assert all(type(v) is complex for v in vals)
    np.testing.assert_array_equal(np.array(vals, np.complex64), ref)
    assert vals == [complex(v) for v in ref]


# --- lifecycle -----------------------------------------------------------------


def test_defaults_zero_samples_and_negative_n():
    s = Synth()
    assert s.step() == 1 + 0j and s.fs == 1e6
    z = s.steps(0)
    assert z.dtype == np.complex64 and z.shape == (0,)
    bad = Synth("bits")  # cannot stand alone
    with pytest.raises(ValueError, match="n must be >= 0"):
        bad.steps(-1)   # before the build is even tried
    with pytest.raises(RuntimeError, match=NULL):
        bad.steps(0)
    with pytest.raises(TypeError):
        s.steps(1.5)
    with pytest.raises(MemoryError):
        s.steps(2**62)  # sized against the machine before any array exists
    with pytest.raises(OverflowError):
        s.steps(2**63)
    with pytest.raises(TypeError):
        s.steps()


def test_reset_before_and_after_the_first_samples():
    s = Synth("qpsk", sps=4, snr=10, seed=1)
    s.reset()  # nothing built yet: nothing happens
    first = s.steps(16)
    s.steps(100)
    s.reset()
    np.testing.assert_array_equal(s.steps(16), first)
    Synth("bits").reset()  # never buildable: reset stays silent


def test_engine_is_built_once_and_init_starts_afresh():
    s = Synth("tone", freq=1000.0, fs=8000.0)
    a = s.steps(10)
    s.freq = 2000.0  # the built engine keeps its settings
    np.testing.assert_array_equal(s.steps(10), Synth("tone", freq=1000.0, fs=8000.0).steps(20)[10:])
    s.reset()
    np.testing.assert_array_equal(s.steps(10), a)  # reset does not rebuild
    s.__init__("tone", freq=2000.0, fs=8000.0)
    np.testing.assert_array_equal(s.steps(10), Synth("tone", freq=2000.0, fs=8000.0).steps(10))


def test_refused_build_raises_on_every_call_until_init():
    s = Synth("chirp", freq=0.0, f_end=1e3)
    for call in (lambda: s.steps(3), s.step, lambda: s.steps(0)):
        with pytest.raises(RuntimeError, match=NULL):
            call()
    s.span = 100  # a setter before the first build is what the build sees
    x = s.steps(101)
    np.testing.assert_allclose(np.angle(x[100] * np.conj(x[99])), 2 * np.pi * 1e3 / 1e6, atol=1e-4)


STANDALONE_REFUSALS = [
    dict(type="dsss"),                                  # a burst of no chips
    dict(type="dsss", bits="101"),                      # frame bits without a data code
    dict(type="dsss", symbol_rate=1e3),                 # continuous without data_code
    dict(type="dsss", symbol_rate=1e3, data_code="10", sps=0),  # 0 chips per data symbol
    dict(type="symbols"),
    dict(type="bits"),
    dict(type="bpsk", sync="1"),                        # framing refused (no payload)
    dict(type="bits", bits="1", rs_depth=2),            # framing refused (RS length)
    dict(type="chirp", f_end=5.0),                      # span 0, f_end != freq
    dict(type="pn", pn_length=1),                       # the engine itself refuses
    dict(type="dsss", acq_code="1", acq_reps=-1, data_code="10", bits="1", crc="none"),
    dict(type="bits", acq_code="1", acq_reps=-1, bits="11", crc="none"),
    dict(type="bpsk", pulse="rrc", sps=2**30, rrc_span=2**30),       # taps the machine cannot hold
    dict(type="bits", bits="1", pulse="rrc", sps=2**31 - 1, rrc_span=2**31 - 1),  # 2^63 taps
]


@pytest.mark.parametrize("settings", STANDALONE_REFUSALS)
def test_standalone_refusals(settings):
    s = Synth(**settings)
    with pytest.raises(RuntimeError, match=NULL):
        s.steps(8)
    with pytest.raises(RuntimeError, match=NULL):
        s.step()


@pytest.mark.parametrize("settings", [
    dict(type="chirp", f_end=5.0, freq=5.0),            # span 0 but no sweep
    dict(type="dsss", acq_code="1101", acq_reps=2),     # preamble only
    dict(type="tone", pulse="rrc", sps=2**30, rrc_span=2**30),  # tones take no shaping
    dict(type="bits", bits="1", pulse="rrc", sps=0),    # no samples per symbol: no shaping
])
def test_standalone_builds(settings):
    assert Synth(**settings).steps(8).shape == (8,)


def test_overflowing_burst_lengths_are_refused(isolated):
    # acq_reps -1 is stored as 2^64 - 1: every burst and frame length built
    # from it overflows and must refuse, never size a short buffer.
    r = isolated(f"""
        from zelkor.tessel_compose import Synth
        for kw in [dict(type="dsss", acq_code="1", acq_reps=-1, data_code="10", bits="1", crc="none"),
                   dict(type="bits", acq_code="1", acq_reps=-1, bits="11", crc="none"),
                   dict(type="dsss", acq_code="11", acq_reps=-2**63, data_code="1"),
                   dict(type="bits", acq_code="1" * 4, acq_reps=2**62, bits="1", crc="none")]:
            try:
                Synth(**kw).steps(8)
                print("built")
            except RuntimeError as e:
                print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [NULL] * 4


# --- effective SNR -----------------------------------------------------------------


def noise_power(settings, n=100_000):
    noisy = Synth(**settings).steps(n)
    clean = Synth(**{**settings, "snr": 100.0}).steps(n)
    return float(np.mean(np.abs(noisy.astype(np.complex128) - clean) ** 2))


@pytest.mark.parametrize("settings, snr_fs", [
    # the burst: G = len(data_code) * sps = 31 * 4
    (dict(type="dsss", snr=10.0, snr_mode="esno", sps=4, data_code="1" * 31, bits="1"), 10 - 10 * math.log10(124)),
    (dict(type="dsss", snr=10.0, snr_mode="auto", sps=4, data_code="1" * 31, bits="1"), 10 - 10 * math.log10(124)),
    (dict(type="dsss", snr=10.0, snr_mode="fs", sps=4, data_code="1" * 31, bits="1"), 10.0),
    # continuous: G = fs / symbol_rate
    (dict(type="dsss", snr=6.0, snr_mode="ebno", sps=2, symbol_rate=1e4, data_code="1101"),
     6 - 10 * math.log10(100)),
    # other types hand snr and mode on: the engine reads Es/N0 over sps
    (dict(type="bpsk", snr=10.0, sps=8), 10 - 10 * math.log10(8)),
    (dict(type="tone", snr=3.0, snr_mode="esno", sps=8), 3 - 10 * math.log10(8)),  # the engine's own rule
])
def test_effective_snr_from_noise_power(settings, snr_fs):
    p = noise_power(settings)
    assert p == pytest.approx(10 ** (-snr_fs / 10), rel=0.02)


@pytest.mark.parametrize("settings, fs, snr, want", [
    (dict(type="dsss", snr_mode="esno", sps=4, data_code="1" * 31), 1e6, 10.0, (10 - 10 * math.log10(124), 1)),
    (dict(type="dsss", snr_mode="auto", sps=0, data_code=None), 1e6, 10.0, (10.0, 1)),      # G = 1 * 1
    (dict(type="dsss", snr_mode="ebno", symbol_rate=1e3), 1e6, 0.0, (-30.0, 1)),
    (dict(type="dsss", snr_mode="ebno", symbol_rate=1e3), 0.0, 0.0, (0.0, 1)),             # fs 0: burst gain 1
    (dict(type="dsss", snr_mode="esno", symbol_rate=1e7), 1e6, 0.0, (10.0, 1)),            # G < 1 counts
    (dict(type="dsss", snr_mode="esno", data_code="11"), 1e6, 100.0, (100.0, 3)),          # clean: unchanged
    (dict(type="bpsk", snr_mode="ebno", sps=8), 1e6, 7.0, (7.0, 2)),
])
def test_effective_snr_values(settings, fs, snr, want):
    got = t.source_effective_snr(Synth(**settings), fs, snr)
    assert got[1] == want[1] and got[0] == pytest.approx(want[0], abs=1e-12)


# --- the instance build -----------------------------------------------------------


def build(s, n, *, fs=1e6, on=0, freq=None, snr=None, f_end=None, pass_=0, advance=0, instance=0):
    return t.source_build_synth(s, fs, on, s.freq if freq is None else freq, s.snr if snr is None else snr,
                                s.f_end if f_end is None else f_end, pass_, advance, instance, n)


@pytest.mark.parametrize("seed", [0, 5, 0x12345678, 0xFFFFFFFF])
@pytest.mark.parametrize("pass_, advance, instance, noise_seed", [
    (0, 0, 0, lambda s: s),
    (3, 0, 0, lambda s: s),                                   # seed_advance none: every pass alike
    (0, 0, 1, lambda s: s ^ GOLDEN),
    (7, 0, 1, lambda s: s ^ GOLDEN),
    (0, 0, 5, lambda s: s ^ (5 * GOLDEN % 2**32)),
    (2, 1, 0, lambda s: (s + 2) % 2**32),                     # noise advances with the pass
    (2, 1, 3, lambda s: ((s + 2) % 2**32) ^ (3 * GOLDEN % 2**32)),
    (2, 2, 0, lambda s: (s + 2) % 2**32),                     # all: the created seed advances
    (1, 2, 2, lambda s: ((s + 1) % 2**32) ^ (2 * GOLDEN % 2**32)),
])
def test_instance_noise_seeds(seed, pass_, advance, instance, noise_seed):
    s = Synth("noise", seed=seed)
    got = build(s, 4096, pass_=pass_, advance=advance, instance=instance)
    np.testing.assert_array_equal(got, Synth("noise", seed=noise_seed(seed)).steps(4096))


def test_pn_data_advances_only_with_seed_advance_all():
    s = Synth("bpsk", sps=2, seed=40, pn_length=12)
    base = Synth("bpsk", sps=2, seed=40, pn_length=12).steps(512)
    np.testing.assert_array_equal(build(s, 512, pass_=3, advance=1, instance=2), base)
    np.testing.assert_array_equal(build(s, 512, pass_=3, advance=2),
                                  Synth("bpsk", sps=2, seed=43, pn_length=12).steps(512))


def test_instance_build_uses_drawn_values_and_pins_chirps_to_the_on_time():
    s = Synth("chirp", freq=(1e3, 2e3), f_end=(5e3, 6e3), snr=(100, 200), fs=1.0)
    got = build(s, 600, on=500, freq=1500.0, f_end=5500.0, snr=100.0)
    g = tessel._SynthEngine("chirp", fs=1e6, freq=1500.0, f_end=5500.0, snr=100.0)
    g.set_chirp_span(500)
    np.testing.assert_array_equal(got, g.steps(600))
    s.span = 200  # a span of its own wins over the on-time
    g = tessel._SynthEngine("chirp", fs=1e6, freq=1500.0, f_end=5500.0, snr=100.0)
    g.set_chirp_span(200)
    np.testing.assert_array_equal(build(s, 600, on=500, freq=1500.0, f_end=5500.0, snr=100.0), g.steps(600))


def test_instance_build_refusals_and_no_standalone_rules():
    # The instance build needs no payload literal and takes any chirp.
    assert build(Synth("chirp", f_end=5.0), 4, on=10).shape == (4,)
    np.testing.assert_array_equal(build(Synth("bits"), 4), np.zeros(4, np.complex64))
    for s in [Synth("bits", bits="1", acq_code="1", acq_reps=-1),     # frame does not lay out
              Synth("dsss", bits="1"),                                # no data code
              Synth("bpsk", pulse="rrc", sps=2**30, rrc_span=2**30)]:  # taps too large
        with pytest.raises(RuntimeError, match="source_build_synth returned NULL"):
            build(s, 4)


# --- conversions that re-run __init__ ------------------------------------------


def test_n_whose_conversion_reinitialises():
    s = Synth("bpsk", sps=2, seed=1)
    s.steps(100)  # an engine is built; the conversion frees it
    x = s.steps(Hostile(s, 50, lambda: Synth.__init__(s, "noise", seed=9)))
    np.testing.assert_array_equal(x, Synth("noise", seed=9).steps(50))
    # ... and into settings that cannot be built
    with pytest.raises(RuntimeError, match=NULL):
        s.steps(Hostile(s, 5, lambda: Synth.__init__(s, "bits")))


def test_hostile_n_in_a_fresh_interpreter(isolated):
    r = isolated(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        from _hostile import Hostile
        from zelkor.tessel_compose import Synth
        s = Synth("bits", bits="1" * 5000, pulse="rrc", sps=4, snr=3)
        for i in range(20):
            s.steps(1000)
            kw = dict(type="dsss", data_code="10" * 50, bits="1" * 300, sps=2) if i % 2 else dict(type="tone")
            s.steps(Hostile(s, 2000, lambda: Synth.__init__(s, **kw)))
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_documentation_states_what_framing_does():
    doc = Synth.steps.__doc__
    assert "bits source" in doc and "pn, bpsk or qpsk" in doc and NULL in doc
    assert "pn, bpsk or qpsk" in Synth.__doc__


@pytest.mark.parametrize("method", ["steps", "step", "reset"])
def test_docstring_examples_run(method):
    import doctest
    doc = getattr(Synth, method).__doc__
    assert "Examples" in doc
    test = doctest.DocTestParser().get_doctest(doc, dict(Synth=Synth, np=np), method, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0 and runner.summarize(verbose=False).attempted > 0


@counts_allocations
def test_steps_allocate_nothing_per_block(isolated):
    # Once built, a call allocates its result and nothing that grows with the
    # number of blocks (2048 samples each): 64 blocks cost what 8 do.
    r = run_counted(isolated, """
        import numpy as np
        from zelkor.tessel_compose import Synth
        s = Synth("bits", bits="10" * 4452, modulation="bpsk", sps=8, pulse="rrc", rrc_span=4, snr=10.0,
                  attach_asm=1, rs_depth=5, randomise=1, convolutional=1)
        s.steps(1)
        few = count(lambda: s.steps(8 * 2048), reps=5)
        many = count(lambda: s.steps(64 * 2048), reps=5)
        print(few, many)
    """)
    assert r.returncode == 0, r.stderr
    few, many = map(int, r.stdout.split())
    assert many == few and few <= 5 * 3, (few, many)
