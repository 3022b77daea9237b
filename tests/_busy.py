"""Two threads on one object, for the busy-guard tests: a long call that runs
without the interpreter lock on one thread, and on this one the calls that
would free, rebuild or change the engine under it.  A guard that lets such a
call through frees the engine under the running call, which may end the
process, so the tests run these scenes in fresh interpreters that import this
module with this folder put first on ``sys.path``."""

import json
import textwrap
import threading
from pathlib import Path

# This folder, for the fresh interpreters' sys.path.
HERE = str(Path(__file__).parent)

BUSY = "busy: another thread is using this object"


def busy(probe):
    """True when probe() raises the busy error, False when it returns; any
    other error propagates."""
    try:
        probe()
    except RuntimeError as e:
        if str(e) != BUSY:
            raise
        return True
    return False


def outcome(op):
    """What op() did: BUSY, "returned", or the name and text of another error."""
    try:
        op()
    except Exception as e:  # noqa: BLE001 - every outcome is reported
        return BUSY if str(e) == BUSY else f"{type(e).__name__}: {e}"
    return "returned"


class Background:
    """call() on another thread; result() joins it and returns its value or
    raises its error."""

    def __init__(self, call):
        self.done = threading.Event()
        self._value = self._error = None
        self._thread = threading.Thread(target=self._run, args=(call,))
        self._thread.start()

    def _run(self, call):
        try:
            self._value = call()
        except BaseException as e:  # noqa: BLE001 - handed to the joining thread
            self._error = e
        finally:
            self.done.set()

    def result(self):
        self._thread.join()
        if self._error is not None:
            raise self._error
        return self._value


def wait_busy(probe, running):
    """Polls probe() until it reports the object busy; False when the call
    ended before it was seen running."""
    while not busy(probe):
        if running.done.is_set():
            return False
    return True


def while_running(make, long_call, probe, ops, attempts=5):
    """Makes an object, starts long_call(obj) on another thread and, once
    probe(obj) reports the object busy, makes every op(obj) of the table
    [(name, op)] in turn on this thread, then probes once more.

    The ops met the running call when they were all refused or the object was
    still busy after the last one; otherwise (a loaded machine let the long
    call end first) the scene is played again on a fresh object, up to
    `attempts` times.  Returns (obj, the long call's result, {name: outcome})
    of the last scene played."""
    for _ in range(attempts):
        obj = make()
        running = Background(lambda: long_call(obj))
        if not wait_busy(lambda: probe(obj), running):
            running.result()
            continue
        got = {name: outcome(lambda: op(obj)) for name, op in ops}
        still = busy(lambda: probe(obj))
        value = running.result()
        if still or all(v == BUSY for v in got.values()):
            return obj, value, got
    raise AssertionError(f"the long call never outlasted the calls made during it in {attempts} scenes")


def report(**kw):
    """The scene's findings, the last line of the fresh interpreter's output."""
    print(json.dumps(kw))


def run_scene(isolated, code):
    """Runs `code` (which ends with report(...)) in a fresh interpreter that
    imports this module; returns the report.  A crash fails with its output."""
    r = isolated(f"import sys\nsys.path.insert(0, {HERE!r})\nfrom _busy import *\n" + textwrap.dedent(code))
    assert r.returncode == 0, f"exit status {r.returncode}\n{r.stdout[-2000:]}\n{r.stderr[-4000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


def close_during(isolated, setup, call, pause):
    """The reported crash as it was met: `setup` makes `obj`, `call` (an
    expression over obj) runs on another thread, and `pause` seconds later
    this thread calls obj.close().  Returns (what close() did, the call's
    result size or its error text), from a fresh interpreter."""
    rep = run_scene(isolated, f"""
{setup}
import threading, time
out = {{}}


def run():
    try:
        out["x"] = ({call}).size
    except RuntimeError as e:
        out["x"] = str(e)


t = threading.Thread(target=run)
t.start()
time.sleep({pause})
closed = outcome(obj.close)
t.join()
report(closed=closed, call=out["x"])
""")
    return rep["closed"], rep["call"]
