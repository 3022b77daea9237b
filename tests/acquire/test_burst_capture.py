"""acquire.BurstCapture and acquire.PersistentBurstCapture: bursts synthesised
at known starts come back as exact copies of x[s:s+burst_len] with
preamble_start == s, whatever the chunking; spans and blob sizes by their
closed forms; the out protocol and its pending windows; release and pin
rules; the "BCAP" blob (layout, round trips in memory, into a second object
and through the capture ring file, refusals); the ring file's reuse rule;
every message; and the faults mended along the way."""

import os
import stat
import struct
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.signal

import zelkor
from zelkor.acquire import BurstAcquisition, BurstCapture, PersistentBurstCapture, bin_to_signed

from _acq_stats import zadoff_chu
from _signals import cnoise

INVALID = ("BurstCapture: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, "
           "fs > 0, burst_len >= 1, cn0_dbhz finite or NaN, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)")
UNDERPOWERED = ("BurstCapture: the search cannot meet the requested pd at this cn0_dbhz and geometry "
                "(pd_burst < pd). It still builds a best-effort grid, so the symptom is bursts that are never "
                "captured rather than an error. Lower pd, raise cn0_dbhz, or give the preamble more repetitions.")

DET_DTYPE = np.dtype({"names": ["epoch", "doppler_hz", "cn0_dbhz", "test_stat", "peak_mag"],
                      "formats": ["<u8", "<f8", "<f8", "<f8", "<f8"], "offsets": [0, 8, 16, 24, 32], "itemsize": 40})
EV_DTYPE = np.dtype({"names": ["preamble_start", "doppler_hz_est", "doppler_res_hz", "cn0_dbhz_est"],
                     "formats": ["<u8", "<f8", "<f8", "<f8"], "offsets": [0, 8, 16, 24], "itemsize": 32})


ZC63 = zadoff_chu(63, 5)
# An m-sequence: a thumbtack ambiguity, where a Zadoff-Chu preamble trades
# Doppler for delay along a ridge.
M63 = (scipy.signal.max_len_seq(6)[0] * 2 - 1).astype(np.complex64)
ZC14 = np.exp(-1j * np.pi * 3 * np.arange(14) ** 2 / 14).astype(np.complex64)  # even-length Zadoff-Chu
# P 63, reps 4, burst_len 1024: retain 2410, W 8192 = C.
KW = dict(burst_len=1024, reps=4, pfa=1e-6)
BL = 1024


def bursts(n, starts, pre=ZC63, reps=4, bl=BL, seed=0, fd=0.0, snr_db=10.0, payload=True):
    """Complex noise at a per-sample SNR of snr_db plus, at each start s, the
    preamble reps times, then unit-power QPSK payload up to bl samples; the
    whole stream turned by a Doppler of fd cycles per sample."""
    rng = np.random.default_rng(seed)
    sigma = np.sqrt(10 ** (-snr_db / 10) / 2)
    x = cnoise(rng, n, sigma, np.complex128)
    P = pre.size
    for s in starts:
        x[s:s + reps * P] += np.tile(pre, reps)
        if payload:
            m = bl - reps * P
            x[s + reps * P:s + bl] += (rng.choice([1, -1], m) + 1j * rng.choice([1, -1], m)) / np.sqrt(2)
    if fd:
        x = x * np.exp(2j * np.pi * fd * np.arange(n))
    return x.astype(np.complex64)


STARTS = [5000, 23456, 40001, 61003, 80777, 99999]
N = 120000
X = bursts(N, STARTS)


def windows_of(w, bl=BL):
    assert w.dtype == np.complex64 and w.size % bl == 0
    return w.reshape(-1, bl)


def check_windows(w, starts, x, bl=BL):
    rows = windows_of(w, bl)
    assert len(rows) == len(starts)
    for row, s in zip(rows, starts):
        assert np.array_equal(row, x[s:s + bl])


def push_split(cap, x, cuts):
    ws, evs, dets = [], [], []
    for a, b in zip(np.r_[0, cuts], np.r_[cuts, x.size]):
        ws.append(cap.push(x[a:b]))
        evs.append(cap.events())
        dets.append(cap.detections())
    return np.concatenate(ws), np.concatenate(evs), np.concatenate(dets)


# --- construction, spans, messages ---------------------------------------------------


@pytest.mark.parametrize("bl, min_gap, q", [(512, 0, 10), (100, 264, 8), (4096, 0, 34)])
def test_spans_and_sizes_by_closed_form(bl, min_gap, q):
    cap = BurstCapture(ZC14, burst_len=bl, reps=4, fs=2e6)
    P, reps = 14, 4
    assert cap.refine_span == P * (5 * reps + 2) == 308
    assert cap.retain_span == bl + 308
    assert cap.min_gap == min_gap == max(0, P * (6 * reps + 2) - bl)
    assert cap.burst_len == bl and cap.code_bins == P
    # push_max_out = burst_len * (x_len // burst_len + Q + 1).
    assert cap.push_max_out(0) == bl * (q + 1)
    assert cap.push_max_out(10 * bl + 3) == bl * (10 + q + 1)
    # BCAP: 96 + 72 Q + 8 R + the engine's ACQR.
    E = BurstAcquisition(ZC14, reps=4, fs=2e6).state_bytes()
    assert cap.state_bytes() == 96 + 72 * q + 8 * cap.retain_span + E
    if bl == 512:
        assert E == 64 + 4096 + 8 and cap.state_bytes() == 11544


def test_properties_read_the_engine():
    cap = BurstCapture(ZC63, **KW)
    ba = BurstAcquisition(ZC63, reps=4, pfa=1e-6)
    for name in ("doppler_res_hz", "n_noncoh", "code_bins", "doppler_bins", "pd_burst", "straddle_loss",
                 "doppler_span_hz", "psl_db", "eta", "eta_nc", "doppler_rate", "pd_predicted"):
        a, b = getattr(cap, name), getattr(ba, name)
        assert a == b or (a != a and b != b), name
    assert isinstance(cap.underpowered, bool) and not cap.underpowered
    for name in ("preamble_start", "pending", "dropped", "n_bursts"):
        assert getattr(cap, name) == 0
    for name in ("doppler_hz_est", "cn0_dbhz_est"):
        assert getattr(cap, name) == 0.0


@pytest.mark.parametrize("pre, kw", [
    (np.zeros(63, np.complex64), {}),
    (np.zeros(0, np.complex64), {}),
    (ZC63, dict(reps=0)),
    (ZC63, dict(burst_len=0)),
    (ZC63, dict(fs=0.0)),
    (ZC63, dict(fs=float("nan"))),
    (ZC63, dict(pfa=1.0)),
    (ZC63, dict(pfa=float("nan"))),
    (ZC63, dict(pd=0.0)),
    (ZC63, dict(cn0_dbhz=float("inf"))),
    (ZC63, dict(doppler_rate=-1.0)),
    (ZC63, dict(doppler_uncertainty=-1.0)),
])
def test_invalid_parameters_raise_the_one_message(pre, kw, tmp_path):
    with pytest.raises(ValueError) as e:
        BurstCapture(pre, **kw)
    assert str(e.value) == INVALID
    with pytest.raises(ValueError) as e:
        PersistentBurstCapture(tmp_path / "r.cf32", pre, **kw)
    assert str(e.value) == INVALID


def test_noise_mode_word_and_path_conversion(tmp_path):
    with pytest.raises(ValueError, match="noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got 'avg'"):
        BurstCapture(ZC63, noise_mode="avg")
    for path in ("", b""):
        with pytest.raises(ValueError) as e:
            PersistentBurstCapture(path, ZC63, **KW)
        assert str(e.value) == INVALID
    with pytest.raises(ValueError):  # an embedded NUL: the host's own error
        PersistentBurstCapture(str(tmp_path / "a\0b"), ZC63, **KW)
    with pytest.raises(TypeError):
        PersistentBurstCapture(3.5, ZC63, **KW)
    # str, bytes and path-like name the same file.
    for p in (tmp_path / "p.cf32", str(tmp_path / "p.cf32"), os.fsencode(tmp_path / "p.cf32")):
        PersistentBurstCapture(p, ZC63, **KW).destroy()


def test_warning_only_from_burstcapture(tmp_path):
    kw = dict(burst_len=1024, reps=4, fs=1e6, cn0_dbhz=50.0)
    with pytest.warns(UserWarning) as rec:
        cap = BurstCapture(ZC63, **kw)
    assert [str(r.message) for r in rec] == [UNDERPOWERED]
    assert cap.underpowered is True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p = PersistentBurstCapture(tmp_path / "r.cf32", ZC63, **kw)
        assert p.underpowered is True
        # An error filter makes __init__ fail; the object keeps its capture.
        with pytest.raises(UserWarning):
            cap.__init__(ZC63, **kw)
    assert cap.burst_len == 1024


# --- the stream -------------------------------------------------------------------------


def test_windows_are_exact_copies_at_the_preamble_start():
    cap = BurstCapture(ZC63, **KW)
    w = cap.push(X)
    check_windows(w, STARTS, X)
    ev = cap.events()
    assert ev.dtype == EV_DTYPE and list(ev["preamble_start"]) == STARTS
    assert cap.n_bursts == len(STARTS) and cap.preamble_start == STARTS[-1] and cap.pending == 0
    assert np.all(ev["doppler_res_hz"] == cap.doppler_res_hz)
    det = cap.detections()
    assert det.dtype == DET_DTYPE and len(det) >= len(STARTS)
    # Every hit names a period boundary of a dwell that overlaps a preamble.
    for e in det["epoch"]:
        assert any(s - 4 * 63 < e < s + 4 * 63 for s in STARTS)
    assert cap.dropped == 0


@pytest.mark.parametrize("seed", range(4))
def test_random_chunkings_agree(seed):
    ref = BurstCapture(ZC63, **KW)
    w_ref = ref.push(X)
    rng = np.random.default_rng(seed)
    cuts = np.sort(rng.integers(0, N, rng.integers(1, 60)))
    cap = BurstCapture(ZC63, **KW)
    w, ev, det = push_split(cap, X, cuts)
    assert np.array_equal(w, w_ref)
    assert list(ev["preamble_start"]) == STARTS
    assert np.array_equal(det, ref.detections())


def test_burst_straddling_two_pushes_comes_whole_from_the_second():
    cap = BurstCapture(ZC63, **KW)
    s = STARTS[1]
    w1 = cap.push(X[:s + 500])
    check_windows(w1, STARTS[:1], X)
    assert cap.pending == 1
    w2 = cap.push(X[s + 500:s + 1500])
    check_windows(w2, [s], X)
    assert cap.pending == 0


def test_zero_push_and_empty_records():
    cap = BurstCapture(ZC14, burst_len=512, reps=4, fs=2e6)
    w = cap.push(np.zeros(4096, np.complex64))
    assert w.dtype == np.complex64 and w.size == 0
    ev, det = cap.events(), cap.detections()
    assert ev.dtype == EV_DTYPE and ev.size == 0 and len(det) >= len(ev)
    assert cap.pending == 0
    with pytest.raises(ValueError, match=r"^release failed \(rc=-4\)$"):
        cap.release(0)


@pytest.mark.parametrize("k", [1, -2])
def test_doppler_on_the_grid_and_within_half_a_bin(k):
    cap = BurstCapture(M63, **KW)
    res = cap.doppler_res_hz
    fd = k * res  # bin-centred
    x = bursts(N, STARTS, pre=M63, fd=fd, seed=3)
    w = cap.push(x)
    check_windows(w, STARTS, x)
    det = cap.detections()
    bins = np.rint(det["doppler_hz"] / res).astype(np.int64)
    nb = cap.doppler_bins
    assert np.array_equal(det["doppler_hz"], np.array([bin_to_signed(int(b) % nb, nb) for b in bins]) * res)
    # The window's Doppler is its strongest hit's.
    ev = cap.events()
    assert np.all(np.abs(ev["doppler_hz_est"] - fd) <= res / 2)
    assert cap.doppler_hz_est == ev["doppler_hz_est"][-1] and cap.cn0_dbhz_est == ev["cn0_dbhz_est"][-1]


@pytest.mark.parametrize("fd", [0.0, 0.02, -0.027])
def test_tiled_search_epochs_count_back_by_the_hop(fd):
    # A Doppler range beyond the native half-span tiles the search (T >= 2,
    # D = 1): epochs count back one hop, so anchors name the detecting dwell.
    cap = BurstCapture(M63, doppler_uncertainty=0.03, **KW)
    assert cap.doppler_bins >= 2 and cap.doppler_span_hz < 0.02
    x = bursts(N, STARTS, pre=M63, fd=fd, seed=4)
    w = cap.push(x)
    check_windows(w, STARTS, x)
    assert list(cap.events()["preamble_start"]) == STARTS
    for e in cap.detections()["epoch"]:
        assert any(s - 63 < e <= s + 4 * 63 for s in STARTS)
    assert np.all(np.abs(cap.events()["doppler_hz_est"] - fd) <= cap.doppler_res_hz / 2)


def test_two_hits_of_one_preamble_make_one_window():
    cap = BurstCapture(ZC63, **KW)
    x = bursts(20000, [5000], seed=5)
    w = cap.push(x)
    check_windows(w, [5000], x)
    assert len(cap.detections()) >= 2 and len(cap.events()) == 1


# --- out -------------------------------------------------------------------------------------


def test_out_protocol_and_messages():
    cap = BurstCapture(ZC63, **KW)
    B = cap.push_max_out(N)
    with pytest.raises(ValueError, match=rf"^out has {B - 1} elements, need >= {B}$"):
        cap.push(X, out=np.empty(B - 1, np.complex64))
    for bad in (np.empty(B, np.float32), np.empty(2 * B, np.complex64)[::2], [0j] * B):
        with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
            cap.push(X, out=bad)
    out = np.full(B + 5, 7 + 7j, np.complex64)
    w = cap.push(x=X, out=out)
    assert w.base is out and w.size == len(STARTS) * BL
    check_windows(w, STARTS, X)
    assert np.all(out[w.size:] == 7 + 7j)
    with pytest.raises(ValueError, match="x_len must be >= 0"):
        cap.push_max_out(-1)


def test_record_out_protocol_and_messages():
    cap = BurstCapture(ZC63, **KW)
    cap.push(X)
    ev = cap.events()
    with pytest.raises(TypeError) as e:
        cap.events(out=np.empty(10))
    assert str(e.value) == (f"out must be a writable, C-contiguous ndarray of dtype {EV_DTYPE!r}, "
                            f"not {np.dtype(np.float64)!r}")
    with pytest.raises(TypeError) as e:
        cap.detections(out=[1, 2])
    assert str(e.value) == f"out must be a writable, C-contiguous ndarray of dtype {DET_DTYPE!r}, not None"
    with pytest.raises(ValueError, match=rf"^out has 2 elements, need >= {len(ev)}$"):
        cap.events(out=np.empty(2, EV_DTYPE))
    buf = np.zeros(20, EV_DTYPE)
    v = cap.events(out=buf)
    assert v.base is buf and np.array_equal(v, ev) and np.array_equal(buf[len(ev):], np.zeros(20 - len(ev), EV_DTYPE))
    dbuf = np.zeros(50, DET_DTYPE)
    assert np.array_equal(cap.detections(0, out=dbuf), cap.detections())
    assert np.array_equal(cap.detections(count=0), cap.detections())
    assert cap.events_max_out(0) == len(ev) and cap.detections_max_out(99) == len(cap.detections())


def test_push_max_out_is_not_a_bound_windows_stay_pending():
    # A dense train: bursts every 504 samples, each 20 samples before a hop
    # boundary (hop 56), so windows start less than burst_len apart and one
    # push emits more windows than push_max_out allows for.  Without out
    # every window comes back; with out the rest come first from the next
    # pushes, and row i of events() always describes window i.
    P, reps, bl, n = 14, 4, 512, 1_000_000
    starts = list(range(56 * 3 - 20, n - 2 * bl, 504))
    x = bursts(n, starts, pre=ZC14, reps=reps, bl=bl, seed=6, snr_db=20.0)
    cap = BurstCapture(ZC14, burst_len=bl, reps=reps, fs=1.0)
    w = cap.push(x)
    ev = cap.events()["preamble_start"]
    assert w.size == len(ev) * bl > cap.push_max_out(n)
    check_windows(w, list(ev), x, bl)
    assert len(set(ev.tolist()) & set(starts)) > 0.95 * len(starts)

    cap2 = BurstCapture(ZC14, burst_len=bl, reps=reps, fs=1.0)
    out = np.empty(cap2.push_max_out(n), np.complex64)
    ws, evs = [cap2.push(x, out=out).copy()], [cap2.events()["preamble_start"]]
    assert cap2.pending > 0
    while cap2.pending:
        ws.append(cap2.push(np.zeros(0, np.complex64), out=out).copy())
        evs.append(cap2.events()["preamble_start"])
        assert ws[-1].size == len(evs[-1]) * bl
    assert np.array_equal(np.concatenate(ws), w)
    assert np.array_equal(np.concatenate(evs), ev)


# --- release and pin ---------------------------------------------------------------------


def test_held_claim_dropped_unless_its_window_is_released():
    # The second burst starts inside the first one's window, beyond the
    # coalescing reach: its hit opens a held claim.
    kw = dict(burst_len=2048, reps=4, pfa=1e-6)
    s1, s2 = 5000, 6600
    # Ends soon after the second window, before the history lets go of it.
    x = bursts(9000, [s1, s2], seed=7, payload=False)
    cap = BurstCapture(ZC63, **kw)
    assert s2 - s1 > cap.refine_span
    check_windows(cap.push(x), [s1], x, 2048)
    assert cap.pending == 0
    assert cap.push(np.zeros(0, np.complex64)).size == 0 and cap.pending == 0

    cap = BurstCapture(ZC63, **kw)
    cap.push(x)
    with pytest.raises(ValueError, match=r"^release failed \(rc=-4\)$"):
        cap.release(1)
    cap.release(0)
    cap.release(0)  # twice is harmless
    assert cap.pending == 1
    check_windows(cap.push(np.zeros(0, np.complex64)), [s2], x, 2048)
    assert cap.n_bursts == 2


@pytest.mark.parametrize("D, M, ok", [(4, 1, True), (4, 4, False), (5, 1, False), (1, 14, True), (2, 8, False),
                                      (2**32, 2**32, False)])
def test_pin_rules(D, M, ok):
    cap = BurstCapture(ZC14, burst_len=512, reps=4, fs=2e6)
    before = cap.state_bytes()
    if ok:
        cap.configure_search_raw(D, M)
        assert cap.n_noncoh == M and cap.doppler_bins == D
        # The cached engine size is refreshed: the blob grows with the engine's.
        ba = BurstAcquisition(ZC14, reps=4, fs=2e6)
        ba.configure_search_raw(D, M)
        assert cap.state_bytes() == before - 4168 + ba.state_bytes()
        assert len(cap.get_state()) == cap.state_bytes()
    else:
        with pytest.raises(ValueError, match=r"^configure_search_raw failed \(rc=-4\)$"):
            cap.configure_search_raw(doppler_bins=D, n_noncoh=M)
        assert cap.state_bytes() == before


def test_pin_refreshes_the_blob_size():
    cap = BurstCapture(ZC63, **KW)
    ba = BurstAcquisition(ZC63, reps=4, pfa=1e-6)
    cap.configure_search_raw(2, 3)
    ba.configure_search_raw(2, 3)
    fixed = cap.state_bytes() - ba.state_bytes()
    assert fixed == 96 + 72 * (2 * (1024 // cap.refine_span) + 8) + 8 * cap.retain_span
    assert len(cap.get_state()) == cap.state_bytes()


def test_mid_stream_pin_keeps_positions_right():
    # The engine restarts its count at a pin; positions after it still name
    # the history, so later bursts are cut exactly and nothing stalls.
    cap = BurstCapture(ZC63, **KW)
    check_windows(cap.push(X[:50000]), STARTS[:3], X)
    cap.configure_search_raw(4, 1)
    w = cap.push(X[50000:])
    check_windows(w, STARTS[3:], X)
    assert cap.dropped == 0


# --- reset ------------------------------------------------------------------------------------


def test_reset_keeps_lifetime_counters_and_restarts_positions():
    cap = BurstCapture(ZC63, **KW)
    cap.push(X[:30000])
    assert cap.n_bursts == 2
    cap.reset()
    assert cap.pending == 0 and cap.n_bursts == 2 and cap.preamble_start == 0
    assert cap.events().size == 0 and cap.detections().size == 0
    w = cap.push(X[20000:])
    check_windows(w, STARTS[1:], X)
    assert list(cap.events()["preamble_start"]) == [s - 20000 for s in STARTS[1:]]
    assert cap.n_bursts == 2 + len(STARTS) - 1


# --- state ------------------------------------------------------------------------------------


def pending_state():
    """A capture that has returned one window and holds the next one's
    claim; its blob, queue capacity and retain_span."""
    cap = BurstCapture(ZC63, **KW)
    cap.push(X[:STARTS[1] + 300])
    return cap, cap.get_state(), 2 * (1024 // cap.refine_span) + 8, cap.retain_span


def test_blob_layout():
    cap, blob, Q, R = pending_state()
    assert blob[:4] == b"BCAP" and struct.unpack_from("<HBxI", blob, 4) == (4, 1, len(blob))
    pos, n_bursts, dropped, start = struct.unpack_from("<4Q", blob, 16)
    assert (pos, n_bursts, dropped, start) == (STARTS[1] + 300, 1, 0, STARTS[0])
    count, head = struct.unpack_from("<II", blob, 80)
    assert count == 1 and cap.pending == 1
    anchor, = struct.unpack_from("<Q", blob, 88 + 72 * head)
    assert STARTS[1] <= anchor < STARTS[1] + 4 * 63
    n, = struct.unpack_from("<I", blob, 88 + 72 * Q)
    assert n == R
    samples = np.frombuffer(blob, np.complex64, R, 92 + 72 * Q)
    assert np.array_equal(samples, X[pos - R:pos])
    E, = struct.unpack_from("<I", blob, 92 + 72 * Q + 8 * R)
    assert blob[96 + 72 * Q + 8 * R:][:4] == b"ACQR" and E == len(blob) - (96 + 72 * Q + 8 * R)


def test_save_push_restore_push_repeats_windows():
    cap = BurstCapture(ZC63, **KW)
    cap.push(X[:STARTS[2] + 100])
    blob = cap.get_state()
    w1 = cap.push(X[STARTS[2] + 100:])
    e1 = cap.events()
    cap.set_state(blob)
    assert cap.events().size == 0 and cap.detections().size == 0
    w2 = cap.push(X[STARTS[2] + 100:])
    assert np.array_equal(w1, w2) and np.array_equal(e1, cap.events())
    check_windows(w1, STARTS[2:], X)
    twin = BurstCapture(ZC63, **KW)
    twin.set_state(blob)
    assert np.array_equal(twin.push(X[STARTS[2] + 100:]), w1)
    assert np.array_equal(twin.events(), e1) and twin.n_bursts == cap.n_bursts


def tamper(blob, offset, fmt, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


def test_refused_blobs_change_nothing():
    cap, blob, Q, R = pending_state()
    head = struct.unpack_from("<I", blob, 84)[0]
    claim = 88 + 72 * head
    bad = {
        "magic": tamper(blob, 0, "<4s", b"BCAQ"),
        "version": tamper(blob, 4, "<H", 3),
        "count above Q": tamper(blob, 80, "<I", Q + 1),
        "head at Q": tamper(blob, 84, "<I", Q),
        "n above R": tamper(blob, 88 + 72 * Q, "<I", R + 1),
        "engine size above the area": tamper(blob, 92 + 72 * Q + 8 * R, "<I", len(blob)),
        "engine magic": tamper(blob, 96 + 72 * Q + 8 * R, "<4s", b"XXXX"),
        "engine total": tamper(blob, 96 + 72 * Q + 8 * R + 8, "<I", 5),
        "residue count 5": tamper(blob, claim + 56, "<I", 5),
        "residue count huge": tamper(blob, claim + 56, "<I", 2**31),
        "anchor past the stream": tamper(blob, claim, "<Q", 2**64 - 1),
        "owned span past the stream": tamper(blob, 72, "<Q", STARTS[1] + 301),
        "position near 2**64": tamper(blob, 16, "<Q", 2**64 - 1),
        "position past 2**62": tamper(blob, 16, "<Q", 2**62 + 1),
    }
    twin = BurstCapture(ZC63, **KW)
    twin.push(X[:3000])
    ref = twin.get_state()
    assert struct.unpack_from("<I", ref, 88 + 72 * Q)[0] == R
    bad["ring count above position"] = tamper(ref, 16, "<Q", R - 1)
    for name, b in bad.items():
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            twin.set_state(b)
        assert twin.get_state() == ref, name
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        twin.set_state(blob[:-1])
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        twin.set_state(bytearray(blob))


def test_restore_at_a_late_stream_position_still_emits():
    # The largest position a blob may carry: windows keep coming, at
    # positions counted on from it.
    cap = BurstCapture(ZC63, **KW)
    cap.push(X[:3000])
    late = tamper(cap.get_state(), 16, "<Q", 2**62)
    cap.set_state(late)
    w = cap.push(X[3000:])
    check_windows(w, STARTS, X)
    assert list(cap.events()["preamble_start"]) == [2**62 - 3000 + s for s in STARTS]


def test_restore_reads_nonzero_flags_as_set():
    cap, blob, _, _ = pending_state()
    head = struct.unpack_from("<I", blob, 84)[0]
    cap.set_state(tamper(blob, 88 + 72 * head + 64, "<I", 7))  # held = 7
    assert cap.pending == 0
    assert struct.unpack_from("<I", cap.get_state(), 88 + 72 * head + 64)[0] == 1


def test_stalled_claim_from_a_blob_is_dropped_instead_of_blocking_the_history():
    # A queued claim whose refine window lies below the history's read index
    # can never be served; kept at the head it would pin the read index, fill
    # the history and have every later chunk refused.
    cap = BurstCapture(ZC63, **KW)
    cap.push(X[:STARTS[2] - 2000])
    blob = bytearray(cap.get_state())
    assert struct.unpack_from("<I", blob, 80)[0] == 0
    struct.pack_into("<II", blob, 80, 1, 0)
    struct.pack_into("<QQdddIIIIIIII", blob, 88, 3000, 0, 0.0, 40.0, 10.0, 3000 % 63, 0, 0, 0, 1, 0, 0, 0)
    cap.set_state(bytes(blob))
    assert cap.pending == 1
    w = cap.push(X[STARTS[2] - 2000:])
    check_windows(w, STARTS[2:], X)
    assert cap.dropped == 0 and cap.pending == 0


def test_engine_ring_restored_full_still_searches_every_sample():
    # A blob whose engine ring is full: the first engine call takes nothing
    # in but decides its hops; feeding goes on, so no sample of the chunk is
    # left unsearched.
    cap = BurstCapture(ZC63, **KW)
    cap.push(X[:1000])
    blob = bytearray(cap.get_state())
    Q = 2 * (1024 // cap.refine_span) + 8
    acqr = 96 + 72 * Q + 8 * cap.retain_span
    E = len(blob) - acqr
    ring_cap = (E - 64 - 8) // 8
    struct.pack_into("<I", blob, acqr + 44, ring_cap)
    cap.set_state(bytes(blob))
    w = cap.push(X[1000:])
    check_windows(w, STARTS, X)


def test_engine_ring_fill_above_the_stream_position_is_refused():
    # The engine's ring holds samples of this stream.  A blob whose engine
    # ring holds more than the stream position would map the next hits to
    # epochs before position 0 (near 2^64): that claim never arrives, stalls
    # the queue and pins the history, so every later burst is lost.
    cap = BurstCapture(ZC63, **KW)
    cap.push(X[:100])
    blob = bytearray(cap.get_state())
    ref = bytes(blob)
    Q = 2 * (1024 // cap.refine_span) + 8
    acqr = 96 + 72 * Q + 8 * cap.retain_span
    ring_cap = (len(blob) - acqr - 64 - 8) // 8
    assert struct.unpack_from("<I", blob, acqr + 44)[0] == 100 < ring_cap
    struct.pack_into("<I", blob, acqr + 44, 101)
    ring = np.frombuffer(blob, np.complex64, ring_cap, acqr + 64).copy()
    ring[:4 * 63] = np.tile(ZC63, 4)
    blob[acqr + 64:acqr + 64 + 8 * ring_cap] = ring.tobytes()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        cap.set_state(bytes(blob))
    assert cap.get_state() == ref
    check_windows(cap.push(X[100:]), STARTS, X)
    assert cap.dropped == 0 and cap.pending == 0


# --- the capture ring file --------------------------------------------------------------


def test_file_state_is_shorter_by_the_samples_and_file_holds_the_ring(tmp_path):
    path = tmp_path / "ring.cf32"
    cap = BurstCapture(ZC63, **KW)
    pc = PersistentBurstCapture(path, ZC63, **KW)
    assert cap.state_bytes() - pc.state_bytes() == 8 * cap.retain_span
    w = pc.push(X[:70000])
    check_windows(w, STARTS[:4], X)
    pc.get_state()
    f = np.fromfile(path, np.complex64)
    C = f.size
    assert C == 8192 and os.path.getsize(path) == 8 * C
    p = np.arange(70000 - C, 70000)
    assert np.array_equal(f[p % C], X[p])
    mode = stat.S_IMODE(os.stat(path).st_mode)
    umask = os.umask(0)
    os.umask(umask)
    assert mode == 0o666 & ~umask


def test_persistent_rebuilt_on_the_same_path_resumes(tmp_path):
    path = tmp_path / "ring.cf32"
    a = PersistentBurstCapture(path, ZC63, **KW)
    a.push(X[:STARTS[3] + 200])
    blob = a.get_state()
    w1 = a.push(X[STARTS[3] + 200:])
    e1 = a.events()
    check_windows(w1, STARTS[3:], X)
    a.destroy()
    # The continuation overwrote part of the file: put the blob's samples back
    # the way a restart finds them (the file as it was when the blob was taken).
    b = PersistentBurstCapture(path, ZC63, **KW)
    b.push(X[:STARTS[3] + 200])
    b.get_state()
    b.destroy()
    c = PersistentBurstCapture(path, ZC63, **KW)
    c.set_state(blob)
    assert np.array_equal(c.push(X[STARTS[3] + 200:]), w1) and np.array_equal(c.events(), e1)
    # Within one object a blob restores while its samples are in the ring.
    c2 = PersistentBurstCapture(tmp_path / "other.cf32", ZC63, **KW)
    c2.push(X[:STARTS[3] + 200])
    blob2 = c2.get_state()
    w = c2.push(X[STARTS[3] + 200:STARTS[3] + 2000])
    c2.set_state(blob2)
    assert np.array_equal(c2.push(X[STARTS[3] + 200:STARTS[3] + 2000]), w)
    assert np.array_equal(c2.push(X[STARTS[3] + 2000:]), w1[w.size:])


def test_second_live_capture_on_one_file_is_refused(tmp_path):
    # Two live captures on one path used to share the file: one's windows
    # held the other's samples.  The first holds a lock until it lets go.
    path = tmp_path / "ring.cf32"
    a = PersistentBurstCapture(path, ZC63, **KW)
    a.push(X[:30000])
    before = path.read_bytes()
    for other, name in ((lambda: PersistentBurstCapture(path, ZC63, **KW), path),
                        (lambda: PersistentBurstCapture(str(path), ZC63, burst_len=4096, reps=4), path),  # another size
                        (lambda: PersistentBurstCapture(tmp_path / "." / "ring.cf32", ZC63, **KW),
                         tmp_path / "." / "ring.cf32")):
        with pytest.raises(ValueError) as e:
            other()
        # The refusal says why: nothing in the arguments is wrong.
        assert str(e.value) == (f"PersistentBurstCapture: the capture ring file {str(name)!r} is in use: another "
                                f"live capture holds it (destroy that one first)")
    assert path.read_bytes() == before  # not cut, not resized
    b = PersistentBurstCapture(tmp_path / "b.cf32", ZC63, **KW)
    with pytest.raises(ValueError, match="is in use"):
        b.__init__(path, ZC63, **KW)  # re-init onto a held file: b is left without an engine
    with pytest.raises(ValueError) as e:  # a free file with refused arguments: the plain refusal
        PersistentBurstCapture(tmp_path / "c.cf32", ZC63, burst_len=0)
    assert str(e.value) == INVALID
    with pytest.raises(RuntimeError, match="^destroyed$"):
        b.pending
    # Each way of letting go frees the file.
    for let_go in (lambda o: o.destroy(), lambda o: o.__exit__(None, None, None), lambda o: None):
        blob = a.get_state()
        let_go(a)
        del a
        a = PersistentBurstCapture(path, ZC63, **KW)
        a.set_state(blob)
    w = a.push(X[30000:])
    check_windows(w, [s for s in STARTS if s > 30000 - 1000], X)
    # __init__ on the holder itself frees its capture first.
    a.__init__(path, ZC63, **KW)
    assert a.pending == 0


REFUSED_FILE = """
    import resource, signal
    import numpy as np
    from pathlib import Path
    from zelkor.acquire import PersistentBurstCapture
    pre = np.exp(1j * np.pi * np.arange(13) ** 2 / 13).astype(np.complex64)
    new, old = Path({tmp!r}) / "new.cf32", Path({tmp!r}) / "old.cf32"
    old.write_bytes(b"keep me" * 1000)
    def refused(**kw):
        for p in (new, old):
            try:
                PersistentBurstCapture(p, pre, reps=4, **kw)
            except ValueError:
                pass
            else:
                raise AssertionError("built")
        assert not new.exists()
        assert old.read_bytes() == b"keep me" * 1000
    {limit}
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    cap = PersistentBurstCapture(new, pre, burst_len=512, reps=4)   # small ones still work
    cap.push(np.ones(4096, np.complex64))
    assert new.stat().st_size == 65536
    print("ok")
"""


@pytest.mark.parametrize("limit", [
    pytest.param("""signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
    refused(burst_len=1 << 17)   # the file may not grow to the ring's 2 MiB""", id="file size limit"),
    pytest.param("""resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))
    refused(burst_len=1 << 28)   # the two views of a 4 GiB ring do not fit""", id="address space",
                 marks=pytest.mark.no_sanitizer),
])
def test_refused_persistent_capture_leaves_no_file_and_cuts_none(isolated, tmp_path, limit):
    # A refusal after the file was made used to leave it behind at full size
    # (4 GiB under an address-space limit), and an existing file of another
    # size was cut before the refusal.  Now a file the call made is removed
    # and an existing one is cut only when nothing else can refuse.
    r = isolated(REFUSED_FILE.format(tmp=str(tmp_path), limit=limit))
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stderr[-3000:])


def test_reused_file_exemption_ends_at_the_first_write(tmp_path):
    path = tmp_path / "ring.cf32"
    a = PersistentBurstCapture(path, ZC63, **KW)
    a.push(X[:40000])
    blob = a.get_state()
    a.destroy()
    b = PersistentBurstCapture(path, ZC63, **KW)
    b.push(X[:500])  # its positions restart at 0 and overwrite slots 0...
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        b.set_state(blob)
    # A new (or resized) file refuses it until its stream reaches the position.
    fresh = PersistentBurstCapture(tmp_path / "new.cf32", ZC63, **KW)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        fresh.set_state(blob)
    # Too far beyond: the blob's samples have been overwritten.
    fresh.push(X[:40000 + 9000])
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        fresh.set_state(blob)


def test_reuse_rule(tmp_path):
    path = tmp_path / "ring.cf32"
    a = PersistentBurstCapture(path, ZC14, burst_len=512, reps=4, fs=2e6)
    a.push(X[:5000])
    a.get_state()
    a.destroy()
    before = np.fromfile(path, np.complex64)
    assert before.size == 8192 and np.any(before != 0)
    # Same storage capacity (burst_len 500 gives the same W): reused as it is.
    PersistentBurstCapture(path, ZC14, burst_len=500, reps=4, fs=2e6).destroy()
    assert np.array_equal(np.fromfile(path, np.complex64), before)
    # Another capacity: cut and rewritten as zeros.
    PersistentBurstCapture(path, ZC14, burst_len=4096, reps=4, fs=2e6).destroy()
    assert os.path.getsize(path) == 131072 and not np.any(np.fromfile(path, np.complex64))
    # A file of another size: cut and extended with zeros.
    path.write_bytes(b"x" * 1000)
    PersistentBurstCapture(path, ZC14, burst_len=512, reps=4, fs=2e6).destroy()
    assert os.path.getsize(path) == 65536 and not np.any(np.fromfile(path, np.complex64))
    # Symlinks are followed.
    link = tmp_path / "link.cf32"
    link.symlink_to(path)
    PersistentBurstCapture(link, ZC14, burst_len=512, reps=4, fs=2e6).push(X[:100])
    assert link.is_symlink() and os.path.getsize(path) == 65536


def test_only_regular_files(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for p in (fifo, tmp_path, tmp_path / "missing" / "r.cf32", "/dev/zero"):
        with pytest.raises(ValueError) as e:
            PersistentBurstCapture(p, ZC63, **KW)
        assert str(e.value) == INVALID
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_a_fifo_is_refused_without_being_opened(tmp_path):
    # Opening something other than a regular file can act on it (a device
    # arms, a FIFO's waiting reader wakes): it is refused before any open.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    opened = threading.Event()

    def reader():
        fd = os.open(fifo, os.O_RDONLY)  # blocks until a writer opens the FIFO
        opened.set()
        os.close(fd)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    with pytest.raises(ValueError) as e:
        PersistentBurstCapture(fifo, ZC63, **KW)
    assert str(e.value) == INVALID
    assert not opened.wait(1.0)
    os.close(os.open(fifo, os.O_WRONLY))  # let the reader go
    t.join(5)
    assert opened.is_set()


# --- faults: crash-prone inputs in a subprocess -----------------------------------------


def test_span_overflow_refused_at_construction(isolated):
    # burst_len -1 is 2^64 - 1: retain_span would wrap, the ring build small
    # and a window copy read 2^64 - 1 samples.
    r = isolated("""
        import numpy as np
        from zelkor.acquire import BurstCapture
        k = np.arange(63)
        zc = np.exp(-1j * np.pi * 5 * k * (k + 1) / 63).astype(np.complex64)
        for kw in (dict(burst_len=-1), dict(burst_len=2**63), dict(burst_len=2**40), dict(reps=2**62),
                   dict(reps=-1)):
            try:
                c = BurstCapture(zc, **kw)
            except ValueError as e:
                assert str(e).startswith("BurstCapture: invalid parameter"), e
            else:
                raise SystemExit("built: %r" % (kw,))
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_handle_rules():
    cap = BurstCapture(ZC63, **KW)
    with cap as c:
        assert c is cap
    for call in (lambda: cap.push(X[:10]), lambda: cap.events(), lambda: cap.pending, lambda: cap.get_state(),
                 lambda: cap.release(0), lambda: cap.push_max_out(3)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    cap.destroy()


def test_conversion_that_destroys_the_object_is_caught():
    cap = BurstCapture(ZC63, **KW)

    class Evil:
        def __array__(self, dtype=None, copy=None):
            cap.destroy()
            return np.zeros(10, np.complex64)

    with pytest.raises(RuntimeError, match="^destroyed$"):
        cap.push(Evil())

    # Rebuilt (not just freed) while an argument converts: the method must
    # not answer for the new capture.
    class Rebuild:
        def __index__(self):
            cap.__init__(ZC63, **KW)
            return 0

    for call in (cap.events_max_out, cap.detections_max_out, cap.push_max_out,
                 lambda i: cap.events(count=i), lambda i: cap.release(i)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(Rebuild())


# --- the refinement's frequency hypotheses (closed form) ------------------------------


def hypotheses_model(fs, P, reps, D, T, dop):
    J, F = fs / P, fs / (4 * reps * P)
    H = -(-2 * reps // D)  # ceil(2 reps / D)
    nf = min(2 * H + 3, 4 * reps + 3)
    h = nf // 2
    c0 = J * np.floor(dop / J + 0.5) if T >= 2 else 0.0
    wrap = lambda u: u - J * np.floor(u / J + 0.5)  # noqa: E731
    grid = [c0 + wrap(dop - c0 + (c - h) * F) for c in range(nf)]
    aliases = []
    for c in range(nf):
        u = wrap((c - h) * F + (dop - c0))
        if len(aliases) < 4 and abs(u) >= J / 2 - 1.5 * F and u != 0:
            aliases.append(c0 + u - J if u > 0 else c0 + u + J)
    return np.array(grid + aliases)


def test_refine_hypotheses_closed_form():
    from zelkor import _acquire_tests as T
    got = T.burst_cap_hypotheses(2e6, 14, 4, 4, 1, 60000.0)
    want = [33214.29, 42142.86, 51071.43, 60000, 68928.57, -65000, -56071.43, -82857.14, -73928.57, 77857.14]
    assert got == pytest.approx(want, abs=0.01)
    assert len(T.burst_cap_hypotheses(2e6, 14, 4, 4, 1, 0.0)) == 7
    rng = np.random.default_rng(9)
    for _ in range(200):
        P, reps = int(rng.integers(2, 200)), int(rng.integers(1, 9))
        D, Tt = int(rng.integers(1, reps + 1)), int(rng.integers(1, 4))
        fs = float(rng.uniform(1, 1e7))
        dop = float(rng.uniform(-3, 3)) * fs / P
        got = T.burst_cap_hypotheses(fs, P, reps, D, Tt, dop)
        want = hypotheses_model(fs, P, reps, D, Tt, dop)
        assert len(got) == len(want) <= 4 * reps + 7
        assert got == pytest.approx(want, rel=1e-12, abs=1e-9 * fs)


ALLOC_COUNTER = Path(zelkor.__file__).parent / "_alloc_counter.so"


@pytest.mark.no_sanitizer
@pytest.mark.skipif(not ALLOC_COUNTER.exists(), reason="allocation counter not built in place")
def test_push_allocates_nothing_in_the_steady_state(isolated):
    # Once the record arrays have grown, a push of the same stream (after a
    # reset) allocates nothing: history, engine and refine buffer are fixed.
    env = dict(os.environ, LD_PRELOAD=str(ALLOC_COUNTER))
    r = isolated("""
        import ctypes, numpy as np, sys
        sys.path.insert(0, %r)
        import test_burst_capture as B
        from zelkor import _acquire_tests as T
        lib = ctypes.CDLL(%r)
        lib.zk_alloc_counter_stop.restype = ctypes.c_ulonglong
        c = T.burst_cap_new(B.ZC63, 1024, 4, 1e-6)
        x = B.X.tobytes()
        out = bytearray(8 * 1024 * 64)
        first = T.burst_cap_push_raw(c, x, out)
        T.burst_cap_reset(c)
        lib.zk_alloc_counter_start()
        again = T.burst_cap_push_raw(c, x, out)
        n = lib.zk_alloc_counter_stop()
        print(first == again == 6 * 1024, n)
    """ % (str(Path(__file__).parent), str(ALLOC_COUNTER)), env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True 0"
