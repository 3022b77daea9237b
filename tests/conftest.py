"""Shared test helpers.

Engines without a Python surface are reached through the private test-only
extension modules ``zelkor._<module>_tests`` (built from
``<module>/<module>_tests_module.cpp``), in the manner of NumPy's
``_multiarray_tests``.
"""

import subprocess
import sys
import textwrap

import pytest


def run_isolated(code: str, env=None) -> subprocess.CompletedProcess:
    """Run ``code`` in a fresh interpreter, so a crash fails the test instead
    of ending the run.  ``env`` (optional) replaces the environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120, env=env)


@pytest.fixture
def isolated():
    return run_isolated
