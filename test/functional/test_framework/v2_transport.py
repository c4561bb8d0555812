#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The encrypted peer transport for tests, standard library only.

Everything is written on Python integers and hashlib/hmac: secp256k1 and ElligatorSwift arithmetic,
the x-only ECDH with its tagged hash, HKDF-SHA256, ChaCha20, Poly1305, the ChaCha20-Poly1305 AEAD, the
forward-secure length stream and packet AEAD (rekeyed every 224 uses), the key schedule, v2 packets
and V3 frames. Nothing here imports node code: agreeing with a real node is the check.

`TransportCipher` holds one side's keys; the socket handling lives in p2p.py.
"""

import hashlib
import hmac
import random

# ---------------------------------------------------------------------------------------------------
# secp256k1

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
GX = 0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798
GY = 0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8


def fe_sqrt(a):
    """A square root of a mod P, or None when a is not a square (P = 3 mod 4)."""
    a %= P
    r = pow(a, (P + 1) // 4, P)
    return r if r * r % P == a else None


def fe_inv(a):
    return pow(a, P - 2, P)


def is_valid_x(x):
    """Whether x is the x coordinate of a curve point (x^3 + 7 is a square)."""
    return fe_sqrt(x * x * x + 7) is not None


def lift_x(x):
    """The curve point with this x coordinate and an even y, or None."""
    y = fe_sqrt(x * x * x + 7)
    if y is None:
        return None
    return (x % P, y if y % 2 == 0 else P - y)


def _jacobian_double(pt):
    x, y, z = pt
    if y == 0 or z == 0:
        return (0, 1, 0)
    ysq = y * y % P
    s = 4 * x * ysq % P
    m = 3 * x * x % P
    nx = (m * m - 2 * s) % P
    ny = (m * (s - nx) - 8 * ysq * ysq) % P
    nz = 2 * y * z % P
    return (nx, ny, nz)


def _jacobian_add(p1, p2):
    x1, y1, z1 = p1
    x2, y2, z2 = p2
    if z1 == 0:
        return p2
    if z2 == 0:
        return p1
    z1z1 = z1 * z1 % P
    z2z2 = z2 * z2 % P
    u1 = x1 * z2z2 % P
    u2 = x2 * z1z1 % P
    s1 = y1 * z2 * z2z2 % P
    s2 = y2 * z1 * z1z1 % P
    if u1 == u2:
        if s1 != s2:
            return (0, 1, 0)
        return _jacobian_double(p1)
    h = (u2 - u1) % P
    r = (s2 - s1) % P
    hh = h * h % P
    hhh = h * hh % P
    v = u1 * hh % P
    nx = (r * r - hhh - 2 * v) % P
    ny = (r * (v - nx) - s1 * hhh) % P
    nz = h * z1 * z2 % P
    return (nx, ny, nz)


def point_mul(point, k):
    """k times an affine point; the affine result, or None for infinity."""
    result = (0, 1, 0)
    addend = (point[0], point[1], 1)
    k %= N
    while k:
        if k & 1:
            result = _jacobian_add(result, addend)
        addend = _jacobian_double(addend)
        k >>= 1
    x, y, z = result
    if z == 0:
        return None
    zinv = fe_inv(z)
    zinv2 = zinv * zinv % P
    return (x * zinv2 % P, y * zinv2 * zinv % P)


# ---------------------------------------------------------------------------------------------------
# ElligatorSwift: a curve x coordinate as 64 uniform-looking bytes (two field elements u, t).

SQRT_MINUS_3 = fe_sqrt(-3)


def xswiftec(u, t):
    """The x coordinate that the encoding (u, t) stands for; every (u, t) decodes to one."""
    u %= P
    t %= P
    if u == 0:
        u = 1
    if t == 0:
        t = 1
    if (u * u * u + t * t + 7) % P == 0:
        t = 2 * t % P
    big_x = (u * u * u + 7 - t * t) * fe_inv(2 * t) % P
    big_y = (big_x + t) * fe_inv(SQRT_MINUS_3 * u) % P
    x = (u + 4 * big_y * big_y) % P
    if is_valid_x(x):
        return x
    x = (-big_x * fe_inv(big_y) - u) * fe_inv(2) % P
    if is_valid_x(x):
        return x
    return (big_x * fe_inv(big_y) - u) * fe_inv(2) % P


def xswiftec_inv(x, u, case):
    """A t with xswiftec(u, t) == x for this branch `case` (0 to 7), or None."""
    u %= P
    if case & 2 == 0:
        if is_valid_x(-x - u):
            return None
        v = x
        denom = (u * u + u * v + v * v) % P
        if denom == 0:
            return None
        s = -(u * u * u + 7) * fe_inv(denom) % P
    else:
        s = (x - u) % P
        if s == 0:
            return None
        r = fe_sqrt(-s * (4 * (u * u * u + 7) + 3 * s * u * u))
        if r is None:
            return None
        if case & 1 and r == 0:
            return None
        v = (r * fe_inv(s) - u) * fe_inv(2) % P
    w = fe_sqrt(s)
    if w is None:
        return None
    half = fe_inv(2)
    if case & 5 == 0:
        return -w * (u * (1 - SQRT_MINUS_3) * half + v) % P
    if case & 5 == 1:
        return w * (u * (1 + SQRT_MINUS_3) * half + v) % P
    if case & 5 == 4:
        return w * (u * (1 - SQRT_MINUS_3) * half + v) % P
    return -w * (u * (1 + SQRT_MINUS_3) * half + v) % P


def ellswift_decode(encoding):
    """The x coordinate of a 64-byte encoding."""
    assert len(encoding) == 64
    return xswiftec(int.from_bytes(encoding[:32], "big"), int.from_bytes(encoding[32:], "big"))


def ellswift_encode(x, rng):
    """A 64-byte encoding of the x coordinate, drawn with rng (a random.Random)."""
    while True:
        u = rng.randrange(1, P)
        t = xswiftec_inv(x, u, rng.randrange(8))
        # Only what decodes back counts: the decoder's branch order decides which preimages are valid.
        if t is not None and xswiftec(u, t) == x:
            return u.to_bytes(32, "big") + t.to_bytes(32, "big")


def ellswift_create(privkey, rng):
    """The 64-byte encoding of the public key of privkey."""
    return ellswift_encode(point_mul((GX, GY), privkey)[0], rng)


# SHA-256 of the transport's ECDH tag: the shared secret is a tagged hash (this digest twice, then the
# initiator's encoding, the responder's encoding and the shared x coordinate).
ECDH_TAG_HASH = bytes.fromhex("98f15cda57c93e51b1aff022215ca652855bc791bad28d1ed7674c994004ae63")


def ellswift_ecdh_xonly(privkey, their_encoding):
    point = lift_x(ellswift_decode(their_encoding))
    return point_mul(point, privkey)[0].to_bytes(32, "big")


def transport_ecdh(privkey, ours, theirs, initiating):
    shared_x = ellswift_ecdh_xonly(privkey, theirs)
    first, second = (ours, theirs) if initiating else (theirs, ours)
    return hashlib.sha256(ECDH_TAG_HASH + ECDH_TAG_HASH + first + second + shared_x).digest()


# ---------------------------------------------------------------------------------------------------
# HKDF-SHA256 (32-byte outputs)

def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, length=32):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


# ---------------------------------------------------------------------------------------------------
# ChaCha20, Poly1305 and the AEAD

MASK32 = 0xFFFFFFFF
CHACHA_CONSTANTS = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)


def _rotl(v, c):
    return ((v << c) & MASK32) | (v >> (32 - c))


def chacha20_block(key, counter, nonce):
    """One 64-byte block: 32-byte key, 32-bit block counter, 12-byte nonce."""
    state = list(CHACHA_CONSTANTS) + [int.from_bytes(key[i:i + 4], "little") for i in range(0, 32, 4)]
    state += [counter & MASK32] + [int.from_bytes(nonce[i:i + 4], "little") for i in range(0, 12, 4)]
    x = state[:]

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = _rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = _rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = _rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = _rotl(x[b] ^ x[c], 7)

    for _ in range(10):
        qr(0, 4, 8, 12)
        qr(1, 5, 9, 13)
        qr(2, 6, 10, 14)
        qr(3, 7, 11, 15)
        qr(0, 5, 10, 15)
        qr(1, 6, 11, 12)
        qr(2, 7, 8, 13)
        qr(3, 4, 9, 14)
    return b"".join(((x[i] + state[i]) & MASK32).to_bytes(4, "little") for i in range(16))


def nonce96(first, second):
    """The 12-byte nonce of a (32-bit, 64-bit) pair, both little-endian."""
    return first.to_bytes(4, "little") + second.to_bytes(8, "little")


def xor_bytes(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b[:len(a)], "little")).to_bytes(len(a), "little")


def chacha20_keystream(key, nonce, counter, length):
    out = bytearray()
    while len(out) < length:
        out += chacha20_block(key, counter, nonce)
        counter += 1
    return bytes(out[:length])


def chacha20_encrypt(key, nonce, counter, data):
    return xor_bytes(data, chacha20_keystream(key, nonce, counter, len(data))) if data else b""


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:32], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        block = msg[i:i + 16] + b"\x01"
        acc = (acc + int.from_bytes(block, "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def _pad16(data):
    return b"\x00" * (-len(data) % 16)


def aead_encrypt(key, nonce, aad, plaintext):
    """ChaCha20-Poly1305 of RFC 8439: ciphertext followed by the 16-byte tag."""
    ciphertext = chacha20_encrypt(key, nonce, 1, plaintext)
    poly_key = chacha20_block(key, 0, nonce)[:32]
    mac_data = aad + _pad16(aad) + ciphertext + _pad16(ciphertext)
    mac_data += len(aad).to_bytes(8, "little") + len(ciphertext).to_bytes(8, "little")
    return ciphertext + poly1305(poly_key, mac_data)


def aead_decrypt(key, nonce, aad, data):
    """The plaintext, or None when the tag does not match."""
    if len(data) < 16:
        return None
    ciphertext, tag = data[:-16], data[-16:]
    poly_key = chacha20_block(key, 0, nonce)[:32]
    mac_data = aad + _pad16(aad) + ciphertext + _pad16(ciphertext)
    mac_data += len(aad).to_bytes(8, "little") + len(ciphertext).to_bytes(8, "little")
    if not hmac.compare_digest(poly1305(poly_key, mac_data), tag):
        return None
    return chacha20_encrypt(key, nonce, 1, ciphertext)


REKEY_INTERVAL = 224


class FSChaCha20:
    """A stream cipher for short messages that takes its next key from its own keystream after every
    REKEY_INTERVAL messages; the stream runs on across messages without a seek."""

    def __init__(self, key, rekey_interval=REKEY_INTERVAL):
        self.key = key
        self.rekey_interval = rekey_interval
        self.chunk_counter = 0
        self.rekey_counter = 0
        self.block_counter = 0
        self.buffer = b""

    def _keystream(self, length):
        while len(self.buffer) < length:
            self.buffer += chacha20_block(self.key, self.block_counter, nonce96(0, self.rekey_counter))
            self.block_counter += 1
        out, self.buffer = self.buffer[:length], self.buffer[length:]
        return out

    def crypt(self, data):
        out = xor_bytes(data, self._keystream(len(data)))
        self.chunk_counter += 1
        if self.chunk_counter == self.rekey_interval:
            self.key = self._keystream(32)
            self.rekey_counter += 1
            self.block_counter = 0
            self.buffer = b""
            self.chunk_counter = 0
        return out


class FSChaCha20Poly1305:
    """The packet AEAD: nonce (packet counter, rekey counter); after every REKEY_INTERVAL packets the
    next key is keystream at nonce (0xFFFFFFFF, rekey counter) from block 1."""

    def __init__(self, key, rekey_interval=REKEY_INTERVAL):
        self.key = key
        self.rekey_interval = rekey_interval
        self.packet_counter = 0
        self.rekey_counter = 0

    def _advance(self):
        self.packet_counter += 1
        if self.packet_counter == self.rekey_interval:
            self.key = chacha20_keystream(self.key, nonce96(0xFFFFFFFF, self.rekey_counter), 1, 32)
            self.rekey_counter += 1
            self.packet_counter = 0

    def encrypt(self, aad, plaintext):
        out = aead_encrypt(self.key, nonce96(self.packet_counter, self.rekey_counter), aad, plaintext)
        self._advance()
        return out

    def decrypt(self, aad, data):
        out = aead_decrypt(self.key, nonce96(self.packet_counter, self.rekey_counter), aad, data)
        self._advance()
        return out


# ---------------------------------------------------------------------------------------------------
# Key schedule and packet formats

SALT_PREFIX = b"veldrin_v2_shared_secret"
GARBAGE_TERMINATOR_LEN = 16
MAX_GARBAGE_LEN = 4095
LENGTH_LEN = 3
EXPANSION = 20  # v2 packet: 3 length + 1 header + 16 tag
V3_LENGTH_LEN = 8
V3_EXPANSION = 25  # V3 frame: 8 length + 1 header + 16 tag
MAX_FRAME_CONTENTS = 0xFFFFFF
IGNORE_BIT = 0x80
MORE_BIT = 0x40
VERSION_PACKET_CONTENTS = b"\x03"


class TransportCipher:
    """One side's keys. `initialize` runs once the peer's 64-byte key is known."""

    def __init__(self, magic, rng, privkey=None):
        self.magic = magic
        self.privkey = privkey if privkey is not None else rng.randrange(1, N)
        self.our_pubkey = ellswift_create(self.privkey, rng)
        self.session_id = None

    def initialize(self, their_pubkey, initiating):
        secret = transport_ecdh(self.privkey, self.our_pubkey, their_pubkey, initiating)
        self.initialize_from_secret(secret, initiating)

    def initialize_from_secret(self, secret, initiating):
        prk = hkdf_extract(SALT_PREFIX + self.magic, secret)
        keys = {label: hkdf_expand(prk, label.encode()) for label in
                ("initiator_L", "initiator_P", "responder_L", "responder_P", "garbage_terminators", "session_id")}
        ours, theirs = ("initiator", "responder") if initiating else ("responder", "initiator")
        self.send_length = FSChaCha20(keys[ours + "_L"])
        self.send_packet = FSChaCha20Poly1305(keys[ours + "_P"])
        self.recv_length = FSChaCha20(keys[theirs + "_L"])
        self.recv_packet = FSChaCha20Poly1305(keys[theirs + "_P"])
        terminators = keys["garbage_terminators"]
        first, second = terminators[:16], terminators[16:]
        self.send_terminator, self.recv_terminator = (first, second) if initiating else (second, first)
        self.session_id = keys["session_id"]

    # v2 packets (the version packet and decoys before it)
    def encrypt_packet(self, contents, aad=b"", ignore=False, header=None, length=None):
        head = header if header is not None else (IGNORE_BIT if ignore else 0)
        length = len(contents) if length is None else length
        return (self.send_length.crypt(length.to_bytes(LENGTH_LEN, "little"))
                + self.send_packet.encrypt(aad, bytes([head]) + contents))

    def decrypt_length(self, data):
        return int.from_bytes(self.recv_length.crypt(data), "little")

    def decrypt_packet(self, data, aad=b""):
        """(header byte, contents), or None on a bad tag."""
        plain = self.recv_packet.decrypt(aad, data)
        if plain is None:
            return None
        return plain[0], plain[1:]

    # V3 frames (every application message)
    def encrypt_frame(self, contents, ignore=False, more=False, header=None, length=None):
        head = header if header is not None else (IGNORE_BIT if ignore else 0) | (MORE_BIT if more else 0)
        length = len(contents) if length is None else length
        return (self.send_length.crypt(length.to_bytes(V3_LENGTH_LEN, "little"))
                + self.send_packet.encrypt(b"", bytes([head]) + contents))

    def encrypt_frame_length(self, length):
        """Only an encrypted length field (for a frame that is never sent whole)."""
        return self.send_length.crypt(length.to_bytes(V3_LENGTH_LEN, "little"))


# ---------------------------------------------------------------------------------------------------
# V3 message types

SHORT_MESSAGE_IDS = [
    "", "addr", "block", "blocktxn", "cmpctblock", "feefilter", "filteradd", "filterclear", "filterload",
    "getblocks", "getblocktxn", "getdata", "getheaders", "headers", "inv", "mempool", "merkleblock",
    "notfound", "ping", "pong", "sendcmpct", "tx", "getcfilters", "cfilter", "getcfheaders", "cfheaders",
    "getcfcheckpt", "cfcheckpt", "addrv2", "", "", "", "",
]
SHORT_ID_OF = {}
for _id in range(1, 33):
    SHORT_ID_OF.setdefault(SHORT_MESSAGE_IDS[_id], _id)


def encode_message_type(msgtype):
    if msgtype in SHORT_ID_OF:
        return bytes([SHORT_ID_OF[msgtype]])
    raw = msgtype.encode("ascii")
    assert len(raw) <= 12
    return b"\x00" + raw + b"\x00" * (12 - len(raw))


def decode_message_type(contents):
    """(type, bytes used), or None for an invalid encoding."""
    if not contents:
        return None
    first = contents[0]
    if 1 <= first <= 32:
        return SHORT_MESSAGE_IDS[first], 1
    if first != 0 or len(contents) < 13:
        return None
    field = contents[1:13]
    end = field.find(b"\x00")
    name = field if end < 0 else field[:end]
    if any(c < 0x20 or c > 0x7F for c in name) or (end >= 0 and any(field[end:])):
        return None
    return name.decode("ascii"), 13


def split_message(msgtype, payload):
    """The contents of the frames of one message and their MORE flags."""
    head = encode_message_type(msgtype) + len(payload).to_bytes(8, "little")
    first_room = MAX_FRAME_CONTENTS - len(head)
    frames = [head + payload[:first_room]]
    rest = payload[first_room:]
    while rest:
        frames.append(rest[:MAX_FRAME_CONTENTS])
        rest = rest[MAX_FRAME_CONTENTS:]
    return [(contents, i + 1 < len(frames)) for i, contents in enumerate(frames)]


def make_rng(seed):
    return random.Random(seed)
