#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Waiting for blocks, invalidateblock/reconsiderblock/preciousblock, verifychain and the
script-thread switch over HTTP."""

import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import assert_rpc_error, wait_until

BASE_ARGS = ["-rpcdoccheck"]
UNKNOWN_HASH = "11" * 32
SCRIPT_THREADS_OFF = "Script verification threads are disabled (single zozo machine or -par=<-<numcores>)"


class CallInThread:
    """Runs one RPC call on a thread of its own; result() joins it."""

    def __init__(self, node, method, *params):
        self.reply = None
        self.error = None

        def run():
            try:
                self.reply = node.rpc(method, *params)
            except Exception as e:  # reported by result()
                self.error = e

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def done(self):
        return not self.thread.is_alive()

    def result(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the call did not return"
        if self.error is not None:
            raise self.error
        return self.reply


def wait_for_active(node, method, count=1):
    """Waits until the node runs `count` calls of the method, then a little more for them to read the tip."""
    wait_until(lambda: sum(c["method"] == method for c in node.rpc("getrpcinfo")["active_commands"]) >= count,
               30, f"{count} active {method}")
    time.sleep(0.1)


class BlockchainControlsTest(TarnwickTestFramework):
    num_nodes = 1

    def tip(self, node):
        return {"hash": node.rpc("getbestblockhash"), "height": node.rpc("getblockcount")}

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(BASE_ARGS + ["-par=3"])
        node.generate(3)
        self.test_waits(node)
        self.test_validity(node)
        self.test_verifychain(node)
        self.test_script_threads(node)

    def test_waits(self, node):
        self.log("waits that are already satisfied return at once")
        tip = self.tip(node)
        assert node.rpc("waitforblockheight", tip["height"]) == tip
        assert node.rpc("waitforblockheight", 0, 5) == tip
        assert node.rpc("waitforblock", tip["hash"]) == tip
        assert node.rpc("waitfornewblock", 0, UNKNOWN_HASH) == tip
        start = time.monotonic()
        assert node.rpc("waitfornewblock", 1) == tip
        assert time.monotonic() - start < 5

        self.log("arguments are checked in each command's own order")
        assert_rpc_error(-8, "blockhash must be of length 64 (not 3, for 'xyz')", node.rpc, "waitforblock", "xyz", -1)
        assert_rpc_error(-1, "Negative timeout", node.rpc, "waitfornewblock", -1, "xyz")
        assert_rpc_error(-1, "Negative timeout", node.rpc, "waitforblockheight", 1, -1)
        assert node.rpc("syncwithvalidationinterfacequeue") is None

        self.log("an untimed waitfornewblock and a waitforblock return the block another client mines")
        new_block = CallInThread(node, "waitfornewblock")
        height_wait = CallInThread(node, "waitforblockheight", tip["height"] + 1, 60000)
        wait_for_active(node, "waitfornewblock")
        assert not new_block.done() and not height_wait.done()
        mined = node.generate(1)[0]
        expected = {"hash": mined, "height": tip["height"] + 1}
        assert new_block.result() == expected
        assert height_wait.result() == expected
        # waitforblock for a hash that only becomes the tip later: mine, set aside, wait, bring it back.
        node.rpc("invalidateblock", mined)
        block_wait = CallInThread(node, "waitforblock", mined, 60000)
        wait_for_active(node, "waitforblock")
        assert not block_wait.done()
        node.rpc("reconsiderblock", mined)
        assert block_wait.result() == expected

    def test_validity(self, node):
        tip = self.tip(node)
        genesis = node.rpc("getblockhash", 0)
        parent = node.rpc("getblockhash", tip["height"] - 1)

        self.log("invalidateblock of genesis changes nothing; of the tip moves to the parent, reconsider restores it")
        assert node.rpc("invalidateblock", genesis) is None
        assert self.tip(node) == tip
        assert node.rpc("invalidateblock", tip["hash"]) is None
        assert self.tip(node) == {"hash": parent, "height": tip["height"] - 1}
        assert node.rpc("reconsiderblock", tip["hash"]) is None
        assert self.tip(node) == tip
        assert node.rpc("reconsiderblock", parent) is None
        assert self.tip(node) == tip

        self.log("unknown and malformed hashes")
        for method in ("invalidateblock", "reconsiderblock", "preciousblock"):
            assert_rpc_error(-5, "Block not found", node.rpc, method, UNKNOWN_HASH)
            assert_rpc_error(-8, "blockhash must be of length 64 (not 3, for 'abc')", node.rpc, method, "abc")

        self.log("a competing tip of equal work; preciousblock picks between them, a side block's mark leaves the tip")
        node.rpc("invalidateblock", tip["hash"])
        other = node.generate(1, kind="sha256d")[0]
        assert other != tip["hash"]
        assert self.tip(node) == {"hash": other, "height": tip["height"]}
        node.rpc("reconsiderblock", tip["hash"])
        # The block received first wins the tie once it is valid again.
        assert self.tip(node) == tip
        assert node.rpc("preciousblock", parent) is None
        assert self.tip(node) == tip
        assert node.rpc("preciousblock", other) is None
        assert self.tip(node)["hash"] == other
        assert node.rpc("preciousblock", tip["hash"]) is None
        assert self.tip(node) == tip
        node.rpc("invalidateblock", other)
        assert self.tip(node) == tip

        self.log("the invalid mark survives a restart")
        node.rpc("invalidateblock", tip["hash"])
        node.stop()
        node.start_and_wait(BASE_ARGS + ["-par=3"])
        assert self.tip(node) == {"hash": parent, "height": tip["height"] - 1}
        # The competing block keeps its mark too, so the reconsidered block is the only candidate.
        node.rpc("reconsiderblock", tip["hash"])
        assert self.tip(node) == tip

    def test_verifychain(self, node):
        self.log("verifychain: defaults, level clamped, whole chain, and a non-integer")
        node.generate(7)
        height = node.rpc("getblockcount")
        assert node.rpc("verifychain") is True
        node.wait_for_log("Verifying last 6 blocks at level 3")
        assert node.rpc("verifychain", 9) is True
        node.wait_for_log("Verifying last 6 blocks at level 4")
        assert node.rpc("verifychain", 3, 0) is True
        node.wait_for_log(f"Verifying last {height} blocks at level 3")
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "verifychain", 1.5)

    def test_script_threads(self, node):
        self.log("the script-thread switch with two workers")
        assert node.rpc("scriptthreadsinfo") == {"enabled": True, "num_script_check_threads": 3}
        assert node.rpc("setscriptthreadsenabled", False) is None
        assert node.rpc("scriptthreadsinfo") == {"enabled": False, "num_script_check_threads": 1}
        height = node.rpc("getblockcount")
        node.generate(2)
        assert node.rpc("getblockcount") == height + 2
        assert node.rpc("setscriptthreadsenabled", True) is None
        assert node.rpc("scriptthreadsinfo") == {"enabled": True, "num_script_check_threads": 3}

        self.log("a restart turns the switch on again")
        node.rpc("setscriptthreadsenabled", False)
        node.stop()
        node.start_and_wait(BASE_ARGS + ["-par=3"])
        assert node.rpc("scriptthreadsinfo") == {"enabled": True, "num_script_check_threads": 3}

        self.log("with -par=1 there are no workers to switch on")
        node.stop()
        node.start_and_wait(BASE_ARGS + ["-par=1"])
        assert node.rpc("scriptthreadsinfo") == {"enabled": False, "num_script_check_threads": 1}
        assert_rpc_error(-1, SCRIPT_THREADS_OFF, node.rpc, "setscriptthreadsenabled", True)
        assert node.rpc("setscriptthreadsenabled", False) is None

        self.log("a stop request during an untimed wait ends the node, the wait answering with the last block")
        tip = self.tip(node)
        waits = [CallInThread(node, "waitforblockheight", tip["height"] + 100),
                 CallInThread(node, "waitfornewblock")]
        wait_for_active(node, "waitforblockheight")
        wait_for_active(node, "waitfornewblock")
        assert not any(w.done() for w in waits)
        start = time.monotonic()
        node.rpc("stop")
        for w in waits:
            assert w.result(30) == tip
        node.wait_for_exit()
        assert time.monotonic() - start < 20


if __name__ == "__main__":
    BlockchainControlsTest().main()
