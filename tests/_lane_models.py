"""Reference float32 lane orders, written from their definitions with NumPy
float32 scalars (shared by the accumulator and detector tests)."""

import numpy as np

f32 = np.float32


def ref_order_f32(acc, v, threshold):
    """Orders A (threshold 8) and B (12): eight lanes, L0 from acc."""
    acc = f32(acc)
    v = [f32(x) for x in v]
    n = len(v)
    if n < threshold:
        for x in v:
            acc = f32(acc + x)
        return acc
    lanes = [acc] + [f32(0)] * 7
    m = n - n % 8
    for i in range(m):
        lanes[i % 8] = f32(lanes[i % 8] + v[i])
    s = [f32(lanes[k] + lanes[k + 4]) for k in range(4)]
    acc = f32(f32(s[0] + s[2]) + f32(s[1] + s[3]))
    for x in v[m:]:
        acc = f32(acc + x)
    return acc
