"""Doppler channel: bit for bit against a NumPy model (warp on input time,
the variable-rate push output by output, the carrier turn on output time
through the C library's cosf and sinf), the closed forms of a moving
emitter (carrier phase advance, tone frequency scaling, Doppler rate,
output counts), chunking, the refusals, the ratio clamp, and the bounded
output buffer with the block rule."""

import math
import pathlib
import sys

import numpy as np
import pytest

from zelkor import _tessel_compose_tests as ct
from _alloc_counter import counts_allocations, run_counted

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tessel"))
from _sample_models import KS_BANK, complex_noise, libm_f32, mac_complex, varrate_model  # noqa: E402

cosf, sinf = libm_f32("cosf"), libm_f32("sinf")
BLOCK = 65536
CAP = 2**20


def channel_model(fs, carrier, doppler, rate, x):
    """The channel's outputs for x from creation, with room to spare."""
    base = 1.0 / (1.0 + doppler * 1e-6)
    warp = [1.0 / (1.0 + (doppler + rate * float(i) / fs) * 1e-6) - base for i in range(len(x))]
    y, _ = varrate_model(base, x, warp)
    if carrier == 0 or (doppler == 0 and rate == 0):
        return y
    c, half = carrier * 1e-6, 0.5 * rate
    out = np.empty_like(y)
    for k, v in enumerate(y):
        t = k / fs
        phi = c * t * (doppler + half * t)
        a = np.float32((phi - math.floor(phi)) * (2 * math.pi))
        co, s = np.float32(cosf(a)), np.float32(sinf(a))
        re, im = v.real, v.imag
        out[k] = complex(re * co - im * s, im * co + re * s)
    return out


def process(ch, x, capacity=None):
    out = np.empty(capacity if capacity is not None else 2 * len(x) + 64, np.complex64)
    return out[:ch.process(x, out)].copy()


def dc_steps(y):
    """Phase step from each sample to the next (rad), in double."""
    y = y.astype(np.complex128)
    return np.angle(y[1:] * np.conj(y[:-1]))


@pytest.mark.parametrize("fs, carrier, doppler, rate", [
    (0.0, 1e9, 10.0, 0.0), (-1e6, 1e9, 10.0, 0.0), (float("nan"), 0.0, 10.0, 0.0),
    (1e6, 1e9, -1e6, 0.0), (1e6, 0.0, -2e6, 5.0), (1e6, 0.0, float("nan"), 0.0),
])
def test_refused_settings(fs, carrier, doppler, rate):
    with pytest.raises(MemoryError, match="^doppler_channel_create returned NULL$"):
        ct.DopplerChannel(fs, carrier, doppler, rate)


def test_created_state():
    ch = ct.DopplerChannel(2e6, 1e9, -999999.0, 3.0)  # f(0) = 1e-6: still a clock
    f = ch.fields
    assert (f["consumed"], f["produced"], f["block"]) == (0, 0, BLOCK)
    assert f["rate"] == 1 / (1 + -999999.0 * 1e-6)
    assert (f["var_phase"], f["var_advance"], f["var_pending"]) == (0, 0, 0)


# (fs, carrier, doppler, rate, n): no Doppler at all, warp without a
# carrier, a carrier turn, a rate that moves the ratio within the call, and
# a stream across the 65536-input block.
MODEL_CASES = [
    (1e6, 1e9, 0.0, 0.0, 3000),
    (1e6, 0.0, 50.0, 0.0, 3000),
    (1e6, 1e9, 10.0, 0.0, 3000),
    (1e6, 2e9, -100.0, 2e5, 3000),
    (1e3, 1e6, 30.0, -400.0, 3000),
    (1e7, 2e9, 100.0, 1e4, BLOCK + 4000),
]


@pytest.mark.parametrize("fs, carrier, doppler, rate, n", MODEL_CASES)
def test_matches_the_model_bit_for_bit_however_the_input_is_cut(fs, carrier, doppler, rate, n):
    x = complex_noise(n, 5)
    want = channel_model(fs, carrier, doppler, rate, x)
    ch = ct.DopplerChannel(fs, carrier, doppler, rate)
    np.testing.assert_array_equal(process(ch, x), want)
    assert (ch.fields["consumed"], ch.fields["produced"]) == (n, len(want))
    # Pieces of 10, then random pieces (some empty): the same stream.
    for cuts in (np.arange(10, n, 10), np.sort(np.random.default_rng(n).integers(0, n, 12))):
        ch = ct.DopplerChannel(fs, carrier, doppler, rate)
        got = [process(ch, x[a:b]) for a, b in zip(np.r_[0, cuts], np.r_[cuts, n])]
        np.testing.assert_array_equal(np.concatenate(got), want)


def test_no_doppler_is_one_output_per_input_delayed_and_unturned():
    # A channel with doppler and rate 0 (a persistent channel can be so):
    # step exactly 1, output k = phase 0 of the bank over inputs before k,
    # no carrier turn although a carrier is set; produced still counts.
    x = complex_noise(500, 2)
    ch = ct.DopplerChannel(1e6, 1e9, 0.0, 0.0)
    y = process(ch, x)
    assert len(y) == 500 and ch.fields["produced"] == 500
    xpad = np.concatenate([np.zeros(19, np.complex64), x])
    idx = 19 + np.arange(500)[:, None] - 1 - np.arange(19)[None, :]
    np.testing.assert_array_equal(y, mac_complex(np.broadcast_to(KS_BANK[0], idx.shape), xpad[idx]))


def test_no_carrier_warps_without_turning():
    ch = ct.DopplerChannel(1e6, 0.0, 50.0, 7.0)
    y = process(ch, np.ones(50_000, np.complex64))
    assert len(y) < 50_000 and not np.any(y.imag)
    assert ch.fields["produced"] == len(y)


def test_dc_tone_turns_at_the_carrier_offset():
    # 10 ppm on a 1 GHz carrier at 1 MHz: 10 kHz, 2*pi*0.01 rad per sample,
    # at unit magnitude once the filter has filled.
    ch = ct.DopplerChannel(1e6, 1e9, 10.0, 0.0)
    y = process(ch, np.ones(20000, np.complex64))[25:]
    np.testing.assert_allclose(dc_steps(y), 2 * np.pi * 0.01, rtol=0, atol=2e-6)
    np.testing.assert_allclose(np.abs(y), 1.0, rtol=0, atol=2e-3)


@pytest.mark.parametrize("doppler", [50.0, -300.0, 1000.0])
def test_tone_comes_out_at_the_scaled_frequency(doppler):
    # A tone at f0 through a channel without carrier: its frequency scales
    # by 1 + doppler*1e-6 (a faster clock plays the tone higher).
    f0, n = 0.05, 100_000
    x = np.exp(2j * np.pi * f0 * np.arange(n)).astype(np.complex64)
    y = process(ct.DopplerChannel(1e6, 0.0, doppler, 0.0), x)[40:]
    step = np.unwrap(np.angle(y.astype(np.complex128)))
    mean = (step[-1] - step[0]) / (len(step) - 1)
    assert abs(mean - 2 * np.pi * f0 * (1 + doppler * 1e-6)) < 1e-6


def test_doppler_rate_moves_the_carrier_offset_along_output_time():
    # Offset C*1e-6*(d + r*t) Hz: from each sample to the next the phase
    # grows by C*1e-6*(d + r*(k + 1/2)/fs)/fs cycles.
    fs, carrier, d, r = 1e6, 1e9, 10.0, 1000.0
    ch = ct.DopplerChannel(fs, carrier, d, r)
    y = process(ch, np.ones(200_000, np.complex64))
    k = np.arange(25, len(y) - 1)
    want = 2 * np.pi * carrier * 1e-6 * (d + r * (k + 0.5) / fs) / fs
    got = np.diff(np.unwrap(np.angle(y[25:].astype(np.complex128))))
    np.testing.assert_allclose(got, want, rtol=0, atol=5e-6)
    assert want[-1] > 20 * want[0]  # the offset really moved


def test_slow_tone_follows_the_ideal_warped_tone():
    # Output k stands for input time k*f - 10.5 (the bank's centre is 9.5
    # inputs back, and an output comes before its input enters): a slow
    # tone comes out as the tone at those times, within the filter's
    # passband ripple and its 4096-phase grid.
    f0, d, n = 0.01, 2000.0, 30_000
    x = np.exp(2j * np.pi * f0 * np.arange(n)).astype(np.complex64)
    y = process(ct.DopplerChannel(1e6, 0.0, d, 0.0), x)
    k = np.arange(30, len(y))
    ideal = np.exp(2j * np.pi * f0 * (k * (1 + d * 1e-6) - 10.5))
    assert np.max(np.abs(y[30:] - ideal)) < 1e-3


@pytest.mark.parametrize("doppler, rate, fs", [
    (100.0, 0.0, 1e6), (-100.0, 0.0, 1e6), (5000.0, 0.0, 1e6), (-20000.0, 0.0, 1e6), (0.0, 0.0, 1e6),
    (100.0, 1e4, 1e6), (-50.0, -3e4, 1e6),
])
def test_output_count_is_the_inputs_over_the_clock_factor(doppler, rate, fs):
    n = 10**6
    ch = ct.DopplerChannel(fs, 1e9, doppler, rate)
    w = len(process(ch, np.zeros(n, np.complex64)))
    want = np.sum(1 / (1 + (doppler + rate * np.arange(n) / fs) * 1e-6))
    assert abs(w - want) <= 2
    if rate == 0:
        assert abs(w - n / (1 + doppler * 1e-6)) <= 2


@pytest.mark.parametrize("doppler, rate, fs", [
    (0.0, 0.0, 1e6), (100.0, 0.0, 1e6), (-100.0, 0.0, 1e6), (-500000.0, 0.0, 1e6), (0.0, -1000.0, 1e3),
    (-990000.0, -0.1, 1e3), (200.0, 50.0, 1.0),
])
def test_one_block_never_fills_max_out(doppler, rate, fs):
    ch = ct.DopplerChannel(fs, 1e9, doppler, rate)
    for _ in range(2):  # the second block's bound starts from the first's end
        bound = ch.max_out()
        out = np.empty(bound, np.complex64)
        assert ch.process(np.ones(BLOCK, np.complex64), out) < bound


def test_worst_bound_caps_the_buffer_and_the_block_rule_shrinks_the_block():
    # max_out stays as specified, 65536*1e6 + 2 at its worst; the buffer a
    # caller needs never exceeds 2^20 and the block rule shrinks the input
    # block as outputs per input grow, down to one input.
    cases = [  # (fs, doppler, rate) -> max_out, capacity, block of that capacity
        ((1e6, 0.0, 0.0), 65538, 65538, 4096),
        ((1e6, -999000.0, 0.0), math.floor(65536 / (1 + -999000.0 * 1e-6)) + 2, CAP, 1048),
        ((1.0, 0.0, -20.0), 65536 * 10**6 + 2, CAP, 1),
        ((1e6, -999999.0, 0.0), math.floor(65536 / (1 + -999999.0 * 1e-6)) + 2, CAP, 1),
        ((1e6, -1e6 + 0.5, 0.0), 65536 * 10**6 + 2, CAP, 1),  # f below 1e-6: the floor of the bound
    ]
    for (fs, d, r), bound, cap, block in cases:
        ch = ct.DopplerChannel(fs, 0.0, d, r)
        assert (ch.max_out(), ch.capacity(), ch.block_inputs(ch.capacity())) == (bound, cap, block)
    ch = ct.DopplerChannel(1e6, 0.0, 10.0, 0.0)
    assert ch.block_inputs(0) == 1 and ch.block_inputs(2**64 - 1) == 4096


def render_through(ch, x, sizes=None):
    """Feed x as a renderer does: an output buffer of the channel's
    capacity, each block as long as the block rule allows (or the next of
    `sizes`); returns the outputs and the largest count one block wrote."""
    cap = ch.capacity()
    out = np.empty(cap, np.complex64)
    got, at, most = [], 0, 0
    while at < len(x):
        m = ch.block_inputs(cap) if sizes is None else sizes[len(got) % len(sizes)]
        w = ch.process(x[at:at + m], out)
        got.append(out[:w].copy())
        most = max(most, w)
        at += m
    return np.concatenate(got), cap, most


def test_many_outputs_per_input_fit_the_capped_buffer_block_by_block():
    # f = 1e-3: a thousand outputs per input.  Blocks of the block rule's
    # size never fill the 2^20 buffer and give the stream of one call.
    x = complex_noise(6000, 8)
    ch = ct.DopplerChannel(1e6, 1e9, -999000.0, 0.0)
    got, cap, most = render_through(ch, x)
    assert cap == CAP and most < cap
    one = ct.DopplerChannel(1e6, 1e9, -999000.0, 0.0)
    want = process(one, x, capacity=1001 * len(x))
    assert abs(len(want) - 1000 * len(x)) <= 2
    np.testing.assert_array_equal(got, want)


def test_clock_through_zero_never_needs_more_than_the_capped_buffer():
    # "fs" 1 with a rate of -20 ppm/s (a scene file's defaults): f falls
    # from 1 through 0 at input 50000, the outputs per input grow without
    # bound and the ratio then clamps at 1e-6.  Every block stays within the
    # capped buffer, the input that would write more than the buffer enters
    # as backlog, and past the zero one output comes per 10^6 inputs.
    ch = ct.DopplerChannel(1.0, 0.0, 0.0, -20.0)
    x = np.ones(50_000 + 3, np.complex64)
    got, cap, most = render_through(ch, x)
    assert cap == CAP and most <= cap
    assert ch.block_inputs(cap) == 1
    near_zero = np.sum(1 / (1 - 20e-6 * np.arange(50_000)))
    assert len(got) >= near_zero
    produced = ch.fields["produced"]
    assert produced == len(got)
    # Past the zero: the clamp.
    more = process(ch, np.ones(10**6, np.complex64), capacity=CAP)
    assert len(more) <= 2


@pytest.mark.parametrize("fs, carrier, doppler, rate", [
    (1e6, 1e9, 10.0, float("nan")), (1e6, float("inf"), 10.0, 0.0), (1e6, 1e9, float("inf"), 0.0),
    (1e6, 1e9, 10.0, float("-inf")), (5e-324, 1e9, 10.0, 1.0), (1e6, float("nan"), 1.0, 1.0),
])
def test_non_finite_settings_never_crash(isolated, fs, carrier, doppler, rate):
    # Whatever the samples become, the sizes stay bounded and defined.
    r = isolated(f"""
        import numpy as np
        from zelkor import _tessel_compose_tests as ct
        ch = ct.DopplerChannel(*map(float, {[repr(v) for v in (fs, carrier, doppler, rate)]!r}))
        assert 2 <= ch.max_out() <= 65536 * 10**6 + 2
        cap = ch.capacity()
        assert cap <= 2**20
        out = np.empty(cap, np.complex64)
        for _ in range(3):
            assert ch.process(np.ones(ch.block_inputs(cap), np.complex64), out) <= cap
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_capacity_bounds_one_call_and_the_rest_of_its_block_is_dropped():
    # Without the block rule the capacity still holds: the call stops where
    # the buffer is full (the input then waiting enters as backlog), and the
    # rest of the block is not pushed.
    x = complex_noise(1000, 3)
    ch = ct.DopplerChannel(1e6, 1e9, 10.0, 0.0)
    first = process(ch, x, capacity=300)
    assert len(first) == 300
    assert ch.fields["consumed"] == 1000 and ch.fields["var_pending"] == 1
    np.testing.assert_array_equal(first, channel_model(1e6, 1e9, 10.0, 0.0, x)[:300])


@counts_allocations
def test_processing_allocates_nothing(isolated):
    r = run_counted(isolated, """
        import numpy as np
        from zelkor import _tessel_compose_tests as ct
        x = np.ones(70000, np.complex64)
        out = np.empty(2**20, np.complex64)
        counts = []
        for args in [(1e6, 2e9, 100.0, 1.0), (1e6, 0.0, 50.0, 0.0), (1.0, 0.0, 0.0, -20.0)]:
            ch = ct.DopplerChannel(*args)
            ch.process(x[:10], out)
            counts.append(count(lambda: ch.process(x, out), reps=3))
        print(count(lambda: np.empty(1 << 20)) > 0, *counts)
    """)
    assert r.returncode == 0, r.stderr
    control, *counts = r.stdout.split()
    assert control == "True" and counts == ["0"] * 3


@pytest.mark.parametrize("fs, doppler, rate", [
    (1e6, 0.0, 0.0), (1e6, 1000.0, 0.0), (1e6, -1000.0, 0.0), (1e6, -999000.0, 0.0), (1e6, 250.0, -3e5),
    (1e6, -999750.0, 0.0), (1.0, 0.0, -20.0), (1.0, -999000.0, -20.0), (1e6, 1e12, 0.0), (1e6, 10.0, float("nan")),
])
def test_inputs_for_feeds_no_input_the_wanted_outputs_do_not_need(fs, doppler, rate):
    # A renderer that wants N more outputs feeds m = inputs_for(N) inputs:
    # the first m - 1 must write fewer than N, so every input fed is one the
    # N outputs need whatever the cut; m stays within one block and, where
    # the clock is plain, close to N * f.
    rng = np.random.default_rng(7)
    ch, twin = ct.DopplerChannel(fs, 0.0, doppler, rate), ct.DopplerChannel(fs, 0.0, doppler, rate)
    out = np.empty(CAP, np.complex64)
    x = complex_noise(4096, 1)
    for _ in range(120):
        wanted = int(rng.choice([1, 2, 3, 4, 5, 17, 1000, 4096, 65536]))
        m = ch.inputs_for(wanted)
        assert 1 <= m <= 4096
        if m > 1:
            assert twin.process(x[:m - 1], out) < wanted
        twin.process(x[m - 1:m], out)
        f = 1 + (doppler + rate * ch.fields["consumed"] / fs) * 1e-6
        if rate == 0 and abs(f - 1) < 0.01:
            assert m >= min(0.99 * wanted * f - 3, 4096)
        ch.process(x[:m], out)
        assert ch.fields["consumed"] == twin.fields["consumed"]
