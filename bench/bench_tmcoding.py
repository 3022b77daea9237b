"""tmcoding: the coding kernels against libfec's CCSDS codec and NumPy.

Reed-Solomon cases time our interleaved codec and libfec's CCSDS encoder /
decoder called in a loop from C on the same data, the same gathers and
scatters on both sides (the loops live in zelkor._tmcoding_tests and release
the interpreter lock).  The convolutional case states throughput in Mbit/s
and times the NumPy closed form (two np.convolve mod 2) on the same bits.
"""

import ctypes
import ctypes.util

import numpy as np

from _timing import best_of, report
from zelkor import _tmcoding_tests as t


def libfec():
    path = ctypes.util.find_library("fec")
    if path is None:
        print("libfec not found: install libfec-dev (tools/install-deps.sh)")
        return None
    return ctypes.CDLL(path)


def address(fn):
    return ctypes.cast(fn, ctypes.c_void_p).value


def best(fn, repeat=5):
    fn()
    return min(fn() for _ in range(repeat))


def bench_rs_encode(lib):
    # 10^4 interleaved blocks of depth 5 (5 x 223 data octets each).
    depth, frames = 5, 10**4
    src = np.random.default_rng(0).integers(0, 256, (frames, 223 * depth), dtype=np.uint8)
    ours = best(lambda: t.time_rs_encode(src, depth))
    ref = best(lambda: t.time_rs_encode(src, depth, address(lib.encode_rs_ccsds)))
    report("RS(255,223) encode, depth 5, 1e4 blocks (vs libfec encode_rs_ccsds)", ours, ref, "libfec",
           target=1.0)


def bench_rs_decode(lib):
    # 2000 blocks of depth 5, every codeword carrying 16 symbol errors.
    depth, frames = 5, 2000
    rng = np.random.default_rng(1)
    src = rng.integers(0, 256, (frames, 223 * depth), dtype=np.uint8)
    blocks = np.empty((frames, 255 * depth), np.uint8)
    for f in range(frames):
        _, blocks[f] = t.tm_encode_interleaved(src[f], depth)
        for j in range(depth):
            pos = j + depth * rng.choice(255, 16, replace=False)
            blocks[f, pos] ^= rng.integers(1, 256, 16, dtype=np.uint8)
    ours = best(lambda: t.time_rs_decode(blocks, depth))
    ref = best(lambda: t.time_rs_decode(blocks, depth, address(lib.decode_rs_ccsds)))
    report("RS(255,223) decode, 16 errors/codeword, depth 5, 2000 blocks (vs libfec)", ours, ref, "libfec",
           target=1.25)


def bench_conv():
    n = 10**7
    b = np.random.default_rng(2).integers(0, 2, n, dtype=np.uint8)
    ours = best(lambda: t.time_conv(b))

    def numpy_way():
        g1 = np.convolve(b, [1, 1, 1, 1, 0, 0, 1])[:n] & 1
        g2 = (np.convolve(b, [1, 0, 1, 1, 0, 1, 1])[:n] & 1) ^ 1
        return np.column_stack([g1, g2]).ravel()

    ref = best_of(numpy_way, repeat=3)
    print(f"conv K=7 r=1/2 encode, 1e7 bits: {n / ours / 1e6:8.1f} Mbit/s (target >= 100)", flush=True)
    report("conv K=7 r=1/2 encode, 1e7 bits (vs NumPy closed form)", ours, ref, "numpy")


def main():
    lib = libfec()
    if lib is not None:
        bench_rs_encode(lib)
        bench_rs_decode(lib)
    bench_conv()


if __name__ == "__main__":
    main()
