#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Chain reports over HTTP with -rpcdoccheck: getchaintips over header-only, side, failed and
equal-height tips, getchaintxstats windows and errors, getblockchaininfo with its stall warning and
prune keys across restarts, getchainstates and getdeploymentinfo with test activation settings."""

from test_framework.blocktools import TestBlock, WORK_KINDS, create_coinbase
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

# The witness key-hash output of the harness's mining address.
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")
NOW = REGTEST_GENESIS_TIME + 3600
ACTIVATION_ARGS = ["-testactivationheight=segwit@5", "-vbparams=testdummy:-2:0", "-vbparams=taproot:-1:0"]
INFO_KEYS = ["chain", "blocks", "flexcap", "headers", "bestblockhash", "bits", "target", "difficulty", "time",
             "mediantime", "verificationprogress", "initialblockdownload", "chainwork", "size_on_disk", "pruned"]


class ChainReportsTest(TarnwickTestFramework):
    num_nodes = 1

    def start(self, *args):
        self.nodes[0].start_and_wait(["-rpcdoccheck"] + ACTIVATION_ARGS + list(args))

    def child(self, prev, height, tag, value=0):
        self.clock += 1
        coinbase = create_coinbase(height, PAYOUT, value=value, extra=b"\x01" + tag)
        return TestBlock(kind=1, prev=prev, time=self.clock, bits=self.bits, height=height, txs=[coinbase])

    def run_test(self):
        node = self.nodes[0]
        self.start(f"-mocktime={NOW}")
        self.clock = NOW + 60

        self.log("one block: only the active tip; the transaction window of height 1 is empty")
        node.generate(1, kind=WORK_KINDS[1])
        self.bits = int(node.rpc("getmininginfo")["next"]["bits"], 16)
        tip = node.rpc("getbestblockhash")
        assert node.rpc("getchaintips") == [{"height": 1, "hash": tip, "branchlen": 0, "status": "active"}]
        stats = node.rpc("getchaintxstats")
        assert list(stats) == ["time", "txcount", "window_final_block_hash", "window_final_block_height",
                               "window_block_count"], stats
        assert (stats["txcount"], stats["window_block_count"], stats["window_final_block_hash"]) == (2, 0, tip)

        node.generate(7)
        height = node.rpc("getblockcount")
        tip = node.rpc("getbestblockhash")
        assert node.rpc("getchaintxstats", 0)["window_block_count"] == 0
        assert node.rpc("getchaintxstats", height - 1)["window_block_count"] == height - 1
        for count in (height, -1):
            assert_rpc_error(-8, "Invalid block count: should be between 0 and the block's height - 1",
                                 node.rpc, "getchaintxstats", count)

        self.log("a header-only child of the tip is listed first")
        header_only = self.child(tip, height + 1, b"header")
        assert header_only.solve(node, method="submitheader") is None
        tips = node.rpc("getchaintips")
        assert tips[0] == {"height": height + 1, "hash": header_only.identity(), "branchlen": 1,
                           "status": "headers-only"}, tips
        assert tips[1] == {"height": height, "hash": tip, "branchlen": 0, "status": "active"}, tips

        self.log("a side block from submitblock, and a block that fails connection")
        side = self.child(node.rpc("getblockhash", height - 1), height, b"side")
        assert side.solve(node) == "inconclusive"
        overpaying = self.child(tip, height + 1, b"greedy", value=10**12)
        assert overpaying.solve(node) == "bad-cb-amount"
        assert node.rpc("getbestblockhash") == tip
        tips = node.rpc("getchaintips")
        by_hash = {t["hash"]: t for t in tips}
        assert len(tips) == 4, tips
        assert by_hash[side.identity()]["status"] in ("valid-fork", "valid-headers"), tips
        assert (by_hash[side.identity()]["branchlen"], by_hash[side.identity()]["height"]) == (1, height)
        assert by_hash[overpaying.identity()] == {"height": height + 1, "hash": overpaying.identity(), "branchlen": 1,
                                                  "status": "invalid"}, tips
        assert [t["height"] for t in tips] == [height + 1, height + 1, height, height], tips
        assert node.rpc("getchaintips") == tips

        self.log("getchaintxstats: a side block, an unknown block, a bad hash")
        assert_rpc_error(-8, "Block is not in main chain", node.rpc, "getchaintxstats", 1, side.identity())
        assert_rpc_error(-5, "Block not found", node.rpc, "getchaintxstats", 1, "ab" * 32)
        assert_rpc_error(-8, f"blockhash must be of length 64 (not 3, for 'abc')", node.rpc, "getchaintxstats", 1,
                             "abc")

        self.log("getblockchaininfo keys without pruning; getchainstates with one chainstate")
        info = node.rpc("getblockchaininfo")
        assert list(info) == INFO_KEYS + ["warnings"], list(info)
        assert (info["chain"], info["blocks"], info["headers"], info["bestblockhash"]) == ("regtest", height,
                                                                                         height + 1, tip)
        assert info["pruned"] is False and info["warnings"] == []
        states = node.rpc("getchainstates")
        assert states["headers"] == height + 1
        assert len(states["chainstates"]) == 1
        state = states["chainstates"][0]
        assert "snapshot_blockhash" not in state and state["validated"] is True, state
        assert (state["blocks"], state["bestblockhash"], state["bits"]) == (height, tip, info["bits"])

        self.log("getdeploymentinfo: buried, always active, never active, the flag day, stale blocks, errors")
        genesis = node.rpc("getblockhash", 0)
        at_genesis = node.rpc("getdeploymentinfo", genesis)
        assert list(at_genesis["deployments"]) == ["vep34", "vep66", "vep65", "csv", "segwit", "taproot",
                                                   "reduced_data"], at_genesis
        assert at_genesis["deployments"]["reduced_data"] == {"type": "flagday", "active": True}
        for h, active in ((3, False), (4, True), (5, True)):
            segwit = node.rpc("getdeploymentinfo", node.rpc("getblockhash", h))["deployments"]["segwit"]
            assert segwit == {"type": "buried", "active": active, "height": 5}, (h, segwit)
        for block in (genesis, tip, side.identity(), header_only.identity()):
            taproot = node.rpc("getdeploymentinfo", block)["deployments"]["taproot"]
            assert (taproot["active"], taproot["vep9"]["status"], taproot["vep9"]["status_next"]) == (True, "active",
                                                                                                  "active"), taproot
        stale = node.rpc("getdeploymentinfo", side.identity())
        assert (stale["hash"], stale["height"]) == (side.identity(), height)
        assert node.rpc("getdeploymentinfo")["hash"] == tip
        assert_rpc_error(-8, "blockhash must be of length 64 (not 2, for 'ab')", node.rpc, "getdeploymentinfo", "ab")
        assert_rpc_error(-8, f"blockhash must be hexadecimal string (not '{'g' * 64}')", node.rpc,
                             "getdeploymentinfo", "g" * 64)
        assert_rpc_error(-5, "Block not found", node.rpc, "getdeploymentinfo", "cd" * 32)

        self.log("stall warning: 2160 s after the tip's time none, 2161 s the 36-minute text, logged once")
        tip_time = info["time"]
        stalled = "Tarnwick node: tip has stood still for 36 minutes"
        node.stop()
        self.start(f"-mocktime={tip_time + 2160}")
        assert node.rpc("getblockchaininfo")["warnings"] == []
        node.stop()
        self.start(f"-mocktime={tip_time + 2161}")
        log_before = node.debug_log().count(stalled)
        assert node.rpc("getblockchaininfo")["warnings"] == [stalled]
        assert node.rpc("getblockchaininfo")["warnings"] == [stalled]
        assert node.debug_log().count(stalled) == log_before + 1
        node.stop()

        self.log("prune mode: manual only (no warnings as one string), then automatic with a target")
        self.start(f"-mocktime={tip_time + 2160}", "-prune=1", "-deprecatedrpc=warnings")
        info = node.rpc("getblockchaininfo")
        assert list(info) == INFO_KEYS + ["pruneheight", "automatic_pruning", "warnings"], list(info)
        assert (info["pruned"], info["pruneheight"], info["automatic_pruning"]) == (True, 0, False), info
        assert info["warnings"] == ""
        node.stop()
        self.start(f"-mocktime={tip_time}", "-prune=550")
        info = node.rpc("getblockchaininfo")
        assert list(info) == INFO_KEYS + ["pruneheight", "automatic_pruning", "prune_target_size", "warnings"], list(info)
        assert (info["pruneheight"], info["automatic_pruning"], info["prune_target_size"]) == (0, True, 550 * 1024 * 1024)
        node.stop()


if __name__ == "__main__":
    ChainReportsTest().main()
