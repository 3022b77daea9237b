"""Shared helpers of the Reed-Solomon tests."""

import numpy as np


def damage(cw, n_err, rng, positions=None, symbol_max=255):
    """A copy of `cw` with `n_err` distinct symbols (or those at `positions`)
    XORed with nonzero values up to `symbol_max`."""
    pos = rng.choice(len(cw), n_err, replace=False) if positions is None else np.asarray(positions)
    bad = cw.copy()
    bad[pos] ^= rng.integers(1, symbol_max + 1, len(pos), dtype=np.uint8)
    return bad
