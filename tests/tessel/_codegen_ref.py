"""Plain-Python models of the shift registers, written from their defining
step rules, used as independent references by the generator tests."""


def width_mask(length):
    return (1 << length) - 1


def galois_chips(poly, reg, length, count):
    """Galois right-shift register: emit bit 0, then
    reg = mask & ((reg >> 1) ^ (poly if the chip is 1))."""
    mask = width_mask(length)
    poly &= mask
    out = []
    for _ in range(count):
        bit = reg & 1
        out.append(bit)
        reg = mask & ((reg >> 1) ^ (poly if bit else 0))
    return out


def fibonacci_chips(poly, reg, length, count):
    """Fibonacci register of the same polynomial: emit bit 0, feed the parity
    of reg & taps into the top stage, where taps = 1 | (poly << 1) without
    poly's top bit."""
    mask = width_mask(length)
    taps = (1 | ((poly & width_mask(length - 1)) << 1)) & mask
    out = []
    for _ in range(count):
        out.append(reg & 1)
        f = bin(reg & taps).count("1") & 1
        reg = (f << (length - 1)) | (reg >> 1)
    return out


def gold_chips(taps_a, reg_a, taps_b, reg_b, length, count):
    """Two Fibonacci registers shifting up; the chip is the XOR of the top
    stages before the step; tap bit k is stage k + 1."""
    mask = width_mask(length)
    taps_a, taps_b, reg_a, reg_b = taps_a & mask, taps_b & mask, reg_a & mask, reg_b & mask
    out = []
    for _ in range(count):
        out.append(((reg_a ^ reg_b) >> (length - 1)) & 1)
        fa = bin(reg_a & taps_a).count("1") & 1
        fb = bin(reg_b & taps_b).count("1") & 1
        reg_a = mask & ((reg_a << 1) | fa)
        reg_b = mask & ((reg_b << 1) | fb)
    return out


def bits_of(m):
    return [k for k in range(m.bit_length()) if (m >> k) & 1]
