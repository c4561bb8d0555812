#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What RPC callers can make the node's standard error hold: a wallet created through tarnwick-cli
with a name of terminal escapes and a line feed, listed for loading at start-up, is named by the
start-up warning when it was moved away, by the start-up error when its file cannot be read, and by
the fatal error when it cannot store a block on a full disk; each time on one line of standard error,
escaped as the debug log escapes it, with no raw control byte; the log on standard output holds it
escaped too. Under a service manager standard error and output are a log: every line of them is one
the node began."""

import http.client
import os
import re

from test_framework.framework import TarnwickTestFramework
from test_framework.full_disk import ignore_file_size_signal, limit_file_size
from test_framework.test_node import NodeError, RPCError
from test_framework.wallet_cli import expect_result, wallet_cli

NAME = "x\x1b[2J\x1b[31m\nERROR: FORGED LINE"
# The name as the log writes it.
ESCAPED = "x\\x1b[2J\\x1b[31m\\x0aERROR: FORGED LINE"
# How each line the node writes to standard error begins.
NODE_PREFIXES = ("Warning: ", "Error: ", "Information: ")
# A line of the log: its time first.
NODE_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ")
FATAL = "Error: A fatal internal error occurred, see debug.log for details: "
# More blocks than a wallet file that cannot grow has room for the records of.
MAX_BLOCKS = 200


class StderrSafetyTest(TarnwickTestFramework):
    num_nodes = 2
    # A small key pool keeps the creations quick and the wallet file small.
    extra_args = [[], ["-keypool=50"]]

    def run_test(self):
        node = self.nodes[0]
        self.walletdir = os.path.join(node.netdir, "wallets")
        self.moved_away(node)
        self.unreadable(node)
        self.full_disk(self.nodes[1])

    def stderr_bytes(self, node):
        with open(node.stderr_path, "rb") as f:
            return f.read()

    def assert_only_node_lines(self, err):
        """No raw escape byte, and every line of standard error begun by the node."""
        assert b"\x1b" not in err, err
        text = err.decode("utf-8")
        lines = text.split("\n")
        assert lines[-1] == "", f"standard error ends inside a line: {text!r}"
        for line in lines[:-1]:
            assert line.startswith(NODE_PREFIXES), f"a line of standard error the node did not begin: {line!r}"
        return text

    def moved_away(self, node):
        self.log("a wallet named with escapes and a line feed, listed for start-up, then moved away")
        node.start_and_wait()
        created = expect_result(wallet_cli(node, None, "createwallet",
                                           named={"wallet_name": NAME, "load_on_startup": True}))
        assert created == {"name": NAME}, created
        expect_result(wallet_cli(node, None, "stop"))
        node.wait_for_exit()
        os.rename(os.path.join(self.walletdir, NAME), os.path.join(self.tmpdir, "moved"))
        offset = node.debug_log_size()
        # The log on standard output too, which a service manager keeps as well.
        node.start_and_wait(["-printtoconsole=1"])
        text = self.assert_only_node_lines(self.stderr_bytes(node))
        warning = (f"Skipping -wallet path that doesn't exist. Failed to load database path "
                   f"'{os.path.join(self.walletdir, ESCAPED)}'. Path does not exist.")
        assert f"Warning: {warning}\n" in text, text
        assert "\nERROR: FORGED LINE" not in text and not text.startswith("ERROR"), text
        # Standard error shows it as the log does.
        assert f"[warning] {warning}\n" in node.debug_log(offset), node.debug_log(offset)[-2000:]
        node.stop()
        with open(node.stdout_path, "rb") as f:
            console = f.read()
        assert b"\x1b" not in console, console[-2000:]
        lines = console.decode("utf-8").split("\n")
        assert lines[-1] == "" and all(NODE_LINE.match(line) for line in lines[:-1]), console[-2000:]
        assert f"[warning] {warning}\n" in console.decode("utf-8"), console[-2000:]
        os.rename(os.path.join(self.tmpdir, "moved"), os.path.join(self.walletdir, NAME))

    def unreadable(self, node):
        self.log("the same wallet back but unreadable: the start-up error names it on one line, start-up fails")
        with open(os.path.join(self.walletdir, NAME, "wallet.dat"), "wb") as f:
            f.write(b"not a wallet\n" * 512)
        node.start()
        node.wait_for_exit(expected_status=1)
        text = self.assert_only_node_lines(self.stderr_bytes(node))
        error = f"Error: Failed to load database path '{os.path.join(self.walletdir, ESCAPED)}"
        assert error in text, text
        # Each line as the log holds it: an init error at error level, a question with its caption.
        log = node.debug_log()
        for line in text.split("\n")[:-1]:
            message = line[len("Error: "):]
            assert f" [error] {message}\n" in log or f" {line}\n" in log, (line, log[-3000:])

    def full_disk(self, node):
        self.log("the same name, a wallet that cannot store a block on a full disk: the fatal error on one line")
        # The debug log may reach the file-size limit too: its lines past it are lost, nothing else.
        node.start(preexec_fn=ignore_file_size_signal)
        node.wait_for_rpc()
        expect_result(wallet_cli(node, None, "createwallet", NAME))
        address = expect_result(wallet_cli(node, NAME, "getnewaddress"))
        # From here the wallet file cannot grow: the blocks' records fill what room its pages have, and
        # the first record that needs a new page cannot be stored, which stops the node.
        limit_file_size(node.process.pid, os.path.getsize(os.path.join(node.netdir, "wallets", NAME, "wallet.dat")))
        try:
            node.generate(MAX_BLOCKS, address=address)
        except (OSError, http.client.HTTPException, NodeError, RPCError):
            pass  # the stop cuts the call short
        node.wait_for_exit(expected_status=1)
        text = self.assert_only_node_lines(self.stderr_bytes(node))
        found = re.search(f"{re.escape(FATAL)}(Disk space is too low! )?Wallet \\[{re.escape(ESCAPED)}\\] could not "
                          f"store block [0-9a-f]{{64}} \\(height [0-9]+\\): [^\n]+\n", text)
        assert found, text


if __name__ == "__main__":
    StderrSafetyTest().main()
