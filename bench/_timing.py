"""Timing helpers shared by the benchmark scripts.

Each case times our call and the plain NumPy/SciPy way of the same job on the
same input, in the same run, and prints the ratio.  Timings never decide a
test; they are printed for people.
"""

import time


def best_of(fn, repeat=7, number=1):
    """Best wall time of ``number`` calls of ``fn``, over ``repeat`` rounds."""
    fn()  # warm caches and first-use tables
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def _fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale or unit == "us":
            return f"{seconds / scale:8.3f} {unit:<2}"


def report(label, ours, ref, ref_name, target=None):
    """Print one case: both times and ours/ref.  `target` is the largest
    acceptable ratio ours/ref (for example 1.25 for "at most 1.25x NumPy's
    time", 0.5 for "at least 2x faster")."""
    ratio = ours / ref
    line = (f"{label:<60} ours {_fmt(ours)}   {ref_name} {_fmt(ref)}   "
            f"ours/ref {ratio:6.3f}")
    if target is not None:
        line += f"   target <= {target:g}  {'ok' if ratio <= target else 'MISSED'}"
    print(line, flush=True)
    return ratio
