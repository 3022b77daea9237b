"""AWGN source: SplitMix64 seeding against published outputs, xoshiro256++
and the polar transform against a pure-Python model, statistics, splits,
blobs."""

import numpy as np
import pytest
from scipy import stats

from zelkor import _tessel_tests as tt
from _sample_models import HEADER_TAMPERS, libm_f32, random_splits, table_cis, tampered
from _signals import GAMMA, M64, splitmix64_mix

SIGMA_HALF_POWER = np.float32(0.70710677)

# SplitMix64 started at seed 1234567: its first outputs as published with
# the reference implementation (Vigna's splitmix64.c test vector).
SPLITMIX64_1234567 = [6457827717110365317, 3203168211198807973]

logf = libm_f32("logf")


def splitmix64(seed, n):
    """The first n outputs of a SplitMix64 stream started at seed."""
    return [splitmix64_mix(seed + (k + 1) * GAMMA) for k in range(n)]


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def xoshiro(s, n):
    """n xoshiro256++ outputs from state s (a list, advanced in place)."""
    out = []
    for _ in range(n):
        out.append((rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64)
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
    return out


def noise_model(seed, sigma, n):
    """n samples: r1 gives the radius, r2 the angle index, in float32."""
    s = splitmix64(seed, 4)
    r = xoshiro(s, 2 * n)
    T = tt.sine_table()
    sigma = np.float32(sigma)
    out = np.empty(n, np.complex64)
    for j in range(n):
        r1, r2 = r[2 * j], r[2 * j + 1]
        u = np.float32((r1 >> 40) + 1) * np.float32(2.0**-24)
        R = np.sqrt(np.float32(-2.0) * np.float32(logf(float(u)))) * sigma
        cos, sin = table_cis(T, r2 >> 48)
        out[j] = complex(R * cos, R * sin)
    return out


def test_splitmix64_model_matches_published_outputs():
    assert splitmix64(1234567, 2) == SPLITMIX64_1234567
    assert [tt.splitmix64_mix(1234567 + (k + 1) * GAMMA & M64) for k in range(5)] == splitmix64(1234567, 5)


@pytest.mark.parametrize("seed", [0, 1, 1234567, 2**64 - 1, 0xDEADBEEFCAFEF00D])
def test_seeding_is_the_splitmix64_stream(seed):
    a = tt.AWGN(seed, 1.0)
    assert list(a.s) == splitmix64(seed, 4)
    lanes = a.lanes
    for L in range(8):
        for j in range(4):
            assert lanes[8 * j + L] == splitmix64_mix(seed + (L + j + 1) * GAMMA), (L, j)
    assert [lanes[8 * j] for j in range(4)] == list(a.s)  # lane 0 is the generator state


def test_known_seeds():
    assert tt.AWGN(1234567).s[:2] == tuple(SPLITMIX64_1234567)
    assert tt.AWGN(0).s == (0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC)
    assert tt.AWGN(1).s[0] == 0x910A2DEC89025CC1
    r1, r2 = xoshiro(list(tt.AWGN(0).s), 2)
    assert r1 == 0x53175D61490B23DF and (r1 >> 40) + 1 == 5445470 and r2 >> 48 == 25050
    assert xoshiro(list(tt.AWGN(1).s), 2)[1] >> 48 == 48962
    first = tt.AWGN(0, SIGMA_HALF_POWER).generate(1)[0]
    assert abs(first - (-0.7833798 + 0.7152298j)) < 1e-6


@pytest.mark.parametrize("seed, sigma", [(0, SIGMA_HALF_POWER), (1, 1.0), (987654321, 0.031), (2**63, 3.5)])
def test_samples_follow_the_generator_and_transform_model(seed, sigma):
    out = tt.AWGN(seed, sigma).generate(1500)
    np.testing.assert_array_equal(out, noise_model(seed, sigma, 1500))


def test_statistics():
    sigma = 0.7
    n = 200_000
    w = tt.AWGN(2024, sigma).generate(n).astype(np.complex128)
    assert stats.kstest(w.real / sigma, "norm").pvalue > 1e-3
    assert stats.kstest(w.imag / sigma, "norm").pvalue > 1e-3
    assert stats.kstest(np.abs(w) / sigma, "rayleigh").pvalue > 1e-3
    assert abs(np.mean(np.abs(w) ** 2) / (2 * sigma**2) - 1) < 0.02
    assert abs(w.real.mean()) < 5 * sigma / np.sqrt(n) and abs(w.imag.mean()) < 5 * sigma / np.sqrt(n)
    assert abs(np.corrcoef(w.real, w.imag)[0, 1]) < 5 / np.sqrt(n)
    assert np.abs(w).max() <= 5.769 * sigma
    # whiteness: normalised autocorrelation at lags 1..32 is at noise level
    p = np.vdot(w, w).real
    rho = np.array([np.vdot(w[:-k], w[k:]) for k in range(1, 33)]) / p
    assert np.abs(rho).max() < 5 / np.sqrt(n)


def test_magnitude_bound_and_zero_sigma():
    a, z = tt.AWGN(5, 2.0), tt.AWGN(5, 0.0)
    w = a.generate(100_000)
    assert np.abs(w).max() <= 5.769 * 2.0
    zeros = z.generate(1000)
    assert not np.any(zeros)
    a.reset()
    a.generate(1000)
    assert z.s == a.s  # the generator still advances


def test_splits_reset_and_capacity():
    ref = tt.AWGN(77, 1.5).generate(1000)
    a = tt.AWGN(77, 1.5)
    np.testing.assert_array_equal(np.concatenate([a.generate(400), a.generate(600)]), ref)
    a.reset()
    parts = [a.generate(n) for n in random_splits(1000, 9, seed=3)]
    np.testing.assert_array_equal(np.concatenate(parts), ref)
    a.reset()
    assert len(a.generate(0)) == 0 and len(a.generate(10, 0)) == 0
    np.testing.assert_array_equal(a.generate(1000, 300), ref[:300])
    np.testing.assert_array_equal(a.generate(700), ref[300:])


def test_reseed_restarts_from_the_new_seed():
    a = tt.AWGN(1, 1.0)
    a.generate(10)
    a.reseed(99)
    np.testing.assert_array_equal(a.generate(500), tt.AWGN(99, 1.0).generate(500))
    a.reset()
    assert a.s == tuple(splitmix64(99, 4))


def test_blob_layout_and_resume_in_a_fresh_source():
    ref = tt.AWGN(31337, 1.0).generate(3000)
    a = tt.AWGN(31337, 1.0)
    a.generate(1111)
    blob = a.get_state()
    assert a.state_bytes() == len(blob) == 304
    assert blob[:16] == b"AWGN" + bytes([1, 0, 1, 0]) + (304).to_bytes(4, "little") + bytes(4)
    words = np.frombuffer(blob[16:], "<u8").tolist()
    assert words[:4] == list(a.s) and words[4:] == list(a.lanes)
    other = tt.AWGN(5, 1.0)  # another seed: the blob carries the noise, not the seed
    other.set_state(blob)
    assert other.lanes == a.lanes
    np.testing.assert_array_equal(other.generate(3000 - 1111), ref[1111:])
    other.reset()
    np.testing.assert_array_equal(other.generate(100), tt.AWGN(5, 1.0).generate(100))


@pytest.mark.parametrize("name, offset, fmt, value", HEADER_TAMPERS + [("version", 4, "H", 2)])
def test_foreign_blob_is_refused_and_changes_nothing(name, offset, fmt, value):
    a = tt.AWGN(8, 1.0)
    a.generate(3)
    before = (a.s, a.lanes)
    bad = tampered(tt.AWGN(9, 1.0).get_state(), offset, fmt, value)
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        a.set_state(bad)
    assert (a.s, a.lanes) == before
    with pytest.raises(ValueError, match="state blob size mismatch"):
        a.set_state(a.get_state()[:-1])


def test_all_zero_generator_state_is_refused():
    # xoshiro256++ from the zero state yields 0 for ever: constant noise.
    a = tt.AWGN(8, 1.0)
    a.generate(3)
    before = (a.s, a.lanes)
    blob = bytearray(a.get_state())
    blob[16:48] = bytes(32)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(bytes(blob))
    assert (a.s, a.lanes) == before
    blob[16:48] = (1).to_bytes(8, "little") + bytes(24)  # one set bit is a valid state
    a.set_state(bytes(blob))
    assert a.s == (1, 0, 0, 0)
