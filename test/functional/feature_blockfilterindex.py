#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""-blockfilterindex builds one index per named filter type under indexes/blockfilter/<type>, follows
new blocks, and resumes after a restart from where it stopped.
"""

import os

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import NodeError


class BlockFilterIndexTest(TarnwickTestFramework):
    def run_test(self):
        node = self.nodes[0]

        self.log("both types build from the genesis block and follow new blocks")
        node.start_and_wait(["-blockfilterindex=basic", "-blockfilterindex=v0"])
        node.generate(5)
        for name in ("basic", "v0"):
            node.wait_for_log(f"{name} block filter index is enabled")
            type_dir = os.path.join(node.netdir, "indexes", "blockfilter", name)
            if not os.path.isdir(os.path.join(type_dir, "db")):
                raise NodeError(f"no database for {name}")
            if os.path.getsize(os.path.join(type_dir, "fltr00000.dat")) == 0:
                raise NodeError(f"no filter file for {name}")
            assert f"MiB for {name} block filter index database" in node.debug_log(), f"cache line for {name}"
        node.stop()

        self.log("a restart resumes at the stored block")
        node.start_and_wait(["-blockfilterindex=basic"])
        node.wait_for_log("basic block filter index is enabled at height 5")
        assert node.debug_log().count("v0 block filter index is enabled") == 1, "no v0 index without its type"
        node.stop()


if __name__ == "__main__":
    BlockFilterIndexTest().main()
