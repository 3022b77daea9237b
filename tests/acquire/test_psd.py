"""PSD estimator (psd_t): windowed, zero-padded periodograms folded by the
trace accumulator, against NumPy and scipy.signal.welch."""

import struct

import numpy as np
import pytest
from scipy import signal

from _signals import cnoise
from _trace_model import trace_fold
from zelkor import _acquire_tests as t

HANN, KAISER, BH = 0, 1, 2
MEAN, EXP, MAXHOLD, MINHOLD = 0, 1, 2, 3
FOLD_WORDS = ["mean", "exp", "maxhold", "minhold"]


def periodograms(x, w, nfft):
    """Per-block |FFT(w * x_block, nfft)|^2 in float64, zero frequency at nfft/2."""
    n = len(w)
    k = len(x) // n
    blocks = x[:k * n].reshape(k, n).astype(np.complex128) * w.astype(np.float64)
    return np.fft.fftshift(np.abs(np.fft.fft(blocks, n=nfft, axis=1)) ** 2, axes=1)


@pytest.mark.parametrize("n_fft, zero_pad, nfft", [(80, 4, 512), (80, 0, 128), (80, 1, 128), (64, 1, 64),
                                                   (64, 2, 128), (2, 1, 2), (1000, 3, 4096)])
def test_transform_length(n_fft, zero_pad, nfft):
    p = t.psd_new(n_fft, 1.0, BH, 0.0, zero_pad, MEAN, 0.1)
    assert t.psd_info(p)["nfft"] == nfft
    assert len(t.psd_get_state(p)) == 8 * nfft + 24 + 16


@pytest.mark.parametrize("args", [
    (80, 1.0, HANN, 0.0, 4, 4, 0.1),             # mode
    (1, 1.0, HANN, 0.0, 4, MEAN, 0.1),           # n_fft < 2
    (0, 1.0, HANN, 0.0, 4, MEAN, 0.1),
    (80, 0.0, HANN, 0.0, 4, MEAN, 0.1),          # fs
    (80, -5.0, HANN, 0.0, 4, MEAN, 0.1),
    (80, float("nan"), HANN, 0.0, 4, MEAN, 0.1),
    (80, float("inf"), HANN, 0.0, 4, MEAN, 0.1),
    (80, 1.0, 3, 0.0, 4, MEAN, 0.1),             # window
])
def test_refused_creation(args):
    assert t.psd_new(*args) is None


@pytest.mark.parametrize("n_fft, zero_pad", [
    (80, 2**62),            # product wraps to 0 in 64 bits
    (80, 2**64 - 1),        # zero_pad = -1 as an unsigned 64-bit value
    (3, 2**63),             # wraps to 2^63
    (2**33, 2**31),         # 2^64 exactly
    (2**32 + 1, 2**30),     # above 2^62 without wrapping
])
def test_huge_zero_pad_is_refused(n_fft, zero_pad):
    # nfft must never fall below n_fft: a wrapped product would make the
    # window loop write past the transform buffer.
    assert t.psd_new(n_fft, 1.0, HANN, 0.0, zero_pad, MEAN, 0.1) is None


def test_two_sample_hann_window_is_refused():
    # Hann of length 2 is [0, 0]: S1 = 0 would turn every read into NaN.
    assert t.psd_new(2, 1.0, HANN, 0.0, 4, MEAN, 0.1) is None
    assert t.psd_new(2, 1.0, KAISER, float("nan"), 4, MEAN, 0.1) is None
    assert t.psd_new(2, 1.0, BH, 0.0, 4, MEAN, 0.1) is not None     # 6e-05 twice
    assert t.psd_new(3, 1.0, HANN, 0.0, 4, MEAN, 0.1) is not None


@pytest.mark.parametrize("window, beta", [(HANN, 0.0), (KAISER, 8.6), (KAISER, 80.0), (BH, 0.0)])
def test_window_is_the_symmetric_window(window, beta):
    p = t.psd_new(33, 1.0, window, beta, 1, MEAN, 0.1)
    np.testing.assert_array_equal(t.psd_window(p), t.window(window, 33, beta))
    assert t.psd_info(p)["S1"] == float(np.sum(t.window(window, 33, beta).astype(np.float64)))


def test_read_before_any_block_and_short_reads():
    p = t.psd_new(80, 8000.0, HANN, 0.0, 4, MEAN, 0.1)
    assert len(t.psd_read(p, 512)) == 0
    t.psd_push(p, np.ones(79, np.complex64))               # less than a block
    assert len(t.psd_read(p, 512)) == 0 and t.psd_info(p)["count"] == 0
    t.psd_push(p, np.ones(80, np.complex64))
    assert len(t.psd_read(p, 10)) == 10
    assert len(t.psd_read(p, 5000)) == 512


def test_remainder_of_a_push_is_ignored():
    rng = np.random.default_rng(1)
    p = t.psd_new(80, 8000.0, HANN, 0.0, 4, MEAN, 0.1)
    t.psd_push(p, cnoise(rng, 200))                         # 2.5 blocks
    assert t.psd_info(p)["count"] == 2


@pytest.mark.parametrize("window", [HANN, KAISER, BH])
def test_unit_dc_reads_one_at_zero_frequency(window):
    p = t.psd_new(80, 8000.0, window, 6.0, 4, MEAN, 0.1)
    t.psd_push(p, np.ones(80 * 3, np.complex64))
    r = t.psd_read(p, 512)
    assert r[256] == pytest.approx(1.0, rel=2e-7, abs=0)
    assert int(np.argmax(r)) == 256


@pytest.mark.parametrize("k0", [5, -5, 40, -200, 255])
def test_tone_peaks_at_its_bin(k0):
    nfft, n_fft = 512, 128
    n = np.arange(n_fft * 4)
    a = 0.7
    x = (a * np.exp(2j * np.pi * k0 * n / nfft)).astype(np.complex64)
    p = t.psd_new(n_fft, 1.0, HANN, 0.0, 4, MEAN, 0.1)
    t.psd_push(p, x)
    r = t.psd_read(p, nfft)
    assert int(np.argmax(r)) == (nfft // 2 + k0) % nfft
    assert r.max() == pytest.approx(a * a, rel=1e-5, abs=0)        # a tone of amplitude A reads A^2


@pytest.mark.parametrize("window, beta", [(HANN, 0.0), (KAISER, 12.0), (BH, 0.0)])
@pytest.mark.parametrize("n_fft, zero_pad", [(80, 4), (256, 1), (100, 3)])
def test_mean_spectrum_matches_numpy_and_welch(window, beta, n_fft, zero_pad):
    rng = np.random.default_rng(n_fft + window)
    x = cnoise(rng, n_fft * 9 + 17)
    p = t.psd_new(n_fft, 2000.0, window, beta, zero_pad, MEAN, 0.1)
    t.psd_push(p, x)
    nfft = t.psd_info(p)["nfft"]
    w = t.window(window, n_fft, beta)
    want = periodograms(x, w, nfft).mean(axis=0) / np.sum(w.astype(np.float64)) ** 2
    r = t.psd_read(p, nfft)
    np.testing.assert_allclose(r, want, rtol=2e-4, atol=1e-6 * want.max())
    # welch with the window as an array (string windows are periodic), no
    # detrending, both sides, 'spectrum' scaling = 1 / S1^2
    _, pw = signal.welch(x[:n_fft * 9], fs=2000.0, window=w.astype(np.float64), nperseg=n_fft, noverlap=0,
                         nfft=nfft, detrend=False, return_onesided=False, scaling="spectrum", average="mean")
    np.testing.assert_allclose(r, np.fft.fftshift(pw), rtol=2e-4, atol=1e-6 * want.max())


@pytest.mark.parametrize("mode", [EXP, MAXHOLD, MINHOLD])
def test_other_folds_match_numpy(mode):
    rng = np.random.default_rng(10 + mode)
    x = cnoise(rng, 64 * 6)
    p = t.psd_new(64, 1.0, HANN, 0.0, 2, mode, 0.25)
    t.psd_push(p, x)
    w = t.window(HANN, 64)
    pg = periodograms(x, w, 128).astype(np.float32).astype(np.float64)
    want = trace_fold(pg, FOLD_WORDS[mode], 0.25)[0] / np.sum(w.astype(np.float64)) ** 2
    np.testing.assert_allclose(t.psd_read(p, 128), want, rtol=2e-4, atol=1e-7 * want.max())


def test_reset_and_blob_round_trip():
    rng = np.random.default_rng(2)
    x = cnoise(rng, 80 * 10)
    a = t.psd_new(80, 8000.0, KAISER, 5.0, 4, MEAN, 0.1)
    t.psd_push(a, x[:80 * 4])
    blob = t.psd_get_state(a)
    assert blob[:16] == b"PSD " + struct.pack("<HHII", 1, 1, 8 * 512 + 40, 0)
    assert blob[16:20] == b"ATRC" and struct.unpack_from("<Q", blob, 32)[0] == 4
    b = t.psd_new(80, 8000.0, KAISER, 5.0, 4, MEAN, 0.1)
    assert t.psd_set_state(b, blob) == 0
    t.psd_push(a, x[80 * 4:])
    t.psd_push(b, x[80 * 4:])
    np.testing.assert_array_equal(t.psd_read(a, 512), t.psd_read(b, 512))
    assert t.psd_get_state(a) == t.psd_get_state(b)
    t.psd_reset(a)
    assert t.psd_info(a)["count"] == 0 and len(t.psd_read(a, 512)) == 0


@pytest.mark.parametrize("where, value", [(0, b"PSDX"), (3, b"_"), (8, struct.pack("<I", 99)),
                                          (16, b"ATRX"), (24, struct.pack("<I", 5))])
def test_blob_refusals_change_nothing(where, value):
    rng = np.random.default_rng(3)
    a = t.psd_new(80, 8000.0, HANN, 0.0, 4, MEAN, 0.1)
    b = t.psd_new(80, 8000.0, HANN, 0.0, 4, MEAN, 0.1)
    t.psd_push(a, cnoise(rng, 160))
    t.psd_push(b, cnoise(rng, 240))
    blob = bytearray(t.psd_get_state(a))
    blob[where:where + len(value)] = value
    before = t.psd_get_state(b)
    assert t.psd_set_state(b, bytes(blob)) == -4
    assert t.psd_get_state(b) == before
