"""Synth engine: creation and its parts, the noise sigma in every SNR mode,
every waveform type against an independent model (PN registers written from
their step rules, the RRC shaping against np.convolve and bit for bit
against the FIR and resampler models, the oscillator's sine table, the chirp
recursion, AWGN), the worked examples, splits and resume for every type and
path, the "TSLS" blob, the composer's operations, and the mended faults."""

import ctypes
import ctypes.util
import math
import struct

import numpy as np
import pytest
from scipy import stats

from zelkor import _tessel_tests as tt
from zelkor import tessel
from _alloc_counter import counts_allocations, run_counted
from _codegen_ref import fibonacci_chips, galois_chips
from _hostile import HERE
from _sample_models import (HEADER_TAMPERS, assert_blob_refused, check_splits_and_resume, fir_model, libm_f32, lo_model,
                            polyphase_split, random_splits, resampler_model, rrc_taps, tampered)

Q = np.float32(0.70710677)
SIN_PI = np.float32(1.2246469e-16)
TYPES = ["tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"]
MODES = ["auto", "fs", "ebno", "esno"]
cosf, sinf = libm_f32("cosf"), libm_f32("sinf")
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
sqrtf = libm_f32("sqrtf")


def Synth(type="tone", fs=1e6, freq=0.0, snr=100.0, snr_mode="auto", seed=0, sps=8, pn_length=7, pn_poly=0,
          lfsr="galois", f_end=0.0):
    """The test-only handle over tessel_synth_create, with the Python words."""
    return tt.Synth(TYPES.index(type), fs, freq, snr, MODES.index(snr_mode), seed, sps, pn_length, pn_poly,
                    ["galois", "fibonacci"].index(lfsr), f_end)


def cplx(re, im=0.0):
    out = np.empty(np.broadcast(re, im).shape, np.complex64)
    out.real, out.imag = re, im
    return out


def chips(n, length=7, seed=1, poly=0, lfsr="galois"):
    model = galois_chips if lfsr == "galois" else fibonacci_chips
    return np.array(model(poly or tessel.mls_poly(length), seed or 1, length, n), np.uint8)


def bpsk_symbols(c):
    return cplx((1 - 2 * c.astype(np.float32)).astype(np.float32))


def qpsk_symbols(c):
    return cplx(np.where(c[0::2] == 1, -Q, Q), np.where(c[1::2] == 1, -Q, Q))


def mix(s, c=None, w=None):
    """out = s * c + w in float32, each term omitted when absent."""
    re, im = s.real.astype(np.float32), s.imag.astype(np.float32)
    if c is not None:
        re, im = re * c.real - im * c.imag, re * c.imag + im * c.real
    if w is not None:
        re, im = re + w.real, im + w.imag
    return cplx(re, im)


def sigma_model(type, snr, mode, nsps):
    """The effective SNR in double, the sigma in float (C library powf, sqrtf)."""
    if mode == "auto":
        mode = "esno" if type in ("bpsk", "qpsk") else "fs"
    eff = snr
    if mode == "esno":
        eff = snr + math.log10(nsps) * -10.0
    elif mode == "ebno":
        eff = snr + (math.log10(2.0 if type == "qpsk" else 1.0) - math.log10(nsps)) * 10.0
    x = np.float32(np.float32(eff) * np.float32(-0.1))
    return sqrtf(float(np.float32(_libm.powf(10.0, float(x)) * np.float32(0.5))))


# ---------------------------------------------------------------------------
# Creation
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("sps, nsps", [(0, 1), (-3, 1), (1, 1), (2, 2), (8, 8), (2**31 - 1, 2**31 - 1)])
def test_samples_per_symbol(sps, nsps):
    assert Synth("bpsk", sps=sps).fields["nsps"] == nsps


@pytest.mark.parametrize("type, freq, snr, lo, pn, awgn", [
    ("tone", 0.0, 100.0, False, False, False),
    ("tone", 1000.0, 99.9, True, False, True),
    ("tone", float("nan"), float("nan"), True, False, False),
    ("noise", 1000.0, 100.0, False, False, True),
    ("noise", 0.0, 200.0, False, False, True),
    ("pn", 1000.0, 10.0, True, True, True),
    ("bpsk", 0.0, 100.0, False, True, False),
    ("qpsk", -5.0, 150.0, True, True, False),
    ("chirp", 1000.0, 20.0, False, False, True),
    ("bits", 3.0, 100.0, True, False, False),
    ("symbols", 0.0, -20.0, False, False, True),
    ("dsss", 1.0, 100.0, True, True, False),
])
def test_parts_by_type(type, freq, snr, lo, pn, awgn):
    f = Synth(type, fs=1e6, freq=freq, snr=snr).fields
    assert (f["lo"], f["pn"], f["awgn"], f["fir"], f["resampler"]) == (lo, pn, awgn, False, False)


def test_frequencies_are_normalised_by_one_reciprocal():
    f = Synth("tone", fs=1e6, freq=1000.0).fields
    assert f["freq_norm"] == 1000.0 * (1 / 1e6)
    assert f["lo_step"] == tt.lo_step(1000.0 * (1 / 1e6))
    g = Synth("chirp", fs=3e6, freq=1e5, f_end=7e5).fields
    assert (g["freq_norm"], g["f_end_norm"]) == (1e5 * (1 / 3e6), 7e5 * (1 / 3e6))
    z = Synth("tone", fs=0.0, freq=1000.0).fields  # an oscillator at frequency 0
    assert z["lo"] and z["freq_norm"] == 0.0 and z["lo_step"] == 0


@pytest.mark.parametrize("type, length, poly, created", [
    ("pn", 1, 0, False), ("pn", 65, 0, False), ("pn", 7, 0x41, True), ("bpsk", 2, 0, True),
    ("qpsk", 64, 0, True), ("qpsk", 0, 0x41, False), ("bpsk", 70, 0x41, False),
])
def test_pn_types_need_their_register(type, length, poly, created):
    if created:
        f = Synth(type, pn_length=length, pn_poly=poly).fields
        assert f["pn_poly"] == (poly or tessel.mls_poly(length)) & ((1 << length) - 1)
    else:
        with pytest.raises(MemoryError, match="tessel_synth_create returned NULL"):
            Synth(type, pn_length=length, pn_poly=poly)


def test_dsss_register_is_optional():
    assert not Synth("dsss", pn_length=1).fields["pn"]
    assert not Synth("dsss", pn_length=0, pn_poly=0x41).fields["pn"]  # pn_create refuses: no register
    assert Synth("dsss", pn_length=1, pn_poly=1).fields["pn"]
    g = Synth("dsss", pn_length=1)
    assert g.set_dsss_cont([0, 1], 2.0, 2, None) == -1  # prbs needs the register
    assert g.set_dsss_cont([0, 1], 2.0, 0, None) == 0


def test_seed_zero_seeds_the_register_with_one_and_the_noise_with_zero():
    a, b = Synth("bpsk", sps=1, seed=0), Synth("bpsk", sps=1, seed=1)
    assert a.fields["pn_seed"] == 1
    np.testing.assert_array_equal(a.steps(300), b.steps(300))
    na, nb = Synth("bpsk", seed=0, snr=0), Synth("bpsk", seed=1, snr=0)
    np.testing.assert_array_equal(na.noise_steps(64), tt.AWGN(0, na.fields["sigma"]).generate(64))
    assert not np.array_equal(na.noise_steps(64), nb.noise_steps(64))


# ---------------------------------------------------------------------------
# Noise sigma
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("type", ["tone", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"])
@pytest.mark.parametrize("mode", MODES + [7])
@pytest.mark.parametrize("snr, sps", [(10.0, 8), (-3.5, 1), (42.25, 6), (99.99, 0)])
def test_sigma_in_every_mode(type, mode, snr, sps):
    m = mode if isinstance(mode, int) else MODES.index(mode)
    g = tt.Synth(TYPES.index(type), 1e6, 0.0, snr, m, 1, sps, 7, 0, 0, 0.0)
    word = "fs" if isinstance(mode, int) else mode  # any mode above 3 is fs
    assert g.fields["sigma"] == sigma_model(type, snr, word, max(sps, 1))


def test_noise_engine_sigma_ignores_snr_and_mode():
    for snr in (100.0, 200.0, 3.0, -10.0, float("nan")):
        for mode in range(5):
            g = tt.Synth(1, 1e6, 0.0, snr, mode, 1, 4, 7, 0, 0, 0.0)
            assert g.fields["sigma"] == np.float32(1 / math.sqrt(2)), (snr, mode)


@pytest.mark.parametrize("type, mode, sps, sigma", [
    ("bpsk", "auto", 8, 0.6324555), ("pn", "auto", 8, 0.2236068), ("dsss", "auto", 8, 0.2236068),
    ("qpsk", "esno", 4, 0.4472136), ("qpsk", "ebno", 4, 0.3162278), ("bpsk", "ebno", 4, 0.4472136),
])
def test_sigma_closed_form(type, mode, sps, sigma):
    assert Synth(type, snr=10.0, snr_mode=mode, sps=sps).fields["sigma"] == pytest.approx(sigma, rel=1e-6)
    if type == "pn":
        assert Synth(type, snr=10.0).fields["sigma"] == np.float32(tessel.tessel_awgn_amplitude(10, 1))


def test_noise_engine_is_unit_power_gaussian():
    g = tessel._SynthEngine("noise", snr=3.0, seed=11)
    x = g.steps(200_000).astype(np.complex128)
    assert np.mean(np.abs(x) ** 2) == pytest.approx(1.0, rel=0.01)
    s = float(np.float32(0.70710677))
    assert stats.kstest(x.real / s, "norm").pvalue > 1e-3
    assert stats.kstest(x.imag / s, "norm").pvalue > 1e-3
    assert g.get_sym_pos() == 0  # no symbol clock


@pytest.mark.parametrize("type, snr, mode, sps, per", [
    # per: the samples over which the SNR counts the unit-power signal's
    # energy (a symbol for Es/N0, a bit for Eb/N0, one sample for fs)
    ("bpsk", 5.0, "auto", 4, 4), ("tone", -2.0, "fs", 8, 1), ("qpsk", 7.0, "ebno", 2, 1), ("qpsk", 3.0, "ebno", 8, 4),
    ("qpsk", 1.0, "auto", 6, 6), ("pn", 4.0, "esno", 3, 3), ("pn", 4.0, "auto", 3, 1), ("bpsk", 6.0, "ebno", 1, 1),
])
def test_noise_power_follows_the_snr(type, snr, mode, sps, per):
    g = tessel._SynthEngine(type, fs=1.0, snr=snr, snr_mode=mode, sps=sps, seed=4)
    clean = tessel._SynthEngine(type, fs=1.0, sps=sps, seed=4)
    n = 100_000
    w = g.steps(n).astype(np.complex128) - clean.steps(n)
    sigma = sigma_model(type, snr, mode, sps)
    power = np.mean(np.abs(w) ** 2)
    assert power == pytest.approx(2 * sigma**2, rel=0.02)
    assert stats.kstest(w.real / sigma, "norm").pvalue > 1e-3
    # The SNR's closed form: 2 n power / N0 is chi-square with 2 n degrees
    # of freedom, N0 = per / 10^(snr / 10).
    lo, hi = stats.chi2.ppf([1e-6, 1 - 1e-6], 2 * n) / (2 * n)
    assert lo < power / (per * 10 ** (-snr / 10)) < hi


# ---------------------------------------------------------------------------
# Waveforms against their models
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("type", ["pn", "bpsk"])
@pytest.mark.parametrize("sps", [1, 3, 8])
@pytest.mark.parametrize("length, poly, seed, lfsr", [(7, 0, 1, "galois"), (9, 0, 0x155, "fibonacci"),
                                                     (23, 0x420000, 77, "galois"), (64, 0, 2**32 - 1, "galois")])
def test_plain_chips_are_held_for_sps_samples(type, sps, length, poly, seed, lfsr):
    n = 3000
    g = tessel._SynthEngine(type, sps=sps, pn_length=length, pn_poly=poly, seed=seed, lfsr=lfsr)
    want = np.repeat(1 - 2 * chips(-(-n // sps), length, seed, poly, lfsr).astype(np.float32), sps)[:n]
    np.testing.assert_array_equal(g.steps(n), cplx(want))


@pytest.mark.parametrize("sps", [1, 4, 5])
def test_qpsk_takes_i_then_q(sps):
    n = 2000
    g = tessel._SynthEngine("qpsk", sps=sps, seed=3)
    want = np.repeat(qpsk_symbols(chips(2 * -(-n // sps), seed=3)), sps)[:n]
    np.testing.assert_array_equal(g.steps(n), want)


def test_tone_is_the_oscillator_bit_for_bit():
    fs, f, n = 48000.0, 1234.5, 5000
    g = tessel._SynthEngine("tone", fs=fs, freq=f)
    c = lo_model(tt.lo_step(f * (1 / fs)), 0, n, tt.sine_table())
    x = g.steps(n)
    np.testing.assert_array_equal(x, mix(cplx(np.ones(n, np.float32)), c))
    k = np.arange(n)
    assert np.abs(x - np.exp(2j * np.pi * (f / fs) * k)).max() < 2e-4


@pytest.mark.parametrize("type, sps", [("bpsk", 4), ("qpsk", 3), ("pn", 1)])
def test_carrier_and_noise_mix_bit_for_bit(type, sps):
    n, fs, f, seed = 6000, 1e6, -23456.0, 9
    g = Synth(type, fs=fs, freq=f, snr=6.0, sps=sps, seed=seed)
    sigma = g.fields["sigma"]
    nsym = -(-n // sps)
    s = qpsk_symbols(chips(2 * nsym, seed=seed)) if type == "qpsk" else bpsk_symbols(chips(nsym, seed=seed))
    s = np.repeat(s, sps)[:n]
    c = lo_model(tt.lo_step(f * (1 / fs)), 0, n, tt.sine_table())
    w = tt.AWGN(seed, sigma).generate(n)
    np.testing.assert_array_equal(g.steps(n), mix(s, c, w))


@pytest.mark.parametrize("sps, ntaps", [(8, 65), (4, 33), (2, 8), (1, 9), (6, 49), (3, 25), (5, 7)])
def test_rrc_shaping_on_both_paths(sps, ntaps):
    # Symbol 0 is the first chip drawn; after priming, the polyphase output
    # equals the FIR output equals the convolution of the zero-stuffed
    # symbols with the taps scaled by sqrt(sps) in float32.
    n = 4000
    taps = rrc_taps(ntaps, max(sps, 2))
    g = Synth("bpsk", sps=sps, seed=21)
    assert g.set_rrc(taps) == 0
    polyphase = sps & (sps - 1) == 0
    assert (g.fields["resampler"], g.fields["fir"]) == (polyphase, not polyphase)
    x = g.steps(n)
    scaled = taps * np.float32(np.sqrt(sps))
    nsym = n // sps + ntaps + 2
    syms = bpsk_symbols(chips(nsym, seed=21))
    stuffed = np.zeros(nsym * sps, np.complex64)
    stuffed[::sps] = syms
    ref = np.convolve(stuffed.astype(np.complex128), scaled.astype(np.float64))[:n]
    assert np.abs(x - ref).max() <= 1e-5 * np.abs(ref).max() * np.sqrt(ntaps)
    if polyphase:
        coeffs, T = polyphase_split(scaled, sps)
        model = resampler_model(coeffs, sps, 2**32 // sps % 2**32, syms, n + sps)[sps:]
    else:
        model = fir_model(scaled, stuffed[:n])
    np.testing.assert_array_equal(x, model)


def test_single_tap_fir_scales_by_root_sps():
    g = tessel._SynthEngine("bpsk", sps=3, seed=1)
    g.set_rrc([1.0])
    x = g.steps(30)
    r3 = np.float32(1.7320508)
    s = bpsk_symbols(chips(10))
    np.testing.assert_array_equal(x[::3], s * r3)
    assert not np.any(x[1::3]) and not np.any(x[2::3])


def test_new_taps_replace_the_filter_whatever_its_kind():
    g = Synth("bpsk", sps=8)
    assert g.set_rrc(rrc_taps(17, 8)) == 0 and g.fields["resampler"]
    assert g.set_rrc([1.0, 0.5]) == 0 and g.fields["resampler"]
    h = Synth("bpsk", sps=6)
    h.set_rrc([1.0])
    assert h.fields["fir"]
    h.set_rrc([1.0, 2.0])
    assert h.fields["fir"] and not h.fields["resampler"]


def test_polyphase_primes_again_after_new_taps():
    taps = rrc_taps(33, 4)
    stream = (np.arange(1, 41) * (1 + 0.5j)).astype(np.complex64)
    tessel_g = tessel._SynthEngine("symbols", sps=4)
    tessel_g.set_symbols(stream)
    tessel_g.set_rrc(taps)
    tessel_g.steps(37)  # 1 + 9 symbols taken: priming, then 37 outputs
    tessel_g.set_rrc(taps)
    x = tessel_g.steps(200)
    coeffs, T = polyphase_split(taps * np.float32(2.0), 4)
    k = 1 + 9  # symbols taken by the first filter
    rest = np.roll(stream, -k)
    want = resampler_model(coeffs, 4, 2**30, np.tile(rest, 3), 204)[4:]
    np.testing.assert_array_equal(x, want)


def chirp_model(f0, f1, span, n):
    slope = (f1 - f0) / span if span else 0.0
    phase, out = 0.0, np.empty(n, np.complex64)
    for i in range(n):
        a = float(np.float32(2 * math.pi * phase))
        out[i] = complex(cosf(a), sinf(a))
        k = i if span == 0 or i < span else span
        t = (slope * k + f0) + phase
        phase = t - math.floor(t)
    return out


@pytest.mark.parametrize("span", [0, 100, 1000])
def test_chirp_bit_for_bit_and_its_instantaneous_frequency(span):
    fs, f0, f1, n = 1.0, 0.1, 0.3, 1500
    g = tessel._SynthEngine("chirp", fs=fs, freq=f0, f_end=f1)
    g.set_chirp_span(span)
    x = g.steps(n)
    r = 1 / fs
    c = chirp_model(f0 * r, f1 * r, span, n)
    np.testing.assert_array_equal(x, mix(cplx(np.ones(n, np.float32)), c))
    assert x[0] == 1
    inst = np.diff(np.unwrap(np.angle(x.astype(np.complex128)))) / (2 * np.pi)
    i = np.arange(n - 1)
    want = f0 + ((f1 - f0) / span if span else 0.0) * np.minimum(i, span)
    assert np.abs(inst - want).max() < 1e-6
    if span == 100:
        assert inst[100] == pytest.approx(0.3, abs=1e-6) and inst[50] == pytest.approx(0.2, abs=1e-6)


def test_first_chirp_span_wins_and_reset_keeps_it():
    g = Synth("chirp", fs=1.0, freq=0.1, f_end=0.3)
    g.set_chirp_span(0)
    assert g.fields["chirp_span"] == 0
    g.set_chirp_span(100)
    g.set_chirp_span(7)
    g.reset()
    assert (g.fields["chirp_span"], g.fields["chirp_slope"]) == (100, (0.3 - 0.1) / 100)
    t = Synth("tone")
    t.set_chirp_span(100)
    assert t.fields["chirp_span"] == 0


@pytest.mark.parametrize("pattern, m, sps, want", [
    ([1, 0], 1, 1, [complex(-1, SIN_PI), 1, complex(-1, SIN_PI), 1]),
    ([1, 0, 1], 0, 2, [1, 1, 0, 0, 1, 1, 1, 1, 0, 0]),
    ([0, 2, 255], 0, 1, [0, 1, 1, 0]),
    ([0, 1, 1, 1], 2, 1, [-Q + 1j * Q, -Q - 1j * Q, -Q + 1j * Q]),
    ([0, 1, 1], 2, 1, [-Q + 1j * Q, Q - 1j * Q, -Q - 1j * Q, -Q + 1j * Q]),
])
def test_bit_patterns(pattern, m, sps, want):
    g = tessel._SynthEngine("bits", sps=sps)
    g.set_bits(pattern, m)
    np.testing.assert_array_equal(g.steps(len(want)), np.array(want, np.complex64))


def test_eight_phases_by_the_gray_rule():
    g = Synth("bits", sps=1)
    v = np.arange(8)
    bits = ((v[:, None] >> np.array([2, 1, 0])) & 1).ravel().astype(np.uint8)
    assert g.set_bits(bits, 3) == 0 and g.set_bits(bits, 4) == -1
    k = v.copy()
    for s in (1, 2):
        k ^= v >> s
    theta = k * (2 * np.pi) / 8
    np.testing.assert_array_equal(g.steps(8), cplx(np.cos(theta).astype(np.float32), np.sin(theta).astype(np.float32)))


def test_symbol_stream_is_cyclic():
    s = np.array([1 + 2j, -3j], np.complex64)
    g = tessel._SynthEngine("symbols", sps=2)
    g.set_symbols(s)
    np.testing.assert_array_equal(g.steps(6), s[[0, 0, 1, 1, 0, 0]])


@pytest.mark.parametrize("code, cps, data, payload, want", [
    ([0, 1], 1.5, 0, None, [1, -1, 1, -1, 1, -1]),
    ([0, 1], 1.5, 1, [1], [-1, 1, -1, 1, -1, 1]),
    ([0, 0, 0], 1.5, 1, [1, 0], [-1, -1, 1, -1, -1, 1]),
])
def test_continuous_dsss_examples(code, cps, data, payload, want):
    g = Synth("dsss", sps=1)
    assert g.set_dsss_cont(code, cps, data, payload) == 0
    np.testing.assert_array_equal(g.steps(len(want)), np.array(want, np.complex64))


@pytest.mark.parametrize("cps", [1.0, 2.5, 7.0, 1.0001])
def test_continuous_dsss_data_clock(cps):
    n, code = 3000, np.random.default_rng(1).integers(0, 2, 13).astype(np.uint8)
    payload = np.random.default_rng(2).integers(0, 2, 29).astype(np.uint8)
    g = Synth("dsss", sps=2)
    assert g.set_dsss_cont(code * 3 + 2, cps, 1, payload + 4) == 0  # bit 0 of each octet
    k = np.arange(n // 2)
    j = np.floor(k / cps).astype(np.int64)
    chip = code[k % len(code)] ^ payload[j % len(payload)]
    np.testing.assert_array_equal(g.steps(n), np.repeat(cplx(1 - 2 * chip.astype(np.float32)), 2))


def test_window_code_only_symbols_and_payload_running_on():
    F, W, n = 4, 1, 64
    payload = np.random.default_rng(3).integers(0, 2, 10).astype(np.uint8)
    g = Synth("dsss", sps=1)
    assert g.set_dsss_cont([0], 1.0, 1, payload) == 0
    assert g.set_dsss_window(W, F) == 0
    j = np.arange(n)
    i = (j % F) - W + (F - W) * (j // F)
    bit = np.where(j % F < W, 0, payload[i % len(payload)])
    np.testing.assert_array_equal(g.steps(n), cplx(1 - 2 * bit.astype(np.float32)))


def test_window_with_prbs_stops_the_register_on_code_only_symbols():
    F, W, n = 5, 2, 100
    g = tessel._SynthEngine("dsss", sps=1, seed=6, pn_length=11)
    g.set_dsss_cont([0], 1.0, data="prbs")
    g.set_dsss_window(W, F)
    j = np.arange(n)
    data = j % F >= W
    prbs = chips(int(data.sum()), length=11, seed=6)
    bit = np.zeros(n, np.uint8)
    bit[data] = prbs
    np.testing.assert_array_equal(g.steps(n), cplx(1 - 2 * bit.astype(np.float32)))


def burst_chips(acq, reps, data_code, sync, payload, crc):
    frame = list(sync) + list(payload)
    if crc and payload:
        v = tessel.crc16(payload)
        frame += [(v >> (15 - k)) & 1 for k in range(16)]
    spread = [b ^ c for b in frame for c in data_code]
    return np.array(list(acq) * reps + spread, np.uint8)


@pytest.mark.parametrize("acq, reps, data_code, sync, payload, crc", [
    ([1, 0], 3, [0, 1, 1, 0], [], [1, 0], 0),
    ([1, 1, 0, 1, 0, 0, 0], 2, [0, 1, 1, 0, 1], [1, 1, 1, 0, 1, 0, 1, 1], [1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1], 1),
    ([], 1, [1, 0, 1], [0, 1], [], 1),
    ([0, 1, 1], 4, [], [], [], 1),
])
def test_dsss_burst_chips(acq, reps, data_code, sync, payload, crc):
    g = tessel._SynthEngine("dsss", sps=2)
    g.set_dsss(acq_code=acq or None, acq_reps=reps, data_code=data_code or None, payload=payload or None,
               sync=sync or None, crc=crc)
    c = burst_chips(acq, reps, data_code, sync, payload, crc)
    want = np.where(c == 1, np.complex64(complex(-1, SIN_PI)), np.complex64(1))
    np.testing.assert_array_equal(g.steps(2 * len(c) + 6), np.repeat(np.concatenate([want, want[:3]]), 2))


# ---------------------------------------------------------------------------
# Streaming: splits, step versus steps, reset, resume
# ---------------------------------------------------------------------------

def configured(kind):
    """A _SynthEngine per type and path."""
    T = tessel._SynthEngine
    if kind == "tone+lo+noise":
        return T("tone", fs=1e5, freq=1234.0, snr=20.0, seed=3)
    if kind == "noise":
        return T("noise", seed=8)
    if kind == "pn plain":
        return T("pn", sps=3, seed=5, freq=10.0, snr=5.0)
    if kind == "bpsk polyphase":
        g = T("bpsk", sps=8, freq=2e4, snr=10.0, seed=2)
        g.set_rrc(rrc_taps(65, 8))
        return g
    if kind == "bpsk fir":
        g = T("bpsk", sps=6, seed=2)
        g.set_rrc(rrc_taps(49, 6))
        return g
    if kind == "qpsk polyphase":
        g = T("qpsk", sps=4, seed=1, snr=30.0)
        g.set_rrc(rrc_taps(33, 4))
        return g
    if kind == "qpsk plain":
        return T("qpsk", sps=5, seed=1, lfsr="fibonacci")
    if kind == "chirp":
        g = T("chirp", fs=1.0, freq=-0.2, f_end=0.45, snr=15.0, seed=1)
        g.set_chirp_span(3000)
        return g
    if kind == "bits plain":
        g = T("bits", sps=3, freq=5e3)
        g.set_bits([1, 0, 0, 1, 1], 2)
        return g
    if kind == "bits fir":
        g = T("bits", sps=3)
        g.set_bits([1, 0, 1, 1], 0)
        g.set_rrc(rrc_taps(19, 3))
        return g
    if kind == "bits polyphase":
        g = T("bits", sps=4)
        g.set_bits([1, 0, 1, 1, 0, 0, 0], 2)
        g.set_rrc(rrc_taps(21, 4))
        return g
    if kind == "symbols plain":
        g = T("symbols", sps=2, snr=12.0, seed=4)
        g.set_symbols(np.exp(1j * np.arange(11)))
        return g
    if kind == "symbols polyphase":
        g = T("symbols", sps=2)
        g.set_symbols(np.exp(1j * np.arange(11)))
        g.set_rrc(rrc_taps(9, 2))
        return g
    if kind == "dsss burst":
        g = T("dsss", sps=2, freq=1e3)
        g.set_dsss(acq_code=[1, 0, 1, 1], acq_reps=3, data_code=[0, 1, 1], payload=[1, 0, 1, 1, 0], sync=[1, 1])
        return g
    if kind == "dsss prbs window fir":
        g = T("dsss", sps=3, seed=9, pn_length=10)
        g.set_dsss_cont([0, 1, 1, 0, 1], 2.5, data="prbs")
        g.set_dsss_window(1, 3)
        g.set_rrc(rrc_taps(13, 3))
        return g
    if kind == "dsss bits polyphase":
        g = T("dsss", sps=4, snr=8.0)
        g.set_dsss_cont([0, 1, 1], 1.7, payload=[1, 0, 0])
        g.set_rrc(rrc_taps(25, 4))
        return g
    raise KeyError(kind)


KINDS = ["tone+lo+noise", "noise", "pn plain", "bpsk polyphase", "bpsk fir", "qpsk polyphase", "qpsk plain",
         "chirp", "bits plain", "bits fir", "bits polyphase", "symbols plain", "symbols polyphase", "dsss burst",
         "dsss prbs window fir", "dsss bits polyphase"]


class _Gen:
    """A synth engine seen as a generator (generate = steps)."""

    def __init__(self, engine):
        self.e = engine

    def generate(self, n):
        return self.e.steps(n)

    def get_state(self):
        return self.e.get_state()

    def set_state(self, blob):
        self.e.set_state(blob)


@pytest.mark.parametrize("kind", KINDS)
def test_splits_and_resume(kind):
    check_splits_and_resume(lambda: _Gen(configured(kind)), 7000, 9, (0, 1, 2047, 2049, 5001), seed=len(kind))


@pytest.mark.parametrize("kind", KINDS)
def test_step_and_steps_are_one_arithmetic_and_reset_repeats(kind):
    whole = configured(kind).steps(600)
    g = configured(kind)
    got = []
    for i, n in enumerate(random_splits(600, 40, 7)):
        if i % 2:
            got.extend(np.complex64(g.step()) for _ in range(n))
        else:
            got.extend(g.steps(n))
    np.testing.assert_array_equal(np.array(got, np.complex64), whole)
    g.reset()
    np.testing.assert_array_equal(g.steps(600), whole)


@pytest.mark.parametrize("kind", KINDS)
def test_get_set_get_is_byte_identical(kind):
    g = configured(kind)
    g.steps(333)
    blob = g.get_state()
    assert len(blob) == g.state_bytes()
    g.steps(10)
    g.set_state(blob)
    assert g.get_state() == blob


def test_reset_restores_the_held_symbol_per_type():
    for type in TYPES:
        g = tessel._SynthEngine(type)
        g.set_cur_re(0.5)
        g.set_cur_im(2.0)
        g.reset()
        assert (g.get_cur_re(), g.get_cur_im()) == (1.0 if type in ("tone", "chirp") else 0.0, 0.0)


# ---------------------------------------------------------------------------
# The "TSLS" blob
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("make, size, presence", [
    (lambda: tessel._SynthEngine("tone", freq=0.0, snr=100.0), 83, (0, 0, 0, 0, 0)),
    (lambda: tessel._SynthEngine("bpsk", freq=1e3, snr=10.0), 431, (0, 0, 1, 1, 1)),
    (lambda: tessel._SynthEngine("qpsk", freq=0.0, snr=10.0), 411, (0, 0, 0, 1, 1)),
    (lambda: configured("bpsk polyphase"), 431 + 432, (0, 1, 1, 1, 1)),
    (lambda: configured("bpsk fir"), 83 + 24 + 8 * 49 + 8, (1, 0, 0, 0, 1)),
])
def test_blob_layout(make, size, presence):
    g = make()
    b = g.get_state()
    assert len(b) == g.state_bytes() == size
    assert b[:4] == b"TSLS" and b[4:8] == bytes([2, 0, 1, 0])
    assert int.from_bytes(b[8:12], "little") == size and b[12:16] == bytes(4)
    assert tuple(b[78:83]) == presence


def test_blob_fields_at_their_offsets():
    g = tessel._SynthEngine("chirp", fs=1.0, freq=0.1, f_end=0.2)
    g.set_chirp_span(50)
    g.steps(7)
    g.set_cur_im(-2.5)
    b = g.get_state()
    sym_pos, re, im, ppos, spos, phase, index = struct.unpack_from("<iffQQdQ", b, 16)
    assert (sym_pos, re, im, ppos, spos, index) == (0, 1.0, -2.5, 0, 0, 7)
    assert phase == pytest.approx(0.1 * 7 + (0.2 - 0.1) / 50 * 21, abs=1e-12)
    d = tessel._SynthEngine("dsss", sps=1)
    d.set_dsss_cont([0, 1, 1], 2.0, payload=[1, 0])
    d.steps(5)
    chip_count, data_symbol, data_bit, primed = struct.unpack_from("<QQBB", d.get_state(), 60)
    assert (chip_count, data_symbol, data_bit, primed) == (5, 2, 1, 0)


@pytest.mark.parametrize("name, offset, fmt, value", HEADER_TAMPERS + [("version 1", 4, "H", 1)])
def test_header_refusals_change_nothing(name, offset, fmt, value):
    g = configured("bpsk polyphase")
    g.steps(100)
    assert_blob_refused(g, tampered(g.get_state(), offset, fmt, value))


def test_chirp_blob_into_an_unpinned_chirp_holds_the_start_frequency():
    a = tessel._SynthEngine("chirp", fs=1.0, freq=0.05, f_end=0.25)
    a.set_chirp_span(400)
    a.steps(250)
    b = tessel._SynthEngine("chirp", fs=1.0, freq=0.05, f_end=0.25)
    b.set_state(a.get_state())
    x = b.steps(100).astype(np.complex128)
    inst = np.diff(np.unwrap(np.angle(x))) / (2 * np.pi)
    assert np.abs(inst - 0.05).max() < 1e-6
    assert np.abs(np.angle(x[0]) - np.angle(a.steps(1)[0])) < 1e-6  # from the restored phase on


def test_foreign_blobs_are_refused():
    with_lo = tessel._SynthEngine("pn", freq=1e3).get_state()
    without = tessel._SynthEngine("pn")
    with pytest.raises(ValueError, match="state blob size mismatch"):
        without.set_state(with_lo)


def test_presence_and_nested_headers_are_checked_before_anything_changes():
    g = configured("bpsk polyphase")
    g.steps(100)
    fresh = configured("bpsk polyphase").get_state()
    for offset, fmt, value in [(80, "B", 0), (78, "B", 1), (83 + 432, "4s", b"LO_X"), (83 + 432 + 20 + 6, "B", 0),
                               (83 + 432 + 20 + 304 + 8, "I", 23)]:
        assert_blob_refused(g, tampered(fresh, offset, fmt, value))
    g.set_state(tampered(fresh, 80, "B", 7))  # any non-zero flag means present
    assert g.get_state() == fresh


# ---------------------------------------------------------------------------
# Faults mended
# ---------------------------------------------------------------------------

def test_blob_positions_outside_the_arrays_are_refused():
    # Positions taken as stored would read past the pattern or the stream,
    # or overrun the generation scratch: such blobs are refused whole.
    b = tessel._SynthEngine("bits", sps=4)
    b.set_bits([1, 0, 1], 1)
    s = tessel._SynthEngine("symbols", sps=2)
    s.set_symbols([1, 2, 3, 4])
    for g, offset, fmt, bad, good in [(b, 28, "Q", 3, 2), (b, 28, "Q", 2**64 - 1, 0), (s, 36, "Q", 4, 3),
                                      (b, 16, "i", 4, 3), (b, 16, "i", -1, 0), (s, 16, "i", 2**31 - 1, 1)]:
        g.steps(5)
        before = g.get_state()
        assert_blob_refused(g, tampered(before, offset, fmt, bad))
        g.set_state(tampered(before, offset, fmt, good))


def test_own_blob_restores_after_a_raw_symbol_position_outside_the_symbol():
    # Generation reads such a position as 0; the blob stores it that way.
    g = tessel._SynthEngine("bpsk", sps=4, seed=3)
    g.steps(5)
    g.set_sym_pos(100)
    ref = tessel._SynthEngine("bpsk", sps=4, seed=3)
    ref.steps(5)
    ref.set_sym_pos(0)
    blob = g.get_state()
    assert struct.unpack_from("<i", blob, 16)[0] == 0
    g.set_state(blob)
    np.testing.assert_array_equal(g.steps(100), ref.steps(100))


@pytest.mark.parametrize("kind, offset, fmt, value", [
    ("chirp", 44, "d", math.inf), ("chirp", 44, "d", -math.inf), ("chirp", 44, "d", math.nan),
    ("tone", 20, "f", math.nan), ("tone", 24, "f", math.inf), ("chirp", 20, "f", -math.inf),
    ("noise", 24, "f", math.nan),
])
def test_blob_values_that_spoil_the_output_for_good_are_refused(kind, offset, fmt, value):
    g = tessel._SynthEngine(kind, fs=1.0, freq=0.1, f_end=0.2, snr=30.0)
    g.steps(10)
    blob = g.get_state()
    assert_blob_refused(g, tampered(blob, offset, fmt, value))
    g.set_state(tampered(blob, offset, fmt, 0.25))  # a finite value is taken


def test_a_non_finite_held_symbol_passes_where_the_symbol_clock_replaces_it():
    # A symbols engine fed a NaN symbol holds NaN for one symbol only: its
    # own blob restores and the stream goes on as before.
    g = tessel._SynthEngine("symbols", sps=2)
    g.set_symbols([1, np.nan, 1j])
    g.steps(3)
    assert math.isnan(g.get_cur_re())
    blob = g.get_state()
    want = g.steps(6)
    g.set_state(blob)
    np.testing.assert_array_equal(g.steps(6), want)
    assert np.isfinite(want[1:5]).all()  # the stream repeats: NaN again at its second symbol


def test_zero_or_negative_nsps_counts_as_one(isolated):
    r = isolated("""
        import numpy as np
        from zelkor import tessel
        for v in (0, -5):
            for taps in (None, [1.0, 0.5]):
                g = tessel._SynthEngine("bpsk", sps=4, seed=3)
                ref = tessel._SynthEngine("bpsk", sps=1, seed=3)
                g.set_nsps(v)
                if taps:
                    g.set_rrc(taps)
                    ref.set_rrc(taps)
                assert g.get_nsps() == v
                np.testing.assert_array_equal(g.steps(5000), ref.steps(5000))
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_sym_pos_outside_the_symbol_counts_as_zero(isolated):
    r = isolated("""
        import numpy as np
        from zelkor import tessel
        for v in (2**31 - 1, 8, -1, -2**31):
            for taps in (None, [1.0] * 5):
                sps = 6 if taps else 8
                g = tessel._SynthEngine("qpsk", sps=sps, seed=3)
                ref = tessel._SynthEngine("qpsk", sps=sps, seed=3)
                if taps:
                    g.set_rrc(taps)
                    ref.set_rrc(taps)
                g.set_sym_pos(v)
                np.testing.assert_array_equal(g.steps(5000), ref.steps(5000))
                g.set_sym_pos(v)
                g.step()
                assert g.get_sym_pos() == 1
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_pn_types_without_a_register_give_zero(isolated):
    r = isolated("""
        import numpy as np
        from zelkor import tessel
        for t in (2, 3, 4):
            for taps in (None, [1.0, 0.5], [1.0, -1.0, 0.5]):
                g = tessel._SynthEngine("tone", sps=4 if taps != [1.0, 0.5] else 3)
                g.set_wtype(t)
                if taps:
                    g.set_rrc(taps)
                x = g.steps(3000)
                assert not np.any(x), t
                g.step()
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_burst_chips_do_not_replace_the_continuous_payload():
    # The continuous mode keeps precedence: a burst attached after it must
    # not become its data.
    def cont():
        g = Synth("dsss", sps=1)
        assert g.set_dsss_cont([0, 1, 1, 0], 2.0, 1, [1, 0, 0, 1, 1]) == 0
        return g
    want = cont().steps(500)
    a = cont()
    assert a.set_dsss_chips([1, 1, 1, 0, 0, 0, 1]) == 0
    np.testing.assert_array_equal(a.steps(500), want)
    b = cont()
    assert b.set_dsss([1, 0, 1], 2, [0, 1], [1], [0, 0, 1, 1], 1) == 0
    np.testing.assert_array_equal(b.steps(500), want)
    assert b.fields["payload"] == bytes([1, 0, 0, 1, 1])


@counts_allocations
def test_generation_never_allocates_not_even_the_fir_work_buffer(isolated):
    # The FIR grows its work buffer on demand; the synth makes it with the
    # taps, so the first block and every later one allocate nothing.
    r = run_counted(isolated, """
        import numpy as np
        from zelkor import _tessel_tests as tt
        out = np.empty(5000, np.complex64)
        counts = []
        for t, sps, taps, extra in [(3, 6, 49, None), (3, 8, 65, None), (4, 5, 0, None), (6, 3, 19, "bits"),
                                    (7, 4, 9, None), (8, 3, 13, "cont"), (8, 4, 0, "chips"), (5, 1, 0, None),
                                    (0, 8, 0, None), (1, 8, 0, None), (2, 7, 7, None)]:
            g = tt.Synth(t, 1e6, 1e3, 10.0, 0, 1, sps, 9, 0, 0, 2e3)
            if taps:
                assert g.set_rrc(np.ones(taps, np.float32) / taps) == 0
            if extra == "bits":
                g.set_bits([1, 0, 1, 1, 0, 1], 2)
            elif extra == "cont":
                g.set_dsss_cont([0, 1, 1], 2.5, 2, None)
            elif extra == "chips":
                g.set_dsss_chips([1, 0, 1, 1])
            g.set_chirp_span(4000)
            counts.append(count(lambda: g.steps_into(out), reps=2))
        print(count(lambda: np.empty(1 << 20)) > 0, *counts)
    """)
    assert r.returncode == 0, r.stderr
    control, *counts = r.stdout.split()
    assert control == "True" and counts == ["0"] * 11


# ---------------------------------------------------------------------------
# The composer's operations
# ---------------------------------------------------------------------------

SETTERS = {  # each per-type setter with arguments it would accept on its own type
    "bits": lambda g: g.set_bits([1, 0, 1], 2),
    "dsss": lambda g: g.set_dsss([1, 0], 2, [0, 1], [1], [1, 0], 1),
    "dsss_cont": lambda g: g.set_dsss_cont([0, 1], 2.0, 0, None),
    "dsss_window": lambda g: g.set_dsss_window(1, 4),
    "dsss_chips": lambda g: g.set_dsss_chips([1, 0, 0]),
    "rrc": lambda g: g.set_rrc([1.0, 0.5]),
    "chirp_span": lambda g: g.set_chirp_span(50),
}
OWNERS = {"bits": {"bits"}, "dsss": {"dsss"}, "dsss_cont": {"dsss"}, "dsss_window": {"dsss"},
          "dsss_chips": {"dsss"}, "rrc": {"pn", "bpsk", "qpsk", "bits", "symbols", "dsss"}, "chirp_span": {"chirp"}}


@pytest.mark.parametrize("setter", SETTERS)
def test_setters_of_another_type_return_zero_and_change_nothing(setter):
    # The composer calls them unconditionally and takes the 0 as success.
    for type in TYPES:
        if type in OWNERS[setter]:
            continue
        g = Synth(type, freq=1e3, snr=10.0, sps=4, seed=3, f_end=2e3)
        g.steps(5)
        before, fields = g.get_state(), g.fields
        assert SETTERS[setter](g) in (0, None), type
        assert (g.get_state(), g.fields) == (before, fields), type
        np.testing.assert_array_equal(g.steps(300), Synth(type, freq=1e3, snr=10.0, sps=4, seed=3,
                                                          f_end=2e3).steps(305)[5:])


def test_set_dsss_chips():
    g = Synth("dsss", sps=2)
    assert g.set_dsss_chips(None) == -1 and g.set_dsss_chips([]) == -1
    assert g.fields["pattern"] == b""
    assert g.set_dsss_chips([1, 0, 0, 1, 1]) == 0
    assert (g.fields["pattern"], g.fields["modulation"]) == (bytes([1, 0, 0, 1, 1]), 1)
    one = np.complex64(complex(-1, SIN_PI))
    np.testing.assert_array_equal(g.steps(12), np.repeat(np.array([one, 1, 1, one, one, one], np.complex64), 2))
    b = Synth("bpsk", sps=2, seed=4)
    assert b.set_dsss_chips([1, 1]) == 0 and b.set_dsss_chips(None) == 0
    np.testing.assert_array_equal(b.steps(100), Synth("bpsk", sps=2, seed=4).steps(100))


def test_reseed_noise():
    g = Synth("bpsk", snr=3.0, seed=5, sps=2)
    sigma = g.fields["sigma"]
    g.steps(77)
    g.reseed_noise(9)
    np.testing.assert_array_equal(g.noise_steps(300), tt.AWGN(9, sigma).generate(300))
    g.reseed_noise(0xFFFFFFFF)
    np.testing.assert_array_equal(g.noise_steps(10), tt.AWGN(0xFFFFFFFF, sigma).generate(10))
    clean = Synth("bpsk", sps=2)
    clean.reseed_noise(9)
    np.testing.assert_array_equal(clean.steps(50), Synth("bpsk", sps=2).steps(50))


def test_noise_steps_advance_only_the_noise():
    n, k = 3000, 2500
    g = Synth("qpsk", snr=4.0, seed=7, sps=3, freq=1e4)
    sigma = g.fields["sigma"]
    w = tt.AWGN(7, sigma).generate(k + n)
    np.testing.assert_array_equal(g.noise_steps(k), w[:k])
    s = Synth("qpsk", seed=7, sps=3, freq=1e4).steps(n)  # the signal as if nothing had run
    np.testing.assert_array_equal(g.steps(n), mix(s, None, w[k:]))
    clean = Synth("qpsk", seed=7, sps=3)
    assert not np.any(clean.noise_steps(5000))
    np.testing.assert_array_equal(clean.steps(100), Synth("qpsk", seed=7, sps=3).steps(100))
    assert clean.noise_steps(0).shape == (0,)


@pytest.mark.parametrize("type, kw", [
    ("tone", dict(freq=3e4)), ("chirp", dict(freq=-2e4, f_end=5e4)), ("qpsk", dict(freq=1e4, sps=3)),
    ("bpsk", dict(sps=8)), ("noise", dict()),
])
def test_clean_steps_and_add_noise_split_steps(type, kw):
    # The signal alone, then the noise stream added to it in the same float
    # operation: the samples of steps, bit for bit, however the calls cut
    # them; the signal does not move the noise, nor the noise the signal.
    cuts = (1, 2047, 2049, 903)
    n = sum(cuts)
    whole = Synth(type, snr=4.0, seed=7, **kw).steps(n)
    g = Synth(type, snr=4.0, seed=7, **kw)
    sigma = g.fields["sigma"]
    parts = []
    for k in cuts:
        y = g.clean_steps(k)
        g.add_noise_into(y)
        parts.append(y)
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    # The signal is the clean engine's (a noise engine's is silence).
    clean = np.zeros(n, np.complex64) if type == "noise" else Synth(type, seed=7, **kw).steps(n)
    np.testing.assert_array_equal(Synth(type, snr=4.0, seed=7, **kw).clean_steps(n), clean)
    # The noise stream stands still under clean_steps.
    h = Synth(type, snr=4.0, seed=7, **kw)
    h.clean_steps(1234)
    np.testing.assert_array_equal(h.noise_steps(300), tt.AWGN(7, sigma).generate(300))
    if type != "noise":
        y = np.zeros(10, np.complex64)
        Synth(type, seed=7, **kw).add_noise_into(y)  # clean: nothing to add
        assert not np.any(y)



def test_composer_calls_take_the_engine_after_converting_their_arguments(isolated):
    # An argument whose conversion frees the engine: each call must find the
    # engine gone ("destroyed"), not write into freed memory.
    r = isolated("""
        import sys
        sys.path.insert(0, %r)
        import numpy as np
        from _hostile import Hostile
        from zelkor import _tessel_tests as tt

        calls = [
            lambda g, d: g.reseed_noise(d(3)),
            lambda g, d: g.set_dsss_chips(d(np.ones(4, np.uint8))),
            lambda g, d: g.set_bits(d(np.ones(4, np.uint8)), 1),
            lambda g, d: g.set_bits([1, 0], d(1)),
            lambda g, d: g.set_dsss(d(np.ones(2, np.uint8)), 1, [1], None, [1], 1),
            lambda g, d: g.set_dsss([1], 1, [1], None, [1], d(1)),
            lambda g, d: g.set_dsss_cont(d(np.ones(3, np.uint8)), 2.0, 0, None),
            lambda g, d: g.set_dsss_cont([0, 1], d(2.0), 0, None),
            lambda g, d: g.set_rrc(d(np.ones(3, np.float32))),
        ]
        for i, call in enumerate(calls):
            g = tt.Synth(8, 1e6, 0.0, 10.0, 0, 1, 4, 7, 0, 0, 0.0)
            try:
                call(g, lambda v: Hostile(g, v))
            except RuntimeError as e:
                assert str(e) == "destroyed", (i, e)
            else:
                raise AssertionError(i)
        print("ok")
    """ % HERE)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]
