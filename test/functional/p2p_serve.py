#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Serving chain data to peers.

A node offering bloom filters and compact block filters, on a chain of all four work kinds: a light
client loads a filter that matches one coinbase output and receives, for the block holding it, a
"merkleblock" whose partial tree hashes to the header's merkle root and the matching "tx"; for a
block it does not match, the merkle block alone. Its "getcfilters", "getcfheaders" and
"getcfcheckpt" answers agree with each other (filter hashes and chained headers recomputed here). A
second node connected to the first learns the headers of the whole chain through its "getheaders".
"""

import hashlib
import struct

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import (
    P2PPeer,
    deser_compact_size,
    header_size,
    ser_compact_size,
    ser_inv,
)
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]
INV_FILTERED_BLOCK = 3
FILTER_TYPE_BASIC = 0
# Blocks mined besides the watched one: one of each work kind before it and after it. Filter checkpoints every 1,000 blocks
# (the in-process tests cover them) would need a chain too long for this suite: here there are none.
MINED_FIRST = 2 * len(KINDS)
# The key hash the light client watches; the other blocks pay the harness's mining address.
WATCHED_KEY_HASH = bytes(range(0x40, 0x54))


def dsha256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def segwit_v0_address(hrp, program):
    """The bech32 address of a version-0 witness program."""
    acc, bits, data = 0, 0, [0]
    for byte in program:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = bech32_polymod(expanded + data + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
    return hrp + "1" + "".join(charset[d] for d in data + checksum)


def murmur3(seed, data):
    mask = 0xFFFFFFFF
    c1, c2 = 0xCC9E2D51, 0x1B873593

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & mask

    h = seed & mask
    blocks = len(data) // 4
    for i in range(blocks):
        k = int.from_bytes(data[4 * i:4 * i + 4], "little")
        k = rotl((k * c1) & mask, 15) * c2 & mask
        h = (rotl(h ^ k, 13) * 5 + 0xE6546B64) & mask
    tail = data[4 * blocks:]
    k = 0
    for i, byte in enumerate(tail):
        k ^= byte << (8 * i)
    if tail:
        h ^= rotl((k * c1) & mask, 15) * c2 & mask
    h ^= len(data)
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & mask
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & mask
    return h ^ (h >> 16)


def ser_filterload(elements, size=64, hash_funcs=11, tweak=0x5EED, flags=0):
    bits = bytearray(size)
    for element in elements:
        for i in range(hash_funcs):
            index = murmur3(i * 0xFBA4C795 + tweak, element) % (size * 8)
            bits[index >> 3] |= 1 << (index & 7)
    return ser_compact_size(size) + bytes(bits) + struct.pack("<IIB", hash_funcs, tweak, flags)


def parse_merkleblock(payload):
    """The header's merkle root, and the root and matched txids of the partial tree."""
    size = header_size(payload[:4])
    header = payload[:size]
    pos = size
    total, = struct.unpack_from("<I", payload, pos)
    pos += 4
    count, pos = deser_compact_size(payload, pos)
    hashes = [payload[pos + 32 * i:pos + 32 * (i + 1)] for i in range(count)]
    pos += 32 * count
    nbytes, pos = deser_compact_size(payload, pos)
    flags = payload[pos:pos + nbytes]
    assert pos + nbytes == len(payload), "trailing bytes after the flags"
    bits = [(flags[i // 8] >> (i % 8)) & 1 for i in range(8 * nbytes)]

    def width(height):
        return (total + (1 << height) - 1) >> height

    height = 0
    while width(height) > 1:
        height += 1
    state = {"bit": 0, "hash": 0}
    matches = []

    def walk(h, pos_):
        flag = bits[state["bit"]]
        state["bit"] += 1
        if h == 0 or not flag:
            value = hashes[state["hash"]]
            state["hash"] += 1
            if h == 0 and flag:
                matches.append(value)
            return value
        left = walk(h - 1, pos_ * 2)
        right = walk(h - 1, pos_ * 2 + 1) if pos_ * 2 + 1 < width(h - 1) else left
        return dsha256(left + right)

    root = walk(height, 0)
    assert state["hash"] == len(hashes), "unused hashes"
    return header[36:68], root, matches


def ser_filter_request(start, stop):
    return struct.pack("<BI", FILTER_TYPE_BASIC, start) + stop


class P2PServeTest(TarnwickTestFramework):
    num_nodes = 2
    extra_args = [["-maxsigcachesize=1"]] * num_nodes

    def run_test(self):
        self.rng = make_rng(110)
        node, second = self.nodes
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net", "-peerbloomfilters",
                             "-blockfilterindex", "-peerblockfilters"])
        for kind in KINDS:
            node.generate(1, kind=kind)
        address = segwit_v0_address("gtwkrt", WATCHED_KEY_HASH)
        watched = node.generate(1, address=address)[0]
        for kind in KINDS:
            node.generate(1, kind=kind)
        tip_height = MINED_FIRST + 1
        tip = node.rpc("getbestblockhash")
        wait_until(lambda: node.rpc("getindexinfo").get("basic block filter index", {}).get("best_block_height")
                   == tip_height, node.timeout, "the filter index at the tip")

        self.log("a light client gets the merkle block and matching coinbase of the watched block")
        client = P2PPeer.connect(node.p2p_port, self.rng)
        client.handshake()
        client.version_handshake()
        client.send_message("filterload", ser_filterload([WATCHED_KEY_HASH]))
        client.send_message("getdata", ser_inv([(INV_FILTERED_BLOCK, bytes.fromhex(watched)[::-1])]))
        block_root, tree_root, matches = parse_merkleblock(client.wait_for_message("merkleblock"))
        assert tree_root == block_root, "the partial tree does not hash to the header's merkle root"
        tx = client.wait_for_message("tx")
        coinbase = node.rpc("getblock", watched, 1)["tx"][0]
        assert matches == [dsha256(tx)], (matches, dsha256(tx).hex())
        assert dsha256(tx)[::-1].hex() == coinbase, (dsha256(tx)[::-1].hex(), coinbase)
        assert WATCHED_KEY_HASH in tx, "the served transaction does not pay the watched key"

        self.log("a block the filter does not match: the merkle block alone")
        client.received.clear()
        client.send_message("getdata", ser_inv([(INV_FILTERED_BLOCK, bytes.fromhex(tip)[::-1])]))
        block_root, tree_root, matches = parse_merkleblock(client.wait_for_message("merkleblock"))
        assert tree_root == block_root and matches == [], matches
        client.ping()
        assert [t for t, _ in client.received if t == "tx"] == [], client.received

        self.log("filters, filter headers and checkpoints agree")
        stop = bytes.fromhex(tip)[::-1]
        client.send_message("getcfheaders", ser_filter_request(0, stop))
        payload = client.wait_for_message("cfheaders")
        assert payload[0] == FILTER_TYPE_BASIC and payload[1:33] == stop
        prev = payload[33:65]
        assert prev == bytes(32), "the header before height 0 is zero"
        count, pos = deser_compact_size(payload, 65)
        assert count == tip_height + 1, count
        filter_hashes = [payload[pos + 32 * i:pos + 32 * (i + 1)] for i in range(count)]
        headers = []
        for filter_hash in filter_hashes:
            prev = dsha256(filter_hash + prev)
            headers.append(prev)

        client.send_message("getcfcheckpt", bytes([FILTER_TYPE_BASIC]) + stop)
        payload = client.wait_for_message("cfcheckpt")
        assert payload[1:33] == stop
        count, pos = deser_compact_size(payload, 33)
        assert count == tip_height // 1000 and pos + 32 * count == len(payload), count

        first = 2
        client.send_message("getcfilters", ser_filter_request(first, stop))
        for height in range(first, tip_height + 1):
            payload = client.wait_for_message("cfilter")
            assert payload[0] == FILTER_TYPE_BASIC
            assert payload[1:33][::-1].hex() == node.rpc("getblockhash", height), height
            length, pos = deser_compact_size(payload, 33)
            assert pos + length == len(payload)
            assert dsha256(payload[pos:]) == filter_hashes[height], height
        client.ping()

        self.log("a second node learns the headers of the whole chain from the first")
        second.start_and_wait([f"-connect=127.0.0.1:{node.p2p_port}", "-debug=net"])
        wait_until(lambda: second.rpc("getblockchaininfo")["headers"] == tip_height, node.timeout,
                   "the second node's headers at the first node's tip")
        # Every block, of all four work kinds.
        for height in range(1, tip_height + 1):
            block_hash = node.rpc("getblockhash", height)
            assert second.rpc("getblockheader", block_hash)["height"] == height, height
        second.stop()
        node.stop()


if __name__ == "__main__":
    P2PServeTest().main()
