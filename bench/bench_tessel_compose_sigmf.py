"""tessel_compose: the SigMF writer and stream pacing.

- ``Composer.to_sigmf()`` of a scene with 10^5 annotations (50 000 instances
  of two sources, ranged values) against the same document built in Python
  from ``json.loads(c._draws_json())`` and ``c.to_dict()`` and printed with
  ``json.dumps`` (tests/tessel_compose/_sigmf_model.py; the draws text is
  made beforehand, outside the timed Python work).  "faster" is less wall
  time; the target is a ratio of at most 0.5 (at least 2x faster).
- Iterating ``stream(block=4096)`` (realtime 0) over 10^7 samples of an
  RRC-shaped BPSK source in noise against one ``execute(10**7)`` of the same
  scene; target: at most 1.1x its time.
- A paced stream (1 s of samples at realtime = fs): the process's CPU time
  over its wall time, which stays far below 1 because the waits sleep (and
  release the interpreter lock) instead of spinning."""

import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "tessel_compose"))

from _sigmf_model import document  # noqa: E402
from _timing import best_of, report  # noqa: E402
from zelkor.tessel_compose import Composer, Segment, bpsk, tone  # noqa: E402


def bench_to_sigmf():
    seg = Segment.sum(bpsk(sps=4, freq=(-1e4, 1e4), level=(-6, 0), seed=3), tone(freq=(100, 900), seed=4),
                      fs=1e6, num_samples=(100, 200), off_samples=(0, 50), repeats=50_000)
    c = Composer(seg)
    kw = dict(sample_type="ci16", fc=2.4e9, t0=1.7e9)
    draws, scene = c._draws_json(), c.to_dict()

    def python_way():
        return json.dumps(document(json.loads(draws), scene, **kw), separators=(",", ":"))

    doc = json.loads(c.to_sigmf(**kw))
    assert len(doc["annotations"]) == 100_000 and doc == json.loads(python_way())
    ours = best_of(lambda: c.to_sigmf(**kw), repeat=5)
    ref = best_of(python_way, repeat=5)
    report("to_sigmf(), 10^5 annotations", ours, ref, "python json", target=0.5)


def bench_stream():
    n, block = 10**7, 4096

    def make():
        return Composer(type="bpsk", sps=8, pulse="rrc", rrc_span=4, snr=10, seed=1, fs=1e6, num_samples=n)

    def streamed():
        total = 0
        for b in make().stream(block=block):
            total += b.size
        assert total == n

    ours = best_of(streamed, repeat=3)
    ref = best_of(lambda: make().execute(n), repeat=3)
    report("stream(block=4096) over 10^7 samples", ours, ref, "execute(10**7)", target=1.1)


def bench_paced_cpu():
    fs = 1e6
    c = Composer(type="bpsk", sps=8, snr=10, seed=1, fs=fs, num_samples=int(fs))
    wall, cpu = time.monotonic(), time.process_time()
    assert sum(b.size for b in c.stream(block=4096, realtime=fs)) == int(fs)
    wall, cpu = time.monotonic() - wall, time.process_time() - cpu
    print(f"{'paced stream, 1 s of samples at realtime=fs':<60} wall {wall:8.3f} s    cpu {cpu:8.3f} s   "
          f"cpu/wall {cpu / wall:6.3f}", flush=True)


def main():
    bench_to_sigmf()
    bench_stream()
    bench_paced_cpu()


if __name__ == "__main__":
    main()
