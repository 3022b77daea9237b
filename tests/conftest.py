"""Shared test helpers.

Engines without a Python surface are reached through the private test-only
extension modules ``zelkor._<module>_tests`` (built from
``<module>/<module>_tests_module.cpp``), in the manner of NumPy's
``_multiarray_tests``.
"""

import os
import subprocess
import sys
import textwrap

import pytest

# `make sanitize` runs the suite over modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, their runtimes preloaded.
SANITIZED = bool(os.environ.get("ZELKOR_SANITIZE"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer: needs a preload library of its own, or runs under an address-space or data "
        "limit (the sanitizers' shadow memory cannot), so it is skipped under the sanitizers")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="cannot run under the sanitizers (see the no_sanitizer marker)")
    for item in items:
        if "no_sanitizer" in item.keywords:
            item.add_marker(skip)


def run_isolated(code: str, env=None, timeout=120) -> subprocess.CompletedProcess:
    """Run ``code`` in a fresh interpreter, so a crash fails the test instead
    of ending the run.  ``env`` (optional) replaces the environment; a run
    longer than ``timeout`` seconds (a hang) raises
    subprocess.TimeoutExpired."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=env)


@pytest.fixture
def isolated():
    return run_isolated
