"""acquire.Acquisition read-backs and its "ACQR" state blob: the surface,
its axes, the complex surface, the block prompts and raw samples against
NumPy; the blob's length by its formula and its header fields; streams split
by get_state/set_state; refusals; and the one-period correlation of the core
(through zelkor._acquire_tests) against its NumPy sum."""

import math
import struct

import numpy as np
import pytest

from zelkor import _acquire_tests as T
from zelkor.acquire import Acquisition

from _acq_models import code_signal, fftfreq_index, mseq, noise, one_tile_surface, tiled_surface
from _signals import cnoise, quiet

C31, C127, C511 = mseq(5), mseq(7), mseq(9)

ENGINES = {
    # name: (code, keywords); the comment gives (tiles, D, M)
    "coherent": (C127, dict(spc=2, chip_rate=127e3, cn0_dbhz=60.0)),  # 1, 1, 1
    "noncoherent": (C127, dict(spc=2, chip_rate=127e3, cn0_dbhz=45.0)),  # 1, 1, 2
    "tiled": (C127, dict(spc=2, chip_rate=127e3, cn0_dbhz=45.0, doppler_uncertainty=2500.0)),  # 5, 1, 2
    "tiled-deep": (C127, dict(spc=2, chip_rate=127e3, cn0_dbhz=45.0, doppler_uncertainty=2500.0,
                              code_only_epochs=5)),  # 5, 3, 1
    "tiled-deep-nc": (C127, dict(spc=2, chip_rate=127e3, cn0_dbhz=38.0, doppler_uncertainty=2500.0,
                                 code_only_epochs=5)),  # 5, 3, 4
    "one-tile-deep": (C127, dict(spc=2, chip_rate=127e3, cn0_dbhz=40.0, code_only_epochs=8)),  # 1, 4, 2
}


def make(name):
    code, kw = ENGINES[name]
    return quiet(Acquisition, code, **kw)


def tiles(a):
    return a.doppler_bins // a.coherent_bins


def formula_bytes(a):
    D, N, Tt, M = a.coherent_bins, a.code_bins, tiles(a), a.n_noncoh
    cells = a.surface_rows * N
    block = Tt >= 2 and D >= 2
    return (64 + 8 * a.ring_cap + (4 * cells if M >= 2 else 0) + 8 * a.max_peaks
            + (8 * Tt * D * N + 8 * D * N if block else 0))


def signal_for(a, n, seed, tau=41, fd=300.0, sigma=1.0):
    code = ENGINES_BY_SF[a.sf]
    return code_signal(code, a.spc, a.fs, n, tau=tau, fd=fd, sigma=sigma, seed=seed)


ENGINES_BY_SF = {31: C31, 127: C127, 511: C511}


# --- state blob --------------------------------------------------------------------


@pytest.mark.parametrize("name", list(ENGINES))
def test_state_bytes_follow_the_layout_formula(name):
    a = make(name)
    assert a.state_bytes() == formula_bytes(a) == len(a.get_state())
    a.set_max_peaks(7)
    assert a.state_bytes() == formula_bytes(a)


def test_state_bytes_published_values():
    # ring 1024, one look, one peak, no block: 64 + 8 * 1024 + 8.
    a = Acquisition(mseq(10), spc=1, chip_rate=1.023e6, cn0_dbhz=60.0)
    assert (a.ring_cap, a.n_noncoh, a.max_peaks, a.state_bytes()) == (1024, 1, 1, 8264)


def header(blob):
    magic, version, one, total = struct.unpack_from("<4sHBxI", blob, 0)
    flag, n_noncoh, native, consumed, looks, fill, max_peaks, prev, block_fill = struct.unpack_from(
        "<HxxIQQIIIII", blob, 16)
    return dict(magic=magic, version=version, one=one, total=total, flag=flag, n_noncoh=n_noncoh, native=native,
                consumed=consumed, looks=looks, fill=fill, max_peaks=max_peaks, prev=prev, block_fill=block_fill)


@pytest.mark.parametrize("name", ["noncoherent", "tiled-deep-nc"])
def test_blob_header_and_ring_section(name):
    a = make(name)
    a.set_max_peaks(3)
    N, D, M = a.code_bins, a.coherent_bins, a.n_noncoh
    hop = N if tiles(a) >= 2 else D * N
    n = hop * (M + 1) + 57  # a look past one dwell, then part of a hop
    x = signal_for(a, n, 3)
    a.push(x)
    blob = a.get_state()
    h = header(blob)
    assert (h["magic"], h["version"], h["one"], h["total"]) == (b"ACQR", 4, 1, len(blob))
    assert (h["flag"], h["n_noncoh"], h["native"]) == (1, M, tiles(a) * D * N)
    assert h["consumed"] == hop * (M + 1) and h["fill"] == 57 and h["max_peaks"] == 3
    per_look = D if tiles(a) >= 2 else 1
    assert h["looks"] == (M + 1) // per_look % M and h["block_fill"] == (M + 1) % per_look
    assert h["prev"] <= 3
    ring = np.frombuffer(blob, np.complex64, a.ring_cap, 64)
    assert (ring[:57] == x[-57:]).all() and not ring[57:].any()


@pytest.mark.parametrize("name", ["noncoherent", "tiled-deep", "tiled-deep-nc"])
def test_blob_sections_after_the_ring(name):
    # Two dwells with a strong signal: the picks section holds the last
    # dwell's examined picks, listed or held, then zeros;
    # a tiled engine with D >= 2 then stores its block and raw block, which
    # block_prompt and block_raw read back.
    a = make(name)
    a.set_max_peaks(3)
    N, D, M, Tt = a.code_bins, a.coherent_bins, a.n_noncoh, tiles(a)
    hop = N if Tt >= 2 else D * N
    per_dwell = hop * (D if Tt >= 2 else 1) * M
    rec = a.push(signal_for(a, 2 * per_dwell + 10, 4, sigma=0.3))
    last = [(r[0], r[1]) for r in rec if r[6] == 2 * per_dwell]
    assert last and len(set(last)) == len(last)
    blob = a.get_state()
    h = header(blob)
    cells = a.surface_rows * N
    at = 64 + 8 * a.ring_cap + (4 * cells if M >= 2 else 0)
    picks = np.frombuffer(blob, np.dtype([("bin", "<i4"), ("col", "<u4")]), 3, at)
    examined = h["prev"]
    assert examined == len(last) + a.n_held and h["block_fill"] == 0
    assert set(last) <= set(picks.tolist()[:examined])
    assert picks.tolist()[examined:] == [(0, 0)] * (3 - examined)
    at += 8 * 3
    if Tt < 2:
        assert len(blob) == at
        return
    block = np.frombuffer(blob, np.complex64, Tt * D * N, at).reshape(Tt, D, N)
    raw = np.frombuffer(blob, np.complex64, D * N, at + 8 * Tt * D * N)
    assert len(blob) == at + 8 * Tt * D * N + 8 * D * N
    out = np.empty(D * N, np.complex64)
    assert a.block_raw(out) == D * N and out.tobytes() == raw.tobytes()
    p = np.empty(D, np.complex64)
    for t in range(Tt):
        for col in (0, 41, N - 1):
            assert a.block_prompt(t, col, p) == D and p.tobytes() == block[t, :, col].tobytes()


@pytest.mark.parametrize("name", ["noncoherent", "tiled"])
def test_blob_power_section_holds_the_first_look(name):
    # One look of two: the power section (right after the ring) is that
    # look's squared surface magnitudes, row-major.
    a = make(name)
    N, M, Tt = a.code_bins, a.n_noncoh, tiles(a)
    assert M == 2 and a.coherent_bins == 1
    x = signal_for(a, N, 12, fd=500.0, sigma=0.5)
    assert a.push(x) == []
    blob = a.get_state()
    h = header(blob)
    assert (h["flag"], h["looks"], h["fill"]) == (1, 1, 0)
    cells = a.surface_rows * N
    power = np.frombuffer(blob, np.float32, cells, 64 + 8 * a.ring_cap)
    ref = np.repeat(1.0 - 2.0 * C127, 2)
    z = tiled_surface(x, ref, Tt, 1) if Tt >= 2 else one_tile_surface(x, ref, 1)
    want = np.abs(z.ravel()) ** 2
    assert np.max(np.abs(power - want)) <= 1e-5 * want.max()


@pytest.mark.parametrize("name, cuts", [
    ("coherent", [100, 254 * 3 + 1]),
    ("noncoherent", [254 * 3, 254 * 4 + 7]),  # mid-looks, then after a dwell
    ("tiled", [254 + 3, 254 * 2 + 200]),
    ("tiled-deep", [254 * 4 + 11, 254 * 7]),  # inside a block of three epochs
    ("tiled-deep-nc", [254 * 5 + 1, 254 * 13 + 100]),
    ("one-tile-deep", [254 * 5 + 9]),
])
def test_stream_split_by_state_into_a_fresh_engine_gives_the_same_records(name, cuts):
    ref = make(name)
    ref.set_max_peaks(4)
    x = signal_for(ref, 254 * 48 + 31, 7, sigma=1.2)
    want = ref.push(x)
    assert want
    got, at, eng = [], 0, make(name)
    eng.set_max_peaks(4)
    for c in cuts + [x.size]:
        got += eng.push(x[at:c])
        at = c
        twin = make(name)
        twin.set_max_peaks(4)
        twin.set_state(eng.get_state())
        assert twin.get_state() == eng.get_state()
        eng.destroy()
        eng = twin
    assert got == want


def refused(a, blob):
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(blob)


def patched(blob, fmt, offset, value):
    b = bytearray(blob)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


@pytest.mark.parametrize("fmt, offset, value", [
    ("<4s", 0, b"ACQX"),
    ("<H", 4, 3),          # version 3
    ("<B", 6, 0),          # byte 6
    ("<I", 8, None),       # total off by one
    ("<I", 20, 3),         # n_noncoh
    ("<Q", 24, 5 * 3 * 254 + 1),  # native cells
    ("<I", 44, 513),       # ring fill above ring_cap
    ("<I", 48, 2),         # max_peaks
    ("<I", 52, 5),         # prev_count above max_peaks
    ("<I", 56, 3),         # block_fill not below D
])
def test_refused_blobs_change_nothing(fmt, offset, value):
    a, b = make("tiled-deep-nc"), make("tiled-deep-nc")
    a.set_max_peaks(4)
    b.set_max_peaks(4)
    x = signal_for(a, 254 * 30 + 5, 9)
    head = x[:254 * 6 + 100]
    a.push(head)
    b.push(head)
    blob = a.get_state()
    if value is None:
        value = len(blob) + 1
    refused(b, patched(blob, fmt, offset, value))
    assert b.get_state() == a.get_state()
    assert b.push(x[head.size:]) == a.push(x[head.size:])


def test_blob_size_and_type_errors():
    a = make("coherent")
    blob = a.get_state()
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        a.set_state(blob[:-1])
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        a.set_state(bytearray(blob))


def test_blob_from_before_a_grid_change_is_refused():
    a = make("tiled")
    blob = a.get_state()
    a.configure_search_raw(1, 2)  # one tile now: native cells differ
    if a.state_bytes() == len(blob):
        refused(a, blob)
    else:
        with pytest.raises(ValueError, match="^state blob size mismatch$"):
            a.set_state(blob)
    b = make("noncoherent")
    blob = b.get_state()
    b.configure_search_raw(1, 3)  # same grid, other look count
    with pytest.raises(ValueError):
        b.set_state(blob)


@pytest.mark.parametrize("name, looks, ok", [
    ("noncoherent", 1, True),
    ("noncoherent", 2, False),   # = n_noncoh
    ("noncoherent", 7, False),
    ("tiled-deep-nc", 3, True),
    ("tiled-deep-nc", 4, False),
    ("coherent", 1, False),      # one look per decision: looks stay 0
])
def test_looks_restored_unchecked_fault_refuses_looks_at_or_above_n_noncoh(name, looks, ok):
    # A non-coherent engine restored with looks >= n_noncoh would never decide
    # again while push kept succeeding.
    a = make(name)
    blob = patched(a.get_state(), "<I", 40, looks)
    if not ok:
        refused(a, blob)
        assert a.get_state()[40:44] == b"\0\0\0\0"
        return
    a.set_state(blob)
    M = a.n_noncoh
    hop = a.code_bins if tiles(a) >= 2 else a.coherent_bins * a.code_bins
    per_look = hop * (a.coherent_bins if tiles(a) >= 2 else 1)
    x = signal_for(a, per_look * (M - looks), 2, sigma=0.3)
    rec = a.push(x)
    assert rec and rec[0][6] == x.size  # the restored looks count towards this dwell


def test_power_flag_zero_restores_zero_power():
    # The power section is where this engine's layout puts it, whatever the
    # flag says; flag 0 means zero power.
    a = make("noncoherent")
    a.push(signal_for(a, 254, 4, sigma=0.2))
    blob = a.get_state()
    b, c = make("noncoherent"), make("noncoherent")
    b.set_state(blob)
    c.set_state(patched(blob, "<H", 16, 0))
    x = signal_for(a, 254 * 3, 5, sigma=0.2)
    rb, rc = b.push(x), c.push(x)
    assert rb and rc and rb[0][2] > rc[0][2]  # one look less power in the first dwell


# --- read-backs ----------------------------------------------------------------------


def test_surface_in_gate_units():
    a = make("coherent")
    out = np.full(a.surface_rows * a.code_bins, -1.0, np.float32)
    x = signal_for(a, 254 * 2, 1, sigma=0.5)
    a.push(x[:254])
    assert a.surface(out) == 0 and (out == -1).all()  # nothing kept yet
    a.keep_surface = 1
    rec = a.push(x[254:])
    assert a.surface(out[:-1]) == 0 and (out == -1).all()  # one short: nothing written
    assert a.surface(out) == out.size
    z = np.empty(out.size, np.complex64)
    assert a.surface_complex(z) == z.size
    noise_est = rec[0][3]
    mags = np.hypot(z.real, z.imag).astype(np.float32)
    assert np.allclose(out, mags / np.float32(noise_est), rtol=1e-6)
    assert out.argmax() == rec[0][1] and out.max() == pytest.approx(rec[0][4], rel=1e-6)
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        a.surface(np.empty(out.size, np.float64))
    a.reset()
    assert a.surface(out) == 0


@pytest.mark.parametrize("name", ["one-tile-deep", "tiled-deep", "tiled", "coherent"])
def test_surface_doppler_axis(name):
    a = make(name)
    rows = a.surface_rows
    u = 2 if a.coherent_bins >= 2 else 1
    f = np.empty(rows + 3)
    assert a.surface_doppler_hz(f[:rows - 1]) == 0
    assert a.surface_doppler_hz(f) == rows
    want = np.fft.fftfreq(rows) * rows * a.doppler_res_hz / u
    assert f[:rows] == pytest.approx(want, rel=1e-12, abs=1e-9)
    if name == "one-tile-deep":  # D = 4: eight rows at half a bin
        assert f[:8] == pytest.approx(np.array([0, 1, 2, 3, -4, -3, -2, -1]) * a.doppler_res_hz / 2, rel=1e-12)


@pytest.mark.parametrize("code, spc", [(C511, 2), (C127, 2), (C31, 4), (C31, 1), (C127, 3)])
def test_surface_chip_phase_axis(code, spc):
    a = Acquisition(code, spc=spc, chip_rate=1e6, cn0_dbhz=70.0)
    N, sf = a.code_bins, a.sf
    c = np.empty(N)
    assert a.surface_chip_phase(c) == N
    assert (c == np.mod(sf - np.arange(N) / spc, sf)).all()
    assert c[0] == 0.0
    if (sf, spc) == (511, 2):
        assert c[1] == 510.5


@pytest.mark.parametrize("name", ["coherent", "tiled-deep", "one-tile-deep"])
def test_surface_complex_matches_numpy(name):
    a = make(name)
    z = np.empty(a.surface_rows * a.code_bins, np.complex64)
    N, D = a.code_bins, a.coherent_bins
    hop = N if tiles(a) >= 2 else D * N
    per_dwell = hop * (D if tiles(a) >= 2 else 1)
    x = signal_for(a, per_dwell * a.n_noncoh, 6, sigma=0.7)
    assert a.surface_complex(z) == 0  # no dwell yet
    a.push(x)
    got = a.surface_complex(z)
    if a.n_noncoh >= 2:
        assert got == 0
        return
    assert got == z.size
    ref = np.repeat(1.0 - 2.0 * C127, 2)
    block = x[-D * N:]
    want = tiled_surface(block, ref, tiles(a), D) if tiles(a) >= 2 else one_tile_surface(block, ref, D)
    assert np.max(np.abs(z.reshape(want.shape) - want)) <= 1e-5 * np.max(np.abs(want))


def test_surface_complex_is_withheld_on_noncoherent_engines():
    a = make("noncoherent")
    z = np.empty(a.surface_rows * a.code_bins, np.complex64)
    a.push(signal_for(a, 254 * 4, 1))
    assert a.surface_complex(z) == 0


def test_block_prompt_and_raw_block():
    a = make("tiled-deep")
    N, D, Tt = a.code_bins, a.coherent_bins, tiles(a)
    p = np.empty(D, np.complex64)
    raw = np.empty(D * N, np.complex64)
    assert a.block_prompt(0, 0, p) == 0 and a.block_raw(raw) == 0  # nothing pushed
    x = signal_for(a, 2 * D * N + N, 8, fd=900.0, sigma=0.5)
    a.push(x[:2 * D * N])
    assert a.block_raw(raw) == D * N
    last = x[D * N:2 * D * N]
    assert raw.tobytes() == last.tobytes()
    ref = np.repeat(1.0 - 2.0 * C127, 2).astype(np.complex128)
    R = np.conj(np.fft.fft(ref))
    W = np.fft.fft(last.astype(np.complex128).reshape(D, N), axis=1)
    for t in range(Tt):
        s = fftfreq_index(t, Tt)
        E = N * np.fft.ifft(np.roll(W, -s, axis=1) * R, axis=1)  # per-epoch correlation rows
        for col in (0, 41, N - 1):
            assert a.block_prompt(t, col, p) == D
            assert np.max(np.abs(p - E[:, col])) <= 1e-5 * np.max(np.abs(E))
    # Refusals: index out of range, capacity short, wrong dtype.
    assert a.block_prompt(Tt, 0, p) == 0 and a.block_prompt(0, N, p) == 0
    assert a.block_prompt(0, 0, p[:D - 1]) == 0 and a.block_raw(raw[:-1]) == 0
    with pytest.raises(TypeError):
        a.block_prompt(0, 0, np.empty(D, np.complex128))
    with pytest.raises(TypeError):
        a.block_raw(np.empty(D * N, np.complex64)[::2])
    # One more epoch: the block is partial again.
    a.push(x[2 * D * N:])
    assert a.block_prompt(0, 0, p) == 0 and a.block_raw(raw) == 0


@pytest.mark.parametrize("name", ["coherent", "tiled", "one-tile-deep"])
def test_block_readbacks_need_a_tiled_deep_engine(name):
    a = make(name)
    a.push(signal_for(a, 254 * 16, 1))
    assert a.block_prompt(0, 0, np.empty(8, np.complex64)) == 0
    assert a.block_raw(np.empty(8 * 254, np.complex64)) == 0


def test_readbacks_after_destroy():
    a = make("coherent")
    a.destroy()
    for call in (lambda: a.surface(np.empty(4, np.float32)), lambda: a.block_prompt(0, 0, np.empty(4, np.complex64)),
                 lambda: a.get_state(), lambda: a.state_bytes(), lambda: a.set_state(b"")):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


# --- one-period correlation -------------------------------------------------------------


def numpy_period(x, ref, a, f, t0, fs):
    N = ref.size
    k = np.arange(N)
    return np.sum(x.astype(np.complex128) * np.conj(np.roll(ref, a % N)) * np.exp(-2j * np.pi * f * (k + t0) / fs))


@pytest.mark.parametrize("a, f, t0", [(0, 0.0, 0.0), (37, 1234.5, 0.0), (1021, -777.0, 3.0e5),
                                      (5 * 1022 + 600, 49000.0, 12.25)])
def test_correlate_period_matches_numpy_sum(a, f, t0):
    e = T.acq_new(C511, 2, 1e6, 1000.0, 60.0, 0.0, 1e-3, 0.9, 0, 1, 0.0)
    ref = T.acq_array(e, "reference").astype(np.complex128)
    x = noise(1022, seed=a % 97)
    got = T.acq_correlate_period(e, x, a, f, t0)
    want = numpy_period(x, ref, a, f, t0, 2e6)
    scale = np.sum(np.abs(x))
    assert abs(got - want) <= 1e-9 * scale


def test_correlate_period_of_a_burst_reference():
    k = np.arange(127)
    zc = np.exp(-1j * np.pi * 3 * k * (k + 1) / 127)
    e = T.acq_new_burst(zc.astype(np.complex64), 4, 1e5, math.nan, 0.0, 1e-3, 0.9, 0, 0.0)
    ref = T.acq_array(e, "reference").astype(np.complex128)
    x = np.roll(ref, 40) * np.exp(2j * np.pi * 210.0 * (k + 500) / 1e5)
    got = T.acq_correlate_period(e, x.astype(np.complex64), 40, 210.0, 500.0)
    assert abs(got - numpy_period(x, ref, 40, 210.0, 500.0, 1e5)) <= 1e-5 * 127
    assert abs(got) == pytest.approx(127, rel=1e-5)


def float32_products_sum(x, ref, a, f, t0, fs):
    """The one-period sum with each sample product x * conj(ref) rounded to
    float32 (real and imaginary parts each one f32 product pair), then the
    exact phasor and a running double sum."""
    r = np.roll(ref, a % ref.size)
    pr = (x.real * r.real + x.imag * r.imag).astype(np.float64)
    pi = (x.imag * r.real - x.real * r.imag).astype(np.float64)
    k = np.arange(ref.size)
    terms = (pr + 1j * pi) * np.exp(-2j * np.pi * f * (k + t0) / fs)
    total = 0j
    for t in terms.tolist():
        total += t
    return total


@pytest.mark.parametrize("a, f, t0", [(0, 0.0, 0.0), (123, 31234.5, 7.0), (999 + 3000, -200000.0, 1.0e5)])
def test_correlate_period_forms_each_product_in_float32(a, f, t0):
    # A complex reference: x * conj(ref) rounds in float32, unlike the
    # +-1 chips of a PN reference.  Products formed in double would differ by
    # about 1e-9 of the scale; the float32 model agrees to the phasor's
    # rounding.
    rng = np.random.default_rng(5)
    n = 1000
    pre = cnoise(rng, n)
    e = T.acq_new_burst(pre, 1, 1e6, math.nan, 0.0, 1e-3, 0.9, 0, 0.0)
    ref = T.acq_array(e, "reference")
    assert ref.dtype == np.complex64 and ref.size == n
    x = noise(n, seed=11)
    got = T.acq_correlate_period(e, x, a, f, t0)
    scale = float(np.sum(np.abs(x.astype(np.complex128)) * np.abs(ref)))
    assert abs(got - float32_products_sum(x, ref, a, f, t0, 1e6)) <= 1e-11 * scale
    double = numpy_period(x, ref.astype(np.complex128), a, f, t0, 1e6)
    assert abs(got - double) > 1e-10 * scale  # the model tells the two apart


def test_restore_clears_the_last_dwells_readbacks():
    # A restore clears n_peaks, n_held, peak_conc and surface_at (so the kept
    # surface is no longer offered); keep_surface and the dwell count stay.
    a = make("coherent")
    a.keep_surface = 1
    rec = a.push(signal_for(a, 254 * 2, 1, sigma=0.3))
    out = np.empty(a.surface_rows * a.code_bins, np.float32)
    z = np.empty(out.size, np.complex64)
    assert rec and a.n_peaks >= 1 and a.peak_conc > 0.0 and a.surface_at == 254 * 2
    assert a.surface(out) == out.size
    a.set_state(a.get_state())
    assert (a.n_peaks, a.n_held, a.peak_conc, a.surface_at) == (0, 0, 0.0, 0)
    assert a.surface(out) == 0 and a.keep_surface == 1
    assert a.surface_complex(z) == z.size  # dwells is not part of the blob
    twin = make("coherent")
    twin.set_state(a.get_state())
    assert twin.surface_complex(z) == 0  # the twin has decided no dwell


@pytest.mark.parametrize("name", ["coherent", "tiled", "one-tile-deep"])
def test_ring_restored_full_still_takes_the_whole_push(name):
    # A blob may hold a ring filled to its capacity.  The first pass of a
    # push then takes nothing; the input must still all go in (the hops
    # searched meanwhile make room), never be left behind unsearched.
    a = make(name)
    blob = patched(a.get_state(), "<I", 44, a.ring_cap)
    a.set_state(blob)
    x = signal_for(a, 5000, 3)
    a.push(x)
    after = a.get_state()
    consumed = struct.unpack_from("<Q", after, 32)[0]
    fill = struct.unpack_from("<I", after, 44)[0]
    assert consumed + fill == a.ring_cap + x.size
