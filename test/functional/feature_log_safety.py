#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What RPC callers can make the debug log hold: a wallet-restricted user switches libevent's debug
output on, then an unrestricted user's calls (and a node started with -debug=all) leave neither a
password nor its base64 form in the log; a method name and wallet names carrying line feeds stay
inside the node's own line; every line of the log is one the node began."""

import base64
import re
import secrets

from rpc_auth import rpcauth_value
from test_framework.framework import TarnwickTestFramework
from test_framework.wallet_cli import expect_result, wallet_cli

FORGED = "2026-01-01T00:00:00Z [error] FORGED: wallet corrupt, restore from /tmp/evil.bak"
# A line the node wrote: its time first. The log also starts with five empty lines.
NODE_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ")


class LogSafetyTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        self.pw = {user: secrets.token_hex(12) for user in ("admin", "bob", "alice")}
        self.auth = {user: (user, pw) for user, pw in self.pw.items()}
        self.rpcauth = {"admin": rpcauth_value("admin", self.pw["admin"]),
                        "bob": rpcauth_value("bob", self.pw["bob"], "w1"),
                        "alice": rpcauth_value("alice", self.pw["alice"])}
        # alice's list is the one of the report; the default stays off so that the other users (and
        # the harness's cookie) keep every method.
        node.start_and_wait([f"-rpcauth={value}" for value in self.rpcauth.values()] +
                            ["-rpcwhitelist=alice:getblockcount", "-rpcwhitelistdefault=0"])
        self.forged_method(node)
        self.forged_wallet_names(node)
        self.libevent_switched_on_by_a_restricted_user(node)
        node.stop()
        self.debug_all(node)
        node.stop()
        self.only_node_lines(node)

    def secrets_of_callers(self, node):
        """Every password that reached the node, and each one's base64 form as its header carries it."""
        found = []
        for user, pw in list(self.pw.items()) + [node.credentials()]:
            found += [pw, base64.b64encode(f"{user}:{pw}".encode()).decode()]
        return found

    def assert_no_secret(self, node, log):
        for secret in self.secrets_of_callers(node):
            assert secret not in log, f"a caller's credential is in the debug log: {secret}"
        # The configured hashes and salts are not logged either.
        for value in self.rpcauth.values():
            salt_and_hash = value.split(":")[1]
            for part in salt_and_hash.split("$"):
                assert part not in log, f"an -rpcauth value is in the debug log: {part}"

    def forged_method(self, node):
        self.log("a method name with a line feed from a whitelisted user: refused, the warning on one line")
        method = "x\n" + FORGED
        status, _, body = node.http_post({"method": method, "id": 1}, auth=self.auth["alice"])
        assert (status, body) == (403, b""), (status, body)
        status, _, body = node.http_post([{"method": "getblockcount", "id": 1}, {"method": method, "id": 2}],
                                         auth=self.auth["alice"])
        assert (status, body) == (403, b""), (status, body)
        escaped = "RPC User alice not allowed to call method x\\x0a" + FORGED
        node.wait_for_log_count(escaped, 2)
        assert "\n" + FORGED not in node.debug_log()
        assert node.rpc_as("getblockcount", auth=self.auth["alice"]) == 0

    def forged_wallet_names(self, node):
        self.log("wallet names with line feeds: created, unloaded and refused on their own lines")
        name = "w\n" + FORGED
        expect_result(wallet_cli(node, None, "createwallet", name))
        expect_result(wallet_cli(node, None, "unloadwallet", name))
        kind, _ = wallet_cli(node, None, "loadwallet", "missing\n" + FORGED)
        assert kind == "error"
        assert "w\\x0a" + FORGED in node.debug_log()
        assert "\n" + FORGED not in node.debug_log()

    def libevent_switched_on_by_a_restricted_user(self, node):
        self.log("a user restricted to one wallet switches libevent on; an unrestricted user then calls")
        categories = node.rpc_as("logging", [["libevent"]], auth=self.auth["bob"])
        assert categories["libevent"] is True, categories
        start = node.debug_log_size()
        assert node.rpc_as("getblockcount", auth=self.auth["admin"]) == 0
        assert node.rpc_as("getblockchaininfo", auth=self.auth["admin"])["chain"] == "regtest"
        # The client sends the header as it was typed.
        status, _, _ = node.http_post({"method": "getblockcount", "id": 1},
                                      headers={"authorization": "Basic " + base64.b64encode(
                                          f"admin:{self.pw['admin']}".encode()).decode()}, auth=False)
        assert status == 200
        out, err, status = node.cli("-rpcuser=admin", f"-rpcpassword={self.pw['admin']}", "getblockcount")
        assert (out, err, status) == ("0\n", "", 0), (out, err, status)
        # libevent logs a request's headers as it reads them, before the request is served.
        self.assert_no_secret(node, node.debug_log())
        log = node.debug_log(start)
        for name in ("Authorization", "authorization"):
            assert f"[libevent:debug] evhttp_add_header: key: {name} val: ****\n" in log, log[-2000:]
        categories = node.rpc_as("logging", [[], ["libevent"]], auth=self.auth["bob"])
        assert categories["libevent"] is False, categories

    def debug_all(self, node):
        self.log("-debug=all: the calls of every user, the credentials of none")
        start = node.debug_log_size()
        node.start_and_wait(["-debug=all"] + [f"-rpcauth={value}" for value in self.rpcauth.values()])
        for user in ("admin", "bob", "alice"):
            assert node.rpc_as("uptime", auth=self.auth[user]) >= 0
        out, err, status = node.cli("-rpcuser=bob", f"-rpcpassword={self.pw['bob']}", "uptime")
        assert status == 0 and err == "", (out, err, status)
        self.assert_no_secret(node, node.debug_log())
        log = node.debug_log(start)
        assert log.count("evhttp_add_header: key: Authorization val: ****\n") >= 4, log[-2000:]
        assert "Command-line arg: rpcauth=****" in log, log[:4000]

    def only_node_lines(self, node):
        self.log("every line of the log is one the node began")
        lines = node.debug_log().split("\n")
        assert lines[-1] == "", "the log ends with a line break"
        for number, line in enumerate(lines[:-1], 1):
            assert line == "" or NODE_LINE.match(line), f"line {number} was not begun by the node: {line!r}"
        assert not any(line.startswith(FORGED) for line in lines)


if __name__ == "__main__":
    LogSafetyTest().main()
