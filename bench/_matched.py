"""The reference burst picker of the capture benchmarks: threshold
crossings of a matched filter's magnitude, the peak of each crossing run as
a burst start, and the windows sliced from the stream."""

import numpy as np


def take_windows(mag, thr, first, x, burst_len, last, out):
    """Append x[s:s+burst_len] for every crossing run of mag above thr whose
    peak s (mag[i] is stream position first + i) starts at least burst_len
    after the last window and fits in x; return the new last start."""
    above = mag > thr
    rise = np.flatnonzero(above[1:] & ~above[:-1]) + 1
    for r in rise:
        e = r
        while e < mag.size and above[e]:
            e += 1
        s = first + r + int(np.argmax(mag[r:e]))
        if s >= last + burst_len and s + burst_len <= x.size:
            out.append(x[s:s + burst_len])
            last = s
    return last
