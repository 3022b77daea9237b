"""Small helpers the tests of every module share: complex white Gaussian
noise, random bits, the exact bits of a complex64 array, the float32 gain of
a level, a composer read to its end, an engine made with its warnings
silenced, and the SplitMix64 finaliser with the composer's keyed draws
built on it (a pure-Python model)."""

import warnings

import numpy as np

M64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15  # SplitMix64's increment
SEED_MUL = 0xD1B54A32D192ED03  # the seed's multiplier in a draw key


# --- signals ----------------------------------------------------------------------------


def cnoise(rng, shape, sigma=1.0, dtype=np.complex64):
    """Complex Gaussian samples from rng (every real part drawn, then every
    imaginary part), standard deviation sigma in each part, as dtype."""
    return (sigma * (rng.standard_normal(shape) + 1j * rng.standard_normal(shape))).astype(dtype)


def crandn(shape, seed=0, dtype=np.complex64, sigma=1.0):
    """cnoise from a fresh generator seeded with seed."""
    return cnoise(np.random.default_rng(seed), shape, sigma, dtype)


def rbits(n, seed):
    """n random bits (uint8 0/1) from a fresh generator seeded with seed."""
    return np.random.default_rng(seed).integers(0, 2, n, dtype=np.uint8)


def bit_view(x):
    """The exact bits of a complex64 array, for equality that -0.0 and NaN
    cannot blur."""
    return np.ascontiguousarray(x, np.complex64).view(np.uint32)


def level_gain(db):
    """A level's linear gain as the engines mix it: 10^(db/20) in double,
    rounded to float32."""
    return np.float32(10.0 ** (db * 0.05))


def until_empty(composer, block):
    """A composer's samples, execute(block) after execute(block) until one
    gives none."""
    parts = []
    while (b := composer.execute(block)).size:
        parts.append(b)
    return np.concatenate(parts) if parts else np.zeros(0, np.complex64)


def quiet(cls, *args, **kw):
    """cls(*args, **kw) with its warnings (an under-powered design) silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return cls(*args, **kw)


# --- SplitMix64 and the keyed draws ---------------------------------------------------------


def splitmix64_mix(z):
    """SplitMix64's finaliser of a 64-bit word."""
    z &= M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def draw_key(instance, seg, pass_, tag, src, seed):
    """The key of one draw: instance, segment, pass, tag, source and seed."""
    return ((instance << 48) ^ (seg << 40) ^ ((pass_ & 0xFFFFFFFF) << 32) ^ tag ^ (src << 16)
            ^ (seed * SEED_MUL)) & M64


def draw_bits53(key):
    """The 53-bit integer of a key's uniform: SplitMix64's output for it."""
    return splitmix64_mix((key + GAMMA) & M64) >> 11


def draw_count(lo, hi, k):
    """A count drawn from [lo, hi] by the 53 bits k: (lo + 0.5) + u (hi - lo)
    in IEEE double, truncated; a count beyond 2^64 - 1 is 2^64 - 1."""
    v = (float(lo) + 0.5) + (k * 2.0**-53) * (float(hi) - float(lo))
    return M64 if v >= 2.0**64 else int(v)


def draw_value(lo, hi, k):
    """A value drawn from [lo, hi] by the 53 bits k."""
    return ((hi - lo) * 2.0**-53) * k + lo
