"""The frame library's cores on bare descriptions (through
zelkor._tessel_tests): sequence sources, the layout with its edge table and
overflow refusals, the assembler with its kernel lookup and refusals, the
DSSS burst emitter, the undo pass and the quick CRC test."""

import binascii

import numpy as np
import pytest

from _bit_models import crc16_bitwise
from zelkor import _tessel_tests as T

BARKER = [1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1]
U64 = 2**64


def lit(bits, **kw):
    return dict(lit=np.asarray(bits, np.uint8), **kw)


def gen(kind, n, **kw):
    return dict(kind=kind, len=n, **kw)


def derived(bits, by):
    return dict(derived_bits=bits, derived_by=by)


def stage(kind, first, n, depth=0, unit_bits=0, num=0, den=0):
    return (kind, first, n, depth, unit_bits, num, den)


def four(sync, payload, crc=True, preamble=None):
    """The four-field frame: [preamble | sync | payload | CRC-16 field]."""
    pre = {} if preamble is None else preamble
    return [pre, sync, payload, derived(16, 1)], [stage(0, 2, 2 if crc else 0)]


def with_conv(desc, num, den):
    """desc (fields, stages) with a convolutional stage of ratio num/den over its first four fields."""
    fields, stages = desc
    return fields, stages + [stage(3, 0, 4, num=num, den=den)]


def crc_bits(bits):
    c = crc16_bitwise(bits)
    return [(c >> (15 - k)) & 1 for k in range(16)]


PAYLOAD16 = [0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1]


# ---------------------------------------------------------------------------
# Sequence sources
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("field, expect", [
    (gen(3, 5), [1, 0, 1, 0, 1]),
    (lit([3, 2, 255, 0]), [1, 0, 1, 0]),
    (gen(1, 10, reg_bits=7, seed=1), None),  # checked against tessel.PN below
])
def test_seq_bits_sources(field, expect):
    n, out = T.frame_seq_bits(field, 16)
    if expect is None:
        from zelkor import tessel
        expect = tessel.PN(poly=0x41, seed=1, length=7).generate(10)
    assert n == len(expect)
    np.testing.assert_array_equal(out[:n], expect)
    assert (out[n:] == 0xEE).all()


def test_seq_bits_pn_and_gold_seed_zero_reads_as_one():
    from zelkor import tessel
    n, out = T.frame_seq_bits(gen(1, 20, reg_bits=7, lfsr=1), 20)
    np.testing.assert_array_equal(out, tessel.PN(poly=0x41, seed=1, length=7, lfsr="fibonacci").generate(20))
    n, out = T.frame_seq_bits(gen(2, 30, reg_bits=10, taps_a=934, taps_b=567), 30)
    np.testing.assert_array_equal(out, tessel.Gold(934, 1, 567, 1, 10).generate(30))


@pytest.mark.parametrize("field, cap", [
    (gen(3, 5), 4),                  # longer than the room
    (dict(kind=0, len=4), 8),        # a literal with no bits
    (gen(1, 8, reg_bits=0), 8),      # no register width
    (gen(2, 8, reg_bits=65), 8),
    (gen(7, 8), 8),                  # unknown kind
    (gen(3, 0), 8),                  # absent
])
def test_seq_bits_refusals(field, cap):
    n, out = T.frame_seq_bits(field, cap)
    assert n == 0 and (out == 0xEE).all()


# ---------------------------------------------------------------------------
# Layout
# ---------------------------------------------------------------------------

CADU_FIELDS = [lit(np.ones(32)), gen(3, 1784), derived(256, 1)]

LAYOUT_TABLE = [
    pytest.param(*four(lit(BARKER), lit(PAYLOAD16)), [0, 13, 16, 16], [0, 0, 13, 29], [(13, 32)], 45, 45,
                 id="barker-crc16"),
    pytest.param(*four(lit(BARKER), lit(PAYLOAD16), crc=False), [0, 13, 16, 0], [0, 0, 13, 29], [(0, 0)], 29, 29,
                 id="crc-none"),
    pytest.param(*four(lit(BARKER), {}), [0, 13, 0, 0], [0, 0, 13, 13], [(0, 0)], 13, 13, id="crc-empty-payload"),
    pytest.param(*four(lit(BARKER), gen(1, 1024, reg_bits=10)), [0, 13, 1024, 16], [0, 0, 13, 1037], [(13, 1040)],
                 1053, 1053, id="pn-1024"),
    pytest.param(*four(lit(BARKER), {}, crc=False, preamble=lit(np.ones(8), reps=3)), [24, 13, 0, 0],
                 [0, 24, 37, 37], [(0, 0)], 37, 37, id="preamble-8x3"),
    pytest.param(CADU_FIELDS, [stage(1, 1, 2, depth=1), stage(2, 1, 2, depth=2)], [32, 1784, 256], [0, 32, 1816],
                 [(32, 2040), (32, 2040)], 2072, 2072, id="rs-randomise"),
    pytest.param(*with_conv(four(lit(BARKER), lit(PAYLOAD16)), 2, 1), None, None, None, 45, 90,
                 id="conv-2/1"),
    pytest.param(*with_conv(four(lit(BARKER), lit(PAYLOAD16)), 3, 2), None, None, None, 45, 67,
                 id="conv-3/2"),
    pytest.param([{}, lit([1])], [stage(3, 0, 1, num=2, den=1), stage(3, 0, 2, num=2, den=1)], [0, 1], [0, 0],
                 [(0, 0), (0, 1)], 1, 2, id="empty-emitter-does-not-count"),
    pytest.param([], [], [], [], [], 0, 0, id="empty"),
]


@pytest.mark.parametrize("fields, stages, bits, offs, spans, total, emitted", LAYOUT_TABLE)
def test_layout_edge_table(fields, stages, bits, offs, spans, total, emitted):
    lo = T.frame_desc_layout(fields, stages)
    assert lo is not None
    assert (lo["total_bits"], lo["emitted_bits"]) == (total, emitted)
    if bits is not None:
        assert lo["field_bits"] == bits and lo["field_off"] == offs and lo["stages"] == spans


@pytest.mark.parametrize("fields, stages", [
    pytest.param([lit([1]), lit([1])], [stage(0, 1, 2)], id="cover-past-last-field"),
    pytest.param([lit([1]), lit([1])], [stage(0, 2**32 - 1, 2)], id="cover-wraps-u32"),
    pytest.param([lit([1]), derived(16, 1), lit([1])], [stage(0, 0, 3)], id="derived-not-last-covered"),
    pytest.param([lit([1]), derived(16, 2)], [stage(0, 0, 2)], id="derived-by-missing-stage"),
    pytest.param([lit([1]), dict(derived_bits=16)], [], id="derived-never-wired"),
    pytest.param([lit([1]), lit([1])], [stage(3, 1, 1, num=2, den=1)], id="emitter-not-whole-frame"),
    pytest.param([lit([1])], [stage(3, 0, 1, num=2, den=1), stage(3, 0, 1, num=2, den=1)], id="two-emitters"),
])
def test_layout_refusals(fields, stages):
    assert T.frame_desc_layout(fields, stages) is None


@pytest.mark.parametrize("fields, stages", [
    pytest.param([gen(3, U64 - 8), gen(3, 16)], [], id="sum-wraps"),
    pytest.param([gen(3, 2**63 + 4, reps=2)], [], id="reps-wraps"),
    pytest.param([gen(3, 2**63), gen(3, 2**63)], [], id="total-wraps-to-zero"),
    pytest.param([gen(3, 2**62)], [stage(3, 0, 1, num=8, den=1)], id="emitted-wraps"),
    pytest.param([gen(3, 2**63), gen(3, 2**63), derived(16, 1)], [stage(0, 0, 3)], id="derived-sum-wraps"),
])
def test_layout_overflow_is_refused(fields, stages):
    assert T.frame_desc_layout(fields, stages) is None
    e, out = T.frame_materialise(fields, stages, 1, 64)
    assert e == 0


def test_huge_dotted_field_does_not_overflow_the_heap(isolated):
    # The wrapped total would have sized an 8-octet buffer for 2**64 - 8 bits.
    r = isolated("""
        from zelkor import _tessel_tests as T
        f = [dict(kind=3, len=2**64 - 8), dict(kind=3, len=16)]
        assert T.frame_desc_layout(f, []) is None
        assert T.frame_materialise(f, [], 1, 8)[0] == 0
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


# ---------------------------------------------------------------------------
# Assembler
# ---------------------------------------------------------------------------

def test_barker_frame_bits_and_crc_against_crc_hqx():
    f, s = four(lit(BARKER), lit(PAYLOAD16))
    e, out = T.frame_materialise(f, s, 0, 45)
    assert e == 45
    c = binascii.crc_hqx(np.packbits(np.array(PAYLOAD16, np.uint8)).tobytes(), 0xFFFF)
    np.testing.assert_array_equal(out, BARKER + PAYLOAD16 + [(c >> (15 - k)) & 1 for k in range(16)])
    assert T.frame_materialise(f, s, 0, 44)[0] == 0
    e, out = T.frame_materialise(f, s, 0, 50, 0xEE)
    assert e == 45 and (out[45:] == 0xEE).all()


def conv_model(x):
    """Rate 1/2, K = 7: G1 = 1111001 (0o171), G2 = 1011011 (0o133) inverted,
    G1 first, from the all-zero register."""
    x = np.asarray(x, np.int64)
    g1 = np.convolve(x, [1, 1, 1, 1, 0, 0, 1])[:len(x)] % 2
    g2 = (np.convolve(x, [1, 0, 1, 1, 0, 1, 1])[:len(x)] % 2) ^ 1
    return np.stack([g1, g2], 1).ravel().astype(np.uint8)


def test_conv_stage_needs_the_coding_kernels_and_matches_convolve():
    f, s = four(lit(BARKER), lit(PAYLOAD16))
    s = s + [stage(3, 0, 4, num=2, den=1)]
    assert T.frame_materialise(f, s, 0, 90)[0] == 0
    _, plain = T.frame_materialise(*four(lit(BARKER), lit(PAYLOAD16)), 0, 45)
    e, out = T.frame_materialise(f, s, 1, 90)
    assert e == 90
    np.testing.assert_array_equal(out, conv_model(plain))
    np.testing.assert_array_equal(T.frame_materialise(f, s, 1, 90)[1], out)


def test_registry_entry_overrides_builtin_and_serves_caller_kinds():
    f, s = four(lit(BARKER), lit(PAYLOAD16))
    e, out = T.frame_materialise(f, s, 2, 45)  # the test table's kind 0 writes ones over the span
    assert e == 45 and (out[13:] == 1).all()
    user = [stage(0x1000, 1, 1)]
    assert T.frame_materialise(f, s + user, 0, 45)[0] == 0
    assert T.frame_materialise(f, s + user, 1, 45)[0] == 0
    e, out = T.frame_materialise(f, [stage(0, 2, 0)] + [stage(0x1000, 1, 1)], 2, 29)
    assert e == 29
    np.testing.assert_array_equal(out, np.r_[np.array(BARKER) ^ 1, PAYLOAD16])


@pytest.mark.parametrize("kind", [5, 0x1000, 0x0FFF])
def test_running_stage_without_kernel_is_refused_idle_one_ignored(kind):
    f, s = four(lit(BARKER), lit(PAYLOAD16))
    assert T.frame_materialise(f, s + [stage(kind, 1, 1)], 1, 45)[0] == 0
    assert T.frame_materialise(f, s + [stage(kind, 1, 0)], 1, 45)[0] == 45


@pytest.mark.parametrize("field, expect", [
    (lit([1, 1, 0], reps=4), [1, 1, 0] * 4),
    (gen(3, 5, reps=2), [1, 0, 1, 0, 1] * 2),
    (lit([0, 1], reps=1), [0, 1]),
    (lit([1, 0, 0, 1, 1], reps=7), [1, 0, 0, 1, 1] * 7),
])
def test_repetitions_are_verbatim(field, expect):
    e, out = T.frame_materialise([field], [], 0, len(expect))
    assert e == len(expect)
    np.testing.assert_array_equal(out, expect)


@pytest.mark.parametrize("fields, stages, registry", [
    pytest.param([lit(np.ones(32)), gen(3, 1784), derived(256, 1)], [stage(1, 1, 2, depth=2)], 1,
                 id="rs-depth-2-over-2040-bits"),
    pytest.param([dict(kind=0, len=8)], [], 0, id="literal-without-bits"),
    pytest.param([gen(1, 8, reg_bits=0)], [], 0, id="pn-without-register"),
    pytest.param([], [], 0, id="empty-frame"),
])
def test_materialise_refusals(fields, stages, registry):
    assert T.frame_materialise(fields, stages, registry, 4096)[0] == 0


def test_rs_stage_writes_parity_into_last_256_bits():
    f = [gen(3, 1784), derived(256, 1)]
    e, out = T.frame_materialise(f, [stage(1, 0, 2, depth=1)], 1, 2040)
    assert e == 2040
    np.testing.assert_array_equal(out[:1784], np.arange(1784) % 2 ^ 1)
    assert out[1784:].any()


@pytest.mark.parametrize("fields, covered", [
    pytest.param([lit(PAYLOAD16), derived(24, 1)], PAYLOAD16 + [0] * 24, id="crc-field-24-bits"),
    pytest.param([lit(PAYLOAD16), derived(8, 1)], PAYLOAD16 + [0] * 8, id="crc-field-8-bits"),
    pytest.param([lit(PAYLOAD16 + BARKER)], PAYLOAD16 + BARKER, id="crc-over-one-literal"),
    pytest.param([lit([1]), derived(16, 1)], [1] + [0] * 16, id="crc-of-one-bit"),
])
def test_crc_stage_writes_the_last_16_bits_of_its_span(fields, covered):
    """The CRC of the span's first n - 16 bits lands in its last 16 bits,
    whatever fields the span is made of; derived bits no kernel writes read 0
    even in a buffer that held something else."""
    n = len(covered)
    e, out = T.frame_materialise(fields, [stage(0, 0, len(fields))], 0, n + 4, 0xEE)
    assert e == n
    np.testing.assert_array_equal(out[:n], covered[:n - 16] + crc_bits(covered[:n - 16]))
    assert (out[n:] == 0xEE).all()
    assert T.frame_desc_crc_ok(fields, [stage(0, 0, len(fields))], out) == 1
    bad = out.copy()
    bad[0] ^= 1
    assert T.frame_desc_crc_ok(fields, [stage(0, 0, len(fields))], bad) == 0


def test_crc_span_of_sixteen_bits_is_refused_by_its_kernel():
    assert T.frame_materialise([lit(PAYLOAD16)], [stage(0, 0, 1)], 0, 16)[0] == 0
    assert T.frame_desc_crc_ok([lit(PAYLOAD16)], [stage(0, 0, 1)], np.zeros(16, np.uint8)) == -1


@pytest.mark.parametrize("fields", [
    pytest.param([gen(3, 1784 + 128), derived(128, 1)], id="parity-field-128-bits"),
    pytest.param([gen(3, 2040)], id="one-literal-of-2040-bits"),
])
def test_rs_stage_over_any_fields_of_2040_bits(fields):
    """An RS span of depth * 2040 bits is one block however it is split into
    fields: the same data give the frame of the usual data | parity form."""
    e, out = T.frame_materialise(fields, [stage(1, 0, len(fields), depth=1)], 1, 2040, 0xEE)
    assert e == 2040
    usual = T.frame_materialise([gen(3, 1784), derived(256, 1)], [stage(1, 0, 2, depth=1)], 1, 2040)[1]
    np.testing.assert_array_equal(out, usual)


def test_rs_parity_field_wider_than_the_parity_keeps_zeros_ahead_of_it():
    # 1528 data bits and a 512-bit field: the span is 2040 bits, the covered
    # data are the 1528 bits and 256 zeros of the field, the parity the last 256.
    e, out = T.frame_materialise([gen(3, 1528), derived(512, 1)], [stage(1, 0, 2, depth=1)], 1, 2040, 0xEE)
    assert e == 2040
    data = np.r_[np.arange(1528) % 2 ^ 1, np.zeros(256, np.uint8)]
    usual = T.frame_materialise([lit(data), derived(256, 1)], [stage(1, 0, 2, depth=1)], 1, 2040)[1]
    np.testing.assert_array_equal(out, usual)


def test_shrinking_emitter_and_stage_after_emitter_are_refused():
    f = [lit(BARKER)]
    shrink = [stage(3, 0, 1, num=1, den=2)]
    assert T.frame_desc_layout(f, shrink)["emitted_bits"] == 6
    assert T.frame_materialise(f, shrink, 1, 64)[0] == 0
    after = [stage(3, 0, 1, num=2, den=1), stage(2, 0, 1, depth=2)]
    assert T.frame_materialise(f, after, 1, 64)[0] == 0
    assert T.frame_materialise(f, after[:1], 1, 64)[0] == 26
    # An emit ratio on a kernel that does not emit; the rate-1/2 code without
    # its ratio writes 2 * T bits where the layout says T.
    assert T.frame_materialise(f, [stage(2, 0, 1, num=2, den=1)], 1, 64)[0] == 0
    assert T.frame_materialise(f, [stage(3, 0, 1)], 1, 64)[0] == 0


def test_emitter_without_ratio_writes_a_frame_long_stream():
    # A caller's emitter whose stream is as long as the frame: E = T, and the
    # stream lands over the frame at out[0].
    f = [lit(BARKER)]
    e, out = T.frame_materialise(f, [stage(0x1001, 0, 1)], 2, 13)
    assert e == 13
    np.testing.assert_array_equal(out, np.array(BARKER) ^ 1)
    # With a ratio it must write E = 2 * T bits; writing T is a refusal.
    assert T.frame_materialise(f, [stage(0x1001, 0, 1, num=2, den=1)], 2, 26)[0] == 0


# ---------------------------------------------------------------------------
# DSSS bursts
# ---------------------------------------------------------------------------

def test_emit_fourteen_chip_vector():
    c, out = T.frame_desc_emit([lit([1, 0])], [], [1, 0], 3, [0, 1, 1, 0], 14)
    assert c == 14
    np.testing.assert_array_equal(out, [1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0])
    assert T.frame_desc_emit([lit([1, 0])], [], [1, 0], 3, [0, 1, 1, 0], 13)[0] == 0


def burst_model(acq, reps, code, sync, payload, crc):
    frame = list(sync) + list(payload)
    if crc and len(payload):
        frame += crc_bits(payload)
    frame = np.array(frame, np.uint8)
    code = np.asarray(code, np.uint8) & 1
    return np.r_[np.tile(np.asarray(acq, np.uint8) & 1, reps), (frame[:, None] ^ code[None, :]).ravel()]


@pytest.mark.parametrize("acq, reps, code, sync, payload, crc", [
    ([1, 0, 1, 1], 3, [1, 1, 0], BARKER, PAYLOAD16, 1),
    ([3, 2], 5, [0, 1, 1, 0, 1], [1, 0], [1, 1, 1], 0),
    ([1], 1, [1] * 7, [], np.arange(40) % 3 == 0, 1),
    ([], 0, [0, 1], [1], [], 1),
    ([1, 0], 2, [], [], [], 1),
])
def test_burst_build_against_numpy(acq, reps, code, sync, payload, crc):
    payload = np.asarray(payload, np.uint8)
    expect = burst_model(acq, reps, code, sync, payload, crc)
    assert T.dsss_burst_len(len(acq), reps, len(code), len(sync), len(payload), crc) == len(expect)
    ret, chips = T.dsss_burst_build(acq, reps, code, sync, payload, crc)
    assert ret == len(expect)
    np.testing.assert_array_equal(chips, expect)


@pytest.mark.parametrize("args", [
    (4, 2**62, 1, 1, 0, 0),        # acq_len * acq_reps wraps to 0
    (3, 2**63, 1, 1, 0, 0),
    (1, 1, 2**63, 2, 0, 0),        # data_code_len * E wraps
    (2**63, 1, 2**63, 1, 0, 0),    # the sum wraps
    (1, 1, 0, 1, 0, 0),            # frame bits without a data code
    (0, 0, 1, 0, 0, 1),            # nothing at all
])
def test_burst_len_refusals(args):
    assert T.dsss_burst_len(*args) == 0


def test_burst_len_without_frame_bits_needs_no_data_code():
    assert T.dsss_burst_len(3, 4, 0, 0, 0, 1) == 12


def test_huge_acq_reps_does_not_overflow_the_heap(isolated):
    r = isolated("""
        from zelkor import _tessel_tests as T
        ret, chips = T.dsss_burst_build([1, 0, 1, 0], 2**62, [1], [1], [], 0)
        assert ret == 0 and len(chips) == 0
        c, out = T.frame_desc_emit([dict(lit=[1])], [], [1, 0, 1, 0], 2**62, [1], 1)
        assert c == 0
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


# ---------------------------------------------------------------------------
# Undo pass and the quick CRC test
# ---------------------------------------------------------------------------

def test_undo_reports_and_crc_ok():
    f, s = four(lit(BARKER), lit(PAYLOAD16))
    _, bits = T.frame_materialise(f, s, 0, 45)
    rc, back, checks, checked = T.frame_desc_undo(f, s, bits)
    assert (rc, checked, checks) == (1, 1, [(1, 1, 0, 0, 1)])
    np.testing.assert_array_equal(back, bits)
    assert T.frame_desc_crc_ok(f, s, bits) == 1
    for i in range(13, 45):
        bad = bits.copy()
        bad[i] ^= 1
        assert T.frame_desc_undo(f, s, bad)[0] == 0
        assert T.frame_desc_crc_ok(f, s, bad) == 0
    nocrc = four(lit(BARKER), lit(PAYLOAD16), crc=False)
    assert T.frame_desc_undo(*nocrc, bits[:29])[0] == -1
    assert T.frame_desc_crc_ok(*nocrc, bits[:29]) == -1


def test_undo_skips_stages_without_kernel_and_runs_in_reverse():
    f = [lit(np.ones(32)), gen(3, 1784), derived(256, 1)]
    s = [stage(1, 1, 2, depth=1), stage(2, 1, 2, depth=2), stage(5, 0, 1)]
    e, bits = T.frame_materialise(f, s[:2], 1, 2072)
    assert e == 2072
    rc, back, checks, checked = T.frame_desc_undo(f, s, bits)
    assert (rc, checked) == (1, 2) and checks[2] == (0, 0, 0, 0, 0)
    e, plain = T.frame_materialise(f, s[:1], 1, 2072)
    np.testing.assert_array_equal(back, plain)
