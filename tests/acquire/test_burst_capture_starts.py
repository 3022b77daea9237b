"""BurstCapture starts over Doppler tiles: every window is x[s:s+burst_len]
at the true preamble start s, whatever tile the search found the burst in.

A Zadoff-Chu preamble shifted by h tiles (h fs / P) is the same preamble
delayed by h / root (mod P): the search finds it at full strength in every
tile, each at its own code phase (its delay-Doppler ridge), so the hit that
anchors a claim may lie any number of tiles from the truth.  The refinement
tries the start every searched tile stands for; those starts fit one and
the same repeated preamble over supports a few samples apart, so the
burst's edges decide.  Checked here: the ridge table against the closed
form and a NumPy ambiguity, exact starts of Zadoff-Chu preambles (several
lengths and roots, 3 to 9 tiles and more tiles than samples), payload that
continues the preamble's phase past its end, m-sequence preambles, and the
same windows however the stream is chunked or saved and restored.  The long
tables are in bench/stats_acquire.py."""

import warnings

import numpy as np
import pytest

from zelkor import _acquire_tests as t
from zelkor.acquire import BurstCapture

import _acq_models
import _capture_streams
from _acq_models import chips_to_samples
from _acq_stats import zadoff_chu
from _signals import cnoise

FS = 1e6
REPS = 4


def mseq(stages, spc=1):
    return chips_to_samples(_acq_models.mseq(stages), spc).astype(np.complex64)


def tiled(P, T):
    """A doppler_uncertainty that tiles the search into T tiles (T odd)."""
    return (T / 2 - 0.2) * FS / P


def capture(pre, T, bl, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cap = BurstCapture(pre, burst_len=bl, reps=REPS, fs=FS, doppler_uncertainty=tiled(pre.size, T), pfa=1e-6,
                           **kw)
    assert cap.doppler_bins == T
    return cap


def burst_stream(pre, bl, n_bursts, amp, U, seed, tail=None):
    """The preamble REPS times, then payload, at FS (see _capture_streams)."""
    return _capture_streams.burst_stream(pre, REPS, bl, n_bursts, amp, U, seed, fs=FS, tail=tail)


def assert_exact(cap, x, starts, bl, found=None):
    w = cap.push(x)
    got = [int(s) for s in cap.events()["preamble_start"]]
    assert w.size == len(got) * bl
    for i, s in enumerate(got):
        assert np.array_equal(w[i * bl:(i + 1) * bl], x[s:s + bl])
    if found is None:
        assert got == starts
    else:
        # Every window at a true start; what the search misses is its own.
        assert set(got) <= set(starts), sorted(set(got) - set(starts))[:5]
        assert len(got) >= found
    return got


# --- the ridge table ----------------------------------------------------------------


def ambiguity_ridge(pre, h):
    """argmax_d |sum_n p[n] e^{j 2 pi h n / P} conj(p[n - d])| and its match."""
    p = pre.astype(np.complex128)
    P = p.size
    n = np.arange(P)
    a = np.array([abs(np.sum(p * np.exp(2j * np.pi * h * n / P) * np.conj(np.roll(p, d)))) for d in range(P)])
    return int(np.argmax(a)), a.max() / np.sum(np.abs(p) ** 2)


@pytest.mark.parametrize("P, root, T", [(37, 3, 5), (63, 31, 9), (127, 2, 21), (13, 5, 21), (14, 3, 9)])
def test_ridge_of_a_zadoff_chu_preamble_by_closed_form(P, root, T):
    # A shift of h tiles is a delay of h / root (mod P) for every h the
    # search can put between a hit and the truth, beyond P tiles too
    # (T 21 over 13 samples).  The even length uses the k^2 form.
    k = np.arange(P)
    pre = zadoff_chu(P, root) if P % 2 else np.exp(-1j * np.pi * root * k * k / P).astype(np.complex64)
    shift, ok, exact = t.burst_cap_ridge(pre, T)
    h = np.arange(-(T - 1), T)
    assert exact and ok.all()
    assert np.array_equal(shift, (h * pow(root, -1, P)) % P)


@pytest.mark.parametrize("pre, T", [
    (np.exp(1j * np.pi * 0.37 * np.arange(40) ** 2).astype(np.complex64), 9),  # a chirp, not periodic: partial
    (np.exp(1j * np.pi * 2.6 * np.arange(29) ** 2 / 29).astype(np.complex64), 25),  # beyond half of P: per residue
    (mseq(5), 7),  # a thumbtack: no ridge
    (np.exp(2j * np.pi * np.random.default_rng(3).integers(0, 4, 24) / 4).astype(np.complex64), 5),  # QPSK
])
def test_ridge_of_other_preambles_against_numpy(pre, T):
    shift, ok, exact = t.burst_cap_ridge(pre, T)
    assert not exact
    for i, h in enumerate(range(-(T - 1), T)):
        d, match = ambiguity_ridge(pre, h)
        assert ok[i] == (match >= 0.5), (h, match)
        if match >= 0.5 and h % pre.size:
            assert shift[i] == d, (h, shift[i], d)
    assert ok[T - 1] and shift[T - 1] == 0
    if pre.size == 31:
        assert ok.sum() == 1


# --- Zadoff-Chu starts over tiles -----------------------------------------------------


def test_start_is_not_a_ridge_alias_two_tiles_off():
    # One burst over 5 tiles, found strongest one tile below the truth:
    # the start was taken 135 samples late (a ridge alias, and the window
    # in the noise after the burst).
    P = 37
    z = zadoff_chu(P, 3)
    rng = np.random.default_rng(59)
    U = 4.6e6 / 74
    f = rng.uniform(-0.95 * U, 0.95 * U)
    x = cnoise(rng, 3000, 0.5**0.5, np.complex128)
    n = np.arange(700, 848)
    x[n] += 2.5 * np.tile(z, 4) * np.exp(1j * (2 * np.pi * f * n / 1e6 + rng.uniform(0, 6.3)))
    cap = BurstCapture(z, burst_len=400, reps=4, fs=1e6, doppler_uncertainty=U, pfa=1e-6)
    assert cap.doppler_bins == 5
    cap.push(x.astype(np.complex64))
    assert list(cap.events()["preamble_start"]) == [700]


ZC_CASES = [(P, root, T) for P, roots in ((37, (3, 5, 11)), (63, (2, 5, 31)), (127, (2, 3, 25)))
            for root in roots for T in (3, 5, 9)]


@pytest.mark.parametrize("P, root, T", ZC_CASES)
def test_zadoff_chu_starts_are_exact_over_tiles(P, root, T):
    # 40 bursts with payload, Doppler anywhere in the uncertainty, at 15.6
    # dB per sample: there starts one sample apart (the aliases of roots 2
    # and 3, reached over 3 or more tiles) are told apart with certainty by
    # the burst's first sample.  Before: 88 of these 1080 starts wrong, in
    # 13 of the 27 streams, by -383 ... +444 samples.
    bl = REPS * P + 100
    cap = capture(zadoff_chu(P, root), T, bl)
    x, starts = burst_stream(zadoff_chu(P, root), bl, 40, 6.0, tiled(P, T), seed=P * 100 + root * 10 + T)
    assert_exact(cap, x, starts, bl)


def test_more_tiles_than_preamble_samples():
    # 41 tiles over a 31-sample preamble: tiles 31 apart are one search (a
    # shift of fs), and every start of the preamble is a ridge alias.  Any
    # Doppler modulo fs.  Before: 12 of 30 starts exact.
    P, T = 31, 41
    pre = zadoff_chu(P, 2)
    bl = REPS * P + 60
    cap = capture(pre, T, bl)
    x, starts = burst_stream(pre, bl, 30, 8.0, FS / 2, seed=13)
    assert_exact(cap, x, starts, bl)


def test_payload_that_continues_the_preamble_does_not_move_the_start():
    # The payload's first sample is the preamble's next sample: the window
    # one sample late (a ridge alias 3 tiles up, in the span for these
    # Doppler values) holds as much of the repeated preamble as the true
    # one, so their coherent sums tie up to the noise.  Only the quiet
    # background before the burst's first sample tells them apart.  Decided
    # by the coherent sums alone, 21 of these 40 starts came one sample late
    # (before: 23 wrong).
    P, root, T = 37, 3, 9
    pre = zadoff_chu(P, root)
    bl = REPS * P + 100
    J = FS / P
    cap = capture(pre, T, bl)
    # reps P is a whole number of periods: the next sample is pre[0].
    x, starts = burst_stream(pre, bl, 40, 6.0, 1.4 * J, seed=7, tail=lambda pre, f: pre[0])
    assert_exact(cap, x, starts, bl)


@pytest.mark.parametrize("P, sweep", [(40, 14.8), (63, 5.5), (64, 7.3), (101, 10.4)])
@pytest.mark.parametrize("T", [3, 5, 9])
def test_chirp_starts_are_exact_over_tiles(P, sweep, T):
    # A chirp of a sweep that is not a whole number of tiles has a partial
    # ridge: shifted by a tile it matches itself delayed only in part, so
    # every tile the ridge reaches with half the energy is tried.  Before:
    # 3 of these 480 starts wrong; found from the anchor's tile alone, 55.
    n = np.arange(P)
    pre = np.exp(1j * np.pi * sweep * n**2 / P).astype(np.complex64)
    assert not t.burst_cap_ridge(pre, T)[2]
    bl = REPS * P + 100
    cap = capture(pre, T, bl)
    x, starts = burst_stream(pre, bl, 40, 6.0, tiled(P, T), seed=P + T)
    assert_exact(cap, x, starts, bl)


# --- m-sequences ---------------------------------------------------------------------


@pytest.mark.parametrize("stages, spc", [(5, 1), (6, 1), (7, 1), (6, 2)])
@pytest.mark.parametrize("T", [3, 5, 9])
def test_m_sequence_starts_stay_exact_over_tiles(stages, spc, T):
    pre = mseq(stages, spc)
    bl = REPS * pre.size + 100
    cap = capture(pre, T, bl)
    x, starts = burst_stream(pre, bl, 40, 6.0, tiled(pre.size, T), seed=stages * 10 + spc + T)
    assert_exact(cap, x, starts, bl, found=38)


# --- chunking and state -----------------------------------------------------------------


@pytest.mark.parametrize("P, reps, bl, pfa, T", [
    (13, 1, 4, 0.9, 5),  # one repetition, windows shorter than half a period
    (29, 1, 10, 0.99, 7),
    (31, 1, 8, 0.9, 9),
    (13, 4, 512, 0.5, 5),
    (11, 3, 100, 0.99, 7),
    (7, 2, 30, 0.99, 5),
])
def test_tiled_windows_do_not_depend_on_chunking_or_restore(P, reps, bl, pfa, T):
    # Zadoff-Chu bursts and, at these pfa, claims on noise everywhere, whose
    # strongest sums fall at any offset: the edge decision waits for the
    # period after a window when it has not arrived, and takes its
    # background only inside the claim's look-back (what the history keeps
    # whatever the chunking).  One call, random chunks, many tiny pushes and
    # a save/restore into a fresh capture give the same records.
    pre = zadoff_chu(P, 3)
    U = (T / 2 - 0.2) / P
    rng = np.random.default_rng(P * 7 + T)
    n = 20000
    x = cnoise(rng, n, 0.3)
    for s in rng.integers(0, n, 10):
        seg = np.tile(pre, reps)[:n - s]
        x[s:s + seg.size] += seg * np.exp(2j * np.pi * rng.uniform(-U, U) * np.arange(seg.size))

    def make():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            c = BurstCapture(pre, burst_len=bl, reps=reps, pfa=pfa, fs=1.0, doppler_uncertainty=U)
        assert c.doppler_bins == T
        return c

    def run(cuts, restore_at=None):
        c, ws, evs = make(), [], []
        for i, (lo, hi) in enumerate(zip([0] + cuts, cuts + [n])):
            if i == restore_at:
                fresh = make()
                fresh.set_state(c.get_state())
                c = fresh
            ws.append(c.push(x[lo:hi]))
            evs.append(c.events())
        return np.concatenate(ws), np.concatenate(evs)

    w0, e0 = run([])
    assert len(e0) > 0
    for seed in range(3):
        r = np.random.default_rng(seed)
        cuts = sorted(set(r.integers(0, n, 200).tolist())) if seed < 2 else list(range(1, n, 7))
        w, e = run(cuts, restore_at=len(cuts) // 2 if seed == 1 else None)
        assert np.array_equal(e, e0), seed
        assert np.array_equal(w, w0), seed
