import struct

import numpy as np
import pytest

from _lane_models import ref_order_f32
from zelkor import _common_tests as ct


def test_header_layout():
    assert ct.hdr_write(b"PSD ", 1, 8 * 512 + 24) == b"PSD " + struct.pack("<HHII", 1, 1, 8 * 512 + 24, 0)


def test_header_total_is_taken_to_32_bits():
    total = 2**32 + 40
    hdr = ct.hdr_write(b"ATRC", 1, total)
    assert struct.unpack_from("<I", hdr, 8)[0] == 40
    assert ct.hdr_check(hdr, b"ATRC", 1, total)
    assert ct.hdr_check(hdr, b"ATRC", 1, 40)


@pytest.mark.parametrize("mutate, ok", [
    (lambda b: b, True),
    (lambda b: b"ACCX" + b[4:], False),               # magic
    (lambda b: b[:4] + b"\x02\x00" + b[6:], False),   # version
    (lambda b: b[:6] + b"\x00" + b[7:], False),       # byte 6
    (lambda b: b[:6] + b"\x01\xff" + b[8:], True),    # byte 7 is not examined
    (lambda b: b[:8] + struct.pack("<I", 21) + b[12:], False),  # total
    (lambda b: b[:12] + b"\xde\xad\xbe\xef", True),   # bytes 12-15 are not examined
])
def test_header_check(mutate, ok):
    hdr = ct.hdr_write(b"ACCF", 1, 20)
    assert ct.hdr_check(mutate(hdr), b"ACCF", 1, 20) is ok


@pytest.mark.parametrize("n, want", [
    (0, 0), (1, 1), (2, 2), (3, 4), (4, 4), (5, 8), (1000, 1024), (1024, 1024),
    (2**63 - 1, 2**63), (2**63, 2**63), (2**63 + 1, 0), (2**64 - 1, 0),
])
def test_next_pow_two(n, want):
    assert ct.next_pow_two(n) == want


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 512, 1023])
def test_fftfreq_index_matches_numpy(n):
    want = np.rint(np.fft.fftfreq(n) * n).astype(int)
    assert [ct.fftfreq_index(b, n) for b in range(n)] == want.tolist()


@pytest.mark.parametrize("bin_, n, want", [
    (10, 8, 2),      # out of range: 10 - 8
    (5, 0, 5),       # n = 0 returns the bin
    (2**32 + 3, 2**33, 3),  # bin - n = 3 - 2**32 in 64 bits, then taken to 32
])
def test_fftfreq_index_without_range_check(bin_, n, want):
    assert ct.fftfreq_index(bin_, n) == want


def test_checked_arithmetic():
    assert ct.checked_mul_add(4096, 8, 24) == 32792
    assert ct.checked_mul_add(2**61 + 1, 8, 24) is None
    assert ct.checked_mul_add(2**61 - 3, 8, 24) is None      # exactly 2**64
    assert ct.checked_mul_add(2**61 - 4, 8, 24) == 2**64 - 8
    assert ct.checked_mul_add(2**64 - 1, 1, 1) is None


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 15, 16, 17, 63, 1001])
def test_sum_order_a_matches_lane_model(n):
    # The detector tests take this binding as their reference: it must be
    # order A itself, bit for bit.
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 6, n)).astype(np.float32)
    init = np.float32(rng.standard_normal() * 1e3)
    got = np.float32(ct.sum_order_a(init, x))
    assert got.tobytes() == ref_order_f32(init, x, 8).tobytes()


def test_sum_order_a_is_not_sequential():
    # 2^24 + seven ones: sequential float32 addition loses every one, the
    # eight lanes keep six of them.
    x = np.array([2.0**24] + [1.0] * 7, np.float32)
    assert ct.sum_order_a(0.0, x) == 16777222.0
    assert ct.sum_order_a(0.0, x[:7]) == 16777216.0


# The engines' aligned buffers (common/aligned_buffer.h): a 64-byte boundary,
# whole lines (one for nothing), every byte of the block zeroed however
# dirty the memory was, and nothing for a size that overflows.
@pytest.mark.parametrize("size", [1, 8, 24])
@pytest.mark.parametrize("n", [0, 1, 2, 7, 8, 9, 63, 64, 65, 1000, 4099])
def test_aligned_zeroed_blocks(n, size):
    lines = max(1, -(-n * size // 64))
    assert ct.aligned_zeroed(n, size) == (0, 64 * lines, 64 * lines)


@pytest.mark.parametrize("n, size", [(2**64 - 1, 8), (2**61, 8), ((2**64 - 64) // 24 + 1, 24), (2**64 - 63, 1)])
def test_aligned_zeroed_refuses_sizes_that_overflow(n, size):
    assert ct.aligned_zeroed(n, size) is None

