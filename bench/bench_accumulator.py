"""accumulator: our engines against the plain NumPy way of the same job."""

import numpy as np

from _timing import best_of, report
from zelkor.accumulator import AccF32, AccTrace


def bench_f32_steps():
    # 10^7 float32 values summed once; NumPy's reduction is the reference.
    x = np.random.default_rng(0).standard_normal(10**7).astype(np.float32)
    acc = AccF32()
    ours = best_of(lambda: acc.steps(x))
    ref = best_of(lambda: np.add.reduce(x))
    report("AccF32.steps, 1e7 float32 (vs np.add.reduce)", ours, ref, "numpy", target=1.25)


def bench_trace_mean():
    # 1000 frames of 4096 bins folded into a running mean; the NumPy way is
    # an in-place update of a float64 trace.  Times are per frame.
    n, frames = 4096, 1000
    data = np.random.default_rng(1).random((frames, n), dtype=np.float32)

    def ours_run():
        t = AccTrace(n=n, mode="mean")
        for f in data:
            t.accumulate(f)

    def numpy_run():
        t = data[0].astype(np.float64)
        for k in range(1, frames):
            t += (data[k] - t) / (k + 1)

    ours = best_of(ours_run, repeat=5) / frames
    ref = best_of(numpy_run, repeat=5) / frames
    report("AccTrace.accumulate mean, n=4096, per frame (vs numpy)", ours, ref, "numpy", target=0.5)


def main():
    bench_f32_steps()
    bench_trace_mean()


if __name__ == "__main__":
    main()
