#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""tarnwick-cli -netinfo and -addrinfo against real daemons on loopback: A adds B as a manual peer,
opens a block-relay-only connection to C, and D connects to A; then A's address manager is filled
through addpeeraddress. Argument errors and an old server's replies are checked against loopback
listeners of our own."""

import base64
import hashlib
import http.server
import json
import re
import threading

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until

NO_SEEDS = ["-dnsseed=0", "-fixedseeds=0"]
NETWORKS = ["not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"]


def onion_v3_address(seed):
    """A well-formed onion service name for a made-up key."""
    pubkey = hashlib.sha256(seed).digest()
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + b"\x03").digest()[:2]
    return base64.b32encode(pubkey + checksum + b"\x03").decode().lower() + ".onion"


class FixedReplyHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request with the server's fixed reply and counts the requests."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.server.reply)))
        self.end_headers()
        self.wfile.write(self.server.reply)

    def log_message(self, *args):
        pass


class CliNetinfoTest(TarnwickTestFramework):
    num_nodes = 4

    def run_test(self):
        a, b, c, d = self.nodes
        for node in self.nodes:
            # A fixed address manager key: the added addresses never meet in one slot.
            node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-test=addrman"] + NO_SEEDS)
        self.dashboard(a, b, c, d)
        self.addrinfo(a)
        self.refusals(a)

    @staticmethod
    def handshaken(node):
        return [p for p in node.rpc("getpeerinfo") if p["version"] != 0]

    def dashboard(self, a, b, c, d):
        self.log("-netinfo 4 on a node with a manual, a block-relay-only and an inbound peer")
        a.rpc("addnode", f"127.0.0.1:{b.p2p_port}", "add")
        a.rpc("addconnection", f"127.0.0.1:{c.p2p_port}", "block-relay-only", True)
        d.rpc("addnode", f"127.0.0.1:{a.p2p_port}", "onetry")
        wait_until(lambda: len(self.handshaken(a)) == 3, a.timeout, "A's three peers")

        out, err, status = a.cli("-netinfo", "4")
        assert status == 0 and err == "", (out, err, status)
        info = a.rpc("getnetworkinfo")
        lines = out.split("\n")
        header = f" regtest - server {info['protocolversion']}{info['subversion']} - services "
        assert lines[0].startswith("Tarnwick client v29.6.1") and header in lines[0], (lines[0], header)
        assert lines[1] == "", out
        assert re.match(r"<->   type   net +serv  v  mping   ping send recv  txn  blk  hb +addrp +addrl cpu +age +id "
                        r"address +version$", lines[2]), lines[2]
        rows = lines[3:6]
        # Inbound first; every peer speaks v3 on loopback, which is not publicly routable.
        assert rows[0].startswith(" in          npr"), rows
        assert sorted(r[:16] for r in rows[1:]) == ["out  block   npr", "out manual   npr"], rows
        for row in rows:
            assert re.match(r" ?(in|out) +\w* +npr +\w* +3 ", row), row
            assert re.search(r" 127\.0\.0\.1:\d+ +70016" + re.escape(info["subversion"]) + "$", row), row
        assert lines[6].endswith("min"), lines[6]

        reachable = [n["name"] for n in info["networks"] if n["reachable"] and n["name"] in NETWORKS]
        zeros = "".join("%8i" % 0 for _ in reachable)
        counts = ("     " + "".join("%8s" % n for n in reachable) + "%8s" % "npr" + "   total   block  manual\n"
                  + "in   " + zeros + "%8i" % 1 + "   %5i" % 1 + "\n"
                  + "out  " + zeros + "%8i" % 2 + "   %5i" % 2 + "   %5i" % 1 + "   %5i" % 1 + "\n"
                  + "total" + zeros + "%8i" % 3 + "   %5i" % 3 + "\n\nLocal addresses")
        assert counts in out, (counts, out)

        self.log("-netinfo 1 outonly lists the two outbound peers only")
        out, err, status = a.cli("-netinfo", "1", "outonly")
        assert status == 0, (out, err, status)
        lines = out.split("\n")
        rows = lines[3:next(i for i, line in enumerate(lines) if line.endswith(" min"))]
        assert len(rows) == 2 and all(r.startswith("out ") for r in rows), out
        assert counts in out, out

        self.log("-netinfo help answers without the server")
        out, err, status = a.cli("-rpcport=1", "-netinfo", "help")
        assert status == 0 and err == "" and out.startswith("-netinfo (level [outonly]) | help\n\n"), (out, err)
        assert out.endswith("> tarnwick-cli -netinfo help\n"), out

    def addrinfo(self, a):
        self.log("-addrinfo on an empty address manager, then after three addresses")
        known = lambda: json.loads(a.cli("-addrinfo")[0])["addresses_known"]
        assert known() == {"ipv4": 0, "ipv6": 0, "onion": 0, "i2p": 0, "cjdns": 0, "total": 0}, known()
        for address in ("21.22.23.24", "31.32.33.34", onion_v3_address(b"cli netinfo")):
            assert a.rpc("addpeeraddress", address, 8333)["success"], address
        assert known() == {"ipv4": 2, "ipv6": 0, "onion": 1, "i2p": 0, "cjdns": 0, "total": 3}, known()

    def serve(self, node, reply, *args):
        """Runs the client against a loopback server answering the fixed reply; returns the outcome
        and the number of requests the server saw."""
        server = http.server.HTTPServer(("127.0.0.1", 0), FixedReplyHandler)
        server.reply = json.dumps(reply).encode()
        server.requests = 0
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            outcome = node.cli("-regtest", f"-datadir={node.datadir}", f"-rpcport={server.server_address[1]}",
                               "-rpcuser=u", "-rpcpassword=p", *args, base=False)
        finally:
            server.shutdown()
            server.server_close()
        return outcome, server.requests

    def refusals(self, node):
        self.log("argument errors and conflicting commands send nothing; old servers are refused")
        for args, err in (
                (["-addrinfo", "x"], "error: -addrinfo takes no arguments\n"),
                (["-netinfo", "1x"], "error: invalid -netinfo level argument: 1x\n"
                                     "For more information, run: tarnwick-cli -netinfo help\n"),
                (["-netinfo", "-getinfo"], "error: Only one of -getinfo, -netinfo may be specified.\n"),
                (["-addrinfo", "-netinfo"], "error: Only one of -addrinfo, -netinfo may be specified.\n"),
                (["-netinfo", "-addrinfo", "-getinfo"],
                 "error: Only one of -addrinfo, -getinfo, -netinfo may be specified.\n")):
            outcome, requests = self.serve(node, {}, *args)
            assert outcome == ("", err, 1) and requests == 0, (args, outcome, requests)

        old_netinfo = [{"result": [], "error": None, "id": 0},
                       {"result": {"version": 209899}, "error": None, "id": 1}]
        outcome, requests = self.serve(node, old_netinfo, "-netinfo")
        assert outcome == ("", "error: -netinfo requires tarnwickd server to be running v0.21.0 and up\n", 1), outcome
        assert requests == 1, requests
        old_addrinfo = {"result": [{"address": "1.2.3.4", "port": 8333}], "error": None, "id": 1}
        outcome, requests = self.serve(node, old_addrinfo, "-addrinfo")
        assert outcome == ("", "error: -addrinfo requires tarnwickd server to be running v0.21.1 or newer\n", 1), \
            outcome


if __name__ == "__main__":
    CliNetinfoTest().main()
