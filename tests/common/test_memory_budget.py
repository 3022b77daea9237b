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


# --- the limits the process really has ------------------------------------------------

LIMITED = """
import resource, warnings
import numpy as np
warnings.simplefilter("ignore")
resource.setrlimit({res}, ({lim}, {lim}))
from zelkor.acquire import Acquisition, BurstCapture, PersistentBurstCapture
from zelkor.accumulator import AccTrace

def refused(make, exc, message):
    try:
        make()
    except exc as e:
        assert str(e) == message, e
    else:
        raise AssertionError("built")
"""

CAP_INVALID = ("BurstCapture: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, "
               "fs > 0, burst_len >= 1, cn0_dbhz finite or NaN, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)")


@pytest.mark.no_sanitizer
def test_transform_sizes_within_ram_but_beyond_the_address_space_limit_are_refused(isolated):
    # Each of these shapes (at a quarter or an eighth of these Doppler spans,
    # when every tile had transforms of its own) used to reach FFTW
    # unbudgeted and end the process in FFTW's allocator (SIGABRT) under a
    # 3 GB address-space limit: millions of Doppler tiles.  The tiles'
    # transforms now belong to at most 64 job slots; at these spans the
    # surfaces alone need 3.4-3.9 GB (measured without the limit).
    r = isolated(LIMITED.format(res="resource.RLIMIT_AS", lim=3_000_000_000) + f"""
refused(lambda: Acquisition(np.ones(1, np.uint8), spc=3, chip_rate=7000.0, cn0_dbhz=35.0,
                            doppler_uncertainty=4 * 4294967296, pfa=0.01, pd=0.01, code_only_epochs=3,
                            doppler_rate=100000.0), MemoryError, "acq_create_continuous returned NULL")
zc16 = np.exp(2j * np.pi * np.arange(16) ** 2 / 32).astype(np.complex64)
refused(lambda: BurstCapture(zc16, reps=2, fs=1.0, cn0_dbhz=float("nan"), doppler_uncertainty=8 * 27871.8, pfa=0.01,
                             noise_mode="min", doppler_rate=1000.0), ValueError, {CAP_INVALID!r})
zc13 = np.exp(1j * np.pi * np.arange(13) ** 2 / 13).astype(np.complex64)
refused(lambda: BurstCapture(zc13, reps=2, fs=1.0, doppler_uncertainty=4 * 76000.0), ValueError, {CAP_INVALID!r})
# Small sizes still work under the same limit, tiled ones included.
acq = Acquisition(np.ones(31, np.uint8), spc=2, cn0_dbhz=60.0, doppler_uncertainty=100000.0)
assert acq.doppler_bins > 1
acq.push(np.ones(1 << 16, np.complex64))
cap = BurstCapture(zc13, reps=2, fs=1.0, doppler_uncertainty=0.2)
cap.push(np.ones(1 << 16, np.complex64))
print("ok")
""")
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stderr[-3000:])


ROOM = """
import resource, warnings
import numpy as np
warnings.simplefilter("ignore")
from zelkor.acquire import BurstCapture

def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

zc16 = np.exp(2j * np.pi * np.arange(16) ** 2 / 32).astype(np.complex64)
x = np.ones(4096, np.complex64)
v0 = vm_size()
room = {room}
if room:
    resource.setrlimit(resource.RLIMIT_AS, (v0 + room, v0 + room))
try:
    o = BurstCapture(zc16, reps=2, fs=1.0, doppler_uncertainty={U})
except ValueError as e:
    print("refused", str(e) == {CAP_INVALID!r})
else:
    o.push(x)
    print("ok", vm_size() - v0, o.doppler_bins, o.code_bins)
"""
MiB = 1 << 20
_held = {}


def built(isolated, U):
    """The address space a capture of this Doppler span holds once built and
    fed a block, measured without a limit, and the grid it builds."""
    if U not in _held:
        r = isolated(ROOM.format(room=0, U=U, CAP_INVALID=CAP_INVALID))
        assert r.returncode == 0, r.stderr[-3000:]
        word, size, *grid = r.stdout.split()
        assert word == "ok"
        _held[U] = int(size), grid
    return _held[U]


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("U", [300.0, 1500.0, 3000.0])
@pytest.mark.parametrize("room", [
    lambda n: n // 2,                     # half of what it holds
    lambda n: n - MiB,                    # just short of it
    lambda n: n + n // 4 + 16 * MiB,      # what it holds, a quarter and 16 MiB to spare
], ids=["half", "just short", "to spare"])
def test_no_tiled_grid_aborts_near_the_address_space_limit(isolated, U, room):
    # Tile counts across the limit (what the process holds when the create
    # starts, plus a room measured against what the capture holds): a room
    # that cannot hold the capture refuses it (never an abort), one that
    # holds it with room to spare (for the allocations' slack and the
    # estimate's margins: about 4-12 MiB at these spans) builds it, and what
    # it builds works.
    n, grid = built(isolated, U)
    r = isolated(ROOM.format(room=room(n), U=U, CAP_INVALID=CAP_INVALID))
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    if room(n) < n:
        assert r.stdout.split() == ["refused", "True"]
    else:
        # The same grid as without a limit, holding what it held then (to a
        # few pages: the C library's own bookkeeping moves by a page or two
        # under a limit).
        word, size, *got = r.stdout.split()
        assert word == "ok" and got == grid and abs(int(size) - n) <= 64 * 1024, (size, n)


@pytest.mark.no_sanitizer
def test_data_limit_is_honoured(isolated):
    r = isolated(LIMITED.format(res="resource.RLIMIT_DATA", lim=2_000_000_000) + """
refused(lambda: AccTrace(n=300_000_000), MemoryError, "acc_trace_create returned NULL")  # 2.4 GB
AccTrace(n=1 << 20).accumulate(np.ones(1 << 20, np.float32))
print("ok")
""")
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stderr[-3000:])


@pytest.mark.no_sanitizer
def test_address_space_counts_what_is_already_mapped(isolated):
    # The room is the limit less what the process holds: a size that fits
    # the limit alone but not beside a large mapping is refused.
    r = isolated(LIMITED.format(res="resource.RLIMIT_AS", lim=3_000_000_000) + """
from zelkor import _common_tests as ct
def room():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return 3_000_000_000 - int(line.split()[1]) * 1024
r0 = room()
assert ct.memory_could_back(r0 // 2, r0 // 2) and not ct.memory_could_back(r0, r0)
hold = np.ones(r0 // 2 // 8)               # half the room mapped (and touched)
assert not ct.memory_could_back(r0 // 2, r0 // 2)
assert ct.memory_could_back(r0 // 8, r0 // 8)
assert not ct.memory_could_back(r0 // 8, r0 // 2)   # address space alone (file views)
del hold
assert ct.memory_could_back(r0 // 2, r0 // 2)
print("ok")
""")
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stderr[-3000:])


def write_tree(root, files):
    for name, text in files.items():
        p = root / name.lstrip("/")
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


GiB = 1 << 30


@pytest.mark.parametrize("case, files, room", [
    ("v2 limit less anonymous use", {
        "/sys/fs/cgroup/app/job/memory.max": f"{4 * GiB}\n",
        "/sys/fs/cgroup/app/job/memory.swap.max": "0\n",
        "/sys/fs/cgroup/app/job/memory.current": f"{3 * GiB}\n",
        "/sys/fs/cgroup/app/job/memory.stat": f"anon {GiB}\nfile {2 * GiB}\nkernel 0\n",
        "/sys/fs/cgroup/app/memory.max": "max\n",
        "/sys/fs/cgroup/app/memory.current": f"{3 * GiB}\n",
    }, 3 * GiB),
    ("v2 ancestor tighter", {
        "/sys/fs/cgroup/app/job/memory.max": "max\n",
        "/sys/fs/cgroup/app/job/memory.current": "0\n",
        "/sys/fs/cgroup/app/memory.max": f"{GiB}\n",
        "/sys/fs/cgroup/app/memory.swap.max": f"{GiB}\n",
        "/sys/fs/cgroup/app/memory.current": f"{GiB // 2}\n",
        "/sys/fs/cgroup/app/memory.swap.current": f"{GiB // 4}\n",
    }, None),  # 1 GiB + min(1 GiB, swap) - 0.75 GiB
    ("v2 without limits", {"/sys/fs/cgroup/app/job/memory.current": "5\n"}, 2**64 - 1),
    ("v1 memory and swap", {
        "/sys/fs/cgroup/memory/app/job/memory.limit_in_bytes": f"{2 * GiB}\n",
        "/sys/fs/cgroup/memory/app/job/memory.memsw.limit_in_bytes": f"{3 * GiB}\n",
        "/sys/fs/cgroup/memory/app/job/memory.memsw.usage_in_bytes": f"{GiB}\n",
        "/sys/fs/cgroup/memory/app/job/memory.usage_in_bytes": f"{GiB}\n",
        "/sys/fs/cgroup/memory/app/job/memory.stat": f"cache 5\ntotal_cache {GiB // 2}\n",
        "/sys/fs/cgroup/memory/app/memory.limit_in_bytes": "9223372036854771712\n",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
    }, 3 * GiB - GiB // 2),
])
def test_control_group_room(tmp_path, case, files, room):
    from zelkor import _common_tests as ct
    write_tree(tmp_path, files)
    (tmp_path / "mountinfo").write_text(
        "23 1 0:21 / / rw - ext4 /dev/root rw\n"
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "37 32 0:34 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
        if case.startswith("v1") else
        "23 1 0:21 / / rw - ext4 /dev/root rw\n"
        "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n")
    (tmp_path / "cgroup").write_text("7:cpu:/\n4:memory:/app/job\n0::/\n" if case.startswith("v1") else "0::/app/job\n")
    got = ct.cgroup_memory_room(str(tmp_path / "mountinfo"), str(tmp_path / "cgroup"), str(tmp_path))
    if room is None:
        swap = int([l for l in open("/proc/meminfo") if l.startswith("SwapTotal:")][0].split()[1]) * 1024
        room = GiB + min(GiB, swap) - (GiB // 2 + GiB // 4)
    assert got == room
