#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Per-user method whitelists over a real node: listed users, the default, batches and a call object
that repeats "method".
"""

import hashlib
import hmac
import json
import secrets

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import NodeError


def whitelist_rpcauth(user, password):
    salt = secrets.token_hex(16)
    return f"-rpcauth={user}:{salt}${hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()}"


class RpcWhitelistTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        self.pw = {user: secrets.token_hex(8) for user in ("alice", "carol")}
        users = [whitelist_rpcauth(u, p) for u, p in self.pw.items()]
        # The cookie user gets a list of its own so that the harness can still stop the node.
        listed = ["-rpcwhitelist=alice:uptime,getrpcwhitelist",
                  "-rpcwhitelist=__cookie__:stop,uptime,getrpcinfo,getrpcwhitelist"]
        default_on, default_off = self.nodes
        default_on.start(users + listed)
        default_off.start(users + listed + ["-rpcwhitelistdefault=0"])
        for node in self.nodes:
            node.wait_for_rpc()
        alice = ("alice", self.pw["alice"])
        carol = ("carol", self.pw["carol"])

        self.log("a listed user calls what is listed and nothing else")
        node = default_on
        assert node.rpc_as("uptime", auth=alice) >= 0
        assert node.rpc_as("getrpcwhitelist", auth=alice) == {
            "methods": {"getrpcwhitelist": None, "uptime": None}, "wallets": {}}
        for method in ("getrpcinfo", "help", "stop"):
            status, _, body = node.http_post({"method": method, "id": 1}, auth=alice)
            assert (status, body) == (403, b""), (method, status, body)
        node.wait_for_log("RPC User alice not allowed to call method getrpcinfo")

        self.log("the default: an unlisted user may call nothing, unless -rpcwhitelistdefault=0")
        status, _, body = node.http_post({"method": "uptime", "id": 1}, auth=carol)
        assert (status, body) == (403, b""), (status, body)
        node.wait_for_log("RPC User carol not allowed to call any methods")
        assert default_off.rpc_as("uptime", auth=carol) >= 0
        methods = default_off.rpc_as("getrpcwhitelist", auth=carol)["methods"]
        assert {"stop", "help", "uptime", "getrpcinfo", "getrpcwhitelist"} <= set(methods), methods
        # The listed user stays restricted with the default off.
        status, _, _ = default_off.http_post({"method": "help", "id": 1}, auth=alice)
        assert status == 403

        self.log("a batch holding stop from a restricted user: refused whole, the node still up")
        for target in self.nodes:
            status, reply = target.rpc_batch([{"method": "uptime", "id": 1}, {"method": "stop", "id": 2}],
                                             auth=alice)
            assert (status, reply) == (403, None), (status, reply)
            status, reply = target.rpc_batch([{"method": "uptime", "id": 1}, "stop"], auth=alice)
            assert status == 400 and reply["error"]["code"] == -32600, (status, reply)
            assert target.rpc("uptime") >= 0 and target.running(), "the node still serves"
            status, reply = target.rpc_batch([{"method": "uptime", "id": 1}, {"method": "uptime", "id": 2}],
                                             auth=alice)
            assert status == 200 and [r["id"] for r in reply] == [1, 2], reply

        self.log('an object repeating "method" never runs the unlisted name')
        for body in ('{"method":"uptime","method":"stop","id":1}', '{"method":"stop","method":"uptime","id":1}'):
            for target in self.nodes:
                status, _, data = target.http_post(body, auth=alice)
                assert status in (200, 403), (body, status, data)
                if status == 200:
                    result = json.loads(data)["result"]
                    assert isinstance(result, int), f"{body}: ran something other than uptime: {result!r}"
                assert target.rpc("uptime") >= 0 and target.running(), f"{body}: the node still serves"
        for target in self.nodes:
            if "Shutdown: In progress" in target.debug_log():
                raise NodeError("a refused stop began a shutdown")

        for target in self.nodes:
            assert target.stop() == "Tarnwick stopping"


if __name__ == "__main__":
    RpcWhitelistTest().main()
