"""Enumeration words across the modules: every binding that takes an
enumeration's words lists, in its refusal, exactly the words it accepts, in
the enumeration's order, and every binding of one enumeration lists the same
words; the words the scene JSON and the SigMF writer print are the ones the
bindings take, and a word means the same value in the synth engine, the
composer's Synth, the scene text and the SigMF annotations."""

import json
import re

import numpy as np
import pytest

from zelkor import tessel
from zelkor.accumulator import AccTrace
from zelkor.acquire import Acquisition, BurstAcquisition, BurstCapture, CarrierAcquisition
from zelkor.tessel_compose import Composer, Segment, Synth

E = np.zeros(0, np.uint8)
C7 = np.array([1, 1, 1, 0, 1, 0, 0], np.uint8)
ZC = np.exp(-1j * np.pi * np.arange(31) * np.arange(1, 32) / 31).astype(np.complex64)


def listed(msg):
    """The words a refusal lists, in its order, whatever its wording."""
    if m := re.search(r"\(choices: ([^)]*)\)", msg):
        return m.group(1).split(", ")
    if m := re.search(r"must be (?:one of )?(.*), got '", msg):
        return re.findall(r'"([^"]*)"', m.group(1))
    if m := re.search(r"must be (.*)$", msg):
        return re.findall(r"'([^']*)'", m.group(1))
    raise AssertionError(f"no word list in {msg!r}")


def dsss_cont(w):
    tessel._SynthEngine("dsss").set_dsss_cont(C7, 1.0, data=w)


def sigmf(**kw):
    return Composer(Segment(type="tone", num_samples=10)).to_sigmf(**kw)


# (enumeration, binding, call with one word): every binding that takes words.
USERS = [
    ("type", "_SynthEngine", lambda w: tessel._SynthEngine(type=w)),
    ("type", "Synth", lambda w: Synth(type=w)),
    ("snr_mode", "_SynthEngine", lambda w: tessel._SynthEngine(snr_mode=w)),
    ("snr_mode", "Synth", lambda w: Synth(snr_mode=w)),
    ("lfsr", "PN", lambda w: tessel.PN(poly=0x41, seed=1, length=7, lfsr=w)),
    ("lfsr", "_SynthEngine", lambda w: tessel._SynthEngine(lfsr=w)),
    ("lfsr", "Synth", lambda w: Synth(lfsr=w)),
    ("lfsr", "Frame", lambda w: tessel.Frame(E, E, E, preamble_lfsr=w)),
    ("lfsr", "FrameDesc.add_field", lambda w: tessel.FrameDesc(E, E, E).add_field(C7, lfsr=w)),
    ("seq_kind", "Frame", lambda w: tessel.Frame(E, E, E, payload_kind=w, payload_nbits=7, payload_reg_bits=3)),
    ("seq_kind", "FrameDesc.add_field",
     lambda w: tessel.FrameDesc(E, E, E).add_field(C7, kind=w, gen_len=7, reg_bits=3)),
    ("crc", "Frame", lambda w: tessel.Frame(E, C7, C7, crc=w)),
    ("crc", "Synth", lambda w: Synth(crc=w)),
    ("modulation", "Synth", lambda w: Synth(modulation=w)),
    ("pulse", "Synth", lambda w: Synth(pulse=w)),
    ("doppler_lifetime", "Synth", lambda w: Synth(doppler_lifetime=w)),
    ("gap_noise", "Segment", lambda w: Segment(gap_noise=w)),
    ("dsss_data", "_SynthEngine.set_dsss_cont", dsss_cont),
    ("window", "CarrierAcquisition", lambda w: CarrierAcquisition(8000.0, 1000.0, window=w)),
    ("trace_mode", "AccTrace", lambda w: AccTrace(8, mode=w)),
    ("noise_mode", "Acquisition", lambda w: Acquisition(C7, noise_mode=w)),
    ("noise_mode", "BurstAcquisition", lambda w: BurstAcquisition(ZC, noise_mode=w)),
    ("noise_mode", "BurstCapture", lambda w: BurstCapture(ZC, reps=2, burst_len=64, noise_mode=w)),
    ("sample_type", "Composer.to_sigmf", lambda w: sigmf(sample_type=w)),
    ("endian", "Composer.to_sigmf", lambda w: sigmf(endian=w)),
]

# The words in the enumeration's value order; one wording lists them otherwise.
ORDER_OF_THE_TEXT = {("dsss_data", "_SynthEngine.set_dsss_cont")}


def refusal(call):
    with pytest.raises(ValueError) as e:
        call("no such word")
    return str(e.value)


def accepts(call, word, msg_of):
    """The word passes the word check (the call may still refuse other
    settings, but never with the word's refusal)."""
    try:
        call(word)
    except Exception as e:
        assert str(e) != msg_of(word), f"{word!r} is listed but refused"


# A search designed short of its pd warns; that is not what is tested here.
@pytest.mark.filterwarnings("ignore:.*under-powered")
@pytest.mark.parametrize("enum, where, call", USERS, ids=[f"{e}-{w}" for e, w, _ in USERS])
def test_a_refusal_lists_exactly_the_words_accepted(enum, where, call):
    msg = refusal(call)
    words = listed(msg)
    assert len(words) >= 2 and len(set(words)) == len(words)
    for w in words:
        accepts(call, w, lambda g: msg.replace("no such word", g))
    # Near misses of every listed word are refused with the same text.
    for w in words:
        for bad in (w.upper(), w + " ", w[:-1]):
            if bad not in words:
                with pytest.raises(ValueError) as e:
                    call(bad)
                assert listed(str(e.value)) == words


def test_every_binding_of_an_enumeration_lists_the_same_words():
    seen = {}
    for enum, where, call in USERS:
        words = listed(refusal(call))
        if (enum, where) in ORDER_OF_THE_TEXT:
            words = sorted(words)
            seen.setdefault(enum + " (as a set)", []).append((where, words))
            continue
        seen.setdefault(enum, []).append((where, words))
    for enum, lists in seen.items():
        assert all(words == lists[0][1] for _, words in lists), (enum, lists)
    # Enumerations with words in both the engine's and the composer's module.
    assert len(seen["type"]) == len(seen["snr_mode"]) == 2 and len(seen["lfsr"]) == 5
    # The synth engine's data words are its value order, which the text reorders.
    data = listed(refusal(dsss_cont))
    assert sorted(data) == sorted(["none", "bits", "prbs"])


TYPES = listed(refusal(lambda w: Synth(type=w)))


def one_of(t):
    if t == "dsss":
        return Segment(type="dsss", acq_code="101", acq_reps=4, data_code="10", bits="1", num_samples=100)
    return Segment(type=t, num_samples=10, snr=10.0)


@pytest.mark.parametrize("t", TYPES)
def test_a_type_word_means_one_waveform_everywhere(t):
    value = TYPES.index(t)
    assert tessel._SynthEngine(type=t).get_wtype() == value
    c = Composer(one_of(t))
    src = json.loads(c.to_json())["segments"][0]
    assert src["type"] == t and Composer.from_json(c.to_json()).segments[0].sources[0].type == t
    labels = {a["core:label"] for a in json.loads(c.to_sigmf())["annotations"]}
    assert t in labels and labels <= {t, "noise"}


SOURCE_WORDS = [  # (setting, a source that writes it, the words of the setting)
    ("snr_mode", dict(type="bpsk", snr=10.0), listed(refusal(lambda w: Synth(snr_mode=w)))),
    ("lfsr", dict(type="pn"), listed(refusal(lambda w: Synth(lfsr=w)))),
    ("modulation", dict(type="bits", bits="1011"), listed(refusal(lambda w: Synth(modulation=w)))),
    ("pulse", dict(type="bpsk"), listed(refusal(lambda w: Synth(pulse=w)))),
    ("crc", dict(type="bits", bits="1011", sync="1"), listed(refusal(lambda w: Synth(crc=w)))),
    ("doppler_lifetime", dict(type="bpsk", doppler=1.0), listed(refusal(lambda w: Synth(doppler_lifetime=w)))),
]


@pytest.mark.parametrize("key, kw, words", SOURCE_WORDS, ids=[k for k, _, _ in SOURCE_WORDS])
def test_source_words_survive_the_scene_text(key, kw, words):
    for w in words:
        c = Composer(Segment(num_samples=16, **kw, **{key: w}))
        text = c.to_json()
        again = Composer.from_json(text)
        assert getattr(again.segments[0].sources[0], key) == w
        assert again.to_json() == text
        assert np.array_equal(again.compose(), Composer(Segment(num_samples=16, **kw, **{key: w})).compose())
        written = json.loads(text)["segments"][0].get(key)
        assert written in (w, None)  # a default may be left out ...
        if written is None:  # ... and then reads back as that default
            assert getattr(Composer.from_json(text.replace(f'"{key}"', '"unused"')).segments[0].sources[0],
                           key) == w


def test_sigmf_words_are_the_composer_words():
    c = Composer([Segment(type="bpsk", snr=6.0, snr_mode=m, num_samples=10, doppler=1.0, doppler_lifetime=d)
                  for m in listed(refusal(lambda w: Synth(snr_mode=w)))
                  for d in listed(refusal(lambda w: Synth(doppler_lifetime=w)))])
    ann = [a for a in json.loads(c.to_sigmf())["annotations"] if a["core:label"] == "bpsk"]
    got = [(a["tesselgen:snr_mode"], a["tesselgen:doppler_lifetime"]) for a in ann]
    want = [(s.sources[0].snr_mode, s.sources[0].doppler_lifetime) for s in c.segments]
    assert got == want and len(set(got)) == len(got) == 8
    for row, word in enumerate(listed(refusal(lambda w: sigmf(sample_type=w)))):
        name = json.loads(sigmf(sample_type=word, endian="be"))["global"]["core:datatype"]
        assert name.startswith(("c" if row < 5 else "r") + word.lstrip("c"))
        assert name.endswith("_be") == (not word.endswith("8"))
