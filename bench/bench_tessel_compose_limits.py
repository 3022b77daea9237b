"""tessel_compose: what the scene checks and the interruptible renders cost.

Renders: compose(), execute() and stream iteration of five scenes (one
shaped BPSK source, a shared floor over two sources, a Doppler source,
10^5 instances of 10 samples, 10^6 samples through a stream of 4096-sample
blocks), a Plan render, and Composer.from_json of a 1000-segment text
(which builds every source once to check it).  With ``--against TREE``
(another checkout built in place, e.g. /work/main) each case is timed in
both trees: every timing is a fresh interpreter with PYTHONPATH set to its
tree, the two trees interleaved, ROUNDS rounds; each interpreter reports
the best of 5 calls.  Printed: the median and range over the rounds, and
the ratio of medians ours/theirs ("faster" is less wall time; the target is
a ratio of at most 1.05, the machine being shared and noisy).

Refusals: every scene the composer refuses when it is made, the reads
that refuse a text, compose() of a scene longer than memory and
PlanFromFile of a 5 GiB file of zeros, each timed once in this tree in a
fresh interpreter under a 3 GB address-space limit (as the tests run
them).  Target: at most one second each.

    python bench/bench_tessel_compose_limits.py [--against /work/main] [--rounds 5]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap

HERE = pathlib.Path(__file__).resolve().parent
OURS = HERE.parent

CHILD = """
import time, json, warnings
import numpy as np
warnings.simplefilter("ignore")
from zelkor.tessel_compose import Composer, Segment, bpsk, tone
def best(fn, k=5):
    fn()
    t = float("inf")
    for _ in range(k):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t
"""

RENDERS = {
    "compose: shaped bpsk, 2^21 samples":
        "s = Segment(type='bpsk', sps=8, snr=10, pulse='rrc', rrc_span=8, fs=1e6, num_samples=2**21)\n"
        "print(best(lambda: Composer(s).compose()))",
    "execute(2^21): bpsk + tone over a shared floor":
        "s = Segment.sum(bpsk(sps=4, snr=10, seed=1), tone(freq=1e3, snr=20, seed=2), fs=1e6, num_samples=2**21)\n"
        "print(best(lambda: Composer(s).execute(2**21)))",
    "compose: a 15 ppm Doppler qpsk, 2^20 samples":
        "s = Segment(type='qpsk', sps=4, snr=8, fs=1e6, num_samples=2**20, doppler=15.0, carrier_hz=2.2e9)\n"
        "print(best(lambda: Composer(s).compose()))",
    "compose: 10^5 instances of 10 samples":
        "s = Segment(type='bpsk', sps=2, snr=10, num_samples=10, repeats=10**5)\n"
        "print(best(lambda: Composer(s).compose()))",
    "stream(block=4096): 2^20 samples":
        "s = Segment(type='tone', freq=1e3, snr=20, fs=1e6, num_samples=2**20)\n"
        "print(best(lambda: sum(b.size for b in Composer(s).stream(block=4096))))",
    "Plan.render: shared floor, 2^20 samples":
        "from zelkor.tessel_plan import Plan\n"
        "p = Plan(Composer(Segment.sum(bpsk(sps=4, snr=10, seed=1), tone(freq=0.01, level=-6),"
        " num_samples=2**20)).to_json())\n"
        "print(best(lambda: p.render('{}')))",
    "from_json: 1000 segments":
        "segs = [Segment(type='bpsk', sps=4, snr=10, pulse='rrc', rrc_span=4, num_samples=(100, 300)),"
        " Segment.sum(bpsk(snr=10, sps=4, seed=3), tone(freq=0.05, level=-6), num_samples=500),"
        " Segment(type='dsss', acq_code='1110010', acq_reps=2, data_code='11010', bits='0110', sps=2, snr=5)] * 334\n"
        "t = Composer(segs[:1000]).to_json()\n"
        "print(best(lambda: Composer.from_json(t)))",
}


def refusal_cases(tmp):
    zeros = pathlib.Path(tmp) / "zeros.pln"
    with open(zeros, "wb") as f:
        f.truncate(5 << 30)
    kws = {
        "rrc_span 2^31 - 1": "type='bpsk', pulse='rrc', rrc_span=2**31 - 1",
        "2^31 + 1 RRC taps": "type='bpsk', sps=2**14, pulse='rrc', rrc_span=2**16",
        "2^28 + 1 RRC taps and their filter (4 GB)": "type='bpsk', sps=2**12, pulse='rrc', rrc_span=2**15",
        "doppler -10^6 ppm": "type='bpsk', doppler=-1e6",
        "doppler 10^12 ppm": "type='tone', doppler=1e12",
        "a rate stopping the clock within an instance":
            "type='tone', fs=1e3, num_samples=3000, doppler=-999000.0, doppler_rate=-5e4",
        "doppler NaN": "type='tone', doppler=float('nan')",
        "fs -5 with Doppler": "type='tone', fs=-5.0, doppler=1.0",
        "fs NaN": "type='tone', fs=float('nan')",
    }
    cases = {f"Composer(): {k}": f"Composer(Segment({v}))" for k, v in kws.items()}
    cases.update({
        "from_json: a 10^12-bit generated payload":
            "Composer.from_json('{\"segments\": [{\"type\": \"bits\", \"num_samples\": 100, "
            "\"payload_gen\": {\"kind\": \"dotted\", \"len\": 1e12}}]}')",
        "from_json: level -1e400": "Composer.from_json('{\"segments\": [{\"type\": \"tone\", \"level\": -1e400}]}')",
        "to_json: level -inf": "Composer(Segment(type='tone', level=float('-inf'))).to_json()",
        "compose(): 2^62 instances of 10 samples": "Composer(Segment(type='tone', num_samples=10, repeats=2**62)).compose()",
        "PlanFromFile: 5 GiB of zeros": f"__import__('zelkor.tessel_plan').tessel_plan.PlanFromFile({str(zeros)!r})",
    })
    return cases


def run(tree, body, timeout=600):
    env = dict(os.environ, PYTHONPATH=str(tree))
    r = subprocess.run([sys.executable, "-c", CHILD + textwrap.dedent(body)], capture_output=True, text=True,
                       env=env, timeout=timeout, cwd=tempfile.gettempdir())
    if r.returncode != 0:
        raise RuntimeError(f"{tree}: {r.stderr[-2000:]}")
    return float(r.stdout.split()[-1])


def fmt(t):
    return f"{t * 1e3:9.2f} ms"


def bench_renders(against, rounds):
    trees = [("ours", OURS)] + ([("theirs", pathlib.Path(against))] if against else [])
    for label, body in RENDERS.items():
        times = {name: [] for name, _ in trees}
        for _ in range(rounds):
            for name, tree in trees:  # interleaved: a busy moment hits both
                times[name].append(run(tree, body))
        line = f"{label:<50}"
        for name, _ in trees:
            ts = times[name]
            line += f" {name} {fmt(statistics.median(ts))} [{fmt(min(ts)).strip()} .. {fmt(max(ts)).strip()}]"
        if against:
            ratio = statistics.median(times["ours"]) / statistics.median(times["theirs"])
            line += f"   ours/theirs {ratio:6.3f}   target <= 1.05  {'ok' if ratio <= 1.05 else 'MISSED'}"
        print(line, flush=True)


def bench_refusals():
    with tempfile.TemporaryDirectory() as tmp:
        for label, call in refusal_cases(tmp).items():
            body = (f"import resource\n"
                    f"resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))\n"
                    f"t0 = time.perf_counter()\n"
                    f"try:\n    {call}\n    raise SystemExit('not refused')\n"
                    f"except (ValueError, OSError, RuntimeError, MemoryError):\n    pass\n"
                    f"print(time.perf_counter() - t0)")
            t = run(OURS, body, timeout=120)
            print(f"refusal, {label:<60} {fmt(t)}   target <= 1 s  {'ok' if t <= 1.0 else 'MISSED'}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--against", default=os.environ.get("ZELKOR_AGAINST"),
                    help="another tree, built in place, to time the renders against")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args(argv if argv is not None else [])
    bench_renders(args.against, args.rounds)
    bench_refusals()


if __name__ == "__main__":
    main(sys.argv[1:])
