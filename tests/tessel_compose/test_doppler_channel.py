"""Doppler channel: bit for bit against a NumPy model (warp on input time,
the variable-rate push output by output from the identity row with the lead
inputs in, the carrier turn on output time through the C library's cosf and
sinf), the closed forms of a moving emitter (carrier phase advance, tone
frequency scaling, Doppler rate, output counts, no delay), rests that keep
the clocks, chunking, the refusals, the ratio clamp, and the bounded output
buffer with the block rule."""

import math
import pathlib
import sys

import numpy as np
import pytest

from zelkor import _tessel_compose_tests as ct
from _alloc_counter import counts_allocations, run_counted
from _signals import crandn

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tessel"))
from _sample_models import KS_BANK, libm_f32, mac_complex, varrate_model  # noqa: E402

cosf, sinf = libm_f32("cosf"), libm_f32("sinf")
BLOCK = 65536
CAP = 2**20
LEAD = 10  # inputs in before the first output: the bank's centre on the first


def channel_model(fs, carrier, doppler, rate, x):
    """The channel's outputs for x from creation, with room to spare."""
    base = 1.0 / (1.0 + doppler * 1e-6)
    warp = [1.0 / (1.0 + (doppler + rate * float(i) / fs) * 1e-6) - base for i in range(len(x))]
    y, _ = varrate_model(base, x, warp, phase=2**31, lead=LEAD)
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
    # Resting at time 0; the first process resumes it: the identity row,
    # the lead inputs due before the first output.
    ch = ct.DopplerChannel(2e6, 1e9, -999999.0, 3.0)  # f(0) = 1e-6: still a clock
    f = ch.fields
    assert (f["consumed"], f["produced"], f["block"]) == (0, 0, BLOCK)
    assert f["rate"] == 1 / (1 + -999999.0 * 1e-6)
    assert (f["running"], f["rest_at"], f["idle"]) == (False, 0.0, 0)
    ch.resume()
    f = ch.fields
    assert (f["running"], f["consumed"], f["var_phase"], f["var_advance"], f["var_pending"]) == \
        (True, 0, 2**31, LEAD, 0)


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
    x = crandn(n, 5)
    want = channel_model(fs, carrier, doppler, rate, x)
    ch = ct.DopplerChannel(fs, carrier, doppler, rate)
    np.testing.assert_array_equal(process(ch, x), want)
    assert (ch.fields["consumed"], ch.fields["produced"]) == (n, len(want))
    # Pieces of 10, then random pieces (some empty): the same stream.
    for cuts in (np.arange(10, n, 10), np.sort(np.random.default_rng(n).integers(0, n, 12))):
        ch = ct.DopplerChannel(fs, carrier, doppler, rate)
        got = [process(ch, x[a:b]) for a, b in zip(np.r_[0, cuts], np.r_[cuts, n])]
        np.testing.assert_array_equal(np.concatenate(got), want)


def test_no_doppler_is_the_identity_undelayed_and_unturned():
    # A channel with doppler and rate 0 (a persistent channel can be so):
    # step exactly 1, every output the identity row over the inputs, output
    # k standing on input k (the lead inputs in before the first), no
    # carrier turn although a carrier is set; produced still counts.
    x = crandn(500, 2)
    ch = ct.DopplerChannel(1e6, 1e9, 0.0, 0.0)
    y = process(ch, x)
    assert len(y) == 500 - LEAD and ch.fields["produced"] == 500 - LEAD
    xpad = np.concatenate([np.zeros(19, np.complex64), x])
    idx = 19 + np.arange(500 - LEAD)[:, None] + LEAD - 1 - np.arange(19)[None, :]
    np.testing.assert_array_equal(y, mac_complex(np.broadcast_to(KS_BANK[2048], idx.shape), xpad[idx]))
    np.testing.assert_allclose(y, x[:500 - LEAD], rtol=1e-6, atol=1e-6)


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


@pytest.mark.parametrize("d, r", [(2000.0, 0.0), (-3000.0, 0.0), (40.0, 5e5), (-25.0, -8e5)])
def test_slow_tone_follows_the_ideal_warped_tone_without_delay(d, r):
    # Output k stands at input time t_k, t_0 = 0: a slow tone comes out as
    # the tone at those times, within the filter's passband ripple and its
    # 4096-phase grid, from the first output on (the silence before the
    # first input costs the first outputs little: they stand within a few
    # hundredths of an input of whole inputs).  Output 0 is input 0.  Each
    # step is the clock at the input the output waits on, about LEAD inputs
    # ahead of it, 9.5 ahead of the step's middle: dt/dk = f(t + 9.5), so
    # t_k = f(9.5) (e^(beta k) - 1) / beta with beta the clock's slope per
    # input (k f(0) for a constant clock).
    f0, n, fs = 0.01, 30_000, 1e6
    x = np.exp(2j * np.pi * f0 * np.arange(n)).astype(np.complex64)
    y = process(ct.DopplerChannel(fs, 0.0, d, r), x)
    beta = r * 1e-6 / fs
    k = np.arange(len(y))
    t = k * (1 + d * 1e-6) if r == 0 else (1 + (d + r * 9.5 / fs) * 1e-6) * np.expm1(beta * k) / beta
    assert abs(y[0] - 1) < 1e-6
    assert np.max(np.abs(y[:20] - np.exp(2j * np.pi * f0 * t[:20]))) < 2e-3
    assert np.max(np.abs(y[20:] - np.exp(2j * np.pi * f0 * t[20:]))) < 1e-3


@pytest.mark.parametrize("d, r", [(300.0, 0.0), (-45.0, 0.0), (300.0, 2000.0), (-45.0, -3000.0)])
def test_a_rest_keeps_the_clocks_and_resumes_without_delay(d, r):
    # Noise through the channel, a pause that drops the last 3 outputs, a
    # million silent outputs, then ones: the first output after the rest is
    # the first one, at once (the ring emptied, the lead taken again), turned
    # by the carrier phase of its output time (produced: the outputs played
    # and skipped), and the input time stands where the clock put it:
    # t(P) = f(0) (e^(beta P) - 1) / beta (P f(0) for a constant clock)
    # within an input.
    fs, carrier = 1e6, 1e9
    ch = ct.DopplerChannel(fs, carrier, d, r)
    played = len(process(ch, crandn(5000, 4)))
    ch.pause(3)
    ch.pause(7)  # resting already: nothing
    f = ch.fields
    assert (f["running"], f["produced"], f["idle"]) == (False, played - 3, 0)
    ch.skip(10**6)
    ch.skip(0)
    P = played - 3 + 10**6
    assert (ch.fields["produced"], ch.fields["idle"]) == (P, 10**6)
    y = process(ch, np.ones(4000, np.complex64))
    beta = r * 1e-6 / fs
    t = P * (1 + d * 1e-6) if r == 0 else (1 + d * 1e-6) * np.expm1(beta * P) / beta
    assert abs(ch.fields["consumed"] - 4000 - t) <= 1
    k = P + np.arange(len(y))
    phi = carrier * 1e-6 * (k / fs) * (d + 0.5 * r * (k / fs))
    np.testing.assert_allclose(np.angle(y * np.exp(-2j * np.pi * (phi - np.floor(phi)))), 0.0, rtol=0, atol=2e-5)
    np.testing.assert_allclose(np.abs(y[:3000]), 1.0, rtol=0, atol=2e-3)
    assert abs(abs(y[0]) - 1) < 1e-6


def test_rests_hold_the_clocks_within_bounds():
    # Skips saturate; a resume holds the input time within 2^62; a clock at
    # or below zero takes the push's clamp.
    ch = ct.DopplerChannel(1e6, 1e9, 10.0, 0.0)
    ch.skip(2**64 - 1)
    ch.skip(5)
    assert (ch.fields["produced"], ch.fields["idle"]) == (2**64 - 1, 2**64 - 1)
    ch.resume()
    assert ch.fields["consumed"] == 2**62 and ch.fields["running"]
    ch = ct.DopplerChannel(1.0, 0.0, 0.0, -20.0)  # f crosses 0 at input 50000
    ch.skip(10**5)
    ch.resume()
    assert 0 < ch.fields["consumed"] < 50_000


def prototype_response(nu):
    """|H| of the bank's prototype (4096 points per input, the rows
    interleaved back into it) at nu cycles per input, unit at 0."""
    proto = KS_BANK.T.reshape(-1).astype(np.float64)  # point p + 4096 j is row p, tap j
    i = np.arange(proto.size)
    return np.abs(np.exp(-2j * np.pi * np.outer(np.atleast_1d(nu), i) / 4096) @ proto) / 4096


@pytest.mark.parametrize("nu, at_least, at_most", [
    (0.05, 60, None), (0.2, 60, None), (0.3, 60, None), (0.35, 60, None), (0.39, 60, None), (0.40, 60, None),
    (-0.39, 60, None), (0.42, 30, 45), (0.45, 15, 25), (-0.45, 15, 25), (0.47, 8, 13), (0.49, 1, 6),
])
def test_image_rejection_over_frequency(nu, at_least, at_most):
    # What the docs promise: a tone at nu cycles per sample through a
    # 1000-ppm channel comes out at nu f with one image, that of its
    # replica nu - sign(nu) folded back, at nu f - sign(nu) (f - 1), its
    # power below the tone's by |H(nu) / H(1 - |nu|)|^2 of the bank's
    # prototype: at least 60 dB up to 0.40 fs, much less above.
    n, f = 1 << 16, 1 + 1000e-6
    x = np.exp(2j * np.pi * nu * np.arange(n + 200)).astype(np.complex64)
    y = process(ct.DopplerChannel(1e6, 0.0, 1000.0, 0.0), x)[:n].astype(np.complex128)
    assert y.size == n
    psd = np.abs(np.fft.fft(y * np.kaiser(n, 20))) ** 2

    def power(freq):
        k = int(round((freq % 1.0) * n))
        return np.sum(psd[np.arange(k - 8, k + 9) % n])

    tone, image = power(nu * f), power(nu * f - np.sign(nu) * (f - 1))
    db = 10 * np.log10(tone / image)
    want = 20 * np.log10(prototype_response(abs(nu)) / prototype_response(1 - abs(nu)))[0]
    assert abs(db - want) < 1.0
    assert db >= at_least and (at_most is None or db <= at_most)


def test_passband_droop_near_half_the_rate():
    # The docs: flat within 0.01 dB to 0.40 fs, 0.9 dB down at 0.45 fs,
    # 4.5 dB at 0.49 fs.
    db = 20 * np.log10(prototype_response([0.0, 0.2, 0.40, 0.45, 0.49]))
    assert np.all(np.abs(db[:3]) < 0.01)
    assert db[3] == pytest.approx(-0.93, abs=0.05) and db[4] == pytest.approx(-4.48, abs=0.05)


@pytest.mark.parametrize("doppler, rate, fs", [
    (100.0, 0.0, 1e6), (-100.0, 0.0, 1e6), (5000.0, 0.0, 1e6), (-20000.0, 0.0, 1e6), (0.0, 0.0, 1e6),
    (100.0, 1e4, 1e6), (-50.0, -3e4, 1e6),
])
def test_output_count_is_the_inputs_over_the_clock_factor(doppler, rate, fs):
    n = 10**6
    ch = ct.DopplerChannel(fs, 1e9, doppler, rate)
    w = len(process(ch, np.zeros(n, np.complex64)))
    want = np.sum(1 / (1 + (doppler + rate * np.arange(LEAD, n) / fs) * 1e-6))  # the lead writes none
    assert abs(w - want) <= 2
    if rate == 0:
        assert abs(w - (n - LEAD) / (1 + doppler * 1e-6)) <= 2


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
    x = crandn(6000, 8)
    ch = ct.DopplerChannel(1e6, 1e9, -999000.0, 0.0)
    got, cap, most = render_through(ch, x)
    assert cap == CAP and most < cap
    one = ct.DopplerChannel(1e6, 1e9, -999000.0, 0.0)
    want = process(one, x, capacity=1001 * len(x))
    # Outputs up to input time len(x) - 10.5 (the last input's wait): 1000 per input.
    assert abs(len(want) - (1000 * (len(x) - LEAD - 0.5) + 1)) <= 2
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
    x = crandn(1000, 3)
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
    x = crandn(4096, 1)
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
