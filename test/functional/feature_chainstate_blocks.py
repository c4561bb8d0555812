#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The chainstate stage of start-up with a generated chain: -loadblock, -reindex and a data directory
written by the block generator."""

import os
import re

from test_framework.blockgen import generate_blocks, write_datadir
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until

CHAIN_LENGTH = 60


def last_tip(log):
    """(hash, height) of the last tip update in a debug log, or None."""
    found = re.findall(r"UpdateTip: new best=([0-9a-f]{64}) height=(\d+)", log)
    return (found[-1][0], int(found[-1][1])) if found else None


class ChainstateBlocksTest(TarnwickTestFramework):
    num_nodes = 1

    def wait_lines(self, node, offset, lines):
        wait_until(lambda: all(line in node.debug_log()[offset:] for line in lines), node.timeout,
                   f"{lines} in the debug log")

    def run_test(self):
        node = self.nodes[0]
        chain = generate_blocks(self.binary, os.path.join(self.tmpdir, "chain.dat"), CHAIN_LENGTH)
        assert chain.heights == list(range(1, CHAIN_LENGTH + 1)), chain.heights
        again = generate_blocks(self.binary, os.path.join(self.tmpdir, "again.dat"), CHAIN_LENGTH)
        assert again.hashes == chain.hashes
        with open(chain.path, "rb") as a, open(again.path, "rb") as b:
            assert a.read() == b.read(), "the generator is not deterministic"

        self.log("-loadblock imports every generated block; a restart loads them")
        node.start_and_wait([f"-loadblock={chain.path}"])
        node.wait_for_log(f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} ")
        node.stop()
        offset = len(node.debug_log())
        node.start_and_wait()
        self.wait_lines(node, offset, ["Block index and chainstate loaded", f"block tree size = {CHAIN_LENGTH + 1}",
                                       f"nBestHeight = {CHAIN_LENGTH}"])
        node.stop()

        self.log("-reindex rebuilds the same chain from the block files, genesis connected first")
        offset = len(node.debug_log())
        node.start_and_wait(["-reindex"])
        self.wait_lines(node, offset, ["Reindexing finished", f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} "])
        text = node.debug_log()[offset:]
        assert re.search(r"UpdateTip: new best=[0-9a-f]{64} height=0 ", text), "genesis not connected on reindex"
        node.stop()
        offset = len(node.debug_log())
        node.start_and_wait()
        self.wait_lines(node, offset, [f"block tree size = {CHAIN_LENGTH + 1}", f"nBestHeight = {CHAIN_LENGTH}"])
        node.stop()

        self.log("a data directory written by the generator loads as it stands")
        other = self.new_node(1)
        self.nodes.append(other)
        written = write_datadir(self.binary, other.datadir, 12, kinds="3")
        assert written.path is None and written.tip_height == 12
        other.start_and_wait()
        self.wait_lines(other, 0, ["block tree size = 13", "nBestHeight = 12"])
        other.stop()


if __name__ == "__main__":
    ChainstateBlocksTest().main()
