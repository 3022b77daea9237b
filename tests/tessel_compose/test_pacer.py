"""The realtime pacer, through the test surface: when a block is due (the
rounding, the saturation of a wait longer than the clock can tell), waits
that last until the block is due and never less, late blocks released at
once without moving the schedule, and the interrupt guard ending a wait.

Timing checks are one-sided where the pacer promises a bound (a wait is
never shorter than the schedule) and otherwise leave a margin of a second or
more, so a loaded machine cannot fail them.  Waits that would last for ever
when the pacer is wrong run in a fresh interpreter with a time-out."""

import math
import time

import pytest

from zelkor import _tessel_compose_tests as tt
from zelkor.interrupt import interrupt as it

U64_MAX = 2**64 - 1


@pytest.fixture(autouse=True)
def guard():
    # The test surface's own copy of the composer library reads the stand-in's
    # record once bound; every test leaves the flag clear and the slice at
    # the process's 100 ms.
    tt.guard_bind()
    it.clear()
    it.set_slice_ms(100)
    yield
    it.clear()
    it.set_slice_ms(100)


def due_model(start, rate, paced):
    """start + floor(paced * 1e9 / rate + 0.5) in double, saturating."""
    if not rate > 0:
        return start
    x = math.floor(float(paced) * 1e9 / rate + 0.5) if math.isfinite(float(paced) * 1e9 / rate) else math.inf
    d = U64_MAX if x >= 2.0**64 else int(x)
    return min(start + d, U64_MAX)


@pytest.mark.parametrize("rate, paced", [
    (1000.0, 100), (1000.0, 1000), (3.0, 1), (3.0, 2),  # 333333333.3 and 666666666.7: rounded to nearest
    (48000.0, 7), (10e6, 4096), (1.5, 2**40),
    (0.0, 5), (-1.0, 5), (math.nan, 5), (math.inf, 5),  # never waits
    (1e-300, 1),                                       # infinite offset: saturates
    (1e-10, 1),                                        # 1e19 ns: fits, start + d may not
    (1.0, U64_MAX), (1e9, 2**64 - 2048),              # the largest counts
])
def test_due_time(rate, paced):
    p = tt.pacer_create(rate)
    r, start, got_paced, due = tt.pacer_fields(p, paced)
    assert (got_paced, due) == (paced, due_model(start, rate, paced))
    assert r == rate or (math.isnan(r) and math.isnan(rate))


def test_paced_blocks_are_released_on_schedule():
    # Sample k is due k / rate after the pacer was made: ten blocks of 100 at
    # 1000 samples/s end no earlier than 1 s after it.
    t0 = tt.monotonic_ns()
    p = tt.pacer_create(1000.0)
    start = tt.pacer_fields(p)[1]
    assert start >= t0
    released = []
    for _ in range(10):
        tt.pacer_pace(p, 100)
        released.append(tt.monotonic_ns() - start)
    assert all(r >= (k + 1) * 100_000_000 for k, r in enumerate(released))
    assert released[-1] < 1e9 + 5e9   # and no wait runs on far beyond its due time
    assert tt.pacer_fields(p)[2] == 1000


def test_late_blocks_go_at_once_and_the_schedule_stays():
    # A consumer that stalls for 2 s: the 20 blocks due meanwhile come back
    # without waiting, then pacing resumes on the first schedule.  A pacer
    # that re-based its schedule on a late block would take 2 s more for them.
    p = tt.pacer_create(1000.0)
    start = tt.pacer_fields(p)[1]
    time.sleep(2.0)
    t = time.monotonic()
    for _ in range(20):
        tt.pacer_pace(p, 100)
    assert time.monotonic() - t < 1.0
    for _ in range(5):
        tt.pacer_pace(p, 100)
    assert tt.monotonic_ns() - start >= 2_500_000_000


def test_set_flag_returns_at_once_and_counts(isolated):
    # A pace of a million seconds, with the flag set before: returns at once.
    r = isolated("""
        import time
        from zelkor import _tessel_compose_tests as tt
        from zelkor.interrupt import interrupt as it
        tt.guard_bind()
        it.request()
        p = tt.pacer_create(1.0)
        t = time.monotonic()
        tt.pacer_pace(p, 10**6)
        print(time.monotonic() - t < 10, tt.pacer_fields(p)[2])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "1000000"]


@pytest.mark.parametrize("rate", [1.0, 1e-300])
def test_interrupt_ends_a_long_wait(isolated, rate):
    # A wait of 1000 s, or one longer than the clock can tell (a tiny rate),
    # is sliced: the flag set meanwhile ends it within a slice.
    r = isolated(f"""
        import threading, time
        from zelkor import _tessel_compose_tests as tt
        from zelkor.interrupt import interrupt as it
        tt.guard_bind()
        it.set_slice_ms(50)
        p = tt.pacer_create({rate!r})
        th = threading.Thread(target=tt.pacer_pace, args=(p, 1000))
        th.start()
        time.sleep(0.3)                 # the wait runs without the interpreter lock
        print(th.is_alive())
        t = time.monotonic()
        it.request()
        th.join(60)
        print(th.is_alive(), time.monotonic() - t < 20)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "False", "True"]


def test_unbound_guard_never_interrupts(isolated):
    # Before the guard is bound the pacer reads a record of its own: the
    # stand-in's flag is not seen and the wait runs its course.
    r = isolated("""
        import time
        from zelkor import _tessel_compose_tests as tt
        from zelkor.interrupt import interrupt as it
        it.request()
        p = tt.pacer_create(1000.0)
        start = tt.pacer_fields(p)[1]
        tt.pacer_pace(p, 300)
        print(tt.monotonic_ns() - start >= 300_000_000)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"]


def test_zero_slice_sleeps_instead_of_spinning():
    # A slice of 0 ms still sleeps (1 ms at a time): half a second of waiting
    # costs the thread a small part of that in CPU time.
    it.set_slice_ms(0)
    p = tt.pacer_create(1000.0)
    start = tt.pacer_fields(p)[1]
    cpu = time.thread_time()
    tt.pacer_pace(p, 500)
    assert tt.monotonic_ns() - start >= 500_000_000
    assert time.thread_time() - cpu < 0.25
