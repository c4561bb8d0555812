#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Added nodes, disconnection, test connections and hand-made messages between three daemons on
loopback, over HTTP and through tarnwick-cli."""

import json
import socket
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until

NO_SEEDS = ["-dnsseed=0", "-fixedseeds=0"]


class RpcNetConnTest(TarnwickTestFramework):
    num_nodes = 3

    def run_test(self):
        self.node_a, self.node_b, self.node_c = self.nodes
        for node in self.nodes:
            node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-debug=net"] + NO_SEEDS)
        self.b_target = f"127.0.0.1:{self.node_b.p2p_port}"
        self.a_target = f"127.0.0.1:{self.node_a.p2p_port}"

        self.added_nodes()
        self.disconnection()
        self.test_connections()
        self.hand_made_messages()

    # Helpers.
    def expect_error(self, node, code, message, method, *params):
        try:
            node.rpc(method, *params)
        except RPCError as e:
            assert (e.code, e.message) == (code, message), (method, params, e.code, e.message)
            return
        raise AssertionError(f"{method} {params} succeeded")

    def cli_json(self, node, *args):
        out, err, status = node.cli(*args)
        assert status == 0, (args, out, err, status)
        return json.loads(out) if out.strip() else None

    @staticmethod
    def v3_peers(node):
        return [p for p in node.rpc("getpeerinfo") if p["transport_protocol_type"] == "v3"]

    def wait_peer_counts(self, counts):
        for node, count in counts:
            wait_until(lambda node=node, count=count: node.rpc("getconnectioncount") == count, node.timeout,
                       f"node {node.index} with {count} peers")

    def connect_a_to_b(self):
        self.node_a.rpc("addnode", self.b_target, "onetry")
        wait_until(lambda: len(self.v3_peers(self.node_a)) == 1, self.node_a.timeout, "A connected to B")
        # The transport is up before the version handshake ends; A pings B only once it has ended,
        # so B's pong shows that A can send B messages of its own.
        wait_until(lambda: self.v3_peers(self.node_a)[0]["bytesrecv_per_msg"].get("pong", 0) > 0,
                   self.node_a.timeout, "A's handshake with B done")

    # Parts.
    def added_nodes(self):
        a, b = self.node_a, self.node_b
        self.log("addnode add: A connects to the listed B, which sees an inbound peer")
        assert a.rpc("getaddednodeinfo") == []
        self.expect_error(a, -24, "Error: Node has not been added.", "getaddednodeinfo", self.b_target)
        assert a.rpc("addnode", self.b_target, "add") is None
        wait_until(lambda: a.rpc("getaddednodeinfo")[0]["connected"], a.timeout, "the added node connected")
        for info in (a.rpc("getaddednodeinfo", self.b_target), self.cli_json(a, "getaddednodeinfo")):
            assert info == [{"addednode": self.b_target, "connected": True,
                             "addresses": [{"address": self.b_target, "connected": "outbound"}]}], info
        wait_until(lambda: len(self.v3_peers(b)) == 1, b.timeout, "B's inbound peer")
        peer = b.rpc("getpeerinfo")[0]
        assert peer["inbound"] is True and peer["connection_type"] == "inbound", peer
        assert a.rpc("getpeerinfo")[0]["connection_type"] == "manual"

        self.log("addnode errors through tarnwick-cli and over HTTP; the mend for an inbound onetry")
        out, err, status = a.cli("addnode", self.b_target, "add")
        assert status == 23 and "Error: Node already added" in err, (out, err, status)
        out, err, status = a.cli("addnode", self.b_target, "Add")
        assert status == 1 and "Attempts to add or remove a node" in err, (out, err, status)
        self.expect_error(a, -8, "Error: v1 transport is not offered", "addnode", self.b_target, "remove", False)
        self.expect_error(a, -8, "Error: inbound connections cannot be opened with onetry",
                          "addnode", self.b_target, "onetry", "inbound")
        self.expect_error(a, -8, "Error: inbound connections cannot be opened with onetry",
                          "addnode", self.b_target, "onetry", True, "inbound")
        assert a.rpc("getconnectioncount") == 1

        self.log("addnode remove leaves the connection up")
        assert self.cli_json(a, "addnode", self.b_target, "remove") is None
        assert a.rpc("getaddednodeinfo") == []
        self.expect_error(a, -24, "Error: Node could not be removed. It has not been added previously.",
                          "addnode", self.b_target, "remove")
        time.sleep(0.2)
        assert len(self.v3_peers(a)) == 1

    def disconnection(self):
        a, b = self.node_a, self.node_b
        self.log("disconnectnode by destination name")
        assert a.rpc("disconnectnode", self.b_target) is None
        self.wait_peer_counts([(a, 0), (b, 0)])
        self.expect_error(a, -29, "Node not found in connected nodes", "disconnectnode", self.b_target)

        self.log("disconnectnode by bare IP closes the peers of every port, by /24 every peer in range")
        for subnet in ("127.0.0.1", "127.0.0.0/24"):
            self.connect_a_to_b()
            b.rpc("addnode", self.a_target, "onetry")
            wait_until(lambda: len(self.v3_peers(b)) == 2, b.timeout, "B with an inbound and an outbound peer")
            assert sorted(p["inbound"] for p in b.rpc("getpeerinfo")) == [False, True]
            assert b.rpc("disconnectnode", subnet) is None
            self.wait_peer_counts([(a, 0), (b, 0)])

        self.log("disconnectnode by id through tarnwick-cli, and its errors")
        self.connect_a_to_b()
        peer_id = a.rpc("getpeerinfo")[0]["id"]
        self.expect_error(a, -29, "Node not found in connected nodes", "disconnectnode", "", peer_id + 1000)
        self.expect_error(a, -8, "Invalid subnet", "disconnectnode", "1.2.3.4/x")
        self.expect_error(a, -32602, "Only one of address and nodeid should be provided.", "disconnectnode")
        self.expect_error(a, -32602, "Only one of address and nodeid should be provided.",
                          "disconnectnode", self.b_target, peer_id)
        assert a.rpc("getconnectioncount") == 1
        assert self.cli_json(a, "disconnectnode", "", str(peer_id)) is None
        self.wait_peer_counts([(a, 0), (b, 0)])

    def test_connections(self):
        a, b, c = self.node_a, self.node_b, self.node_c
        self.log("addconnection: each automatic type reaches B")
        for conn_type, reported in ((" feeler ", "feeler"), ("addr-fetch", "addr-fetch"),
                                    ("outbound-full-relay", "outbound-full-relay"),
                                    ("block-relay-only", "block-relay-only")):
            before = b.debug_log().count("Added connection peer=")
            result = a.rpc("addconnection", self.b_target, conn_type, True)
            assert result == {"address": self.b_target, "connection_type": reported}, result
            wait_until(lambda before=before: b.debug_log().count("Added connection peer=") > before, b.timeout,
                       f"B accepting the {reported} connection")
            if reported == "block-relay-only":
                wait_until(lambda: [p["connection_type"] for p in self.v3_peers(a)] == ["block-relay-only"],
                           a.timeout, "A's block-relay-only peer")
                break
            for peer in a.rpc("getpeerinfo"):
                try:
                    a.rpc("disconnectnode", "", peer["id"])
                except RPCError as e:
                    assert e.code == -29, e.message  # a feeler may close by itself first
            self.wait_peer_counts([(a, 0), (b, 0)])

        self.log("addconnection errors, in order, and the block-relay-only limit")
        help_start = "addconnection \"address\" \"connection_type\" v2transport"
        for bad in ("manual", "inbound"):
            try:
                a.rpc("addconnection", self.b_target, bad, True)
                raise AssertionError(bad)
            except RPCError as e:
                assert e.code == -8 and e.message.startswith(help_start), (e.code, e.message)
        try:
            a.rpc("addconnection", self.b_target, "bogus", False)
            raise AssertionError("bogus")
        except RPCError as e:
            assert e.code == -8 and e.message.startswith(help_start), (e.code, e.message)
        self.expect_error(a, -8, "Error: v1 transport is not offered", "addconnection", self.b_target, "feeler", False)
        c_target = f"127.0.0.1:{c.p2p_port}"
        assert self.cli_json(a, "addconnection", c_target, "block-relay-only", "true")["connection_type"] == "block-relay-only"
        wait_until(lambda: len(self.v3_peers(a)) == 2, a.timeout, "A's second block-relay-only peer")
        self.expect_error(a, -34, "Error: Already at capacity for specified connection type.",
                          "addconnection", "127.0.0.1:1", "block-relay-only", True)
        a.rpc("disconnectnode", "127.0.0.0/8")
        self.wait_peer_counts([(a, 0), (b, 0), (c, 0)])

    def hand_made_messages(self):
        a, b = self.node_a, self.node_b
        self.connect_a_to_b()
        peer_id = a.rpc("getpeerinfo")[0]["id"]

        def a_recv(msg_type):
            return a.rpc("getpeerinfo")[0]["bytesrecv_per_msg"].get(msg_type, 0)

        def b_recv_other():
            return b.rpc("getpeerinfo")[0]["bytesrecv_per_msg"].get("*other*", 0)

        self.log("sendmsgtopeer: a ping is answered with a pong")
        pong = a_recv("pong")
        assert a.rpc("sendmsgtopeer", peer_id, "ping", "0102030405060708") == {}
        wait_until(lambda: a_recv("pong") > pong, a.timeout, "B's pong")

        self.log("sendmsgtopeer: type length, hex, empty body, zero fill")
        self.expect_error(a, -8, "Error: msg_type too long, max length is 12", "sendmsgtopeer", peer_id,
                          "abcdefghijklm", "")
        self.expect_error(a, -8, "Error parsing input for msg", "sendmsgtopeer", peer_id, "ping", "fff")
        other = b_recv_other()
        assert self.cli_json(a, "sendmsgtopeer", str(peer_id), "abcdefghijkl", "") == {}
        wait_until(lambda: b_recv_other() > other, b.timeout, "B counting the unknown type")
        other = b_recv_other()
        assert a.rpc("sendmsgtopeer", peer_id, "zzz", "ffffff") == {}
        wait_until(lambda: b_recv_other() > other, b.timeout, "B counting the three bytes")
        three_bytes = b_recv_other() - other
        other = b_recv_other()
        assert a.rpc("sendmsgtopeer", peer_id, "zzz", "ff", 3) == {}
        wait_until(lambda: b_recv_other() > other, b.timeout, "B counting the filled body")
        assert b_recv_other() - other == three_bytes, "a body filled to three bytes arrives as three bytes"
        self.expect_error(a, -8, "Error: msg_size smaller than msg", "sendmsgtopeer", peer_id, "zzz", "ffffff", 2)
        for size in (-1, 64000001):
            self.expect_error(a, -8, "Error: msg_size out of range", "sendmsgtopeer", peer_id, "zzz", "ffffff", size)
        self.expect_error(a, -1, "JSON integer out of range", "sendmsgtopeer", 1.5, "zzz", "")

        self.log("sendmsgtopeer: the largest fill is queued, dropped by the transport, the connection stays")
        assert a.rpc("sendmsgtopeer", peer_id, "zzz", "ffffff", 64000000) == {}
        a.wait_for_log(f"dropping oversized zzz (64000000 bytes) for peer={peer_id}")
        pong = a_recv("pong")
        assert a.rpc("sendmsgtopeer", peer_id, "ping", "0807060504030201") == {}
        wait_until(lambda: a_recv("pong") > pong, a.timeout, "B's pong after the dropped message")

        self.log("sendmsgtopeer: a peer still in its handshake")
        with socket.create_connection(("127.0.0.1", a.p2p_port), timeout=5):
            wait_until(lambda: len(a.rpc("getpeerinfo")) == 2, a.timeout, "the silent inbound peer")
            silent = [p for p in a.rpc("getpeerinfo") if p["transport_protocol_type"] == "detecting"]
            assert len(silent) == 1, a.rpc("getpeerinfo")
            self.expect_error(a, -1, "Error: Could not send message to peer", "sendmsgtopeer", silent[0]["id"],
                              "ping", "0102030405060708")


if __name__ == "__main__":
    RpcNetConnTest().main()
