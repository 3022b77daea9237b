"""Bit-level reference models shared by the coding and waveform tests."""

import numpy as np


def octet_bits(data):
    """The bits of octets (bytes or a uint8 array), most significant first."""
    return np.unpackbits(np.frombuffer(bytes(data), np.uint8))


def crc16_bitwise(bits):
    """CRC-16-CCITT over unpacked bits, bit by bit: polynomial 0x1021,
    register preset 0xFFFF, first bit most significant, no reflection, no
    final XOR; only bit 0 of each element counts."""
    c = 0xFFFF
    for b in bits:
        fb = ((c >> 15) ^ int(b)) & 1
        c = ((c << 1) ^ (0x1021 if fb else 0)) & 0xFFFF
    return c
