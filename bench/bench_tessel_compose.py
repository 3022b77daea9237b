"""tessel_compose: the bit-pattern converter of Synth(bits=...), against
NumPy converting the same input.

Inputs of 10^6 bits: a text of "0"/"1" characters (NumPy:
``np.frombuffer(s.encode(), np.uint8) - 48``) and a list of ints (NumPy:
``np.asarray(lst, np.int32) != 0``).  Ours builds a whole default Synth
around the pattern.  "faster" is less wall time; the target is a ratio of at
most 1 (at least as fast as NumPy)."""

import numpy as np

from _timing import best_of, report
from zelkor.tessel_compose import Synth

N = 10**6


def bench_bits_from_text():
    rng = np.random.default_rng(0)
    s = "".join(map(str, rng.integers(0, 2, N)))
    ref_bits = np.frombuffer(s.encode(), np.uint8) - 48
    assert Synth(bits=s).bits == ref_bits.tobytes()
    ours = best_of(lambda: Synth(bits=s), repeat=9, number=3)
    ref = best_of(lambda: np.frombuffer(s.encode(), np.uint8) - 48, repeat=9, number=3)
    report("Synth(bits=<10^6-character 0/1 text>)", ours, ref, "numpy", target=1.0)


def bench_bits_from_list():
    rng = np.random.default_rng(1)
    lst = rng.integers(-3, 4, N).tolist()
    ref_bits = np.asarray(lst, np.int32) != 0
    assert Synth(bits=lst).bits == ref_bits.astype(np.uint8).tobytes()
    ours = best_of(lambda: Synth(bits=lst), repeat=7)
    ref = best_of(lambda: np.asarray(lst, np.int32) != 0, repeat=7)
    report("Synth(bits=<list of 10^6 ints>)", ours, ref, "numpy", target=1.0)


def main():
    bench_bits_from_text()
    bench_bits_from_list()


if __name__ == "__main__":
    main()
