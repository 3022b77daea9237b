"""Scenes that cannot play are refused when the composer is made: Composer(...)
raises ValueError "tessel_compose_create failed", Composer.from_json
ValueError "tessel_compose_from_json failed", Composer.from_file OSError
"tessel_compose_from_file failed" and Plan RuntimeError "tessel_plan_prepare
failed", where each such source once played every instance as a gap (a
scene of them played nothing, reported as success) or cost minutes a
sample.  The refusals come before anything of the asked size is allocated
or designed: they run under a 3 GB address-space limit."""

import json

import pytest

from zelkor.tessel_compose import Composer, Segment, Synth, tone
from zelkor.tessel_plan import Plan

INF, NAN = float("inf"), float("nan")

# Scenes a text can hold: (name, segment keywords).
UNPLAYABLE_TEXTS = [
    ("rrc_span 2^31 - 1", dict(type="bpsk", pulse="rrc", rrc_span=2**31 - 1)),
    ("2^31 + 1 taps", dict(type="bpsk", sps=2**14, pulse="rrc", rrc_span=2**16)),
    ("2^30 + 1 taps, beyond the memory", dict(type="bpsk", sps=2**13, pulse="rrc", rrc_span=2**16)),
    ("2^28 + 1 taps: 1 GB, but with their filter 4 GB", dict(type="bpsk", sps=2**12, pulse="rrc", rrc_span=2**15)),
    ("a 10^12-bit generated payload", None),  # written by hand below: a Synth holds literal payloads only
    ("doppler -10^6 ppm", dict(type="bpsk", sps=4, doppler=-1e6)),
    ("doppler -2 10^6 ppm with a rate", dict(type="tone", doppler=-2e6, doppler_rate=5.0)),
    ("a doppler range through -10^6", dict(type="tone", doppler=(-1.6e6, 0.6e6), carrier_hz=2e4)),
    ("a doppler range to 10^12", dict(type="tone", doppler=(0.0, 1e12))),
    ("doppler 10^12 ppm", dict(type="tone", doppler=1e12)),
    ("a rate through zero within an instance", dict(type="tone", fs=1e3, num_samples=3000, doppler=-999000.0,
                                                   doppler_rate=-5e4)),
    ("a rate through zero within a persistent pass", dict(type="tone", fs=1e3, num_samples=3000, repeats=4,
                                                          doppler_rate=-1e5, doppler_lifetime="persist")),
    ("a rate racing the clock", dict(type="tone", fs=1e3, num_samples=3000, doppler_rate=1e8)),
    ("fs -5 with Doppler", dict(type="tone", fs=-5.0, doppler=1.0)),
    ("fs 0", dict(type="tone", fs=0.0)),
    ("fs -1", dict(type="bpsk", fs=-1.0)),
]
PAYLOAD_TEXT = ('{"segments": [{"type": "bits", "num_samples": 100, "off_samples": 10, "repeats": 3, '
                '"payload_gen": {"kind": "dotted", "len": 1e12}}]}')

# Scenes only Python can make (JSON holds no NaN or infinity).
UNPLAYABLE_OBJECTS = [
    ("doppler NaN", dict(type="tone", doppler=NAN)),
    ("doppler_rate NaN", dict(type="tone", doppler_rate=NAN)),
    ("a doppler range to NaN", dict(type="tone", doppler=(0.0, NAN))),
    ("doppler inf", dict(type="tone", doppler=INF)),
    ("carrier_hz NaN with Doppler", dict(type="tone", doppler=5.0, carrier_hz=NAN)),
    ("fs NaN", dict(type="tone", fs=NAN)),
    ("fs inf", dict(type="tone", fs=INF)),
]


def text_of(kw):
    """The scene JSON of one segment, written by hand (to_json of a scene
    the composer refuses cannot be had)."""
    seg = {"fs": 1.0, "num_samples": 1024}
    for k, v in kw.items():
        seg[k] = list(v) if isinstance(v, tuple) else v
    return json.dumps({"segments": [seg]})


LIMITED = """
import resource
from math import inf, nan
resource.setrlimit(resource.RLIMIT_AS, (3_000_000_000, 3_000_000_000))
from zelkor.tessel_compose import Composer, Segment
from zelkor.tessel_plan import Plan

def vm_peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmPeak:"):
            return int(line.split()[1]) * 1024

def refused(make, exc, message):
    before = vm_peak()
    try:
        make()
    except exc as e:
        assert str(e) == message, (str(e), message)
    else:
        raise AssertionError("built")
    assert vm_peak() - before < 1 << 28, vm_peak() - before   # nothing of the asked size was reserved
"""


@pytest.mark.no_sanitizer
def test_unplayable_scenes_are_refused_at_creation_under_an_address_space_limit(isolated, tmp_path):
    # Every way in refuses with its family's error, before anything of the
    # asked size is designed or allocated (the process's peak of address
    # space does not grow by it; a design of 2^28 taps takes 15 s).  A
    # scene of the same kind that can play is still made under the limit.
    lines = []
    for name, kw in UNPLAYABLE_TEXTS + UNPLAYABLE_OBJECTS:
        if kw is not None:
            lines.append(f"refused(lambda: Composer(Segment(**{kw!r})), ValueError, 'tessel_compose_create failed')")
        if (name, kw) in UNPLAYABLE_OBJECTS:
            continue
        text = PAYLOAD_TEXT if kw is None else text_of(kw)
        path = tmp_path / f"{len(lines)}.json"
        path.write_text(text)
        lines += [f"refused(lambda: Composer.from_json({text!r}), ValueError, 'tessel_compose_from_json failed')",
                  f"refused(lambda: Composer.from_file({str(path)!r}), OSError, 'tessel_compose_from_file failed')",
                  f"refused(lambda: Plan({text!r}), RuntimeError, 'tessel_plan_prepare failed')"]
    playable = ("for kw in [dict(type='bpsk', pulse='rrc', rrc_span=64, sps=8), dict(type='bpsk', doppler=-999000.0),"
                " dict(type='tone', doppler=5.0, doppler_rate=-20.0), dict(type='tone', fs=1e6)]:\n"
                "    assert Composer(Segment(num_samples=2000, **kw)).compose().size == 2000\n"
                "c = Composer.from_json('{\"segments\": [{\"type\": \"bits\", \"num_samples\": 100, "
                "\"payload_gen\": {\"kind\": \"dotted\", \"len\": 1000}}]}')\n"
                "assert c.compose().size == 100\n")
    r = isolated(LIMITED + "\n".join(lines) + "\n" + playable + "print('ok')\n", timeout=300)
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.returncode, r.stderr[-3000:])


@pytest.mark.parametrize("kw, playable", [
    # the clock 1 + (doppler + doppler_rate t) 1e-6 must stay above 0 ...
    (dict(doppler=-999999.0), True),                       # 1e-6: a million outputs per input
    (dict(doppler=-1e6), False),
    (dict(doppler=(-999999.0, 5.0)), True),
    (dict(doppler=(5.0, -1e6)), False),                    # the ends of a range in either order
    # ... and at or below 1000 (each output costs that many source samples)
    (dict(doppler=999e6), True),
    (dict(doppler=999.001e6), False),
    (dict(doppler=(0.0, 999.001e6)), False),
    # ... over the instance: delay, on-time and trailing gap (fs 1e3, zero at 10 s)
    (dict(doppler_rate=-1e5, num_samples=3000, off_samples=6000), True),
    (dict(doppler_rate=-1e5, num_samples=3000, off_samples=8000), False),
    (dict(doppler_rate=-1e5, num_samples=3000, delay_samples=(0, 7500)), False),
    (dict(doppler_rate=(-1e5, 0.0), num_samples=(3000, 11000)), False),
    (dict(doppler_rate=-1e5, num_samples=3000, repeats=4), True),        # a channel per instance
    (dict(doppler_rate=-1e5, num_samples=3000, repeats=4, doppler_lifetime="persist"), False),  # one for 12 s
    (dict(doppler_rate=-1e5, num_samples=3000, repeats=3, doppler_lifetime="persist"), True),   # 9 s
    # a positive rate grows the clock along the output as exp(rate 1e-6 t)
    (dict(doppler_rate=2e6, num_samples=3000), True),      # e^6 = 403
    (dict(doppler_rate=2.4e6, num_samples=3000), False),   # e^7.2 = 1339, the straight line only 8.2
    # a segment that never plays an on-time builds nothing
    (dict(doppler=-2e6, num_samples=0, off_samples=10), True),
    (dict(doppler=-2e6, num_samples=(0, 0), off_samples=10), True),
    (dict(doppler=-2e6, num_samples=(0, 1), off_samples=10), False),
])
def test_the_clock_bounds(kw, playable):
    seg = Segment(**dict(dict(type="tone", fs=1e3, carrier_hz=1e6), **kw))
    if playable:
        Composer(seg)
        Composer.from_json(text_of(dict(dict(type="tone", fs=1e3, carrier_hz=1e6), **kw)))
    else:
        with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
            Composer(seg)
        with pytest.raises(ValueError, match="^tessel_compose_from_json failed$"):
            Composer.from_json(text_of(dict(dict(type="tone", fs=1e3, carrier_hz=1e6), **kw)))


def test_a_source_of_a_sum_refuses_the_whole_scene():
    # Beside a source that plays, in a later segment, or as a later source of
    # a sum: the one that cannot play refuses the scene.
    good = tone(freq=1e3)
    for segs in ([Segment.sum(good, Synth("bpsk", sps=4, doppler=-1e6), fs=1e6)],
                 [Segment(type="tone", num_samples=10), Segment(type="bpsk", fs=0.0)],
                 [Segment(type="tone"), Segment.sum(good, Synth("bits", bits="1", pulse="rrc", sps=2**14,
                                                                rrc_span=2**16))]):
        with pytest.raises(ValueError, match="^tessel_compose_create failed$"):
            Composer(segs)

