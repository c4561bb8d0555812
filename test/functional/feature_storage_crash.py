#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A node killed with SIGKILL while it imports a block file with -loadblock, and again during its
shutdown flush, restarts without -reindex, answers JSON-RPC with the cookie's credentials and ends
on the best block of a run never killed."""

import os
import re
import time

from test_framework.blockgen import generate_blocks
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until

CHAIN_LENGTH = 300
# Small block files, manual pruning, a small coins cache written in small batches: every flush
# writes many batches and the import rolls over many files.
NODE_ARGS = ["-fastprune", "-prune=1", "-dbcache=4", "-dbbatchsize=4096"]
# What a restart must never need or say.
BAD_TEXTS = ["Corrupted block database", "Unable to replay blocks", "Error loading block database",
             "Please restart with -reindex"]


def tip_lines(text):
    """(hash, height) of every tip update in a piece of debug log."""
    return [(h, int(n)) for h, n in re.findall(r"UpdateTip: new best=([0-9a-f]{64}) height=(\d+)", text)]


class StorageCrashTest(TarnwickTestFramework):
    num_nodes = 1

    def best_block(self, node, offset):
        """The node's best block hash: from getblockchaininfo where it exists, else from the last tip
        the debug log names since offset (a tip update, or the tip loaded at start)."""
        try:
            return node.rpc("getblockchaininfo")["bestblockhash"]
        except RPCError as e:
            assert e.code == -32601, (e.code, e.message)
        text = node.debug_log()[offset:]
        found = re.findall(r"(?:UpdateTip: new best|Loaded best chain: hashBestChain)=([0-9a-f]{64})", text)
        assert found, "no tip in the debug log"
        return found[-1]

    def restart_and_check(self, node, chain, what):
        """Restarts with the same block file, and checks start-up, RPC and the final tip."""
        offset = len(node.debug_log())
        node.start([f"-loadblock={chain.path}"] + NODE_ARGS)
        # The cookie's credentials are the only ones the node accepts here.
        node.wait_for_rpc()
        wait_until(lambda: self.best_block(node, offset) == chain.tip_hash, node.timeout, f"the chain tip after {what}")
        text = node.debug_log()[offset:]
        for bad in BAD_TEXTS:
            assert bad not in text, f"after {what}: '{bad}' in the debug log"
        return offset

    def run_test(self):
        node = self.nodes[0]
        chain = generate_blocks(self.binary, os.path.join(self.tmpdir, "chain.dat"), CHAIN_LENGTH, kinds="0")

        self.log("a run never killed imports the file")
        reference = self.new_node(1)
        self.nodes.append(reference)
        status, _, err = reference.run_to_exit([f"-loadblock={chain.path}", "-stopafterblockimport"] + NODE_ARGS)
        assert status == 0 and err == "", (status, err)
        reference_tip = tip_lines(reference.debug_log())[-1]
        assert reference_tip == (chain.tip_hash, CHAIN_LENGTH), reference_tip

        self.log("killed during the import")
        node.start([f"-loadblock={chain.path}"] + NODE_ARGS)
        deadline = time.monotonic() + node.timeout
        while True:
            node.check_running()
            assert time.monotonic() < deadline, "the import did not start"
            tips = tip_lines(node.debug_log())
            if tips and tips[-1][1] >= 20:
                break
            time.sleep(0.002)
        node.kill()
        killed_at = tip_lines(node.debug_log())[-1][1]
        self.log(f"killed at height {killed_at}")
        assert killed_at < CHAIN_LENGTH, "the import ended before the kill"

        self.restart_and_check(node, chain, "a kill during the import")

        self.log("killed during the shutdown flush")
        offset = len(node.debug_log())
        node.rpc("stop")
        wait_until(lambda: "Shutdown: In progress..." in node.debug_log()[offset:] or not node.running(), node.timeout,
                   "the shutdown")
        exited_first = not node.running()
        node.kill()
        tail = node.debug_log()[offset:]
        self.log("the kill came after the exit" if exited_first else
                 "killed " + ("after" if "Shutdown: done" in tail else "before the end of") + " the shutdown")

        self.restart_and_check(node, chain, "a kill during the shutdown")
        # A clean stop and start: the tip holds without the block file.
        node.stop()
        offset = len(node.debug_log())
        node.start_and_wait(NODE_ARGS)
        assert self.best_block(node, offset) == chain.tip_hash
        node.stop()


if __name__ == "__main__":
    StorageCrashTest().main()
