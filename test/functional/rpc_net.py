#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The network commands over three connected daemons, each through HTTP and through tarnwick-cli:
peer information on both ends of a connection, connection counts, pings, traffic totals with an
upload target, switching the network off and on, and concurrent callers while peers come and go.
"""

import json
import re
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until

PEER_KEYS = [
    "id", "addr", "addrbind", "network", "services", "servicesnames", "relaytxes", "lastsend", "lastrecv",
    "last_transaction", "last_block", "last_block_announcement", "bytessent", "bytesrecv", "conntime",
    "timeoffset", "version", "subver", "inbound", "vep152_hb_to", "vep152_hb_from", "startingheight",
    "presynced_headers", "synced_headers", "synced_blocks", "inflight", "addr_relay_enabled", "addr_processed",
    "addr_rate_limited", "permissions", "forced_inbound", "minfeefilter", "bytessent_per_msg",
    "bytesrecv_per_msg", "connection_type", "transport_protocol_type", "session_id", "misbehavior_score",
]
# Present only under their conditions.
PEER_OPTIONAL_KEYS = {"addrlocal", "mapped_as", "cpu_load", "pingtime", "minping", "pingwait"}


def answered(peer):
    """Whether a peer's last ping is answered and none is outstanding."""
    return "pingtime" in peer and "pingwait" not in peer


class RpcNetTest(TarnwickTestFramework):
    num_nodes = 3

    def cli_json(self, node, *args):
        out, err, status = node.cli(*args)
        assert status == 0, (args, out, err, status)
        return json.loads(out)

    def run_test(self):
        self.node_a, self.node_b, self.node_c = self.nodes
        b = self.node_b
        b.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{b.p2p_port}"])
        self.node_a.start_and_wait([f"-connect=127.0.0.1:{b.p2p_port}"])
        self.node_c.start_and_wait([f"-connect=127.0.0.1:{b.p2p_port}", "-maxuploadtarget=5M"])
        for node in (self.node_a, self.node_c):
            wait_until(lambda node=node: self.v3_peers(node) == 1, node.timeout, "the v3 connection to B")
        wait_until(lambda: self.v3_peers(b) == 2, b.timeout, "B's two v3 peers")

        self.peer_info_both_ends()
        self.counts_and_ping()
        self.network_info()
        self.totals()
        self.concurrent_callers()
        self.network_off_and_on()

    @staticmethod
    def v3_peers(node):
        return sum(1 for p in node.rpc("getpeerinfo") if p["transport_protocol_type"] == "v3")

    def peer_info_both_ends(self):
        a, b = self.node_a, self.node_b
        self.log("getpeerinfo on both ends of a connection, over HTTP and through tarnwick-cli")
        for peers_a in (a.rpc("getpeerinfo"), self.cli_json(a, "getpeerinfo")):
            assert len(peers_a) == 1, peers_a
            peer = peers_a[0]
            assert [k for k in peer if k not in PEER_OPTIONAL_KEYS] == PEER_KEYS, list(peer)
            assert set(peer) - set(PEER_KEYS) <= PEER_OPTIONAL_KEYS
            assert peer["inbound"] is False and peer["connection_type"] == "manual", peer
            assert peer["addr"] == f"127.0.0.1:{b.p2p_port}"
            assert peer["network"] == "not_publicly_routable", peer["network"]  # loopback
            assert peer["transport_protocol_type"] == "v3"
            assert re.fullmatch(r"[0-9a-f]{64}", peer["session_id"]), peer["session_id"]
            assert re.fullmatch(r"[0-9a-f]{16}", peer["services"])
            assert "P2P_V3" in peer["servicesnames"] and "P2P_V2" not in peer["servicesnames"]
            assert peer["version"] == 70016 and peer["subver"] == "/Tovin:29.6.1/"
            assert all(v > 0 for v in peer["bytessent_per_msg"].values()), peer["bytessent_per_msg"]
            assert all(v > 0 for v in peer["bytesrecv_per_msg"].values()), peer["bytesrecv_per_msg"]
            assert "version" in peer["bytesrecv_per_msg"] and "verack" in peer["bytessent_per_msg"]
        session = a.rpc("getpeerinfo")[0]["session_id"]
        peers_b = b.rpc("getpeerinfo")
        assert len(peers_b) == 2 and all(p["inbound"] for p in peers_b), peers_b
        assert all(p["connection_type"] == "inbound" for p in peers_b)
        matching = [p for p in peers_b if p["session_id"] == session]
        assert len(matching) == 1, "the same session id on both ends"
        assert matching[0]["addrbind"] == f"127.0.0.1:{b.p2p_port}"

    def counts_and_ping(self):
        a, b = self.node_a, self.node_b
        self.log("getconnectioncount matches getpeerinfo; ping fills pingtime")
        assert a.rpc("getconnectioncount") == 1 and b.rpc("getconnectioncount") == 2
        assert self.cli_json(a, "getconnectioncount") == 1 and self.cli_json(b, "getconnectioncount") == 2
        # A pings its peer once the handshake is done: the ping asked for below comes after that
        # one's answer, so the answers are told apart by the count of pong bytes received.
        wait_until(lambda: answered(a.rpc("getpeerinfo")[0]), a.timeout, "the answer to A's first ping")
        pongs = a.rpc("getpeerinfo")[0]["bytesrecv_per_msg"].get("pong", 0)
        assert a.rpc("ping") is None
        out, err, status = b.cli("ping")
        assert (out, status) == ("", 0), (out, err, status)
        peer = {}

        def answered_again():
            peer.clear()
            peer.update(a.rpc("getpeerinfo")[0])
            return answered(peer) and peer["bytesrecv_per_msg"].get("pong", 0) > pongs

        wait_until(answered_again, a.timeout, "the answer to A's ping")
        assert peer["minping"] <= peer["pingtime"], peer
        wait_until(lambda: all("pingtime" in p for p in b.rpc("getpeerinfo")), b.timeout, "B's ping times")

    def network_info(self):
        a = self.node_a
        self.log("getnetworkinfo: versions, services, networks, warnings")
        for info in (a.rpc("getnetworkinfo"), self.cli_json(a, "getnetworkinfo")):
            assert len(info) == 16, list(info)
            assert info["version"] == 290601 and info["subversion"] == "/Tovin:29.6.1/"
            assert info["protocolversion"] == 70016
            services = int(info["localservices"], 16)
            assert services & (1 << 14) and not services & (1 << 11), info["localservices"]
            assert "P2P_V3" in info["localservicesnames"]
            assert info["networkactive"] is True
            assert (info["connections"], info["connections_in"], info["connections_out"]) == (1, 0, 1)
            assert [n["name"] for n in info["networks"]] == ["ipv4", "ipv6", "onion", "i2p", "cjdns"]
            assert info["warnings"] == [], info["warnings"]

    def totals(self):
        a, c = self.node_a, self.node_c
        self.log("getnettotals grows and reports -maxuploadtarget")
        first = a.rpc("getnettotals")
        assert first["totalbytessent"] > 0 and first["totalbytesrecv"] > 0, first
        assert abs(first["timemillis"] - time.time() * 1000) < 60_000
        assert first["uploadtarget"]["target"] == 0
        a.rpc("ping")
        wait_until(lambda: a.rpc("getnettotals")["totalbytessent"] > first["totalbytessent"], a.timeout,
                   "more bytes sent")
        target = self.cli_json(c, "getnettotals")["uploadtarget"]
        assert target["target"] == 5 * 1024 * 1024, target
        assert target["timeframe"] == 86400
        assert 0 < target["bytes_left_in_cycle"] <= target["target"]
        assert 0 < target["time_left_in_cycle"] <= 86400

    def concurrent_callers(self):
        b, c = self.node_b, self.node_c
        self.log("eight callers of getpeerinfo and getnetworkinfo while a peer leaves and returns")
        stop = threading.Event()
        errors = []

        def caller(method):
            while not stop.is_set():
                try:
                    b.rpc(method)
                except Exception as e:  # noqa: BLE001 - every failure is a finding here
                    errors.append(repr(e))
                    return

        threads = [threading.Thread(target=caller, args=(m,)) for m in ["getpeerinfo", "getnetworkinfo"] * 4]
        for t in threads:
            t.start()
        c.rpc("setnetworkactive", False)
        wait_until(lambda: b.rpc("getconnectioncount") == 1, b.timeout, "C gone from B")
        c.rpc("setnetworkactive", True)
        wait_until(lambda: self.v3_peers(b) == 2, b.timeout, "C back at B")
        stop.set()
        for t in threads:
            t.join()
        assert not errors, errors

    def network_off_and_on(self):
        a, b = self.node_a, self.node_b
        self.log("setnetworkactive false drops the peers, true lets them reconnect")
        out, err, status = a.cli("setnetworkactive", "false")
        assert (out.strip(), status) == ("false", 0), (out, err, status)
        assert a.rpc("setnetworkactive", False) is False
        wait_until(lambda: a.rpc("getconnectioncount") == 0, a.timeout, "A's peers closed")
        wait_until(lambda: b.rpc("getconnectioncount") == 1, b.timeout, "B sees A leave")
        assert a.rpc("getpeerinfo") == []
        assert a.rpc("getnetworkinfo")["networkactive"] is False
        try:
            a.rpc("setnetworkactive", "true")
            raise AssertionError("a string is refused")
        except RPCError as e:
            assert e.code == -3, e.message
        assert a.rpc("setnetworkactive", True) is True
        wait_until(lambda: self.v3_peers(a) == 1, a.timeout, "A reconnected")
        wait_until(lambda: self.v3_peers(b) == 2, b.timeout, "B sees A again")


if __name__ == "__main__":
    RpcNetTest().main()
