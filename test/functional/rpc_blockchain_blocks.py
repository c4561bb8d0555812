#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The tip queries, getblock and getblockheader over HTTP on a generated chain of all four work kinds,
every reply checked against its documentation (-rpcdoccheck)."""

import os

from test_framework.blockgen import generate_blocks
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import NodeError, RPCError, assert_rpc_error

CHAIN_LENGTH = 24

HEADER_KEYS = ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime",
               "nonce", "bits", "target", "difficulty", "chainwork", "nTx", "txcount", "header_version", "nonce2",
               "nonce3", "extranonce", "time_offset", "header_flags", "xor_key_mask_clear_bits", "xor_key", "mm_rhs",
               "previousblockhash", "nextblockhash"]
BLOCK_KEYS = ["strippedsize", "size", "weight", "tx"]


def without(keys, *absent):
    return [k for k in keys if k not in absent]


class BlockchainBlocksTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", "-blocksxor=0"]]

    def run_test(self):
        node = self.nodes[0]
        chain = generate_blocks(self.binary, os.path.join(self.tmpdir, "chain.dat"), CHAIN_LENGTH)
        node.start_and_wait([f"-loadblock={chain.path}"])
        node.wait_for_log(f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} ")

        self.log("tip queries")
        assert node.rpc("getblockcount") == CHAIN_LENGTH
        assert node.rpc("getbestblockhash") == chain.tip_hash
        assert node.rpc("getblockhash", CHAIN_LENGTH) == chain.tip_hash
        for height in (1, 7, CHAIN_LENGTH - 1):
            assert node.rpc("getblockhash", height) == chain.hashes[height - 1]
        genesis = node.rpc("getblockhash", 0)
        assert isinstance(node.rpc("getdifficulty"), float)
        assert node.rpc("getdifficulty") == node.rpc("getblockheader", chain.tip_hash)["difficulty"]
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "getblockhash", 1.5)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "getblockhash", 2147483648)
        assert_rpc_error(-8, "Block height out of range", node.rpc, "getblockhash", -1)
        assert_rpc_error(-8, "Block height out of range", node.rpc, "getblockhash", CHAIN_LENGTH + 1)

        self.log("getblockheader: key lists, confirmations, links and the wire form")
        kinds = set()
        for height in range(0, CHAIN_LENGTH + 1):
            block_hash = genesis if height == 0 else chain.hashes[height - 1]
            header = node.rpc("getblockheader", block_hash)
            assert header["height"] == height and header["hash"] == block_hash
            assert header["confirmations"] == CHAIN_LENGTH - height + 1
            expected = HEADER_KEYS if header["header_version"] == 2 else without(
                HEADER_KEYS, "nonce2", "nonce3", "extranonce", "time_offset", "header_flags",
                "xor_key_mask_clear_bits", "xor_key", "mm_rhs")
            if height == 0:
                expected = without(expected, "previousblockhash")
            if height == CHAIN_LENGTH:
                expected = without(expected, "nextblockhash")
            assert list(header.keys()) == expected, (height, list(header.keys()))
            if header["header_version"] == 2:
                kinds.add((header["version"] >> 8) & 3)
                assert len(header["nonce2"]) == 8 and len(header["extranonce"]) == 32 and len(header["mm_rhs"]) == 64
            hex_header = node.rpc("getblockheader", block_hash, False)
            assert len(hex_header) == (332 if header["header_version"] == 2 else 160)
            assert node.rpc("getblock", block_hash, 0).startswith(hex_header)
        assert kinds == {0, 1, 2, 3}, kinds
        assert node.rpc("getblockheader", chain.hashes[3], True) == node.rpc("getblockheader", chain.hashes[3])

        self.log("getblock at every verbosity")
        block_hash = chain.hashes[9]
        one = node.rpc("getblock", block_hash)
        assert list(one.keys()) == HEADER_KEYS + BLOCK_KEYS, list(one.keys())
        raw = node.rpc("getblock", block_hash, 0)
        assert len(raw) == 2 * one["size"]
        assert one["weight"] == one["size"] + 3 * one["strippedsize"]
        assert node.rpc("getblock", block_hash, False) == raw
        assert node.rpc("getblock", block_hash, -1) == raw
        assert node.rpc("getblock", block_hash, True) == one
        assert node.rpc("getblock", block_hash, 1) == one
        assert one["tx"] == [one["tx"][0]] and len(one["tx"][0]) == 64
        two = node.rpc("getblock", block_hash, 2)
        assert list(two.keys()) == HEADER_KEYS + BLOCK_KEYS
        coinbase = two["tx"][0]
        assert coinbase["txid"] == one["tx"][0] and "fee" not in coinbase and "blockhash" not in coinbase
        three = node.rpc("getblock", block_hash, 3)
        assert "prevout" not in three["tx"][0]["vin"][0]
        assert node.rpc("getblock", block_hash, 4) == three
        assert {k: v for k, v in three.items() if k != "tx"} == {k: v for k, v in one.items() if k != "tx"}

        self.log("hash and verbosity errors name each handler's argument")
        short = "a" * 63
        assert_rpc_error(-8, f"hash must be of length 64 (not 63, for '{short}')", node.rpc, "getblockheader", short)
        assert_rpc_error(-8, f"blockhash must be of length 64 (not 63, for '{short}')", node.rpc, "getblock", short)
        bad = "g" + "a" * 63
        assert_rpc_error(-8, f"blockhash must be hexadecimal string (not '{bad}')", node.rpc, "getblock", bad)
        assert_rpc_error(-5, "Block not found", node.rpc, "getblock", "11" * 32)
        assert_rpc_error(-5, "Block not found", node.rpc, "getblockheader", "11" * 32)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "getblock", block_hash, 1.5)
        try:
            node.rpc("getblock", block_hash, "1")
            raise NodeError("a string verbosity was accepted")
        except RPCError as e:
            assert e.code == -3, e.code

        self.log("help lists the blockchain rows")
        text = node.rpc("help")
        section = text[text.index("== Blockchain =="):]
        for name in ("getbestblockhash", "getblock ", "getblockcount", "getblockhash ", "getblockheader ",
                     "getdifficulty"):
            assert name in section, name

        self.log("a block whose record's message start was overwritten is damaged on disk; the node serves on")
        damaged = chain.hashes[14]
        damaged_raw = bytes.fromhex(node.rpc("getblock", damaged, 0))
        blk = os.path.join(node.netdir, "blocks", "blk00000.dat")
        with open(blk, "r+b") as f:
            data = f.read()
            offset = data.index(damaged_raw)
            f.seek(offset - 12)
            f.write(b"\0\0\0\0")
        for verbosity in (0, 1, 2):
            assert_rpc_error(-1, "Block damaged on disk (blk00000.dat)", node.rpc, "getblock", damaged, verbosity)
        assert node.rpc("getblockheader", damaged)["height"] == 15
        assert node.rpc("getblock", chain.hashes[13], 1)["height"] == 14
        assert node.rpc("getblockcount") == CHAIN_LENGTH
        node.stop()


if __name__ == "__main__":
    BlockchainBlocksTest().main()
