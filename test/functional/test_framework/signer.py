#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Keys, addresses and signed spends for the tests (standard library only).

Consensus takes only key-hash witness outputs (and post-quantum scripts), so every coin a test wants
to spend is paid to a key-hash witness output and spent with an ECDSA signature over the unified
signature hash, hash type 0x21:

    from test_framework.signer import Key, spend_coinbase
    key = Key.from_int(7)
    node.generate(101, address=key.address)
    tx = spend_coinbase(node, key, height=1, outputs=[(value, other.script)])
    node.rpc("sendrawtransaction", tx.serialize().hex())

Signatures use RFC 6979 nonces (HMAC-SHA256) and are low-S and strict DER, so the same key, message
and transaction always give the same bytes.

A signing device for the -signer program (fake_signer.py) is an ExtKey: it derives the keys of the
key origins a PSVT names from its root and signs the inputs that name its fingerprint, honestly or
after changing the transaction first (sign_psvt's modes):

    root = ExtKey.from_seed("device")
    receive = f"wpkh([{root.fingerprint().hex()}/84h/1h/0h]{root.derive(ACCOUNT_PATH).xpub()}/0/*)"
    answer = sign_psvt(psvt_bytes, root, mode="honest")
"""

import hashlib
import hmac
import struct

from test_framework.blocktools import Tx, TxIn, deser_bytes, hex_to_hash, ser_bytes

# secp256k1 domain parameters.
P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)

SIGHASH_ALL = 0x01
SIGHASH_UNIFIED = 0x20
SIGHASH_ANYONECANPAY = 0x80
SIGHASH_OUTPUT_MASK = 0x1F
# The hash type every key-hash witness spend signs with.
SIGHASH_KEYHASH = SIGHASH_ALL | SIGHASH_UNIFIED
SIGVERSION_BASE, SIGVERSION_WITNESS_V0, SIGVERSION_TAPROOT, SIGVERSION_TAPSCRIPT = 0, 1, 2, 3

REGTEST_HRP = "gtwkrt"
# The regtest prefix of private key texts.
REGTEST_SECRET_PREFIX = b"\xdf"
B58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
# Blocks before a coinbase may be spent.
COINBASE_MATURITY = 100
COIN = 100_000_000


# Point arithmetic in affine coordinates; None is the point at infinity. Slow but plain: a signature
# costs a few milliseconds, which the tests can afford.
def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0]:
        if (a[1] + b[1]) % P == 0:
            return None
        slope = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (slope * slope - a[0] - b[0]) % P
    return (x, (slope * (a[0] - x) - a[1]) % P)


def point_mul(point, scalar):
    result = None
    while scalar:
        if scalar & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        scalar >>= 1
    return result


def serialize_pubkey(point):
    return bytes([2 + (point[1] & 1)]) + point[0].to_bytes(32, "big")


def parse_pubkey(data):
    if len(data) != 33 or data[0] not in (2, 3):
        raise ValueError("not a compressed public key")
    x = int.from_bytes(data[1:], "big")
    y = pow((x * x * x + 7) % P, (P + 1) // 4, P)
    if (y * y - x * x * x - 7) % P:
        raise ValueError("not a point on the curve")
    if (y & 1) != (data[0] & 1):
        y = P - y
    return (x, y)


# Hashes.
def sha256(data):
    return hashlib.sha256(data).digest()


def tagged_hash(tag, data):
    prefix = sha256(tag.encode())
    return sha256(prefix + prefix + data)


def ripemd160(data):
    try:
        return hashlib.new("ripemd160", data).digest()
    except ValueError:  # OpenSSL builds without the legacy provider
        return _ripemd160(data)


def hash160(data):
    return ripemd160(sha256(data))


def _ripemd160(message):
    """RIPEMD-160 in Python, for an OpenSSL without it."""
    rl = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
          3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12, 1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
          4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13]
    rr = [5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
          15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13, 8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
          12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11]
    sl = [11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8, 7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
          11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5, 11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
          9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6]
    sr = [8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6, 9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
          9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5, 15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
          8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11]
    kl = [0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E]
    kr = [0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000]
    mask = 0xFFFFFFFF

    def f(j, x, y, z):
        if j == 0:
            return x ^ y ^ z
        if j == 1:
            return (x & y) | (~x & z)
        if j == 2:
            return (x | ~y) ^ z
        if j == 3:
            return (x & z) | (y & ~z)
        return x ^ (y | ~z)

    def rol(x, n):
        return ((x << n) | (x >> (32 - n))) & mask

    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    data = message + b"\x80" + b"\x00" * ((55 - len(message)) % 64) + struct.pack("<Q", 8 * len(message))
    for offset in range(0, len(data), 64):
        x = struct.unpack("<16I", data[offset:offset + 64])
        al, bl, cl, dl, el = h
        ar, br, cr, dr, er = h
        for j in range(80):
            r = j // 16
            t = rol((al + (f(r, bl, cl, dl) & mask) + x[rl[j]] + kl[r]) & mask, sl[j]) + el
            al, el, dl, cl, bl = el, dl, rol(cl, 10), bl, t & mask
            t = rol((ar + (f(4 - r, br, cr, dr) & mask) + x[rr[j]] + kr[r]) & mask, sr[j]) + er
            ar, er, dr, cr, br = er, dr, rol(cr, 10), br, t & mask
        t = (h[1] + cl + dr) & mask
        h[1] = (h[2] + dl + er) & mask
        h[2] = (h[3] + el + ar) & mask
        h[3] = (h[4] + al + br) & mask
        h[4] = (h[0] + bl + cr) & mask
        h[0] = t
    return struct.pack("<5I", *h)


# ECDSA.
def rfc6979_nonce(secret, msg32):
    """The deterministic nonce of RFC 6979 section 3.2 with HMAC-SHA256 and no extra data."""
    x = secret.to_bytes(32, "big")
    h1 = (int.from_bytes(msg32, "big") % N).to_bytes(32, "big")
    v, k = b"\x01" * 32, b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + h1, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h1, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        candidate = int.from_bytes(v, "big")
        if 1 <= candidate < N:
            yield candidate
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def der_encode(r, s):
    def integer(value):
        body = value.to_bytes((value.bit_length() + 8) // 8, "big")  # a leading zero when the top bit is set
        return b"\x02" + bytes([len(body)]) + body
    body = integer(r) + integer(s)
    return b"\x30" + bytes([len(body)]) + body


def der_decode(sig):
    if len(sig) < 8 or sig[0] != 0x30 or sig[1] != len(sig) - 2 or sig[2] != 2:
        raise ValueError("not a DER signature")
    rlen = sig[3]
    r = int.from_bytes(sig[4:4 + rlen], "big")
    if sig[4 + rlen] != 2 or sig[5 + rlen] + 6 + rlen != len(sig):
        raise ValueError("not a DER signature")
    return r, int.from_bytes(sig[6 + rlen:], "big")


def ecdsa_sign(secret, msg32):
    """A low-S DER signature (without hash-type byte) of the 32-byte message."""
    z = int.from_bytes(msg32, "big") % N
    for k in rfc6979_nonce(secret, msg32):
        r = point_mul(G, k)[0] % N
        if r == 0:
            continue
        s = pow(k, -1, N) * (z + r * secret) % N
        if s == 0:
            continue
        return der_encode(r, min(s, N - s))


def ecdsa_verify(pubkey, msg32, der_sig):
    r, s = der_decode(der_sig)
    if not (1 <= r < N and 1 <= s < N):
        return False
    point = parse_pubkey(pubkey)
    w = pow(s, -1, N)
    z = int.from_bytes(msg32, "big") % N
    total = point_add(point_mul(G, z * w % N), point_mul(point, r * w % N))
    return total is not None and total[0] % N == r


# Bech32 addresses (witness version 0 only).
BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _bech32_polymod(values):
    generator = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for value in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            chk ^= generator[i] if (top >> i) & 1 else 0
    return chk


def _hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def _convert_bits(data, from_bits, to_bits, pad):
    acc, bits, out = 0, 0, []
    for value in data:
        acc = (acc << from_bits) | value
        bits += from_bits
        while bits >= to_bits:
            bits -= to_bits
            out.append((acc >> bits) & ((1 << to_bits) - 1))
    if pad and bits:
        out.append((acc << (to_bits - bits)) & ((1 << to_bits) - 1))
    elif not pad and (bits >= from_bits or (acc << (to_bits - bits)) & ((1 << to_bits) - 1)):
        raise ValueError("bad padding")
    return out


def encode_witness_v0_address(program, hrp=REGTEST_HRP):
    data = [0] + _convert_bits(program, 8, 5, True)
    polymod = _bech32_polymod(_hrp_expand(hrp) + data + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in data + checksum)


def _bech32_symbols(address, hrp):
    """The data symbols (checksum included) of a bech32 text of the network."""
    address = address.lower()
    sep = address.rfind("1")
    if address[:sep] != hrp or len(address) - sep < 8:
        raise ValueError("wrong network or too short")
    data = [BECH32_CHARSET.index(c) for c in address[sep + 1:]]
    if _bech32_polymod(_hrp_expand(hrp) + data) != 1:
        raise ValueError("bad checksum")
    return data


def decode_modern_address(address, hrp=REGTEST_HRP):
    """The output script an ML-DSA address of the network carries whole, without a witness version."""
    return bytes(_convert_bits(_bech32_symbols(address, hrp)[:-6], 5, 8, False))


def decode_witness_v0_address(address, hrp=REGTEST_HRP):
    """The witness program of a version-0 bech32 address of the network."""
    data = _bech32_symbols(address, hrp)
    if data[0] != 0:
        raise ValueError("not witness version 0")
    program = bytes(_convert_bits(data[1:-6], 5, 8, False))
    if len(program) not in (20, 32):
        raise ValueError("bad program length")
    return program


def keyhash_script(key_hash):
    """The witness version-0 key-hash output script: OP_0, a push of the 20-byte hash."""
    return b"\x00\x14" + key_hash


class Key:
    """A private key with its compressed public key, key-hash witness script and regtest address."""

    def __init__(self, secret):
        if not 1 <= secret < N:
            raise ValueError("secret out of range")
        self.secret = secret
        self.pubkey = serialize_pubkey(point_mul(G, secret))
        self.key_hash = hash160(self.pubkey)
        self.script = keyhash_script(self.key_hash)
        self.address = encode_witness_v0_address(self.key_hash)

    @classmethod
    def from_int(cls, value):
        return cls(value)

    @classmethod
    def from_seed(cls, seed):
        """A key derived from any text or bytes, for tests that want many distinct keys."""
        if isinstance(seed, str):
            seed = seed.encode()
        return cls(int.from_bytes(sha256(b"tarnwick test key" + seed), "big") % (N - 1) + 1)

    def sign(self, msg32):
        return ecdsa_sign(self.secret, msg32)

    def wif(self):
        """The compressed-key private key text of the key on regtest."""
        return b58check(REGTEST_SECRET_PREFIX + self.secret.to_bytes(32, "big") + b"\x01")


def b58check(payload):
    """Base58 text of the payload followed by its four-byte double SHA-256 checksum."""
    data = payload + sha256(sha256(payload))[:4]
    number = int.from_bytes(data, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = B58_ALPHABET[digit] + text
    return "1" * (len(data) - len(data.lstrip(b"\x00"))) + text


# The unified signature hash.
def _ser_output(value, script):
    return struct.pack("<q", value) + ser_bytes(script)


def unified_sighash(tx, spent_outputs, n_in, hash_type=SIGHASH_KEYHASH, sigversion=SIGVERSION_WITNESS_V0,
                    script_code=b""):
    """The unified message of input n_in; spent_outputs are the (value, script) pairs the inputs
    spend. Only what key-hash witness spends need: BASE or WITNESS_V0, no annex."""
    assert len(spent_outputs) == len(tx.vin) and n_in < len(tx.vin)
    assert sigversion in (SIGVERSION_BASE, SIGVERSION_WITNESS_V0)
    if not hash_type & SIGHASH_UNIFIED:
        raise ValueError("hash type without the unified bit")
    output_mode = hash_type & SIGHASH_OUTPUT_MASK
    anyone_can_pay = hash_type & SIGHASH_ANYONECANPAY
    msg = b"\x00" + bytes([hash_type & 0xFF]) + struct.pack("<II", tx.version, tx.locktime) + b"\x00"
    if not anyone_can_pay:
        msg += sha256(b"".join(i.prev_txid + struct.pack("<I", i.prev_n) for i in tx.vin))
        msg += sha256(b"".join(struct.pack("<q", value) for value, _ in spent_outputs))
        msg += sha256(b"".join(ser_bytes(script) for _, script in spent_outputs))
        msg += sha256(b"".join(struct.pack("<I", i.sequence) for i in tx.vin))
    if output_mode not in (2, 3):
        msg += sha256(b"".join(_ser_output(v, s) for v, s in tx.vout))
    msg += bytes([sigversion])
    if anyone_can_pay:
        txin = tx.vin[n_in]
        msg += txin.prev_txid + struct.pack("<I", txin.prev_n) + _ser_output(*spent_outputs[n_in])
        msg += struct.pack("<I", txin.sequence)
    else:
        msg += struct.pack("<I", n_in)
    msg += ser_bytes(script_code)
    if output_mode == 3:
        if n_in >= len(tx.vout):
            raise ValueError("no output for SINGLE")
        msg += sha256(_ser_output(*tx.vout[n_in]))
    return tagged_hash("UnifiedSighash", msg)


def sign_input(tx, n_in, key, spent_outputs):
    """Fills the witness of input n_in, which spends a key-hash output of key."""
    digest = unified_sighash(tx, spent_outputs, n_in)
    tx.vin[n_in].witness = [key.sign(digest) + bytes([SIGHASH_KEYHASH]), key.pubkey]


def sign_tx(tx, keys, spent_outputs):
    """Signs every input; keys[i] owns the key-hash output spent_outputs[i]."""
    for n_in, key in enumerate(keys):
        sign_input(tx, n_in, key, spent_outputs)
    return tx


def create_spend(key, prevouts, outputs, version=2, locktime=0, sequence=0xFFFFFFFD):
    """A signed transaction spending prevouts, each (txid hex, index, value), all paid to key, to
    outputs, each (value, script)."""
    tx = Tx(vin=[TxIn(prev_txid=hex_to_hash(txid), prev_n=n, sequence=sequence) for txid, n, _ in prevouts],
            vout=list(outputs), version=version, locktime=locktime)
    return sign_tx(tx, [key] * len(prevouts), [(value, key.script) for _, _, value in prevouts])


def coinbase_output(node, height):
    """(txid hex, 0, value in smallest units) of the first output of the active block's coinbase."""
    block = node.rpc("getblock", node.rpc("getblockhash", height), 2)
    coinbase = block["tx"][0]
    return coinbase["txid"], 0, round(coinbase["vout"][0]["value"] * COIN)


def spend_coinbase(node, key, height, outputs=None, fee=10_000):
    """A signed spend of the coinbase at height (paid to key); by default one output back to key
    for the value less fee."""
    txid, n, value = coinbase_output(node, height)
    return create_spend(key, [(txid, n, value)], outputs or [(value - fee, key.script)])


# Extended keys and a signing device.
HARDENED = 0x80000000
# The extended public key prefix of the test networks.
TEST_XPUB_VERSION = bytes.fromhex("0435fc1e")
# The account a device reports its key-hash witness descriptors under: 84h/1h/0h.
ACCOUNT_PATH = (84 | HARDENED, 1 | HARDENED, 0 | HARDENED)


class ExtKey:
    """An extended private key: a key, its chain code and its place below the root it came from."""

    def __init__(self, secret, chain_code, depth=0, parent_fingerprint=b"\x00" * 4, child=0):
        self.key = Key(secret)
        self.chain_code, self.depth = chain_code, depth
        self.parent_fingerprint, self.child_number = parent_fingerprint, child

    @classmethod
    def from_seed(cls, seed):
        """A root for a test device, from any text."""
        return cls(Key.from_seed(seed).secret, sha256(b"tarnwick test chain code" + seed.encode()))

    def fingerprint(self):
        return self.key.key_hash[:4]

    def child(self, index):
        if index & HARDENED:
            data = b"\x00" + self.key.secret.to_bytes(32, "big")
        else:
            data = self.key.pubkey
        digest = hmac.new(self.chain_code, data + struct.pack(">I", index), hashlib.sha512).digest()
        tweak = int.from_bytes(digest[:32], "big")
        secret = (tweak + self.key.secret) % N
        if tweak >= N or secret == 0:
            raise ValueError("no child key at this index")
        return ExtKey(secret, digest[32:], self.depth + 1, self.fingerprint(), index)

    def derive(self, path):
        key = self
        for index in path:
            key = key.child(index)
        return key

    def xpub(self, version=TEST_XPUB_VERSION):
        return b58check(version + bytes([self.depth]) + self.parent_fingerprint + struct.pack(">I", self.child_number) +
                        self.chain_code + self.key.pubkey)


# PSVTs, read as maps of raw records so that whatever a test does not touch is written back as it came.
PSVT_MAGIC = b"psvt\xff"
PSVT_IN_NON_WITNESS_UTXO, PSVT_IN_WITNESS_UTXO, PSVT_IN_PARTIAL_SIG, PSVT_IN_VEP32_DERIVATION = 0x00, 0x01, 0x02, 0x06
PSVT_OUT_VEP32_DERIVATION = 0x02


class Psvt:
    """The unsigned transaction and the records of each map, (key, value) byte pairs in their order."""

    def __init__(self, data):
        if not data.startswith(PSVT_MAGIC):
            raise ValueError("not a PSVT")
        pos = len(PSVT_MAGIC)
        self.globals, pos = self._read_map(data, pos)
        unsigned = [value for key, value in self.globals if key == b"\x00"]
        if len(unsigned) != 1:
            raise ValueError("no unsigned transaction")
        self.tx, _ = Tx.deserialize(unsigned[0])
        self.inputs, self.outputs = [], []
        for maps, count in ((self.inputs, len(self.tx.vin)), (self.outputs, len(self.tx.vout))):
            for _ in range(count):
                records, pos = self._read_map(data, pos)
                maps.append(records)
        if pos != len(data):
            raise ValueError("extra data after PSVT")

    @staticmethod
    def _read_map(data, pos):
        records = []
        while True:
            key, pos = deser_bytes(data, pos)
            if not key:
                return records, pos
            value, pos = deser_bytes(data, pos)
            records.append((key, value))

    def serialize(self):
        out = PSVT_MAGIC
        unsigned = self.tx.serialize(with_witness=False)
        globals_ = [(k, unsigned if k == b"\x00" else v) for k, v in self.globals]
        for records in [globals_] + self.inputs + self.outputs:
            out += b"".join(ser_bytes(k) + ser_bytes(v) for k, v in records) + b"\x00"
        return out

    def spent_output(self, n):
        """(value, script) that input n spends, from its records."""
        for key, value in self.inputs[n]:
            if key == bytes([PSVT_IN_WITNESS_UTXO]):
                amount, = struct.unpack_from("<q", value)
                return amount, deser_bytes(value, 8)[0]
        for key, value in self.inputs[n]:
            if key == bytes([PSVT_IN_NON_WITNESS_UTXO]):
                return Tx.deserialize(value)[0].vout[self.tx.vin[n].prev_n]
        raise ValueError(f"input {n}: no spent output")

    @staticmethod
    def origins(records, record_type, fingerprint):
        """(public key, derivation path) of each derivation record of the type from the fingerprint."""
        found = []
        for key, value in records:
            if key[0] != record_type or len(key) != 34:
                continue
            # The value is the origin itself: the fingerprint, then the path.
            if value[:4] == fingerprint:
                found.append((key[1:], [struct.unpack_from("<I", value, i)[0] for i in range(4, len(value), 4)]))
        return found


def sign_psvt(data, root, mode="honest", script=None):
    """The PSVT bytes with a partial signature by root's key for each input whose derivation names
    root's fingerprint. The modes of a device that does not sign what it was asked to: "pay_first_output_to"
    first pays the first output to script, "drop_change" first removes the outputs (with their records)
    that pay root's keys."""
    psvt = Psvt(data)
    fingerprint = root.fingerprint()
    if mode == "pay_first_output_to":
        psvt.tx.vout[0] = (psvt.tx.vout[0][0], script)
    elif mode == "drop_change":
        kept = [i for i, records in enumerate(psvt.outputs) if not Psvt.origins(records, PSVT_OUT_VEP32_DERIVATION, fingerprint)]
        psvt.tx.vout = [psvt.tx.vout[i] for i in kept]
        psvt.outputs = [psvt.outputs[i] for i in kept]
    elif mode != "honest":
        raise ValueError(f"unknown mode {mode}")
    spent = [psvt.spent_output(n) for n in range(len(psvt.tx.vin))]
    for n, records in enumerate(psvt.inputs):
        for pubkey, path in Psvt.origins(records, PSVT_IN_VEP32_DERIVATION, fingerprint):
            key = root.derive(path).key
            if key.pubkey != pubkey:
                raise ValueError(f"input {n}: the derivation does not give its key")
            records.append((bytes([PSVT_IN_PARTIAL_SIG]) + pubkey,
                            key.sign(unified_sighash(psvt.tx, spent, n)) + bytes([SIGHASH_KEYHASH])))
    return psvt.serialize()
