#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Hostile openers and frames: each refusal writes its exact line to the node's log (-debug=net) and
closes only that connection. A second peer, connected throughout, keeps getting its pongs, and the
refused address connects again at once (it is not discouraged).

Refused: a plaintext "version" opener; the same with another network's message start; 4,096 bytes
of garbage before the terminator; a corrupted tag; a frame over 0xFFFFFF bytes; a "tx" announcing
4,000,001 bytes; an invalid first frame; MORE after a complete message; a short assembly; a message
assembled past its announced total.
"""

import struct

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import MAINNET_MAGIC, REGTEST_MAGIC, P2PPeer
from test_framework.test_node import wait_until
from test_framework.v2_transport import MAX_GARBAGE_LEN, encode_message_type, make_rng

V1_VERSION_HEADER = b"version" + bytes(5)


def first_frame(msgtype, total, payload):
    return encode_message_type(msgtype) + struct.pack("<Q", total) + payload


class P2PV2RefusalsTest(TarnwickTestFramework):
    num_nodes = 1
    # Small signature caches: filling large ones is most of a sanitizer build's start-up.
    extra_args = [["-maxsigcachesize=1"]] * num_nodes

    def run_test(self):
        self.rng = make_rng(4096)
        node = self.node = self.nodes[0]
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net"])
        self.witness = P2PPeer.connect(node.p2p_port, self.rng)
        self.witness.handshake()
        self.witness.version_handshake()

        # (name, what the peer does, the exact log line with {id} for the peer's id)
        cases = [
            ("plaintext version opener", self.send_v1_opener(REGTEST_MAGIC),
             "V1 transport is not offered, peer={id}"),
            ("another network's plaintext opener", self.send_v1_opener(MAINNET_MAGIC),
             f"V2 transport error: V1 peer with wrong MessageStart {MAINNET_MAGIC.hex()}"),
            ("4,096 bytes of garbage", self.too_much_garbage,
             "V2 transport error: missing garbage terminator, peer={id}"),
            ("corrupted tag", self.after_handshake(self.corrupted_tag),
             "V3 transport error: packet decryption failure (17 bytes), peer={id}"),
            ("frame over 0xFFFFFF", self.after_handshake(lambda p: p.send_raw(p.cipher.encrypt_frame_length(0x1000000))),
             "V3 transport error: frame too large (16777216 bytes), peer={id}"),
            ("tx of 4,000,001 bytes", self.after_handshake(
                lambda p: p.send_frame(first_frame("tx", 4000001, bytes(100)), more=True)),
             "V3 transport error: tx total_payload too large (4000001), peer={id}"),
            ("invalid first frame", self.after_handshake(lambda p: p.send_frame(bytes([33]) + bytes(8))),
             "V3 transport error: invalid first frame (9 bytes), peer={id}"),
            ("MORE after a complete message", self.after_handshake(
                lambda p: p.send_frame(first_frame("ping", 8, bytes(8)), more=True)),
             "V3 transport error: MORE after complete payload, peer={id}"),
            ("short assembly", self.after_handshake(lambda p: p.send_frame(first_frame("ping", 8, bytes(4)))),
             "V3 transport error: short assembly, peer={id}"),
            ("assembled past the total", self.after_handshake(self.past_total),
             "V3 transport error: assembled past total_payload, peer={id}"),
        ]
        for name, act, line in cases:
            self.log(name)
            peer = P2PPeer.connect(node.p2p_port, self.rng, garbage=self.rng.randbytes(self.rng.randrange(64)))
            peer_id = self.wait_for_peer(peer)
            act(peer)
            assert peer.wait_closed(node.timeout), f"{name}: the connection stays open"
            node.wait_for_log(line.format(id=peer_id) + "\n")
            wait_until(lambda: self.entry(peer.local_port) is None, node.timeout, "the refused peer to go")
            self.witness.ping()

        self.log("the refused address connects again at once and is served")
        again = P2PPeer.connect(node.p2p_port, self.rng)
        again.handshake()
        again.version_handshake()
        again.ping()
        self.witness.ping()
        assert len(node.rpc("getpeerinfo")) == 2
        node.stop()

    def entry(self, port):
        return next((p for p in self.node.rpc("getpeerinfo") if p["addr"].endswith(f":{port}")), None)

    def wait_for_peer(self, peer):
        wait_until(lambda: self.entry(peer.local_port) is not None, self.node.timeout, "the node to list the peer")
        return self.entry(peer.local_port)["id"]

    @staticmethod
    def send_v1_opener(magic):
        def act(peer):
            payload = bytes(86)
            peer.send_raw(magic + V1_VERSION_HEADER + struct.pack("<I", len(payload)) + bytes(4) + payload)
        return act

    @staticmethod
    def after_handshake(then):
        def act(peer):
            peer.handshake()
            then(peer)
        return act

    @staticmethod
    def too_much_garbage(peer):
        # 4,096 bytes of garbage and then the right terminator: its 15th byte is the 4,111th after the key.
        peer.send_raw(peer.cipher.our_pubkey)
        peer.receive_key()
        garbage = bytes(MAX_GARBAGE_LEN + 1)
        assert peer.cipher.send_terminator not in garbage + peer.cipher.send_terminator[:-1]
        peer.send_raw(garbage + peer.cipher.send_terminator)

    @staticmethod
    def corrupted_tag(peer):
        frame = bytearray(peer.cipher.encrypt_frame(first_frame("ping", 8, bytes(8))))
        frame[-1] ^= 0x01
        peer.send_raw(bytes(frame))

    @staticmethod
    def past_total(peer):
        peer.send_frame(first_frame("ping", 8, bytes(4)), more=True)
        peer.send_frame(bytes(8))


if __name__ == "__main__":
    P2PV2RefusalsTest().main()
