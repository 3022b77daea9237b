import numpy as np
import pytest

from zelkor import tmcoding

# CCSDS 131.0-B attached sync marker.
ASM = np.unpackbits(np.frombuffer(bytes.fromhex("1ACFFC1D"), np.uint8))


def test_asm_bits_is_the_marker():
    a = tmcoding.asm_bits()
    assert a.dtype == np.uint8 and a.shape == (32,)
    np.testing.assert_array_equal(a, ASM)
    assert list(a[:8]) == [0, 0, 0, 1, 1, 0, 1, 0]
    assert int("".join(map(str, a)), 2) == 0x1ACFFC1D


def test_asm_bits_returns_a_fresh_array_every_call():
    a, b = tmcoding.asm_bits(), tmcoding.asm_bits()
    assert a is not b and not np.shares_memory(a, b)
    a[:] = 7
    np.testing.assert_array_equal(b, ASM)
    np.testing.assert_array_equal(tmcoding.asm_bits(), ASM)


def test_asm_bits_takes_no_arguments():
    with pytest.raises(TypeError):
        tmcoding.asm_bits(1)


def test_module_surface():
    public = [n for n in dir(tmcoding) if not n.startswith("_")]
    assert public == ["asm_bits"]
    assert "CCSDS 131.0-B TM Synchronization and Channel Coding" in tmcoding.__doc__
    assert "frame layer" in tmcoding.__doc__
