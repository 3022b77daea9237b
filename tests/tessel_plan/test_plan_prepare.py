"""Plan preparation: the baseline render equals the composer's compose() of
the same scene JSON text over every kind of segment a plan takes; n_sources()
and length() by their closed forms; the merged background cache equal to a
float32 NumPy sum of the members' own caches in source order, at every batch
size and thread count; caches identical pinned to one processor and on all;
the fork-join loop; the scenes a plan refuses; sizes that overflow or that
the machine cannot hold refused, never turned into a short buffer."""

import hashlib
import json
import os

import numpy as np
import pytest

import _plan_models as pm
from _plan_scenes import background_field, parse_blob, scene_table, text
from zelkor import _tessel_plan_tests as pt
from zelkor.tessel_compose import Composer, Segment, Synth, bpsk, noise, pn, tone
from zelkor.tessel_plan import Plan

TABLE = scene_table()


@pytest.mark.parametrize("name, spec", TABLE, ids=[t[0] for t in TABLE])
def test_baseline_is_the_composers_render(name, spec):
    p = Plan(spec)
    want = Composer.from_json(spec).compose()
    for overrides in ("{}", "", "not json", "[1, 2]"):
        assert np.array_equal(p.render(overrides), want), overrides
    assert p.n_sources() == pm.entries(spec)
    assert p.length() == pm.length(spec)
    assert want.size == sum(map(sum, pm.instance_gaps(spec))) <= p.length()


def test_a_frame_object_keeps_its_noise_in_every_instance():
    # The burst's simple settings give no chips, so a noise synth rebuilt
    # from a copy without its frame could not be made: the noise would be
    # lost. The floor is drawn from a bare generator instead, in the gaps
    # of every instance too.
    from zelkor import _tessel_compose_tests as tt
    from _plan_scenes import framed_burst
    bare = Synth("dsss", data_code="11010", sps=2, snr=5, seed=21)
    assert tt.source_dsss_burst_len(bare) == 0 and tt.source_dsss_burst_len(framed_burst()) == 40
    spec = dict(TABLE)["dsss burst with its own frame"]
    x = Plan(spec).render("{}")
    gaps = x.reshape(3, 120)[:, 80:]  # on-time 40 chips x 2, trailing gap 40
    assert np.all(np.abs(gaps) > 0)


def test_single_tone_cache_is_the_carrier():
    spec = text([Segment(type="tone", freq=0.0123, num_samples=5000)])
    _, (cache,) = parse_blob(Plan(spec).save())
    n = np.arange(5000)
    # the oscillator's 65536-entry sine table: a phase step of 2 pi / 65536
    assert np.max(np.abs(cache - np.exp(2j * np.pi * 0.0123 * n))) < 2 * np.pi / 65536 + 1e-5


def member_caches(g, n):
    """Each background member's cache from a plan of its own: the source
    alone, clean, at level 0 and not background."""
    out = []
    for s in g["sum"]:
        if not s.get("background"):
            continue
        alone = dict(s, level=0, background=False, num_samples=n, fs=g["fs"])
        _, (c,) = parse_blob(Plan(json.dumps({"segments": [alone]})).save())
        out.append((c, s.get("level", 0)))
    return out


@pytest.mark.parametrize("batch_buffers, threads", [(None, 0), (1, 0), (2, 2), (1, 1), (None, 1)])
def test_merged_background_is_the_float32_sum_in_source_order(batch_buffers, threads):
    n = 40_000
    spec = text([background_field(n)])
    g = json.loads(spec)["segments"][0]
    acc = np.zeros(2 * n, np.float32)
    for c, level in member_caches(g, n):
        acc = acc + c.view(np.float32) * np.float32(10.0 ** (level * 0.05))
    budget = (1 << 28) if batch_buffers is None else batch_buffers * 8 * n
    blob = pt.prepare_blob(spec, budget, threads)
    _, caches = parse_blob(blob)
    assert len(caches) == 3  # the merged entry first, then the two foreground sources
    assert np.array_equal(caches[0].view(np.float32), acc)
    assert blob == Plan(spec).save()


def test_three_background_one_foreground_entries():
    spec = text([Segment.sum(tone(freq=0.1, background=True), tone(freq=0.2, background=True, level=-6),
                             tone(freq=0.3, background=True), tone(freq=-0.1, level=-3), num_samples=100)])
    p = Plan(spec)
    assert p.n_sources() == 2
    # The merged entry's gain is 1 (0 dB); the foreground keeps its level.
    assert np.array_equal(p.render(json.dumps({"gains": [0.0, -3.0]})), p.render("{}"))


def digest(spec, pin):
    code = f"""
        import hashlib, os
        from zelkor.tessel_plan import Plan
        if {pin}:
            os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        print(len(os.sched_getaffinity(0)), hashlib.sha256(Plan({spec!r}).save()).hexdigest())
    """
    return code


def test_caches_identical_pinned_to_one_processor_and_on_all(isolated):
    spec = TABLE[3][1]  # background field: entries and merge chunks run in parallel
    pinned = isolated(digest(spec, True))
    free = isolated(digest(spec, False))
    assert pinned.returncode == 0 and free.returncode == 0, pinned.stderr + free.stderr
    (n1, h1), (n2, h2) = pinned.stdout.split(), free.stdout.split()
    assert n1 == "1" and h1 == h2
    assert h2 == hashlib.sha256(Plan(spec).save()).hexdigest()


@pytest.mark.parametrize("count, serial, threads", [
    (0, False, 0), (1, False, 0), (2, False, 0), (7, False, 3), (200, False, 0), (200, True, 0), (50, False, 1),
])
def test_parallel_for_runs_every_index_once(count, serial, threads):
    hits, workers = pt.parallel_for(count, serial, threads)
    assert hits.size == count and np.all(hits == 1)
    limit = 1 if serial else min(count, threads or len(os.sched_getaffinity(0)))
    assert 0 < workers <= max(limit, 1) or count == 0


def refused(spec):
    with pytest.raises(RuntimeError, match="^tessel_plan_prepare failed$"):
        Plan(spec)


def seg(**kw):
    return [Segment(**{"type": "tone", "num_samples": 100, **kw})]


OUT_OF_SCOPE = [
    ("repeating", text(seg(), repeat=True)),
    ("continuous", text(seg(), continuous=True)),
    ("ranged on-time", text(seg(num_samples=(100, 200)))),
    ("no on-time", '{"segments": [{"type": "tone", "num_samples": 0}]}'),
    ("ranged freq", text(seg(freq=(0.1, 0.2)))),
    ("ranged level", text(seg(level=(-6, 0)))),
    ("ranged snr, a ranged level once shared",
     text([Segment.sum(bpsk(snr=10, sps=2), bpsk(snr=(5, 10), sps=2), num_samples=100)])),
    ("doppler", text(seg(doppler=5.0, carrier_hz=1e9))),
    ("doppler rate", text(seg(doppler_rate=-1.0))),
    ("background after foreground", text([Segment.sum(tone(), tone(background=True), num_samples=100)])),
    ("two noise sources",
     '{"segments": [{"num_samples": 10, "sum": [{"type": "tone"}, {"type": "noise"}, {"type": "noise"}]}]}'),
    ("noise source not last", '{"segments": [{"num_samples": 10, "sum": [{"type": "noise"}, {"type": "tone"}]}]}'),
    ("another sample rate", text([Segment(type="tone", num_samples=10, fs=1e6),
                                  Segment(type="tone", num_samples=10, fs=2e6)])),
    ("no entry at all", text([Segment.sum(noise(level=-3), num_samples=100)])),
    ("not JSON", "{"),
    ("refused by the composer", '{"segments": [{"type": "sine", "num_samples": 10}]}'),
    ("empty", ""),
]


@pytest.mark.parametrize("name, spec", OUT_OF_SCOPE, ids=[c[0] for c in OUT_OF_SCOPE])
def test_out_of_scope_scenes_are_refused(name, spec):
    refused(spec)


def test_in_scope_edges():
    # a persist Doppler lifetime without Doppler, a noise segment beside a
    # signal segment, a segment without gaps
    assert Plan(text(seg(doppler_lifetime="persist"))).n_sources() == 1
    p = Plan(text([Segment.sum(noise(level=-3), num_samples=100), Segment(type="tone", num_samples=10)]))
    assert p.n_sources() == 1 and p.anchor_seed() == 0
    assert p.render("{}").size == 110


@pytest.mark.parametrize("name, segment, hostile_render", [
    # every size is checked, so none wraps into a short buffer
    ("on-time 2^61 (8 n wraps)", {"num_samples": 2**61}, False),
    ("repeats 2^63", {"num_samples": 10, "repeats": 2**63}, False),
    ("gaps 2^63 + 2^63", {"num_samples": 10, "delay_samples": 2**63, "off_samples": 2**63}, False),
    ("length beyond an array's reach", {"num_samples": 1, "delay_samples": 2**61}, False),
    ("a cache of 2^40 samples", {"num_samples": 2**40}, False),
    # fits the arithmetic and the caches, not an output array: the render says so
    ("a 2^50-sample render", {"num_samples": 1, "repeats": 2**50}, True),
])
def test_sizes_that_overflow_or_do_not_fit_are_refused(name, segment, hostile_render, isolated):
    spec = json.dumps({"segments": [dict(type="tone", **segment)]})
    r = isolated(f"""
        from zelkor.tessel_plan import Plan
        try:
            p = Plan({spec!r})
        except RuntimeError as e:
            print("refused", e)
        else:
            print("prepared", p.length())
            try:
                p.render("{{}}")
            except MemoryError:
                print("render MemoryError")
    """)
    assert r.returncode == 0, r.stderr
    if hostile_render:
        assert r.stdout.split("\n")[:-1] == [f"prepared {2**50}", "render MemoryError"]
    else:
        assert r.stdout.strip() == "refused tessel_plan_prepare failed"


def test_huge_generated_payload_is_refused_not_aborted(isolated):
    r = isolated("""
        from zelkor.tessel_plan import Plan
        try:
            Plan('{"segments": [{"type": "bits", "num_samples": 100, "payload_gen": {"kind": "dotted", "len": 1e15}}]}')
        except RuntimeError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "tessel_plan_prepare failed"
