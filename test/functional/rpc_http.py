#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The RPC server's HTTP behaviour over a real node: keep-alive, methods and paths, the header and
body bounds, malformed and half-sent requests, JSON errors, batch ids and the work queue.
"""

import http.client
import json
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import basic_auth_value, http_status_of

# The request body bound on regtest once the chainstate is loaded at genesis: twice the weight one
# growth step above the flex-cap ceiling allows, plus 4096.
HTTP_TEST_BODY_LIMIT = 2 * 5_942_308 + 4096


class RpcHttpTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node, queued = self.nodes
        node.start(["-rpcservertimeout=1", "-debug=http"])
        queued.start(["-rpcthreads=1", "-rpcworkqueue=1"])
        node.wait_for_rpc()
        queued.wait_for_rpc()
        self.auth = node.auth_header()
        self.keep_alive(node)
        self.methods_and_paths(node)
        self.bounds(node)
        self.malformed(node)
        self.json_errors(node)
        self.work_queue(queued)
        for n in self.nodes:
            assert n.rpc("uptime") >= 0, "the node still answers"
            n.stop()

    def request_head(self, node, length, path="/"):
        return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{node.rpc_port}\r\nAuthorization: {self.auth}\r\n"
                f"Content-Type: application/json\r\nConnection: close\r\nContent-Length: {length}\r\n\r\n").encode()

    def keep_alive(self, node):
        self.log("keep-alive: three calls on one connection")
        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
        conn.connect()
        sock = conn.sock
        for i in range(3):
            status, headers, body = node.http_post({"method": "uptime", "id": i}, conn=conn)
            assert status == 200 and json.loads(body)["id"] == i, (status, body)
            assert headers.get("connection", "").lower() != "close", headers
            assert conn.sock is sock, "the same socket served every call"
        conn.close()

    def methods_and_paths(self, node):
        self.log("405 for GET, 404 for an unknown path")
        for auth in (None, False, ("__cookie__", "wrong")):
            fastest = None
            # The fastest of three, so that a loaded machine cannot fake a pause: a rejected
            # credential would hold every one of them for 250 ms.
            for _ in range(3):
                started = time.monotonic()
                status, _, body = node.http_post("", auth=auth, method="GET")
                assert (status, body) == (405, b"JSONRPC server handles only POST requests"), (status, body)
                took = time.monotonic() - started
                fastest = took if fastest is None else min(fastest, took)
            assert fastest < 0.25, f"no credential pause for a GET ({fastest:.3f} s)"
        status, _, _ = node.http_post({"method": "uptime", "id": 1}, path="/nonexistent")
        assert status == 404, status
        assert "incorrect password" not in node.debug_log(), "no credential work for GET"

    def bounds(self, node):
        self.log("a body at the limit is served; one byte more is 413")
        call = json.dumps({"method": "uptime", "params": [], "id": 9}).encode()
        body = call + b" " * (HTTP_TEST_BODY_LIMIT - len(call))
        assert len(body) == HTTP_TEST_BODY_LIMIT
        status, _, reply = node.http_post(body)
        assert status == 200 and json.loads(reply)["id"] == 9, (status, reply[:200])
        raw, _ = node.raw_request(self.request_head(node, HTTP_TEST_BODY_LIMIT + 1))
        assert http_status_of(raw) == 413, raw[:200]

        self.log("a 9,000-byte header is 400")
        head = (f"POST / HTTP/1.1\r\nHost: x\r\nAuthorization: {self.auth}\r\nX-Padding: {'a' * 9000}\r\n"
                "Connection: close\r\nContent-Length: 2\r\n\r\n{}").encode()
        raw, _ = node.raw_request(head)
        assert http_status_of(raw) == 400, raw[:200]

    def malformed(self, node):
        self.log("a garbage request line is 400")
        raw, _ = node.raw_request(b"\x01\x02GARBAGE LINE\r\n\r\n")
        assert http_status_of(raw) == 400, raw[:200]

        self.log("a half-sent request is closed after -rpcservertimeout=1")
        started = time.monotonic()
        raw, closed = node.raw_request(self.request_head(node, 100) + b'{"method":', timeout=30)
        elapsed = time.monotonic() - started
        assert closed, "the server closed the connection"
        assert 0.9 <= elapsed < 15, f"closed after {elapsed:.2f} s"
        assert http_status_of(raw) in (None, 400, 408), raw[:200]
        assert node.rpc("uptime") >= 0

    def json_errors(self, node):
        self.log("bad JSON is 500 -32700; the batch ids")
        status, _, body = node.http_post('{"method": "uptime", ')
        reply = json.loads(body)
        assert status == 500 and reply["error"] == {"code": -32700, "message": "Parse error"}, (status, body)
        status, _, body = node.http_post("17")
        assert status == 500 and json.loads(body)["error"]["message"] == "Top-level object parse error", body
        status, reply = node.rpc_batch([{"method": "uptime", "id": 1}, 7, {"jsonrpc": "2.0", "method": "uptime"}, 8,
                                        {"jsonrpc": "2.0", "id": 4}])
        assert status == 200 and [r["id"] for r in reply] == [1, None, None, 4], reply
        assert isinstance(reply[0]["result"], int) and reply[0]["error"] is None, reply[0]
        assert all(r["error"] for r in reply[1:]), reply
        status, reply = node.rpc_batch([])
        assert (status, reply) == (200, []), (status, reply)
        status, reply = node.rpc_batch([{"jsonrpc": "2.0", "method": "uptime"}])
        assert (status, reply) == (204, None), (status, reply)
        status, _, body = node.http_post({"jsonrpc": "2.0", "method": "nosuchmethod", "id": 3})
        assert status == 200 and json.loads(body)["error"]["code"] == -32601, (status, body)
        status, _, body = node.http_post({"method": "nosuchmethod", "id": 3})
        assert status == 404 and json.loads(body)["error"]["code"] == -32601, (status, body)

    def work_queue(self, node):
        self.log("-rpcthreads=1 -rpcworkqueue=1: wrong passwords hold the worker, the next is 503 at once")
        wrong = basic_auth_value("__cookie__", "wrong")
        head = (f"POST / HTTP/1.1\r\nHost: x\r\nAuthorization: {wrong}\r\nConnection: close\r\n"
                "Content-Length: 2\r\n\r\n{}").encode()
        results = []

        def send():
            started = time.monotonic()
            raw, _ = node.raw_request(head, timeout=30)
            results.append((http_status_of(raw), raw, time.monotonic() - started))

        before = node.debug_log().count("incorrect password attempt")
        holder = threading.Thread(target=send)
        holder.start()
        # The first request holds the only worker once its warning is written.
        node.wait_for_log_count("incorrect password attempt", before + 1)
        others = [threading.Thread(target=send) for _ in range(3)]
        for t in others:
            t.start()
        for t in [holder] + others:
            t.join(60)
        statuses = [r[0] for r in results]
        assert len(results) == 4 and 503 in statuses, statuses
        assert all(s in (401, 503) for s in statuses), statuses
        refusals = [(raw, elapsed) for status, raw, elapsed in results if status == 503]
        for raw, _ in refusals:
            assert raw.endswith(b"Work queue depth exceeded"), raw
        fastest = min(elapsed for _, elapsed in refusals)
        assert fastest < 0.25, f"503 after {fastest:.3f} s, not at once"
        node.wait_for_log("Request rejected because http work queue depth exceeded")


if __name__ == "__main__":
    RpcHttpTest().main()
