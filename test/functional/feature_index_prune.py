#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The indexes on a pruned node (-prune=1 -fastprune over the prepared chain): the filter and
statistics indexes hold prune locks, so pruning while they build keeps the blocks they still need;
an index switched off while the node prunes past its best block refuses to start again, naming itself
and the option that switches it off; -txindex with -prune is refused."""

import os

from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import indexes_synced, prepared_chain, wait_indexes_synced

CHAIN_LENGTH = 2000
PRUNE_ARGS = ["-prune=1", "-fastprune"]
INDEX_ARGS = ["-blockfilterindex=basic", "-coinstatsindex"]
INDEX_NAMES = ["basic block filter index", "coinstatsindex"]
# Blocks pruning always keeps below the tip.
KEEP = 288
# Blocks mined over RPC each time: more than pruning keeps, so that whole files can go.
MINED = KEEP + 112
# The message's own line break is escaped on standard error as in the log.
PRUNED_TEXT = ("Error: Index \"coinstatsindex\" needs block data that has been pruned.\\x0a"
               "Restart with -reindex to rebuild (re-downloading the entire blockchain), or set -coinstatsindex=0 "
               "to disable.\n"
               # The initial load thread then ends the node through the fatal-error path.
               "Error: A fatal internal error occurred, see debug.log for details: "
               "Failed to start indexes, shutting down..")


class IndexPruneTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        chain = prepared_chain(self.binary, CHAIN_LENGTH, os.path.dirname(self.tmpdir))
        node = self.nodes[0]
        chain.copy_to(node.datadir)
        mock = chain.mock_args()

        self.log("-txindex with -prune is refused")
        node.assert_start_fails("Error: Prune mode is incompatible with -txindex.\n",
                                PRUNE_ARGS + ["-txindex"] + mock)

        self.log("blocks mined over RPC fill small block files that pruning may remove")
        # The prepared chain sits in one block file, which holds the tip's neighbours until newer
        # blocks take their place in files of -fastprune's size.
        node.start_and_wait(PRUNE_ARGS + mock)
        node.generate(MINED)
        height = CHAIN_LENGTH + MINED
        node.stop()

        self.log("pruning while the filter and statistics indexes build keeps what they need")
        node.start_and_wait(PRUNE_ARGS + INDEX_ARGS + mock)
        attempts = 0
        while not indexes_synced(node, height, INDEX_NAMES):
            node.rpc("pruneblockchain", height)
            attempts += 1
            info = node.rpc("getindexinfo")
            pruned_to = node.rpc("getblockchaininfo").get("pruneheight", 0)
            for name in INDEX_NAMES:
                # Nothing above an unsynced index's best block is gone.
                if name in info and not info[name]["synced"]:
                    assert pruned_to <= info[name]["best_block_height"] + 1, (name, pruned_to, info[name])
        self.log(f"{attempts} pruneblockchain calls during the build")
        for name in INDEX_NAMES:
            node.wait_for_log(f"{name} is enabled at height {height}")
        assert "Failed to read block" not in node.debug_log()
        # Synced, the indexes let pruning go as far as the chain allows.
        node.rpc("pruneblockchain", height)
        pruned_to = node.rpc("getblockchaininfo")["pruneheight"]
        assert CHAIN_LENGTH < pruned_to <= height - KEEP, pruned_to
        # Filters stay in the index when the blocks are gone.
        assert node.rpc("getblockfilter", node.rpc("getblockhash", 1), "basic")["filter"]
        node.stop()

        self.log("the statistics index is switched off while the node mines and prunes")
        node.start_and_wait(PRUNE_ARGS + ["-blockfilterindex=basic"] + mock)
        # Enough blocks that the whole files holding the index's next blocks fall out of the kept range.
        node.generate(2 * MINED)
        wait_indexes_synced(node, height + 2 * MINED, ["basic block filter index"])
        # The first call works from the chain as it is now, past the tip this start began at.
        node.rpc("pruneblockchain", height + 2 * MINED)
        pruned_to = node.rpc("getblockchaininfo")["pruneheight"]
        assert pruned_to > height + 1, f"pruning did not pass the statistics index's best block ({pruned_to})"
        node.stop()

        self.log("switched on again, it names itself and its hint, and start-up fails")
        node.assert_start_fails(PRUNED_TEXT + "\n", PRUNE_ARGS + INDEX_ARGS + mock)


if __name__ == "__main__":
    IndexPruneTest().main()
