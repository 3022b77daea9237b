"""Source records shaped where Python cannot reach, through
zelkor._tessel_compose_tests."""

from zelkor import _tessel_compose_tests as tt
from zelkor.tessel_compose import Synth

PN, GOLD, DOTTED = 1, 2, 3  # sequence kinds: 0 literal, 1 pn, 2 gold, 3 dotted


def shaped(shape, **kw):
    """A Synth, then the record shaped by test-surface steps (name, *args)."""
    s = Synth(**kw)
    for step in shape:
        getattr(tt, step[0])(s, *step[1:])
    return s
