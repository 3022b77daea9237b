"""tessel: our generators and routines against the plain SciPy way of the
same job."""

import numpy as np
from scipy.signal import max_len_seq

from _timing import best_of, report
from zelkor import tessel


def bench_pn_generate():
    # 10^7 chips of the length-20 maximal-length sequence (table mask,
    # Galois form).  SciPy's max_len_seq makes the identical sequence from
    # the matching taps and the first 20 chips as its state; "faster" means
    # less wall time for the same 10^7 chips.
    n, count = 20, 10**7
    mask = tessel.mls_poly(n)
    taps = [n - 1 - k for k in range(n) if (mask >> k) & 1 and k != n - 1]
    state = tessel.PN(seed=1, length=n).generate(n)
    ours_out = tessel.PN(seed=1, length=n).generate(count)
    ref_out = max_len_seq(n, state=state.copy(), length=count, taps=taps)[0]
    assert np.array_equal(ours_out, ref_out), "sequences differ"

    def ours_run():
        tessel.PN(seed=1, length=n).generate(count)

    def ref_run():
        max_len_seq(n, state=state.copy(), length=count, taps=taps)

    ours = best_of(ours_run, repeat=5)
    ref = best_of(ref_run, repeat=5)
    report("PN.generate, 1e7 chips, n=20 (vs scipy max_len_seq)", ours, ref, "scipy", target=0.5)


def main():
    bench_pn_generate()


if __name__ == "__main__":
    main()
