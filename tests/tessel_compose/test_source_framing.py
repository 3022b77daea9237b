"""Source framing: the frame a source's settings make, seen from Python.

A framed ``bits`` source with modulation "none", one sample per bit and no
noise plays its frame bits as samples 1 + 0j / 0j, so every field and stage
is checked against an independent model: the marker against
``tmcoding.asm_bits()``, the preamble as ``np.tile``, the CRC against
``binascii.crc_hqx``, Reed-Solomon parity against ``reedsolo`` in the
conventional basis, the randomisers as their published recurrences, the
interleaver as a reshape and transpose, the convolutional code as
``np.convolve``.  DSSS bursts are checked chip for chip, the validation
rules as a table (the rule that refuses, through the test surface), and the
overflow and size faults in fresh interpreters."""

import binascii

import numpy as np
import pytest

from _signals import rbits

from zelkor import _tessel_compose_tests as t
from zelkor import _tmcoding_tests as tm
from zelkor import tessel, tmcoding
from zelkor.tessel_compose import Synth

STAGE_USER = 0x1000


# --- independent models ------------------------------------------------------


def crc_bits(payload):
    """CRC-16/CCITT-FALSE of whole octets, MSB first, as 16 bits."""
    assert payload.size % 8 == 0
    c = binascii.crc_hqx(np.packbits(payload).tobytes(), 0xFFFF)
    return np.array([(c >> (15 - k)) & 1 for k in range(16)], np.uint8)


def rs_parity_bits(data, depth):
    """The I * 256 parity bits of RS(255,223) interleaved to depth I over
    `data` (I * 1784 bits), by reedsolo in the conventional basis."""
    reedsolo = pytest.importorskip("reedsolo")
    rs = reedsolo.RSCodec(nsym=32, nsize=255, fcr=112, prim=0x187, generator=0xAD, c_exp=8)
    octets = np.packbits(data)
    parity = np.zeros(32 * depth, np.uint8)
    for j in range(depth):
        cw = tm.to_conv(octets[j::depth])
        conv_par = np.frombuffer(bytes(rs.encode(bytearray(cw.tobytes()))[223:]), np.uint8)
        parity[j::depth] = tm.to_dual(conv_par)
    return np.unpackbits(parity)


def randomiser_sequence(depth, n):
    """The CCSDS pseudo-randomiser sequences by their recurrences: depth 2 the
    255-bit one (h = x^8 + x^7 + x^5 + x^3 + 1, all ones), else the 131071-bit
    one (h = x^17 + x^14 + 1, first 17 bits 0x38E3)."""
    if depth == 2:
        a = [1] * 8
        while len(a) < n:
            k = len(a) - 8
            a.append(a[k + 7] ^ a[k + 5] ^ a[k + 3] ^ a[k])
    else:
        a = [(0x38E3 >> (16 - k)) & 1 for k in range(17)]
        while len(a) < n:
            k = len(a) - 17
            a.append(a[k + 14] ^ a[k])
    return np.array(a[:n], np.uint8)


def interleave(bits, rows, unit):
    unit = max(unit, 1)
    return bits.reshape(rows, -1, unit).transpose(1, 0, 2).reshape(-1)


def conv_k7(bits):
    """Rate 1/2, K = 7: G1 = 1111001 then G2 = 1011011 inverted, from the
    all-zero register, no tail."""
    g1 = np.convolve(bits, [1, 1, 1, 1, 0, 0, 1])[:bits.size] % 2
    g2 = np.convolve(bits, [1, 0, 1, 1, 0, 1, 1])[:bits.size] % 2
    return np.stack([g1, 1 - g2], axis=1).reshape(-1).astype(np.uint8)


def model_frame(payload, asm=False, preamble=None, reps=1, sync=None, crc=False, rs=0, randomise=0,
                interleave_rows=0, unit=0, conv=False):
    head = []
    if asm:
        head.append(tmcoding.asm_bits())
    if preamble is not None:
        head.append(np.tile(preamble, reps))
    if sync is not None:
        head.append(sync)
    body = payload
    if crc:
        body = np.concatenate([body, crc_bits(payload)])
    if rs:
        body = np.concatenate([body, rs_parity_bits(body, rs)])
    if randomise:
        body = body ^ randomiser_sequence(randomise, body.size)
    if interleave_rows:
        body = interleave(body, interleave_rows, unit)
    frame = np.concatenate(head + [body]).astype(np.uint8)
    return conv_k7(frame) if conv else frame


def played(synth, n):
    """n samples of a bits source with modulation none as bits (exactly 0 or 1)."""
    x = synth.steps(n)
    assert np.all(x.imag == 0) and np.all((x.real == 0) | (x.real == 1))
    return x.real.astype(np.uint8)


def frame_source(**kw):
    return Synth(type="bits", modulation="none", sps=1, snr=100.0, fs=1.0, **kw)


def pattern(bits):
    return bits.tobytes()


# --- frame content -------------------------------------------------------------

ACQ = np.array([1, 0, 1], np.uint8)
SYNC = np.array([1, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0], np.uint8)

# (settings beyond the payload, model arguments, payload length)
FRAMES = [
    pytest.param(dict(attach_asm=1, crc="none"), dict(asm=True), 40, id="asm"),
    pytest.param(dict(attach_asm=1, crc="crc16"), dict(asm=True, crc=True), 64, id="asm+crc"),
    pytest.param(dict(acq_code=ACQ.tobytes(), acq_reps=3, sync=SYNC.tobytes()),
                 dict(preamble=ACQ, reps=3, sync=SYNC, crc=True), 48, id="preamble+sync+crc"),
    pytest.param(dict(rs_depth=1), dict(crc=True, rs=1), 1784 - 16, id="rs1+crc"),
    pytest.param(dict(rs_depth=2, crc="none", attach_asm=1), dict(asm=True, rs=2), 2 * 1784, id="cadu-rs2"),
    pytest.param(dict(randomise=2, attach_asm=1), dict(asm=True, crc=True, randomise=2), 1000, id="rand255"),
    pytest.param(dict(randomise=1, rs_depth=1, sync=SYNC.tobytes()),
                 dict(sync=SYNC, crc=True, rs=1, randomise=1), 1784 - 16, id="rs1+rand131071"),
    pytest.param(dict(convolutional=1, attach_asm=1, sync=SYNC.tobytes()),
                 dict(asm=True, sync=SYNC, crc=True, conv=True), 104, id="conv"),
    pytest.param(dict(convolutional=1, crc="none"), dict(conv=True), 24, id="conv-payload-only"),
    pytest.param(dict(attach_asm=1, acq_code=ACQ.tobytes(), acq_reps=2, sync=SYNC.tobytes(), rs_depth=2,
                      randomise=2, convolutional=1),
                 dict(asm=True, preamble=ACQ, reps=2, sync=SYNC, crc=True, rs=2, randomise=2, conv=True),
                 2 * 1784 - 16, id="everything"),
]


@pytest.mark.parametrize("settings, model, n_payload", FRAMES)
def test_frame_bits_match_the_model(settings, model, n_payload):
    payload = rbits(n_payload, n_payload)
    want = model_frame(payload, **model)
    s = frame_source(bits=pattern(payload), **settings)
    got = played(s, 2 * want.size)
    np.testing.assert_array_equal(got[:want.size], want)
    np.testing.assert_array_equal(got[want.size:], want)  # the frame repeats


def test_published_heads():
    # The marker, and the CCSDS 255-bit randomiser's published first octets
    # (FF 48 0E C0 9A 0D 70 BC) over an all-zero payload.
    s = frame_source(bits=bytes(64), attach_asm=1, randomise=2, crc="none")
    got = played(s, 96)
    assert int("".join(map(str, got[:32])), 2) == 0x1ACFFC1D
    assert np.packbits(got[32:]).tobytes().hex() == "ff480ec09a0d70bc"
    np.testing.assert_array_equal(randomiser_sequence(2, 64), got[32:])


@pytest.mark.parametrize("rows, unit", [(4, 0), (4, 1), (2, 8), (3, 8)])
def test_interleaver_as_reshape_and_transpose(rows, unit):
    # The interleaver is never set from Python; the record is poked.
    n_payload = 8 * rows * max(unit, 1) * 3 - 16
    payload = rbits(n_payload, rows)
    s = frame_source(bits=pattern(payload), attach_asm=1)
    t.poke(s, "interleave", rows)
    t.poke(s, "interleave_unit", unit)
    want = model_frame(payload, asm=True, crc=True, interleave_rows=rows, unit=unit)
    np.testing.assert_array_equal(played(s, want.size), want)


def test_frame_checks_as_the_frame_library_builds_it():
    # A CADU-like frame: the same bits check clean in a FrameDesc built the
    # same way, and a damaged octet is repaired.
    payload = rbits(2 * 1784, 9)
    s = frame_source(bits=pattern(payload), attach_asm=1, rs_depth=2, randomise=2, crc="none")
    rx = played(s, 32 + 2 * 2040)
    d = tessel.FrameDesc([], [], [])
    d.add_hex("asm", "1ACFFC1D")
    d.add_field(payload)
    d.name_field(1, "payload")
    d.add_derived("rs_parity", 2 * 256)
    d.add_stage_over(1, "payload", "rs_parity", depth=2)
    d.add_stage_over(2, "payload", "rs_parity", depth=2)
    d.build()
    np.testing.assert_array_equal(d.bits(), rx)
    rx[40] ^= 1
    c = d.check(rx)
    assert (c.passed, c.units, c.ok, c.corrected) == (1, 3, 3, 1)


def test_own_frame_description_replaces_the_settings():
    # A record's own description is used as it is; the simple settings only
    # validate (payload present, rs_depth 0 ...).
    s = frame_source(bits="1", attach_asm=1)
    a, b = rbits(24, 1), rbits(16, 2)
    t.attach_frame(s, [a, b, None])
    t.frame_stage(s, 0, 1, 2, 0, 0, 0, 0)  # CRC-16 over fields 1..2
    want = np.concatenate([a, b, crc_bits(b)])
    np.testing.assert_array_equal(played(s, want.size), want)


def test_generated_payloads_materialise():
    # A generated payload (scene JSON) through the instance build: dotted bits,
    # framed and unframed.
    s = frame_source(bits="1")
    t.seq_generated(s, "payload", 3, 10)
    x = t.source_build_synth(s, 1.0, 0, 0.0, 100.0, 0.0, 0, 0, 0, 20)
    np.testing.assert_array_equal(x.real, [1, 0] * 10)
    s.attach_asm = 1
    s.crc = "none"
    x = t.source_build_synth(s, 1.0, 0, 0.0, 100.0, 0.0, 0, 0, 0, 42)
    np.testing.assert_array_equal(x.real, np.concatenate([tmcoding.asm_bits(), [1, 0] * 5]))
    # Standing alone a bits source needs a literal payload.
    with pytest.raises(RuntimeError):
        s.steps(1)


@pytest.mark.parametrize("kind", ["pn", "bpsk", "qpsk"])
def test_framed_psk_sources_build_their_frame_but_keep_their_data(kind):
    kw = dict(type=kind, sps=2, seed=11, pn_length=9, bits="0110" * 4)
    plain = Synth(**kw).steps(64)
    np.testing.assert_array_equal(Synth(attach_asm=1, convolutional=1, **kw).steps(64), plain)
    # The frame is still built: a description that lays out but has no
    # kernel for its running stage fails the build.
    s = Synth(attach_asm=1, **kw)
    t.attach_frame(s, [rbits(8, 3)])
    t.frame_stage(s, STAGE_USER, 0, 1, 0, 2, 1, 0)
    assert t.source_validate_frame(s) == 0
    with pytest.raises(RuntimeError, match="tessel_source_to_synth returned NULL"):
        s.steps(4)


# --- DSSS bursts ----------------------------------------------------------------


def chips_as_samples(chips):
    return 1.0 - 2.0 * chips.astype(np.float64)


def burst_model(acq, reps, data_code, frame):
    spread = (frame[:, None] ^ data_code[None, :]).reshape(-1)
    return np.concatenate([np.tile(acq, reps), spread]).astype(np.uint8)


def test_burst_of_114_chips():
    # 7-chip acquisition code twice, a 5-chip data code over a 20-bit frame
    # (12-bit sync, 8-bit payload, no CRC): 14 + 100 chips.
    acq, dc = rbits(7, 1), np.array([1, 1, 0, 1, 0], np.uint8)
    sync, payload = rbits(12, 2), rbits(8, 3)
    s = Synth("dsss", acq_code=acq.tobytes(), acq_reps=2, data_code=dc.tobytes(), sync=sync.tobytes(),
              bits=payload.tobytes(), crc="none", sps=1, fs=1.0)
    assert t.source_dsss_burst_len(s) == 114
    want = burst_model(acq, 2, dc, np.concatenate([sync, payload]))
    x = s.steps(2 * 114)
    np.testing.assert_allclose(x.real, np.tile(chips_as_samples(want), 2))
    assert np.abs(x.imag).max() < 1e-6


@pytest.mark.parametrize("settings, frame", [
    (dict(crc="crc16"), lambda p, sy: np.concatenate([sy, p, crc_bits(p)])),
    (dict(attach_asm=1, crc="none"), lambda p, sy: np.concatenate([tmcoding.asm_bits(), sy, p])),
    (dict(convolutional=1), lambda p, sy: conv_k7(np.concatenate([sy, p, crc_bits(p)]))),
], ids=["crc", "asm", "conv"])
def test_framed_burst_spreads_the_whole_frame(settings, frame):
    # The acquisition code is never part of the frame: it goes out
    # unmodulated, ahead of the coded frame.
    acq, dc, sync, payload = rbits(9, 4), rbits(6, 5), rbits(4, 6), rbits(16, 7)
    s = Synth("dsss", acq_code=acq.tobytes(), acq_reps=3, data_code=dc.tobytes(), sync=sync.tobytes(),
              bits=payload.tobytes(), sps=2, fs=1.0, **settings)
    want = burst_model(acq, 3, dc, frame(payload, sync))
    assert t.source_dsss_burst_len(s) == want.size
    x = s.steps(2 * want.size)
    np.testing.assert_allclose(x.real, np.repeat(chips_as_samples(want), 2))


def test_burst_len_of_other_sources_is_zero():
    assert t.source_dsss_burst_len(Synth("bpsk", bits="1", attach_asm=1)) == 0
    assert t.source_dsss_burst_len(Synth("dsss", data_code="10", bits="1", symbol_rate=1e3)) == 0
    assert t.source_dsss_burst_len(Synth("dsss", data_code="10", bits="1", acq_code="1", acq_reps=-1)) == 0
    # Only the acquisition code: a burst of acq_len x acq_reps chips, no data code needed.
    assert t.source_dsss_burst_len(Synth("dsss", acq_code="101", acq_reps=4)) == 12


# --- validation ----------------------------------------------------------------


def poked(s, **fields):
    for k, v in fields.items():
        t.poke(s, k, v)
    return s


def rs_payload(depth, crc, delta=0):
    return "1" * (1784 * depth - (16 if crc else 0) + delta)


def shrinking(s):
    t.attach_frame(s, [rbits(8, 1)])
    t.frame_stage(s, STAGE_USER, 0, 1, 0, 1, 2, 0)
    return s


VALIDATION = [
    # (source, the rule that refuses it; 0 accepted)
    (lambda: None, 0),
    (lambda: Synth("bpsk"), 0),
    (lambda: Synth("bpsk", crc="crc16"), 0),             # crc alone does not frame
    (lambda: Synth("bpsk", acq_code="11", acq_reps=0), 0),  # neither does acq_code without reps
    (lambda: Synth("tone", attach_asm=1), 1),
    (lambda: Synth("noise", sync="1"), 1),
    (lambda: Synth("chirp", randomise=1), 1),
    (lambda: Synth("symbols", symbols=[1], convolutional=1), 1),
    (lambda: Synth("bpsk", sync="1"), 2),
    (lambda: Synth("bits", attach_asm=1), 2),
    (lambda: Synth("qpsk", acq_code="1"), 2),
    (lambda: Synth("dsss", bits="1", sync="1"), 3),
    (lambda: Synth("dsss", sync="11", acq_code="1"), 3),
    (lambda: Synth("dsss", acq_code="1", acq_reps=2), 0),
    (lambda: Synth("dsss", bits="1", attach_asm=1, rs_depth=7, symbol_rate=1e3), 0),  # continuous
    (lambda: Synth("bpsk", bits="1", rs_depth=6), 4),
    (lambda: Synth("bpsk", bits="1", rs_depth=9), 4),
    (lambda: Synth("bpsk", bits="1", rs_depth=-1), 4),
    (lambda: Synth("bits", bits=rs_payload(3, True), rs_depth=3), 0),
    (lambda: Synth("bits", bits=rs_payload(3, True, 1), rs_depth=3), 5),
    (lambda: Synth("bits", bits=rs_payload(3, True, -1), rs_depth=3), 5),
    (lambda: Synth("bits", bits=rs_payload(8, False), rs_depth=8, crc="none"), 0),
    (lambda: Synth("bits", bits=rs_payload(8, True), rs_depth=8, crc="none"), 5),
    (lambda: poked(Synth("bits", bits="1" * 12, attach_asm=1), interleave=4), 0),   # 28 bits, unit 0 reads 1
    (lambda: poked(Synth("bits", bits="1" * 12, attach_asm=1), interleave=4, interleave_unit=8), 6),
    (lambda: poked(Synth("bits", bits="1" * 16, attach_asm=1), interleave=4, interleave_unit=8), 0),
    (lambda: poked(Synth("bits", bits=rs_payload(1, True), rs_depth=1), interleave=5, interleave_unit=8), 0),
    (lambda: poked(Synth("dsss", acq_code="1", crc="none"), interleave=2), 6),    # an empty group
    (lambda: poked(Synth("bits", bits="1" * 15, attach_asm=1), interleave=65536, interleave_unit=65536), 6),
    (lambda: Synth("bits", bits="11", acq_code="1", acq_reps=-1), 7),
    (lambda: Synth("bits", bits="1", acq_code="1" * 5, acq_reps=2**62), 7),  # 5 * 2^62 bits
    (lambda: Synth("bits", bits="1", acq_code="1" * 3, acq_reps=2**62), 0),  # lays out; too big to build
    (lambda: shrinking(Synth("bits", bits="1", attach_asm=1)), 7),
    # the first failing rule wins
    (lambda: Synth("tone", bits="1", rs_depth=6), 1),
    (lambda: Synth("bpsk", sync="1", rs_depth=6), 2),
    (lambda: poked(Synth("bits", bits="1", rs_depth=6), interleave=3), 4),
    (lambda: poked(Synth("bits", bits="1", rs_depth=1), interleave=3), 5),
    (lambda: poked(Synth("bits", bits="1", acq_code="1", acq_reps=-1), interleave=3), 6),
]


@pytest.mark.parametrize("make, rule", VALIDATION)
def test_validation_rules(make, rule):
    s = make()
    assert t.source_frame_refusal(s) == rule
    assert t.source_validate_frame(s) == (0 if rule == 0 else -1)
    if s is not None and rule != 0:
        with pytest.raises(RuntimeError, match="tessel_source_to_synth returned NULL"):
            s.steps(1)


def test_interleave_product_in_64_bits(isolated):
    # 65536 x 65536 wraps to a block of 0 in 32 bits: the remainder would
    # divide by zero.
    r = isolated("""
        from zelkor import _tessel_compose_tests as t
        from zelkor.tessel_compose import Synth
        s = Synth("bits", bits="1" * 15, attach_asm=1)
        t.poke(s, "interleave", 65536)
        t.poke(s, "interleave_unit", 65536)
        print(t.source_frame_refusal(s))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "6"


# --- frame_desc_add_seq_field ----------------------------------------------------


def test_seq_fields_names_limits_and_sharing():
    idx, names, shared, total, bad = t.seq_fields(["asm", "sync", "sync", "x" * 20, None, "", None], 0)
    assert idx == [0, 1, -1, 2, 3, 4, 5]
    assert names == ["asm", "sync", "x" * 15, "", "", ""]
    assert shared and total == 6 * 3 and bad
    # The stored 15 characters are what later names meet.
    idx, names, *_ = t.seq_fields(["y" * 15, "y" * 15 + "z", "y" * 16], 0)
    assert idx == [0, 1, 2] and names == ["y" * 15] * 3
    idx, names, *_ = t.seq_fields(["y" * 15, "y" * 15], 0)
    assert idx == [0, -1]
    # 16 fields, not 17; repetitions multiply the literal.
    idx, names, shared, total, _ = t.seq_fields([f"f{i}" for i in range(17)], 4)
    assert idx == list(range(16)) + [-1] and shared and total == 16 * 3 * 4


# --- sizes from outside ----------------------------------------------------------


def test_huge_generated_sequences_are_refused(isolated):
    # A generated payload, acquisition or data code of 10^15 bits (a scene
    # JSON's generator object) must refuse the build, never abort or be
    # killed for memory.
    r = isolated("""
        from zelkor import _tessel_compose_tests as t
        from zelkor.tessel_compose import Synth
        N = 10**15
        cases = []
        s = Synth("bits", bits="1")
        t.seq_generated(s, "payload", 3, N); cases.append(s)                 # unframed pattern
        s = Synth("bits", bits="1", attach_asm=1, crc="none")
        t.seq_generated(s, "payload", 3, N); cases.append(s)                 # framed
        s = Synth("dsss", data_code="1", symbol_rate=1e3, sps=1)
        t.seq_generated(s, "data_code", 3, N); cases.append(s)               # continuous code
        s = Synth("dsss", bits="1", data_code="10", acq_code="1")
        t.seq_generated(s, "acq_code", 3, N); cases.append(s)                # burst preamble
        s = Synth("dsss", bits="1", data_code="10")
        t.seq_generated(s, "data_code", 3, N); cases.append(s)               # burst chips
        s = Synth("bits", bits="1", acq_code="1", acq_reps=2**48, crc="none")
        cases.append(s)                                                      # a frame of 2^48 bits
        for s in cases:
            try:
                t.source_build_synth(s, 1e6, 100, 0.0, 100.0, 0.0, 0, 0, 0, 4)
                print("built")
            except RuntimeError:
                print("refused")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["refused"] * 6
