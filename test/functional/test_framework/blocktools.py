#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Blocks and transactions built by the tests themselves (standard library only).

    from test_framework.blocktools import TestBlock, create_coinbase, WORK_KINDS
    block = TestBlock(kind=1, prev=tip_hash, time=t, bits=bits, height=h + 1,
                      txs=[create_coinbase(h + 1, payout_script)])
    node.rpc("submitblock", block.hex())

Hashes are written like the node shows them (byte-reversed hex); serialisation works on bytes.
Version-2 headers carry the work kind in version bits 8-9 and the height and transaction count in
their tail; every other tail field stays zero here.
"""

import hashlib
import struct

from test_framework.p2p import deser_compact_size
from test_framework.test_node import RPCError

WORK_KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]
HEADER_V1_SIZE = 80
HEADER_V2_SIZE = 166
VERSION_V2_BIT = 0x80000000
WITNESS_COMMITMENT_HEADER = bytes.fromhex("6a24aa21a9ed")


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def hash_to_hex(digest):
    """The display form of a 32-byte hash."""
    return digest[::-1].hex()


def hex_to_hash(text):
    return bytes.fromhex(text)[::-1]


def ser_compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def ser_bytes(data):
    return ser_compact_size(len(data)) + data


def deser_bytes(data, pos):
    """(the byte string at pos, the position after it)."""
    size, pos = deser_compact_size(data, pos)
    if pos + size > len(data):
        raise ValueError("byte string past the end")
    return data[pos:pos + size], pos + size


def script_push_int(n):
    """The minimal push of an integer, as a coinbase starts with its block height."""
    if n == 0:
        return b"\x00"
    if n == -1 or 1 <= n <= 16:
        return bytes([0x50 + n])
    negative, value, out = n < 0, abs(n), bytearray()
    while value:
        out.append(value & 0xFF)
        value >>= 8
    if out[-1] & 0x80:
        out.append(0x80 if negative else 0)
    elif negative:
        out[-1] |= 0x80
    return bytes([len(out)]) + bytes(out)


class TxIn:
    def __init__(self, prev_txid=b"\x00" * 32, prev_n=0xFFFFFFFF, script_sig=b"", sequence=0xFFFFFFFF, witness=None):
        self.prev_txid, self.prev_n, self.script_sig, self.sequence = prev_txid, prev_n, script_sig, sequence
        self.witness = list(witness or [])

    def serialize(self):
        return self.prev_txid + struct.pack("<I", self.prev_n) + ser_bytes(self.script_sig) + struct.pack("<I", self.sequence)


class Tx:
    def __init__(self, vin=None, vout=None, version=2, locktime=0):
        self.vin = list(vin or [])
        self.vout = list(vout or [])  # (value, script) pairs
        self.version, self.locktime = version, locktime

    def has_witness(self):
        return any(i.witness for i in self.vin)

    def serialize(self, with_witness=True):
        witness = with_witness and self.has_witness()
        out = struct.pack("<I", self.version)
        if witness:
            out += b"\x00\x01"
        out += ser_compact_size(len(self.vin)) + b"".join(i.serialize() for i in self.vin)
        out += ser_compact_size(len(self.vout)) + b"".join(struct.pack("<q", v) + ser_bytes(s) for v, s in self.vout)
        if witness:
            for i in self.vin:
                out += ser_compact_size(len(i.witness)) + b"".join(ser_bytes(item) for item in i.witness)
        return out + struct.pack("<I", self.locktime)

    @classmethod
    def deserialize(cls, data, pos=0):
        """(the transaction at pos, the position after it); the witness form is read when its marker
        and flag are there."""
        version, = struct.unpack_from("<I", data, pos)
        pos += 4
        witness = data[pos:pos + 2] == b"\x00\x01"
        if witness:
            pos += 2
        tx = cls(version=version)
        count, pos = deser_compact_size(data, pos)
        for _ in range(count):
            prev_txid, (prev_n,) = data[pos:pos + 32], struct.unpack_from("<I", data, pos + 32)
            script_sig, pos = deser_bytes(data, pos + 36)
            sequence, = struct.unpack_from("<I", data, pos)
            tx.vin.append(TxIn(prev_txid=prev_txid, prev_n=prev_n, script_sig=script_sig, sequence=sequence))
            pos += 4
        count, pos = deser_compact_size(data, pos)
        for _ in range(count):
            value, = struct.unpack_from("<q", data, pos)
            script, pos = deser_bytes(data, pos + 8)
            tx.vout.append((value, script))
        if witness:
            for txin in tx.vin:
                items, pos = deser_compact_size(data, pos)
                for _ in range(items):
                    item, pos = deser_bytes(data, pos)
                    txin.witness.append(item)
        tx.locktime, = struct.unpack_from("<I", data, pos)
        return tx, pos + 4

    def txid(self):
        return sha256d(self.serialize(with_witness=False))

    def wtxid(self):
        return sha256d(self.serialize(with_witness=True))


def merkle_root(leaves):
    level = list(leaves)
    if not level:
        return b"\x00" * 32
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def witness_commitment_script(txs, nonce=b"\x00" * 32):
    """The coinbase output committing to the witness root of txs (the coinbase's leaf is zero)."""
    root = merkle_root([b"\x00" * 32] + [tx.wtxid() for tx in txs[1:]])
    return WITNESS_COMMITMENT_HEADER + sha256d(root + nonce)


def create_coinbase(height, payout_script, value=0, extra=b"", commit_witness=False, witness_nonce=False):
    """A coinbase for the height paying value to payout_script; with commit_witness a commitment
    output for a block of this coinbase alone, and with witness_nonce the zero reserved value."""
    script_sig = script_push_int(height) + (extra or b"\x00")
    tx = Tx(vin=[TxIn(script_sig=script_sig, witness=[b"\x00" * 32] if witness_nonce else None)],
            vout=[(value, payout_script)])
    if commit_witness:
        tx.vout.append((0, witness_commitment_script([tx])))
    return tx


class TemplateTx:
    """A template transaction as the miner receives it: its bytes and its txid."""

    def __init__(self, entry):
        self.raw = bytes.fromhex(entry["data"])
        self.id = hex_to_hash(entry["txid"])

    def serialize(self, with_witness=True):
        assert with_witness
        return self.raw

    def txid(self):
        return self.id


class TestBlock:
    """A block with a version-2 header of the given work kind (or a version-1 header with v1)."""

    def __init__(self, kind, prev, time, bits, height, txs, nonce=0, version=4, v1=False):
        self.kind, self.prev, self.time, self.bits = kind, prev, time, bits
        self.height, self.txs, self.nonce, self.v1 = height, list(txs), nonce, v1
        self.version = (version & ~0x300) | ((kind & 3) << 8)
        self.tx_count = None  # None: the real count
        self.merkle = None  # None: the real root

    def merkle_root(self):
        return self.merkle if self.merkle is not None else merkle_root([tx.txid() for tx in self.txs])

    def header(self):
        word = self.version if self.v1 else self.version | VERSION_V2_BIT
        out = struct.pack("<I", word) + hex_to_hash(self.prev) + self.merkle_root()
        out += struct.pack("<III", self.time, self.bits, self.nonce)
        if self.v1:
            return out
        count = len(self.txs) if self.tx_count is None else self.tx_count
        # nNonce2, nNonce3, extraNonce[16], nTimeOffset, nTxCount, flags, clear bits, xorKey[16], height, mmRhs
        out += struct.pack("<II", 0, 0) + b"\x00" * 16 + struct.pack("<II", 0, count) + b"\x00\x00" + b"\x00" * 16
        out += struct.pack("<i", self.height) + b"\x00" * 32
        assert len(out) == HEADER_V2_SIZE
        return out

    def serialize(self):
        return self.header() + ser_compact_size(len(self.txs)) + b"".join(tx.serialize() for tx in self.txs)

    def hex(self):
        return self.serialize().hex()

    def identity(self):
        """The block's name as the node shows it, for the kinds whose name is a double SHA-256 (all
        but blake2b, whose name is its work hash)."""
        assert self.v1 or self.kind != 0, "the blake2b name is not computed here"
        header = self.header()
        return hash_to_hex(sha256d(header[:HEADER_V1_SIZE] if self.kind == 1 or self.v1 else header))

    def solve(self, node, method="submitblock", limit=100000):
        """Resubmits with the next nonce while the node answers "high-hash"; the first other reply."""
        for _ in range(limit):
            reply = submit_or_error(node, method, self)
            if reply != "high-hash":
                return reply
            self.nonce += 1
        raise AssertionError(f"no nonce below {self.nonce} met the target")


def submit_or_error(node, method, block):
    """submitblock's reply, or for submitheader None on success and the -25 reason on refusal."""
    if method == "submitblock":
        return node.rpc("submitblock", block.hex())
    try:
        return node.rpc("submitheader", block.header().hex())
    except RPCError as e:
        if e.code != -25:
            raise
        return e.message
