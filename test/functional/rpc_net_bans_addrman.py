#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The ban list and the address manager commands on running daemons, through HTTP and through
tarnwick-cli: a ban drops a connected peer and keeps it out until it is lifted, and the address
manager commands report what addpeeraddress put in.
"""

import json

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until


class RpcNetBansAddrmanTest(TarnwickTestFramework):
    num_nodes = 2

    def cli_json(self, node, *args):
        out, err, status = node.cli(*args)
        assert status == 0, (args, out, err, status)
        return json.loads(out) if out.strip() else None

    def cli_error(self, node, *args):
        out, err, status = node.cli(*args)
        assert status != 0, (args, out, err, status)
        return err

    def run_test(self):
        self.node_a, self.node_b = self.nodes
        a, b = self.node_a, self.node_b
        # A fixed address manager key: the added addresses never meet in one slot.
        self.a_args = ["-listen=1", f"-bind=127.0.0.1:{a.p2p_port}", "-debug=net", "-test=addrman"]
        a.start_and_wait(self.a_args)
        b.start_and_wait([f"-connect=127.0.0.1:{a.p2p_port}"])
        wait_until(lambda: a.rpc("getconnectioncount") == 1, a.timeout, "B connected to A")

        self.ban_keeps_peer_out()
        self.address_manager()
        b.stop()
        a.stop()

    def ban_keeps_peer_out(self):
        a, b = self.node_a, self.node_b
        self.log("setban through tarnwick-cli drops the connected peer; it cannot come back while banned")
        assert self.cli_json(a, "setban", "127.0.0.1", "add", "1000") is None
        wait_until(lambda: a.rpc("getconnectioncount") == 0, a.timeout, "A dropped B")
        wait_until(lambda: "dropped (banned)" in a.debug_log(), a.timeout, "B's retry refused")
        assert a.rpc("getconnectioncount") == 0

        self.log("the other checks of setban, and listbanned through both paths")
        # A subnet is compared only with the identical key, an address with every subnet holding it.
        assert self.cli_json(a, "setban", "127.0.0.0/8", "add") is None
        assert "Error: IP/Subnet already banned" in self.cli_error(a, "setban", "127.0.0.2", "add")
        try:
            a.rpc("setban", "127.0.0.1", "add")
            raise AssertionError("a second ban of the same address is refused")
        except RPCError as e:
            assert (e.code, e.message) == (-23, "Error: IP/Subnet already banned"), e.message
        try:
            a.rpc("setban", "localhost", "add")
            raise AssertionError("names are not resolved")
        except RPCError as e:
            assert (e.code, e.message) == (-30, "Error: Invalid IP/Subnet"), e.message
        a.rpc("setban", "2001:4860::/32", "add", 2000000000, True)
        listed = self.cli_json(a, "listbanned")
        # time_remaining moves with the clock between the two calls.
        def stable(bans):
            return [{k: v for k, v in x.items() if k != "time_remaining"} for x in bans]
        assert stable(listed) == stable(a.rpc("listbanned")), listed
        assert [x["address"] for x in listed] == ["127.0.0.0/8", "127.0.0.1/32", "2001:4860::/32"], listed
        by_address = {x["address"]: x for x in listed}
        assert by_address["127.0.0.1/32"]["ban_duration"] == 1000, listed
        assert by_address["2001:4860::/32"]["banned_until"] == 2000000000, listed

        self.log("lifting the bans lets the peer back")
        assert self.cli_json(a, "setban", "127.0.0.1", "remove") is None
        assert "Unban failed" in self.cli_error(a, "setban", "127.0.0.1", "remove")
        assert self.cli_json(a, "clearbanned") is None
        assert self.cli_json(a, "listbanned") == []
        wait_until(lambda: a.rpc("getconnectioncount") == 1, a.timeout, "B reconnected")
        wait_until(lambda: b.rpc("getconnectioncount") == 1, b.timeout, "B sees A")

    def address_manager(self):
        a = self.node_a
        self.log("addpeeraddress, getaddrmaninfo, getrawaddrman and getnodeaddresses through tarnwick-cli")
        assert self.cli_json(a, "addpeeraddress", "93.184.5.5", "8333") == {"success": True}
        assert self.cli_json(a, "addpeeraddress", "94.184.5.5", "8333", "true") == {"success": True}
        assert self.cli_json(a, "addpeeraddress", "93.184.5.5", "8333") == \
            {"error": "failed-adding-to-new", "success": False}
        assert self.cli_json(a, "addpeeraddress", "example.com", "8333") == {"success": False}
        err = self.cli_error(a, "addpeeraddress", "95.1.1.1", "70000")
        assert "JSON integer out of range" in err, err

        info = self.cli_json(a, "getaddrmaninfo")
        assert list(info) == ["ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"], info
        assert info["ipv4"] == {"new": 1, "tried": 1, "total": 2}, info
        assert info["all_networks"] == {"new": 1, "tried": 1, "total": 2}, info

        raw = self.cli_json(a, "getrawaddrman")
        assert list(raw) == ["new", "tried"] and len(raw["new"]) == 1 and len(raw["tried"]) == 1, raw
        entry = next(iter(raw["tried"].values()))
        assert list(entry) == ["address", "port", "services", "time", "network", "source", "source_network"], entry
        assert (entry["address"], entry["port"], entry["services"]) == ("94.184.5.5", 8333, 268435465), entry

        got = self.cli_json(a, "getnodeaddresses", "0")
        assert sorted(x["address"] for x in got) == ["93.184.5.5", "94.184.5.5"], got
        assert len(self.cli_json(a, "getnodeaddresses")) == 1
        assert len(self.cli_json(a, "-named", "getnodeaddresses", "network=IPv4", "count=0")) == 2
        assert self.cli_json(a, "getnodeaddresses", "0", "onion") == []
        assert "Network not recognized: internal" in self.cli_error(a, "getnodeaddresses", "0", "internal")
        assert "Address count out of range" in self.cli_error(a, "getnodeaddresses", "-1")
        a.rpc("setban", "93.184.5.5", "add")
        assert [x["address"] for x in a.rpc("getnodeaddresses", 0)] == ["94.184.5.5"]
        a.rpc("clearbanned")


if __name__ == "__main__":
    RpcNetBansAddrmanTest().main()
