"""A second writer of a scene's SigMF metadata, in plain Python: the
document built from the composer's draws list (``json.loads(c._draws_json())``)
and its resolved sources (``c.to_dict()``), key by key as the format asks,
and the timestamp from Python's own calendar.  The tests compare
``Composer.to_sigmf()`` with it; the benchmark times it as the Python way."""

import math
from datetime import datetime, timedelta, timezone

DATATYPES = {  # sample_type: ("core:datatype" for le, for be)
    "cf32": ("cf32_le", "cf32_be"), "cf64": ("cf64_le", "cf64_be"), "ci32": ("ci32_le", "ci32_be"),
    "ci16": ("ci16_le", "ci16_be"), "ci8": ("ci8", "ci8"),
    "f32": ("rf32_le", "rf32_be"), "f64": ("rf64_le", "rf64_be"), "i32": ("ri32_le", "ri32_be"),
    "i16": ("ri16_le", "ri16_be"), "i8": ("ri8", "ri8"),
}
EXTENSIONS = [{"name": "tesselgen", "version": "1.0.0", "optional": True}]
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def timestamp(t0):
    """t0 as SigMF's datetime, or None: the seconds floored, the microseconds
    truncated, years 0001 to 9999 (Python's calendar)."""
    s = math.floor(t0)
    ns = int((t0 - s) * 1e9)
    if ns > 999_999_999:
        return None
    us = ns // 1000
    d = EPOCH + timedelta(seconds=s, microseconds=us)
    # Four-digit years (strftime's %Y leaves years below 1000 unpadded here).
    return "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ" % (d.year, d.month, d.day, d.hour, d.minute, d.second, us)


def played_doppler(rows, segs):
    """Per row, the Doppler its instance plays: None, or (doppler, rate, t0,
    t1) with the channel's clock over the on-time in samples since the
    channel began.  A per-instance channel begins with its instance; a
    persistent one, per (segment, source), at the first instance that draws
    a Doppler for it and has an on-time, with that draw, its clock then
    running through the delay, on-time and gap of every instance that draws
    one and standing still through the others."""
    channels, out = {}, []
    for r in rows:
        s = segs[r["seg"]]["sources"][r["src"]]
        if r["doppler"] == 0 and r["doppler_rate"] == 0:
            out.append(None)
            continue
        if s["doppler_lifetime"] != "persist":
            out.append((r["doppler"], r["doppler_rate"], r["delay"], r["delay"] + r["on"]))
            continue
        key = (r["seg"], r["src"])
        if r["on"] == 0:
            d, rate, clock = channels.get(key, (r["doppler"], r["doppler_rate"], 0))
            out.append((d, rate, clock, clock))
            continue
        d, rate, clock = channels.setdefault(key, (r["doppler"], r["doppler_rate"], 0))
        out.append((d, rate, clock + r["delay"], clock + r["delay"] + r["on"]))
        channels[key] = (d, rate, clock + r["delay"] + r["on"] + r["off"])
    return out


def doppler_edges(lo, hi, carrier, played, fs):
    """A component at v Hz comes out at v f + carrier (f - 1) under the clock
    f = 1 + (doppler + rate t) 1e-6, which moves linearly over the on-time:
    the edges of its two ends."""
    d, rate, t0, t1 = played
    ends = []
    for t in (t0 / fs, t1 / fs):
        e = (d + rate * t) * 1e-6
        ends.append((lo + (lo + carrier) * e, hi + (hi + carrier) * e))
    return min(ends[0][0], ends[1][0]), max(ends[0][1], ends[1][1])


def annotation(row, seg, fc, played):
    s = seg["sources"][row["src"]]
    kind = s["type"]
    if kind == "noise":
        lower, upper = fc - 0.5 * seg["fs"], fc + 0.5 * seg["fs"]
    elif played is not None and seg["fs"] > 0:
        if kind == "chirp":
            lo, hi = min(row["freq"], row["f_end"]), max(row["freq"], row["f_end"])
        else:
            half = 0.0 if kind == "tone" or s["sps"] < 1 else seg["fs"] * 0.5 / s["sps"]
            lo, hi = row["freq"] - half, row["freq"] + half
        lower, upper = doppler_edges(lo, hi, s["carrier_hz"], played, seg["fs"])
        lower, upper = lower + fc, upper + fc
    elif kind == "chirp":
        lower = min(row["freq"], row["f_end"]) + fc
        upper = max(row["freq"], row["f_end"]) + fc
    else:
        half = 0.0 if kind == "tone" or s["sps"] < 1 else seg["fs"] * 0.5 / s["sps"]
        lower = row["freq"] + fc - half
        upper = row["freq"] + fc + half
    a = {
        "core:sample_start": row["start"] + row["delay"],
        "core:sample_count": row["on"],
        "core:freq_lower_edge": lower,
        "core:freq_upper_edge": upper,
        "core:label": kind,
        "tesselgen:snr": row["snr"],
        "tesselgen:level_db": row["level"],
        "tesselgen:snr_mode": s["snr_mode"],
        "tesselgen:sps": s["sps"],
        "tesselgen:seed": s["seed"],
        "tesselgen:pn_length": s["pn_length"],
        "tesselgen:pn_poly": s["pn_poly"],
    }
    if kind == "dsss" and s["symbol_rate"] > 0:
        a["tesselgen:symbol_rate"] = s["symbol_rate"]
        if s["dsss_code_only"]:
            a["tesselgen:data"] = "none"
    if played is not None:
        a["tesselgen:doppler_ppm"] = played[0]
        a["tesselgen:doppler_rate_ppm_s"] = played[1]
        if s["carrier_hz"] != 0:
            a["tesselgen:carrier_hz"] = s["carrier_hz"]
        a["tesselgen:doppler_lifetime"] = s["doppler_lifetime"]
    return a


def document(rows, scene, sample_type="cf32", endian="le", fs=0.0, fc=0.0, t0=0.0):
    """The document of a scene from its draws rows and its to_dict()."""
    segs = scene["segments"]
    rate = fs
    if fs == 0:
        rate = segs[0]["fs"] if all(g["fs"] == segs[0]["fs"] for g in segs) else 0.0
    glob = {"core:datatype": DATATYPES[sample_type][endian == "be"]}
    if rate != 0:
        glob["core:sample_rate"] = rate
    glob.update({"core:version": "1.0.0", "core:description": "zelkor tesselgen",
                 "core:author": "zelkor tesselgen", "core:extensions": EXTENSIONS})
    capture = {"core:sample_start": 0}
    if t0 != 0 and (stamp := timestamp(t0)) is not None:
        capture["core:datetime"] = stamp
    if fc != 0:
        capture["core:frequency"] = fc
    return {"global": glob, "captures": [capture],
            "annotations": [annotation(r, segs[r["seg"]], fc, p) for r, p in zip(rows, played_doppler(rows, segs))]}
