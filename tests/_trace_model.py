"""Reference model of the per-bin trace fold (accumulator and PSD tests)."""

import numpy as np


def trace_fold(frames, mode, alpha):
    """The trace fold in float64, frame by frame, from its definition:
    running mean, exponential average (alpha >= 1 keeps the newest frame),
    max-hold or min-hold.  Returns (trace, frame count)."""
    t, count = None, 0
    for x in frames:
        x = x.astype(np.float64)
        if t is None:
            t, count = x.copy(), 1
            continue
        count += 1
        if mode == "mean":
            t = t + (x - t) / float(count)
        elif mode == "exp":
            t = x.copy() if alpha >= 1 else t + (x - t) * alpha
        elif mode == "maxhold":
            t = np.where(x > t, x, t)
        else:
            t = np.where(x < t, x, t)
    return t, count
