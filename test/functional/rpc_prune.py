#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Pruning over HTTP with -rpcdoccheck and -fastprune: pruneblockchain's checks and its margin,
prune locks (setprunelock, listprunelocks) across pruning, restarts and a disconnected block, and
the block file commands getblockfileinfo and getblocklocations; and through tarnwick-cli, that the first
pruneblockchain prunes from the chain as it is now on a fresh node and on one restarted below its tip."""

import os

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error
from test_framework.wallet_cli import expect_result, wallet_cli

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = ["-rpcdoccheck", "-fastprune", f"-mocktime={NOW}", "-debug=rpc", "-debug=prune"]
PRUNE_ARGS = BASE_ARGS + ["-prune=1"]
ZEROS = "0" * 64
CLOSE_TO_TIP = "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks."
PRUNED_BLOCK = "Block not available (pruned data)"
# Blocks that pruning always keeps below the tip.
KEEP = 288


def lock_ids(node):
    return sorted(lock["id"] for lock in node.rpc("listprunelocks")["prune_locks"])


class PruneTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(BASE_ARGS)
        node.generate(5)
        self.test_registration(node)
        self.test_not_pruning(node)
        self.test_block_files(node)
        self.test_lock_arguments(node)

        node.stop()
        node.start_and_wait(PRUNE_ARGS)
        self.test_short_chain(node)
        self.test_pruning(node)
        self.test_locks_across_restart(node)
        self.test_disconnect_moves_lock(node)
        node.stop()
        self.test_current_chain(self.nodes[1])

    def test_registration(self, node):
        self.log("registration: the two hidden commands answer but stay out of the command list")
        listing = node.rpc("help")
        section = listing[listing.index("== Blockchain =="):]
        for line in ("getblockfrompeer \"blockhash\" peer_id", "listprunelocks", "pruneblockchain height",
                     "setprunelock \"id\" {\"desc\":\"str\",\"height\":n or [n,n],\"sync\":bool,\"temporary\":bool}"):
            assert "\n" + line + "\n" in section, line
        for name in ("getblockfileinfo", "getblocklocations"):
            assert name not in listing, name
        for name in ("getblockfileinfo", "getblocklocations", "getblockfrompeer", "listprunelocks", "pruneblockchain",
                     "setprunelock"):
            assert node.rpc("help", name).startswith(name), name

    def test_not_pruning(self, node):
        self.log("without -prune: pruneblockchain is refused before its argument is looked at")
        for height in (10, 0, -1):
            assert_rpc_error(-1, "Cannot prune blocks because node is not in prune mode.", node.rpc,
                               "pruneblockchain", height)

    def test_block_files(self, node):
        self.log("getblocklocations: one object for nblocks 0 and 1, the whole chain down to genesis")
        tip = node.rpc("getbestblockhash")
        height = node.rpc("getblockcount")
        hashes = [node.rpc("getblockhash", h) for h in range(height + 1)]
        for nblocks in (0, 1):
            locations = node.rpc("getblocklocations", tip, nblocks)
            assert len(locations) == 1, locations
            assert list(locations[0]) == ["file", "data", "undo", "prev"], locations
            assert locations[0]["prev"] == hashes[-2]
        locations = node.rpc("getblocklocations", tip, 1000)
        assert len(locations) == height + 1, locations
        assert [loc["prev"] for loc in locations] == list(reversed(hashes[:-1])) + [ZEROS]
        # The genesis block has no undo data; every later block has.
        assert "undo" not in locations[-1] and all("undo" in loc for loc in locations[:-1]), locations
        assert all(loc["file"] == 0 for loc in locations), locations
        datas = [loc["data"] for loc in locations]
        assert datas == sorted(datas, reverse=True) and len(set(datas)) == len(datas), datas
        assert node.rpc("getblocklocations", hashes[2], 2) == locations[height - 2:height]
        assert_rpc_error(-5, "Block not found", node.rpc, "getblocklocations", "11" * 32, 1)
        assert_rpc_error(-8, "blockhash must be of length 64 (not 2, for 'zz')", node.rpc, "getblocklocations", "zz", 1)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "getblocklocations", tip, -1)

        self.log("getblockfileinfo: the newest file is served, one past it and negative numbers are refused")
        info = node.rpc("getblockfileinfo", 0)
        assert list(info) == ["blocks_num", "lowest_block", "highest_block", "data_size", "undo_size"], info
        assert (info["blocks_num"], info["lowest_block"], info["highest_block"]) == (height + 1, 0, height), info
        assert info["data_size"] > 0 and info["undo_size"] > 0, info
        assert_rpc_error(-8, "block file not found", node.rpc, "getblockfileinfo", 1)
        assert_rpc_error(-8, "Invalid block number", node.rpc, "getblockfileinfo", -1)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "getblockfileinfo", 4294967296)

    def test_lock_arguments(self, node):
        self.log("setprunelock: height forms, listing, deletion and refusals")
        set_lock = lambda lock_id, info: node.rpc("setprunelock", lock_id, info)
        assert set_lock("a", {"desc": "one", "height": 100}) == {"success": True}
        assert set_lock("b", {"desc": "two", "height": [100]}) == {"success": True}
        assert set_lock("c", {"desc": "three", "height": [0, 100], "temporary": True}) == {"success": True}
        assert set_lock("d", {"desc": "four", "height": [1, 2, 3]}) == {"success": True}
        listed = {lock["id"]: lock for lock in node.rpc("listprunelocks")["prune_locks"]}
        assert listed == {
            "a": {"id": "a", "desc": "one", "height": [100], "temporary": False},
            "b": {"id": "b", "desc": "two", "height": [100], "temporary": False},
            "c": {"id": "c", "desc": "three", "height": [0, 100], "temporary": True},
            "d": {"id": "d", "desc": "four", "height": [1, 2], "temporary": False},
        }, listed
        assert list(listed["a"]) == ["id", "desc", "height", "temporary"]

        # Deleting: no height, an empty array and [null] all delete; a missing id reports false.
        assert set_lock("a", {}) == {"success": True}
        assert set_lock("b", {"height": []}) == {"success": True}
        assert set_lock("c", {"height": [None], "desc": None}) == {"success": True}
        assert set_lock("c", {}) == {"success": False}
        assert set_lock("never", {"height": None}) == {"success": False}
        assert lock_ids(node) == ["d"]

        cases = [
            ("*", {"desc": "x", "height": 5}, -8, 'id "*" only makes sense when deleting'),
            ("e", {"desc": "x", "height": [None, 5]}, -3, "Invalid start height"),
            ("e", {"desc": "x", "height": "5"}, -3, "Invalid start height"),
            ("e", {"desc": "x", "height": [5, "6"]}, -3, "Invalid end height"),
            ("e", {"desc": "x", "height": -1}, -1, "JSON integer out of range"),
            ("e", {"desc": "x", "height": 1.5}, -1, "JSON integer out of range"),
            ("e", {"desc": "x", "height": [1, 18446744073709551616]}, -1, "JSON integer out of range"),
            ("e", {"height": 5}, -3, "JSON value of type null is not of expected type string"),
            ("e", {"desc": 5, "height": 5, "other": 1}, -3,
             "JSON value of type number for field desc is not of expected type string"),
            ("e", {"desc": "x", "sync": 1}, -3, "JSON value of type number for field sync is not of expected type bool"),
            ("e", {"desc": "x", "height": 5, "temporary": "yes"}, -3,
             "JSON value of type string for field temporary is not of expected type bool"),
            ("e", {"desc": "x", "height": 5, "other": 1}, -3, "Unexpected key other"),
            ("*", {"other": None}, -3, "Unexpected key other"),
        ]
        for lock_id, info, code, message in cases:
            assert_rpc_error(code, message, set_lock, lock_id, info)
        assert_rpc_error(-3, "Wrong type passed:\n{\n    \"Position 2 (lock_info)\": \"JSON value of type array is not of expected type object\"\n}",
                           set_lock, "e", [])
        assert lock_ids(node) == ["d"], "a refused call changed nothing"

        # The largest height is accepted and shown as stored.
        assert set_lock("max", {"desc": "", "height": [0, 18446744073709551615]}) == {"success": True}
        listed = {lock["id"]: lock for lock in node.rpc("listprunelocks")["prune_locks"]}
        assert listed["max"]["height"] == [0], listed
        assert set_lock("*", {}) == {"success": True}
        assert node.rpc("listprunelocks") == {"prune_locks": []}

    def test_short_chain(self, node):
        self.log("-prune=1 below the prune-after height: too short, but 0 and negative heights answer first")
        assert node.rpc("getblockcount") < 100
        assert_rpc_error(-1, "Blockchain is too short for pruning.", node.rpc, "pruneblockchain", 3)
        assert node.rpc("pruneblockchain", 0) == 0
        assert_rpc_error(-8, "Negative block height.", node.rpc, "pruneblockchain", -1)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "pruneblockchain", 2**31)
        self.log("getblocklocations is refused in prune mode, even for a malformed hash")
        for block in (node.rpc("getbestblockhash"), "zz"):
            assert_rpc_error(-1, "Block locations are not available in prune mode", node.rpc,
                               "getblocklocations", block, 1)

    def test_pruning(self, node):
        # Enough blocks for two whole files below the kept margin.
        while True:
            files = node.block_files()
            if len(files) > 2 and files[1]["highest_block"] <= node.rpc("getblockcount") - KEEP:
                break
            node.generate(50)
        height = node.rpc("getblockcount")
        files = node.block_files()
        assert node.rpc("pruneblockchain", 0) == 0

        self.log("heights above the chain and times after every block are refused")
        assert_rpc_error(-8, "Blockchain is shorter than the attempted prune height.", node.rpc,
                           "pruneblockchain", height + 1)
        # 1,000,000,000 is still a height; one more is a time.
        assert_rpc_error(-8, "Blockchain is shorter than the attempted prune height.", node.rpc,
                           "pruneblockchain", 1000000000)
        latest = node.rpc("getblockheader", node.rpc("getbestblockhash"))["time"]
        assert_rpc_error(-8, "Could not find block with at least the specified timestamp.", node.rpc,
                           "pruneblockchain", latest + 7201)

        self.log("nothing pruned yet: a height inside the first file prunes nothing")
        assert node.rpc("pruneblockchain", files[0]["highest_block"] - 1) == -1
        assert node.rpc("getblockchaininfo")["pruneheight"] == 0
        assert node.block_files()[0]["blocks_num"] == files[0]["blocks_num"]

        self.log("the first call prunes from the current chain, the coins still only in memory; a lock keeps its file")
        assert node.rpc("setprunelock", "first", {"desc": "keep file 0", "height": [10, 20]}) == {"success": True}
        # Near the tip: the height is lowered to tip - 288, with a debug line.
        assert CLOSE_TO_TIP not in node.debug_log()
        reply = node.rpc("pruneblockchain", height - 5)
        assert CLOSE_TO_TIP in node.debug_log(), "the close-to-the-tip line"
        expected = max(f["highest_block"] for f in files if f["highest_block"] <= height - KEEP)
        assert reply == expected, (reply, expected, files)
        assert node.rpc("getblockchaininfo")["pruneheight"] == reply + 1
        now = node.block_files()
        assert now[0]["blocks_num"] == files[0]["blocks_num"], "the locked file stays"
        assert now[1] == {"blocks_num": 0, "lowest_block": 0, "highest_block": 0, "data_size": 0, "undo_size": 0}, now[1]
        assert node.rpc("getblock", node.rpc("getblockhash", 15))["height"] == 15
        assert_rpc_error(-1, PRUNED_BLOCK, node.rpc, "getblock", node.rpc("getblockhash", files[1]["lowest_block"]))
        assert node.rpc("pruneblockchain", height - 5) == reply, "a repeat answers the same height"

        self.log("the lock, set without sync, reached the disk with the prune's block index write")
        node.kill()
        node.start_and_wait(PRUNE_ARGS)
        assert lock_ids(node) == ["first"]
        assert node.block_files()[:2] == now[:2]

        self.log("without the lock the first file goes too; the reply follows getblockchaininfo")
        assert node.rpc("setprunelock", "first", {}) == {"success": True}
        reply = node.rpc("pruneblockchain", height - KEEP)
        assert reply == expected and node.rpc("getblockchaininfo")["pruneheight"] == reply + 1
        assert node.block_files()[0]["blocks_num"] == 0
        assert_rpc_error(-1, PRUNED_BLOCK, node.rpc, "getblock", node.rpc("getblockhash", 15))
        assert node.rpc("verifychain", 4, 0) is False
        # Still at the tip: the kept blocks answer.
        assert node.rpc("getblock", node.rpc("getbestblockhash"))["height"] == height

    def test_current_chain(self, node):
        self.log("a fresh node: the first pruneblockchain through the client frees every file the rule allows")
        node.start_and_wait(PRUNE_ARGS)
        node.generate(700)
        self.prune_by_cli(node, 300)

        self.log("restarted at its tip, the node prunes past that tip once the chain has grown")
        start_tip = node.rpc("getblockcount")
        node.stop()
        node.start_and_wait(PRUNE_ARGS)
        node.generate(400)
        # Files up to past the start-up tip go, not only those below it.
        assert self.prune_by_cli(node, start_tip + 100) > start_tip
        node.stop()

    def prune_by_cli(self, node, request):
        """Prunes up to `request` through tarnwick-cli: the first call removes every file that lies wholly at
        or below the request and the tip less 288 (the newest file stays), a repeat removes nothing more.
        Returns the answer, the height of the last block pruned."""
        limit = min(request, node.rpc("getblockcount") - KEEP)
        files = node.block_files()
        going = [n for n, f in enumerate(files[:-1]) if f["blocks_num"] > 0 and f["highest_block"] <= limit]
        assert going, files
        expected = files[going[-1]]["highest_block"]
        blocks_dir = os.path.join(node.netdir, "blocks")
        for attempt, removed in ((1, len(going)), (2, 0)):
            offset = node.debug_log_size()
            assert expect_result(wallet_cli(node, None, "pruneblockchain", request)) == expected, attempt
            line = f"[normal] Prune (Manual): prune_height={limit} removed {removed} blk/rev pairs"
            assert line in node.debug_log(offset), (attempt, line)
            assert node.rpc("getblockchaininfo")["pruneheight"] == expected + 1, attempt
            after = node.block_files()
            for n in going:
                assert after[n]["blocks_num"] == 0, (attempt, n, after[n])
                for kind in ("blk", "rev"):
                    assert not os.path.exists(os.path.join(blocks_dir, f"{kind}{n:05d}.dat")), (attempt, kind, n)
            assert after[going[-1] + 1] == files[going[-1] + 1], "the next file stays"
        return expected

    def test_locks_across_restart(self, node):
        self.log("stored locks survive a restart, temporary ones do not")
        assert node.rpc("setprunelock", "stored", {"desc": "s", "height": [7, 70], "sync": True}) == {"success": True}
        assert node.rpc("setprunelock", "later", {"desc": "l", "height": 8}) == {"success": True}
        assert node.rpc("setprunelock", "temp", {"desc": "t", "height": 9, "temporary": True, "sync": True}) == {
            "success": True}
        assert node.rpc("setprunelock", "demoted", {"desc": "d", "height": 3, "sync": True}) == {"success": True}
        assert node.rpc("setprunelock", "demoted", {"desc": "d", "height": 4, "temporary": True}) == {"success": True}
        node.stop()
        node.start_and_wait(PRUNE_ARGS)
        listed = {lock["id"]: lock for lock in node.rpc("listprunelocks")["prune_locks"]}
        assert listed == {
            "stored": {"id": "stored", "desc": "s", "height": [7, 70], "temporary": False},
            "later": {"id": "later", "desc": "l", "height": [8], "temporary": False},
        }, listed
        assert node.rpc("setprunelock", "*", {}) == {"success": True}

    def test_disconnect_moves_lock(self, node):
        self.log("disconnecting the tip moves a lock at the tip back by one")
        height = node.rpc("getblockcount")
        tip = node.rpc("getbestblockhash")
        assert node.rpc("setprunelock", "tip", {"desc": "", "height": height}) == {"success": True}
        assert node.rpc("setprunelock", "low", {"desc": "", "height": [height - 50, height]}) == {"success": True}
        node.rpc("invalidateblock", tip)
        assert node.rpc("getblockcount") == height - 1
        listed = {lock["id"]: lock["height"] for lock in node.rpc("listprunelocks")["prune_locks"]}
        assert listed == {"tip": [height - 1], "low": [height - 50, height]}, listed
        node.wait_for_log(f"tip prune lock moved back to {height - 1}")
        node.rpc("reconsiderblock", tip)
        assert node.rpc("getbestblockhash") == tip


if __name__ == "__main__":
    PruneTest().main()
