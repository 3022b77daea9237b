"""Independent models of what a render plan promises: the composer's keyed
gap draws (a pure-Python SplitMix64), the entry count and worst-case length
in closed form, and the SNR bookkeeping, all from the scene JSON text."""

import json
import math

from _signals import draw_bits53, draw_count, draw_key

TYPES = ["tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"]
MODES = ["auto", "fs", "ebno", "esno"]


def draw(seed, inst, seg, tag, lo, hi, pas=0):
    """A segment's ranged count: (lo + 0.5) + u (hi - lo) truncated, u the
    53 bits of the finalised key (no source term) times 2^-53, in IEEE
    double as the engine computes it."""
    return draw_count(lo, hi, draw_bits53(draw_key(inst, seg, pas, tag, 0, seed)))


def _range(v):
    return (v[0], v[1]) if isinstance(v, list) else (v, None)


def segments(text):
    """The segments of a scene JSON text, each with its list of sources."""
    out = []
    for e in json.loads(text)["segments"]:
        srcs = e["sum"] if "sum" in e else [e]
        out.append((e, srcs))
    return out


def instance_gaps(text, seed=None):
    """[(delay, on, off)] per instance of every segment, by the model; seed
    replaces every segment's timing seed."""
    rows = []
    for m, (e, srcs) in enumerate(segments(text)):
        s = srcs[0].get("seed", 1) if seed is None else seed
        dlo, dhi = _range(e.get("delay_samples", 0))
        olo, ohi = _range(e.get("off_samples", 0))
        for i in range(max(e.get("repeats", 1), 1)):
            d = dlo if dhi is None else draw(s, i, m, 0x4000, dlo, dhi)
            o = olo if ohi is None else draw(s, i, m, 0x2000, olo, ohi)
            rows.append((d, e["num_samples"], o))
    return rows


def entries(text):
    """n_sources() in closed form: per segment F - B + (B > 0), F its signal
    (non-noise) sources, B the background ones; a lone noisy source is an
    ordinary entry even when marked background."""
    total = 0
    for _, srcs in segments(text):
        sig = [s for s in srcs if s["type"] != "noise"]
        bg = sum(1 for s in sig if s.get("background", False))
        if len(srcs) == 1 and len(sig) == 1 and sig[0].get("snr", 100) < 100:
            bg = 0
        total += len(sig) - bg + (bg > 0)
    return total


def length(text):
    """length() in closed form: sum of (max delay + max off + num_samples) x
    max(repeats, 1)."""
    total = 0
    for e, _ in segments(text):
        d, o = e.get("delay_samples", 0), e.get("off_samples", 0)
        d = max(d) if isinstance(d, list) else d
        o = max(o) if isinstance(o, list) else o
        total += (d + o + e["num_samples"]) * max(e.get("repeats", 1), 1)
    return total


def per_sample_snr(typ, mode, sps, chips, sps_sym, snr):
    """The SNR per sample of a source (auto: Es/N0 for dsss, bpsk and qpsk)."""
    if mode == "auto":
        mode = "esno" if typ in ("dsss", "bpsk", "qpsk") else "fs"
    S = sps if sps >= 2 else 1
    k = 2 if typ == "qpsk" else 1
    if typ == "dsss":
        S = sps_sym if sps_sym > 0 else max(chips, 1) * S
    if mode == "esno":
        return snr - 10 * math.log10(S)
    if mode == "ebno":
        return snr + 10 * (math.log10(k) - math.log10(S))
    return snr
