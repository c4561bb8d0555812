#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Damage to a stopped node's files in place: any file's byte (flip_byte), and its block and undo
files one bit at a time, wherever the files' key puts the bytes (flipping a stored bit flips the same
bit of the data).

    from test_framework.damage import flip_block_byte, flip_undo_byte, coinbase_script_byte
    flip_block_byte(node, block_hash, coinbase_script_byte(node, block_hash))
    flip_undo_byte(node, block_hash)
"""

import os
import struct


def flip_byte(path, offset, mask=0xFF):
    """XORs the byte at offset in the file with mask."""
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        assert len(byte) == 1, (path, offset)
        f.seek(offset)
        f.write(bytes([byte[0] ^ mask]))


def flip_stored_bit(path, offset):
    """Flips the lowest bit of the byte at offset in the file."""
    flip_byte(path, offset, 0x01)


def block_location(node, block_hash):
    """{"file", "data", "undo"?} of the block, as getblocklocations reports it."""
    return node.rpc("getblocklocations", block_hash, 1)[0]


def flip_block_byte(node, block_hash, offset, location=None):
    """Flips a bit of the byte at offset in the block's data; location as block_location gave it
    while the node ran (the node may be stopped now)."""
    location = location or block_location(node, block_hash)
    flip_stored_bit(os.path.join(node.netdir, "blocks", f"blk{location['file']:05d}.dat"), location["data"] + offset)


def flip_undo_byte(node, block_hash, offset=0, location=None):
    """Flips a bit of the byte at offset in the block's undo record."""
    location = location or block_location(node, block_hash)
    flip_stored_bit(os.path.join(node.netdir, "blocks", f"rev{location['file']:05d}.dat"), location["undo"] + offset)


def offset_in_block(node, block_hash, part):
    """Where the bytes part first lie in the block's serialized form."""
    raw = bytes.fromhex(node.rpc("getblock", block_hash, 0))
    offset = raw.find(part)
    assert offset >= 0, (block_hash, part.hex())
    return offset


def coinbase_script_byte(node, block_hash):
    """The offset of the last byte of the block's coinbase input script: damage there leaves the
    header whole."""
    script = bytes.fromhex(node.rpc("getblock", block_hash, 2)["tx"][0]["vin"][0]["coinbase"])
    return offset_in_block(node, block_hash, script) + len(script) - 1


def witness_byte(node, block_hash, tx_index=1):
    """The offset of a byte inside the first witness item of the transaction's first input."""
    item = bytes.fromhex(node.rpc("getblock", block_hash, 2)["tx"][tx_index]["vin"][0]["txinwitness"][0])
    return offset_in_block(node, block_hash, item) + len(item) // 2


def output_value_byte(node, block_hash, tx_index=1, n=0):
    """The offset of the lowest byte of the value of the transaction's output n: damage there changes
    the txid and the merkle root."""
    out = node.rpc("getblock", block_hash, 2)["tx"][tx_index]["vout"][n]
    script = bytes.fromhex(out["scriptPubKey"]["hex"])
    # Amounts as JSON numbers of 8 fraction digits: the smallest units are exact after rounding.
    assert len(script) < 0xfd, len(script)
    serialized = struct.pack("<q", round(out["value"] * 100_000_000)) + bytes([len(script)]) + script
    return offset_in_block(node, block_hash, serialized)
