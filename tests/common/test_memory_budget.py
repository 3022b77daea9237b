"""Sizes from arguments are checked against the memory this machine could
hold (RAM plus swap) before anything is allocated: every create whose
buffers follow from its arguments refuses a size just above that, and its
process keeps its address space (no part was allocated, so none could be
touched).  Each case runs in its own interpreter: a regression would be
ended by the out-of-memory killer, not the test run."""

import pytest

PROBE = """
import numpy as np

def machine():
    kb = {}
    for line in open("/proc/meminfo"):
        key, value = line.split(":")
        kb[key] = int(value.split()[0])
    return (kb["MemTotal"] + kb["SwapTotal"]) * 1024

def vm_peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmPeak:"):
            return int(line.split()[1]) * 1024

TOTAL = machine()

def refused(make, message):
    before = vm_peak()
    try:
        r = make()
    except MemoryError as e:
        assert str(e) == message, e
    else:
        assert r is None and message is None, r
    grown = vm_peak() - before
    assert grown < 1 << 28, grown   # nothing of the size was reserved
"""

CASES = {
    "AccTrace": """
        from zelkor.accumulator import AccTrace
        refused(lambda: AccTrace(n=TOTAL // 8 + 1), "acc_trace_create returned NULL")
        AccTrace(n=1 << 20).accumulate(np.ones(1 << 20, np.float32))
    """,
    "CarrierAcquisition": """
        from zelkor.acquire import CarrierAcquisition
        # nfft 2^29: every part alone could be had, all together cannot.
        refused(lambda: CarrierAcquisition(8000, 1000, resolution_hz=1e-4), "carrier_acq_create returned NULL")
        # 84 nfft bytes are a lower bound of the buffers alone, transforms aside.
        nfft = 1 << (TOTAL // 84).bit_length()
        refused(lambda: CarrierAcquisition(8000, 1000, resolution_hz=8000 / nfft, zero_pad=1),
                "carrier_acq_create returned NULL")
        ca = CarrierAcquisition(8000, 1000, resolution_hz=1.0)
        ca.steps(np.zeros(8000, np.complex64))
        assert ca.nfft == 32768 and ca.n_blocks == 1
    """,
    "PSD": """
        from zelkor import _acquire_tests as at
        # windowed, spectrum, power and trace: 28 nfft bytes, transform aside.
        nfft = 1 << (TOTAL // 28).bit_length()
        refused(lambda: at.psd_new(2, 1.0, 0, 0.0, nfft // 2, 0, 0.1), None)
        assert at.psd_new(1 << 16, 1.0, 0, 0.0, 4, 0, 0.1) is not None
    """,
    "Fft": """
        from zelkor import _fft_tests as ft
        # the double plan's two buffers and the short-output scratch: 48 n bytes.
        n = TOTAL // 48 + 1
        if n < 2**31:
            refused(lambda: ft.Fft(n, -1), "fft_create returned NULL")
        refused(lambda: ft.Fft(1 << 30, -1), "fft_create returned NULL")
        ft.Fft(1 << 20, -1)
    """,
    "Corr": """
        from zelkor import _fft_tests as ft
        n = TOTAL // 32 + 1   # four spectra of n values, transforms aside
        ref = np.empty(n, np.complex64)   # reserved, never touched
        refused(lambda: ft.Corr(ref, 1), "corr_create returned NULL")
        ft.Corr(np.ones(4096, np.complex64), 2)
    """,
    "Corr2d": """
        from zelkor import _fft_tests as ft
        cols = 16
        rows = TOTAL // (16 * cols) + 1   # accumulator and scratch, 16 bytes a cell
        refused(lambda: ft.Corr2d(np.ones(cols, np.complex64), rows, cols, 1), "corr2d_create returned NULL")
        ft.Corr2d(np.ones(cols, np.complex64), 1 << 16, cols, 1)
    """,
    "Det": """
        from zelkor import _acquire_tests as at
        n = TOTAL // 52 + 1   # ring, four correlator spectra, correlation, magnitudes
        t = np.empty(n, np.complex64)
        refused(lambda: at.det_new(t, 1, 0, n - 1, 0, 0.0), None)
        assert at.det_new(np.ones(4096, np.complex64), 1, 0, 4095, 0, 0.0) is not None
    """,
    "FIR": """
        from zelkor import _tessel_tests as tt
        ntaps = (TOTAL + 8) // 16 + 1   # taps, reversed taps, history: 16 ntaps - 8 bytes
        taps = np.empty(ntaps, np.float32)
        refused(lambda: tt.FIR(taps), "fir_create returned NULL")
        tt.FIR(np.ones(1 << 16, np.float32)).process(np.ones(1000, np.complex64))
    """,
    "Resampler": """
        from zelkor import _tessel_tests as tt
        T = TOTAL // 36 + 1   # coefficients, the doubled ring, both reserves: >= 36 T bytes
        coeffs = np.empty(T, np.float32)
        refused(lambda: tt.Resampler(1, T, coeffs, 1.0), "resampler_create_from_taps returned NULL")
        tt.Resampler(1, 1 << 16, np.ones(1 << 16, np.float32), 1.0)
    """,
}


@pytest.mark.parametrize("case", CASES)
def test_size_above_the_machine_is_refused_before_allocation(isolated, case):
    import textwrap
    r = isolated(PROBE + textwrap.dedent(CASES[case]) + "\nprint('ok')\n")
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stderr[-3000:])
