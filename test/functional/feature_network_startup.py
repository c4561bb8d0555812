#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The network stages of start-up: option errors and warnings, the default onion bind only with the
onion service on, two connected nodes, the files a stop writes and a restart reads, the onion service
through a loopback fake Tor, and the AS map.
"""

import hashlib
import os
import re
import stat
import subprocess
import sys

from test_framework.framework import TarnwickTestFramework, claim_fixed_port
from test_framework.test_node import port_is_listening, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TOR = os.path.join(HERE, "test_framework", "fake_tor.py")
# Ports the node warns about (peers are unlikely to connect to them) that need no privilege to bind.
BAD_PORTS = [10080, 6665, 6666, 6667, 6668, 6669, 6697]

RPCALLOWIP_ERROR = (
    "Error: Invalid -rpcallowip subnet specification: fc00::/8. Valid values are a single IP (e.g. 1.2.3.4), a "
    "network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 (0.0.0.0/0), or all "
    "ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0.\n"
    "Error: Unable to start HTTP server. See debug log for details.\n")


def netstart_asmap_version(data):
    """The AS map version: double SHA-256 of CompactSize(bit count) and one byte per bit (each file byte
    least significant bit first), printed byte-reversed."""
    bits = [(byte >> i) & 1 for byte in data for i in range(8)]
    assert len(bits) < 0xfd
    digest = hashlib.sha256(hashlib.sha256(bytes([len(bits)]) + bytes(bits)).digest()).digest()
    return digest[::-1].hex()


class NetworkStartupTest(TarnwickTestFramework):
    num_nodes = 3

    def log_since(self, node, offset):
        return node.debug_log()[offset:]

    def start_with(self, node, args):
        """Starts the node and returns the debug log's length before the start."""
        offset = len(node.debug_log())
        node.start_and_wait(args)
        return offset

    def run_test(self):
        self.failing_starts()
        self.warnings_and_mend()
        self.default_onion_bind()
        self.connected_nodes()
        self.onion_service()
        self.asmap()

    def failing_starts(self):
        node = self.nodes[0]
        fake_ua_comment = "a" * 241  # "/Tovin:29.6.1(" + 241 + ")/" is 257 bytes
        cases = [
            (["-port=0"], "Error: Invalid port specified in -port: '0'\n"),
            (["-port=65536"], "Error: Invalid port specified in -port: '65536'\n"),
            (["-rpcport=abc"], "Error: Invalid port specified in -rpcport: 'abc'\n"),
            (["-rpcbind=unix:/tmp/x"], "Error: Invalid port specified in -rpcbind: 'unix:/tmp/x'\n"),
            # The first error wins: the port check runs before the endpoint table.
            (["-rpcport=0", "-rpcbind=unix:/tmp/x"], "Error: Invalid port specified in -rpcport: '0'\n"),
            (["-onlynet=bogus"], "Error: Unknown network specified in -onlynet: 'bogus'\n"),
            (["-onlynet=cjdns"],
             "Error: Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided\n"),
            # A false setting counts as none.
            (["-onlynet=cjdns", "-cjdnsreachable=0"],
             "Error: Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided\n"),
            (["-onlynet=cjdns", "-nocjdnsreachable"],
             "Error: Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided\n"),
            (["-rpcallowip=fc00::/8", "-cjdnsreachable=1"], RPCALLOWIP_ERROR),
            (["-onlynet=onion", "-listenonion=0"],
             "Error: Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network "
             "is not provided: none of -proxy, -onion or -listenonion is given\n"),
            (["-onlynet=onion", "-onion=0"],
             "Error: Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network "
             "is explicitly forbidden: -onion=0\n"),
            (["-dnsseed=1", "-onlynet=onion"],
             "Error: Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to "
             "IPv4/IPv6\n"),
            (["-proxy=1.2.3.4:9050="], "Error: Invalid -proxy address or hostname, ends with '=': '1.2.3.4:9050='\n"),
            (["-proxy=1.2.3.4=IPv7"], "Error: Unrecognized network in -proxy='1.2.3.4=IPv7': 'ipv7'\n"),
            (["-proxy=0.0.0.0"], "Error: Invalid -proxy address or hostname: '0.0.0.0'\n"),
            (["-onion=0.0.0.0"], "Error: Invalid -onion address or hostname: '0.0.0.0'\n"),
            (["-uacomment=a/b"], "Error: User Agent comment (a/b) contains unsafe characters.\n"),
            ([f"-uacomment={fake_ua_comment}"],
             "Error: Total length of network version string (257) exceeds maximum length (256). Reduce the number or "
             "size of uacomments.\n"),
            (["-uaspoof=/Foo:1.0/", "-uaappend=" + "b" * 247],
             "Error: Total length of network version string (257) exceeds maximum length (256). Reduce the number or "
             "size of uacomments.\n"),
            (["-externalip=[::1"], "Error: Cannot resolve -externalip address: '[::1'\n"),
            (["-listen=1", "-bind=127.0.0.1=tor"], "Error: Cannot resolve -bind address: '127.0.0.1=tor'\n"),
            (["-listen=1", "-bind=127.0.0.1:0=onion"], "Error: Invalid port specified in -bind: '127.0.0.1:0=onion'\n"),
            (["-listen=1", "-whitebind=1.2.3.4"], "Error: Need to specify a port with -whitebind: '1.2.3.4'\n"),
            (["-whitelist=blockfilters@127.0.0.1"], "Error: Cannot grant blockfilters permission without -blockfilterindex.\n"),
            (["-onlynet=i2p"], "Error: Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided\n"),
            (["-i2psam=0.0.0.0"], "Error: Invalid -i2psam address or hostname: '0.0.0.0'\n"),
        ]
        for args, expected in cases:
            self.log(f"bad start {args}")
            node.assert_start_fails(expected, args)
            assert node.debug_log().rstrip().endswith("Shutdown: done"), f"{args}: shut down cleanly"
        # Nothing was started for the early errors: no network thread ran.
        assert "net thread start" not in node.debug_log()

    def warnings_and_mend(self):
        node = self.nodes[0]
        self.log("endpoint forms that pass, bad-port warnings and the uaspoof warnings")
        # A port of the "bad" list, not of the test's range: claimed so that tests run side by side
        # never bind the same one.
        bad_port, claim = claim_fixed_port(BAD_PORTS)
        with claim:
            node.start_and_wait(["-proxy=127.0.0.1:9050=tor", "-zmqpubrawtx=ipc:///tmp/x", "-listen=1",
                                 f"-bind=127.0.0.1:{bad_port}", "-uaspoof=Foo", "-uacomment=x", "-uacomment=" + "a" * 238])
            node.stop()
        err = node.stderr()
        assert f"Warning: -bind request to listen on port {bad_port}. This port is considered \"bad\" and thus it is " \
               "unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.\n" in err, err
        assert "Warning: Specified uaspoof option is not in VEP 14 format. User-agent strings should look like " \
               "'/Name:Version/Name:Version/.../'.\n" in err, err
        assert "Warning: Both uaspoof and uacomment(s) are specified, but uacomment(s) are ignored when uaspoof is in " \
               "use.\n" in err, err
        node.start_and_wait(["-port=22"])
        node.stop()
        assert "Warning: -port request to listen on port 22." in node.stderr()

        self.log("a 256-byte user agent and -onlynet=cjdns with -cjdnsreachable=1 start")
        node.start_and_wait(["-uacomment=" + "a" * 240, "-onlynet=cjdns", "-cjdnsreachable=1"])
        node.stop()
        self.log("-rpcallowip=fc00::/8 is a private IPv6 range unless CJDNS is reachable")
        for extra in ([], ["-cjdnsreachable=0"]):
            node.start_and_wait(["-rpcallowip=fc00::/8"] + extra)
            node.stop()
        self.log("-onlynet=onion with the onion service left on starts; onion stays out until Tor gives a proxy")
        node.start_and_wait(["-onlynet=onion", "-listen=1", f"-bind=127.0.0.1:{node.p2p_port}",
                             f"-bind=127.0.0.1:{self.port_base + 10}=onion", "-listenonion=1", "-torcontrol=127.0.0.1:1"])
        node.stop()

    def default_onion_bind(self):
        node = self.nodes[0]
        # The harness puts the RPC port at the P2P port + 1, the default onion target.
        assert node.rpc_port == node.p2p_port + 1
        self.log("listening without -bind and -listenonion=0 leaves the P2P port + 1 to the RPC server")
        node.start_and_wait(["-listen=1", "-listenonion=0"])
        assert port_is_listening(node.p2p_port)
        node.stop()
        assert "Unable to bind" not in node.stderr(), node.stderr()

        self.log("with -listenonion=1 the default onion target is still bound")
        onion = self.new_node(7)
        onion.rpc_port = self.port_base + 16
        try:
            onion.start_and_wait(["-listen=1", "-listenonion=1", "-torcontrol=127.0.0.1:1"])
            assert port_is_listening(onion.p2p_port + 1)
            onion.stop()
        finally:
            onion.kill()

    def connected_nodes(self):
        node0, node1, node2 = self.nodes
        self.log("two nodes joined by -connect complete the encrypted handshake")
        node1.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node1.p2p_port}"])
        base = self.start_with(node0, [f"-connect=127.0.0.1:{node1.p2p_port}"])
        wait_until(lambda: "New manual v3 peer connected" in self.log_since(node0, base), node0.timeout,
                   "the manual v3 peer")
        log = self.log_since(node0, base)
        assert "mapport thread start" not in log and "torcontrol thread start" not in log, "no port mapping, no Tor"
        assert "Using /16 prefix for IP bucketing" in log

        self.log("a connected node's stop writes the peer files, the ban list and the fee estimates")
        node0.stop()
        for name in ("peers.dat", "anchors.dat", "banlist.json", "fee_estimates.dat"):
            assert os.path.exists(os.path.join(node0.netdir, name)), name
        log = self.log_since(node0, base)
        assert log.index("msghand thread exit") < log.index("scheduler thread exit"), "network joined first"

        self.log("a restart reads them")
        base = self.start_with(node0, ["-debug=net", "-debug=estimatefee"])
        log = self.log_since(node0, base)
        assert re.search(r"Loaded \d+ addresses from peers\.dat", log), "peers.dat read"
        assert re.search(r"Loaded \d+ addresses from \"anchors\.dat\"", log), "anchors read"
        assert re.search(r"Loaded \d+ banned node addresses/subnets", log), "ban list read"
        assert "Reading estimates: " in log, "fee estimates read"
        assert "fee_estimates.dat is not found" not in log and "Recreating the banlist database" not in log
        node0.stop()

        for args in (["-noconnect"], ["-connect=0"]):
            self.log(f"{args} opens no automatic outbound connection")
            base = self.start_with(node0, args + ["-addnode=127.0.0.1:1"])
            node0.stop()
            log = self.log_since(node0, base)
            assert "opencon thread start" not in log, args
            assert "block-relay-only anchors will be tried" not in log, args
        node1.stop()

        self.log("-blocksonly creates no fee estimator")
        node2.start_and_wait(["-blocksonly"])
        node2.stop()
        assert not os.path.exists(os.path.join(node2.netdir, "fee_estimates.dat"))
        assert os.path.exists(os.path.join(node2.netdir, "peers.dat"))

    def onion_service(self):
        node = self.nodes[2]
        tor_dir = os.path.join(self.tmpdir, "fake_tor")
        os.makedirs(tor_dir, exist_ok=True)
        tor_log = os.path.join(tor_dir, "events.log")
        tor = subprocess.Popen([sys.executable, FAKE_TOR, "--control", "--log", tor_log, "--cookie",
                                os.path.join(tor_dir, "cookie")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
        try:
            ready = tor.stdout.readline().split()
            assert ready and ready[0] == "READY", ready
            target = ready[1]

            def tor_lines():
                try:
                    with open(tor_log, encoding="utf-8") as f:
                        return f.read().splitlines()
                except FileNotFoundError:
                    return []

            self.log("-listenonion=1 at a loopback fake Tor: authenticated, ADD_ONION, the key kept")
            key_path = os.path.join(node.netdir, "onion_v3_private_key")
            # The default onion target (the P2P port + 1) is the harness's RPC port: name one of our own.
            onion_port = self.port_base + 11
            tor_args = ["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", f"-bind=127.0.0.1:{onion_port}=onion",
                        "-listenonion=1", f"-torcontrol={target}"]
            base = self.start_with(node, tor_args)
            wait_until(lambda: "Got tor service ID" in self.log_since(node, base), node.timeout, "the service ID")
            wait_until(lambda: os.path.exists(key_path), node.timeout, "the onion key file")
            node.stop()
            lines = tor_lines()
            assert any(line.startswith("AUTH ") for line in lines), lines
            onions = [line.split() for line in lines if line.startswith("ONION ")]
            assert len(onions) == 1, lines
            service_id, key = onions[0][1], onions[0][2]
            requests = [line for line in lines if line.startswith("REQ ") and "ADD_ONION" in line]
            assert "NEW:ED25519-V3" in requests[0] and f",127.0.0.1:{onion_port}" in requests[0], requests
            assert re.search(rf"Got tor service ID {service_id}, advertising service {service_id}\.onion:\d+",
                             self.log_since(node, base))
            assert stat.S_IMODE(os.stat(key_path).st_mode) == 0o600

            self.log("a restart reuses the kept key")
            base = self.start_with(node, tor_args)
            wait_until(lambda: f"Got tor service ID {service_id}" in self.log_since(node, base), node.timeout,
                       "the same service ID")
            node.stop()
            requests = [line for line in tor_lines() if line.startswith("REQ ") and "ADD_ONION" in line]
            assert len(requests) >= 2 and key in requests[-1] and "NEW:" not in requests[-1], requests
        finally:
            tor.stdin.close()
            tor.wait(timeout=30)

    def asmap(self):
        node = self.nodes[2]
        self.log("-asmap: a missing or bad file fails naming the quoted path")
        missing = os.path.join(node.netdir, "missing.map")
        node.assert_start_fails(f"Error: Could not find asmap file \"{missing}\"\n", ["-asmap=missing.map"])
        bad = os.path.join(node.netdir, "bad.map")
        with open(bad, "wb") as f:
            f.write(b"\xff\xff\xff\xff")
        node.assert_start_fails(f"Error: Could not parse asmap file \"{bad}\"\n", [f"-asmap={bad}"])

        self.log("-asmap: a good file logs its version; -noasmap buckets by /16")
        data = bytes.fromhex("008c01")
        with open(os.path.join(node.netdir, "ip_asn.map"), "wb") as f:
            f.write(data)
        base = self.start_with(node, ["-asmap"])
        node.stop()
        assert f"Using asmap version {netstart_asmap_version(data)} for IP bucketing" in self.log_since(node, base)
        base = self.start_with(node, ["-asmap", "-noasmap"])
        node.stop()
        assert "Using /16 prefix for IP bucketing" in self.log_since(node, base)


if __name__ == "__main__":
    NetworkStartupTest().main()
