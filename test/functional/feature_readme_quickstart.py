#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The README's quick start, run as the README gives it, so that the README cannot drift.

The README is the source: this test reads the ```sh block under its "## Quick start" heading and runs
its lines in order. A line is a command, `name="$(command)"` (the command's output, without its last
newline, kept as $name for later lines), `export NAME=value`, a comment or blank; anything else
(pipes, redirections, single quotes, several commands on a line) fails the test, so the block stays
plain enough to paste into a shell. `tarnwickd` and `tarnwick-cli` are the programs under test, given
this test's ports (and no port mapping or onion service) right after the program name; `mktemp` makes
its directory in the test's directory; everything else runs as written, from the repository's root.

Each step is checked for what it promises: the node serves at once after -daemonwait; a new wallet
answers with its name; an address is the wallet's own and of the kind asked; -generate mines the
blocks it reports to the wallet; a payment enters the pool, confirms, and shows in gettransaction with
its address and amount; a wallet that only received holds exactly what was paid to it; a backup is a
wallet file, and the wallet restored from it has the balances of the one backed up; stop ends the
node. The block must make the whole journey: start, create a wallet, a key-hash and an ML-DSA
address, mine, pay, see the transaction confirmed and the balance, back up, restore and see the
restored balance, stop.

The README's other mentions are checked too: every option it names for tarnwickd or tarnwick-cli is
one the program has (its -help lists it, or it accepts it), every command it runs through tarnwick-cli
is in the node's `help`, and every file it links to is in the repository.
"""

import os
import re
import shlex
import subprocess
from decimal import Decimal

from test_framework.docs import ProgramOptions, missing_links
from test_framework.framework import REPO_ROOT, TarnwickTestFramework
from test_framework.test_node import SANITIZER_MARKERS, processes_using, wait_until
from test_framework.wallet_cli import cli_result

README = os.path.join(REPO_ROOT, "README.md")
HEADING = "## Quick start"
# What the block must do, in this order (other commands may come between).
JOURNEY = ("tarnwickd", "createwallet", "getnewaddress", "-generate", "sendtoaddress", "gettransaction",
           "getbalances", "backupwallet", "restorewallet", "stop")
# The descriptor form behind each address type getnewaddress takes.
DESCRIPTOR_FORMS = {"bech32": "wpkh(", "segwit": "wpkh(", "mldsa44": "mldsa(", "mldsa87": "mldsa87("}
CLI_COMPOSITE = ("-generate", "-getinfo", "-netinfo", "-addrinfo")
ASSIGN_OUTPUT = re.compile(r'^([a-z_][a-z0-9_]*)=(?:"\$\((.*)\)"|\$\((.*)\))$')
EXPORT = re.compile(r"^export ([A-Z_][A-Z0-9_]*)=(.*)$")
VARIABLE = re.compile(r"\$(?:\{(\w+)\}|(\w+))")
# Shell syntax the block may not use: the test would not run it as a shell does.
UNSUPPORTED = set("|;&<>`'\\")
SQLITE_HEADER = b"SQLite format 3\x00"


def quick_start_lines(text):
    """(line number, text) of the first ```sh block between the quick-start heading and the next
    heading of its level."""
    lines = text.splitlines()
    assert HEADING in lines, f"README.md has no '{HEADING}' heading"
    i = lines.index(HEADING) + 1
    while i < len(lines) and not lines[i].startswith("## "):
        if lines[i].strip() == "```sh":
            end = lines.index("```", i + 1)
            return [(n + 1, lines[n]) for n in range(i + 1, end)]
        i += 1
    raise AssertionError(f"no ```sh block under '{HEADING}' in README.md")


def parse_step(number, line):
    """("run", None, words), ("assign", name, words) or ("export", name, [value]); None for a
    comment or a blank line. Words are as the shell splits them, before variables are expanded."""
    text = line.strip()
    if not text or text.startswith("#"):
        return None
    bad = UNSUPPORTED.intersection(text)
    assert not bad, f"README.md line {number}: the quick start may not use {sorted(bad)}: {text}"
    export = EXPORT.match(text)
    if export:
        return ("export", export.group(1), shlex.split(export.group(2)))
    assign = ASSIGN_OUTPUT.match(text)
    if assign:
        return ("assign", assign.group(1), shlex.split(assign.group(2) or assign.group(3)))
    assert "$(" not in text and "=" not in text.split()[0], f"README.md line {number}: not a plain command: {text}"
    return ("run", None, shlex.split(text))


def cli_method(words):
    """(method, its parameters, the -rpcwallet value or None) of a tarnwick-cli command line."""
    wallet = None
    for i, word in enumerate(words[1:], 1):
        if word.startswith("-rpcwallet="):
            wallet = word.split("=", 1)[1]
        if word in CLI_COMPOSITE or not word.startswith("-"):
            return word, words[i + 1:], wallet
    raise AssertionError(f"no command in {words}")


class ReadmeQuickStartTest(TarnwickTestFramework):
    def run_test(self):
        with open(README, encoding="utf-8") as f:
            self.readme = f.read()
        self.node = self.nodes[0]
        self.env = dict(os.environ, PWD=REPO_ROOT, TMPDIR=self.tmpdir)
        self.variables = {}
        self.datadir = None
        self.rpc_commands = None
        self.done = []                # the JOURNEY steps in the order the block ran them
        self.address_types = set()
        self.wallet_addresses = {}    # wallet -> its addresses from getnewaddress
        self.miners = set()           # wallets that -generate paid
        self.payments = {}            # txid -> (address, amount)
        self.backups = {}             # backup file -> the wallet backed up
        self.restored = {}            # restored wallet -> the wallet backed up
        self.checked_restore = False
        self.checked_confirmation = False

        steps = [(n, line, parse_step(n, line)) for n, line in quick_start_lines(self.readme)]
        for number, line, step in steps:
            if step is not None:
                self.log(f"README.md line {number}: {line.strip()}")
                self.run_step(*step)

        self.log("the block made the whole journey")
        missing, position = [], 0
        for step in JOURNEY:
            if step in self.done[position:]:
                position = self.done.index(step, position) + 1
            else:
                missing.append(step)
        assert not missing, f"the quick start lacks, or has out of order: {missing} (it ran {self.done})"
        assert self.done[-1] == "stop", "the quick start ends by stopping the node"
        assert "bech32" in self.address_types and self.address_types & {"mldsa44", "mldsa87"}, \
            f"the quick start gets a key-hash and an ML-DSA address (it asked for {sorted(self.address_types)})"
        assert self.checked_confirmation, "gettransaction shows a payment after it confirmed"
        assert self.checked_restore, "getbalances of the restored wallet is shown"

        self.log("every option, command and file the README names exists")
        self.check_named_options_and_commands()
        self.check_links()

    # Running the block.
    def expand(self, word):
        def value(match):
            name = match.group(1) or match.group(2)
            if name in self.variables:
                return self.variables[name]
            assert name in self.env, f"the quick start uses ${name} before setting it"
            return self.env[name]
        return VARIABLE.sub(value, word)

    def run_step(self, kind, name, words):
        words = [self.expand(w) for w in words]
        if kind == "export":
            self.env[name] = words[0]
            return
        out = self.run_command(words)
        if kind == "assign":
            self.variables[name] = out[:-1] if out.endswith("\n") else out

    def run_command(self, words):
        program = words[0]
        if program == "tarnwickd":
            assert "-regtest" in words, "the quick start runs on regtest"
            argv = [self.binary, f"-port={self.node.p2p_port}", f"-rpcport={self.node.rpc_port}", "-listen=0"]
            argv += self.node.network_base_args() + words[1:]
        elif program == "tarnwick-cli":
            argv = [self.node.cli_binary, f"-rpcport={self.node.rpc_port}"] + words[1:]
        else:
            argv = words
        done = subprocess.run(argv, cwd=REPO_ROOT, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=self.node.timeout)
        for marker in SANITIZER_MARKERS:
            assert marker not in done.stderr, f"sanitizer report from {program}:\n{done.stderr}"
        assert done.returncode == 0, f"{words} exited with status {done.returncode}:\n{done.stderr}"
        if program == "tarnwickd":
            self.check_daemon(words, done.stdout)
        elif program == "tarnwick-cli":
            assert done.stderr == "", (words, done.stderr)
            method, params, wallet = cli_method(words)
            check = getattr(self, "check_" + method.lstrip("-"), None)
            if check is not None:
                check(params, wallet, cli_result(done.stdout))
            if method in JOURNEY:
                self.done.append(method)
        return done.stdout

    # Node and wallet access of the checks.
    def rpc(self, method, *params, wallet=None):
        return self.node.rpc_as(method, list(params), path=f"/wallet/{wallet}" if wallet else "/")

    def wallet_of(self, wallet):
        """The wallet a call without -rpcwallet reaches: the only one loaded."""
        if wallet is not None:
            return wallet
        loaded = self.rpc("listwallets")
        assert len(loaded) == 1, f"a wallet call without -rpcwallet while {loaded} are loaded"
        return loaded[0]

    def in_pool(self, txid):
        return txid in self.rpc("getrawmempool")

    # The checks, one per command.
    def check_daemon(self, words, out):
        assert out == "Tarnwick starting\n", out
        datadirs = [w.split("=", 1)[1] for w in words if w.startswith("-datadir=")]
        assert datadirs and "-daemonwait" in words, "the node starts detached in a data directory of its own"
        self.datadir = datadirs[-1]
        # The framework's node stands for the README's: its ports, this data directory's cookie and log.
        self.node.datadir = self.datadir
        self.node.netdir = os.path.join(self.datadir, "regtest")
        # -daemonwait returns once start-up is over: the node answers at once.
        self.height = self.rpc("getblockcount")
        self.rpc_commands = {line.split()[0] for line in self.rpc("help").splitlines()
                             if line and not line.startswith("==")}
        self.done.append("tarnwickd")

    def check_createwallet(self, params, wallet, reply):
        assert reply == {"name": params[0]}, reply
        assert params[0] in self.rpc("listwallets")

    def check_getnewaddress(self, params, wallet, address):
        wallet = self.wallet_of(wallet)
        info = self.rpc("getaddressinfo", address, wallet=wallet)
        assert info["ismine"] is True, info
        if len(params) > 1:
            kind = params[1]
            assert info["desc"].startswith(DESCRIPTOR_FORMS[kind]), (kind, info["desc"])
            self.address_types.add(kind)
        self.wallet_addresses.setdefault(wallet, set()).add(address)

    def check_generate(self, params, wallet, reply):
        wallet = self.wallet_of(wallet)
        count = int(params[0]) if params else 1
        assert len(reply["blocks"]) == count, reply
        self.height += count
        assert self.rpc("getblockcount") == self.height
        assert self.rpc("getbestblockhash") == reply["blocks"][-1]
        assert self.rpc("getaddressinfo", reply["address"], wallet=wallet)["ismine"] is True
        self.miners.add(wallet)

    def check_sendtoaddress(self, params, wallet, txid):
        assert re.fullmatch(r"[0-9a-f]{64}", txid), txid
        assert self.in_pool(txid), "the payment waits in the pool for a block"
        self.payments[txid] = (params[0], Decimal(params[1]))

    def check_gettransaction(self, params, wallet, reply):
        txid = params[0]
        assert reply["txid"] == txid and txid in self.payments, reply
        address, amount = self.payments[txid]
        detail = [d for d in reply["details"] if d["address"] == address]
        assert detail and abs(Decimal(str(detail[0]["amount"]))) == amount, reply["details"]
        if self.in_pool(txid):
            assert reply["confirmations"] == 0, reply
        else:
            assert reply["confirmations"] == self.height - reply["blockheight"] + 1 >= 1, reply
            self.checked_confirmation = True

    def check_getbalances(self, params, wallet, reply):
        wallet = self.wallet_of(wallet)
        if wallet in self.restored:
            assert reply["mine"] == self.rpc("getbalances", wallet=self.restored[wallet])["mine"], reply
            self.checked_restore = True
        elif wallet not in self.miners:
            # A wallet that only received holds exactly what was paid to it, confirmed or not.
            ours = [(txid, amount) for txid, (address, amount) in self.payments.items()
                    if address in self.wallet_addresses.get(wallet, ())]
            pending = sum((a for txid, a in ours if self.in_pool(txid)), Decimal(0))
            confirmed = sum((a for txid, a in ours), Decimal(0)) - pending
            mine = reply["mine"]
            shown = (Decimal(str(mine["trusted"])), Decimal(str(mine["untrusted_pending"])))
            assert shown == (confirmed, pending), (mine, confirmed, pending)

    def check_backupwallet(self, params, wallet, reply):
        path = params[0]
        with open(path, "rb") as f:
            assert f.read(len(SQLITE_HEADER)) == SQLITE_HEADER, f"{path} is not a wallet file"
        self.backups[path] = self.wallet_of(wallet)

    def check_restorewallet(self, params, wallet, reply):
        name, path = params[0], params[1]
        assert reply == {"name": name}, reply
        assert path in self.backups, f"{path} is not a backup the quick start made"
        self.restored[name] = self.backups[path]

    def check_stop(self, params, wallet, out):
        assert out == "Tarnwick stopping", out
        wait_until(lambda: not processes_using(self.datadir), what="the node to end")
        assert self.node.debug_log().rstrip().endswith("Shutdown: done")

    # The README's other mentions.
    def check_named_options_and_commands(self):
        options = ProgramOptions({"tarnwickd": self.binary, "tarnwick-cli": self.node.cli_binary})
        unknown = options.unknown_names(self.readme, self.rpc_commands)
        assert not unknown, f"the README names what the programs do not have: {unknown}"

    def check_links(self):
        assert re.search(r"\]\(src/", self.readme), "the README links to the source"
        missing = missing_links(self.readme, REPO_ROOT)
        assert not missing, f"the README links to files that do not exist: {missing}"


if __name__ == "__main__":
    ReadmeQuickStartTest().main()
