#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Block download and announcement between three nodes in a line.

Nodes 0 - 1 - 2 (node 1 connects to both ends): 300 blocks mined in turns on the two ends, each turn
with one of the four work kinds, reach all three nodes through the middle one. Then the ends are cut
off, each mines apart (node 2 the longer branch), and once they are joined again node 0 switches to
node 2's branch through node 1.
"""

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until

KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]
BLOCKS_PER_TURN = 25


class P2PBlocksSyncTest(TarnwickTestFramework):
    num_nodes = 3
    extra_args = [["-maxsigcachesize=1", "-debug=net"]] * num_nodes

    def run_test(self):
        a, mid, c = self.nodes
        for node in (a, c):
            node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}"])
        mid.start_and_wait([f"-connect=127.0.0.1:{a.p2p_port}", f"-connect=127.0.0.1:{c.p2p_port}"])
        wait_until(lambda: len(mid.rpc("getpeerinfo")) == 2, mid.timeout, "the middle node connected to both ends")

        self.log("300 blocks mined in turns on both ends, all four work kinds, reach every node")
        turn = 0
        while int(a.rpc("getblockcount")) < 300:
            miner = (a, c)[turn % 2]
            miner.generate(BLOCKS_PER_TURN, kind=KINDS[(turn // 2) % len(KINDS)])
            self.wait_synced()
            turn += 1
        tip = a.rpc("getbestblockhash")
        assert int(c.rpc("getblockcount")) == 300
        kinds_seen = {c.rpc("getblockheader", c.rpc("getblockhash", h))["version"] for h in (1, 30, 60, 80, 110, 140, 160, 190)}
        assert len(kinds_seen) >= 4, kinds_seen
        assert c.rpc("getbestblockhash") == tip

        self.log("a reorganisation: the ends mine apart, the one with less work switches")
        mid.stop()
        a.generate(3)
        c.generate(6, kind="sha256d")
        assert a.rpc("getbestblockhash") != c.rpc("getbestblockhash")
        mid.start_and_wait([f"-connect=127.0.0.1:{a.p2p_port}", f"-connect=127.0.0.1:{c.p2p_port}"])
        wait_until(lambda: a.rpc("getbestblockhash") == c.rpc("getbestblockhash"), a.timeout,
                   "node 0 to switch to node 2's branch")
        assert int(a.rpc("getblockcount")) == 306
        self.wait_synced()
        for node in self.nodes:
            node.stop()

    def wait_synced(self):
        wait_until(lambda: len({n.rpc("getbestblockhash") for n in self.nodes if n.running()}) == 1,
                   self.nodes[0].timeout, "the nodes to agree on the tip")


if __name__ == "__main__":
    P2PBlocksSyncTest().main()
