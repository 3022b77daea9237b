"""The allocation counter: the test-only preload library
``zelkor/_alloc_counter.so`` (common/alloc_counter.c) counts every heap
allocation of the process between ``zk_alloc_counter_start()`` and
``zk_alloc_counter_stop()``.

A test that counts carries ``@counts_allocations``: it runs only where the
counter is built in place, and never under the sanitizers, whose runtime
takes the preload and the allocation functions itself.  ``run_counted`` runs
its code in a fresh interpreter with the counter preloaded, after a prelude
that defines ``lib`` (the library) and ``count(call, reps=1)`` (the
allocations of ``reps`` calls of ``call``)."""

import os
import textwrap
from pathlib import Path

import pytest

import zelkor

ALLOC_COUNTER = Path(zelkor.__file__).parent / "_alloc_counter.so"

_PRELUDE = """\
import ctypes
lib = ctypes.CDLL(%r)
lib.zk_alloc_counter_stop.restype = ctypes.c_ulonglong
def count(call, reps=1):
    lib.zk_alloc_counter_start()
    for _ in range(reps):
        call()
    return lib.zk_alloc_counter_stop()
"""


def counts_allocations(test):
    """Mark a test that runs code under the allocation counter."""
    test = pytest.mark.skipif(not ALLOC_COUNTER.exists(), reason="allocation counter not built in place")(test)
    return pytest.mark.no_sanitizer(test)


def run_counted(isolated, code):
    """Run ``code`` (indented as it comes) through the ``isolated`` fixture
    with the counter preloaded and the prelude's ``lib`` and ``count``."""
    env = dict(os.environ, LD_PRELOAD=str(ALLOC_COUNTER))
    return isolated(_PRELUDE % str(ALLOC_COUNTER) + textwrap.dedent(code), env=env)
