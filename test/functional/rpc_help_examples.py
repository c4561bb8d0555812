#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Every example line of every command's help, node and wallet commands, hidden ones included, sent as
a user would send it to a regtest node with one loaded wallet: a `tarnwick-cli` line through the
client (so through its conversion table), a `curl` line as its JSON-RPC body, unchanged, to its URL's
path. An example may fail on its data (a block or transaction this node lacks, a main-network address
or key, a placeholder transaction, a wallet of another kind), never on the form of its arguments: the
client refusing a value, a wrong number of arguments (answered with the command's help), a JSON type
the command does not take, an invalid parameter (a hash or hex field of the wrong form, an unknown
named argument, a range of the wrong shape), a body that is not JSON-RPC. Nor may it meet an internal
bug; the node runs with -rpcdoccheck, so a reply unlike the documented result is one. A failure names
the helps that show the line.

The lines run side by side, but those that change what later lines meet run one at a time after the
others (see SERIAL). The node's network activity is off, so the examples that add peers (at addresses
of other hosts) open no connection; a proxy would not keep them on this machine, since addresses of
private ranges are reached directly. No example stops the node (the help of `stop` shows none); the
node must still run at the end."""

import concurrent.futures
import json
import os
import shlex
import urllib.parse

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME

NOW = REGTEST_GENESIS_TIME + 3600
WALLET = "examples"
CLIENTS = 3
# Lines of these commands run one at a time after all others, one group after the other: the chain,
# snapshot and wallet files (a wallet a line loads is unloaded after it: several loaded wallets refuse
# every call that names none); the wallet's encryption, after which it refuses many calls before
# reading their arguments; the debug log categories, all of which make the node slower.
SERIAL = (
    {"createwallet", "loadwallet", "restorewallet", "migratewallet", "unloadwallet", "dumptxoutset",
     "loadtxoutset", "invalidateblock", "reconsiderblock", "preciousblock", "pruneblockchain"},
    {"encryptwallet", "walletpassphrase", "walletpassphrasechange", "walletlock"},
    {"logging"},
)
# Codes that always speak of the form of the call.
FORM_CODES = {
    -3: "a JSON value of a type the command does not take",
    -8: "an invalid parameter",
    -32602: "an invalid combination of parameters",
    -32700: "a body that is not JSON",
    -32600: "a body that is not a JSON-RPC request",
}
# The answers with the invalid-parameter code that speak of this node's data or state instead: heights
# past its short chain, things it lacks or has already, an index it does not run, a scan under way.
DATA_TEXTS = (
    "Block height out of range",
    " after current tip ",
    "Invalid block count: should be between 0 and the block's height - 1",
    "Invalid start_height",
    "requires coinstatsindex",
    "Invalid parameter, unknown transaction",
    "Backup file does not exist",
    " already exists. If you are sure this is what you want",
    "Wallet flag is already set",
    "Scan already in progress",
)
CLIENT_ERROR = "error code: "


class HelpExamplesTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        node.extra_args = ["-rpcdoccheck", f"-mocktime={NOW}", "-keypool=3", "-networkactive=0"]
        # Relative file names in examples (backups, dumps) land in the test's directory.
        os.chdir(self.tmpdir)
        node.start_and_wait()
        node.rpc("createwallet", WALLET)
        node.generate(3)
        names = sorted(node.rpc("getrpcwhitelist")["methods"])
        assert {"getblock", "getnewaddress", "invalidateblock", "stop"} <= set(names), names
        self.helps = {name: node.rpc("help", name) for name in names}
        lines = self.example_lines()
        self.log(f"{len(lines)} distinct example lines from the helps of {len(names)} commands")

        failures = []
        free = [(line, shown) for line, shown in lines if not any(self.method(line) in group for group in SERIAL)]
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            for (line, shown), problem in zip(free, pool.map(lambda entry: self.send(entry[0]), free)):
                self.record(failures, line, shown, problem)
        for group in SERIAL:
            for line, shown in lines:
                if self.method(line) in group:
                    self.record(failures, line, shown, self.send(line))
                    self.unload_other_wallets()
        node.check_running()
        assert node.rpc("getnetworkinfo")["networkactive"] is False
        assert "connect() to " not in node.debug_log(), "an example opened a connection"
        assert not failures, f"{len(failures)} examples fail on their form:\n" + "\n".join(failures)
        node.stop()

    def example_lines(self):
        """[(line, [names of the helps that show it])], each distinct line once."""
        shown = {}
        for name, text in self.helps.items():
            for line in text.splitlines():
                if line.startswith("> "):
                    shown.setdefault(line[2:].rstrip(), []).append(name)
        for line in shown:
            assert line.startswith(("tarnwick-cli ", "curl ")), line
            # A line that stops the node would end the run: it would need a node of its own.
            assert self.method(line) != "stop", line
        return list(shown.items())

    @staticmethod
    def method(line):
        """The command a line calls, or None when that cannot be read from it."""
        try:
            words = shlex.split(line)
            if words[0] == "curl":
                return json.loads(words[words.index("--data-binary") + 1])["method"]
            return next(word for word in words[1:] if not word.startswith("-"))
        except (ValueError, KeyError, TypeError, StopIteration):
            return None

    @staticmethod
    def record(failures, line, shown, problem):
        if problem:
            failures.append(f"help {', help '.join(shown)}: {line}\n    {problem}")

    def send(self, line):
        """What is wrong with the form of an example line, or None."""
        try:
            words = shlex.split(line)
        except ValueError as e:
            return f"not a shell command line: {e}"
        if words[0] == "curl":
            body = words[words.index("--data-binary") + 1]
            _, _, data = self.node.http_post(body, path=urllib.parse.urlsplit(words[-1]).path)
            error = json.loads(data).get("error")
            return error and self.judge(self.method(line), error["code"], error["message"])
        _, err, status = self.node.cli(*words[1:])
        if status == 0:
            return None
        if not err.startswith(CLIENT_ERROR):
            return f"refused by the client: {err.strip()}"
        head, _, message = err.partition("\nerror message:\n")
        return self.judge(self.method(line), int(head[len(CLIENT_ERROR):]), message)

    def judge(self, method, code, message):
        message = message.rstrip("\n")
        # A call with too few or too many arguments is answered with the command's help.
        if method in self.helps and message == self.helps[method].rstrip("\n"):
            return "the wrong number of arguments: answered with the command's help"
        if "Internal bug detected" in message:
            return f"{code} {message}"
        if code == -8 and any(text in message for text in DATA_TEXTS):
            return None
        if code in FORM_CODES:
            return f"{FORM_CODES[code]}: {code} {message}"
        return None

    def unload_other_wallets(self):
        for name in self.node.rpc("listwallets"):
            if name != WALLET:
                self.node.rpc("unloadwallet", name)


if __name__ == "__main__":
    HelpExamplesTest().main()
