"""An argument whose conversion frees or rebuilds the engine it is passed
to.  A binding converts its arguments before it takes the engine, so such a
call must raise RuntimeError "destroyed" rather than use the engine it saw
before the conversion.  Tests that may crash import this in a fresh
interpreter, with this folder put first on ``sys.path``."""

from pathlib import Path

import numpy as np

# This folder, for the fresh interpreters' sys.path.
HERE = str(Path(__file__).parent)


class Hostile:
    """Converts to ``value`` (``__index__``, ``__float__``, ``__complex__``,
    ``__array__``); the first conversion first calls ``obj.destroy()``, or
    ``remake()`` when given (which rebuilds ``obj`` in place).  ``fired``
    tells whether a conversion ran."""

    def __init__(self, obj, value, remake=None):
        self.obj, self.value, self.remake, self.fired = obj, value, remake, False

    def _hit(self):
        if not self.fired:
            self.fired = True
            if self.remake is None:
                self.obj.destroy()
            else:
                self.remake()
        return self.value

    def __index__(self):
        return self._hit()

    def __float__(self):
        return float(self._hit())

    def __complex__(self):
        return complex(self._hit())

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self._hit(), dtype=dtype)
