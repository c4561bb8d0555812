#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Where the RPC server listens and whom it serves: the default loopback pair, -rpcbind without
-rpcallowip, a port already taken, and a non-loopback client refused unless -rpcallowip admits it.
"""

import http.client
import socket

from test_framework.framework import TarnwickTestFramework, listen_on
from test_framework.test_node import (NodeError, have_ipv6_loopback, local_non_loopback_ipv4,
                                      port_is_listening, wait_until)

BIND_TEST_UNUSED_NET = "198.51.100.0/24"


class RpcBindTest(TarnwickTestFramework):
    num_nodes = 6

    def run_test(self):
        local = local_non_loopback_ipv4()
        default, bind_only, allow_only, held, refused, admitted = self.nodes
        starts = [(default, []), (bind_only, ["-rpcbind=0.0.0.0"]),
                  (allow_only, [f"-rpcallowip={BIND_TEST_UNUSED_NET}"])]
        if local:
            starts += [(refused, [f"-rpcallowip={BIND_TEST_UNUSED_NET}", f"-rpcbind={local}", "-rpcbind=127.0.0.1"]),
                       (admitted, [f"-rpcallowip={local}/32", f"-rpcbind={local}"])]
        else:
            self.log("SKIPPED the non-loopback cases: this machine has no local non-loopback IPv4 address")
        for node, args in starts:
            node.start(args)
        for node, _ in starts:
            if node is admitted:
                continue  # listens on the non-loopback address only
            node.wait_for_rpc()

        self.log("the default pair answers on 127.0.0.1 and ::1")
        assert default.rpc("uptime") >= 0
        if have_ipv6_loopback():
            status, _, _ = default.http_post({"method": "uptime", "id": 1}, host="::1")
            assert status == 200, status
        else:
            self.log("SKIPPED ::1: this machine has no IPv6 loopback")
        assert "Binding RPC on address ::1 port" in default.debug_log()

        self.log("-rpcbind without -rpcallowip warns and binds loopback only")
        log = bind_only.debug_log()
        assert ("Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone "
                "to connect") in log
        assert "Binding RPC on address 0.0.0.0" not in log
        assert bind_only.rpc("uptime") >= 0
        if local:
            assert not port_is_listening(bind_only.rpc_port, host=local), "not bound to every address"
        assert "Option -rpcallowip was specified without -rpcbind; this doesn't usually make sense" in \
            allow_only.debug_log()
        assert allow_only.rpc("uptime") >= 0
        if local:
            assert not port_is_listening(allow_only.rpc_port, host=local)

        self.log("a port held by the test fails start-up cleanly")
        with listen_on(held.rpc_port):
            held.assert_start_fails("Error: Unable to start HTTP server. See debug log for details.\n")
            assert "Unable to bind all endpoints for RPC server" in held.debug_log()
            if have_ipv6_loopback():
                assert not port_is_listening(held.rpc_port, host="::1", family=socket.AF_INET6), \
                    "nothing left bound on ::1"
        assert not port_is_listening(held.rpc_port)

        if local:
            self.log(f"a client at {local} is refused 403 unless -rpcallowip admits it")
            for method, path in (("POST", "/"), ("GET", "/"), ("POST", "/nonexistent")):
                status, _, body = refused.http_post({"method": "uptime", "id": 1}, method=method, path=path,
                                                    host=local, source=local)
                assert (status, body) == (403, b""), (method, path, status, body)
            assert refused.rpc("uptime") >= 0, "loopback is always admitted"
            wait_for_admitted(admitted, local)
            status, _, _ = admitted.http_post({"method": "uptime", "id": 1}, host=local, source=local)
            assert status == 200, status
            assert not port_is_listening(admitted.rpc_port), "only the given address is bound"

        for node, _ in starts:
            status, _, body = node.http_post({"method": "stop", "id": 1}, host=local if node is admitted else
                                             "127.0.0.1", source=local if node is admitted else None)
            assert status == 200, (status, body)
            node.wait_for_exit(0)


def wait_for_admitted(node, address):
    def ready():
        node.check_running()
        try:
            status, _, _ = node.http_post({"method": "getrpcinfo", "id": 1}, host=address, source=address,
                                          timeout=10)
            return status == 200
        except (ConnectionError, http.client.HTTPException, OSError):
            return False
    wait_until(ready, node.timeout, "RPC on the non-loopback address")
    if not node.running():
        raise NodeError("node stopped")


if __name__ == "__main__":
    RpcBindTest().main()
