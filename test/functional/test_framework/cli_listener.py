#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A loopback JSON-RPC listener that tarnwick-cli can be pointed at: it records every request and
answers with replies the test chooses, one for all requests or one per method, or refuses requests
without the credentials it asks for."""

import http.server
import json
import threading


class CliScriptedHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        request = json.loads(body)
        self.server.requests.append((self.path, dict(self.headers), request))
        if self.server.authorization is not None and self.headers.get("Authorization") != self.server.authorization:
            # Runs before the refusal goes out, so the client sees its effect on any later attempt.
            if self.server.on_refusal:
                self.server.on_refusal()
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="jsonrpc"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        by_method = self.server.replies
        method = request.get("method") if isinstance(request, dict) else None
        reply = json.dumps(by_method[method] if method in by_method else self.server.reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class CliScriptedListener:
    """Answers a request with the reply given for its method, else with `reply`; records (path,
    headers, request) of each. With `authorization`, a request whose Authorization header differs
    is refused with 401, after `on_refusal` has run."""

    def __init__(self):
        self.server = http.server.HTTPServer(("127.0.0.1", 0), CliScriptedHandler)
        self.server.requests = []
        self.server.reply = {"result": None, "error": None, "id": 1}
        self.server.replies = {}
        self.server.authorization = None
        self.server.on_refusal = None
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, reply, by_method=None, authorization=None, on_refusal=None):
        self.server.reply = reply
        self.server.replies = dict(by_method or {})
        self.server.authorization = authorization
        self.server.on_refusal = on_refusal
        self.server.requests.clear()

    @property
    def requests(self):
        return self.server.requests

    def close(self):
        self.server.shutdown()
        self.server.server_close()
