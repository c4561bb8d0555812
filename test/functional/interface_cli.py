#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""tarnwick-cli: screens, configuration, results and errors, exit statuses and standard input,
against a real node and against a scripted listener that records each request."""

import base64
import json
import os
import pty
import select
import subprocess
import termios
import time

from test_framework.cli_listener import CliScriptedListener
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until


def expect(got, status, stdout=None, stderr=None, what=""):
    out, err, code = got
    assert code == status, f"{what}: status {code}, expected {status} (stdout {out!r}, stderr {err!r})"
    if stdout is not None:
        assert out == stdout, f"{what}: stdout {out!r}, expected {stdout!r}"
    if stderr is not None:
        assert err == stderr, f"{what}: stderr {err!r}, expected {stderr!r}"


class CliTest(TarnwickTestFramework):
    def run_test(self):
        node = self.nodes[0]
        self.screens(node)
        self.configuration(node)
        self.rpcwait_before_start(node)
        self.real_node(node)
        listener = CliScriptedListener()
        try:
            self.scripted(node, listener)
            self.rpcwait_refused_cookie(node, listener)
            self.standard_input(node, listener)
            self.terminal(node, listener)
        finally:
            listener.close()

    def listener_cli(self, node, listener, *args, stdin=None, extra=()):
        return node.cli("-regtest", f"-datadir={node.datadir}", f"-rpcport={listener.port}",
                        "-rpcuser=u", "-rpcpassword=p", *extra, *args, stdin=stdin, base=False)

    def screens(self, node):
        self.log("help, version and option errors")
        out, err, code = node.cli(base=False)
        assert code == 1 and err == "Error: too few parameters\n", (code, err)
        assert out.startswith("Tarnwick RPC client version v29.6.1\n\nThe tarnwick-cli utility provides")
        help_out, help_err, help_code = node.cli("-help", base=False)
        assert (help_out, help_err, help_code) == (out, "", 0)
        for name in ("Options:", "Chain selection options:", "CLI Commands:"):
            assert f"\n{name}\n" in out, name
        options = out.split("\nOptions:\n")[1].split("\nChain selection options:\n")[0]
        names = [line.split("=")[0].strip() for line in options.splitlines() if line.startswith("  -")]
        assert names == sorted(names) and names[0] == "-color" and names[-1] == "-version", names
        commands = out.split("\nCLI Commands:\n")[1]
        assert [line.strip() for line in commands.splitlines() if line.startswith("  -")] == \
            ["-addrinfo", "-generate", "-getinfo", "-netinfo"]
        generate_help = " ".join(commands.split("  -generate\n")[1].split("\n  -getinfo")[0].split())
        assert generate_help == (
            "Generate blocks, equivalent to RPC getnewaddress followed by RPC generatetoaddress. Optional positional "
            "integer arguments are number of blocks to generate (default: 1) and maximum iterations to try (default: "
            "1000000), equivalent to RPC generatetoaddress nblocks and maxtries arguments. Example: tarnwick-cli "
            "-generate 4 1000"), generate_help
        assert "(default: 53332, testnet: 35332, testnet4: 45332, signet: 26332, regtest: 25443)" in " ".join(out.split())

        out, err, code = node.cli("-version", "uptime", base=False)
        assert code == 0 and err == "" and out.startswith("Tarnwick RPC client version v29.6.1\n"), (code, err, out)
        assert max(len(line) for line in out.splitlines()) <= 79 and len(out.splitlines()) > 2

        expect(node.cli("-help-debug", base=False), 1, "",
               "Error parsing command line arguments: Invalid parameter -help-debug\n", "-help-debug")
        for name in ("datadir", "color", "rpcwaittimeout"):
            expect(node.cli(f"-no{name}", "uptime", base=False), 1, "",
                   f"Error parsing command line arguments: Negating of -{name} is meaningless and therefore forbidden\n",
                   f"-no{name}")

    def configuration(self, node):
        self.log("data directory, configuration file and chain selection")
        missing = os.path.join(self.tmpdir, "missing")
        expect(node.cli(f"-datadir={missing}", "uptime", base=False), 1, "",
               f"Error: Specified data directory \"{missing}\" does not exist.\n")
        expect(node.cli("-chain=foo", "uptime", base=False), 1, "",
               "Error reading configuration file: Unknown chain foo.\n")
        expect(node.cli("-regtest", "-testnet", "uptime", base=False), 1, "",
               "Error reading configuration file: Invalid combination of -regtest, -signet, -testnet, -testnet4 "
               "and -chain. Can use at most one.\n")

        node.start_and_wait()
        confdir = os.path.join(self.tmpdir, "cliconf")
        os.makedirs(confdir, exist_ok=True)
        with open(os.path.join(confdir, "tarnwick.conf"), "w", encoding="utf-8") as f:
            # The default section's port is for main only; regtest takes its own section's.
            f.write(f"rpcport=1\n[regtest]\nrpcport={node.rpc_port}\n")
        with open(node.cookie_path, encoding="utf-8") as f:
            user, password = f.read().strip().split(":", 1)
        out, err, code = node.cli(f"-datadir={confdir}", "-regtest", f"-rpcuser={user}", f"-rpcpassword={password}",
                                  "uptime", base=False)
        assert code == 0 and int(out) >= 0, (code, out, err)
        node.stop()

        listener = CliScriptedListener()
        try:
            with open(os.path.join(confdir, "tarnwick.conf"), "w", encoding="utf-8") as f:
                f.write(f"rpcport={listener.port}\nrpcuser=u\nrpcpassword=p\n")
            listener.answer({"result": 7, "error": None, "id": 1})
            expect(node.cli(f"-datadir={confdir}", "getblockcount", base=False), 0, "7\n", "", "main takes rpcport")
            assert len(listener.requests) == 1
        finally:
            listener.close()

    def rpcwait_before_start(self, node):
        self.log("-rpcwait started before the node returns once it serves")
        waiting = subprocess.Popen(node.cli_args() + ["-rpcwait", "-rpcwaittimeout=60", "uptime"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.3)
        assert waiting.poll() is None, "still waiting for the node"
        node.start()
        out, err = waiting.communicate(timeout=60)
        assert waiting.returncode == 0 and int(out) >= 0, (waiting.returncode, out, err)
        node.wait_for_rpc()

    def real_node(self, node):
        self.log("results and errors of a real node")
        out, err, code = node.cli("uptime")
        assert code == 0 and err == "" and out.strip().isdigit(), (code, out, err)
        out, err, code = node.cli("help")
        assert code == 0 and not out.startswith('"') and "uptime" in out and "\\n" not in out, out
        out, err, code = node.cli("getrpcinfo")
        assert code == 0
        info = json.loads(out)
        assert out == json.dumps(info, indent=2) + "\n", out
        expect(node.cli("nosuchmethod"), 89, "",
               "error code: -32601\nerror message:\nMethod not found\n", "unknown method")
        out, err, code = node.cli("-rpcwait", "stop")
        assert code == 0, (code, out, err)
        node.wait_for_exit(0)

    def scripted(self, node, listener):
        self.log("replies of a scripted listener")
        listener.answer({"result": None, "error": None, "id": 1})
        expect(self.listener_cli(node, listener, "getblockcount"), 0, "", "", "null result")
        path, headers, request = listener.requests[0]
        assert path == "/" and request == {"method": "getblockcount", "params": [], "id": 1, "jsonrpc": "2.0"}, request
        assert headers["Authorization"] == "Basic " + base64.b64encode(b"u:p").decode()

        listener.answer({"result": "00ff", "error": None, "id": 1})
        expect(self.listener_cli(node, listener, "getbestblockhash"), 0, "00ff\n", "", "string result")

        listener.answer({"result": None, "error": None, "id": 1})
        self.listener_cli(node, listener, "getblockhash", "-5")
        assert listener.requests[0][2]["params"] == [-5], listener.requests
        self.listener_cli(node, listener, "echo", "-5")
        assert listener.requests[-1][2]["params"] == ["-5"], listener.requests

        hint = (" Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command (run "
                "\"tarnwick-cli -h\" for help or \"tarnwick-cli listwallets\" to see which wallets are currently loaded).")
        cases = [
            ({"code": -19, "message": "Wallet file not specified."}, 19,
             "error code: -19\nerror message:\nWallet file not specified." + hint + "\n"),
            ({"code": 0, "message": "zero"}, 1, "error code: 0\nerror message:\nzero\n"),
            ({"code": -256, "message": "wraps"}, 1, "error code: -256\nerror message:\nwraps\n"),
            ({"code": -32601, "message": "Method not found"}, 89,
             "error code: -32601\nerror message:\nMethod not found\n"),
            ("broken", 1, "error: \"broken\"\n"),
            ([1, 2], 1, "error: [1,2]\n"),
            ({"message": "no code"}, 1, "error message:\nno code\n"),
            ({"code": "x", "message": "text code"}, 1, "error code: x\nerror message:\ntext code\n"),
        ]
        for error, status, text in cases:
            listener.answer({"result": None, "error": error, "id": 1})
            expect(self.listener_cli(node, listener, "getblockcount"), status, "", text, f"error {error!r}")

        listener.answer({"result": 1, "error": None, "id": 1})
        for option, path in (("-rpcwallet=w", "/wallet/w"), ("-norpcwallet", "/"), ("-rpcwallet=", "/wallet/")):
            listener.requests.clear()
            self.listener_cli(node, listener, "getbalance", extra=(option,))
            assert listener.requests[0][0] == path, (option, listener.requests[0][0])

        listener.answer({"result": [{"network": "ipv4"}, {"network": "i2p"}], "error": None, "id": 1})
        expect(self.listener_cli(node, listener, extra=("-addrinfo",)), 0,
               json.dumps({"addresses_known": {"ipv4": 1, "ipv6": 0, "onion": 0, "i2p": 1, "cjdns": 0, "total": 2}},
                          indent=2) + "\n", "", "-addrinfo")
        assert listener.requests[0][2] == {"method": "getnodeaddresses", "params": [0], "id": 1, "jsonrpc": "2.0"}
        expect(self.listener_cli(node, listener, "1", extra=("-addrinfo",)), 1, "",
               "error: -addrinfo takes no arguments\n", "-addrinfo with an argument")

        self.generate_scripted(node, listener)
        listener.answer({"result": 1, "error": None, "id": 1})
        expect(self.listener_cli(node, listener), 1, "", "error: too few parameters (need at least command)\n")
        assert listener.requests == [], "no request without a command"

    def rpcwait_refused_cookie(self, node, listener):
        self.log("-rpcwait: a refused cookie is tried again until the server's own is written")
        datadir = os.path.join(self.tmpdir, "cookiewait")
        os.makedirs(os.path.join(datadir, "regtest"), exist_ok=True)
        cookie_path = os.path.join(datadir, "regtest", ".cookie")
        fresh, stale = "__cookie__:" + "ab" * 32, "__cookie__:" + "cd" * 32

        def basic(text):
            return "Basic " + base64.b64encode(text.encode()).decode()

        def write_cookie(text):
            with open(cookie_path, "w", encoding="utf-8") as f:
                f.write(text)

        def run(*options, cookie=None, server_writes=True):
            if os.path.exists(cookie_path):
                os.remove(cookie_path)
            if cookie is not None:
                write_cookie(cookie)
            listener.answer({"result": 7, "error": None, "id": 1}, authorization=basic(fresh),
                            on_refusal=(lambda: write_cookie(fresh)) if server_writes else None)
            got = node.cli("-regtest", f"-datadir={datadir}", f"-rpcport={listener.port}", *options, "getblockcount",
                           base=False)
            return got, [headers["Authorization"].strip() for _, headers, _ in listener.requests]

        for cookie, first in ((None, "Basic"), (stale, basic(stale))):
            got, seen = run("-rpcwait", cookie=cookie)
            expect(got, 0, "7\n", "", f"-rpcwait, cookie {cookie}")
            assert seen == [first, basic(fresh)], seen

        got, seen = run("-rpcwait", "-rpcuser=u", "-rpcpassword=p")
        expect(got, 1, "", "error: Authorization failed: Incorrect rpcuser or rpcpassword\n", "-rpcpassword")
        assert seen == [basic("u:p")], seen

        # Refused at once and again at the deadline a second later.
        got, seen = run("-rpcwait", "-rpcwaittimeout=1", cookie=stale, server_writes=False)
        expect(got, 1, "", "error: Authorization failed: Incorrect rpcuser or rpcpassword\n", "deadline")
        assert seen == [basic(stale)] * 2, seen
        got, seen = run("-rpcwait", "-rpcwaittimeout=1", server_writes=False)
        out, err, code = got
        assert code == 1 and err.startswith(
            "error: Could not locate RPC credentials. No authentication cookie could be found, and RPC password is not "
            "set.  See -rpcpassword and -stdinrpcpass.  Configuration file: ("), (code, out, err)
        assert seen == ["Basic"] * 2, seen

    def generate_scripted(self, node, listener):
        self.log("-generate: getnewaddress first, then the checks, then generatetoaddress")
        address = "gtwkrt1qaddressofthewallet"
        blocks = ["11" * 32, "22" * 32]
        ok = {"address": {"result": address, "error": None, "id": 1},
              "blocks": {"result": blocks, "error": None, "id": 1}}

        def run(*args, wallet=(), getnewaddress=ok["address"], generatetoaddress=ok["blocks"]):
            listener.answer({"result": None, "error": {"code": -32601, "message": "Method not found"}, "id": 1},
                            {"getnewaddress": getnewaddress, "generatetoaddress": generatetoaddress})
            got = self.listener_cli(node, listener, *args, extra=(*wallet, "-generate"))
            return got, [(path, request["method"], request["params"]) for path, _, request in listener.requests]

        too_many = "error: too many arguments (maximum 2 for nblocks and maxtries)\n"
        zero = ("error: the first argument (number of blocks to generate, default: 1) must be an integer value "
                "greater than zero\n")
        printed = json.dumps({"address": address, "blocks": blocks}, indent=2) + "\n"
        cases = [
            # (arguments, status, stdout, stderr, generatetoaddress params or None when it is not sent)
            ((), 0, printed, "", [1, address]),
            (("4", "1000"), 0, printed, "", [4, address, 1000]),
            (("100", "x"), 1, "", "error: Error parsing JSON: x\n", None),
            (("0",), 1, "", zero, None),
            # Not the exact text "0": past the check, and refused by the conversion as no JSON number.
            (("00",), 1, "", "error: Error parsing JSON: 00\n", None),
            (("1e2",), 0, printed, "", [100, address]),
            (("1", "2", "3"), 1, "", too_many, None),
            (("0", "2", "3"), 1, "", too_many, None),
        ]
        for args, status, stdout, stderr, params in cases:
            got, seen = run(*args)
            expect(got, status, stdout, stderr, f"-generate {args}")
            # The address is asked for before any argument is judged.
            assert seen[0] == ("/", "getnewaddress", []), (args, seen)
            assert seen[1:] == ([] if params is None else [("/", "generatetoaddress", params)]), (args, seen)

        self.log("-generate: both calls on the -rpcwallet path; the errors of either call")
        got, seen = run("2", wallet=("-rpcwallet=w",))
        expect(got, 0, printed, "", "-rpcwallet")
        assert seen == [("/wallet/w", "getnewaddress", []), ("/wallet/w", "generatetoaddress", [2, address])], seen
        no_wallet = {"code": -18, "message": "No wallet is loaded."}
        got, seen = run("5", getnewaddress={"result": None, "error": no_wallet, "id": 1})
        expect(got, 18, "", "error code: -18\nerror message:\nNo wallet is loaded.\n", "getnewaddress error")
        assert seen == [("/", "getnewaddress", [])], seen
        # A failed generatetoaddress is reported as the error it is, never as "blocks": null.
        got, seen = run(generatetoaddress={"result": None, "error": {"code": -5, "message": "bad address"}, "id": 1})
        expect(got, 5, "", "error code: -5\nerror message:\nbad address\n", "generatetoaddress error")
        assert [method for _, method, _ in seen] == ["getnewaddress", "generatetoaddress"], seen
        got, seen = run(getnewaddress={"result": 7, "error": None, "id": 1})
        assert got[2] == 1 and got[0] == "" and got[1].startswith("error: "), got
        assert len(seen) == 1, seen

        expect(self.listener_cli(node, listener, extra=("-generate", "-getinfo")), 1, "",
               "error: Only one of -generate, -getinfo may be specified.\n", "two commands")
        expect(self.listener_cli(node, listener, extra=("-nogenerate", "-addrinfo")), 1, "",
               "error: Only one of -addrinfo, -generate may be specified.\n", "a negation counts")

    def standard_input(self, node, listener):
        self.log("standard input")
        listener.answer({"result": None, "error": None, "id": 1})
        expect(self.listener_cli(node, listener, "echo", "a", stdin="b\n\nc", extra=("-stdin",)), 0, "", "")
        assert listener.requests[0][2]["params"] == ["a", "b", "", "c"], listener.requests[0][2]

        def with_password(stdin, *args, extra=()):
            listener.requests.clear()
            return node.cli("-regtest", f"-datadir={node.datadir}", f"-rpcport={listener.port}", "-rpcuser=u",
                            "-rpcpassword=wrong", "-stdinrpcpass", *extra, *args, stdin=stdin, base=False)

        expect(with_password("secret\n", "getblockcount"), 0, "", "", "-stdinrpcpass")
        assert listener.requests[0][1]["Authorization"] == "Basic " + base64.b64encode(b"u:secret").decode()
        expect(with_password("", "getblockcount"), 1, "",
               "error: -stdinrpcpass specified but failed to read from standard input\n")
        assert listener.requests == []

        expect(with_password("pw\nx\n", "echo", extra=("-stdin",)), 0, "", "")
        assert listener.requests[0][1]["Authorization"] == "Basic " + base64.b64encode(b"u:pw").decode()
        assert listener.requests[0][2]["params"] == ["x"]

        expect(with_password("pw\nphrase\n", "walletpassphrase", "60", extra=("-stdinwalletpassphrase",)), 0, "", "")
        assert listener.requests[0][1]["Authorization"] == "Basic " + base64.b64encode(b"u:pw").decode()
        assert listener.requests[0][2]["params"] == ["phrase", 60], listener.requests[0][2]

        listener.requests.clear()
        expect(self.listener_cli(node, listener, "getinfo", stdin="x\n", extra=("-stdinwalletpassphrase",)), 1, "",
               "error: -stdinwalletpassphrase is only applicable for walletpassphrase(change)\n")
        expect(self.listener_cli(node, listener, "walletpassphrase", "60", stdin="",
                                 extra=("-stdinwalletpassphrase",)), 1, "",
               "error: -stdinwalletpassphrase specified but failed to read from standard input\n")
        assert listener.requests == []

        # Against the real node: the right and a wrong password.
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            user, password = f.read().strip().split(":", 1)
        out, err, code = node.cli(f"-rpcuser={user}", "-stdinrpcpass", "uptime", stdin=password + "\n")
        assert code == 0 and out.strip().isdigit() and err == "", (code, out, err)
        out, err, code = node.cli(f"-rpcuser={user}", "-stdinrpcpass", "uptime", stdin="wrong\n")
        assert code == 1 and err.startswith("error: Authorization failed: Incorrect rpcuser or rpcpassword"), (code, err)
        node.stop()

    def terminal(self, node, listener):
        self.log("prompt and echo on a terminal")
        listener.answer({"result": None, "error": None, "id": 1})
        for password, status in (("p", 0), ("bad", 0)):
            controller, terminal = pty.openpty()
            errors_r, errors_w = os.pipe()
            proc = subprocess.Popen(
                [node.cli_binary, "-regtest", f"-datadir={node.datadir}", f"-rpcport={listener.port}", "-rpcuser=u",
                 "-stdinrpcpass", "getblockcount"],
                stdin=terminal, stdout=terminal, stderr=errors_w)
            os.close(errors_w)
            prompt = b""
            deadline = time.monotonic() + 30
            while not prompt.endswith(b"RPC password> ") and time.monotonic() < deadline:
                ready, _, _ = select.select([errors_r], [], [], 1)
                if ready:
                    prompt += os.read(errors_r, 100)
            assert prompt == b"RPC password> ", prompt
            wait_until(lambda: not (termios.tcgetattr(terminal)[3] & termios.ECHO), what="echo off")
            os.write(controller, password.encode() + b"\n")
            assert proc.wait(timeout=30) == status
            seen = b""
            while select.select([controller], [], [], 0.2)[0]:
                try:
                    chunk = os.read(controller, 1000)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            assert password.encode() not in seen, seen
            assert termios.tcgetattr(terminal)[3] & termios.ECHO, "echo restored"
            os.close(errors_r)
            os.close(controller)
            os.close(terminal)
        # A failed read restores echo too.
        controller, terminal = pty.openpty()
        proc = subprocess.Popen([node.cli_binary, "-regtest", f"-datadir={node.datadir}", f"-rpcport={listener.port}",
                                 "-stdinrpcpass", "getblockcount"],
                                stdin=terminal, stdout=terminal, stderr=subprocess.PIPE)
        wait_until(lambda: not (termios.tcgetattr(terminal)[3] & termios.ECHO), what="echo off")
        os.write(controller, b"\x04")  # end of file
        _, err = proc.communicate(timeout=30)
        assert proc.returncode == 1 and b"failed to read from standard input" in err, err
        assert termios.tcgetattr(terminal)[3] & termios.ECHO, "echo restored after failure"
        os.close(controller)
        os.close(terminal)


if __name__ == "__main__":
    CliTest().main()
