"""The generic GF(2^m) Reed-Solomon codec against reedsolo (galois for the
primitivity facts)."""

import numpy as np
import pytest
from _rs_models import damage

from zelkor import _tmcoding_tests as t

CCSDS = (8, 0x87, 32, 112, 11)  # symsize, gfpoly, nroots, fcr, prim

# The CCSDS (255,223) generator in index form, x^0 .. x^32 (the widely
# published table; self-reciprocal).
GENPOLY_LOG = [0, 249, 59, 66, 4, 43, 126, 251, 97, 30, 3, 213, 50, 66, 170, 5, 24,
               5, 170, 66, 50, 213, 3, 30, 97, 251, 126, 43, 4, 66, 59, 249, 0]

# Conventional-basis parity of bytes(range(223)) under CCSDS.
PARITY_RANGE_CONV = "2fbd4fb4748494b9acd554627212eeb3ebed41191de1d36320ea49290b25abcf"


def reedsolo_codec(symsize, gfpoly, nroots, fcr, prim):
    reedsolo = pytest.importorskip("reedsolo")
    nn = (1 << symsize) - 1
    field = (1 << symsize) | gfpoly
    codec = t.rs_codec((symsize, gfpoly, nroots, fcr, prim))
    # reedsolo's `generator` is the field element whose powers are the roots.
    beta = codec["alpha_to"][prim % nn]
    return reedsolo.RSCodec(nsym=nroots, nsize=nn, fcr=fcr, prim=field, generator=beta, c_exp=symsize)


def test_ccsds_tables():
    c = t.rs_codec(CCSDS)
    assert (c["nn"], c["kk"], c["t"]) == (255, 223, 16)
    alpha, index = np.frombuffer(c["alpha_to"], np.uint8), np.frombuffer(c["index_of"], np.uint8)
    assert alpha[0] == 1 and alpha[1] == 2 and alpha[8] == 0x87
    np.testing.assert_array_equal(alpha[255:509], alpha[:254])  # the second copy
    assert index[0] == 0xFF
    np.testing.assert_array_equal(index[alpha[:255]], np.arange(255))
    assert [int(index[g]) for g in c["genpoly"]] == GENPOLY_LOG
    assert c["genpoly"][32] == 1


def test_generator_roots_are_alpha_to_the_11j():
    c = t.rs_codec(CCSDS)
    alpha, index = np.frombuffer(c["alpha_to"], np.uint8), np.frombuffer(c["index_of"], np.uint8)

    def mul(a, b):
        return 0 if a == 0 or b == 0 else int(alpha[(int(index[a]) + int(index[b])) % 255])

    g = [int(v) for v in c["genpoly"]]
    for j in range(112, 144):
        x, acc = int(alpha[11 * j % 255]), 0
        for coef in reversed(g):  # Horner from x^32
            acc = mul(acc, x) ^ coef
        assert acc == 0, j


def test_generator_matches_reedsolo():
    # reedsolo keeps its generator highest degree first.
    rs = reedsolo_codec(*CCSDS)
    np.testing.assert_array_equal(np.array(rs.gen[32], np.uint8), t.rs_codec(CCSDS)["genpoly"][::-1])


@pytest.mark.parametrize("params", [
    (1, 0x3, 2, 1, 1), (9, 0x11, 2, 1, 1),                  # symsize outside 2..8
    (8, 0x86, 32, 112, 11), (8, 0x0, 32, 112, 11), (8, 0x187, 32, 112, 11),  # gfpoly even, 0, too wide
    (8, 0x1B, 32, 112, 11),                                 # x^8+x^4+x^3+x+1: not primitive
    (8, 0x87, 33, 112, 11), (8, 0x87, 0, 112, 11), (8, 0x87, 66, 112, 11),  # nroots odd, 0, > 64
    (4, 0x3, 16, 1, 1), (4, 0x3, 15, 1, 1), (6, 0x3, 64, 1, 1),  # nroots >= nn
    (8, 0x87, 32, 112, 3), (8, 0x87, 32, 112, 5), (8, 0x87, 32, 112, 0), (8, 0x87, 32, 112, 255),  # prim
])
def test_refused_parameters(params):
    assert t.rs_codec(params) is None


def test_gfpoly_0x1b_is_not_primitive_in_galois():
    galois = pytest.importorskip("galois")
    assert not galois.Poly.Int(0x11B).is_primitive()


@pytest.mark.parametrize("params", [CCSDS, (8, 0x87, 32, 112, 1), (4, 0x3, 4, 1, 1), (2, 0x3, 2, 0, 1),
                                    (8, 0x1D, 64, 0, 1), (6, 0x3, 62, 3, 5)])
def test_accepted_parameters(params):
    c = t.rs_codec(params)
    assert c is not None and c["nn"] == (1 << params[0]) - 1


def test_conventional_parity_known_answer():
    parity = t.rs_encode(CCSDS, np.arange(223, dtype=np.uint8))
    assert parity.tobytes().hex() == PARITY_RANGE_CONV


@pytest.mark.parametrize("params", [CCSDS, (8, 0x1D, 16, 0, 1), (8, 0x87, 32, 112, 1), (4, 0x3, 6, 1, 2),
                                    (6, 0x3, 10, 3, 5), (8, 0x2B, 64, 7, 13)])
def test_encode_matches_reedsolo(params):
    rs = reedsolo_codec(*params)
    nn = (1 << params[0]) - 1
    kk = nn - params[2]
    rng = np.random.default_rng(params[2])
    for _ in range(4):
        data = rng.integers(0, nn + 1, kk, dtype=np.uint8)
        parity = t.rs_encode(params, data)
        assert bytes(rs.encode(bytearray(data.tobytes()))[kk:]) == parity.tobytes()


def codeword(params, rng):
    nn = (1 << params[0]) - 1
    data = rng.integers(0, nn + 1, nn - params[2], dtype=np.uint8)
    return np.concatenate([data, t.rs_encode(params, data)])


def test_clean_codeword_decodes_to_zero():
    cw = codeword(CCSDS, np.random.default_rng(0))
    rc, out = t.rs_decode(CCSDS, cw)
    assert rc == 0
    np.testing.assert_array_equal(out, cw)


def test_sixteen_errors_are_corrected():
    rng = np.random.default_rng(5)
    for _ in range(30):
        cw = codeword(CCSDS, rng)
        rc, out = t.rs_decode(CCSDS, damage(cw, 16, rng))
        assert rc == 16
        np.testing.assert_array_equal(out, cw)


def test_seventeen_errors_fail_and_leave_the_codeword_as_it_came():
    rng = np.random.default_rng(6)
    for _ in range(30):
        bad = damage(codeword(CCSDS, rng), 17, rng)
        rc, out = t.rs_decode(CCSDS, bad)
        assert rc == -1
        np.testing.assert_array_equal(out, bad)


def test_errors_confined_to_parity_are_corrected():
    rng = np.random.default_rng(7)
    cw = codeword(CCSDS, rng)
    rc, out = t.rs_decode(CCSDS, damage(cw, 16, rng, positions=np.arange(223, 239)))
    assert rc == 16
    np.testing.assert_array_equal(out, cw)
    rc, out = t.rs_decode(CCSDS, damage(cw, 3, rng, positions=[0, 254, 128]))
    assert rc == 3
    np.testing.assert_array_equal(out, cw)


@pytest.mark.parametrize("params", [(8, 0x1D, 16, 0, 1), (4, 0x3, 6, 1, 2), (6, 0x3, 10, 3, 5),
                                    (8, 0x2B, 64, 7, 13), (3, 0x3, 4, 5, 3)])
def test_other_codes_correct_up_to_t(params):
    rng = np.random.default_rng(params[2] + params[4])
    nn = (1 << params[0]) - 1
    tt = params[2] // 2
    for n_err in range(1, tt + 1):
        cw = codeword(params, rng)
        bad = damage(cw, n_err, rng, symbol_max=nn)
        rc, out = t.rs_decode(params, bad)
        assert rc == n_err
        np.testing.assert_array_equal(out, cw)


def test_decode_agrees_with_reedsolo():
    rs = reedsolo_codec(*CCSDS)
    rng = np.random.default_rng(8)
    for n_err in (1, 5, 11, 16):
        cw = codeword(CCSDS, rng)
        bad = damage(cw, n_err, rng)
        msg, full, errata = rs.decode(bytearray(bad.tobytes()))
        rc, out = t.rs_decode(CCSDS, bad)
        assert rc == len(errata) == n_err
        assert out.tobytes() == bytes(full)


@pytest.mark.parametrize("params", [(4, 0x3, 4, 1, 1), (6, 0x3, 10, 3, 5), (3, 0x3, 4, 5, 3)])
def test_symbol_outside_the_field_is_not_reported_as_corrected(params):
    # With m < 8 an octet above 2^m - 1 is no symbol of the code: it has no
    # logarithm, so it can neither be located nor repaired.  The decoder must
    # refuse the word as it came instead of indexing its tables with the
    # zero sentinel and reporting a "correction" that leaves it in place.
    nn = (1 << params[0]) - 1
    rng = np.random.default_rng(params[0] * 31 + params[2])
    for _ in range(200):
        cw = codeword(params, rng)
        bad = cw.copy()
        bad[rng.integers(0, nn)] = rng.integers(nn + 1, 256)
        rc, out = t.rs_decode(params, bad)
        assert rc == -1
        np.testing.assert_array_equal(out, bad)


# Small codes, two and four roots, several first roots and root steps.
SMALL_CODES = [(3, 0x3, 2, 0, 1), (3, 0x3, 4, 1, 3), (3, 0x5, 2, 6, 2), (4, 0x3, 2, 0, 1), (4, 0x3, 4, 1, 2),
               (4, 0x9, 4, 7, 7), (5, 0x5, 2, 0, 1), (5, 0x5, 4, 1, 3), (5, 0x1B, 4, 30, 11)]


@pytest.mark.parametrize("params", SMALL_CODES)
def test_every_single_symbol_error_of_small_codes(params):
    # Every position and every non-zero value.  Among them the words whose
    # Berlekamp-Massey quotient wrapped past the antilog table's second copy:
    # (3, 0x3, 2, 0, 1) once "repaired" [0,0,0,0,1,0,0] into [0,0,0,0,1,0,1].
    nn = (1 << params[0]) - 1
    cw = codeword(params, np.random.default_rng(sum(params)))
    pos, val = np.divmod(np.arange(nn * nn), nn)
    words = np.tile(cw, (pos.size, 1))
    words[np.arange(pos.size), pos] ^= (val + 1).astype(np.uint8)
    rc, out = t.rs_decode_many(params, words)
    assert (rc == 1).all(), [(p, v + 1) for p, v in zip(pos[rc != 1], val[rc != 1])][:5]
    assert (out == cw).all()


@pytest.mark.parametrize("params", [p for p in SMALL_CODES if p[2] == 4 and p[0] <= 4])
def test_every_double_symbol_error_of_small_codes(params):
    nn = (1 << params[0]) - 1
    cw = codeword(params, np.random.default_rng(sum(params)))
    p1, p2 = np.triu_indices(nn, 1)
    v1, v2 = np.divmod(np.arange(nn * nn), nn)
    rows = np.repeat(np.arange(p1.size), nn * nn)
    words = np.tile(cw, (rows.size, 1))
    idx = np.arange(rows.size)
    words[idx, p1[rows]] ^= np.tile(v1 + 1, p1.size).astype(np.uint8)
    words[idx, p2[rows]] ^= np.tile(v2 + 1, p1.size).astype(np.uint8)
    rc, out = t.rs_decode_many(params, words)
    assert (rc == 2).all()
    assert (out == cw).all()


def test_ccsds_parameters_in_the_conventional_basis():
    bad = np.zeros(255, np.uint8)
    bad[106] = 62
    rc, out = t.rs_decode(CCSDS, bad)
    assert rc == 1 and not out.any()
