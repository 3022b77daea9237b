"""Independent NumPy models shared by the waveform tests: the filter
multiply-accumulate order in float32, a FIR filter and a polyphase
resampler written from their definitions, the Kaiser-sinc bank and the
variable-rate push output by output, the closed-form RRC pulse and its
unit-energy taps, the sine-table lookup, the C library's float functions, blob tampering
helpers and the refusal check."""

import ctypes
import ctypes.util
import math
import struct

import numpy as np
import pytest

_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def libm_f32(name):
    """The C library's single-precision function `name` (float -> float)."""
    fn = getattr(_libm, name)
    fn.restype = ctypes.c_float
    fn.argtypes = [ctypes.c_float]
    return fn


def table_cis(table, i):
    """(cos, sin) of 2*pi*i/65536 from the 65536-entry sine table: the
    cosine is the entry a quarter turn ahead."""
    return table[(i + 0x4000) & 0xFFFF], table[i]


def lo_model(step, p0, n, table):
    """n oscillator samples: a 32-bit phase from p0 advancing by step, its
    top 16 bits indexing the sine table."""
    k = np.arange(n, dtype=np.uint64)
    i = ((k * np.uint64(step) + np.uint64(p0)) & np.uint64(0xFFFFFFFF)) >> np.uint64(16)
    out = np.empty(n, np.complex64)
    out.real, out.imag = table_cis(table, i.astype(np.int64))
    return out


def rrc_closed(t, b):
    """The root-raised-cosine pulse at t symbol periods, its value at t = 0
    and at |t| = 1/(4b) taken from the limits."""
    t = np.asarray(t, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = (np.sin(np.pi * t * (1 - b)) + 4 * b * t * np.cos(np.pi * t * (1 + b))) / \
            (np.pi * t * (1 - (4 * b * t) ** 2))
    h = np.where(np.abs(t) < 1e-9, 1 + b * (4 / np.pi - 1), h)
    if b > 0:
        special = (b / np.sqrt(2)) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * b)) +
                                      (1 - 2 / np.pi) * np.cos(np.pi / (4 * b)))
        h = np.where(np.abs(np.abs(t) - 1 / (4 * b)) < 1e-9, special, h)
    return h


def rrc_taps(ntaps, sps, beta=0.35):
    """ntaps unit-energy RRC taps centred on the middle of the vector."""
    h = rrc_closed((np.arange(ntaps) - (ntaps - 1) / 2) / sps, beta)
    return (h / np.linalg.norm(h)).astype(np.float32)


def mac_order(p):
    """Sum float32 products p[..., k] over k in the filter order: sequential
    below 8 terms; otherwise eight lanes over the first m = K // 8 * 8 terms,
    S_j = P_j + P_(j+4), (S0 + S2) + (S1 + S3), then the tail in order.
    Lane order A of tests/_lane_models.py from 0, over many sums at once."""
    p = np.asarray(p, dtype=np.float32)
    K = p.shape[-1]
    if K < 8:
        acc = np.zeros(p.shape[:-1], np.float32)
        for k in range(K):
            acc = acc + p[..., k]
        return acc
    m = K // 8 * 8
    lanes = np.zeros(p.shape[:-1] + (8,), np.float32)
    for k in range(0, m, 8):
        lanes = lanes + p[..., k:k + 8]
    s = lanes[..., :4] + lanes[..., 4:]
    acc = (s[..., 0] + s[..., 2]) + (s[..., 1] + s[..., 3])
    for k in range(m, K):
        acc = acc + p[..., k]
    return acc


def mac_complex(c, w):
    """Filter-order sum of real coefficients c[..., k] times complex64
    samples w[..., k], each product rounded to float32, parts separately."""
    c = np.asarray(c, np.float32)
    w = np.asarray(w, np.complex64)
    re = mac_order(c * w.real)
    im = mac_order(c * w.imag)
    out = np.empty(re.shape, np.complex64)
    out.real, out.imag = re, im
    return out


def fir_model(taps, x):
    """out[i] = sum_k taps[k] * x[i - k] (zeros before the start)."""
    taps = np.asarray(taps, np.float32)
    K = len(taps)
    work = np.concatenate([np.zeros(K - 1, np.complex64), np.asarray(x, np.complex64)])
    idx = np.arange(len(x))[:, None] + (K - 1) - np.arange(K)[None, :]
    return mac_complex(np.broadcast_to(taps, idx.shape), work[idx])


def polyphase_split(h, L, T=None):
    """L rows of T taps (by default ceil(len(h) / L)): row p holds h[p + L*j],
    zero-padded (taps beyond L*T are dropped)."""
    h = np.asarray(h, np.float32)
    if T is None:
        T = -(-len(h) // L)
    padded = np.zeros(L * T, np.float32)
    used = min(len(h), L * T)
    padded[:used] = h[:used]
    return padded.reshape(T, L).T.copy(), T


def resampler_model(coeffs, L, step, x, n):
    """n outputs of the polyphase resampler from phase 0 and an empty ring:
    output i uses row top-bits(phase_i) over the inputs entered before it,
    newest first; an input enters on every phase wrap (or every output when
    step is 0)."""
    coeffs = np.asarray(coeffs, np.float32)
    T = coeffs.shape[1]
    bits = int(L).bit_length() - 1
    i = np.arange(n, dtype=np.uint64)
    total = i * np.uint64(step)
    entered = i if step == 0 else (total >> np.uint64(32))
    phase = total & np.uint64(0xFFFFFFFF)
    rows = (phase >> np.uint64(32 - bits)) if bits else np.zeros(n, np.uint64)
    xpad = np.concatenate([np.zeros(T, np.complex64), np.asarray(x, np.complex64)])
    idx = T + entered.astype(np.int64)[:, None] - 1 - np.arange(T)[None, :]
    return mac_complex(coeffs[rows.astype(np.int64)], xpad[idx])


def kaiser_sinc_bank():
    """The Doppler channel's interpolation bank from NumPy's symmetric
    Kaiser window and sinc: 4096 phases of 19 taps, tap j of phase p =
    h[p + 4096 j] of the 77825-point prototype (the last point unused)."""
    h = np.kaiser(77825, 5.65326) * np.sinc((np.arange(77825) - 38912) / 4096)
    return h.astype(np.float32)[:4096 * 19].reshape(19, 4096).T.copy()


KS_BANK = kaiser_sinc_bank()


def split_step(rate, offset):
    """(whole, frac) of step = 1 / max(rate + offset, 1e-6) inputs per
    output (a NaN ratio counts as 1e-6); frac in units of 2^-32."""
    ratio = rate + offset
    ratio = ratio if ratio >= 1e-6 else 1e-6
    step = 1.0 / ratio
    whole = math.floor(step)
    f = (step - whole) * 2**32
    frac = 0 if not f > 0 else 2**32 - 1 if f >= 2**32 else int(f)
    return min(whole, 2**32 - 1), frac


def varrate_model(rate, x, offsets, bank=KS_BANK, phase=0, lead=0):
    """Every output of the variable-rate push of x (input i at offsets[i])
    from a resampler with room to spare, empty, at `phase` and with `lead`
    inputs due before its first output (a fresh one: 0 and 0), and the index
    of the input each output waited on.  Output k is written while input w_k
    waits to enter, from the inputs before it (newest first) through the
    bank row of the top 12 bits of its phase; the phase then advances by
    frac and the next output waits whole + carry inputs later, stepped at
    the offset of the input it waits on."""
    n = len(x)
    T = bank.shape[1]
    waits, rows = [], []
    w = lead
    while w < n:
        whole, frac = split_step(rate, float(offsets[w]))
        waits.append(w)
        rows.append(phase >> 20)
        nxt = (phase + frac) % 2**32
        w += whole + (nxt < phase)
        phase = nxt
    waits = np.array(waits, np.int64)
    xpad = np.concatenate([np.zeros(T, np.complex64), np.asarray(x, np.complex64)])
    idx = T + waits[:, None] - 1 - np.arange(T)[None, :]
    return mac_complex(bank[np.array(rows, np.int64)], xpad[idx]), waits


def random_splits(n, parts, seed):
    """`parts` piece lengths (some possibly 0) adding up to n."""
    rng = np.random.default_rng(seed)
    cuts = np.sort(rng.integers(0, n + 1, parts - 1))
    return np.diff(np.concatenate([[0], cuts, [n]])).tolist()


def check_splits_and_resume(make, total, parts, resume_at, seed):
    """For a generator from make(): `total` items in one call equal the same
    items asked for in `parts` random pieces, and a blob taken after k items
    (k in resume_at) resumes in a fresh generator, bit for bit."""
    whole = make().generate(total)
    g = make()
    pieces = [g.generate(n) for n in random_splits(total, parts, seed)]
    np.testing.assert_array_equal(np.concatenate(pieces), whole)
    for k in resume_at:
        a = make()
        a.generate(k)
        b = make()
        b.set_state(a.get_state())
        np.testing.assert_array_equal(b.generate(total - k), whole[k:])


def tampered(blob, offset, fmt, value):
    """The blob with one little-endian field overwritten."""
    b = bytearray(blob)
    struct.pack_into("<" + fmt, b, offset, value)
    return bytes(b)


def assert_blob_refused(engine, blob):
    """set_state refuses ``blob`` with exactly "set_state rejected the blob"
    and leaves the engine's state as it was."""
    before = engine.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        engine.set_state(blob)
    assert engine.get_state() == before


# Header fields a reader must check: magic, version, byte 6, total length.
HEADER_TAMPERS = [
    ("magic", 0, "4s", b"XXXX"),
    ("byte6", 6, "B", 2),
    ("total", 8, "I", 0xFFFF),
]
