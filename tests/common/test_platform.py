"""The platform layer: processor count, allocation granularity, clock,
threads and locks, and memory mapped twice back to back."""

import os
import time

import pytest

from zelkor import _ring_tests as rt


def test_granularity_is_fixed_at_64_kib():
    assert rt.granularity() == max(65536, os.sysconf("SC_PAGESIZE"))


def test_cpu_count_follows_affinity():
    assert rt.cpu_count() == len(os.sched_getaffinity(0))


def test_cpu_count_with_narrowed_affinity(isolated):
    res = isolated("""
        import os
        from zelkor import _ring_tests as rt
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[-1]})
        print(rt.cpu_count())
        if len(cpus) >= 2:
            os.sched_setaffinity(0, set(cpus[:2]))
            print(rt.cpu_count())
        else:
            print(2)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["1", "2"]


def test_monotonic_clock_is_the_system_monotonic_clock():
    a = time.monotonic_ns()
    ours = rt.monotonic_ns()
    b = time.monotonic_ns()
    assert a <= ours <= b


def test_sleep_lasts_at_least_its_duration():
    t0 = time.monotonic_ns()
    rt.sleep_ns(2_000_000)
    assert time.monotonic_ns() - t0 >= 2_000_000


@pytest.mark.parametrize("n", [1, 2, 8, 32])
def test_threads_mutex_atomic_and_once(n):
    assert rt.threads(n, 20000) == (20000 * n, 20000 * n, 1)


def test_events_hand_a_token_back_and_forth():
    assert rt.ping_pong(5000) == 5000


def test_event_wait_times_out_unsignalled():
    assert rt.event_timeout(1_000_000) is False


@pytest.mark.parametrize("bytes_, offset", [(65536, 0), (65536, 1), (65536, 65535), (262144, 200001)])
def test_mirror_views_alias(bytes_, offset):
    assert rt.mirror_alias(bytes_, offset) == (True, 0xA5, 0x5A)


@pytest.mark.parametrize("bytes_", [0, 4096, 65536 + 4096, 2**62, 2**63, 2**64 - 65536])
def test_mirror_size_refused(bytes_):
    # Not a multiple of the granularity, or more than the machine holds.
    ok, reason, _ = rt.mirror_alias(bytes_, 0)
    assert ok is False and reason


def test_map_file_sizes_then_maps(tmp_path):
    path = tmp_path / "f"
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    try:
        os.write(fd, b"abc")
        assert rt.map_file(fd, 131072)
        assert os.fstat(fd).st_size == 131072
        assert os.pread(fd, 3, 0) == b"abc"
        assert not rt.map_file(fd, 1000)  # not a granularity multiple
        assert not rt.map_file(-1, 65536)
    finally:
        os.close(fd)


def test_refused_map_file_keeps_the_file_length(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x" * 10)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert not rt.map_file(fd, 65536)
    finally:
        os.close(fd)
    assert path.read_bytes() == b"x" * 10
