"""Composer.stream(realtime=...): its checks and warning, blocks released
no earlier than their last sample is due, late blocks released at once
without a new schedule, the wait running without the interpreter lock, and
the interrupt guard (zelkor.interrupt.interrupt.request()) ending waits.

Timing checks are one-sided where pacing promises a bound (a block is never
early) and otherwise leave a margin of a second or more; waits that would
last minutes when pacing is wrong end by an interrupt or a time-out."""

import math
import threading
import time
import warnings

import numpy as np
import pytest

from zelkor.interrupt import interrupt as it
from zelkor.tessel_compose import Composer

WARNING = ("stream(realtime=%g) paces at %g sample(s)/sec, so the first block of %lld would take %.0f s. realtime "
           "is the SAMPLE RATE in Hz -- pass your fs (e.g. realtime=10e6), not a speed multiplier; 0 streams as "
           "fast as possible.")
# Python's % takes one length modifier at most: %lld is %d there.
WARNING_PY = WARNING.replace("%lld", "%d")


@pytest.fixture(autouse=True)
def guard():
    it.clear()
    it.set_slice_ms(100)
    yield
    it.clear()
    it.set_slice_ms(100)


def scene(n=1000):
    return Composer(type="bpsk", sps=4, snr=10, seed=2, fs=1e3, num_samples=n)


def test_checks():
    c = scene()
    with pytest.raises(ValueError, match=r"^block must be > 0$"):
        c.stream(0, realtime=-1.0)                 # block first
    with pytest.raises(ValueError) as e:
        c.stream(realtime=-1e-300)
    assert str(e.value) == ("realtime must be >= 0 (it is the sample rate in Hz to pace against; 0 streams as "
                            "fast as possible)")
    with pytest.raises(TypeError):
        c.stream(realtime="fast")
    c.close()
    s = c.stream(block=8, realtime=1e3)            # the closed flag is not tested here
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        next(s)


@pytest.mark.parametrize("block, realtime", [
    (4096, 10.0), (61, 1.0), (10**6, 1e3 + 0.5), (2**63 - 1, 1e-300), (100, 1.0 / 3), (7, 0.1),
])
def test_the_warning_is_pythons_formatting(block, realtime):
    with pytest.warns(RuntimeWarning) as rec:
        scene().stream(block=block, realtime=realtime)
    assert [str(w.message) for w in rec] == [WARNING_PY % (realtime, realtime, block, block / realtime)]
    assert rec[0].filename == __file__             # attributed to the caller


@pytest.mark.parametrize("block, realtime", [(60, 1.0), (4096, 1e6), (4096, 0.0), (4096, math.nan),
                                             (10**9, math.inf)])
def test_no_warning_within_a_minute(block, realtime):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scene().stream(block=block, realtime=realtime)


def test_a_raising_warning_filter_fails_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            scene().stream(block=4096, realtime=10)


def test_paced_blocks_are_the_unpaced_blocks_and_never_early():
    # 1000 samples at 1000 samples/s in blocks of 100: the last is due 1 s
    # after the first was rendered.
    want = scene().execute(1000)
    t = time.monotonic()
    got = list(scene().stream(block=100, realtime=1000))
    assert time.monotonic() - t >= 0.95
    assert [b.size for b in got] == [100] * 10
    np.testing.assert_array_equal(np.concatenate(got), want)


@pytest.mark.parametrize("realtime", [0.0, math.nan, math.inf])
def test_rates_that_never_pace(realtime):
    # 0 is as fast as possible, NaN passes the check and never paces; an
    # infinite rate has every sample due at once.  At 1 sample/s this scene
    # would take 2000 s.
    t = time.monotonic()
    assert sum(b.size for b in Composer(type="tone", num_samples=2000).stream(block=1, realtime=realtime)) == 2000
    assert time.monotonic() - t < 60


def test_a_stalled_consumer_gets_the_overdue_blocks_at_once():
    # 3000 samples at 1000/s in blocks of 100.  After the first block the
    # consumer stalls 2 s: the 19 blocks due meanwhile come without waiting
    # (pacing them again from the stall would take 1.9 s), then the last 10
    # on the first schedule, 3 s after the first block.
    s = scene(3000).stream(block=100, realtime=1000)
    t_start = time.monotonic()                   # the schedule starts after this
    next(s)
    time.sleep(2.0)
    t = time.monotonic()
    for _ in range(19):
        next(s)
    assert time.monotonic() - t < 1.0
    assert sum(b.size for b in s) == 1000
    assert time.monotonic() - t_start >= 3.0


def test_waits_release_the_lock_and_the_interrupt_ends_them():
    # A stream of 8 blocks of 0.5 s on another thread: this thread runs
    # meanwhile (the waits do not hold the interpreter lock).  Once the
    # interrupt is requested the wait under way ends, its block comes at
    # once, and the next step raises KeyboardInterrupt.  Cleared, the
    # stream goes on with the blocks that are left, on its first schedule.
    it.set_slice_ms(50)
    out, raised = [], []
    s = scene(4000).stream(block=500, realtime=1000)

    def consume():
        try:
            out.extend(s)
        except KeyboardInterrupt:
            raised.append(time.monotonic())

    th = threading.Thread(target=consume)
    th.start()
    for _ in range(10):
        time.sleep(0.05)
    alive = th.is_alive()
    t = time.monotonic()
    it.request()
    th.join(30)
    assert alive and not th.is_alive() and raised and raised[0] - t < 20
    assert 1 <= len(out) < 8 and all(b.size == 500 for b in out)
    it.clear()
    rest = list(s)
    assert [b.size for b in rest] == [500] * (8 - len(out))
    np.testing.assert_array_equal(np.concatenate(out + rest), scene(4000).execute(4000))


def test_a_set_flag_stops_the_stream_at_once(isolated):
    # With the flag set the first step raises KeyboardInterrupt without
    # rendering or waiting (1000 samples at 10/s would take 100 s); once it
    # is cleared the stream plays the whole scene.  In a fresh interpreter,
    # so a stream that does wait fails by its time-out instead of holding up
    # the run.
    r = isolated("""
        import time
        from zelkor.interrupt import interrupt as it
        from zelkor.tessel_compose import Composer
        it.request()
        s = Composer(type="tone", num_samples=1000).stream(block=100, realtime=1e6)
        try:
            next(s)
        except KeyboardInterrupt as e:
            print("KeyboardInterrupt")
        it.clear()
        print(sum(b.size for b in s))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["KeyboardInterrupt", "1000"]


def test_docstring_example_runs():
    import doctest
    doc = Composer.stream.__doc__
    assert "realtime" in doc and "Warns" in doc
    test = doctest.DocTestParser().get_doctest(doc, dict(Composer=Composer), "stream", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0 and runner.summarize(verbose=False).attempted > 0
