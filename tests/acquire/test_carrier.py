"""The acquire module: bin_to_signed and CarrierAcquisition (construction,
design numbers, search behaviour, state blob, errors, lifecycle)."""

import math
import struct
import warnings

import numpy as np
import pytest
from scipy import stats

from _signals import cnoise
from zelkor import acquire
from zelkor.acquire import CarrierAcquisition, bin_to_signed

FS, RS = 8000.0, 1000.0
P, D = 4136, 8264            # "PSD " and "DET1" blob sizes of the default object (nfft 512)


def bpsk(rng, n, sps=8):
    return np.repeat(rng.integers(0, 2, -(-n // sps)) * 2 - 1, sps)[:n]


def tone(f0, n, fs=FS):
    return np.exp(2j * np.pi * f0 * np.arange(n) / fs)


def c64(x):
    return np.ascontiguousarray(x, dtype=np.complex64)


def sinc2_template():
    """The default template of the default object (nfft 512): sinc^2 of
    rectangular symbol pulses, zero frequency at nfft // 2."""
    nfft = 512
    b = FS / (RS * nfft)
    return (np.sinc(b * (np.arange(nfft) - nfft // 2)) ** 2).astype(np.float32)


def psd_trace(blob):
    """Block count and raw float64 mean trace (512 bins) of the "ATRC" blob
    nested in the "PSD " part."""
    return struct.unpack_from("<Q", blob, 88 + 16)[0], np.frombuffer(blob, np.float64, 512, 88 + 24)


def fields(blob):
    nfft, dwell, maxb, nb = struct.unpack_from("<4Q", blob, 16)
    ready = blob[48]
    residual, fill = struct.unpack_from("<dQ", blob, 56)
    return dict(nfft=nfft, dwell=dwell, max=maxb, n_blocks=nb, ready=ready, residual=residual, fill=fill)


# --- bin_to_signed ----------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 512, 1001])
def test_bin_to_signed_matches_fftfreq(n):
    want = np.rint(np.fft.fftfreq(n) * n).astype(int).tolist()
    assert [bin_to_signed(bin=b, n_bins=n) for b in range(n)] == want


@pytest.mark.parametrize("b, n, want", [(4, 7, -3), (10, 8, 2), (5, 0, 5), (3, 8, 3), (4, 8, -4),
                                        (-1, 8, -9), (2**64 + 3, 8, 3), (2**32 + 5, 2**40, 2**32 + 5 - 2**32)])
def test_bin_to_signed_without_range_check(b, n, want):
    # unsigned 64-bit arguments without overflow check, a signed 32-bit result
    bu, nu = b % 2**64, n % 2**64
    r = (bu - nu) % 2**64 if bu > ((nu - 1) % 2**64) // 2 else bu
    r = (r + 2**31) % 2**32 - 2**31
    assert bin_to_signed(b, n) == r == want


def test_bin_to_signed_arguments_are_required():
    with pytest.raises(TypeError):
        bin_to_signed(3)
    with pytest.raises(TypeError):
        bin_to_signed(bin=3)
    with pytest.raises(TypeError):
        bin_to_signed(n_bins=3)


# --- construction and design numbers -------------------------------------------------------

def test_default_object_numbers():
    ca = CarrierAcquisition(FS, RS)
    assert (ca.nfft, ca.dwell_target, ca.max_n_blocks, ca.n_blocks) == (512, 1, 100000, 0)
    assert ca.ready is False and ca.residual_hz == 0.0
    assert ca.state_bytes() == 13112 == P + D + 8 * 80 + 72
    assert len(ca.get_state()) == 13112


@pytest.mark.parametrize("kw, nfft", [
    (dict(), 512), (dict(zero_pad=1), 128), (dict(zero_pad=8), 1024), (dict(resolution_hz=50.0), 1024),
    (dict(resolution_hz=1000.0, zero_pad=1), 8), (dict(resolution_hz=-3.0), 512),
    (dict(resolution_hz=float("nan")), 512),      # not > 0: the symbol-rate default
])
def test_transform_length(kw, nfft):
    ca = CarrierAcquisition(FS, RS, **kw)
    assert ca.nfft == nfft


def test_block_length_rounds_halves_away_from_zero():
    # 8000 / 3200 = 2.5 -> 3 samples per block; 8000 / 3555.55 = 2.25 -> 2
    assert CarrierAcquisition(FS, RS, resolution_hz=3200.0, zero_pad=1, window="blackman-harris").nfft == 4
    assert CarrierAcquisition(FS, RS, resolution_hz=3600.0, zero_pad=1, window="blackman-harris").nfft == 2


@pytest.mark.parametrize("snr, n_fft, pd, pfa", [(2.0, 80, 0.9, 1e-3), (0.05, 80, 0.9, 1e-3),
                                                 (0.1, 80, 0.9, 1e-3), (0.02, 400, 0.8, 1e-2)])
def test_dwell_target_is_the_smallest_look_count(snr, n_fft, pd, pfa):
    ca = CarrierAcquisition(FS, FS / n_fft * 10 if n_fft != 80 else RS, pfa=pfa, pd=pd, design_snr=snr)
    M = ca.dwell_target

    def pd_of(m):
        return stats.ncx2.sf(stats.chi2.isf(pfa, 2 * m), 2 * m, 2 * m * n_fft * snr * snr)

    assert pd_of(M) >= pd * (1 - 1e-9)
    if M > 1:
        assert pd_of(M - 1) < pd
    if (snr, n_fft) == (0.05, 80):
        assert M == 557


def test_dwell_target_without_a_reachable_design():
    assert CarrierAcquisition(FS, RS, design_snr=0.0).dwell_target == 100000
    assert CarrierAcquisition(FS, RS, max_n_blocks=0).max_n_blocks == 1


def test_default_template_is_sinc_squared():
    # The detector's template is not visible; its effect is: a template equal
    # to the default one gives the very same object, bit for bit.
    t = sinc2_template()
    rng = np.random.default_rng(1)
    x = c64(0.3 * bpsk(rng, 8000) * tone(140.0, 8000) + cnoise(rng, 8000))
    ref2 = CarrierAcquisition(FS, RS, max_n_blocks=50)
    ref2.steps(x)
    for tmpl in (t, np.zeros(0, np.float32), []):
        ca = CarrierAcquisition(FS, RS, psd_template=tmpl, max_n_blocks=50)
        ca.steps(x)
        assert ca.get_state() == ref2.get_state()
        assert (ca.ready, ca.residual_hz, ca.n_blocks) == (ref2.ready, ref2.residual_hz, ref2.n_blocks)


# --- search behaviour -----------------------------------------------------------------------

def test_bpsk_with_a_residual_carrier_is_found():
    rng = np.random.default_rng(7)
    ca = CarrierAcquisition(FS, RS, resolution_hz=0.0, zero_pad=4)
    ca.steps(c64(bpsk(rng, 32000) * tone(123.0, 32000)))
    assert ca.ready is True
    assert abs(ca.residual_hz - 123.0) < FS / 512           # within one bin of 15.625 Hz


def _hann_power_template(n_fft=80, nfft=512):
    w = np.hanning(n_fft)
    p = np.fft.fftshift(np.abs(np.fft.fft(w, nfft)) ** 2)
    return (p / p.max()).astype(np.float32)


@pytest.mark.parametrize("seed", range(8))
def test_tone_in_noise_at_the_design_snr_is_found_within_one_bin(seed):
    # amplitude SNR 2 per sample against unit per-component noise, the shape
    # of a windowed tone as template
    rng = np.random.default_rng(100 + seed)
    f0 = rng.uniform(-3000.0, 3000.0)
    n = 80 * 20
    x = c64(2.0 * tone(f0, n) + cnoise(rng, n))
    ca = CarrierAcquisition(FS, RS, design_snr=2.0, psd_template=_hann_power_template())
    ca.steps(x)
    assert ca.ready and ca.n_blocks <= 2
    assert abs(ca.residual_hz - f0) < FS / 512


@pytest.mark.parametrize("f0", [-187.5, -1000.0, 2500.0, 3990.0])
def test_negative_and_wrapped_offsets(f0):
    rng = np.random.default_rng(3)
    ca = CarrierAcquisition(FS, RS, psd_template=_hann_power_template())
    ca.steps(c64(tone(f0, 800) + 0.05 * cnoise(rng, 800)))
    assert ca.ready
    want = f0 if f0 <= FS / 2 else f0 - FS
    assert abs(ca.residual_hz - want) < FS / 512 / 2


def test_sequential_search_raises_few_false_alarms_and_finds_the_signal():
    # 10 runs of 100 sequential tests at pfa 1e-3: about one false alarm
    # expected at most; more than three would contradict pfa.
    false = 0
    for seed in range(10):
        rng = np.random.default_rng(seed)
        ca = CarrierAcquisition(FS, RS, pfa=1e-3, max_n_blocks=100)
        ca.steps(c64(cnoise(rng, 80 * 100)))
        assert ca.n_blocks == 100 or ca.ready
        false += ca.ready
    assert false <= 3
    # The same search finds BPSK at its design SNR (2, against the total
    # noise power) and at a quarter of it, within the block limit, inside
    # the main lobe of the spectrum: it is not blind.
    for a in (2.0, 0.5):
        for seed in range(10):
            rng = np.random.default_rng(50 + seed)
            f0 = rng.uniform(-3000.0, 3000.0)
            ca = CarrierAcquisition(FS, RS, pfa=1e-3, max_n_blocks=100)
            ca.steps(c64(a * math.sqrt(2) * bpsk(rng, 8000) * tone(f0, 8000) + cnoise(rng, 8000)))
            assert ca.ready and abs(ca.residual_hz - f0) < RS, (a, seed)


def interval(k, n):
    """Clopper-Pearson interval of k successes in n trials, 1e-6 either side."""
    ci = stats.binomtest(k, n).proportion_ci(confidence_level=1 - 2e-6, method="exact")
    return ci.low, ci.high


@pytest.mark.parametrize("pfa, design_snr, dwell", [(0.1, 0.5, 1), (0.01, 0.2, 4), (1e-3, 0.2, 6), (0.01, 0.1, 33)])
def test_designed_dwell_holds_pfa_and_detects(pfa, design_snr, dwell):
    # One test a trial (non-sequential, after the designed dwell), the
    # default template, rectangular BPSK at 8 samples a symbol. Noise alone
    # raises an alarm with probability at most pfa (measured: 0.24 pfa at
    # pfa 0.1, far less below); BPSK 12 dB above the design SNR (against the
    # total noise power) is found with probability at least pd, inside the
    # main lobe. The design model is a tone in one bin: the search reaches
    # pd with rectangular BPSK only about 10 dB above it (measured: pd 0.05
    # to 0.7 at 9 dB).
    ca = CarrierAcquisition(FS, RS, design_snr=design_snr, pfa=pfa, pd=0.9, sequential=False)
    assert ca.dwell_target == dwell
    n = 80 * dwell
    rng = np.random.default_rng(int(1 / pfa) + dwell)
    trials = max(2000, round(10 / pfa))
    alarms = 0
    for _ in range(trials):
        ca.reset()
        ca.steps(c64(cnoise(rng, n)))
        alarms += ca.ready
    assert interval(alarms, trials)[0] <= pfa, (alarms, trials)
    a = design_snr * math.sqrt(2) * 10 ** (12 / 20)
    found = 0
    for _ in range(200):
        f0 = rng.uniform(-3000.0, 3000.0)
        ca.reset()
        ca.steps(c64(a * bpsk(rng, n) * tone(f0, n) + cnoise(rng, n)))
        found += ca.ready and abs(ca.residual_hz - f0) < RS
    assert interval(found, 200)[0] >= 0.9, found


def test_non_sequential_tests_once_at_the_dwell_target():
    rng = np.random.default_rng(4)
    ca = CarrierAcquisition(FS, RS, design_snr=0.05, sequential=False)
    assert ca.dwell_target == 557
    x = c64(bpsk(rng, 80 * 600) * tone(300.0, 80 * 600))   # strong enough for any single test
    ca.steps(x[:80 * 556])
    assert ca.n_blocks == 556 and not ca.ready
    ca.steps(x[80 * 556:80 * 557])
    assert ca.n_blocks == 557 and ca.ready
    assert abs(ca.residual_hz - 300.0) < FS / 512


def test_non_sequential_gives_up_at_the_dwell_target():
    rng = np.random.default_rng(5)
    ca = CarrierAcquisition(FS, RS, design_snr=0.1, sequential=False)
    D_ = ca.dwell_target
    ca.steps(c64(cnoise(rng, 80 * (D_ + 10))))
    assert ca.n_blocks == D_ and not ca.ready
    before = ca.get_state()
    ca.steps(c64(tone(100.0, 800)))                          # nothing more is folded
    assert ca.get_state() == before


def test_sequential_block_limit():
    ca = CarrierAcquisition(FS, RS, max_n_blocks=3)
    ca.steps(np.zeros(80 * 5 + 7, np.complex64))
    assert ca.n_blocks == 3 and not ca.ready
    assert fields(ca.get_state())["fill"] == 0              # input past the limit is discarded


def test_partial_blocks_are_carried_between_calls():
    ca = CarrierAcquisition(FS, RS)
    ca.steps(np.zeros(100, np.complex64))
    assert ca.n_blocks == 1 and fields(ca.get_state())["fill"] == 20
    ca.steps(np.zeros(30, np.complex64))                     # tops up, still incomplete
    assert ca.n_blocks == 1 and fields(ca.get_state())["fill"] == 50
    ca.steps(np.zeros(0, np.complex64))
    assert fields(ca.get_state())["fill"] == 50
    ca.steps(np.zeros(30, np.complex64))
    assert ca.n_blocks == 2 and fields(ca.get_state())["fill"] == 0


def test_after_ready_nothing_changes_and_reset_starts_afresh():
    rng = np.random.default_rng(6)
    x = c64(bpsk(rng, 8000) * tone(-400.0, 8000))
    ca = CarrierAcquisition(FS, RS)
    ca.steps(x)
    assert ca.ready
    r, blob = ca.residual_hz, ca.get_state()
    ca.steps(x)
    assert ca.get_state() == blob and ca.residual_hz == r
    ca.reset()
    assert (ca.ready, ca.residual_hz, ca.n_blocks) == (False, 0.0, 0)
    assert fields(ca.get_state())["fill"] == 0
    ca.steps(x)
    fresh = CarrierAcquisition(FS, RS)
    fresh.steps(x)
    assert (ca.ready, ca.residual_hz, ca.n_blocks) == (fresh.ready, fresh.residual_hz, fresh.n_blocks)


@pytest.mark.parametrize("kw", [dict(), dict(window="kaiser", beta=9.0), dict(window="blackman-harris"),
                                dict(sequential=False, design_snr=0.1)])
def test_split_calls_and_restore_equal_one_call(kw):
    rng = np.random.default_rng(11)
    n = 80 * 60 + 33
    x = c64(0.12 * bpsk(rng, n) * tone(250.0, n) + cnoise(rng, n))
    one = CarrierAcquisition(FS, RS, **kw)
    one.steps(x)
    cuts = sorted(rng.choice(np.arange(1, n), 25, replace=False).tolist())
    split = CarrierAcquisition(FS, RS, **kw)
    for a, b in zip([0] + cuts, cuts + [n]):
        split.steps(x[a:b])
    assert split.get_state() == one.get_state()
    mid = 80 * 23 + 51
    first = CarrierAcquisition(FS, RS, **kw)
    first.steps(x[:mid])
    second = CarrierAcquisition(FS, RS, **kw)
    second.set_state(first.get_state())
    assert second.get_state() == first.get_state()
    second.steps(x[mid:])
    assert second.get_state() == one.get_state()
    assert (second.ready, second.residual_hz, second.n_blocks) == (one.ready, one.residual_hz, one.n_blocks)


def test_large_kaiser_beta_gives_a_working_search():
    rng = np.random.default_rng(12)
    ca = CarrierAcquisition(FS, RS, window="kaiser", beta=80.0)
    ca.steps(c64(bpsk(rng, 16000) * tone(600.0, 16000)))
    assert ca.ready and abs(ca.residual_hz - 600.0) < 4 * FS / 512


# --- the test, recomputed from the blob --------------------------------------------------------

@pytest.mark.parametrize("amp, blocks", [(0.05, 4), (0.5, 4), (1.0, 2), (2.0, 1)])
def test_ratio_and_threshold_recomputed_from_the_blob(amp, blocks):
    rng = np.random.default_rng(13)
    ca = CarrierAcquisition(FS, RS, max_n_blocks=4)
    ca.steps(c64(amp * bpsk(rng, 320) * tone(90.0, 320) + cnoise(rng, 320)))
    blob = ca.get_state()
    nfft = 512
    assert blob[72:76] == b"PSD " and blob[88:92] == b"ATRC" and blob[72 + P:76 + P] == b"DET1"
    assert blob[72 + P + 16:72 + P + 20] == b"CORR"
    count, trace = psd_trace(blob)
    assert count == ca.n_blocks == blocks
    w = np.hanning(80)
    spectrum = (trace.astype(np.float32).astype(np.float64) / np.sum(np.float32(w).astype(np.float64)) ** 2)
    tmpl = sinc2_template().astype(np.float64)
    corr = np.fft.ifft(np.fft.fft(spectrum) * np.conj(np.fft.fft(tmpl)))
    mag = np.abs(corr)
    tail = 72 + P + 16 + (8 * nfft + 24) + 8 + 8 * 512
    peak_bin, peak, noise, ratio, produced = struct.unpack_from("<Qfffi", blob, tail)
    assert produced == 1 and peak_bin == int(np.argmax(mag))
    assert noise == pytest.approx(np.sort(mag)[nfft // 2], rel=1e-4, abs=0)
    assert ratio == pytest.approx(mag.max() / np.sort(mag)[nfft // 2], rel=1e-4, abs=0)
    S1, S2 = tmpl.sum(), (tmpl ** 2).sum()
    thr = 1 + math.sqrt(S2 / count) * (math.sqrt(-2 * math.log(1e-3)) * 7.9) / S1
    assert ca.ready == bool(ratio > thr)
    if ca.ready:   # the parabola through the real parts around the peak
        c = corr.real
        f, g, h = c[(peak_bin - 1) % nfft], c[peak_bin], c[(peak_bin + 1) % nfft]
        b = peak_bin + 0.5 * (f - h) / (f - 2 * g + h)
        b = b - nfft if b > nfft / 2 else b
        assert ca.residual_hz == pytest.approx(b * FS / nfft, abs=0.05)   # float32 correlation


@pytest.mark.parametrize("window, beta", [("hann", 0.0), ("kaiser", 7.5), ("blackman-harris", 0.0)])
def test_window_word_selects_the_symmetric_window(window, beta):
    # The running spectrum inside the blob (the raw mean trace) against the
    # mean of NumPy periodograms with the symmetric window the word names.
    from scipy.signal import windows
    w = {"hann": np.hanning(80), "kaiser": np.kaiser(80, beta),
         "blackman-harris": windows.blackmanharris(80, sym=True)}[window]
    rng = np.random.default_rng(21)
    x = c64(cnoise(rng, 80 * 3))
    ca = CarrierAcquisition(FS, RS, window=window, beta=beta, max_n_blocks=3, design_snr=0.0, pfa=1e-12)
    ca.steps(x)
    blob = ca.get_state()
    count, trace = psd_trace(blob)
    assert count == 3
    blocks = x.astype(np.complex128).reshape(3, 80) * w
    want = np.fft.fftshift(np.abs(np.fft.fft(blocks, n=512, axis=1)) ** 2, axes=1).mean(axis=0)
    np.testing.assert_allclose(trace, want, rtol=1e-4, atol=1e-6 * want.max())


# --- state blob ----------------------------------------------------------------------------------

def test_caqr_layout():
    rng = np.random.default_rng(14)
    ca = CarrierAcquisition(FS, RS, max_n_blocks=7)
    x = c64(cnoise(rng, 80 * 2 + 13))
    ca.steps(x)
    blob = ca.get_state()
    assert blob[:16] == b"CAQR" + struct.pack("<HHII", 1, 1, 13112, 0)
    f = fields(blob)
    assert f == dict(nfft=512, dwell=1, max=7, n_blocks=2, ready=0, residual=0.0, fill=13)
    assert blob[49:56] == bytes(7)
    partial = np.frombuffer(blob, np.complex64, 80, 72 + P + D)
    np.testing.assert_array_equal(partial[:13], x[160:])
    assert not partial[13:].any()


def _blob_pair():
    rng = np.random.default_rng(15)
    a = CarrierAcquisition(FS, RS, max_n_blocks=50)
    a.steps(c64(cnoise(rng, 80 * 3 + 11)))
    b = CarrierAcquisition(FS, RS, max_n_blocks=50)
    b.steps(c64(cnoise(rng, 80 * 5 + 40)))
    return a, b


@pytest.mark.parametrize("where, value", [
    (0, b"CAQX"), (4, struct.pack("<H", 2)), (6, b"\x00"), (8, struct.pack("<I", 13111)),
    (16, struct.pack("<Q", 1024)),            # nfft
    (24, struct.pack("<Q", 2)),               # dwell_target
    (32, struct.pack("<Q", 49)),              # max_n_blocks
    (64, struct.pack("<Q", 81)),              # fill above n_fft
    (72, b"PSDX"), (88, b"ATRX"),             # nested PSD part
    (72 + P, b"DETX"), (72 + P + 8, struct.pack("<I", 1)),   # nested detector header
    (72 + P + 16 + 8 * 512 + 24, struct.pack("<Q", 4097)),  # detector fill above its ring
])
def test_refused_blob_changes_nothing(where, value):
    a, b = _blob_pair()
    blob = bytearray(a.get_state())
    blob[where:where + len(value)] = value
    before = b.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(blob))
    assert b.get_state() == before


RING = (D - (8 * 512 + 24) - 48) // 8  # the detector's ring capacity: D less the correlator and 48 bytes


@pytest.mark.parametrize("fill", [1, 300, RING])
def test_detector_ring_holding_part_of_a_spectrum_is_refused(fill):
    # The carrier pushes whole spectra, so its detector's ring is empty
    # between calls; a blob that buffers part of one (any fill the detector
    # alone would accept) would correlate every later spectrum shifted.
    a, b = _blob_pair()
    blob = bytearray(a.get_state())
    struct.pack_into("<Q", blob, 72 + P + 16 + 8 * 512 + 24, fill)
    before = b.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(blob))
    assert b.get_state() == before


def test_refusal_inside_the_correlator_part_leaves_the_psd_restored():
    # The one refusal that can only be found by the nested correlator: its
    # block counter.  The PSD part before it stays restored.
    a, b = _blob_pair()
    blob = bytearray(a.get_state())
    struct.pack_into("<Q", blob, 72 + P + 16 + 16, 1)      # counter >= blocks (1)
    before = b.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(bytes(blob))
    after = b.get_state()
    assert after[72:72 + P] == bytes(blob[72:72 + P])       # PSD restored
    assert after[:72] == before[:72] and after[72 + P:] == before[72 + P:]


def test_fill_equal_to_block_and_any_ready_byte_are_accepted():
    a, b = _blob_pair()
    blob = bytearray(a.get_state())
    struct.pack_into("<Q", blob, 64, 80)
    blob[48] = 7
    b.set_state(bytes(blob))
    assert b.ready is True and fields(b.get_state())["fill"] == 80
    assert b.get_state()[48] == 1


def test_state_errors():
    ca = CarrierAcquisition(FS, RS)
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        ca.set_state(bytearray(ca.get_state()))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        ca.set_state(ca.get_state()[:-1])
    other = CarrierAcquisition(FS, RS, zero_pad=8)
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        ca.set_state(other.get_state())


# --- refusals and errors ---------------------------------------------------------------------------

def test_unknown_window_word():
    with pytest.raises(ValueError) as e:
        CarrierAcquisition(FS, RS, window="flat")
    assert str(e.value) == 'window must be one of "hann", "kaiser", "blackman-harris", got \'flat\''
    with pytest.raises(ValueError, match="got 'Hann'"):
        CarrierAcquisition(FS, RS, window="Hann")


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("args, kw", [
    ((0.0, RS), {}), ((-FS, RS), {}), ((FS, 0.0), {}), ((FS, -1.0), {}),
    ((FS, RS), dict(zero_pad=0)),
    ((FS, RS), dict(pfa=0.0)), ((FS, RS), dict(pfa=1.0)), ((FS, RS), dict(pd=0.0)), ((FS, RS), dict(pd=1.0)),
    ((FS, RS), dict(design_snr=-0.1)),
    ((FS, RS), dict(psd_template=np.ones(511, np.float32))),
    ((FS, RS), dict(psd_template=np.ones(513, np.float32))),
])
def test_refused_parameters(args, kw):
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CarrierAcquisition(*args, **kw)


@pytest.mark.parametrize("fs, rs, res", [(NAN, RS, 0.0), (INF, RS, 0.0), (FS, NAN, 0.0), (FS, INF, 0.0),
                                         (FS, RS, 1e-300), (1e300, RS, 0.0), (FS, 5e-324, 0.0),
                                         (2**31 * 100.0, RS, 100.0)])
def test_non_finite_rates_are_refused(fs, rs, res):
    # A NaN, infinite or enormous block length has no integer to round to.
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CarrierAcquisition(fs, rs, resolution_hz=res)


@pytest.mark.parametrize("kw", [dict(pfa=NAN), dict(pd=NAN), dict(design_snr=NAN)])
def test_nan_probabilities_are_refused(kw):
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CarrierAcquisition(FS, RS, **kw)


@pytest.mark.parametrize("zero_pad", [-1, 2**62, 2**63, 2**64 - 1, 2**58 + 1])
def test_huge_zero_pad_is_refused(isolated, zero_pad):
    r = isolated(f"""
        from zelkor.acquire import CarrierAcquisition
        try:
            CarrierAcquisition(8000.0, 1000.0, zero_pad={zero_pad})
        except MemoryError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "carrier_acq_create returned NULL"


def test_two_sample_hann_window_is_refused():
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CarrierAcquisition(FS, RS, resolution_hz=4000.0)             # n_fft 2
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CarrierAcquisition(FS, RS, window="kaiser", beta=NAN)
    assert CarrierAcquisition(FS, RS, resolution_hz=4000.0, window="blackman-harris").nfft == 8


def test_template_conversion_errors_are_numpys():
    with pytest.raises(ValueError):
        CarrierAcquisition(FS, RS, psd_template="abc")
    with pytest.raises(TypeError):                      # complex does not cast safely to float32
        CarrierAcquisition(FS, RS, psd_template=np.ones(512, np.complex64))


def test_steps_takes_x_by_keyword_and_converts():
    ca = CarrierAcquisition(FS, RS, max_n_blocks=10)
    ca.steps(x=[0j] * 80)
    ca.steps(np.zeros((2, 40), np.complex64))           # flattened
    assert ca.n_blocks == 2
    with pytest.raises(TypeError):
        ca.steps(np.zeros(80, np.complex128))           # no unsafe cast
    with pytest.raises(TypeError):
        ca.steps()


def test_no_warning_is_issued():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        CarrierAcquisition(FS, RS, design_snr=0.0)


# --- lifecycle --------------------------------------------------------------------------------------

CALLS = [("steps", (np.zeros(8, np.complex64),)), ("reset", ()), ("state_bytes", ()), ("get_state", ()),
         ("set_state", (b"",))]


@pytest.mark.parametrize("name, args", CALLS)
def test_destroyed_object_raises_before_parsing(name, args):
    ca = CarrierAcquisition(FS, RS)
    ca.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        getattr(ca, name)(*args)
    if args:  # arguments that would not parse: still "destroyed"
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(ca, name)(object())


PROPERTIES = ["ready", "residual_hz", "n_blocks", "dwell_target", "max_n_blocks", "nfft"]


@pytest.mark.parametrize("prop", PROPERTIES)
def test_destroyed_properties(prop):
    ca = CarrierAcquisition(FS, RS)
    ca.destroy()
    ca.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        getattr(ca, prop)


def test_properties_are_read_only():
    ca = CarrierAcquisition(FS, RS)
    for prop in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(ca, prop, 1)


def test_with_block_and_reinit():
    with CarrierAcquisition(FS, RS) as ca:
        assert ca.__enter__() is ca
    with pytest.raises(RuntimeError, match="^destroyed$"):
        ca.nfft
    ca.__init__(FS, RS, zero_pad=8)                     # a new engine on the same object
    assert ca.nfft == 1024
    with pytest.raises(MemoryError):
        ca.__init__(0.0, RS)                            # frees the old engine, stores none
    with pytest.raises(RuntimeError, match="^destroyed$"):
        ca.nfft
    ca.__init__(FS, RS)
    with pytest.raises(ValueError):
        ca.__init__(FS, RS, window="flat")              # refused before anything is freed
    assert ca.nfft == 512


def test_type_is_final_and_named():
    assert CarrierAcquisition.__name__ == "CarrierAcquisition"
    assert CarrierAcquisition.__module__ == "acquire"
    with pytest.raises(TypeError):
        type("Sub", (CarrierAcquisition,), {})


def test_module_docstring_names_its_contents():
    assert "CarrierAcquisition" in acquire.__doc__ and "bin_to_signed" in acquire.__doc__


PUBLIC_METHODS = ["steps", "reset", "state_bytes", "get_state", "set_state", "destroy", "__enter__", "__exit__"]


@pytest.mark.parametrize("name", ["CarrierAcquisition", "bin_to_signed"] + PUBLIC_METHODS)
def test_docstrings_are_numpy_style(name):
    obj = getattr(acquire, name, None) or getattr(CarrierAcquisition, name)
    doc = obj.__doc__
    assert doc.strip().splitlines()[0]                       # a summary line
    for section in ("Returns", "Examples") if name != "CarrierAcquisition" else ("Parameters", "Examples"):
        assert f"{section}\n---" in doc, section
    if name not in ("destroy", "__enter__", "__exit__"):     # these never raise
        assert "Raises\n------" in doc


@pytest.mark.parametrize("name", ["CarrierAcquisition", "bin_to_signed", "steps", "reset"])
def test_docstring_examples_run(name):
    import doctest
    obj = getattr(acquire, name, None) or getattr(CarrierAcquisition, name)
    globs = dict(np=np, CarrierAcquisition=CarrierAcquisition, bin_to_signed=bin_to_signed)
    test = doctest.DocTestParser().get_doctest(obj.__doc__, globs, name, None, 0)
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
