"""Telemetry context (the zelkor.telemetry stand-in) and the probe writer.

The context's memory is read through ctypes at the byte offsets the two
modules share, so the layout is checked independently of the C structs.
Emission is reached through zelkor._common_tests.
"""

import collections
import ctypes
import gc
import struct
import threading

import numpy as np
import pytest

from zelkor import _common_tests as ct
from zelkor.telemetry import Context
from _alloc_counter import counts_allocations, run_counted

CAPSULE = "zelkor.telemetry.zk_tlm"
ACQ_WORDS = ["stat", "gate", "noise", "peak", "row", "col", "n_peaks", "n_held", "conc", "hit"]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def base(ctx):
    return _get_pointer(ctx._capsule, CAPSULE.encode())


def u64(addr):
    return ctypes.c_uint64.from_address(addr).value


def u32(addr):
    return ctypes.c_uint32.from_address(addr).value


def put_u64(addr, v):
    ctypes.c_uint64.from_address(addr).value = v


def put_u32(addr, v):
    ctypes.c_uint32.from_address(addr).value = v


def raw_probe(ctx, i):
    """(name bytes, decim, phase, emitted) read from table entry i."""
    p = base(ctx) + 24 + 48 * i
    return ctypes.string_at(p, 32).split(b"\0")[0], u32(p + 32), u32(p + 36), u64(p + 40)


def ring(ctx):
    return u64(base(ctx))


def names(ctx):
    return [p[0] for p in ctx.probes()]


def emit_all(ctx, index, values):
    for v in values:
        ct.tlm_emit(ctx, index, v)


# --- layout ---------------------------------------------------------------


def test_context_layout_at_fixed_offsets():
    ctx = Context(8)
    b = base(ctx)
    ctx.stamp = 0x1122334455667788
    assert u64(b + 8) == 0x1122334455667788
    assert ctx.register_probe("acq.stat", 3) == 0
    assert ctx.register_probe("x", 1) == 1
    assert u32(b + 16) == 2 and u32(b + 20) == 0            # count, then the 4-byte hole
    assert raw_probe(ctx, 0) == (b"acq.stat", 3, 2, 0)
    assert raw_probe(ctx, 1) == (b"x", 1, 0, 0)
    assert ctypes.string_at(b + 24, 32) == b"acq.stat".ljust(32, b"\0")

    r = ring(ctx)
    records = u64(r)
    assert records != 0 and u64(r + 8) == 7 and u64(r + 16) == 8   # records, mask, capacity
    emit_all(ctx, 1, [1.5, -2.0, 3.25])
    ctx.stamp = 9
    ct.tlm_emit(ctx, 0, 4.0)
    assert (u64(r + 64), u64(r + 128), u64(r + 192)) == (4, 0, 0)  # write, read, dropped
    raw = [struct.unpack("<QfHH", ctypes.string_at(records + 16 * i, 16)) for i in range(4)]
    stamp = 0x1122334455667788
    assert raw == [(stamp, 1.5, 1, 0), (stamp, -2.0, 1, 0), (stamp, 3.25, 1, 0), (9, 4.0, 0, 0)]
    assert raw_probe(ctx, 0)[1:] == (3, 0, 1) and raw_probe(ctx, 1)[1:] == (1, 0, 3)

    got = ctx.records()
    assert [tuple(x) for x in got.tolist()] == [(s, v, p) for s, v, p, _ in raw]
    assert u64(r + 128) == 4                                  # the read index moved

    for _ in range(9):
        ct.tlm_emit(ctx, 1, 0.0)
    assert (u64(r + 64), u64(r + 192), ctx.dropped) == (12, 1, 1)


def test_record_dtype():
    dt = Context(16).records().dtype
    assert dt.names == ("stamp", "value", "probe") and dt.itemsize == 16
    assert [dt.fields[n][1] for n in dt.names] == [0, 8, 12]
    assert [dt.fields[n][0] for n in dt.names] == [np.dtype("<u8"), np.dtype("<f4"), np.dtype("<u2")]


def test_capacity_zero_ring_takes_nothing():
    ctx = Context(0)
    r = ring(ctx)
    assert (u64(r), u64(r + 8), u64(r + 16)) == (0, 0, 0)
    ctx.register_probe("p")
    emit_all(ctx, 0, [1.0, 2.0, 3.0])
    assert ctx.records().size == 0 and ctx.dropped == 3
    assert ctx.probes() == [("p", 1, 0, 0)]                   # nothing written, nothing emitted


# --- the Context type -----------------------------------------------------


@pytest.mark.parametrize("capacity, exc", [
    (3, ValueError), (12, ValueError), (2**63 + 1, ValueError),
    (-1, OverflowError), (2**64, OverflowError),
    (2**62, MemoryError), (2**60, MemoryError),
    (2.0, TypeError), ("8", TypeError),
])
def test_context_capacity_is_checked(capacity, exc):
    with pytest.raises(exc):
        Context(capacity)


def test_context_stamp_and_capsule():
    ctx = Context(capacity=4)
    assert ctx.stamp == 0 and ctx.dropped == 0 and ctx.probes() == []
    ctx.stamp = 2**64 - 1
    assert ctx.stamp == 2**64 - 1
    for bad, exc in [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)]:
        with pytest.raises(exc):
            ctx.stamp = bad
    with pytest.raises(TypeError):
        del ctx.stamp
    with pytest.raises(AttributeError):
        ctx.dropped = 0
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    assert get_name(ctx._capsule) == CAPSULE.encode()
    assert ctx._capsule is ctx._capsule
    with pytest.raises(AttributeError):
        ctx._capsule = None


def test_capsule_keeps_the_context_alive():
    ctx = Context(4)
    ctx.register_probe("p")
    cap = ctx._capsule
    addr = base(ctx)
    del ctx
    gc.collect()
    ct.tlm_emit(cap, 0, 7.0)                                  # the capsule is accepted as the context
    assert u32(addr + 16) == 1 and u64(u64(addr) + 64) == 1
    assert struct.unpack("<QfHH", ctypes.string_at(u64(u64(addr)), 16)) == (0, 7.0, 0, 0)


def test_context_lookup_errors():
    class NoCapsule:
        pass

    class Wrong:
        _capsule = ct  # not a capsule

    with pytest.raises(AttributeError):
        ct.tlm_emit(NoCapsule(), 0, 1.0)
    with pytest.raises(ValueError):
        ct.tlm_emit(Wrong(), 0, 1.0)


def test_capsule_of_another_name_is_refused():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    other = new(base(Context(4)), b"other.name", None)
    with pytest.raises(ValueError):
        ct.tlm_emit(other, 0, 1.0)


# --- registration ---------------------------------------------------------


def test_register_appends_and_rearms():
    ctx = Context(16)
    assert [ctx.register_probe(n, d) for n, d in [("a", 1), ("b", 4), ("A", 2)]] == [0, 1, 2]
    assert ctx.probes() == [("a", 1, 0, 0), ("b", 4, 3, 0), ("A", 2, 1, 0)]   # case-sensitive
    emit_all(ctx, 1, [1.0] * 6)                               # events 1 and 5 emit
    assert ctx.probes()[1] == ("b", 4, 1, 2)
    assert ctx.register_probe("b", 3) == 1                    # re-armed in place
    assert ctx.probes()[1] == ("b", 3, 2, 2)                  # emitted kept, phase = decim - 1
    ct.tlm_emit(ctx, 1, 5.0)                                  # so the next event emits
    assert ctx.probes()[1] == ("b", 3, 0, 3)
    assert len(ctx.probes()) == 3


@pytest.mark.parametrize("name, decim", [
    ("x" * 32, 1),                  # 32 characters
    ("é" * 16, 1),                  # 32 bytes in UTF-8
    ("ok", 0),
    ("ok", 2**32),                  # taken modulo 2**32: 0
])
def test_register_refusals(name, decim):
    ctx = Context(4)
    with pytest.raises(ValueError, match=r"^register_probe failed \(rc=-4\)$"):
        ctx.register_probe(name, decim)
    assert ctx.probes() == []


def test_register_longest_name():
    ctx = Context(4)
    assert ctx.register_probe("y" * 31) == 0
    assert raw_probe(ctx, 0)[0] == b"y" * 31


def test_full_table_refuses_new_names_only():
    ctx = Context(4)
    for i in range(64):
        assert ctx.register_probe(f"p{i}") == i
    with pytest.raises(ValueError, match=r"rc=-4"):
        ctx.register_probe("p64")
    assert ctx.register_probe("p63", 5) == 63                 # an existing name is still re-armed
    assert len(ctx.probes()) == 64 and ctx.probes()[63] == ("p63", 5, 4, 0)


@pytest.mark.parametrize("decim, stored", [(2**31, 2**31), (-1, 2**32 - 1), (2**32 + 3, 3)])
def test_register_decim_is_unsigned_32_bit(decim, stored):
    ctx = Context(8)
    ctx.register_probe("p", decim)
    assert ctx.probes()[0][1:3] == (stored, stored - 1)
    emit_all(ctx, 0, [1.0, 2.0, 3.0, 4.0])
    want = [1.0, 4.0] if stored == 3 else [1.0]               # the first event emits
    assert ctx.records()["value"].tolist() == want


def test_probe_count_above_the_table_is_read_as_64():
    ctx = Context(4)
    ctx.register_probe("first")
    put_u32(base(ctx) + 16, 1000)                             # a faulty peer's count
    assert len(ctx.probes()) == 64
    assert ctx.register_probe("first", 2) == 0
    with pytest.raises(ValueError, match=r"rc=-4"):
        ctx.register_probe("new")
    assert u32(base(ctx) + 16) == 1000


# --- emission -------------------------------------------------------------


@pytest.mark.parametrize("decim", [1, 2, 3, 5, 16])
def test_emit_decimation(decim):
    ctx = Context(64)
    ctx.register_probe("p", decim)
    values = np.arange(1, 41, dtype=np.float32)
    for k, v in enumerate(values):
        ctx.stamp = 1000 + k
        ct.tlm_emit(ctx, 0, float(v))
    got = ctx.records()
    events = np.arange(40)
    want = events[events % decim == 0]                        # events 1, 1 + decim, ...
    np.testing.assert_array_equal(got["value"], values[want])
    np.testing.assert_array_equal(got["stamp"], 1000 + want)
    assert (got["probe"] == 0).all()
    _, d, phase, emitted = ctx.probes()[0]
    assert (d, phase, emitted) == (decim, (40 - 1) % decim, want.size)


@pytest.mark.parametrize("index", [64, 65, 1000, 2**32 - 1])
def test_emit_skips_index_above_63(index):
    ctx = Context(8)
    for i in range(64):
        ctx.register_probe(f"p{i}")
    before = ctypes.string_at(base(ctx), 3096), ctypes.string_at(ring(ctx), 256)
    ct.tlm_emit(ctx, index, 1.0)
    assert (ctypes.string_at(base(ctx), 3096), ctypes.string_at(ring(ctx), 256)) == before


def test_full_ring_counts_dropped_and_keeps_order():
    """Random emissions and reads against a bounded-queue model: order across
    the wrap, drops only while full, every index consistent."""
    rng = np.random.default_rng(5)
    cap = 8
    ctx = Context(cap)
    for i in range(3):
        ctx.register_probe(f"p{i}")
    model, dropped, emitted = collections.deque(), 0, [0, 0, 0]
    for step in range(600):
        if rng.random() < 0.15:
            got = ctx.records()
            assert [tuple(x) for x in got.tolist()] == list(model)
            model.clear()
            continue
        ctx.stamp = step
        p, v = int(rng.integers(3)), float(np.float32(rng.standard_normal()))
        ct.tlm_emit(ctx, p, v)
        if len(model) == cap:
            dropped += 1
        else:
            model.append((step, v, p))
            emitted[p] += 1
        assert ctx.dropped == dropped
    assert dropped > 0
    assert [e for *_, e in ctx.probes()] == emitted
    r = ring(ctx)
    assert u64(r + 64) == sum(emitted) and u64(r + 64) - u64(r + 128) == len(model)


def test_faulty_ring_mask_cannot_write_out_of_range():
    ctx = Context(4)
    ctx.register_probe("p")
    r = ring(ctx)
    put_u64(r + 8, 2**64 - 1)                                 # mask wider than the storage
    put_u64(r + 64, 100)
    put_u64(r + 128, 100)
    ct.tlm_emit(ctx, 0, 1.0)
    assert u64(r + 64) == 100 and ctx.dropped == 1


# --- engine-side registration of a probe list -----------------------------


def cut_name_ids(prefix, words):
    """Model: names "<prefix>.<word>" cut to 31 bytes; equal cut names are one probe."""
    first = {}
    for w in words:
        first.setdefault((prefix + "." + w).encode()[:31], len(first))
    return [first[(prefix + "." + w).encode()[:31]] for w in words], list(first)


@pytest.mark.parametrize("plen", [3, 20, 26, 27, 28, 29, 30, 40])
def test_register_probes_cuts_names_to_31(plen):
    prefix = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEF"[:plen]
    ctx = Context(64)
    rc, ids = ct.tlm_register_probes(ctx, prefix, ACQ_WORDS, 1, [99] * 10)
    want_ids, want_names = cut_name_ids(prefix, ACQ_WORDS)
    assert rc == 0 and ids == want_ids
    assert [n.encode() for n in names(ctx)] == want_names


def test_register_probes_coinciding_cut_names_share_one_probe():
    """A prefix of 30 characters cuts all ten names to "<prefix>.": one probe,
    re-armed by each word, emitting under one index."""
    prefix = "p" * 30
    ctx = Context(64)
    rc, ids = ct.tlm_register_probes(ctx, prefix, ACQ_WORDS, 3, [99] * 10)
    assert rc == 0 and ids == [0] * 10
    assert ctx.probes() == [(prefix + ".", 3, 2, 0)]


def test_register_probes_acq_names_and_reattach():
    ctx = Context(64)
    rc, ids = ct.tlm_register_probes(ctx, "acq", ACQ_WORDS, 1, [0] * 10)
    assert rc == 0 and ids == list(range(10))
    assert names(ctx) == ["acq." + w for w in ACQ_WORDS]
    for i in ids:
        ct.tlm_emit(ctx, i, float(i))
    rc, ids2 = ct.tlm_register_probes(ctx, "acq", ACQ_WORDS, 3, [0] * 10)
    assert rc == 0 and ids2 == ids and len(ctx.probes()) == 10   # re-armed, not added
    assert all(p[1:] == (3, 2, 1) for p in ctx.probes())


def test_register_probes_partial_failure_keeps_old_ids():
    ctx = Context(64)
    for i in range(60):
        ctx.register_probe(f"other{i}")
    old = [7, 7, 7, 7, 7, 7, 7, 7, 7, 7]
    rc, ids = ct.tlm_register_probes(ctx, "acq", ACQ_WORDS, 1, old)
    assert rc == -4 and ids == old
    assert names(ctx)[60:] == ["acq.stat", "acq.gate", "acq.noise", "acq.peak"]   # they stay


def test_register_probes_decim_zero_refused_at_first_probe():
    ctx = Context(64)
    rc, ids = ct.tlm_register_probes(ctx, "acq", ACQ_WORDS, 0, [5] * 10)
    assert rc == -4 and ids == [5] * 10 and ctx.probes() == []


def test_register_probes_cut_inside_a_character():
    prefix = "a" * 29 + "é"                                     # é is 2 bytes: the cut splits it
    ctx = Context(8)
    rc, ids = ct.tlm_register_probes(ctx, prefix, ["x"], 1, [0])
    assert rc == 0 and ids == [0]
    name = ctx.probes()[0][0]
    assert name.encode("utf-8", "surrogateescape") == (prefix + ".x").encode()[:31]


# --- producer and consumer on two threads ---------------------------------


def test_concurrent_producer_and_consumer():
    """The producer emits without the interpreter lock while this thread
    takes records: every record arrives whole, in order, exactly once, and
    what did not arrive was counted as dropped."""
    n = 300_000
    ctx = Context(64)
    ctx.register_probe("p")
    ctx.stamp = 42
    values = np.arange(n, dtype=np.float32)
    producer = threading.Thread(target=ct.tlm_emit_many, args=(ctx, np.zeros(n, np.uint32), values))
    parts = []
    producer.start()
    while producer.is_alive():
        parts.append(ctx.records())
    producer.join()
    parts.append(ctx.records())
    got = np.concatenate(parts)
    assert (got["stamp"] == 42).all() and (got["probe"] == 0).all()
    assert (np.diff(got["value"]) > 0).all()
    assert got.size + ctx.dropped == n and ctx.probes()[0][3] == got.size


@counts_allocations
def test_emission_allocates_nothing(isolated):
    r = run_counted(isolated, """
        import numpy as np
        from zelkor import _common_tests as ct
        from zelkor.telemetry import Context
        print(count(lambda: np.empty(1 << 20)))
        ctx = Context(1024)
        for w in ["stat", "gate", "noise", "peak", "row", "col", "n_peaks", "n_held", "conc", "hit"]:
            ctx.register_probe("acq." + w, 3)
        idx = np.tile(np.arange(10, dtype=np.uint32), 1000)
        val = np.arange(idx.size, dtype=np.float32)
        ct.tlm_emit_many(ctx, idx[:10], val[:10])
        print(count(lambda: ct.tlm_emit_many(ctx, idx, val)), ctx.dropped)
    """)
    assert r.returncode == 0, r.stderr
    control, line = r.stdout.splitlines()
    allocs, dropped = line.split()
    assert int(control) > 0
    assert int(allocs) == 0 and int(dropped) > 0
