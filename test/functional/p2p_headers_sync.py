#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Header synchronisation seen from the harness's peer and from a second node.

A node with blocks of all four work kinds: the harness's peer completes the handshake and checks the
node's "version" field by field and its feature messages, gets pings answered, is sent a
"getheaders" for headers that do not connect and stays connected; a peer sending "sendaddrv2" after
"verack", 2,001 headers, or a version-1 header is disconnected with its line (for the last two the
misbehaviour mark, then the line of a local peer), while another peer keeps being served. A second
node connecting to the first asks it for headers from its genesis.
"""

import struct
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import (
    HEADER_V1_SIZE,
    NODE_NETWORK,
    NODE_WITNESS,
    P2PPeer,
    deser_getheaders,
    deser_sendcmpct,
    ser_compact_size,
    ser_headers,
)
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]


def v2_header(prev, height, time_, nonce=0):
    """A version-2 header of kind 0 whose proof of work is not met (only its form matters here)."""
    out = struct.pack("<I", 0x80000000 | 0x20000004) + prev + bytes(32) + struct.pack("<III", time_, 0x207FFFFF, nonce)
    out += bytes(8) + bytes(16) + bytes(8) + bytes(2) + bytes(16) + struct.pack("<i", height) + bytes(32)
    assert len(out) == 166
    return out


class P2PHeadersSyncTest(TarnwickTestFramework):
    num_nodes = 2
    # Small signature caches: filling large ones is most of a sanitizer build's start-up.
    extra_args = [["-maxsigcachesize=1"]] * num_nodes

    def run_test(self):
        self.rng = make_rng(102)
        node_a, node_b = self.nodes
        node = self.node = node_a
        node.start_and_wait()
        for kind in KINDS:
            node.generate(2, kind=kind)
        # Started again on the mined chain, the node announces its height in "version".
        node.stop()
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net"])
        tip = bytes.fromhex(node.rpc("getbestblockhash"))[::-1]

        self.log("the handshake: the node's version field by field, its feature messages, pings")
        witness = P2PPeer.connect(node.p2p_port, self.rng)
        witness.handshake()
        before = time.time()
        version = witness.version_handshake()
        assert version["version"] == 70016, version
        assert version["services"] & (NODE_NETWORK | NODE_WITNESS) == NODE_NETWORK | NODE_WITNESS, version
        assert version["start_height"] == 8, version
        assert version["user_agent"].startswith("/") and version["user_agent"].endswith("/"), version
        assert version["relay"] is True, version
        assert abs(version["time"] - before) < 60, (version["time"], before)
        types = [t for t, _ in witness.received]
        assert types.index("wtxidrelay") < types.index("verack"), types
        assert types.index("sendaddrv2") < types.index("verack"), types
        sendcmpct = deser_sendcmpct(witness.wait_for_message("sendcmpct"))
        assert sendcmpct == {"high_bandwidth": False, "version": 2}, sendcmpct
        witness.ping()

        self.log("headers that do not connect get a getheaders from our tip; the inbound peer stays")
        unconnecting = self.connected_peer()
        unknown = bytes(range(32))
        unconnecting.send_message("headers", ser_headers([v2_header(unknown, 20, int(time.time()))]))
        request = deser_getheaders(unconnecting.wait_for_message("getheaders"))
        assert request["locator"][0] == tip, request
        assert request["stop"] == bytes(32)
        unconnecting.ping()

        peer_id = lambda p: self.wait_for_peer(p)  # noqa: E731
        cases = [
            ("sendaddrv2 after verack", lambda p: p.send_message("sendaddrv2"),
             ["sendaddrv2 received after verack, disconnecting peer={id}"]),
            ("2,001 headers, the count alone", lambda p: p.send_message("headers", ser_compact_size(2001)),
             ["Misbehaving: peer={id}: headers message size = 2001",
              "Warning: disconnecting but not discouraging local peer {id}!"]),
            ("a version-1 header", lambda p: p.send_message(
                "headers", ser_headers([v2_header(tip, 9, int(time.time())), self.v1_header(tip)])),
             ["Misbehaving: peer={id}: bad-header-version",
              "Warning: disconnecting but not discouraging local peer {id}!"]),
        ]
        for name, act, lines in cases:
            self.log(name)
            peer = self.connected_peer()
            pid = peer_id(peer)
            act(peer)
            assert peer.wait_closed(node.timeout), f"{name}: the connection stays open"
            for line in lines:
                node.wait_for_log(line.format(id=pid) + "\n")
            log = node.debug_log()
            positions = [log.index(line.format(id=pid)) for line in lines]
            assert positions == sorted(positions), (name, positions)
            witness.ping()
        unconnecting.ping()

        self.log("a second node connecting to the first asks it for headers from genesis")
        node_b.start_and_wait([f"-connect=127.0.0.1:{node.p2p_port}", "-debug=net"])
        node_b.wait_for_log("initial getheaders (0) to peer=0 (startheight:8)\n")
        wait_until(lambda: len(node.rpc("getpeerinfo")) == 3, node.timeout, "the second node among the peers")
        witness.ping()
        node_b.stop()
        node.stop()

    def connected_peer(self):
        peer = P2PPeer.connect(self.node.p2p_port, self.rng)
        peer.handshake()
        peer.version_handshake()
        return peer

    @staticmethod
    def v1_header(prev):
        out = struct.pack("<I", 0x20000004) + prev + bytes(32) + struct.pack("<III", int(time.time()), 0x207FFFFF, 0)
        assert len(out) == HEADER_V1_SIZE
        return out

    def entry(self, port):
        return next((p for p in self.node.rpc("getpeerinfo") if p["addr"].endswith(f":{port}")), None)

    def wait_for_peer(self, peer):
        wait_until(lambda: self.entry(peer.local_port) is not None, self.node.timeout, "the node to list the peer")
        return self.entry(peer.local_port)["id"]


if __name__ == "__main__":
    P2PHeadersSyncTest().main()
