"""Acquisition.set_telemetry through the zelkor.telemetry stand-in: ten
records per decided dwell in table order with the dwell's values,
decimation, re-arming, name cutting, refusals that keep the old attachment,
a full ring, detaching, and the strong reference the binding holds on the
context while attached."""

import gc
import sys

import numpy as np
import pytest

from zelkor.acquire import Acquisition
from zelkor.telemetry import Context

from _acq_models import code_signal, mseq, noise
from _signals import quiet

C127 = mseq(7)
WORDS = ["stat", "gate", "noise", "peak", "row", "col", "n_peaks", "n_held", "conc", "hit"]


def coherent():
    return Acquisition(C127, spc=2, chip_rate=127e3, cn0_dbhz=60.0)


def noncoherent():
    return quiet(Acquisition, C127, spc=2, chip_rate=127e3, cn0_dbhz=45.0, doppler_uncertainty=2500.0)


def dwell(a, seed, tau=41, sigma=0.5):
    n = a.code_bins * a.n_noncoh
    return code_signal(C127, 2, a.fs, n, tau=tau, sigma=sigma, seed=seed)


def test_ten_records_per_dwell_with_the_dwells_values():
    a = coherent()
    ctx = Context(1024)
    a.set_telemetry(ctx, "acq")
    assert [p[0] for p in ctx.probes()] == ["acq." + w for w in WORDS]
    a.keep_surface = 1
    for i, x in enumerate([dwell(a, 1), noise(a.code_bins, seed=2), dwell(a, 3, tau=200)]):
        ctx.stamp = 1000 + i
        rec = a.push(x)
        r = ctx.records()
        assert list(r["probe"]) == list(range(10)) and (r["stamp"] == 1000 + i).all()
        v = dict(zip(WORDS, r["value"].tolist()))
        surf = np.empty(a.surface_rows * a.code_bins, np.float32)
        assert a.surface(surf) == surf.size
        best = int(surf.argmax())
        assert v["stat"] == pytest.approx(float(surf[best]), rel=1e-6)
        assert v["gate"] == a.threshold
        assert (v["row"], v["col"]) == divmod(best, a.code_bins)
        assert v["n_peaks"] == a.n_peaks and v["n_held"] == a.n_held
        assert v["conc"] == a.peak_conc
        assert v["hit"] == (1.0 if rec else 0.0)
        if rec:
            assert v["stat"] == rec[0][4] and v["noise"] == rec[0][3] and v["peak"] == rec[0][2]
            assert v["col"] == rec[0][1] and v["n_peaks"] == 1
        else:
            assert v["stat"] <= v["gate"] and v["n_peaks"] == 0
    assert [p[3] for p in ctx.probes()] == [3] * 10


def test_noncoherent_gate_is_eta_nc():
    a = noncoherent()
    assert a.n_noncoh >= 2
    ctx = Context(64)
    a.set_telemetry(ctx, "nc")
    rec = a.push(code_signal(C127, 2, a.fs, a.code_bins * a.n_noncoh, tau=9, fd=1000.0, sigma=0.5, seed=1))
    r = ctx.records()
    assert r.size == 10
    v = dict(zip(WORDS, r["value"].tolist()))
    assert v["gate"] == a.eta_nc and v["hit"] == 1.0
    # last_stat is formed from the power reference, a record's statistic
    # from noise_est squared: the same value up to rounding.
    assert v["stat"] == pytest.approx(rec[0][4], rel=1e-6)
    assert v["noise"] == rec[0][3] and v["peak"] == rec[0][2]
    # One epoch rate (1000 Hz) off: the strongest cell sits in native row 1.
    assert (v["row"], v["col"]) == (rec[0][0], rec[0][1]) == (1, 9)
    assert (v["n_peaks"], v["n_held"], v["conc"]) == (a.n_peaks, a.n_held, a.peak_conc)
    # Decided dwells only: a look short of a dwell writes nothing.
    a.push(noise(a.code_bins, seed=3))
    assert ctx.records().size == 0


def test_decimation_emits_dwells_one_four_seven():
    a = coherent()
    ctx = Context(1024)
    a.set_telemetry(ctx, "acq", decim=3)
    emitted = []
    for d in range(1, 9):
        ctx.stamp = d
        a.push(noise(a.code_bins, seed=d))
        r = ctx.records()
        assert r.size in (0, 10)
        if r.size:
            emitted.append(d)
    assert emitted == [1, 4, 7]
    assert all(p[1:] == (3, 1, 3) for p in ctx.probes())  # decim, phase, emitted


def test_reattaching_rearms_the_same_ten_probes():
    a = coherent()
    ctx = Context(1024)
    a.set_telemetry(ctx, "acq", decim=4)
    a.push(noise(a.code_bins * 2, seed=1))  # dwell 1 emits, dwell 2 does not
    assert ctx.records().size == 10
    a.set_telemetry(ctx, "acq", decim=4)  # re-armed: the next event emits again
    assert len(ctx.probes()) == 10
    a.push(noise(a.code_bins, seed=2))
    assert ctx.records().size == 10
    b = coherent()
    b.set_telemetry(ctx, "acq")  # a second engine on the same names
    assert len(ctx.probes()) == 10


@pytest.mark.parametrize("plen", [0, 1, 20, 26, 27, 28, 29, 30, 31, 40])
def test_prefix_whose_cut_names_coincide_is_refused(plen):
    """Names are "<prefix>.<word>" cut to 31 characters.  Up to 27 characters
    the ten stay distinct; from 28 on two or more coincide ("col"/"conc"
    first, all ten at 30), their records could not be told apart, and the
    prefix is refused before the context is touched, the old attachment
    kept."""
    prefix = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEF"[:plen]
    want = [(prefix + "." + w)[:31] for w in WORDS]
    a = coherent()
    home = Context(64)
    a.set_telemetry(home, "acq")
    ctx = Context(64)
    if len(set(want)) == 10:
        a.set_telemetry(ctx, prefix)
        assert [p[0] for p in ctx.probes()] == want
        a.push(noise(a.code_bins, seed=1))
        assert list(ctx.records()["probe"]) == list(range(10)) and home.records().size == 0
    else:
        assert plen >= 28
        with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
            a.set_telemetry(ctx, prefix)
        assert ctx.probes() == []
        a.push(noise(a.code_bins, seed=1))
        assert home.records().size == 10 and ctx.records().size == 0
    assert (plen <= 27) == (len(set(want)) == 10)


def test_full_table_refuses_and_keeps_the_old_attachment():
    a = coherent()
    home = Context(64)
    a.set_telemetry(home, "acq")
    full = Context(64)
    for i in range(60):
        full.register_probe(f"other.{i}")
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        a.set_telemetry(full, "acq")
    probes = full.probes()
    assert len(probes) == 64 and [p[0] for p in probes[60:]] == ["acq." + w for w in WORDS[:4]]
    a.push(noise(a.code_bins, seed=1))
    assert home.records().size == 10 and full.records().size == 0


@pytest.mark.parametrize("decim", [0, 2**32])
def test_decimation_zero_is_refused(decim):
    a = coherent()
    ctx = Context(64)
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        a.set_telemetry(ctx, "acq", decim=decim)  # 2**32 is 0 modulo 2**32
    assert ctx.probes() == []


def test_huge_decimation_emits_the_first_event_only():
    a = coherent()
    ctx = Context(256)
    a.set_telemetry(ctx, "acq", decim=2**31)
    for d in range(5):
        a.push(noise(a.code_bins, seed=d))
    assert ctx.records().size == 10


def test_full_ring_counts_dropped_records():
    a = coherent()
    ctx = Context(16)
    a.set_telemetry(ctx, "acq")
    a.push(noise(a.code_bins * 2, seed=1))
    assert ctx.dropped == 4
    r = ctx.records()
    assert list(r["probe"]) == list(range(10)) + list(range(6))
    empty = Context(0)
    a.set_telemetry(empty, "acq")
    a.push(noise(a.code_bins, seed=2))
    assert empty.dropped == 10 and empty.records().size == 0


def test_detached_engine_leaves_the_context_untouched():
    a = coherent()
    ctx = Context(64)
    a.set_telemetry(ctx, "acq")
    a.set_telemetry(None, "acq")
    a.push(noise(a.code_bins * 3, seed=1))
    assert ctx.records().size == 0 and ctx.dropped == 0
    assert all(p[2:] == (0, 0) for p in ctx.probes())


def test_capsule_lookup_errors():
    a = coherent()
    with pytest.raises(AttributeError):
        a.set_telemetry(object(), "acq")
    other = Context(4)._capsule
    import ctypes
    make = ctypes.pythonapi.PyCapsule_New
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    wrong = make(id(other), b"some.other.capsule", None)
    with pytest.raises(ValueError):
        a.set_telemetry(wrong, "acq")
    with pytest.raises(TypeError):
        a.set_telemetry(Context(4))  # prefix is required
    # The capsule itself is accepted.
    ctx = Context(64)
    a.set_telemetry(ctx._capsule, "acq")
    a.push(noise(a.code_bins, seed=1))
    assert ctx.records().size == 10


# --- the context's lifetime ------------------------------------------------------------


@pytest.mark.parametrize("release", ["detach", "destroy", "exit", "reinit", "del"])
def test_telemetry_strong_reference_fault_holds_the_capsule_while_attached(release):
    # The binding held no reference to the context, so a context collected
    # while attached was written after it was freed.  It now holds the
    # capsule (which owns the context's memory) until it lets go.
    ctx = Context(64)
    cap = ctx._capsule
    base = sys.getrefcount(cap)
    a = coherent()
    a.set_telemetry(ctx, "acq")
    assert sys.getrefcount(cap) == base + 1
    a.set_telemetry(ctx, "acq")  # re-attaching swaps, never stacks
    assert sys.getrefcount(cap) == base + 1
    if release == "detach":
        a.set_telemetry(None, "acq")
    elif release == "destroy":
        a.destroy()
    elif release == "exit":
        a.__exit__(None, None, None)
    elif release == "reinit":
        a.__init__(C127, spc=2, chip_rate=127e3, cn0_dbhz=60.0)
    else:
        del a
        gc.collect()
    assert sys.getrefcount(cap) == base


def test_telemetry_strong_reference_fault_context_dropped_while_attached(isolated):
    # Only the engine keeps the context's memory: dwells after the Context
    # object and every other reference are gone still write into live memory.
    r = isolated("""
        import gc
        import numpy as np
        from zelkor.acquire import Acquisition
        from zelkor.telemetry import Context
        from zelkor.tessel import PN
        code = PN(seed=1, length=7).generate(127)
        a = Acquisition(code, spc=2, chip_rate=127e3, cn0_dbhz=60.0)
        ctx = Context(1 << 16)
        a.set_telemetry(ctx, "acq")
        del ctx
        gc.collect()
        junk = [bytearray(4096) for _ in range(2000)]   # reuse freed memory
        rng = np.random.default_rng(1)
        for _ in range(50):
            a.push((rng.standard_normal(254 * 20) + 1j * rng.standard_normal(254 * 20)).astype(np.complex64))
        a.set_telemetry(Context(16), "acq")            # lets the old capsule go
        print("ok", sum(len(j) for j in junk))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0] == "ok"


def test_failed_attach_keeps_the_held_capsule():
    home = Context(64)
    cap = home._capsule
    base = sys.getrefcount(cap)
    a = coherent()
    a.set_telemetry(home, "acq")
    with pytest.raises(ValueError):
        a.set_telemetry(home, "acq", decim=0)
    assert sys.getrefcount(cap) == base + 1


@pytest.mark.parametrize("how", ["destroy", "reinit"])
def test_capsule_lookup_that_frees_the_engine(how):
    # Looking up "_capsule" runs Python code, which may free or replace the
    # engine: the call then reports "destroyed" and registers nothing.
    ctx = Context(64)
    a = coherent()

    class Sneaky:
        @property
        def _capsule(self):
            if how == "destroy":
                a.destroy()
            else:
                a.__init__(C127, spc=2, chip_rate=127e3, cn0_dbhz=60.0)
            return ctx._capsule

    with pytest.raises(RuntimeError, match="^destroyed$"):
        a.set_telemetry(Sneaky(), "acq")
    assert ctx.probes() == []
    if how == "reinit":
        a.push(noise(a.code_bins, seed=1))
        assert ctx.records().size == 0
