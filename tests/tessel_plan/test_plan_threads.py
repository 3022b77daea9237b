"""Plan.render and Plan.at run without the interpreter lock and may run side
by side: while any runs, close(), __exit__ and a new Plan(...) on the object
raise RuntimeError "busy: another thread is using this object" and change
nothing, the plan's read-only calls and further renders go on, and every
render gives the samples of an undisturbed one.  Without the guard, close()
or __init__ freed the plan under the render (SIGSEGV, heap-use-after-free in
the render), so the scenes run in fresh interpreters."""

import json
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from _busy import BUSY, close_during, run_scene
from zelkor.tessel_compose import Composer, Segment, bpsk
from zelkor.tessel_plan import Plan

SCENE = """
import json
import numpy as np
from zelkor.tessel_compose import Composer, Segment, bpsk
from zelkor.tessel_plan import Plan

# Eight sources over a shared floor, 10**7 samples: about 0.35 s a render,
# its preparation well under 10 ms.
SPEC = Composer(Segment.sum(*[bpsk(snr=10 + k, sps=8, seed=k) for k in range(8)],
                            num_samples=10**5, repeats=100, fs=1e6)).to_json()


def make():
    return Plan(SPEC)


def probe(p):
    # Refused while a render runs; otherwise prepares the same plan again.
    p.__init__(SPEC)
"""

OPS = """[
    ("close", lambda p: p.close()),
    ("__exit__", lambda p: p.__exit__(None, None, None)),
    ("__init__", lambda p: p.__init__(SPEC)),
    ("__init__ of another scene", lambda p: p.__init__(Composer(Segment(type="tone", num_samples=8)).to_json())),
]"""

# While a render runs: the calls that only read the plan, and a second
# render on a third thread (last, so the refused calls all meet the first).
READS = """{
    "length": lambda p: p.length(),
    "n_sources": lambda p: p.n_sources(),
    "anchor_seed": lambda p: p.anchor_seed(),
    "save": lambda p: p.save(),
    "second render": lambda p: Background(lambda: p.render('{"gains": [-1, -2, -3, -4, -5, -6, -7, -8]}')),
}"""

CALLS = [
    ("render", "lambda p: p.render('{\"seed\": 7, \"phases\": [0.5, 0, 0, 0, 0, 0, 0, 0]}')"),
    ("at", "lambda p: p.at(3.0, 11)"),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_close_and_init_during_a_render_on_another_thread_are_refused(isolated, name, call):
    rep = run_scene(isolated, SCENE + f"""
reads = {READS}
seen = {{}}


def reader(k, f):
    def op(p):
        seen[k] = f(p)
    return op


ops = {OPS} + [(k, reader(k, f)) for k, f in reads.items()]
obj, value, got = while_running(make, {call}, probe, ops)
seen["second render"] = seen["second render"].result()
ref = make()
want = ({call})(ref)
report(outcomes=got, same=bool(np.array_equal(value, want)), n=int(value.size),
       reads={{k: bool(np.array_equal(v, reads[k](ref) if k != "second render" else
                                       reads[k](ref).result())) for k, v in seen.items()}},
       works_on=bool(np.array_equal(({call})(obj), want)))
""")
    refused = {"close", "__exit__", "__init__", "__init__ of another scene"}
    reads = {"length", "n_sources", "anchor_seed", "save", "second render"}
    assert rep["outcomes"] == {**{k: BUSY for k in refused}, **{k: "returned" for k in reads}}
    assert rep["reads"] == {k: True for k in reads}
    assert rep["same"] and rep["n"] == 10**7
    assert rep["works_on"]


def test_at_from_three_threads_gives_the_samples_of_one():
    spec = Composer(Segment.sum(bpsk(snr=6, sps=4, seed=3), bpsk(snr=9, sps=8, seed=4, freq=0.05),
                                num_samples=200_000, off_samples=(100, 900), repeats=5)).to_json()
    p = Plan(spec)
    jobs = [(snr, seed) for snr in (0.0, 6.0, 20.0) for seed in (1, 2, 3)] * 2
    serial = [p.at(*j) for j in jobs]
    with ThreadPoolExecutor(3) as ex:
        threaded = list(ex.map(lambda j: p.at(*j), jobs))
    assert all(np.array_equal(a, b) for a, b in zip(serial, threaded))
    assert all(np.array_equal(a, p.render(json.dumps({"snr": s, "seed": k}))) for a, (s, k) in zip(serial, jobs))


def test_close_during_a_render_on_another_thread_no_longer_frees_the_plan_under_it(isolated):
    # The reported scene: close() 50 ms into a render on another thread
    # ended the process (SIGSEGV).  Now close() is refused while the render
    # runs (or, on a machine slow to start the thread or quick to end it,
    # closes the plan before or after it).
    got = close_during(isolated, """
from zelkor.tessel_compose import Composer, Segment
from zelkor.tessel_plan import Plan
obj = Plan(Composer(Segment(type="bpsk", sps=8, snr=3.0, num_samples=2 * 10**6, repeats=20, fs=1e6)).to_json())
""", 'obj.render("{}")', 0.05)
    assert got in ((BUSY, 4 * 10**7), ("returned", 4 * 10**7), ("returned", "Plan is closed"))
