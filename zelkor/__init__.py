"""zelkor: native signal-processing engines for DSSS and burst signals.

The engines live in extension modules imported as ``zelkor.<module>``
(``zelkor.accumulator``, ...).  Nothing is imported eagerly here, so a
program pays only for the modules it uses.
"""

__version__ = "0.1.0"
