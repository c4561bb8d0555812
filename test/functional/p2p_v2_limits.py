#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Connection limits, time-outs, message capture and shutdown, with the harness's encrypted peer.

- -peertimeout=1: a peer that sends nothing is dropped with "socket no message in first 1 seconds…",
  one that stops after its key with "V2 handshake timeout".
- With -maxconnections leaving one inbound slot a second peer is refused "(full)"; on a
  -whitebind=forceinbound port the newcomer evicts the first peer instead.
- -capturemessages: the capture files in the peer's directory hold exactly the messages sent and
  received, in order.
- SIGTERM while "addcon" pauses after a failed -addnode attempt and "i2paccept" backs off from a
  closed SAM port ends the node with status 0 within 5 seconds.
"""

import os
import signal
import socket
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import P2PPeer, capture_dir, read_capture_file
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

# -maxconnections=12: 8 full-relay, 2 block-relay-only and 1 feeler outbound slot leave one inbound.
ONE_INBOUND_SLOT = 12
SHUTDOWN_LIMIT = 5.0


def closed_port():
    """A loopback port with nothing listening (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class P2PV2LimitsTest(TarnwickTestFramework):
    num_nodes = 4
    # Small signature caches: filling large ones is most of a sanitizer build's start-up.
    extra_args = [["-maxsigcachesize=1"]] * num_nodes

    def run_test(self):
        self.rng = make_rng(1200)
        self.timeouts(self.nodes[0])
        self.slots(self.nodes[1])
        self.capture(self.nodes[2])
        self.sigterm(self.nodes[3])

    @staticmethod
    def entry(node, port):
        return next((p for p in node.rpc("getpeerinfo") if p["addr"].endswith(f":{port}")), None)

    def peer_id(self, node, peer):
        # Kept from the poll that found it: a peer under -peertimeout=1 may be gone by the next call.
        # On a loaded machine the polls can miss such a peer's whole second, so the node's log,
        # which names each accepted connection right after its id, answers too.
        found = []

        def listed():
            entry = self.entry(node, peer.local_port)
            if entry is not None:
                found.append(entry["id"])
            else:
                lines = node.debug_log().splitlines()
                accepted = f"connection from 127.0.0.1:{peer.local_port} accepted"
                for i, line in enumerate(lines):
                    if line.endswith(accepted):
                        added = [l for l in lines[:i] if "Added connection peer=" in l]
                        if added:
                            found.append(int(added[-1].rsplit("peer=", 1)[1]))
                        break
            return bool(found)
        wait_until(listed, node.timeout, "the node to list the peer")
        return found[0]

    def timeouts(self, node):
        self.log("-peertimeout=1: silence, and a handshake that stops after the key")
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net", "-peertimeout=1"])
        silent = P2PPeer.connect(node.p2p_port, self.rng)
        stalled = P2PPeer.connect(node.p2p_port, self.rng)
        # The key exchange first: finding the peers' ids may take longer than the one-second timeout
        # on a loaded machine (a dropped peer is still found from the log).
        stalled.send_key()
        stalled.receive_key()
        silent_id = self.peer_id(node, silent)
        stalled_id = self.peer_id(node, stalled)
        for peer in (silent, stalled):
            assert peer.wait_closed(node.timeout)
        node.wait_for_log("socket no message in first 1 seconds, never received from peer, never sent to peer, "
                          f"disconnecting peer={silent_id}\n")
        node.wait_for_log(f"V2 handshake timeout, disconnecting peer={stalled_id}\n")
        # A peer that completes its handshake in time stays.
        kept = P2PPeer.connect(node.p2p_port, self.rng)
        kept.handshake()
        kept.version_handshake()
        kept.ping()
        kept.ping()
        assert self.entry(node, kept.local_port) is not None
        node.stop()

    def slots(self, node):
        self.log("one inbound slot: a second peer is refused (full); a forceinbound port evicts instead")
        force_port = self.port_base + 19
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net",
                             f"-maxconnections={ONE_INBOUND_SLOT}", f"-whitebind=forceinbound@127.0.0.1:{force_port}"])
        first = P2PPeer.connect(node.p2p_port, self.rng)
        first.handshake()
        first.version_handshake()
        second = P2PPeer.connect(node.p2p_port, self.rng)
        assert second.wait_closed(node.timeout), "the second peer was admitted"
        node.wait_for_log("failed to find an eviction candidate - connection dropped (full)\n")
        first.ping()

        newcomer = P2PPeer.connect(force_port, self.rng)
        assert first.wait_closed(node.timeout), "the first peer was not evicted"
        newcomer.handshake()
        newcomer.version_handshake()
        newcomer.ping()
        peers = node.rpc("getpeerinfo")
        assert len(peers) == 1 and peers[0]["forced_inbound"] is True, peers
        assert "noban" in peers[0]["permissions"], peers
        node.stop()

    def capture(self, node):
        self.log("-capturemessages: the files hold what crossed, in order, and nothing else")
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-capturemessages"])
        peer = P2PPeer.connect(node.p2p_port, self.rng)
        peer.handshake()
        peer.version_handshake()
        for _ in range(3):
            peer.ping()
        peer.send_message("unknownmsg12", b"\x00\xff" * 5)
        peer.ping()
        # Whatever the node queued after our last pong arrives within the drain.
        peer.drain(1.0)
        peer.close()
        wait_until(lambda: not node.rpc("getpeerinfo"), node.timeout, "the peer to go")
        directory = capture_dir(node.netdir, "127.0.0.1", peer.local_port)
        assert sorted(os.listdir(directory)) == ["msgs_recv.dat", "msgs_sent.dat"], os.listdir(directory)
        received = read_capture_file(os.path.join(directory, "msgs_recv.dat"))
        sent = read_capture_file(os.path.join(directory, "msgs_sent.dat"))
        assert [(t, p) for _, t, p in received] == peer.sent, ([t for _, t, _ in received], [t for t, _ in peer.sent])
        assert [(t, p) for _, t, p in sent] == peer.received, ([t for _, t, _ in sent], [t for t, _ in peer.received])
        for records in (received, sent):
            times = [t for t, _, _ in records]
            assert times == sorted(times) and abs(times[0] / 1e6 - time.time()) < 600, times
        # No other peer's directory exists.
        assert os.listdir(os.path.dirname(directory)) == [os.path.basename(directory)]
        node.stop()

    def sigterm(self, node):
        self.log("SIGTERM while addcon pauses and i2paccept backs off")
        addnode_port, sam_port = closed_port(), closed_port()
        # Listening, so that the node accepts I2P connections and runs "i2paccept".
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net", "-debug=i2p",
                             f"-addnode=127.0.0.1:{addnode_port}",
                             f"-i2psam=127.0.0.1:{sam_port}"])
        node.wait_for_log(f"trying v3 connection 127.0.0.1:{addnode_port}")
        node.wait_for_log("Couldn't listen")
        # The added-node attempt has failed and the accept loop has failed once: both threads wait now.
        wait_until(lambda: "connect() to 127.0.0.1:%d failed" % addnode_port in node.debug_log(), node.timeout,
                   "the added node's attempt to fail")
        start = time.monotonic()
        node.send_signal(signal.SIGTERM)
        node.wait_for_exit(0)
        took = time.monotonic() - start
        assert took < SHUTDOWN_LIMIT, f"shutdown took {took:.1f} s"
        self.log(f"shutdown took {took:.2f} s")


if __name__ == "__main__":
    P2PV2LimitsTest().main()
