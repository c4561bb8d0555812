#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""RPC credentials over a real node: the cookie, -rpcuser/-rpcpassword, -rpcauth, -rpcauthfile,
rejected credentials and the start-ups that must fail.
"""

import base64
import hashlib
import hmac
import http.client
import os
import re
import secrets
import stat
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import NodeError, port_is_listening


def rpcauth_value(user, password, wallet=None):
    """An -rpcauth value for this user and password, computed here with a salt of our own."""
    salt = secrets.token_hex(16)
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    return f"{user}:{salt}${digest}" + (f":{wallet}" if wallet is not None else "")


class RpcAuthTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        self.cookie_cases(node)
        self.user_password_cases(node)
        self.rpcauth_cases(node)
        self.failing_starts(node)

    def cookie_cases(self, node):
        self.log("the cookie: content, mode, renewed at each start, removed at stop")
        seen = []
        for _ in range(2):
            node.start_and_wait(["-debug=http", "-debug=rpc"])
            with open(node.cookie_path, "rb") as f:
                content = f.read()
            assert len(content) == 75, content
            assert re.fullmatch(rb"__cookie__:[0-9a-f]{64}", content), content
            mode = stat.S_IMODE(os.stat(node.cookie_path).st_mode)
            assert mode == 0o600, oct(mode)
            seen.append(content)

            self.log("no Authorization header: 401 at once")
            fastest = None
            for _ in range(3):  # the fastest of three: a loaded machine cannot fake the absence of a pause
                started = time.monotonic()
                status, headers, body = node.http_post({"method": "uptime", "id": 1}, auth=False)
                assert status == 401 and body == b"", (status, body)
                assert headers.get("www-authenticate") == 'Basic realm="jsonrpc"', headers
                took = time.monotonic() - started
                fastest = took if fastest is None else min(fastest, took)
            assert fastest < 0.25, f"no pause without a header ({fastest:.3f} s)"

            self.log("a wrong password: 401 after at least 250 ms, and a warning naming the client")
            conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
            conn.connect()
            client_port = conn.sock.getsockname()[1]
            started = time.monotonic()
            status, headers, body = node.http_post({"method": "uptime", "id": 1}, auth=("__cookie__", "wrong"),
                                                   conn=conn)
            elapsed = time.monotonic() - started
            conn.close()
            assert status == 401 and body == b"", (status, body)
            assert headers.get("www-authenticate") == 'Basic realm="jsonrpc"', headers
            assert elapsed >= 0.25, f"answered after {elapsed:.3f} s"
            node.wait_for_log(f"ThreadRPCServer incorrect password attempt from 127.0.0.1:{client_port}")
            assert node.rpc("uptime") >= 0
            node.stop()
            assert not os.path.exists(node.cookie_path), "cookie removed at stop"
            log = node.debug_log()
            password = content.split(b":", 1)[1].decode()
            assert password not in log, "the cookie's password is never logged"
        assert seen[0] != seen[1], "a new cookie at each start"

        self.log("-rpccookieperms=group gives 0640")
        node.start_and_wait(["-rpccookieperms=group"])
        mode = stat.S_IMODE(os.stat(node.cookie_path).st_mode)
        assert mode == 0o640, oct(mode)
        node.stop()

    def user_password_cases(self, node):
        self.log("-rpcuser/-rpcpassword: no cookie, the pair works")
        password = "pw-" + secrets.token_hex(12)
        node.start(["-rpcuser=alice", f"-rpcpassword={password}", "-debug=http", "-debug=rpc"])
        node.wait_for_rpc_as(("alice", password))
        assert not os.path.exists(node.cookie_path), "no cookie with -rpcpassword"
        assert node.rpc_as("uptime", auth=("alice", password)) >= 0
        status, _, _ = node.http_post({"method": "uptime", "id": 1}, auth=("alice", password + "x"))
        assert status == 401
        node.rpc_as("stop", auth=("alice", password))
        node.wait_for_exit(0)
        log = node.debug_log()
        assert password not in log, "the password is never logged"
        assert "The use of rpcuser/rpcpassword is less secure" in log

    def rpcauth_cases(self, node):
        self.log("-rpcauth with a salt and hash computed here, with and without a wallet; -rpcauthfile")
        pw_bob, pw_carol, pw_dave = (secrets.token_hex(10) for _ in range(3))
        pw_bob = "colon:in:x" + pw_bob  # the credentials split at the first colon only
        authfile = os.path.join(self.tmpdir, "rpcauth.txt")
        with open(authfile, "w", encoding="utf-8") as f:
            f.write(rpcauth_value("dave", pw_dave) + "\nnot-an-entry\n")
        node.start_and_wait([f"-rpcauth={rpcauth_value('bob', pw_bob)}",
                             f"-rpcauth={rpcauth_value('carol', pw_carol, 'mywallet')}",
                             "-rpcwhitelistdefault=0", "-debug=http", "-debug=rpc"])
        assert node.rpc_as("uptime", auth=("bob", pw_bob)) >= 0
        carol = node.rpc_as("getrpcwhitelist", auth=("carol", pw_carol))
        assert carol["wallets"] == {"mywallet": None}, carol
        bob = node.rpc_as("getrpcwhitelist", auth=("bob", pw_bob))
        assert bob["wallets"] == {}, bob  # unrestricted, and no wallet is loaded
        assert "uptime" in bob["methods"] and "stop" in bob["methods"], bob
        status, _, _ = node.http_post({"method": "uptime", "id": 1}, auth=("bob", pw_carol))
        assert status == 401, "one user's password does not open another's account"
        # The cookie works alongside -rpcauth.
        assert node.rpc("uptime") >= 0

        self.log("the Authorization value's syntax")
        token = base64.b64encode(f"bob:{pw_bob}".encode()).decode()
        assert token.endswith("="), "the padding case needs a token with padding"
        cases = [
            (f"Basic {token}", 200),
            (f"Basic   {token}\t", 200),
            (f"basic {token}", 401),
            (f"Basic{token}", 401),
            (f"Basic {token.rstrip('=')}", 401),
            (f"Basic {base64.b64encode(b'bob').decode()}", 401),
        ]
        for value, expected in cases:
            status, _, _ = node.http_post({"method": "uptime", "id": 1}, auth=value)
            assert status == expected, (value, status)
        node.stop()
        for secret in (pw_bob, pw_carol):
            assert secret not in node.debug_log()

        node.start_and_wait([f"-rpcauthfile={authfile}"])
        assert node.rpc_as("uptime", auth=("dave", pw_dave)) >= 0
        log = node.debug_log()
        assert f"WARNING: Invalid line 2 in -rpcauthfile={authfile}; ignoring" in log, "bad line warned about"
        assert f"WARNING: Invalid line 1 in -rpcauthfile={authfile}; ignoring" not in log
        node.stop()

    def failing_starts(self, node):
        cases = [
            (["-rpcauth=bob:nodollar"], "Invalid -rpcauth argument."),
            (["-rpcauth=a:b$c:d:e"], "Invalid -rpcauth argument."),
            (["-rpcuser=a:b", "-rpcpassword=x"],
             'Unable to parse RPC credentials. The configured rpcuser or rpcpassword cannot contain a ":".'),
            (["-rpccookieperms=bogus"],
             "Invalid -rpccookieperms=bogus; must be one of 'owner', 'group', or 'all'."),
        ]
        for args, logged in cases:
            self.log(f"start-up refused: {args}")
            before = node.debug_log()
            node.start(args)
            # The port may be bound for a moment before the credentials are read, but no request
            # is ever answered.
            answers = []
            deadline = time.monotonic() + node.timeout
            probe = f"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n".encode()
            while node.running() and time.monotonic() < deadline:
                try:
                    raw, _ = node.raw_request(probe, timeout=2)
                    if raw:
                        answers.append(raw)
                except OSError:
                    time.sleep(0.02)
            node.wait_for_exit(1)
            assert not answers, f"{args}: answered {answers!r}"
            assert not port_is_listening(node.rpc_port), f"{args}: nothing listens"
            new_log = node.debug_log()[len(before):]
            assert logged in new_log, f"{args}: {logged!r} not in the log:\n{new_log[-2000:]}"
            err = node.stderr()
            assert err == "Error: Unable to start HTTP server. See debug log for details.\n", err
            assert not os.path.exists(node.cookie_path), f"{args}: no cookie left"
        if node.running():
            raise NodeError("node left running")


if __name__ == "__main__":
    RpcAuthTest().main()
