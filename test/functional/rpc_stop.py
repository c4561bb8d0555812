#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The `stop` command over a real node: its reply and headers, a long wait that does not hold the
exit, and requests that arrive while the node shuts down.
"""

import http.client
import json
import os
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import NodeError

# Generous for sanitizer builds; a node that hangs in shutdown takes far longer.
STOP_TEST_EXIT_BOUND = 60.0


class RpcStopTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        for node in self.nodes:
            node.start()
        for node in self.nodes:
            node.wait_for_rpc()
        self.stop_on_keep_alive(self.nodes[0])
        self.stop_with_long_wait(self.nodes[1])

    def stop_on_keep_alive(self, node):
        self.log('stop on a keep-alive connection: "Tarnwick stopping" with "Connection: close"')
        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
        status, _, _ = node.http_post({"method": "uptime", "id": 1}, conn=conn)
        assert status == 200
        status, headers, body = node.http_post({"method": "stop", "id": 2}, conn=conn)
        conn.close()
        assert status == 200 and json.loads(body)["result"] == "Tarnwick stopping", (status, body)
        assert headers.get("connection", "").lower() == "close", headers
        node.wait_for_exit(0)
        assert not os.path.exists(node.cookie_path), "cookie removed"

    def stop_with_long_wait(self, node):
        self.log("stop with a wait of 600000 ms: the node still exits within seconds")
        auth = node.auth_header()
        outcome = []

        def call_stop():
            try:
                outcome.append(node.http_post({"method": "stop", "params": [600000], "id": 1}, auth=auth,
                                              timeout=STOP_TEST_EXIT_BOUND))
            except (OSError, http.client.HTTPException) as e:
                outcome.append(e)

        started = time.monotonic()
        caller = threading.Thread(target=call_stop)
        caller.start()

        self.log("requests during the shutdown get 503 or a refused connection, never a hang")
        answers = []
        while node.process.poll() is None and time.monotonic() - started < STOP_TEST_EXIT_BOUND:
            begun = time.monotonic()
            try:
                status, _, _ = node.http_post({"method": "uptime", "id": 1}, auth=auth, timeout=10)
                answers.append(status)
            except (ConnectionError, http.client.RemoteDisconnected):
                # Refused, reset or closed as the listener goes away; a time-out is not among these.
                answers.append("refused")
            except OSError as e:
                raise NodeError(f"a request during shutdown failed with {e!r}") from e
            assert time.monotonic() - begun < 10, "a request during shutdown hung"
        node.wait_for_exit(0)
        elapsed = time.monotonic() - started
        assert elapsed < STOP_TEST_EXIT_BOUND, f"exited after {elapsed:.1f} s"
        caller.join(STOP_TEST_EXIT_BOUND)
        assert not caller.is_alive(), "the stop caller got an answer or a closed connection"
        # Once stop has been taken up, nothing is served normally any more: 200 only for calls that
        # raced ahead of it.
        assert all(a in (200, 503, "refused") for a in answers), answers
        if 503 in answers:
            first = answers.index(503)
            assert all(a in (503, "refused") for a in answers[first:]), answers
        assert not os.path.exists(node.cookie_path), "cookie removed"
        log = node.debug_log()
        assert "Shutdown: done" in log

        self.log("after exit the port is closed")
        try:
            node.http_post({"method": "uptime", "id": 1}, auth=auth, timeout=5)
            raise NodeError("a stopped node answered")
        except (ConnectionRefusedError, ConnectionResetError):
            pass


if __name__ == "__main__":
    RpcStopTest().main()
