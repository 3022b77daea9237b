"""The tessel_plan module: Plan's three states (open with a plan, open
without one, closed) over every method, its messages, arguments parsed
before the closed flag, a final type without attributes, renders cut to the
samples written without moving them, conversions that close or re-prepare
the plan, the docstring examples, and an import that leaves the interrupt
module alone."""

import doctest
import json
import os
import sys

import numpy as np
import pytest

from _hostile import HERE
from zelkor import tessel_plan
from zelkor.tessel_plan import Plan, PlanFromBlob, PlanFromFile

GOOD = '{"segments": [{"type": "bpsk", "snr": 6, "sps": 2, "seed": 4, "num_samples": 100, "off_samples": [0, 50]}]}'
BAD = '{"segments": [{"type": "tone", "num_samples": 10}], "repeat": true}'
CLOSED = "^Plan is closed$"


def open_with_plan():
    return Plan(GOOD)


def open_without_plan():
    p = Plan.__new__(Plan)
    return p


def failed_first():
    p = Plan.__new__(Plan)
    with pytest.raises(RuntimeError, match="^tessel_plan_prepare failed$"):
        p.__init__(BAD)
    return p


def closed_by_close():
    p = Plan(GOOD)
    p.close()
    return p


def closed_by_failed_init():
    p = Plan(GOOD)
    with pytest.raises(RuntimeError, match="^tessel_plan_prepare failed$"):
        p.__init__(BAD)
    return p


def closed_by_with():
    with Plan(GOOD) as p:
        assert p.length() == 150
    return p


def call_all(p, tmp_path):
    """What every method gives: its value, or (exception type, message)."""
    out = {}
    calls = {
        "render": lambda: p.render("{}"), "at": lambda: p.at(6.0, 4), "length": p.length,
        "n_sources": p.n_sources, "anchor_seed": p.anchor_seed, "save": p.save,
        "dump": lambda: p.dump(tmp_path / "x.pln"),
    }
    for name, f in calls.items():
        try:
            v = f()
            out[name] = ("array", v.size) if isinstance(v, np.ndarray) else v
        except Exception as e:  # noqa: BLE001 -- the table records it
            out[name] = (type(e).__name__, str(e))
    return out


EMPTY = {"render": ("array", 0), "at": ("array", 0), "length": 0, "n_sources": 0, "anchor_seed": 0, "save": b"",
         "dump": ("OSError", "tessel_plan_dump failed (rc=-1)")}
IS_CLOSED = {k: ("RuntimeError", "Plan is closed") for k in EMPTY}


@pytest.mark.parametrize("make, want", [
    (open_without_plan, EMPTY), (failed_first, EMPTY),
    (closed_by_close, IS_CLOSED), (closed_by_failed_init, IS_CLOSED), (closed_by_with, IS_CLOSED),
], ids=lambda v: getattr(v, "__name__", ""))
def test_lifecycle(make, want, tmp_path):
    p = make()
    assert call_all(p, tmp_path) == want
    # close() and __exit__ on it change nothing; __enter__ gives the object
    assert p.close() is None and p.__exit__(None, None, None) is None and p.__enter__() is p
    assert call_all(p, tmp_path) == want
    # a good text makes any of them open with a plan
    p.__init__(spec_json=GOOD)
    assert p.length() == 150 and p.render("{}").size >= 100


def test_open_with_plan(tmp_path):
    p = open_with_plan()
    got = call_all(p, tmp_path)
    assert got["length"] == 150 and got["n_sources"] == 1 and got["anchor_seed"] == 4
    assert got["render"] == got["at"] == ("array", p.render("{}").size)
    assert got["dump"] is None and (tmp_path / "x.pln").read_bytes() == got["save"]
    assert p.close() is None
    assert call_all(p, tmp_path) == IS_CLOSED


def test_arguments_are_parsed_before_the_closed_flag():
    p = closed_by_close()
    for call in (lambda: p.render(1), lambda: p.render(), lambda: p.at("x", 1), lambda: p.at(1.0, 2.5),
                 lambda: p.length(1), lambda: p.n_sources(None), lambda: p.anchor_seed(0), lambda: p.save(b""),
                 lambda: p.dump(), lambda: p.dump(3.0), lambda: p.render("{}", "{}")):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ValueError, match="embedded null"):
        p.render("{\x00}")
    with pytest.raises(RuntimeError, match=CLOSED):
        p.render("{}")


def test_messages_and_argument_forms():
    with pytest.raises(RuntimeError, match="^tessel_plan_prepare failed$"):
        Plan(BAD)
    with pytest.raises(TypeError):
        Plan(None)
    with pytest.raises(TypeError):
        Plan()
    with pytest.raises(ValueError, match="embedded null"):
        Plan(GOOD + "\x00")
    with pytest.raises(ValueError, match="^PlanFromBlob failed$"):
        PlanFromBlob(b"")
    with pytest.raises(ValueError, match="^PlanFromFile failed$"):
        PlanFromFile("/nonexistent/plan.pln")
    with pytest.raises(TypeError):
        PlanFromBlob()
    with pytest.raises(TypeError):
        PlanFromFile(3)
    assert Plan(spec_json=GOOD).n_sources() == 1


def test_at_takes_its_seed_modulo_2_64():
    p = Plan(GOOD)
    base = p.at(6.0, 4)
    for seed in (4 + 2**32, 4 + 2**64, 4 - 2**64, 4 + 5 * 2**70, True + 3):
        assert np.array_equal(p.at(6.0, seed), base), seed
    assert np.array_equal(p.at(6, np.uint8(4)), base)  # any int-like seed, an int SNR
    assert not np.array_equal(p.at(6.0, 5), base)


def test_render_is_cut_without_moving_its_data():
    p = Plan(GOOD)
    x = p.render("{}")
    assert x.size < p.length() and x.dtype == np.complex64 and x.flags.c_contiguous
    assert x.base is not None and x.base.size == p.length()
    assert np.shares_memory(x, x.base) and x.__array_interface__["data"][0] == x.base.__array_interface__["data"][0]
    assert not np.any(x.base[x.size:])  # the rest of the worst case is zeros, not stale memory


def test_type_is_final_without_attributes():
    assert Plan.__name__ == "Plan" and Plan.__module__ == "zelkor.tessel"
    assert not Plan.__flags__ & (1 << 10)  # Py_TPFLAGS_BASETYPE
    with pytest.raises(TypeError):
        type("Sub", (Plan,), {})
    p = Plan(GOOD)
    with pytest.raises(AttributeError):
        p.extra = 1
    assert sorted(n for n in vars(tessel_plan) if not n.startswith("_")) == ["Plan", "PlanFromBlob", "PlanFromFile"]


class PathCloser:
    """A path whose conversion first runs `hit`."""

    def __init__(self, path, hit):
        self.path, self.hit = path, hit

    def __fspath__(self):
        self.hit()
        return self.path


def test_conversions_that_close_or_reprepare_the_plan(isolated, tmp_path):
    # Every method reads the plan after its conversions: a conversion that
    # closes the object gives "Plan is closed", one that prepares another
    # plan renders that one; never a freed plan.
    other = '{"segments": [{"type": "tone", "num_samples": 7, "seed": 2}]}'
    r = isolated(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import numpy as np
        from _hostile import Hostile
        from test_plan_module import PathCloser
        from zelkor.tessel_plan import Plan
        p = Plan({GOOD!r})
        try:
            p.at(Hostile(p, 3.0, remake=p.close), 1)
        except RuntimeError as e:
            print(e)
        p = Plan({GOOD!r})
        try:
            p.at(3.0, Hostile(p, 1, remake=p.close))
        except RuntimeError as e:
            print(e)
        p = Plan({GOOD!r})
        x = p.at(Hostile(p, 3.0, remake=lambda: p.__init__({other!r})), 1)
        print(x.size, np.array_equal(x, Plan({other!r}).render("{{}}")))
        p = Plan({GOOD!r})
        try:
            p.dump(PathCloser({str(tmp_path / "x.pln")!r}, p.close))
        except RuntimeError as e:
            print(e)
        print("end")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:-1] == ["Plan is closed", "Plan is closed", "7 True", "Plan is closed", "end"]
    assert not (tmp_path / "x.pln").exists()


def test_import_leaves_the_interrupt_module_alone(isolated):
    r = isolated("""
        import sys
        import zelkor.tessel_plan
        print(sorted(m for m in sys.modules if m.startswith("zelkor")))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['zelkor', 'zelkor.tessel_plan']"


@pytest.mark.parametrize("obj", [Plan, Plan.render, Plan.at, Plan.length, Plan.n_sources, Plan.anchor_seed,
                                 Plan.save, Plan.dump, Plan.close, Plan.__enter__, Plan.__exit__, PlanFromBlob,
                                 PlanFromFile], ids=lambda o: o.__name__)
def test_docstring_examples_run(obj):
    doc = obj.__doc__
    assert "Examples" in doc and "Returns" in doc or obj is Plan
    test = doctest.DocTestParser().get_doctest(doc, dict(vars(tessel_plan)), obj.__name__, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0 and runner.summarize(verbose=False).attempted > 0
