"""acquire.BurstAcquisition and the burst_acq object under it: construction
and its ValueError, the warning from the flag copied at creation, the
properties (psl_db against closed forms), a repeated preamble found in
seeded noise, push without loss, state round trips and the handle rules."""

import math
import warnings

import numpy as np
import pytest
import scipy.signal

from zelkor import _acquire_tests as T
from zelkor.acquire import BurstAcquisition, bin_to_signed

from _acq_models import noise
from _acq_stats import sigma_for, zadoff_chu
from _signals import cnoise, quiet

INVALID = ("BurstAcquisition: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, "
           "fs > 0, cn0_dbhz finite or NaN, doppler_uncertainty >= 0, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)")
UNDERPOWERED = ("BurstAcquisition is under-powered: pd_burst < pd at this reps/cn0_dbhz. Raise reps or cn0_dbhz, "
                "or narrow doppler_uncertainty.")


ZC = zadoff_chu(127, 5)
MSEQ31 = (scipy.signal.max_len_seq(5)[0] * 2 - 1).astype(np.complex64)


@pytest.mark.parametrize("preamble, kw", [
    (np.zeros(31, np.complex64), {}),
    (np.zeros(0, np.complex64), {}),
    (np.array([1, np.inf, 1], np.complex64), {}),
    (MSEQ31, dict(reps=0)),
    (MSEQ31, dict(fs=0.0)),
    (MSEQ31, dict(cn0_dbhz=math.inf)),
    (MSEQ31, dict(doppler_uncertainty=-1.0)),
    (MSEQ31, dict(doppler_rate=-1.0)),
    (MSEQ31, dict(pfa=0.0)),
    (MSEQ31, dict(pd=1.0)),
])
def test_invalid_parameters_raise_the_valueerror(preamble, kw):
    with pytest.raises(ValueError) as e:
        BurstAcquisition(preamble, **kw)
    assert str(e.value) == INVALID


def test_noise_mode_is_checked_before_the_preamble_is_converted():
    class Boom:
        def __array__(self, *a, **k):
            raise AssertionError("converted")

    with pytest.raises(ValueError, match="^noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", "
                                         "got 'avg'$"):
        BurstAcquisition(Boom(), noise_mode="avg")


def test_defaults_and_properties():
    b = BurstAcquisition(ZC, reps=4)
    assert (b.code_bins, b.reps, b.doppler_bins, b.n_noncoh, b.max_peaks) == (127, 4, 4, 1, 1)
    assert b.fs == 1.0 and math.isnan(b.cn0_dbhz) and b.pd == 0.9 and b.doppler_rate == 0.0
    assert math.isnan(b.pd_burst) and math.isnan(b.pd_predicted) and b.underpowered is False
    assert b.doppler_span_hz == 1.0 / 254 and b.doppler_res_hz == pytest.approx(1.0 / (127 * 4))
    assert (b.noise_lo, b.noise_hi) == (0, 2 * 4 * 127 - 1)
    assert b.threshold == np.float32(b.threshold) and b.eta_nc == 0.0
    # Wider than the native span: tiles of one period each.
    t = quiet(BurstAcquisition, ZC, reps=4, fs=1e6, cn0_dbhz=70.0, doppler_uncertainty=20000.0)
    assert t.doppler_bins == 7 and t.n_noncoh == 1


BURST_PROPERTIES = ["max_peaks", "code_bins", "doppler_bins", "reps", "n_noncoh", "ring_cap", "noise_lo", "noise_hi",
                    "threshold", "eta", "eta_nc", "pfa_cell", "pd_predicted", "pd_burst", "straddle_loss", "fs",
                    "doppler_rate", "cn0_dbhz", "doppler_span_hz", "doppler_res_hz", "pd", "underpowered", "psl_db"]


def same_engine(a, b):
    for name in BURST_PROPERTIES:
        va, vb = getattr(a, name), getattr(b, name)
        assert va == vb or (math.isnan(va) and math.isnan(vb)), name


def test_keyword_order_and_defaults():
    # The defaults spelled out, by keyword and by position in the documented
    # order, give the same engine; a changed pfa or noise_mode does not.
    a = quiet(BurstAcquisition, ZC, reps=4, fs=1e6, cn0_dbhz=56.0)
    b = quiet(BurstAcquisition, preamble=ZC, reps=4, fs=1e6, cn0_dbhz=56.0, doppler_uncertainty=0.0, pfa=1e-3, pd=0.9,
              noise_mode="mean", doppler_rate=0.0)
    c = quiet(BurstAcquisition, ZC, 4, 1e6, 56.0, 0.0, 1e-3, 0.9, "mean", 0.0)
    same_engine(a, b)
    same_engine(a, c)
    assert quiet(BurstAcquisition, ZC, reps=4, fs=1e6, cn0_dbhz=56.0, pfa=1e-2).threshold < a.threshold
    x = np.roll(np.tile(ZC, 12), 20) * 0.5 + noise(127 * 12, 1.0, 3)
    want = a.push(x)
    assert want and b.push(x) == want == c.push(x)
    # The reference mode is used.
    assert quiet(BurstAcquisition, ZC, 4, 1e6, 56.0, 0.0, 1e-3, 0.9, "max", 0.0).push(x) != want


def test_psl_db_closed_forms():
    assert BurstAcquisition(MSEQ31).psl_db == pytest.approx(20 * math.log10(1 / 31), abs=1e-9)
    assert BurstAcquisition(ZC).psl_db == -math.inf


def test_warning_uses_the_flag_copied_at_creation():
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        b = BurstAcquisition(ZC, reps=4, fs=1e6, cn0_dbhz=50.0)
    assert [str(m.message) for m in w] == [UNDERPOWERED] and w[0].category is UserWarning
    assert b.underpowered is True
    # Pinned to four looks the engine's own flag clears; the copy is not
    # refreshed (burst_pin reads both around burst_acq_configure_search_raw).
    b.configure_search_raw(4, 4)
    assert b.underpowered is False
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="under-powered"):
            BurstAcquisition(ZC, reps=4, fs=1e6, cn0_dbhz=50.0)
        c = BurstAcquisition.__new__(BurstAcquisition)
        with pytest.raises(UserWarning):
            c.__init__(ZC, reps=4, fs=1e6, cn0_dbhz=50.0)
    assert c.code_bins == 127  # the object kept its engine
    c.destroy()


@pytest.mark.parametrize("cn0, D, M, want", [
    # (copied, engine) after creation, status, (copied, engine) after the pin
    (50.0, 4, 4, (1, 1, 0, 1, 0)),
    (52.0, 4, 1, (0, 0, 0, 0, 1)),  # depth 4 measures 0.87 [0.83, 0.90] here (0.93 at 53 dB-Hz)
    (50.0, 5, 1, (1, 1, -1, 1, 1)),  # refused: D above reps
])
def test_copied_flag_is_never_refreshed_by_a_pin(cn0, D, M, want):
    assert T.burst_pin(ZC, 4, 1e6, cn0, 0.0, 1e-3, 0.9, D, M) == want


def test_burst_object_is_not_made_for_refused_parameters():
    assert T.burst_pin(np.zeros(31, np.complex64), 4, 1e6, 50.0, 0.0, 1e-3, 0.9, 1, 1) is None


MSEQ127 = (scipy.signal.max_len_seq(7)[0] * 2 - 1).astype(np.complex64)


@pytest.mark.parametrize("preamble, reps, cn0, offset, fd_bins", [
    # A Zadoff-Chu preamble moves its peak with frequency (its ambiguity
    # ridge), so it is searched at Doppler 0 here; m-sequences off it.
    (ZC, 8, 52.0, 300, 0), (MSEQ127, 8, 52.0, 7, -1), (MSEQ127, 8, 52.0, 126, 0), (MSEQ31, 16, 58.0, 17, -1),
])
def test_repeated_preamble_found_at_its_offset_in_seeded_noise(preamble, reps, cn0, offset, fd_bins):
    fs = 1e6
    b = quiet(BurstAcquisition, preamble, reps=reps, fs=fs, cn0_dbhz=cn0)
    N, D = b.code_bins, b.doppler_bins
    assert D >= 2
    fd = fd_bins * b.doppler_res_hz
    rng = np.random.default_rng(offset)
    lead = 3 * N * D + offset
    n = lead + reps * N + 4 * N * D
    x = cnoise(rng, n, sigma_for(cn0, fs), np.complex128)
    k = np.arange(reps * N)
    x[lead:lead + reps * N] += np.tile(preamble, reps) * np.exp(2j * np.pi * fd * (lead + k) / fs)
    rec = b.push(x.astype(np.complex64))
    assert len(rec) >= 2
    assert {r[1] for r in rec} == {offset % N}
    assert {bin_to_signed(r[0], D) for r in rec} == {fd_bins}
    assert all(lead < r[6] <= lead + reps * N + D * N for r in rec)


def test_push_never_drops_input():
    # One record per period: 150 periods in one push give 150 records.
    b = BurstAcquisition(ZC)
    assert b.doppler_bins == 1
    x = np.roll(np.tile(ZC, 150), 9) + noise(127 * 150, 0.05, 1)
    rec = b.push(x)
    assert len(rec) == 150 and {r[1] for r in rec} == {9}
    assert [r[6] for r in rec] == [127 * (i + 1) for i in range(150)]


def test_state_round_trip_into_a_twin():
    kw = dict(reps=4, fs=1e6, cn0_dbhz=56.0)
    a, b = quiet(BurstAcquisition, ZC, **kw), quiet(BurstAcquisition, ZC, **kw)
    x = np.roll(np.tile(ZC, 40), 33) * 0.3 + noise(127 * 40, 1.0, 2)
    want = a.push(x)
    assert want
    got = b.push(x[:127 * 9 + 50])
    blob = b.get_state()
    assert blob[:4] == b"ACQR" and len(blob) == b.state_bytes()
    c = quiet(BurstAcquisition, ZC, **kw)
    c.set_state(blob)
    assert got + c.push(x[127 * 9 + 50:]) == want
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        c.set_state(blob + b"\0")


def test_setup_messages():
    b = BurstAcquisition(ZC, reps=4)
    for n in (0, 65):
        with pytest.raises(ValueError, match=r"^set_max_peaks failed \(rc=-1\)$"):
            b.set_max_peaks(n)
    with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-1\)$"):
        b.configure_search_raw(5, 1)
    b.configure_search_raw(doppler_bins=2, n_noncoh=3)
    assert (b.doppler_bins, b.n_noncoh) == (2, 3)
    b.set_max_peaks(n=8)
    assert b.max_peaks == 8


def test_destroyed_object():
    b = BurstAcquisition(ZC)
    with b as same:
        assert same is b
    b.destroy()
    assert b.__enter__() is b
    for call in (lambda: b.push(ZC), b.reset, lambda: b.set_max_peaks(1), lambda: b.configure_search_raw(1, 1),
                 b.state_bytes, b.get_state, lambda: b.set_state(b""), lambda: b.psl_db, lambda: b.underpowered,
                 lambda: b.code_bins):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


def test_push_argument_that_destroys_the_object():
    b = BurstAcquisition(ZC)

    class Sneaky:
        def __array__(self, *a, **k):
            b.destroy()
            return np.zeros(127, np.complex64)

    with pytest.raises(RuntimeError, match="^destroyed$"):
        b.push(Sneaky())


def test_reinit_replaces_the_engine():
    b = BurstAcquisition(ZC, reps=2)
    b.__init__(MSEQ31, reps=3)
    assert (b.code_bins, b.reps) == (31, 3)
    with pytest.raises(ValueError):
        b.__init__(np.zeros(4, np.complex64))
    with pytest.raises(RuntimeError, match="^destroyed$"):
        b.code_bins
