"""The scene records behind Synth objects, through zelkor._tessel_compose_tests:
which settings frame a source, the deep copy (fresh buffers, equal content,
alive after the original is gone, a frame description copied whole with its
field literals re-pointed), and the release of sources and segments."""

import gc

import numpy as np
import pytest

from _records import PN, shaped
from zelkor import _tessel_compose_tests as tt
from zelkor.tessel_compose import Synth




# (settings, record shaping, framed)
FRAMING = [
    ({}, [], False),
    ({"crc": "crc16"}, [], False),  # crc alone never frames
    ({"crc": "none", "bits": "1011"}, [], False),
    ({"acq_code": "101", "acq_reps": 1}, [], True),
    ({"acq_code": "101", "acq_reps": 0}, [], False),  # a preamble needs repetitions
    ({"acq_code": "101", "acq_reps": -1}, [], True),
    ({"acq_reps": 5}, [], False),  # and a code
    ({"acq_code": "101", "acq_reps": 1}, [("seq_truncate", "acq_code", 0)], False),  # a buffer of length 0
    ({"acq_reps": 1}, [("seq_generated", "acq_code", PN, 63)], True),  # a generated preamble
    ({"sync": "1"}, [], True),
    ({"sync": "1"}, [("seq_truncate", "sync", 0)], False),
    ({}, [("seq_generated", "sync", PN, 7)], True),
    ({"data_code": "10", "bits": "1"}, [], False),  # spreading alone frames nothing
    ({"attach_asm": 1}, [], True),
    ({"attach_asm": -1}, [], True),
    ({"rs_depth": 1}, [], True),
    ({"randomise": 2}, [], True),
    ({"convolutional": 1}, [], True),
    ({}, [("poke", "interleave", 4)], True),
    ({}, [("poke", "interleave_unit", 8)], False),
    ({}, [("attach_frame", [np.ones(3, np.uint8)])], True),
    ({}, [("attach_frame", [])], True),  # a description, even an empty one
]


@pytest.mark.parametrize("kw, shape, framed", FRAMING)
def test_source_is_framed(kw, shape, framed):
    s = shaped(shape, **kw)
    assert tt.source_is_framed(s) is framed
    assert tt.source_is_framed(tt.copy_source(s)) is framed


def test_absent_source_is_not_framed():
    assert tt.source_is_framed(None) is False


def full_source():
    rng = np.random.default_rng(2)
    s = Synth("bits", bits=rng.integers(0, 2, 300).tolist(), acq_code="0x1ACF", data_code=b"\x01\x00\x07",
              sync="1011", symbols=rng.standard_normal(40) + 1j, freq=(1, 2), seed=99, acq_reps=3)
    tt.attach_frame(s, [rng.integers(0, 2, 77, dtype=np.uint8), None, np.ones(5, np.uint8),
                        np.zeros(0, np.uint8)])
    return s


def addresses(info):
    out = [info[k][0] for k in ("payload", "acq_code", "data_code", "sync", "symbols")]
    out.append(info["frame"][0])
    out += [f[0] for f in info["frame"][1]]
    return [a for a in out if a]


def content(info):
    """What the buffers hold, without where they are (an empty buffer as none)."""
    def strip(t):
        return (t[1] or None,) + t[2:]

    out = {k: strip(v) for k, v in info.items() if k != "frame"}
    out["frame"] = [strip(f) for f in info["frame"][1]]
    return out


def test_deep_copy_owns_fresh_buffers_with_equal_content():
    s = full_source()
    c = tt.copy_source(s)
    a, b = tt.buffers(s), tt.buffers(c)
    assert content(a) == content(b)
    assert len(addresses(a)) == 5 + 1 + 3  # five buffers, the description, three field literals
    assert len(addresses(b)) == 5 + 1 + 2  # the empty field literal is not copied
    assert not set(addresses(a)) & set(addresses(b))  # no buffer shared
    assert b["payload"][1] == s.bits and b["symbols"][1] == s.symbols.tobytes()
    # Field 1 is derived (no literal), field 3 an empty literal: neither copied.
    assert [f[0] != 0 for f in b["frame"][1]] == [True, False, True, False]


def test_deep_copy_outlives_its_original():
    s = full_source()
    before = content(tt.buffers(s))
    c = tt.copy_source(s)
    del s
    gc.collect()
    assert content(tt.buffers(c)) == before
    c2 = tt.copy_source(c)  # a copy of a copy, then the copy released
    del c
    gc.collect()
    assert content(tt.buffers(c2)) == before


@pytest.mark.parametrize("shape, want", [
    (("seq_truncate", "sync", 0), (0, None, 0, 0)),  # a buffer of length 0 is absent: not copied
    (("seq_drop_bits", "sync"), (0, None, 0, 4)),  # a literal without bits: nothing copied from nowhere
    (("seq_generated", "sync", PN, 1000), (0, None, PN, 1000)),  # a generator owns nothing
])
def test_absent_and_generated_sequences_are_not_copied(shape, want):
    s = shaped([shape], sync="1011")
    c = tt.copy_source(s)
    assert tt.buffers(c)["sync"] == want
    assert s.sync is None  # and read back as no pattern


def test_release_of_segments():
    assert tt.release_segment([full_source(), Synth(), full_source()]) == (True, 0)
    assert tt.release_segment([]) == (True, 0)
    for n in (0, 1, 5):
        assert tt.release_unfilled(n) is True  # never filled: only the array goes


def test_init_and_deallocation_release_the_frame(isolated):
    # A record carrying a frame (as the composer's own records may) gives it
    # up to __init__ and to deallocation; under the memory checkers any
    # double or foreign free would end the run.
    r = isolated("""
        import gc
        import numpy as np
        from zelkor import _tessel_compose_tests as tt
        from zelkor.tessel_compose import Synth
        s = Synth(bits="1", sync="11", symbols=[1, 2])
        tt.attach_frame(s, [np.ones(9, np.uint8), None])
        tt.poke(s, "interleave", 3)
        s.__init__(sync="1")
        print(tt.buffers(s)["frame"], tt.source_is_framed(s))
        for _ in range(100):
            t = Synth(bits="1" * 50, acq_code="0xFF", symbols=np.ones(7))
            tt.attach_frame(t, [np.ones(16, np.uint8)] * 16)
            tt.seq_generated(t, "data_code", 2, 99)
            c = tt.copy_source(t)
            del t
            tt.release_segment([c, c])
            del c
        gc.collect()
        print("done")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["None", "True", "done"]
