#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The encrypted transport end to end against real nodes.

The harness's own peer, in both roles: as initiator (it connects to a listening node) and as
responder (a node reaches it through -connect), it completes the handshake with garbage of 0, random
and 4,095 bytes and with decoy packets, then exchanges "version", "verack" and more than 224 pings, so
that every cipher of both directions rekeys; getpeerinfo shows "v3" and the session id the peer
derived. Two nodes joined by -connect agree on the session id and connect again after a restart.
"""

import re

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import P2PListener, P2PPeer
from test_framework.test_node import wait_until
from test_framework.v2_transport import MAX_GARBAGE_LEN, make_rng

# Enough pings that every cipher in both directions passes its 224-use rekey.
PINGS_PAST_REKEY = 230


def peer_by_port(node, port):
    """The node's entry for the connection whose far end uses this local port, or None."""
    for peer in node.rpc("getpeerinfo"):
        if peer["addr"].endswith(f":{port}"):
            return peer
    return None


class P2PV2TransportTest(TarnwickTestFramework):
    num_nodes = 2
    # Small signature caches: filling large ones is most of a sanitizer build's start-up.
    extra_args = [["-maxsigcachesize=1"]] * num_nodes

    def run_test(self):
        self.rng = make_rng(20261215)
        listening, connecting = self.nodes
        listening.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{listening.p2p_port}", "-debug=net"])
        self.listener = P2PListener()
        # The connecting node reaches both our listener and the listening node.
        self.connect_args = [f"-connect=127.0.0.1:{self.listener.port}", f"-connect=127.0.0.1:{listening.p2p_port}",
                             "-debug=net"]
        connecting.start_and_wait(self.connect_args)
        try:
            self.as_initiator(listening)
            self.as_responder(connecting)
        finally:
            self.listener.close()
        self.two_nodes(listening, connecting)

    def garbage_cases(self):
        return [("no garbage", b"", ()),
                ("random garbage and a decoy", self.rng.randbytes(self.rng.randrange(1, MAX_GARBAGE_LEN)), (b"",)),
                ("4,095 bytes of garbage and decoys", self.rng.randbytes(MAX_GARBAGE_LEN), (b"\x01" * 40, b""))]

    def check_peer_info(self, node, peer):
        # A connection the node opened names our listening port.
        info = peer_by_port(node, peer.local_port if peer.initiating else self.listener.port)
        assert info is not None, node.rpc("getpeerinfo")
        assert info["transport_protocol_type"] == "v3", info
        assert info["session_id"] == peer.session_id.hex(), (info["session_id"], peer.session_id.hex())
        assert info["inbound"] is peer.initiating, info
        return info

    def exchange(self, node, peer, name, pings):
        version = peer.version_handshake()
        assert version["version"] == 70016 and version["services"] & 0x4000, version
        for _ in range(pings):
            peer.ping()
        # Every cipher of both directions has rekeyed when enough frames crossed.
        if pings >= PINGS_PAST_REKEY:
            c = peer.cipher
            assert min(c.send_length.rekey_counter, c.send_packet.rekey_counter,
                       c.recv_length.rekey_counter, c.recv_packet.rekey_counter) >= 1, name
        return self.check_peer_info(node, peer)

    def as_initiator(self, node):
        for i, (name, garbage, decoys) in enumerate(self.garbage_cases()):
            self.log(f"initiator: {name}")
            peer = P2PPeer.connect(node.p2p_port, self.rng, garbage=garbage)
            peer.handshake(decoys=decoys)
            # The node's garbage stays within its bound; its session id matches ours (checked below).
            assert len(peer.their_garbage) <= MAX_GARBAGE_LEN
            info = self.exchange(node, peer, name, PINGS_PAST_REKEY if i == 0 else 3)
            if i == 1:
                self.frames_and_decoys(peer)
            assert info["connection_type"] == "inbound", info
            # A message counts its payload and 25 bytes, whatever its framing.
            assert info["bytesrecv_per_msg"]["ping"] == (8 + 25) * (3 if i else PINGS_PAST_REKEY), info
            peer.close()
            wait_until(lambda: peer_by_port(node, peer.local_port) is None, node.timeout, "the peer to go")

    def frames_and_decoys(self, peer):
        """Decoy frames anywhere, with or without MORE, and a message cut into several frames with
        decoys between them: the node skips the decoys and answers the reassembled ping."""
        self.log("decoy frames and a ping in three frames")
        peer.send_frame(b"", ignore=True)
        peer.send_frame(b"\x00" * 30, ignore=True, more=True)
        peer.ping()
        nonce = 0x0102030405060708
        peer.send_message("ping", nonce.to_bytes(8, "little"), cuts=[0, 5], decoy_between=True)
        assert int.from_bytes(peer.wait_for_message("pong"), "little") == nonce

    def as_responder(self, node):
        for i, (name, garbage, decoys) in enumerate(self.garbage_cases()):
            self.log(f"responder: {name}")
            # The node retries its -connect target at once after each connection ends.
            peer = self.listener.accept(self.rng, garbage=garbage)
            peer.handshake(decoys=decoys)
            info = self.exchange(node, peer, name, PINGS_PAST_REKEY if i == 1 else 3)
            assert info["connection_type"] == "manual", info
            peer.close()
            wait_until(lambda: all(p["session_id"] != peer.session_id.hex() for p in node.rpc("getpeerinfo")),
                       node.timeout, "the connection to end")

    def two_nodes(self, listening, connecting):
        self.log("two nodes joined by -connect; again after a restart of the connecting one")
        sessions = []
        for start in range(2):
            if start:
                connecting.start_and_wait(self.connect_args)

            def both_v3():
                ours = [p for p in connecting.rpc("getpeerinfo") if p["transport_protocol_type"] == "v3"]
                theirs = [p for p in listening.rpc("getpeerinfo") if p["transport_protocol_type"] == "v3"]
                return len(ours) == 1 and any(p["session_id"] == ours[0]["session_id"] for p in theirs)

            wait_until(both_v3, connecting.timeout, "the v3 connection on both sides")
            peer = connecting.rpc("getpeerinfo")[0]
            assert peer["addr"] == f"127.0.0.1:{listening.p2p_port}", peer
            session = peer["session_id"]
            assert re.fullmatch(r"[0-9a-f]{64}", session), session
            sessions.append(session)
            connecting.stop()
            wait_until(lambda: all(p["session_id"] != session for p in listening.rpc("getpeerinfo")),
                       listening.timeout, "the listening node to drop the stopped peer")
        assert sessions[0] != sessions[1], sessions
        listening.stop()


if __name__ == "__main__":
    P2PV2TransportTest().main()
