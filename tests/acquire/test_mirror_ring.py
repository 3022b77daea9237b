"""The mirror ring: storage and logical capacity, contiguity across the wrap,
whole-block refusal and the dropped count, rewind, the file variant, and
refusal of sizes that overflow or cannot be backed."""

import os
import textwrap

import numpy as np
import pytest

from zelkor import _ring_tests as rt

G = 65536  # allocation granularity in bytes: S * 8 is never below it


def seq(start, n):
    """Sequential complex64 samples k - 2kj, exact in float32 below 2**24."""
    k = np.arange(start, start + n, dtype=np.float64)
    return (k - 2j * k).astype(np.complex64)


def next_pow_two(n):
    return n if n <= 2 else 1 << (n - 1).bit_length()


# --- capacity ---------------------------------------------------------------

@pytest.mark.parametrize("L, S", [
    (0, 0),
    (1, 8192), (2, 8192), (3, 8192), (100, 8192),
    (512, 8192),        # engine ring for hop 100: section of 65536 bytes
    (2048, 8192),       # capture history for retain_span 820
    (8192, 8192), (8193, 16384),
    (16384, 16384),     # capture file of 131072 bytes
    (2**28, 2**28),
    (2**59 - 1, 2**59), (2**59, 2**59),
    (2**59 + 1, 0), (2**60, 0), (2**63, 0), (2**63 + 1, 0), (2**64 - 1, 0),
])
def test_capacity_closed_form(L, S):
    assert rt.capacity(L) == S


def test_capacity_is_max_of_next_pow_two_and_granularity():
    rng = np.random.default_rng(1)
    for L in rng.integers(1, 2**40, 200).tolist() + list(range(1, 70)):
        assert rt.capacity(L) == max(next_pow_two(L), G // 8)


@pytest.mark.parametrize("L, S", [(1, 8192), (512, 8192), (2048, 8192), (8192, 8192), (16384, 16384),
                                  (100, 8192), (40000, 65536)])
def test_create_keeps_storage_and_logical_capacity_apart(L, S):
    with rt.Ring(L) as r:
        assert (r.capacity, r.storage) == (L, S)
        assert (r.fill, r.room, r.dropped, r.write_index, r.read_index) == (0, L, 0, 0, 0)
        assert r.record_align == 0  # the three indices sit on lines of their own


# --- double mapping and contiguity -------------------------------------------

@pytest.mark.parametrize("k", [0, 1, 4095, 8189, 8191])
def test_slot_k_is_slot_k_plus_s(k):
    with rt.Ring(512) as r:
        S = r.storage
        r.poke(k, 1.5 - 2.5j)
        assert r.slot(k + S) == 1.5 - 2.5j
        r.poke(k + S, -7 + 3j)
        assert r.slot(k) == -7 + 3j


def test_window_from_slot_s_minus_3_runs_on_past_the_wrap():
    with rt.Ring(8192) as r:
        S = r.storage
        assert r.write(seq(0, S - 3))
        r.consume(S - 3)
        data = seq(S - 3, 10)
        assert r.write(data)
        assert r.window_slot == S - 3
        np.testing.assert_array_equal(r.peek(), data)
        # The last three samples went to slots S-3..S-1, the rest to 0..6.
        assert [r.slot(S - 3 + i) for i in range(3)] == data[:3].tolist()
        assert [r.slot(i) for i in range(7)] == data[3:].tolist()


@pytest.mark.parametrize("L", [512, 2048, 8192])
def test_stream_in_random_pieces_matches_sequential_data(L):
    # Producer blocks of random length (cut to the room) and consumer steps
    # of random length, over several laps of the storage: every window equals
    # the next samples of the sequence.
    rng = np.random.default_rng(L)
    with rt.Ring(L) as r:
        S = r.storage
        written = read = 0
        while read < 3 * S + 17:
            n = min(int(rng.integers(0, L + 1)), r.room)
            assert r.write(seq(written, n))
            written += n
            assert r.fill == written - read <= L
            np.testing.assert_array_equal(r.peek(), seq(read, written - read))
            k = int(rng.integers(0, r.fill + 1))
            r.consume(k)
            read += k
            assert r.window_slot == read % S
        assert r.dropped == 0


def test_window_of_whole_storage_from_any_slot():
    # L = S: a full window starting mid-storage spans both views.
    with rt.Ring(8192) as r:
        S = r.storage
        r.write(seq(0, 5000))
        r.consume(5000)
        assert r.write(seq(5000, S))
        assert r.room == 0
        np.testing.assert_array_equal(r.peek(), seq(5000, S))


def test_producer_and_consumer_threads():
    # One producer and one consumer thread on the same ring: every sample
    # arrives once, in order.
    for L, total in ((1, 1 << 14), (512, 1 << 20), (8192, 1 << 20)):
        assert rt.spsc(L, total, L + 11) == (0, 0)


# --- refusal, dropped count, rewind ------------------------------------------

def test_write_into_full_ring_is_refused_and_counted():
    with rt.Ring(512) as r:
        assert r.write(seq(0, 512))
        assert not r.write(seq(512, 1))
        assert (r.fill, r.dropped, r.write_index) == (512, 1, 512)
        np.testing.assert_array_equal(r.peek(), seq(0, 512))


def test_block_larger_than_capacity_is_refused_whole():
    with rt.Ring(512) as r:  # S = 8192 would hold it: L decides
        assert not r.write(seq(0, 513))
        assert (r.fill, r.dropped, r.write_index) == (0, 513, 0)
        assert r.write(seq(0, 512))


def test_block_larger_than_room_is_refused_whole():
    with rt.Ring(512) as r:
        r.write(seq(0, 502))
        assert not r.write(seq(502, 11))
        assert (r.fill, r.dropped) == (502, 11)
        assert r.write(seq(502, 10))
        assert (r.fill, r.room, r.dropped) == (512, 0, 11)
        np.testing.assert_array_equal(r.peek(), seq(0, 512))


def test_dropped_accumulates_and_empty_write_is_accepted():
    with rt.Ring(2048) as r:
        assert r.write(np.zeros(0, np.complex64))
        assert not r.write(np.zeros(2049, np.complex64))
        assert not r.write(np.zeros(5000, np.complex64))
        assert r.write(np.zeros(1, np.complex64))
        assert (r.fill, r.dropped) == (1, 2049 + 5000)


def test_rewind_empties_and_keeps_dropped():
    with rt.Ring(512) as r:
        r.write(seq(0, 300))
        r.consume(100)
        r.write(seq(0, 600))
        r.rewind()
        assert (r.fill, r.room, r.write_index, r.read_index, r.dropped) == (0, 512, 0, 0, 600)
        assert r.write(seq(7, 5))
        assert r.window_slot == 0
        np.testing.assert_array_equal(r.peek(), seq(7, 5))


def test_consume_past_fill_is_clamped():
    # Releasing more than the fill must not let the read index pass the
    # write index (fill would wrap and every window run past the data).
    with rt.Ring(512) as r:
        r.write(seq(0, 5))
        r.consume(100)
        assert (r.fill, r.room, r.read_index, r.write_index) == (0, 512, 5, 5)
        r.consume(2**64 - 1)
        assert (r.fill, r.room) == (0, 512)
        assert r.write(seq(5, 512))
        assert not r.write(seq(0, 1))
        np.testing.assert_array_equal(r.peek(), seq(5, 512))


def test_destroyed_ring():
    r = rt.Ring(512)
    r.destroy()
    r.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        r.write(seq(0, 1))


# --- file variant --------------------------------------------------------------

@pytest.mark.parametrize("L, size", [(512, 65536), (2048, 65536), (16384, 131072)])
def test_file_is_sized_to_storage(tmp_path, L, size):
    path = tmp_path / "ring.cf32"
    with rt.Ring(L, path) as r:
        assert (r.capacity, r.storage) == (L, size // 8)
        assert path.stat().st_size == size
        assert np.count_nonzero(np.fromfile(path, np.complex64)) == 0


def test_file_write_through_and_reopen(tmp_path):
    path = tmp_path / "ring.cf32"
    with rt.Ring(2048, str(path)) as r:
        S = r.storage
        # Move the indices a lap and a bit, so the block wraps: slots S - 100
        # to S - 1, then 0 to 399.
        while r.read_index < 2 * S - 100:
            n = min(2048, 2 * S - 100 - r.read_index)
            assert r.write(np.zeros(n, np.complex64))
            r.consume(n)
        data = seq(1000, 500)
        assert r.write(data)
        assert r.window_slot == S - 100
        # Writes land in the file while mapped (same pages) ...
        on_disk = np.fromfile(path, np.complex64)
        np.testing.assert_array_equal(on_disk[S - 100:], data[:100])
        np.testing.assert_array_equal(on_disk[:400], data[100:])
        assert r.flush() == 0
    # ... and after the ring is gone.
    assert path.stat().st_size == S * 8
    on_disk = np.fromfile(path, np.complex64)
    np.testing.assert_array_equal(np.concatenate([on_disk[S - 100:], on_disk[:400]]), data)
    # Reopened: a file of the right size is used unchanged.
    with rt.Ring(2048, path) as r:
        assert [r.slot(S - 100 + i) for i in range(100)] == data[:100].tolist()
        assert [r.slot(S + i) for i in range(400)] == data[100:].tolist()
        r.poke(5, 9 + 9j)
    assert np.fromfile(path, np.complex64)[5] == 9 + 9j


def test_short_file_is_extended_keeping_content(tmp_path):
    path = tmp_path / "ring.cf32"
    head = seq(1, 40)
    head.tofile(path)
    with rt.Ring(512, path) as r:
        assert [r.slot(i) for i in range(40)] == head.tolist()
    on_disk = np.fromfile(path, np.complex64)
    assert on_disk.size == 8192
    np.testing.assert_array_equal(on_disk[:40], head)
    assert np.count_nonzero(on_disk[40:]) == 0


def test_longer_file_keeps_its_length(tmp_path):
    path = tmp_path / "ring.cf32"
    seq(0, 10000).tofile(path)
    with rt.Ring(512, path) as r:
        assert r.slot(8191) == seq(8191, 1)[0]
        assert r.slot(8192) == 0  # second view: slot 0 again
    assert path.stat().st_size == 80000


def test_file_given_by_descriptor_stays_open(tmp_path):
    path = tmp_path / "ring.cf32"
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    try:
        with rt.Ring(512, fd=fd) as r:
            r.write(seq(0, 3))
        assert os.fstat(fd).st_size == 65536
        assert os.pread(fd, 24, 0) == seq(0, 3).tobytes()
    finally:
        os.close(fd)


def test_read_only_file_is_refused(tmp_path):
    path = tmp_path / "ring.cf32"
    path.write_bytes(b"\0" * 65536)
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(MemoryError, match="^mirror_ring_create_file returned NULL$"):
            rt.Ring(512, fd=fd)
    finally:
        os.close(fd)


def test_missing_directory_raises_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        rt.Ring(512, tmp_path / "no" / "ring.cf32")


# --- refused sizes: nothing mapped, nothing left open --------------------------

LEAK_PROBE = """
import os, resource
from zelkor import _ring_tests as rt
def fds(): return len(os.listdir('/proc/self/fd'))
def maps(): return len(open('/proc/self/maps').read().splitlines())
def vmsize():
    for line in open('/proc/self/status'):
        if line.startswith('VmSize:'):
            return int(line.split()[1]) * 1024
def refused(*args, **kw):
    try:
        rt.Ring(*args, **kw).destroy()
    except MemoryError:
        return True
    return False
rt.Ring(512).destroy()
"""


def run_probe(isolated, body):
    res = isolated(LEAK_PROBE + textwrap.dedent(body))
    assert res.returncode == 0, res.stderr
    return res.stdout.split()


def test_overflowing_or_absurd_sizes_are_refused(isolated, tmp_path):
    out = run_probe(isolated, f"""
        f0, m0 = fds(), maps()
        sizes = [0, 2**40, 2**59, 2**59 + 1, 2**60, 2**61 + 1, 2**63, 2**63 + 1, 2**64 - 1]
        print(all(refused(L) for L in sizes))
        path = {str(tmp_path / 'huge.cf32')!r}
        print(all(refused(L, path) for L in sizes), os.path.getsize(path))
        print(fds() - f0, maps() - m0)
    """)
    assert out == ["True", "True", "0", "0", "0"]


def test_memory_that_cannot_be_backed_is_refused(isolated, tmp_path):
    # A file-size limit below S * 8 bytes: neither the memory section nor the
    # file can be given its size, so creation refuses instead of handing out
    # a ring that would fault on first touch.
    out = run_probe(isolated, f"""
        f0, m0 = fds(), maps()
        resource.setrlimit(resource.RLIMIT_FSIZE, (32768, resource.RLIM_INFINITY))
        path = {str(tmp_path / 'small.cf32')!r}
        open(path, 'wb').write(b'x' * 100)
        print(refused(512), refused(512, path), os.path.getsize(path))
        print(fds() - f0, maps() - m0)
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(refused(512), refused(512, path), os.path.getsize(path))
    """)
    assert out == ["True", "True", "100", "0", "0", "False", "False", "65536"]


def test_no_address_range_is_refused_without_leak(isolated, tmp_path):
    # The views of 8 MiB need a 16 MiB range: with less address space left,
    # creation fails after the section exists, which must then be released;
    # a file gets its old length back.
    out = run_probe(isolated, f"""
        big = rt.Ring(1 << 20); big.destroy()
        path = {str(tmp_path / 'f.cf32')!r}
        open(path, 'wb').write(b'x' * 100)
        f0, m0 = fds(), maps()
        resource.setrlimit(resource.RLIMIT_AS, (vmsize() + (8 << 20), resource.RLIM_INFINITY))
        print(refused(1 << 20), refused(1 << 20, path), os.path.getsize(path))
        print(fds() - f0, maps() - m0, refused(512))
    """)
    assert out == ["True", "True", "100", "0", "0", "False"]
