#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Each block's work is digested once, however many checks meet it: a chain of all four work kinds
is downloaded from a peer, reindexed and imported with -loadblock, and every way reaches the same tip.
The node's shutdown line counts the digests it computed per work kind and the checks it answered from
memory; each count must equal the number of blocks of that kind.

Download checks a header's work in its headers batch and answers the block's own check from memory;
an import checks the work of the blocks it reads ahead in batches and answers header acceptance,
CheckBlock and ConnectBlock's CheckBlock from memory. The read on connection finds the header of the
block's own index entry, whose work is known, and asks nothing.
"""

import os
import re

from test_framework.blockgen import generate_blocks
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until

# Heights 1..80 of the generator's "mix" cycle through the four kinds: 20 blocks each.
CHAIN_LENGTH = 80
PER_KIND = [CHAIN_LENGTH // 4] * 4
COUNTS = re.compile(r"Proof-of-work checks: (\d+) digests computed \(blake2b (\d+), sha256d (\d+), fp8gym (\d+), "
                    r"poseidon2 (\d+)\), (\d+) answered from memory")


class BlockWorkOnceTest(TarnwickTestFramework):
    num_nodes = 3

    def stop_and_count(self, node, offset):
        """Stops the node; the digests per kind and the answered checks of the run since offset."""
        node.stop()
        found = COUNTS.findall(node.debug_log()[offset:])
        assert len(found) == 1, f"expected one count line, found {found}"
        _, *per_kind, answered = map(int, found[0])
        return per_kind, answered

    def run_test(self):
        source, sync, loader = self.nodes
        chain = generate_blocks(self.binary, os.path.join(self.tmpdir, "chain.dat"), CHAIN_LENGTH)
        source.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}", f"-loadblock={chain.path}"])
        source.wait_for_log(f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} ")

        self.log("download: the headers batch digests each header once, the blocks are answered from memory")
        sync.start_and_wait([f"-connect=127.0.0.1:{source.p2p_port}"])
        wait_until(lambda: sync.rpc("getbestblockhash") == chain.tip_hash, sync.timeout, "the download to reach the tip")
        per_kind, answered = self.stop_and_count(sync, 0)
        assert per_kind == PER_KIND, per_kind
        assert answered >= CHAIN_LENGTH, answered
        source.stop()

        self.log("-reindex: one digest per block for all the checks of acceptance and connection")
        offset = len(sync.debug_log())
        sync.start_and_wait(["-reindex", "-connect=0"])
        sync.wait_for_log("Reindexing finished")
        wait_until(lambda: sync.rpc("getbestblockhash") == chain.tip_hash, sync.timeout, "the reindex to reach the tip")
        per_kind, answered = self.stop_and_count(sync, offset)
        assert per_kind == PER_KIND, per_kind
        assert answered >= 3 * CHAIN_LENGTH, answered

        self.log("-loadblock onto a fresh node: the same")
        loader.start_and_wait([f"-loadblock={chain.path}", "-connect=0"])
        wait_until(lambda: loader.rpc("getbestblockhash") == chain.tip_hash, loader.timeout, "the import to reach the tip")
        per_kind, answered = self.stop_and_count(loader, 0)
        assert per_kind == PER_KIND, per_kind
        assert answered >= 3 * CHAIN_LENGTH, answered


if __name__ == "__main__":
    BlockWorkOnceTest().main()
