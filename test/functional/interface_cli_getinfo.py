#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""tarnwick-cli -getinfo: the dashboard of a real node with a mined chain and a connected peer,
with and without a proxy, its colour setting, and its errors (an argument, a failing call, a bad
-color), checked against the node's own getblockchaininfo and getnetworkinfo."""

import http.client
import http.server
import json
import socket
import threading

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until


def raw_result(node, method, path="/"):
    """The result of a call (on a wallet's path, when given) with every number kept as the text the
    node wrote."""
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=node.timeout)
    try:
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": [], "id": 1})
        conn.request("POST", path, body=body, headers={"Authorization": node.auth_header()})
        data = conn.getresponse().read()
    finally:
        conn.close()
    return json.loads(data, parse_float=str, parse_int=str)["result"]


def text_of(value):
    """A value as the dashboard shows it: strings unquoted, numbers as written, null empty."""
    return "" if value is None else str(value)


def expected_dashboard(chain, net):
    progress = float(chain["verificationprogress"])
    bar = ""
    if progress < 0.99:
        if 0 <= progress <= 1:
            bar += "\u2592" * sum(1 for _ in iter_below(progress / 0.05))
            bar += "\u2591" * sum(1 for _ in iter_below((1 - progress) / 0.05))
        bar += " "
    proxies = {}
    for network in net["networks"]:
        if network["proxy"]:
            proxies.setdefault(network["proxy"], []).append(network["name"])
    proxy_text = ", ".join(f"{p} ({', '.join(names)})" for p, names in proxies.items()) or "n/a"
    warnings = net["warnings"]
    warnings_text = "\n".join(warnings) if isinstance(warnings, list) else warnings
    return (f"Chain: {chain['chain']}\nBlocks: {chain['blocks']}\nHeaders: {chain['headers']}\n"
            f"Verification progress: {bar}{progress * 100:.4f}%\nDifficulty: {chain['difficulty']}\n\n"
            f"Network: in {net['connections_in']}, out {net['connections_out']}, total {net['connections']}\n"
            f"Version: {net['version']}\nTime offset (s): {net['timeoffset']}\nProxies: {proxy_text}\n"
            f"Min tx relay fee rate (COIN/kvB): {net['relayfee']}\n\nWarnings: {warnings_text or '(none)'}\n")


def iter_below(limit):
    i = 0
    while i < limit:
        yield i
        i += 1


class CliGetinfoTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node, peer = self.nodes
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}"])
        peer.start_and_wait([f"-connect=127.0.0.1:{node.p2p_port}"])
        node.generate(12)
        wait_until(lambda: node.rpc("getconnectioncount") == 1, node.timeout, "the peer connected")

        self.dashboard(node, proxied=False)
        self.colour(node)
        self.errors(node)
        node.stop()
        node.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}", "-proxy=127.0.0.1:9"])
        wait_until(lambda: node.rpc("getconnectioncount") == 1, node.timeout, "the peer connected again")
        self.dashboard(node, proxied=True)

    def dashboard(self, node, proxied):
        self.log(f"the dashboard of a node {'with' if proxied else 'without'} a proxy")
        out, err, status = node.cli("-getinfo")
        assert status == 0 and err == "", (status, out, err)
        chain = raw_result(node, "getblockchaininfo")
        net = raw_result(node, "getnetworkinfo")
        assert out == expected_dashboard(chain, net), (out, chain, net)
        assert out.startswith("Chain: regtest\nBlocks: 12\nHeaders: 12\n"), out
        assert "Network: in 1, out 0, total 1\nVersion: 290601\n" in out, out
        assert out.endswith("\n\nWarnings: (none)\n"), out
        for absent in ("Wallet", "Keypool", "Balance"):
            assert absent not in out, (absent, out)
        if proxied:
            assert "Proxies: 127.0.0.1:9 (" in out and "ipv4" in out.split("Proxies: ")[1].split("\n")[0], out
        else:
            assert "\nProxies: n/a\n" in out, out

    def colour(self, node):
        self.log("colour: always, never and through a pipe")
        out, _, status = node.cli("-color=always", "-getinfo")
        assert status == 0 and out.startswith("\x1b[34mChain: regtest\x1b[0m\n"), out
        assert "\x1b[33mWarnings:\x1b[0m (none)\n" in out, out
        for args in (["-color=never"], ["-color=auto"], []):
            out, _, status = node.cli(*args, "-getinfo")
            assert status == 0 and "\x1b" not in out and out.startswith("Chain: regtest\n"), (args, out)
        out, err, status = node.cli("-color=sometimes", "-getinfo")
        assert (out, err, status) == (
            "", "error: Invalid value for -color option. Valid values: always, auto, never.\n", 1), (out, err, status)

    def errors(self, node):
        self.log("an argument is refused before anything is sent; a failing call is the reply's error")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        try:
            out, err, status = node.cli("-regtest", f"-datadir={node.datadir}", f"-rpcport={port}", "-rpcuser=u",
                                        "-rpcpassword=p", "-getinfo", "extra", base=False)
            assert (out, err, status) == ("", "error: -getinfo takes no arguments\n", 1), (out, err, status)
            try:
                listener.accept()
                raise AssertionError("the client connected")
            except BlockingIOError:
                pass
        finally:
            listener.close()

        # Only the first two calls' failures are reported, getnetworkinfo's first; their code is the status.
        failure = {"code": -32601, "message": "Method not found"}
        for batch, expected in (
                ([{"result": None, "error": failure, "id": 0}, {"result": None, "error": {"code": -5, "message": "b"}, "id": 1}],
                 ("error code: -32601\nerror message:\nMethod not found\n", 89)),
                ([{"result": {}, "error": None, "id": 0}, {"result": None, "error": {"code": -5, "message": "b"}, "id": 1}],
                 ("error code: -5\nerror message:\nb\n", 5)),
                ({"result": None, "error": None, "id": 1}, ("error: Batch must be an array\n", 1))):
            server = http.server.HTTPServer(("127.0.0.1", 0), GetinfoBatchHandler)
            server.reply = json.dumps(batch).encode()
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            try:
                out, err, status = node.cli("-regtest", f"-datadir={node.datadir}",
                                            f"-rpcport={server.server_address[1]}", "-rpcuser=u", "-rpcpassword=p",
                                            "-getinfo", base=False)
            finally:
                server.shutdown()
                server.server_close()
            assert (out, err, status) == ("", *expected), (batch, out, err, status)

        out, err, status = node.cli("-getinfo", "-addrinfo")
        assert (out, err, status) == ("", "error: Only one of -addrinfo, -getinfo may be specified.\n", 1), \
            (out, err, status)


class GetinfoBatchHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request with the server's fixed reply."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.server.reply)))
        self.end_headers()
        self.wfile.write(self.server.reply)

    def log_message(self, *args):
        pass

if __name__ == "__main__":
    CliGetinfoTest().main()
