#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A node that runs out of file descriptors under a flood of idle connections.

The node runs with a low RLIMIT_NOFILE. Idle connections to its RPC port from 127.0.0.1 (an allowed
address) take every descriptor it has; further connections then wait in the RPC and P2P listening
queues, so that every accept fails at once with "Too many open files". For as long as that lasts the
log holds at most about one accept failure line a second per listener, the later ones with the count
left out; meanwhile the node keeps answering RPC over a connection it already had and keeps its peer.
Once the idle connections go, new RPC connections and peers are accepted again.
"""

import http.client
import json
import resource
import socket
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import P2PPeer
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

# Descriptors the node may open: enough to start with -maxconnections=16, few enough for a test to
# take the rest.
NODE_FD_LIMIT = 300
# How long the descriptors stay exhausted, and the most idle connections the test opens.
HOLD_SECONDS = 4.0
MAX_IDLE = 700
FAILURE_TEXT = "Too many open files"


def node_fd_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (NODE_FD_LIMIT, NODE_FD_LIMIT))


def failure_lines(text):
    return [line for line in text.splitlines() if "accept" in line and FAILURE_TEXT in line]


class AcceptFailuresTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < MAX_IDLE + 100 <= hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (MAX_IDLE + 100, hard))
        node = self.nodes[0]
        node.start(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-maxconnections=16", "-maxsigcachesize=1"],
                   preexec_fn=node_fd_limit)
        node.wait_for_rpc()

        # What the node has before the flood: a kept-alive RPC connection and a peer.
        self.rpc_conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=node.timeout)
        assert self.call(node, "getblockcount") == 0
        peer = P2PPeer.connect(node.p2p_port, make_rng(2624))
        peer.handshake()
        peer.version_handshake()
        peer.ping()

        self.log("idle connections to the RPC port until the node's descriptors run out")
        log_start = node.debug_log_size()
        idle = []
        while len(idle) < MAX_IDLE and not failure_lines(node.debug_log(log_start)):
            idle.append(self.connect(node.rpc_port))
        assert failure_lines(node.debug_log(log_start)), f"{len(idle)} idle connections and no failed accept"
        # Connections that wait in the P2P queue fail the socket loop's accepts the same way.
        waiting_p2p = [self.connect(node.p2p_port) for _ in range(5)]
        self.log(f"descriptors exhausted after {len(idle)} idle connections; holding them {HOLD_SECONDS} s")

        # Throughout, RPC over the connection the node had and the peer keep being served.
        held_from = time.monotonic()
        calls = pings = 0
        while time.monotonic() - held_from < HOLD_SECONDS:
            assert self.call(node, "getblockcount") == 0
            calls += 1
            peer.ping()
            pings += 1
            time.sleep(0.1)
        held = time.monotonic() - held_from
        lines = failure_lines(node.debug_log(log_start))
        http_lines = [line for line in lines if "HTTP server accept failed" in line]
        p2p_lines = [line for line in lines if "socket error accept failed" in line]
        self.log(f"{len(lines)} accept failure lines in {held:.1f} s ({len(http_lines)} RPC, {len(p2p_lines)} P2P); "
                 f"{calls} calls and {pings} pings answered meanwhile")
        # At most one line a second per listener, the first at once; each later line counts the rest.
        bound = int(held) + 3
        assert len(lines) <= 2 * bound, f"{len(lines)} accept failure lines in {held:.1f} s"
        assert len(http_lines) + len(p2p_lines) == len(lines), lines[:5]
        assert 1 <= len(http_lines) <= bound, http_lines
        assert 1 <= len(p2p_lines) <= bound, p2p_lines
        for line in http_lines[1:] + p2p_lines[1:]:
            assert "more since the last line)" in line, line

        self.log("the idle connections go: the node accepts again")
        for sock in idle + waiting_p2p:
            sock.close()
        wait_until(lambda: self.fresh_rpc_works(node), node.timeout, "RPC over a new connection")
        newcomer = P2PPeer.connect(node.p2p_port, make_rng(2625))
        newcomer.handshake()
        newcomer.version_handshake()
        newcomer.ping()
        peer.ping()
        self.rpc_conn.close()
        node.stop()

    def call(self, node, method):
        """A call over the kept-alive connection."""
        status, _, data = node.http_post({"method": method, "params": [], "id": 1}, conn=self.rpc_conn)
        assert status == 200, (status, data)
        return json.loads(data)["result"]

    @staticmethod
    def connect(port):
        # The kernel completes the connection whether or not the node accepts it.
        return socket.create_connection(("127.0.0.1", port), timeout=10)

    @staticmethod
    def fresh_rpc_works(node):
        try:
            return node.rpc("getblockcount", timeout=5) == 0
        except (ConnectionError, http.client.HTTPException, OSError):
            return False


if __name__ == "__main__":
    AcceptFailuresTest().main()
