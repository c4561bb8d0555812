#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""-reindex over a prepared chain with all four indexes: every index database is wiped, the
indexes are built again from the re-imported blocks and give the same answers as before."""

import os

from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import (ALL_INDEX_ARGS, assert_same_answers, block_txids, index_answers, prepared_chain,
                                    wait_indexes_synced)

# Shorter than the other index tests' chain: -reindex validates every block again.
CHAIN_LENGTH = 500
INDEX_DB_PATHS = [os.path.join("indexes", "txindex"), os.path.join("indexes", "blockfilter", "basic", "db"),
                  os.path.join("indexes", "blockfilter", "v0", "db"), os.path.join("indexes", "coinstats", "db")]


class IndexReindexTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        chain = prepared_chain(self.binary, CHAIN_LENGTH, os.path.dirname(self.tmpdir))
        node = self.nodes[0]
        chain.copy_to(node.datadir)
        args = ALL_INDEX_ARGS + ["-rest"] + chain.mock_args()

        self.log("the indexes build over the prepared chain")
        node.start_and_wait(args)
        wait_indexes_synced(node, CHAIN_LENGTH)
        hashes = [node.rpc("getblockhash", 0)] + chain.hashes
        txids = block_txids(node, hashes[1:])
        txids = txids[::17] + txids[-20:]
        before = index_answers(node, hashes, txids)
        node.stop()

        self.log("-reindex wipes every index database and rebuilds the same answers")
        offset = len(node.debug_log())
        node.start_and_wait(args + ["-reindex"])
        wait_indexes_synced(node, CHAIN_LENGTH)
        text = node.debug_log()[offset:]
        for path in INDEX_DB_PATHS:
            assert f"Wiping LevelDB in {os.path.join(node.netdir, path)}\n" in text, f"-reindex did not wipe {path}"
        # Empty when the re-import starts, the indexes follow it block by block.
        for name in ("txindex", "basic block filter index", "v0 block filter index", "coinstatsindex"):
            node.wait_for_log_count(f"{name} is enabled", 2)
        assert_same_answers(index_answers(node, hashes, txids), before, "-reindex")
        node.stop()


if __name__ == "__main__":
    IndexReindexTest().main()
