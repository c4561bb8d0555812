#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Address relay between the node and the harness's peers.

Two peers the node connected to (one that sent "sendaddrv2", one that did not) hold back their
"verack", so that the node's first batch to each goes out as soon as they send it. A peer with the
addr permission (-whitebind) sends an "addrv2" of an IPv4, IPv6, onion, I2P and CJDNS entry: all
five land in the address manager, the addrv2 peer gets all five, the other only the two with a
legacy form. A new inbound peer without the permission sending five addresses gets one processed and
four rate-limited (its bucket starts with one token), as getpeerinfo shows. An inbound "getaddr" is
answered once, with at most 23 % of the known addresses; a second is ignored.
"""

import struct
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import (
    NODE_NETWORK,
    NODE_P2P_V3,
    NODE_WITNESS,
    P2PListener,
    P2PPeer,
    deser_compact_size,
    ser_compact_size,
    ser_version,
)
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

NET_IPV4, NET_IPV6, NET_TORV3, NET_I2P, NET_CJDNS = 1, 2, 4, 5, 6
IPV4_MAPPED = bytes(10) + b"\xff\xff"
SERVICES = NODE_NETWORK | NODE_WITNESS


def ser_addrv2(entries):
    """entries: (time, services, network id, address bytes, port)."""
    out = ser_compact_size(len(entries))
    for when, services, net, addr, port in entries:
        out += struct.pack("<I", when) + ser_compact_size(services) + bytes([net]) + ser_compact_size(len(addr))
        out += addr + struct.pack(">H", port)
    return out


def deser_addrv2(payload):
    count, pos = deser_compact_size(payload, 0)
    out = []
    for _ in range(count):
        pos += 4
        _, pos = deser_compact_size(payload, pos)
        net = payload[pos]
        length, pos = deser_compact_size(payload, pos + 1)
        addr = payload[pos:pos + length]
        port, = struct.unpack_from(">H", payload, pos + length)
        pos += length + 2
        out.append((net, addr, port))
    assert pos == len(payload)
    return out


def ser_addr(entries):
    """Legacy entries: (time, services, IPv4 bytes, port)."""
    out = ser_compact_size(len(entries))
    for when, services, ipv4, port in entries:
        out += struct.pack("<IQ", when, services) + IPV4_MAPPED + ipv4 + struct.pack(">H", port)
    return out


def deser_addr(payload):
    """Legacy entries as (network id, address bytes, port)."""
    count, pos = deser_compact_size(payload, 0)
    out = []
    for _ in range(count):
        raw = payload[pos + 12:pos + 28]
        port, = struct.unpack_from(">H", payload, pos + 28)
        pos += 30
        out.append((NET_IPV4, raw[12:], port) if raw[:12] == IPV4_MAPPED else (NET_IPV6, raw, port))
    assert pos == len(payload)
    return out


class P2PAddrRelayTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-maxsigcachesize=1"]]

    def run_test(self):
        self.rng = make_rng(105)
        node = self.node = self.nodes[0]
        whitebind_port = self.port_base + 10
        # Nothing listens there: onion and I2P count as reachable, yet the node connects to no one
        # on its own (-connect=0).
        closed_port = self.port_base + 11
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}",
                             f"-whitebind=addr@127.0.0.1:{whitebind_port}", "-connect=0",
                             f"-onion=127.0.0.1:{closed_port}", f"-i2psam=127.0.0.1:{closed_port}",
                             "-i2pacceptincoming=0", "-cjdnsreachable=1", "-debug=net",
                             # Placement by a fixed key: with a random one, two of the five addresses
                             # can meet in one slot of the address manager and one is dropped.
                             "-test=addrman"])

        self.log("two outbound peers take part in address relay from their version on")
        receivers = {}
        for name, offset, wants_v2 in (("addrv2", 12, True), ("legacy", 13, False)):
            listener = P2PListener(port=self.port_base + offset)
            node.rpc("addnode", f"127.0.0.1:{listener.port}", "onetry")
            peer = listener.accept(self.rng)
            listener.close()
            peer.handshake()
            peer.wait_for_message("version")
            peer.send_message("version", ser_version(self.rng.getrandbits(64) or 1,
                                                     services=SERVICES | NODE_P2P_V3))
            if wants_v2:
                peer.send_message("sendaddrv2")
            # Asked for addresses in return: address relay with the peer is on.
            peer.wait_for_message("getaddr")
            pid = self.peer_id(f"127.0.0.1:{listener.port}")
            if wants_v2:
                node.wait_for_log(f"received: sendaddrv2 (0 bytes) peer={pid}\n")
            receivers[name] = peer

        self.log("an addrv2 of five networks from a peer with the addr permission")
        sender = self.inbound_peer(whitebind_port)
        sender_id = self.peer_id(f"127.0.0.1:{sender.local_port}")
        now = int(time.time())
        five = [
            (NET_IPV4, bytes([20, 1, 2, 3]), 8333),
            (NET_IPV6, bytes.fromhex("2a0104f8000000000000000000000001"), 8333),
            (NET_TORV3, bytes(range(0x40, 0x60)), 8333),
            (NET_I2P, bytes(range(0x60, 0x80)), 0),
            (NET_CJDNS, bytes.fromhex("fc00000000000000000000000000abcd"), 8333),
        ]
        sender.send_message("addrv2", ser_addrv2([(now, SERVICES, net, addr, port) for net, addr, port in five]))
        node.wait_for_log(f"Received addr: 5 addresses (5 processed, 0 rate-limited) from peer={sender_id}\n")
        networks = lambda: sorted(a["network"] for a in node.rpc("getnodeaddresses", 0))  # noqa: E731
        wait_until(lambda: networks() == ["cjdns", "i2p", "ipv4", "ipv6", "onion"], node.timeout,
                   "the five addresses in the address manager")

        self.log("forwarded: all five to the addrv2 peer, the two legacy ones to the other")
        receivers["addrv2"].send_message("verack")
        got = deser_addrv2(receivers["addrv2"].wait_for_message("addrv2"))
        assert sorted(got) == sorted(five), got
        receivers["legacy"].send_message("verack")
        got = deser_addr(receivers["legacy"].wait_for_message("addr"))
        assert sorted(got) == sorted(five[:2]), got
        assert "addrv2" not in [t for t, _ in receivers["legacy"].received]

        self.log("a new inbound peer without the permission: 1 processed, 4 rate-limited")
        limited = self.inbound_peer(node.p2p_port)
        limited_id = self.peer_id(f"127.0.0.1:{limited.local_port}")
        limited.send_message("addr", ser_addr([(now, SERVICES, bytes([21, 0, 0, i]), 8333) for i in range(1, 6)]))
        node.wait_for_log(f"Received addr: 5 addresses (1 processed, 4 rate-limited) from peer={limited_id}\n")
        info = {p["id"]: p for p in node.rpc("getpeerinfo")}
        assert (info[limited_id]["addr_processed"], info[limited_id]["addr_rate_limited"]) == (1, 4), info[limited_id]
        assert (info[sender_id]["addr_processed"], info[sender_id]["addr_rate_limited"]) == (5, 0), info[sender_id]
        assert info[limited_id]["addr_relay_enabled"] is True

        self.log("getaddr: one answer of at most 23 % of the known addresses, then none")
        # Forty more addresses (too many at once to be forwarded) give the answer something to choose from.
        sender.send_message("addr", ser_addr([(now, SERVICES, bytes([22, 0, 1, i]), 8333) for i in range(1, 41)]))
        node.wait_for_log(f"Received addr: 40 addresses (40 processed, 0 rate-limited) from peer={sender_id}\n")
        # Some of them share a slot of the address manager's table, so not all forty stay. The node logs
        # the message before it stores the addresses, so the count is awaited.
        wait_until(lambda: len(node.rpc("getnodeaddresses", 0)) > 20, node.timeout, "the forty addresses stored")
        known = len(node.rpc("getnodeaddresses", 0))
        asker = self.inbound_peer(node.p2p_port)
        asker_id = self.peer_id(f"127.0.0.1:{asker.local_port}")
        asker.send_message("getaddr")
        answer = deser_addr(asker.wait_for_message("addr"))
        assert 1 <= len(answer) <= known * 23 // 100, (len(answer), known)
        asker.send_message("getaddr")
        node.wait_for_log(f"Ignoring repeated \"getaddr\". peer={asker_id}\n")
        asker.drain(1.0)
        assert [t for t, _ in asker.received].count("addr") == 1

        for peer in [sender, limited, asker] + list(receivers.values()):
            peer.close()
        node.stop()

    def inbound_peer(self, port):
        peer = P2PPeer.connect(port, self.rng)
        peer.handshake()
        peer.version_handshake()
        return peer

    def peer_id(self, addr):
        def find():
            return next((p["id"] for p in self.node.rpc("getpeerinfo") if p["addr"] == addr), None)
        wait_until(lambda: find() is not None, self.node.timeout, f"the node to list {addr}")
        return find()


if __name__ == "__main__":
    P2PAddrRelayTest().main()
