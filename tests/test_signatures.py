"""Every public type, method and function of every module of the package
gives ``inspect.signature`` (help(), IDEs and argument binders rely on it),
and the signatures of the burst types hold the defaults the constructors
really take (a NaN design point included)."""

import importlib
import inspect
import math
import pkgutil

import numpy as np
import pytest

import zelkor
from zelkor import acquire

# Context-manager methods are public although their names are dunder.
DUNDER_METHODS = ("__enter__", "__exit__")


def public_modules():
    return sorted(m.name for m in pkgutil.iter_modules(zelkor.__path__) if not m.name.startswith("_"))


def public_callables():
    """(label, callable) for every module function, type and type method.
    Module attributes with one leading underscore count (``tessel._SynthEngine``
    is a public type); dunder attributes and sub-modules do not."""
    out = []
    for name in public_modules():
        mod = importlib.import_module("zelkor." + name)
        for attr, obj in sorted(vars(mod).items()):
            if attr.startswith("__") or inspect.ismodule(obj) or not callable(obj):
                continue
            out.append((f"{name}.{attr}", obj))
            if isinstance(obj, type):
                for meth in sorted(vars(obj)):
                    m = getattr(obj, meth)
                    if (not meth.startswith("_") or meth in DUNDER_METHODS) and callable(m):
                        out.append((f"{name}.{attr}.{meth}", m))
    return out


def test_every_public_callable_has_a_signature():
    found = public_callables()
    # The walk reaches every extension module and the burst types, so an
    # empty or partial walk cannot pass.
    assert {"accumulator", "acquire", "telemetry", "tessel", "tessel_compose", "tessel_plan",
            "tmcoding"} <= set(public_modules())
    labels = {label for label, _ in found}
    assert {"acquire.BurstAcquisition", "acquire.BurstCapture", "acquire.PersistentBurstCapture",
            "acquire.BurstCapture.push", "tessel._SynthEngine", "tessel.FrameDesc.add_stage_over",
            "tmcoding.asm_bits", "tessel_compose.tone", "tessel_compose.Segment.sum", "tessel_plan.Plan.at",
            "tessel_plan.PlanFromFile"} <= labels
    bad = []
    for label, obj in found:
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as e:
            bad.append(f"{label}: {e}")
    assert bad == []


ZC = np.exp(-1j * np.pi * 5 * np.arange(63) * np.arange(1, 64) / 63).astype(np.complex64)


@pytest.mark.parametrize("cls", [acquire.BurstAcquisition, acquire.BurstCapture, acquire.PersistentBurstCapture],
                         ids=lambda c: c.__name__)
def test_burst_signature_defaults_are_the_constructor_defaults(cls, tmp_path):
    """Passing every default of the signature explicitly builds the same
    engine as passing none: the same state blob and the same design."""
    params = inspect.signature(cls).parameters
    assert math.isnan(params["cn0_dbhz"].default)
    defaults = {k: p.default for k, p in params.items() if p.default is not inspect.Parameter.empty}
    assert {"reps", "fs", "cn0_dbhz", "pfa", "pd", "noise_mode", "doppler_rate"} <= set(defaults)

    def make(tag, **kw):
        if cls is acquire.PersistentBurstCapture:
            return cls(tmp_path / f"{tag}.cf32", ZC, **kw)
        return cls(ZC, **kw)

    plain, spelled = make("a"), make("b", **defaults)
    assert plain.get_state() == spelled.get_state()
    design = ("eta", "pd_predicted", "pd_burst", "n_noncoh", "doppler_bins", "doppler_span_hz")
    np.testing.assert_equal([getattr(plain, k) for k in design], [getattr(spelled, k) for k in design])
