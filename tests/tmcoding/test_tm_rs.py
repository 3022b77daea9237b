"""CCSDS Reed-Solomon (255,223) in the dual basis with interleaving, against
libfec's CCSDS codec (through ctypes) and reedsolo wrapped in the basis
conversion."""

import ctypes
import ctypes.util

import numpy as np
import pytest
from _bit_models import octet_bits
from _rs_models import damage

from zelkor import _tmcoding_tests as t

DEPTHS = [1, 2, 3, 4, 5, 8]

# CCSDS 131.0-B annex: conventional <-> dual basis matrices, rows for input
# bit 7 first.
DUAL_TO_CONV_ROWS = bytes([0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC])
CONV_TO_DUAL_ROWS = bytes([0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B])

# Dual-basis parity of known data blocks.
PARITY_RANGE_DUAL = "4ffb92dd557ec67f27fb8982cf58f8fd028ad117fcef6b2793d0418826578651"
PARITY_LAST_ONE_DUAL = "660827f283411b8b28e61fad2759c879c85927ad1fe6288b1b4183f227086601"


def matrix_table(rows):
    x = np.arange(256)
    out = np.zeros(256, np.uint8)
    for k in range(8):
        out ^= np.where((x >> (7 - k)) & 1, rows[k], 0).astype(np.uint8)
    return out


D2C = matrix_table(DUAL_TO_CONV_ROWS)
C2D = matrix_table(CONV_TO_DUAL_ROWS)


@pytest.fixture(scope="module")
def libfec():
    path = ctypes.util.find_library("fec")
    if path is None:
        pytest.skip("libfec is not installed (tools/install-deps.sh installs libfec-dev)")
    lib = ctypes.CDLL(path)
    lib.encode_rs_ccsds.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    lib.encode_rs_ccsds.restype = None
    lib.decode_rs_ccsds.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_int]
    lib.decode_rs_ccsds.restype = ctypes.c_int
    return lib


def fec_encode(lib, data):
    parity = ctypes.create_string_buffer(32)
    lib.encode_rs_ccsds(bytes(data), parity, 0)
    return np.frombuffer(parity.raw, np.uint8)


def fec_decode(lib, cw):
    buf = ctypes.create_string_buffer(bytes(cw), 255)
    r = lib.decode_rs_ccsds(buf, None, 0, 0)
    return r, np.frombuffer(buf.raw, np.uint8)


def encode1(data):
    return np.concatenate([data, t.tm_rs_encode(data)])


def block(depth, rng):
    return rng.integers(0, 256, 223 * depth, dtype=np.uint8)


def test_basis_matrices_and_tables():
    d2c, c2d = t.basis_rows()
    assert d2c == DUAL_TO_CONV_ROWS and c2d == CONV_TO_DUAL_ROWS
    x = np.arange(256, dtype=np.uint8)
    np.testing.assert_array_equal(t.to_conv(x), D2C)
    np.testing.assert_array_equal(t.to_dual(x), C2D)
    np.testing.assert_array_equal(t.to_dual(t.to_conv(x)), x)  # inverses
    np.testing.assert_array_equal(t.to_conv(t.to_dual(x)), x)
    assert t.to_conv(np.array([0x80], np.uint8))[0] == 0xC5 and t.to_conv(np.array([1], np.uint8))[0] == 0xCC


def test_parameter_record_and_one_time_build():
    assert t.tm_params() == (8, 0x87, 32, 112, 11)
    assert t.tm_init_once() == 1


@pytest.mark.parametrize("data, parity", [
    (np.arange(223, dtype=np.uint8), PARITY_RANGE_DUAL),
    (np.r_[np.zeros(222, np.uint8), np.uint8(1)], PARITY_LAST_ONE_DUAL),
    (np.zeros(223, np.uint8), "00" * 32),
])
def test_known_answers(data, parity):
    before = data.copy()
    assert t.tm_rs_encode(data).tobytes().hex() == parity
    np.testing.assert_array_equal(data, before)


def test_encode_matches_reedsolo_in_the_conventional_basis():
    reedsolo = pytest.importorskip("reedsolo")
    rs = reedsolo.RSCodec(nsym=32, nsize=255, fcr=112, prim=0x187, generator=0xAD, c_exp=8)
    rng = np.random.default_rng(1)
    for _ in range(10):
        data = rng.integers(0, 256, 223, dtype=np.uint8)
        conv_parity = np.frombuffer(bytes(rs.encode(bytearray(D2C[data].tobytes()))[223:]), np.uint8)
        np.testing.assert_array_equal(t.tm_rs_encode(data), C2D[conv_parity])


def test_encode_matches_libfec(libfec):
    rng = np.random.default_rng(2)
    for data in [np.arange(223, dtype=np.uint8)] + [rng.integers(0, 256, 223, dtype=np.uint8) for _ in range(20)]:
        np.testing.assert_array_equal(t.tm_rs_encode(data), fec_encode(libfec, data))


def test_decode_matches_libfec(libfec):
    rng = np.random.default_rng(3)
    for n_err in (0, 1, 8, 15, 16, 17, 20):
        cw = encode1(rng.integers(0, 256, 223, dtype=np.uint8))
        bad = damage(cw, n_err, rng)
        r_fec, out_fec = fec_decode(libfec, bad)
        rc, out = t.tm_rs_decode(bad)
        assert rc == (n_err if n_err <= 16 else -1)
        assert r_fec == rc if n_err <= 16 else r_fec < 0  # libfec's failure code varies by build
        np.testing.assert_array_equal(out, cw if n_err <= 16 else bad)
        if n_err <= 16:
            np.testing.assert_array_equal(out_fec, cw)


def test_sixteen_errors_repaired_and_seventeen_left_as_received():
    rng = np.random.default_rng(4)
    for _ in range(30):
        cw = encode1(rng.integers(0, 256, 223, dtype=np.uint8))
        pos = rng.choice(255, 17, replace=False)
        flips = rng.integers(1, 256, 17, dtype=np.uint8)
        bad16 = cw.copy()
        bad16[pos[:16]] ^= flips[:16]
        rc, out = t.tm_rs_decode(bad16)
        assert rc == 16
        np.testing.assert_array_equal(out, cw)
        bad17 = cw.copy()
        bad17[pos] ^= flips
        rc, out = t.tm_rs_decode(bad17)
        assert rc == -1
        np.testing.assert_array_equal(out, bad17)


def test_spread_errors_known_positions():
    cw = encode1(np.arange(223, dtype=np.uint8))
    bad = cw.copy()
    bad[np.arange(0, 226, 15)] ^= 0xFF  # 16 octets: 0, 15, ..., 225
    rc, out = t.tm_rs_decode(bad)
    assert rc == 16
    np.testing.assert_array_equal(out, cw)
    bad = cw.copy()
    bad[np.arange(0, 241, 15)] ^= 0xFF  # 17 octets: 0, 15, ..., 240
    rc, out = t.tm_rs_decode(bad)
    assert rc == -1
    np.testing.assert_array_equal(out, bad)


def test_clean_codeword():
    cw = encode1(np.random.default_rng(5).integers(0, 256, 223, dtype=np.uint8))
    rc, out = t.tm_rs_decode(cw)
    assert rc == 0
    np.testing.assert_array_equal(out, cw)


# --- interleaving -------------------------------------------------------------

@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("inplace", [False, True])
def test_interleaved_encode_is_per_codeword_encode(depth, inplace):
    src = block(depth, np.random.default_rng(depth))
    ret, dst = t.tm_encode_interleaved(src, depth, inplace)
    assert ret == depth * 255
    np.testing.assert_array_equal(dst[:223 * depth], src)
    for j in range(depth):
        np.testing.assert_array_equal(dst[j::depth], encode1(src[j::depth]))
    # parity l of codeword j at I*(223 + l) + j
    np.testing.assert_array_equal(dst[depth * 223:].reshape(32, depth).T[0], t.tm_rs_encode(src[::depth]))


@pytest.mark.parametrize("depth", [0, 6, 7, 9, 255])
def test_interleaved_bad_depth_is_refused(depth):
    src = np.arange(10, dtype=np.uint8) if depth > 8 else np.zeros(223 * depth, np.uint8)
    ret, dst = t.tm_encode_interleaved(src, depth)
    assert ret == 0 and np.all(dst == 0xEE)
    buf = np.full(255 * depth if depth <= 8 else 10, 3, np.uint8)
    ret, out, stats = t.tm_decode_interleaved(buf, depth)
    assert ret == 0 and stats == (7, 7, 7, 7)
    np.testing.assert_array_equal(out, buf)


@pytest.mark.parametrize("depth", DEPTHS)
def test_interleaved_decode_clean_and_burst(depth):
    rng = np.random.default_rng(10 + depth)
    _, cw = t.tm_encode_interleaved(block(depth, rng), depth)
    ret, out, stats = t.tm_decode_interleaved(cw, depth)
    assert ret == depth * 223 and stats == (depth, 0, 0, 0)
    np.testing.assert_array_equal(out, cw)
    # I*16 consecutive wrong octets anywhere, parity included.
    for start in (0, 223 * depth - 8 * depth, 255 * depth - 16 * depth):
        bad = cw.copy()
        bad[start:start + 16 * depth] ^= rng.integers(1, 256, 16 * depth, dtype=np.uint8)
        ret, out, stats = t.tm_decode_interleaved(bad, depth)
        assert stats == (depth, depth, 0, 16 * depth)
        np.testing.assert_array_equal(out, cw)
        ret2, out2, none = t.tm_decode_interleaved(bad, depth, False)
        assert ret2 == ret and none is None
        np.testing.assert_array_equal(out2, out)


@pytest.mark.parametrize("depth", [2, 5, 8])
def test_one_codeword_beyond_repair(depth):
    rng = np.random.default_rng(20 + depth)
    _, cw = t.tm_encode_interleaved(block(depth, rng), depth)
    bad = cw.copy()
    bad[1::depth] = damage(cw[1::depth], 17, rng)  # codeword 1
    bad[0] ^= 0x5A  # one error in codeword 0
    ret, out, stats = t.tm_decode_interleaved(bad, depth)
    assert stats == (depth, 1, 1, 1)
    np.testing.assert_array_equal(out[1::depth], bad[1::depth])  # as received
    np.testing.assert_array_equal(out[0::depth], cw[0::depth])


def test_depth_two_burst_of_32():
    rng = np.random.default_rng(30)
    _, cw = t.tm_encode_interleaved(block(2, rng), 2)
    bad = cw.copy()
    bad[100:132] ^= 0xA5
    ret, out, stats = t.tm_decode_interleaved(bad, 2)
    assert ret == 446 and stats == (2, 2, 0, 32)
    np.testing.assert_array_equal(out, cw)


@pytest.mark.parametrize("depth", DEPTHS)
def test_interleaved_against_libfec(libfec, depth):
    src = block(depth, np.random.default_rng(40 + depth))
    _, dst = t.tm_encode_interleaved(src, depth)
    for j in range(depth):
        np.testing.assert_array_equal(dst[223 * depth + j::depth], fec_encode(libfec, src[j::depth]))


# --- stage kernels over unpacked bits --------------------------------------------

@pytest.mark.parametrize("depth", DEPTHS)
def test_rs_apply_writes_the_parity_field(depth):
    rng = np.random.default_rng(50 + depth)
    data = block(depth, rng)
    span = np.concatenate([octet_bits(data), rng.integers(0, 256, 256 * depth, dtype=np.uint8)])
    span[: 1784 * depth] |= rng.integers(0, 128, 1784 * depth, dtype=np.uint8) << 1  # noise above bit 0
    rc, out = t.rs_apply(span, depth)
    assert rc == 0
    _, expect = t.tm_encode_interleaved(data, depth)
    np.testing.assert_array_equal(out, octet_bits(expect))


@pytest.mark.parametrize("depth", DEPTHS)
def test_rs_undo_repairs_and_reports(depth):
    rng = np.random.default_rng(60 + depth)
    _, cw = t.tm_encode_interleaved(block(depth, rng), depth)
    bits = octet_bits(cw)
    rc, out, check = t.rs_undo(bits, depth)
    assert rc == 0 and check == (depth, depth, 0, 0, 1)
    np.testing.assert_array_equal(out, bits)
    bad = cw.copy()
    bad[:16 * depth] ^= 0xFF
    noisy = octet_bits(bad) | (rng.integers(0, 128, bits.size, dtype=np.uint8) << 1)
    rc, out, check = t.rs_undo(noisy, depth)
    assert rc == 0 and check == (depth, depth, depth, 16 * depth, 1)
    np.testing.assert_array_equal(out, bits)


def test_rs_undo_counts_failed_codewords():
    depth = 3
    rng = np.random.default_rng(70)
    _, cw = t.tm_encode_interleaved(block(depth, rng), depth)
    bad = cw.copy()
    bad[2 + depth * np.arange(17)] ^= 0x11  # 17 errors in codeword 2
    bad[0] ^= 1                             # 1 error in codeword 0
    rc, out, check = t.rs_undo(octet_bits(bad), depth)
    assert rc == 0 and check == (3, 2, 1, 1, 1)
    expect = cw.copy()
    expect[2::depth] = bad[2::depth]
    np.testing.assert_array_equal(out, octet_bits(expect))


@pytest.mark.parametrize("depth, n", [
    (0, 0), (0, 2040), (6, 6 * 2040), (7, 7 * 2040), (9, 9 * 2040),
    (1, 2039), (1, 2041), (2, 2040), (8, 8 * 2040 + 1), (3, 3 * 2040 - 1),
])
def test_rs_kernels_refuse_and_leave_the_span(depth, n):
    span = np.random.default_rng(n).integers(0, 256, n, dtype=np.uint8)
    rc, out = t.rs_apply(span, depth)
    assert rc == -1
    np.testing.assert_array_equal(out, span)
    rc, out, check = t.rs_undo(span, depth)
    assert rc == -1 and check == (0, 0, 0, 0, 0)
    np.testing.assert_array_equal(out, span)


def test_codec_built_once_under_concurrent_first_use(isolated):
    r = isolated("""
        import numpy as np
        from zelkor import _tmcoding_tests as t
        data = np.arange(223, dtype=np.uint8)
        ps = t.rs_concurrent_first_use(data, 16)
        assert len(set(ps)) == 1, ps
        assert ps[0].hex() == "%s", ps[0].hex()
        print("ok")
    """ % PARITY_RANGE_DUAL)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_dual_decode_equals_the_generic_codec_in_the_conventional_basis():
    # The (255,223) path computes its syndromes from the remainder; the
    # generic codec by Horner over the codeword.  Same verdicts, same repairs.
    rng = np.random.default_rng(80)
    params = t.tm_params()
    for n_err in list(range(0, 21)) * 2:
        cw = encode1(rng.integers(0, 256, 223, dtype=np.uint8))
        bad = damage(cw, n_err, rng)
        rc, out = t.tm_rs_decode(bad)
        rc_g, out_g = t.rs_decode(params, D2C[bad])
        assert rc == rc_g
        np.testing.assert_array_equal(out, C2D[out_g])


# --- the decoder against every single error and against libfec ------------------

# Words whose Berlekamp-Massey quotient d / b came out as log d + 255 - log b
# = 509, one past the second copy of the antilog table: the quotient was 0
# and the locator wrong (over-counted, refused, or repaired elsewhere).
@pytest.mark.parametrize("errors, rc", [({106: 0xA6}, 1), ({199: 0xAC, 248: 0xCF}, 2)])
def test_discrepancy_quotient_past_the_antilog_table(errors, rc):
    bad = np.zeros(255, np.uint8)
    bad[list(errors)] = list(errors.values())
    got, out = t.tm_rs_decode(bad)
    assert got == rc
    np.testing.assert_array_equal(out, np.zeros(255, np.uint8))
    got, out, check = t.rs_undo(octet_bits(bad), 1)
    assert got == 0 and check == (1, 1, 1, rc, 1)
    assert not out.any()


def test_every_single_octet_error_is_repaired_as_one_symbol():
    # All 255 positions x 255 values, on the zero codeword (the code is
    # linear: the error alone decides the decoder's path).
    pos, val = np.divmod(np.arange(255 * 255), 255)
    words = np.zeros((pos.size, 255), np.uint8)
    words[np.arange(pos.size), pos] = val + 1
    rc, out = t.rs_decode_many(None, words)
    assert (rc == 1).all(), np.flatnonzero(rc != 1)[:10]
    assert not out.any()
    rc, out, checks = t.rs_undo_many(words, 1)
    assert (rc == 0).all() and not out.any()
    assert (checks == [1, 1, 1, 1, 1]).all()


@pytest.mark.parametrize("depth, blocks", [(1, 1500), (2, 600), (5, 200)])
def test_random_patterns_agree_with_libfec(libfec, depth, blocks):
    # 1..16 errors in every codeword of every block, decoded through the
    # stage kernel; each codeword also through libfec and the generic codec.
    rng = np.random.default_rng(100 + depth)
    clean = np.empty((blocks, 255 * depth), np.uint8)
    for b in range(blocks):
        clean[b] = t.tm_encode_interleaved(block(depth, rng), depth)[1]
    bad = clean.copy()
    n_err = rng.integers(1, 17, (blocks, depth))
    for b in range(blocks):
        for j in range(depth):
            pos = rng.choice(255, n_err[b, j], replace=False)
            bad[b, j + depth * pos] ^= rng.integers(1, 256, pos.size, dtype=np.uint8)
    rc, out, checks = t.rs_undo_many(bad, depth)
    assert (rc == 0).all()
    np.testing.assert_array_equal(out, clean)
    np.testing.assert_array_equal(checks, np.c_[np.full((blocks, 3), depth), n_err.sum(1), np.ones(blocks)])
    words = bad.reshape(blocks, 255, depth).transpose(0, 2, 1).reshape(-1, 255)
    expect = clean.reshape(blocks, 255, depth).transpose(0, 2, 1).reshape(-1, 255)
    rc_g, out_g = t.rs_decode_many(t.tm_params(), D2C[words])
    np.testing.assert_array_equal(rc_g, n_err.ravel())
    np.testing.assert_array_equal(C2D[out_g], expect)
    for w, e, n in zip(words, expect, n_err.ravel()):
        r_fec, out_fec = fec_decode(libfec, w)
        assert r_fec == n
        np.testing.assert_array_equal(out_fec, e)
