#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""getblockfrompeer between two nodes over HTTP with -rpcdoccheck.

Node 0 builds a side branch (a block it once had as its tip), node 1 has a longer chain and only the
side block's header, given through submitheader. Node 1 fetches the side block from node 0 by hand;
afterwards getblock serves it, and the refusals carry the peer manager's texts.
"""

from test_framework.blocktools import TestBlock, create_coinbase
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = ["-rpcdoccheck", f"-mocktime={NOW}", "-debug=net"]
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")


class GetBlockFromPeerTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        server, fetcher = self.nodes
        server.start_and_wait(BASE_ARGS + ["-listen=1", f"-bind=127.0.0.1:{server.p2p_port}"])
        fetcher.start_and_wait(BASE_ARGS)

        self.log("a shared chain of three blocks, copied to the second node")
        shared = server.generate(3)
        for block in shared:
            assert fetcher.rpc("submitblock", server.rpc("getblock", block, 0)) is None
        assert fetcher.rpc("getbestblockhash") == shared[-1]

        self.log("the first node makes a side block its tip for a while, so that it fully validated it")
        server.rpc("invalidateblock", shared[-1])
        side = server.generate(1, kind="sha256d")[0]
        server.rpc("reconsiderblock", shared[-1])
        assert server.rpc("getblock", side)["height"] == 3

        self.log("the second node grows its chain past the side block and learns only its header")
        fetcher.generate(1)
        assert fetcher.rpc("submitheader", server.rpc("getblockheader", side, False)) is None
        assert_rpc_error(-1, "Block not available (not fully downloaded)", fetcher.rpc, "getblock", side)

        self.log("refusals before any peer is connected")
        assert_rpc_error(-1, "Peer does not exist", fetcher.rpc, "getblockfrompeer", side, 0)
        assert_rpc_error(-1, "Peer does not exist", fetcher.rpc, "getblockfrompeer", "11" * 32, -1)
        assert_rpc_error(-1, "Block already downloaded", fetcher.rpc, "getblockfrompeer", shared[0], -1)
        assert_rpc_error(-8, "blockhash must be of length 64 (not 2, for 'zz')", fetcher.rpc, "getblockfrompeer", "zz", 0)

        fetcher.rpc("addnode", f"127.0.0.1:{server.p2p_port}", "onetry")
        wait_until(lambda: [p for p in fetcher.rpc("getpeerinfo") if p["version"] != 0] != [],
                   fetcher.timeout, "the connection to finish its handshake")
        peer = fetcher.rpc("getpeerinfo")[0]["id"]
        # The first node follows the longer chain; the side block stays a side block for both.
        wait_until(lambda: server.rpc("getbestblockhash") == fetcher.rpc("getbestblockhash"), fetcher.timeout,
                   "the first node to take the longer chain")
        assert_rpc_error(-1, "Block not available (not fully downloaded)", fetcher.rpc, "getblock", side)

        self.log("the side block is fetched by hand and then served")
        assert fetcher.rpc("getblockfrompeer", side, peer) == {}
        wait_until(lambda: self.has_block(fetcher, side), fetcher.timeout, "the side block to arrive")
        assert fetcher.rpc("getblock", side)["hash"] == side
        assert fetcher.rpc("getblock", side, 0) == server.rpc("getblock", side, 0)
        assert_rpc_error(-1, "Block already downloaded", fetcher.rpc, "getblockfrompeer", side, peer)
        assert_rpc_error(-1, "Peer does not exist", fetcher.rpc, "getblockfrompeer", "11" * 32, -1)

        self.log("a known header asked twice from the same peer while the first request is open")
        tip = fetcher.rpc("getblockheader", fetcher.rpc("getbestblockhash"))
        bits = int(tip["bits"], 16)
        unknown = TestBlock(kind=1, prev=tip["hash"], time=tip["time"] + 1, bits=bits, height=tip["height"] + 1,
                            txs=[create_coinbase(tip["height"] + 1, PAYOUT, extra=b"\x01elsewhere")])
        # A sibling header of equal work is not downloaded by itself.
        sibling = TestBlock(kind=1, prev=tip["previousblockhash"], time=tip["time"] + 1, bits=bits,
                            height=tip["height"], txs=[create_coinbase(tip["height"], PAYOUT, extra=b"\x01sibling")])
        assert sibling.solve(fetcher, method="submitheader") is None
        assert fetcher.rpc("getblockfrompeer", sibling.identity(), peer) == {}
        assert_rpc_error(-1, "Already requested from this peer", fetcher.rpc, "getblockfrompeer", sibling.identity(), peer)
        # A hash the node has never seen is asked for by hash alone, as often as asked.
        assert unknown.identity() != sibling.identity()
        assert fetcher.rpc("getblockfrompeer", unknown.identity(), peer) == {}
        assert fetcher.rpc("getblockfrompeer", unknown.identity(), peer) == {}

        for node in self.nodes:
            node.stop()

    @staticmethod
    def has_block(node, block):
        try:
            node.rpc("getblock", block)
            return True
        except RPCError:
            return False


if __name__ == "__main__":
    GetBlockFromPeerTest().main()
