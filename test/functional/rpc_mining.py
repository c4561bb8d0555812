#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Block generation over RPC and the mining reports: generatetoaddress of every work kind, its
argument checks, the retired generate, getnetworkhashps and getmininginfo."""

import re

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import (
    MINING_ADDRESS,
    MINING_LEGACY_ADDRESS,
    REGTEST_GENESIS_TIME,
    assert_rpc_error,
    wait_until,
)

KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]
KIND_ERROR = "work_kind must be blake2b, sha256d, fp8gym, or poseidon2"
TEMPLATE_KEYS = ("currentblocksize", "currentblockweight", "currentblocktx")
BASE_ARGS = ["-rpcdoccheck", f"-mocktime={REGTEST_GENESIS_TIME + 3600}"]


class MiningTest(TarnwickTestFramework):
    num_nodes = 1

    def version_of(self, node, block_hash):
        """The version the node logged when the block became its tip."""
        pattern = re.compile(f"new best={block_hash} height=\\d+ version=0x([0-9a-f]{{8}})")
        found = []

        def logged():
            found[:] = pattern.findall(node.debug_log())
            return bool(found)

        wait_until(logged, node.timeout, f"the tip log line of {block_hash}")
        return int(found[0], 16)

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(BASE_ARGS)

        self.log("getmininginfo before any template: no template figures, the regtest tip and next block")
        info = node.rpc("getmininginfo")
        assert list(info) == ["blocks", "bits", "difficulty", "target", "networkhashps", "pooledtx", "chain", "next",
                              "warnings"], list(info)
        assert info["blocks"] == 0 and info["chain"] == "regtest" and info["warnings"] == [], info
        assert info["networkhashps"] == 0 and info["pooledtx"] == 0, info
        assert list(info["next"]) == ["height", "bits", "difficulty", "target"] and info["next"]["height"] == 1, info

        self.log("nblocks 0 returns [] and builds no template; maxtries 0 builds one and mines nothing")
        assert node.rpc("generatetoaddress", 0, MINING_ADDRESS) == []
        assert not any(key in node.rpc("getmininginfo") for key in TEMPLATE_KEYS)
        assert node.rpc("generatetoaddress", 1, MINING_ADDRESS, 0) == []
        info = node.rpc("getmininginfo")
        assert "currentblocksize" not in info and info["currentblocktx"] == 0 and info["currentblockweight"] > 0, info
        assert node.rpc("getblockcount") == 0

        self.log("the address is checked before the work kind, and kind names match exactly")
        assert_rpc_error(-5, "Error: Invalid address", node.rpc, "generatetoaddress", 1, "notanaddress", 10, "nokind")
        for kind in ("BLAKE2B", " blake2b", "blake2b ", ""):
            assert_rpc_error(-8, KIND_ERROR, node.rpc, "generatetoaddress", 1, MINING_ADDRESS, 1000000, kind)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "generatetoaddress", 1, MINING_ADDRESS, 2 ** 31)

        self.log("a legacy address decodes but the output rules refuse the coinbase: refused before any block is built")
        assert_rpc_error(-5, f"Address {MINING_LEGACY_ADDRESS} cannot be paid on this chain: only key-hash witness and ML-DSA "
                         "outputs are allowed", node.rpc, "generatetoaddress", 1, MINING_LEGACY_ADDRESS)
        assert node.rpc("getblockcount") == 0

        self.log("each work kind mines blocks that become the tips and carry the kind in their version")
        height = 0
        for index, kind in enumerate(KINDS):
            hashes = node.generate(2, kind=kind)
            assert len(hashes) == 2, hashes
            for block_hash in hashes:
                height += 1
                assert node.rpc("getblockhash", height) == block_hash
                version = self.version_of(node, block_hash)
                assert (version >> 8) & 3 == index, (kind, hex(version))
            assert node.rpc("getbestblockhash") == hashes[-1]

        self.log("null work kind and maxtries mine blake2b with the default budget; maxtries -1 is unbounded")
        hashes = node.rpc("generatetoaddress", 1, MINING_ADDRESS, None, None)
        assert (self.version_of(node, hashes[0]) >> 8) & 3 == 0
        hashes = node.rpc("generatetoaddress", 1, MINING_ADDRESS, -1, "sha256d")
        assert (self.version_of(node, hashes[0]) >> 8) & 3 == 1
        height += 2
        assert node.rpc("getbestblockhash") == hashes[0]

        self.log("generate is retired and points to the client option")
        assert_rpc_error(-32601, "generate\n", node.rpc, "generate", prefix=True)

        self.log("getnetworkhashps: its checks, and getmininginfo's next block after the tip")
        assert_rpc_error(-8, "Invalid nblocks. Must be a positive number or -1.", node.rpc, "getnetworkhashps", 0)
        assert_rpc_error(-8, "Invalid nblocks. Must be a positive number or -1.", node.rpc, "getnetworkhashps", -2)
        assert_rpc_error(-8, "Block does not exist at specified height", node.rpc, "getnetworkhashps", 120, height + 1)
        assert node.rpc("getnetworkhashps", 120, 0) == 0
        assert node.rpc("getnetworkhashps", 120, height) == node.rpc("getnetworkhashps")
        info = node.rpc("getmininginfo")
        assert info["blocks"] == height and info["next"]["height"] == height + 1, info
        assert info["networkhashps"] == node.rpc("getnetworkhashps")
        assert "signet_challenge" not in info

        self.log("with -blockmaxsize the size shows; with -deprecatedrpc=warnings the warnings are one string")
        node.stop()
        node.start_and_wait(BASE_ARGS + ["-blockmaxsize=500000", "-deprecatedrpc=warnings"])
        info = node.rpc("getmininginfo")
        assert not any(key in info for key in TEMPLATE_KEYS), info
        assert info["warnings"] == "", info
        node.generate(1, kind="poseidon2")
        info = node.rpc("getmininginfo")
        assert [key for key in info if key in TEMPLATE_KEYS] == list(TEMPLATE_KEYS), info
        assert 0 < info["currentblocksize"] < 500000 and info["blocks"] == height + 1, info
        node.stop()


if __name__ == "__main__":
    MiningTest().main()
