#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The indexes through reorganisations: invalidateblock three blocks deep, a new branch with a signed
spend, reconsiderblock. The filters of replaced blocks still answer and every index follows the active
chain; after a SIGKILL between such a reorganisation and the next flush the node restarts without a
rebuild and answers as a node that went through the same steps without being killed."""

import os

from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import (ALL_INDEX_ARGS, FILTER_TYPES, assert_header_chain, assert_no_rebuild,
                                    assert_same_answers, block_filters, block_txids, index_answers, prepared_chain,
                                    wait_indexes_synced)
from test_framework.signer import Key, coinbase_output, spend_coinbase
from test_framework.test_node import RPCError

CHAIN_LENGTH = 2000
DEPTH = 3
NEW_BRANCH = 4


class IndexReorgTest(TarnwickTestFramework):
    num_nodes = 2

    def start(self, node):
        node.start_and_wait(ALL_INDEX_ARGS + ["-rest"] + self.chain.mock_args())

    def reorganise(self, node, spend_height, payee):
        """invalidateblock DEPTH deep, NEW_BRANCH blocks with a signed spend on top, reconsiderblock;
        (the invalidated block, the raw new blocks, the replaced hashes)."""
        tip_height = node.rpc("getblockcount")
        replaced = [node.rpc("getblockhash", h) for h in range(tip_height - DEPTH + 1, tip_height + 1)]
        node.rpc("invalidateblock", replaced[0])
        assert node.rpc("getblockheader", replaced[0])["confirmations"] == -1, "the block is still active"
        _, _, value = coinbase_output(node, spend_height)
        spend = spend_coinbase(node, Key.from_int(1), spend_height, outputs=[(value - 10_000, payee.script)])
        node.rpc("sendrawtransaction", spend.serialize().hex())
        new_hashes = node.generate(NEW_BRANCH, address=payee.address)
        raw = [node.rpc("getblock", h, 0) for h in new_hashes]
        node.rpc("reconsiderblock", replaced[0])
        return replaced[0], raw, replaced

    def replay(self, node, invalidated, raw_blocks):
        """The same reorganisation on another node (or again after a kill); idempotent."""
        node.rpc("invalidateblock", invalidated)
        for raw in raw_blocks:
            try:
                node.rpc("submitblock", raw)
            except RPCError as e:
                raise AssertionError(f"submitblock: {e}")
        node.rpc("reconsiderblock", invalidated)

    def check_follow(self, node, all_hashes, replaced):
        """Indexes at the active tip; every block's filter, the replaced ones included, answers."""
        height = node.rpc("getblockcount")
        wait_indexes_synced(node, height)
        active = set(node.rpc("getblockhash", h) for h in range(height - 10, height + 1))
        stale = [h for h in replaced if h not in active]
        assert stale, "the reorganisation replaced no block"
        filters = block_filters(node, stale)
        assert len(filters) == 2 * len(stale)
        # The headers chain through the active branch, not the replaced one.
        for kind in FILTER_TYPES:
            assert_header_chain(node, height - NEW_BRANCH - DEPTH, height, kind)
        return block_filters(node, all_hashes)

    def run_test(self):
        self.chain = prepared_chain(self.binary, CHAIN_LENGTH, os.path.dirname(self.tmpdir))
        reference, node = self.nodes
        for n in self.nodes:
            self.chain.copy_to(n.datadir)
            self.start(n)
        # Two nodes build every index over the whole chain at once: under a sanitizer on two cores, with
        # other tests beside, that takes a few minutes.
        for n in self.nodes:
            wait_indexes_synced(n, CHAIN_LENGTH, timeout=4 * n.timeout)
        hashes = [node.rpc("getblockhash", h) for h in range(CHAIN_LENGTH + 1)]
        txids = block_txids(node, hashes[-20:])

        self.log("invalidateblock three deep, a new branch, reconsiderblock")
        invalidated, raw, replaced = self.reorganise(node, 500, Key.from_int(2))
        self.replay(reference, invalidated, raw)
        assert node.rpc("getbestblockhash") == reference.rpc("getbestblockhash")
        new_hashes = [reference.rpc("getblockhash", h) for h in range(CHAIN_LENGTH - DEPTH + 1,
                                                                      reference.rpc("getblockcount") + 1)]
        hashes += [h for h in new_hashes if h not in hashes]
        txids += block_txids(reference, new_hashes)
        got = self.check_follow(node, hashes, replaced)
        assert got == self.check_follow(reference, hashes, replaced), "filters differ between the nodes"
        tip = node.rpc("getbestblockhash")
        for kind in ("basic", "v0"):
            # Every index names the active tip.
            assert node.rpc("getblockfilter", tip, kind) == reference.rpc("getblockfilter", tip, kind)

        self.log("a clean restart commits the indexes at the tip; a reorganisation; SIGKILL before any flush")
        node.stop()
        self.start(node)
        wait_indexes_synced(node, node.rpc("getblockcount"))
        invalidated, raw, replaced2 = self.reorganise(node, 501, Key.from_int(3))
        wait_indexes_synced(node, node.rpc("getblockcount"))
        node.kill()
        offset = len(node.debug_log())
        self.start(node)
        assert_no_rebuild(node.debug_log()[offset:], "a kill after a reorganisation")
        # Whatever the kill lost of the reorganisation is done again, as on the reference.
        self.replay(node, invalidated, raw)
        self.replay(reference, invalidated, raw)
        assert node.rpc("getbestblockhash") == reference.rpc("getbestblockhash")
        height = reference.rpc("getblockcount")
        new_hashes = [reference.rpc("getblockhash", h) for h in range(height - NEW_BRANCH - DEPTH, height + 1)]
        hashes += [h for h in new_hashes if h not in hashes]
        txids += block_txids(reference, new_hashes)
        self.check_follow(node, hashes, replaced2)
        self.check_follow(reference, hashes, replaced2)
        assert_same_answers(index_answers(node, hashes, txids), index_answers(reference, hashes, txids),
                            "a kill after a reorganisation")
        assert_no_rebuild(node.debug_log()[offset:], "a kill after a reorganisation")

        node.stop()
        reference.stop()


if __name__ == "__main__":
    IndexReorgTest().main()
