"""zelkor: native signal-processing engines for DSSS and burst signals.

The engines live in extension modules imported as ``zelkor.<module>``
(``zelkor.accumulator``, ...).  Nothing is imported eagerly here, so a
program pays only for the modules it uses.
"""

__version__ = "0.1.0"

# Frame stage kinds, for FrameDesc.add_stage and add_stage_over: the built-in
# kernels, and the first kind a caller's own kernel may take.
STAGE_CRC16 = 0
STAGE_RS = 1
STAGE_RANDOMISE = 2   # depth 2: the CCSDS 255-bit sequence; any other depth: the 131071-bit one
STAGE_CONV = 3
STAGE_INTERLEAVE = 4
STAGE_USER = 0x1000
