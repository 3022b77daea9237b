"""FFT front end against numpy.fft: every length class, both precisions,
both directions, unaligned and in-place use, short outputs."""

import numpy as np
import pytest

from zelkor._fft_tests import Fft, simd_length

from _alloc_counter import counts_allocations, run_counted
from _signals import crandn

# 5-smooth multiples of 16 (single-precision plans; above 2^18 four-step
# transforms), then lengths that run in double and are rounded: not a
# multiple of 16, a factor 7, primes, 1 and 2; 5-smooth and odd above 2^18
# (four-step); then lengths served by the chirp-z transform (a prime factor
# above 31, or above 2^16 and not 5-smooth), on a direct or a four-step
# convolution.
SIMD_LENGTHS = [16, 48, 80, 240, 1024, 960, 4096, 16000, 2**19, 291600]
OTHER_LENGTHS = [1, 2, 3, 8, 24, 112, 2046, 16368, 17, 31, 1021, 4099, 5**8,
                 37, 4 * 2047, 66248, 2**17 + 29]
LENGTHS = SIMD_LENGTHS + OTHER_LENGTHS


def reference(x, sign):
    x = x.astype(np.complex128)
    return np.fft.fft(x) if sign < 0 else np.fft.ifft(x) * len(x)


def rel_err(got, want):
    return np.linalg.norm(got - want) / max(np.linalg.norm(want), 1e-300)


def tol(dtype, n):
    # float32: about 1e-6 * log2(n), relative L2; float64 a few ulp.
    if dtype == np.complex64:
        return 1e-6 * max(np.log2(n), 1.0) + 1e-7
    return 1e-14 * max(np.log2(n), 1.0)


def exec_fn(f, dtype):
    return f.exec_cf32 if dtype == np.complex64 else f.exec_cf64


def at_offset(x, offset, modulus=64):
    """A copy of x whose data address is `offset` bytes past a multiple of `modulus`."""
    buf = np.zeros(x.nbytes + 2 * modulus, np.uint8)
    start = (-buf.ctypes.data) % modulus + offset
    y = buf[start:start + x.nbytes].view(x.dtype)
    y[:] = x
    assert y.ctypes.data % modulus == offset
    return y


@pytest.mark.parametrize("n", [16, 48, 80, 240, 1024, 2**26])
def test_simd_length_rule_accepts(n):
    assert simd_length(n)


@pytest.mark.parametrize("n", [0, 8, 24, 112, 16 * 7, 16 * 11, 2046, 16368, 2**27, 2**26 + 16])
def test_simd_length_rule_refuses(n):
    assert not simd_length(n)


@pytest.mark.parametrize("n", LENGTHS)
def test_single_plan_serves_exactly_the_simd_lengths(n):
    assert Fft(n, -1).single == simd_length(n)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("sign", [-1, 0, 1])
@pytest.mark.parametrize("n", LENGTHS)
def test_matches_numpy(n, sign, dtype):
    x = crandn(n, n, dtype)
    f = Fft(n, sign)
    out = np.empty(n, dtype)
    assert exec_fn(f, dtype)(x, out) == n
    assert rel_err(out, reference(x, sign)) <= tol(dtype, n)


@pytest.mark.parametrize("sign", [-1, 1])
def test_long_prime_length_matches_numpy(sign):
    # A prime above 2^20: the chirp's k^2 runs far beyond 2n and the
    # convolution takes the four-step form; the error must stay at the
    # level of an ordinary FFT.
    n = 2**20 + 7
    f = Fft(n, sign)
    for dtype in (np.complex64, np.complex128):
        x = crandn(n, 7, dtype)
        out = np.empty(n, dtype)
        assert exec_fn(f, dtype)(x, out) == n
        want = reference(x, sign)
        if dtype == np.complex128:
            assert rel_err(out, want) <= 2e-16 * np.log2(n)
        else:
            # No worse than rounding the exact transform to float32.
            assert rel_err(out, want) <= 1.05 * rel_err(want.astype(np.complex64), want)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n", [1, 2, 16, 24, 240, 1024, 2046, 1021])
def test_forward_then_backward_is_n_times_input(n, dtype):
    x = crandn(n, 3, dtype)
    fwd, bwd = Fft(n, -1), Fft(n, 1)
    spectrum = np.empty(n, dtype)
    back = np.empty(n, dtype)
    exec_fn(fwd, dtype)(x, spectrum)
    exec_fn(bwd, dtype)(spectrum, back)
    assert rel_err(back, n * x.astype(np.complex128)) <= 2 * tol(dtype, n)


def test_known_transforms():
    n = 48
    f = Fft(n, -1)
    out = np.empty(n, np.complex64)
    # An impulse transforms to all ones; a constant to n at DC.
    f.exec_cf32(np.eye(1, n, 0, dtype=np.complex64)[0], out)
    np.testing.assert_array_equal(out, np.ones(n, np.complex64))
    f.exec_cf32(np.ones(n, np.complex64), out)
    assert out[0] == n and np.max(np.abs(out[1:])) < 1e-5
    # A tone at bin 5 forward, at bin n - 5 backward.
    tone = np.exp(2j * np.pi * 5 * np.arange(n) / n).astype(np.complex64)
    f.exec_cf32(tone, out)
    assert np.argmax(np.abs(out)) == 5
    Fft(n, 1).exec_cf32(tone, out)
    assert np.argmax(np.abs(out)) == n - 5


@pytest.mark.parametrize("dtype, misalign", [(np.complex64, 4), (np.complex64, 8), (np.complex128, 8)])
@pytest.mark.parametrize("n", [16, 240, 1024, 24, 2046, 17])
def test_unaligned_arrays_give_the_aligned_result_bit_for_bit(n, dtype, misalign):
    x = crandn(n, 5, dtype)
    f = Fft(n, -1)
    run = exec_fn(f, dtype)
    want = np.empty(n, dtype)
    run(x, want)
    for xin, out in [(at_offset(x, misalign, 16), np.empty(n, dtype)),
                     (x, at_offset(np.zeros(n, dtype), misalign, 16)),
                     (at_offset(x, misalign, 16), at_offset(np.zeros(n, dtype), misalign, 16))]:
        assert run(xin, out) == n
        np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("n", [16, 240, 1024, 4096, 24, 2046, 17])
def test_every_address_modulo_64_gives_the_same_bits(n, sign, dtype):
    # Wide SIMD kernels may want more than 16-byte alignment: arrays 16 bytes
    # but not 32 or 64 bytes aligned, and every 8-byte step in between, give
    # the bits of 64-byte aligned arrays.
    x = crandn(n, 19, dtype)
    run = exec_fn(Fft(n, sign), dtype)
    want = at_offset(np.zeros(n, dtype), 0)
    run(at_offset(x, 0), want)
    assert rel_err(want, reference(x, sign)) <= tol(dtype, n)
    for xoff, ooff in [(16, 16), (32, 32), (48, 48), (16, 0), (0, 32), (8, 40), (56, 24)]:
        out = at_offset(np.zeros(n, dtype), ooff)
        assert run(at_offset(x, xoff), out) == n
        np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("misalign", [0, 8])
@pytest.mark.parametrize("n", [16, 1024, 24, 2046, 1])
def test_in_place_equals_out_of_place(n, dtype, misalign):
    x = crandn(n, 7, dtype)
    f = Fft(n, 1)
    run = exec_fn(f, dtype)
    want = np.empty(n, dtype)
    run(x, want)
    y = at_offset(x, misalign, 16)
    assert run(y, y) == n
    np.testing.assert_array_equal(y, want)


def test_same_input_same_bits_in_every_object():
    x = crandn(4096, 9, np.complex64)
    outs = []
    for _ in range(3):
        out = np.empty(4096, np.complex64)
        Fft(4096, -1).exec_cf32(x, out)
        outs.append(out)
    np.testing.assert_array_equal(outs[0], outs[1])
    np.testing.assert_array_equal(outs[0], outs[2])


@pytest.mark.parametrize("n, rows", [(6, 3), (6, 6), (8, 4), (16, 8), (24, 1), (127, 100), (34, 17), (2046, 5)])
def test_column_transforms_equal_the_padded_columns_bit_for_bit(n, rows):
    # The slow-time transform of the acquisition engine: every column of a
    # rows x cols block, zero-padded to n, transformed at once.  Each column
    # must have exactly the bits of its own transform.
    cols = 37
    x = crandn((rows, cols), seed=n + rows)
    x[0, 0], x[-1, 1] = -0.0, 1e-40  # a negative zero, a subnormal
    f = Fft(n, -1)
    out = np.full((n, cols), np.nan, np.complex64)
    f.exec_cols(x, rows, out)
    want = np.empty((n, cols), np.complex64)
    for k in range(cols):
        col = np.zeros(n, np.complex64)
        col[:rows] = x[:, k]
        y = np.empty(n, np.complex64)
        f.exec_cf32(col, y)
        want[:, k] = y
    assert out.tobytes() == want.tobytes()
    assert rel_err(out.astype(np.complex128), np.fft.fft(x.astype(np.complex128), n=n, axis=0)) < 1e-6


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n", [8, 16, 1024, 2046])
@pytest.mark.parametrize("out_len", [0, 1, 3, "n-1", "n", "n+92"])
def test_short_and_long_outputs(n, out_len, dtype):
    out_len = {"n-1": n - 1, "n": n, "n+92": n + 92}.get(out_len, out_len)
    x = crandn(n, 11, dtype)
    f = Fft(n, -1)
    run = exec_fn(f, dtype)
    full = np.empty(n, dtype)
    run(x, full)
    sentinel = np.array(7 + 7j, dtype)
    out = np.full(out_len, sentinel, dtype)
    written = min(out_len, n)
    assert run(x, out) == written
    np.testing.assert_array_equal(out[:written], full[:written])
    assert np.all(out[written:] == sentinel)
    # The scratch does not disturb later full transforms.
    again = np.empty(n, dtype)
    run(x, again)
    np.testing.assert_array_equal(again, full)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n", [8, 16, 1021])
def test_short_output_in_place_keeps_the_head(n, dtype):
    x = crandn(n, 13, dtype)
    f = Fft(n, -1)
    run = exec_fn(f, dtype)
    full = np.empty(n, dtype)
    run(x, full)
    y = x.copy()
    assert run(y, y[:3]) == 3
    np.testing.assert_array_equal(y[:3], full[:3])
    np.testing.assert_array_equal(y[3:], x[3:])


def test_single_and_double_paths_agree_to_float32_precision():
    # 1024 runs in single precision; the same data through the cf64 path
    # and rounded is the double-precision truth.
    n = 1024
    x = crandn(n, 15, np.complex64)
    f = Fft(n, -1)
    s = np.empty(n, np.complex64)
    d = np.empty(n, np.complex128)
    f.exec_cf32(x, s)
    f.exec_cf64(x.astype(np.complex128), d)
    assert rel_err(s, d) <= tol(np.complex64, n)


def test_double_path_rounds_the_double_result():
    # 2046 runs in double: the cf32 result is the cf64 result of the widened
    # input rounded part by part, bit for bit.
    n = 2046
    x = crandn(n, 17, np.complex64)
    f = Fft(n, -1)
    s = np.empty(n, np.complex64)
    d = np.empty(n, np.complex128)
    f.exec_cf32(x, s)
    f.exec_cf64(x.astype(np.complex128), d)
    np.testing.assert_array_equal(s, d.astype(np.complex64))


@pytest.mark.parametrize("n", [0, 2**31])
def test_unplannable_lengths_are_refused(n):
    with pytest.raises(MemoryError, match="fft_create returned NULL"):
        Fft(n, -1)


def test_wrong_input_length_is_refused():
    f = Fft(16, -1)
    with pytest.raises(ValueError, match="x has 15 values, need 16"):
        f.exec_cf32(np.zeros(15, np.complex64), np.empty(16, np.complex64))


def test_destroyed():
    f = Fft(16, -1)
    f.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        f.exec_cf32(np.zeros(16, np.complex64), np.empty(16, np.complex64))
    f.destroy()


def test_plans_made_and_freed_on_many_threads_at_once(isolated):
    # The planner is serialised (an unserialised planner crashes here, so
    # this runs in its own interpreter); transforms made on any thread give
    # the same bits as on the calling one.
    r = isolated("""
        import numpy as np
        from zelkor._fft_tests import planner_stress
        lengths = np.array([16, 48, 1024, 24, 2046, 31, 960, 17], np.uint64)
        print(planner_stress(lengths, 8, 20))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"


def test_planner_is_serialised_with_other_fftw_users_of_the_process(isolated):
    # Every extension module links its own copy of this unit (and of its
    # lock) while all share the one FFTW library: the planner must be
    # serialised for callers that do not take our lock.  Here the other
    # users are threads planning through FFTW directly.
    r = isolated("""
        import ctypes, threading
        import numpy as np
        from zelkor._fft_tests import Fft, planner_stress
        Fft(16, -1)
        users = []
        for name, p in (("libfftw3.so.3", "fftw"), ("libfftw3f.so.3", "fftwf")):
            lib = ctypes.CDLL(name)
            plan = getattr(lib, p + "_plan_dft_1d")
            plan.restype = ctypes.c_void_p
            plan.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint]
            destroy = getattr(lib, p + "_destroy_plan")
            destroy.argtypes = [ctypes.c_void_p]
            alloc = getattr(lib, p + "_malloc")
            alloc.restype = ctypes.c_void_p
            alloc.argtypes = [ctypes.c_size_t]
            users.append((plan, destroy, alloc(16 * 4096), alloc(16 * 4096)))
        FFTW_ESTIMATE = 1 << 6
        def other_user(k):
            plan, destroy, a, b = users[k % 2]
            for i in range(400):
                destroy(plan((16, 1024, 2046, 31, 960, 17)[i % 6], a, b, -1, FFTW_ESTIMATE))
        ts = [threading.Thread(target=other_user, args=(k,)) for k in range(4)]
        for t in ts:
            t.start()
        print(planner_stress(np.array([16, 48, 1024, 24, 2046, 31, 960, 17], np.uint64), 4, 40))
        for t in ts:
            t.join()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"


@counts_allocations
@pytest.mark.parametrize("n", [1021, 4099, 8191, 4 * 2047, 2**20 + 7, 2046, 1024, 2**19, 291600, 5**8])
def test_transforms_of_any_length_allocate_nothing(isolated, n):
    # FFTW's own prime-length and buffered algorithms take a work buffer
    # from malloc on every execution (and end the process when none can be
    # had): lengths with a large prime factor, and large lengths (2^19 in
    # either precision).  After creation, no transform and no correlator
    # push may allocate, whatever the length; the preload library counts
    # every heap allocation of the process between start and stop.
    r = run_counted(isolated, """
        import numpy as np
        from zelkor._fft_tests import Fft, Corr
        # The counter sees allocations at all.
        print("control", count(lambda: np.empty(1 << 20)))
        n = %d
        rng = np.random.default_rng(1)
        x64 = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        x32 = x64.astype(np.complex64)
        counts = []
        for sign in (-1, 1):
            f = Fft(n, sign)
            for x, ex in ((x32, f.exec_cf32), (x64, f.exec_cf64)):
                out, short = np.empty_like(x), np.empty(3, x.dtype)
                ex(x, short)  # makes the one-time short-output scratch
                y = x.copy()
                counts += [count(lambda: ex(x, out)), count(lambda: ex(y, y)),
                           count(lambda: ex(x, short))]
            del f
        c = Corr(x32, 2)
        out = np.empty(n, np.complex64)
        counts.append(count(lambda: c.push(x32, out), reps=2))
        print(*counts)
    """ % n)
    assert r.returncode == 0, r.stderr
    control, counts = r.stdout.strip().splitlines()
    assert int(control.split()[1]) >= 1
    assert [int(v) for v in counts.split()] == [0] * 13


# Lengths whose largest prime factor is one of 17 ... 31 together with a
# further factor: the p-point DFTs run over all columns at once in blocks,
# so odd and even column counts, every prime and 2^16 are covered.
SPLIT_LENGTHS = [2 * 17, 3 * 19, 8 * 23, 5 * 7 * 29, 2046, 4 * 17 * 31, 31 * 2**11]


@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("n", SPLIT_LENGTHS)
def test_split_lengths_match_numpy_and_round_the_double_result(n, sign):
    f = Fft(n, sign)
    x = crandn(n, n + 1, np.complex64)
    d = np.empty(n, np.complex128)
    assert f.exec_cf64(x.astype(np.complex128), d) == n
    assert rel_err(d, reference(x, sign)) <= tol(np.complex128, n)
    s = np.empty(n, np.complex64)
    assert f.exec_cf32(x, s) == n
    np.testing.assert_array_equal(s, d.astype(np.complex64))
    # In place and at an odd 8-byte offset: the same bits.
    y = at_offset(x, 8, 16)
    assert f.exec_cf32(y, y) == n
    np.testing.assert_array_equal(y, s)
    z = at_offset(x.astype(np.complex128), 8, 16)
    assert f.exec_cf64(z, z) == n
    np.testing.assert_array_equal(z, d)


@counts_allocations
@pytest.mark.parametrize("n", SPLIT_LENGTHS)
def test_split_transforms_allocate_nothing(isolated, n):
    test_transforms_of_any_length_allocate_nothing(isolated, n)
