"""Variable-rate push over the Kaiser-sinc bank: the bank against NumPy's
Kaiser window and sinc, the outputs bit for bit against an output-by-output
model gathered through the filter order of _sample_models, chunking,
capacity and backlog, the ratio clamp, and "RSMP" blobs taken mid-stream."""

import math

import numpy as np
import pytest

from zelkor import _tessel_tests as tt
from _sample_models import KS_BANK as BANK
from _sample_models import split_step, varrate_model
from _signals import crandn

L, T = 4096, 19

def run(rs, x, offsets, capacity=None):
    out = np.empty(capacity if capacity is not None else 4 * len(x) + 64, np.complex64)
    w = rs.process_varrate(x, offsets, out)
    return out[:w].copy()


def test_bank_is_numpys_kaiser_sinc():
    rs = tt.kaiser_sinc(1.0)
    f = rs.fields
    assert (f["phases"], f["taps_per_phase"], f["phase_bits"], f["ring_size"]) == (L, T, 12, 32)
    bank = rs.coeffs.reshape(L, T)
    np.testing.assert_allclose(bank, BANK, rtol=1e-6, atol=1e-12)
    # 1/I0(beta) as the prototype's scale; phase 2048 is the identity.
    assert math.isclose(1 / np.i0(5.65326), 0.020388000239333882, rel_tol=1e-15)
    assert bank[2048, 9] == 1.0 and np.max(np.abs(np.delete(bank[2048], 9))) < 1e-15
    # Every resampler holds its own copy of the same bytes.
    other = tt.kaiser_sinc(0.5)
    assert other.coeffs.tobytes() == rs.coeffs.tobytes()
    assert other.fields["rate"] == 0.5


# (rate, offsets): constant steps across the regimes, then offsets that
# move every input.
def offsets_for(kind, n, rng):
    if kind == "ramp":
        return np.linspace(0.0, -2e-3, n)
    if kind == "noise":
        return rng.uniform(-0.3, 0.3, n)
    if kind == "cross":  # crosses rate + offset = 0: the clamp holds it at 1e-6
        return np.linspace(-0.9, -1.2, n)
    return np.full(n, float(kind))


@pytest.mark.parametrize("rate, kind", [
    (1.0, "0"),                    # one output per input
    (1 / (1 + 100e-6), "0"),       # +100 ppm: an input left out every 10^4
    (1 / (1 - 100e-6), "0"),       # -100 ppm: an extra output every 10^4
    (0.7, "0"), (2.3, "0"), (3.0, "0.25"),
    (1.0, "ramp"), (1.0, "noise"), (1.0, "cross"), (1e-7, "0"),
])
def test_push_matches_the_output_model_bit_for_bit(rate, kind):
    rng = np.random.default_rng(7)
    n = 3000
    x = crandn(n, 11)
    off = offsets_for(kind, n, rng)
    want, _ = varrate_model(rate, x, off)
    rs = tt.kaiser_sinc(rate)
    got = run(rs, x, off)
    np.testing.assert_array_equal(got, want)
    # The same stream one push at a time and in random pieces.
    one = tt.kaiser_sinc(rate)
    buf = np.empty(64, np.complex64)
    pieces = []
    for i in range(n):
        w = one.push_varrate(complex(x[i]), float(off[i]), buf)
        pieces.append(buf[:w].copy())
    np.testing.assert_array_equal(np.concatenate(pieces), want)
    cut = np.sort(rng.integers(0, n, 6))
    rs = tt.kaiser_sinc(rate)
    parts = [run(rs, x[a:b], off[a:b]) for a, b in zip(np.r_[0, cut], np.r_[cut, n])]
    np.testing.assert_array_equal(np.concatenate(parts), want)


def test_rate_one_delays_a_dc_input_by_the_filter():
    # Step exactly 1: output k sees inputs 0 .. k-1 through phase 0 (half-way
    # between inputs), so a unit step reaches 1.0006 (phase 0's DC gain)
    # after the 19 taps have filled, and half of it after ~10.5 outputs.
    rs = tt.kaiser_sinc(1.0)
    x = np.ones(60, np.complex64)
    y = run(rs, x, np.zeros(60))
    assert len(y) == 60 and y[0] == 0
    assert rs.fields["var_phase"] == 0
    np.testing.assert_allclose(y[20:].real, BANK[0].sum(dtype=np.float64), rtol=1e-6)
    assert abs(BANK[0].sum(dtype=np.float64) - 1.0006) < 1e-4
    assert y[10].real < 0.5 < y[11].real


@pytest.mark.parametrize("ppm", [100.0, -100.0, 1000.0, -3000.0])
def test_output_count_follows_the_ratio(ppm):
    n = 200_000
    rs = tt.kaiser_sinc(1 / (1 + ppm * 1e-6))
    out = np.empty(n + n // 100, np.complex64)
    w = rs.process_varrate(np.zeros(n, np.complex64), np.zeros(n), out)
    assert abs(w - n / (1 + ppm * 1e-6)) <= 2


def test_ratio_clamp_gives_one_output_per_million_inputs():
    # rate + offset at or below 1e-6 (here negative) is taken as 1e-6.
    n = 2_500_001
    rs = tt.kaiser_sinc(1.0)
    out = np.empty(16, np.complex64)
    x = np.ones(n, np.complex64)
    off = np.full(n, -1.5)
    assert split_step(1.0, -1.5) == (10**6, 0)
    assert rs.process_varrate(x, off, out) == 3  # while inputs 0, 10^6 and 2*10^6 wait
    assert rs.fields["var_advance"] == 10**6 - 500_001  # inputs 2*10^6 .. 2.5*10^6 entered


def test_many_outputs_per_input_never_pass_the_capacity():
    # rate + offset = 1e10 is more than 2^32 outputs per input: the fraction
    # rounds to 0 and every push would write forever; the capacity stops it
    # and the input enters as backlog.
    assert split_step(1e10, 0.0) == (0, 0)
    rs = tt.kaiser_sinc(1e10)
    buf = np.empty(1000, np.complex64)
    for i in range(3):
        assert rs.push_varrate(1 + 1j, 0.0, buf) == 1000
        assert rs.fields["var_pending"] == i + 1
    assert rs.fields["var_advance"] == 0
    assert buf[-1] != 0  # the backlog's inputs are in the ring


def test_capacity_reached_pushes_the_input_as_backlog_and_stops():
    # Four outputs per input: a capacity of 6 ends the call inside input 1's
    # turn; input 1 enters as backlog, inputs 2.. are not pushed.  The next
    # call works the backlog off and the stream then runs as without the
    # limit: same output count, outputs equal from input 1's next turn on.
    rate = 4.0
    x = crandn(40, 3)
    off = np.zeros(40)
    want, waits = varrate_model(rate, x, off)
    rs = tt.kaiser_sinc(rate)
    first = run(rs, x, off, capacity=6)
    np.testing.assert_array_equal(first, want[:6])
    f = rs.fields
    assert (f["var_pending"], f["var_advance"], f["ring_pos"]) == (1, 0, 30)  # two inputs entered
    rest = run(rs, x[2:], off[2:])
    assert rs.fields["var_pending"] == 0
    got = np.concatenate([first, rest])
    assert len(got) == len(want)
    # Outputs 6 and 7 (input 1's turn) already see input 1; from output 8 on
    # (input 2 waiting) the streams agree.
    assert waits[6] == waits[7] == 1 and waits[8] == 2
    assert not np.array_equal(got[6:8], want[6:8])
    np.testing.assert_array_equal(got[8:], want[8:])


@pytest.mark.parametrize("n, capacity", [(0, 10), (10, 0)])
def test_nothing_to_do_writes_nothing(n, capacity):
    rs = tt.kaiser_sinc(1.0)
    before = rs.get_state()
    out = np.empty(capacity, np.complex64)
    assert rs.process_varrate(np.ones(n, np.complex64), np.zeros(n), out) == 0
    assert rs.get_state() == before


@pytest.mark.parametrize("rate, capacity", [(1.3, None), (4.0, 6), (1e9, 50)])
def test_blob_mid_stream_resumes_bit_for_bit(rate, capacity):
    # Taken mid-stream (the last case with a backlog): the var_ fields
    # travel, and a fresh resampler continues exactly.
    rng = np.random.default_rng(4)
    x = crandn(500, 9)
    off = rng.uniform(-0.05, 0.05, 500)
    a = tt.kaiser_sinc(rate)
    run(a, x[:77], off[:77], capacity)
    blob = a.get_state()
    f = a.fields
    assert blob[28:40] == b"".join(v.to_bytes(4, "little") for v in (f["var_phase"], f["var_advance"],
                                                                     f["var_pending"]))
    assert f["var_phase"] != 0
    b = tt.kaiser_sinc(rate)
    b.set_state(blob)
    assert b.fields == f
    np.testing.assert_array_equal(run(b, x[77:], off[77:], capacity), run(a, x[77:], off[77:], capacity))


def test_fixed_rate_path_leaves_the_var_fields_alone():
    rs = tt.kaiser_sinc(1.5)
    run(rs, crandn(10, 1), np.zeros(10))
    before = {k: rs.fields[k] for k in ("var_phase", "var_advance", "var_pending")}
    need = rs.inputs_needed(30)
    rs.process(crandn(need, 2), 30)
    assert {k: rs.fields[k] for k in before} == before


def test_bank_built_once_under_concurrent_first_use(isolated):
    # Several threads making their first Kaiser-sinc resampler at once (as
    # several composers may) all get the complete bank, equal to NumPy's.
    r = isolated("""
        import numpy as np
        from zelkor import _tessel_tests as tt
        assert tt.kaiser_sinc_race(16)
        h = np.kaiser(77825, 5.65326) * np.sinc((np.arange(77825) - 38912) / 4096)
        bank = h.astype(np.float32)[:4096 * 19].reshape(19, 4096).T
        np.testing.assert_allclose(tt.kaiser_sinc(1.0).coeffs.reshape(4096, 19), bank, rtol=1e-6, atol=1e-12)
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
