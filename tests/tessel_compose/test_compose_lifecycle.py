"""The composer module's objects from __init__ to their end.  A Composer
whose __init__ fails is open without a composer, whatever it was before.
What the objects hold goes with them: Synth, Segment, Timeline and Composer
may be subclassed, and Python makes a subclass's instances
garbage-collected: one caught in a reference cycle through its own
``__dict__`` is freed by the collector through the type's deallocation, its
engine freed and the Python objects it held let go.  A ComposerStream keeps
its Composer (and its pacer) exactly as long as it lives.  Those scenes run
in a fresh interpreter, so a deallocation that frees wrongly fails the test
instead of ending the run."""

import pytest

from zelkor.tessel_compose import Composer


def composer(state):
    c = Composer.__new__(Composer) if state == "never initialised" else Composer(type="tone", num_samples=8)
    if state == "closed":
        c.close()
    return c


@pytest.mark.parametrize("state", ["open", "closed", "never initialised"])
def test_a_failed_init_leaves_a_composer_open_without_one(state):
    c = composer(state)
    with pytest.raises(ValueError, match="^need at least one segment$"):
        c.__init__([])
    with pytest.raises(RuntimeError, match="^composer is not initialised$"):
        c.execute(1)
    c.close()
    with pytest.raises(RuntimeError, match="^composer already closed$"):
        c.execute(1)
    c.__init__(type="tone", num_samples=4)
    assert c.execute(9).size == 4


# Builds an instance of a subclass of the named type holding `held` (a
# weakly referable object) where the type holds Python objects, with its
# engine built where it has one; prints whether the cycle kept both alive
# before the collection and whether the collection freed both.
SCENE = """
import gc, weakref
from zelkor.tessel_compose import Composer, Segment, Synth, Timeline

class Held:
    pass

def make(cls, held):
    if issubclass(cls, Synth):
        obj = cls("noise", seed=3)
        obj.steps(16)                     # its own generator, built on first use
    elif issubclass(cls, Segment):
        obj = cls("tone", num_samples=8)
        obj.sources.append(held)          # the segment's own list holds it
    elif issubclass(cls, Timeline):
        obj = cls([held])
    else:
        obj = cls(type="tone", num_samples=64)
        obj.execute(16)
    obj.held = held
    return obj

gc.disable()
Mine = type("Mine", ({base},), {{}})
held = Held()
obj = make(Mine, held)
obj.me = obj                              # the cycle
gone, kept = weakref.ref(obj), weakref.ref(held)
del obj, held
print(gone() is not None, kept() is not None)
gc.collect()
print(gone() is None, kept() is None)
"""


@pytest.mark.parametrize("base", ["Synth", "Segment", "Timeline", "Composer"])
def test_a_subclass_instance_in_a_cycle_is_collected_with_what_it_holds(isolated, base):
    r = isolated(SCENE.format(base=base))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "True", "True"]


def test_a_stream_holds_its_composer_and_pacer_while_it_lives(isolated):
    r = isolated("""
        import weakref
        from zelkor.tessel_compose import Composer

        class Mine(Composer):
            pass

        c = Mine(type="tone", num_samples=64)
        plain, paced = c.stream(block=8), c.stream(block=8, realtime=1e12)
        print(next(plain).size, next(paced).size)   # the paced one has built its pacer
        probe = weakref.ref(c)
        del c
        alive = [probe() is not None]
        del plain
        alive.append(probe() is not None)
        del paced
        alive.append(probe() is not None)
        print(*alive)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["8", "8", "True", "True", "False"]
