#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A peer that announces blocks and never delivers them is dropped at the download timeout.

Node 1 syncs headers from the harness's peer, which then sits on the "getdata" for the blocks. Node 0,
which mined them, is connected too, but nothing is asked of it while the blocks are in flight. With
node 1's clock moved past one target spacing (the only peer downloading), the harness's peer is
disconnected with the timeout line and the blocks come from node 0.
"""

import time

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import (
    NODE_NETWORK,
    NODE_P2P_V3,
    NODE_WITNESS,
    P2PPeer,
    deser_inv,
    ser_headers,
    ser_version,
)
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

TARGET_SPACING = 720
MSG_WITNESS_BLOCK = 0x40000002


class P2PBlocksDownloadTimeoutTest(TarnwickTestFramework):
    num_nodes = 2
    extra_args = [["-maxsigcachesize=1", "-debug=net"]] * num_nodes

    def run_test(self):
        source, node = self.nodes
        source.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
        hashes = source.generate(5)
        headers = [bytes.fromhex(source.rpc("getblockheader", h, False)) for h in hashes]
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}"])

        self.log("the harness's peer serves the headers and keeps the blocks")
        rng = make_rng(108)
        peer = P2PPeer.connect(node.p2p_port, rng)
        peer.handshake()
        peer.send_message("version", ser_version(rng.getrandbits(64) or 1,
                                                 services=NODE_NETWORK | NODE_WITNESS | NODE_P2P_V3, start_height=5))
        peer.wait_for_message("verack")
        peer.send_message("verack")
        peer.wait_for_message("getheaders")
        peer.send_message("headers", ser_headers(headers))
        requested = []
        while len(requested) < len(hashes):
            requested += deser_inv(peer.wait_for_message("getdata"))
        assert requested == [(MSG_WITNESS_BLOCK, bytes.fromhex(h)[::-1]) for h in hashes], requested

        self.log("the source node joins; the blocks stay in flight from the harness's peer")
        node.rpc("addnode", f"127.0.0.1:{source.p2p_port}", "onetry")
        wait_until(lambda: len(node.rpc("getpeerinfo")) == 2, node.timeout, "the node to connect to the source")
        # The source's handshake completes before the clock moves, or the jump ends it as a handshake timeout.
        node.wait_for_log("received: verack (0 bytes) peer=1")
        peer.ping()
        assert int(node.rpc("getblockcount")) == 0

        self.log("past one target spacing the peer is dropped and the blocks come from the source")
        node.rpc("setmocktime", int(time.time()) + TARGET_SPACING + 10)
        assert peer.wait_closed(node.timeout), "the peer stays connected"
        node.wait_for_log(f"Timeout downloading block {hashes[0]}, disconnecting peer=")
        wait_until(lambda: node.rpc("getbestblockhash") == hashes[-1], node.timeout, "the blocks from the source")
        node.stop()
        source.stop()


if __name__ == "__main__":
    P2PBlocksDownloadTimeoutTest().main()
