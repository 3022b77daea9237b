"""A second thread during push: the push runs without the interpreter lock,
and another thread's call on the same object (a second push, destroy,
__exit__, __init__, set_state, reset, any other method or property) raises
RuntimeError instead of freeing the engine under the push (a write to freed
memory), hanging a tiled engine's pool or deadlocking two pushes.  The push
itself completes with the result of an undisturbed one."""

import threading
import time

import numpy as np
import pytest

from zelkor.acquire import Acquisition, BurstAcquisition, BurstCapture, PersistentBurstCapture

from _acq_stats import zadoff_chu
from _signals import quiet

BUSY = r"^busy: another thread is using this object$"
CODE = np.random.default_rng(1).integers(0, 2, 1023).astype(np.uint8)
ZC63 = zadoff_chu(63, 5)


def makers(tmp_path):
    return {
        "Acquisition one tile": (Acquisition, (CODE,), dict(spc=2, cn0_dbhz=45.0)),
        "Acquisition tiled": (Acquisition, (CODE,), dict(spc=2, cn0_dbhz=45.0, doppler_uncertainty=5000.0)),
        "BurstAcquisition": (BurstAcquisition, (ZC63,), dict(reps=4)),
        "BurstCapture": (BurstCapture, (ZC63,), dict(burst_len=1024, reps=4)),
        "PersistentBurstCapture": (PersistentBurstCapture, (str(tmp_path / "ring"), ZC63),
                                   dict(burst_len=1024, reps=4)),
    }


OPS = [
    ("second push", lambda o, make: o.push(np.zeros(64, np.complex64))),
    ("destroy", lambda o, make: o.destroy()),
    ("__exit__", lambda o, make: o.__exit__(None, None, None)),
    ("__init__", lambda o, make: o.__init__(*make[1], **make[2])),
    ("set_state", lambda o, make: o.set_state(b"")),
    ("get_state", lambda o, make: o.get_state()),
    ("reset", lambda o, make: o.reset()),
    ("property", lambda o, make: o.n_noncoh),
]


@pytest.mark.parametrize("kind", ["Acquisition one tile", "Acquisition tiled", "BurstAcquisition", "BurstCapture",
                                  "PersistentBurstCapture"])
def test_calls_during_a_push_on_another_thread_raise(kind, tmp_path):
    make = makers(tmp_path)[kind]
    x = np.zeros(1 << 23, np.complex64)
    x[::4096] = 1.0
    obj = quiet(make[0], *make[1], **make[2])
    result = {}

    def run():
        result["r"] = obj.push(x)

    t = threading.Thread(target=run)
    t.start()
    deadline = time.monotonic() + 60
    while True:  # until the push is seen running
        try:
            obj.state_bytes()
        except RuntimeError as e:
            assert str(e) == BUSY[1:-1]
            break
        assert t.is_alive() and time.monotonic() < deadline, "the push ended before it was seen running"
    refused = []
    for name, op in OPS:
        with pytest.raises(RuntimeError, match=BUSY):
            op(obj, make)
        refused.append(name)
    still_running = t.is_alive()
    t.join()
    assert still_running, "the push ended while the calls were made"
    assert refused == [name for name, _ in OPS]

    # The push was not disturbed, and the object works on.
    if kind == "PersistentBurstCapture":
        (tmp_path / "ring2").unlink(missing_ok=True)
        make = (make[0], (str(tmp_path / "ring2"), ZC63), make[2])
    ref = quiet(make[0], *make[1], **make[2])
    want = ref.push(x)
    if isinstance(want, list):
        assert result["r"] == want
    else:
        assert np.array_equal(result["r"], want)
    assert obj.get_state() == ref.get_state()
    obj.push(np.zeros(64, np.complex64))
    obj.destroy()
