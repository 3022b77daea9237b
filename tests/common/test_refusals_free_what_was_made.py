"""A create that refuses after it has made some of its parts frees every one
of them: the record owns its buffers and sub-engines, so the refusal deletes
the half-made record.  Each case repeats such a refusal in its own
interpreter and compares the C heap's live bytes (glibc's mallinfo2: blocks
in use plus mapped blocks) before and after; every refused create below
holds at least a few hundred KiB when it refuses, so a part left behind
shows as megabytes.  The sanitizers replace the C heap (mallinfo2 then
reports nothing), and run these cases with leak detection on instead."""

import textwrap

import pytest

PROBE = """
import ctypes
import numpy as np

class _Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Info

def live():
    m = _libc.mallinfo2()
    return m.uordblks + m.hblkhd

def refused(make, error):
    try:
        r = make()
    except Exception as e:
        assert isinstance(e, error), repr(e)
    else:
        assert error is None and r is None, r

def growth(make, error, reps=12):
    refused(make, error)   # first use: the library's own caches and tables
    before = live()
    for _ in range(reps):
        refused(make, error)
    return live() - before
"""

CASES = {
    # A 2-sample Hann window sums to zero: found once the window is written,
    # after the buffers of 2^16 bins, the transform and the trace exist.
    "PSD": """
        from zelkor import _acquire_tests as at
        print(growth(lambda: at.psd_new(2, 1.0, 0, 0.0, 1 << 15, 0, 0.1), None))
    """,
    # A template whose length is not nfft is found once the spectrum
    # estimator (16384 bins) exists.
    "CarrierAcquisition": """
        from zelkor.acquire import CarrierAcquisition
        t = np.ones(5, np.float32)
        print(growth(lambda: CarrierAcquisition(16384, 1000, resolution_hz=1.0, psd_template=t), MemoryError))
    """,
    # A directory as the ring file is found once the search engine, the
    # claim queue, the refinement buffers and the ridge table exist.
    "PersistentBurstCapture": """
        import tempfile
        from zelkor.acquire import PersistentBurstCapture
        zc = np.exp(-1j * np.pi * 5 * np.arange(127) * np.arange(1, 128) / 127).astype(np.complex64)
        d = tempfile.mkdtemp()
        print(growth(lambda: PersistentBurstCapture(d, zc, burst_len=4096, reps=3), ValueError))
    """,
}


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("case", sorted(CASES))
def test_refused_create_frees_the_parts_it_made(isolated, case):
    r = isolated(PROBE + textwrap.dedent(CASES[case]))
    assert r.returncode == 0, r.stderr[-3000:]
    assert int(r.stdout.split()[-1]) < 1 << 16, r.stdout
