#!/usr/bin/env python3
"""Writes block_filters.txt: known answers for the compact block filter code, computed here
independently with Python's standard library only (SipHash-2-4 written from the SipHash paper and
checked against its published test vectors; SHA-256 from hashlib). Run once by hand; the build never
runs it.

Lines:
  range  <k0 hex> <k1 hex> <N> <M> <element hex> <value>     (the range F is N * M)
  filter <name> <block hash hex (stored order)> <element hex,...|-> <encoded hex> <filter hash hex> <header hex>
  chain  <header 1 hex> <header 2 hex> <header 3 hex>     (headers of the first three "filter" lines, from 32 zero bytes)
  gcs    <k0 hex> <k1 hex> <P> <M> <elements> <encoded hex>
Elements are hex joined with ",", an empty element "~", none "-".
Hashes are written in stored byte order.
"""
import hashlib
import struct

MASK = (1 << 64) - 1
P = 19
M = 784931


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash24(k0, k1, data):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m = struct.unpack_from("<Q", data, i)[0]
        v3 ^= m; rnd(); rnd(); v0 ^= m
    tail = data[full:] + bytes(7 - n % 8) + bytes([n & 0xFF])
    m = struct.unpack("<Q", tail)[0]
    v3 ^= m; rnd(); rnd(); v0 ^= m
    v2 ^= 0xFF
    for _ in range(4):
        rnd()
    return v0 ^ v1 ^ v2 ^ v3


def check_siphash():
    # The SipHash paper's appendix: key 00..0f, message 00..0e.
    key = bytes(range(16))
    k0, k1 = struct.unpack("<QQ", key)
    assert siphash24(k0, k1, bytes(range(15))) == 0xA129CA6149BE45E5
    # First entries of the reference vector table (64-bit outputs, little-endian bytes).
    assert siphash24(k0, k1, b"").to_bytes(8, "little").hex() == "310e0edd47db6f72"
    assert siphash24(k0, k1, bytes([0])).to_bytes(8, "little").hex() == "fd67dc93c539f874"


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


class Bits:
    def __init__(self):
        self.bits = []

    def write(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def bytes(self):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, padded[i:i + 8])), 2) for i in range(0, len(padded), 8))


def keys(block_hash):
    return struct.unpack("<QQ", block_hash[:16])


def hash_to_range(k0, k1, F, element):
    return (siphash24(k0, k1, element) * F) >> 64


def encode(block_hash, elements):
    k0, k1 = keys(block_hash)
    return encode_with(k0, k1, P, M, elements)


def encode_with(k0, k1, P, M, elements):
    elements = set(elements)
    N = len(elements)
    F = N * M
    out = compact_size(N)
    if N == 0:
        return out
    values = sorted(hash_to_range(k0, k1, F, e) for e in elements)
    bits = Bits()
    last = 0
    for v in values:
        delta = v - last
        last = v
        q = delta >> P
        bits.write((1 << q) - 1, q)  # q one-bits (the code splits runs at 64; the bits are the same)
        bits.write(0, 1)
        bits.write(delta & ((1 << P) - 1), P)
    return out + bits.bytes()


def elements_text(elems):
    """Elements joined with ",", an empty element written "~", no elements "-"."""
    return ",".join(e.hex() or "~" for e in elems) if elems else "-"


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def main():
    check_siphash()
    lines = []
    rng_state = [0x1234567]

    def det_bytes(n):
        out = bytearray()
        for _ in range(n):
            rng_state[0] = (rng_state[0] * 6364136223846793005 + 1442695040888963407) & MASK
            out.append(rng_state[0] >> 56)
        return bytes(out)

    # HashToRange under chosen keys.
    for k0, k1, N, m, element in [
        (0, 0, 1, 784931, b""),
        (0x0706050403020100, 0x0F0E0D0C0B0A0908, 3, 784931, bytes(range(15))),
        (0xFFFFFFFFFFFFFFFF, 1, 10000, 784931, b"\x00"),
        (0x0123456789ABCDEF, 0xFEDCBA9876543210, 1 << 25, 0xFFFFFFFF, b"tarnwick"),
        (5, 6, 0, 784931, b"anything"),
    ]:
        lines.append("range %016x %016x %d %d %s %d" % (k0, k1, N, m, element.hex() or "~", hash_to_range(k0, k1, N * m, element)))

    filters = []
    bh = lambda seed: hashlib.sha256(b"block" + bytes([seed])).digest()
    filters.append(("empty", bh(1), []))
    filters.append(("one", bh(2), [bytes.fromhex("0014") + bytes(20)]))
    filters.append(("duplicates", bh(3), [b"\x51", b"\x52", b"\x51", b"\x52", b"\x53"]))
    filters.append(("sizes", bh(4), [b"", b"\x00", det_bytes(75), det_bytes(10000)]))
    filters.append(("many", bh(5), [det_bytes(1 + i % 40) for i in range(300)]))
    prev = bytes(32)
    headers = []
    for name, h, elems in filters:
        enc = encode(h, elems)
        fh = dsha(enc)
        header = dsha(fh + prev)
        prev = header
        headers.append(header)
        lines.append("filter %s %s %s %s %s %s" % (name, h.hex(), elements_text(elems), enc.hex(), fh.hex(), header.hex()))
    lines.append("chain %s %s %s" % tuple(x.hex() for x in headers[:3]))
    # Small parameters give quotients far above 64, which the coder writes as several runs of ones.
    for k0, k1, p, m, elems in [
        (1, 2, 1, 5000, [b"\xaa", b"\xbb"]),
        (3, 4, 0, 1000, [b"x", b"y", b"z"]),
    ]:
        F = len(set(elems)) * m
        vals = sorted(hash_to_range(k0, k1, F, e) for e in set(elems))
        deltas = [b - a for a, b in zip([0] + vals, vals)]
        assert max(d >> p for d in deltas) > 64, deltas
        lines.append("gcs %016x %016x %d %d %s %s" % (k0, k1, p, m, elements_text(elems), encode_with(k0, k1, p, m, elems).hex()))
    with open(__file__.replace(".py", ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
