#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""All four indexes over a prepared 2,000-block chain of every work kind with transactions: they
build in the background while RPC answers, survive SIGKILL during the build and while synced with
blocks that no flush has written, restart without a rebuild and then answer exactly as a node never
killed."""

import os
import re
import time

from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import (ALL_INDEX_ARGS, ALL_INDEX_NAMES, assert_no_rebuild, assert_same_answers,
                                    block_txids, index_answers, indexes_synced, prepared_chain, wait_indexes_synced)
from test_framework.signer import Key, coinbase_output, spend_coinbase
from test_framework.test_node import RPCError, wait_until

CHAIN_LENGTH = 2000
NEW_BLOCKS = 5

class IndexSyncTest(TarnwickTestFramework):
    num_nodes = 2

    def start(self, node, extra=()):
        node.start_and_wait(ALL_INDEX_ARGS + ["-rest"] + self.chain.mock_args() + list(extra))

    def answers(self, node):
        return index_answers(node, self.hashes, self.sample_txids)

    def run_test(self):
        self.chain = prepared_chain(self.binary, CHAIN_LENGTH, os.path.dirname(self.tmpdir))
        reference, node = self.nodes
        for n in self.nodes:
            self.chain.copy_to(n.datadir)

        self.log("the indexes build on their own threads while RPC answers")
        self.start(reference)
        # RPC is out of warm-up as soon as the chain is loaded, whatever the indexes have done.
        answered_during_sync = 0
        while not indexes_synced(reference, CHAIN_LENGTH):
            info = reference.rpc("getindexinfo")
            assert reference.rpc("getblockcount") == CHAIN_LENGTH
            if sorted(info) == sorted(ALL_INDEX_NAMES) and not all(v["synced"] for v in info.values()):
                answered_during_sync += 1
            time.sleep(0.01)
        assert answered_during_sync > 0, "the indexes were synced before RPC answered"
        self.log(f"{answered_during_sync} getindexinfo replies while the indexes built")
        for name in ALL_INDEX_NAMES:
            reference.wait_for_log(f"{name} is enabled at height {CHAIN_LENGTH}")

        self.genesis = reference.rpc("getblockhash", 0)
        self.hashes = [self.genesis] + self.chain.hashes
        txids = block_txids(reference, self.hashes[1:])
        assert len(txids) > 3 * CHAIN_LENGTH, "the prepared chain has too few transactions"
        # REST asks go one connection each: a spread sample plus every transaction of the last blocks.
        self.sample_txids = txids[::13] + txids[-40:]
        expected = self.answers(reference)

        self.log("a stop during the build commits each index's progress; the restart resumes from it")
        self.start(node)
        for name in ALL_INDEX_NAMES:
            node.wait_for_log(f"Syncing {name} with block chain from height 0")
        offset = len(node.debug_log())
        node.stop()
        # A quick index may have finished before the stop; the others were cut short.
        interrupted = [name for name in ALL_INDEX_NAMES
                       if f"{name}: m_interrupt set; exiting ThreadSync" in node.debug_log()[offset:]]
        assert interrupted, "no index was interrupted"
        offset = len(node.debug_log())
        self.start(node)
        # Only this start's lines count: the first start logged the same texts.
        wait_until(lambda: all(f"Syncing {name} with block chain from height" in node.debug_log()[offset:]
                               for name in interrupted), node.timeout, f"the resumed sync of {interrupted}")
        resumed = {name: int(height) for name, height in re.findall(r"Syncing (.*) with block chain from height (\d+)",
                                                                    node.debug_log()[offset:])}
        self.log(f"resumed from heights {resumed}")
        assert max(resumed[name] for name in interrupted) > 0, "every index started again from genesis"

        self.log("SIGKILL while the indexes build")
        info = node.rpc("getindexinfo")
        node.kill()
        assert not all(v["synced"] for v in info.values()), "the indexes were synced before the kill"
        self.restart_and_compare(node, expected, "a kill during the build")

        self.log("SIGKILL while synced, just after blocks that no flush has written")
        # One of them carries a signed spend of a prepared coinbase (paid to private key 1).
        _, _, value = coinbase_output(node, 600)
        spend = spend_coinbase(node, Key.from_int(1), 600, outputs=[(value - 10_000, Key.from_int(2).script)])
        node.rpc("sendrawtransaction", spend.serialize().hex())
        new_blocks = node.generate(NEW_BLOCKS)
        wait_indexes_synced(node, CHAIN_LENGTH + NEW_BLOCKS)
        block_hex = [node.rpc("getblock", h, 0) for h in new_blocks]
        node.kill()
        for raw in block_hex:
            assert reference.rpc("submitblock", raw) is None
        wait_indexes_synced(reference, CHAIN_LENGTH + NEW_BLOCKS)
        self.hashes += new_blocks
        self.sample_txids += block_txids(reference, new_blocks)
        assert hash_to_hex(spend.txid()) in self.sample_txids, "the spend is in none of the new blocks"
        expected = self.answers(reference)
        offset = len(node.debug_log())
        self.start(node)
        # The kill may have taken the new blocks with it: they come back as they came the first time.
        for raw in block_hex:
            try:
                node.rpc("submitblock", raw)
            except RPCError as e:
                raise AssertionError(f"submitblock after the restart: {e}")
        self.compare(node, expected, offset, "a kill while synced")

        node.stop()
        reference.stop()

    def restart_and_compare(self, node, expected, what):
        offset = len(node.debug_log())
        self.start(node)
        self.compare(node, expected, offset, what)

    def compare(self, node, expected, offset, what):
        height = len(self.hashes) - 1
        wait_indexes_synced(node, height)
        assert_no_rebuild(node.debug_log()[offset:], what)
        assert_same_answers(self.answers(node), expected, what)


if __name__ == "__main__":
    IndexSyncTest().main()
