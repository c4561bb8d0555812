#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Signer programs that print without bound or never end, through tarnwick-cli, with -signer naming
the fake signer program, whose replies the test rewrites between calls (a reply may be a shell text
the program becomes).

First the reported cases. A signer that prints 400 MiB on one line (head -c 419430400 /dev/zero | tr
'\\0' A) makes enumeratesigners answer -1 quoting the line's first 1024 bytes, while the node's peak
resident memory (VmHWM, reset before each case) stays far below the output; so for 400 MiB on
standard error with exit status 1, for walletdisplayaddress (300 MiB) and for the signing step of
send (400 MiB on either output: "External signer failed to sign", the reason in the log). The peak
stays within the longest line the node keeps (32 MiB) and some room, and, but under the address
sanitizer, the memory goes back once the call is done. No child of the node is left, not even one
unwaited for. Then a signer that never exits (exec sleep 100000)
while enumeratesigners waits on it: stop answers, the waiting call answers that the program was
ended by the shutdown, the node exits and the program is gone. Then, at once: the signing step of
send hanging (a getbalance of that wallet waiting behind its lock), walletdisplayaddress of a second
signer wallet hanging and createwallet hanging on the descriptors of a third, while the wallet that
holds the keys and the node answer; stop ends them all, each answers the shutdown's error, the node
exits, and after a restart nothing was sent and the third wallet was not made."""

import os
import threading

from test_framework import signer
from test_framework.fake_signer import FakeSignerFiles
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import built_with_asan, process_alive, rss_kib, status_kib, wait_until
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

MIB = 1024 * 1024
# The longest first output line the node parses, and how much of an output its errors quote.
MAX_OUTPUT_LINE = 32 * MIB
MAX_QUOTE = 1024
# Peak resident memory a case may add to what the node held before it: the longest line it keeps,
# and room for the call itself. Under the address sanitizer its shadow of that memory and the guards
# around each allocation come on top.
PEAK_GROWTH_MIB = MAX_OUTPUT_LINE // MIB + 16
ASAN_EXTRA_MIB = 16
# What a case may leave resident once it is done: a line beyond the heap's buffers is mapped on its
# own and goes back whole. Under the address sanitizer freed memory is held back (its quarantine).
LEFT_AFTER_MIB = 8
HANG = {"shell": "exec sleep 100000"}


def flood(size, stream="", status=0):
    """A shell reply that prints size bytes of 'A' on one line, on standard output or (">&2") error."""
    text = f"head -c {size} /dev/zero | tr '\\0' A {stream}".rstrip()
    return {"shell": f"{text}; exit {status}" if status else text}


def children_of(pid):
    """Ids of the processes whose parent is pid, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def cpu_seconds(pid):
    """The processor time a process has used, its own threads only."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stopped_message(command):
    return f"RunCommandParseJSON error: process({command}) ended: the node is shutting down"


class Background:
    """A tarnwick-cli call on a thread of its own; outcome() once it has returned."""

    def __init__(self, node, wallet, method, *params, named=None):
        self.result = None
        self.thread = threading.Thread(target=self.run, args=(node, wallet, method, params, named))
        self.thread.start()

    def run(self, node, wallet, method, params, named):
        self.result = wallet_cli(node, wallet, method, *params, named=named)

    def outcome(self):
        self.thread.join()
        return self.result


class RpcSignerProgramsTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.signer = FakeSignerFiles(node.datadir)
        os.makedirs(node.datadir, exist_ok=True)
        self.signer.reply({})
        # The signer wallets hold key-hash descriptors only: they pay and take change there.
        self.args = [self.signer.option, "-rpcthreads=8", "-addresstype=bech32", "-changetype=bech32", "-keypool=10"]
        node.start_and_wait(self.args)
        self.asan = built_with_asan(self.binary)
        self.set_up_wallets()

        self.log("a signer that prints 400 MiB on one line: enumeratesigners answers a short error")
        line_error = f"Unable to parse JSON: output line longer than {MAX_OUTPUT_LINE} bytes: {'A' * MAX_QUOTE}..."
        enumerate_line = f"{self.signer.command} enumerate"
        self.bounded("enumerate", flood(419430400), None, "enumeratesigners", (), -1, line_error)
        self.log("400 MiB on standard error with exit status 1")
        self.bounded("enumerate", flood(419430400, ">&2", 1), None, "enumeratesigners", (), -1,
                     f"RunCommandParseJSON error: process({enumerate_line}) returned 1: {'A' * MAX_QUOTE}...\n")
        self.log("walletdisplayaddress, 300 MiB on one line")
        self.bounded("displayaddress", flood(314572800), "hw", "walletdisplayaddress", (self.hw_address,), -1, line_error)
        self.log("the signing step of send, 400 MiB on standard output, then on standard error")
        send = ("send", ({self.payee: 2.25},))
        self.bounded("signtx", flood(419430400), "hw", *send, -25, "External signer failed to sign",
                     log_line=f"Failed to sign: {line_error}")
        self.bounded("signtx", flood(419430400, ">&2", 1), "hw", *send, -25, "External signer failed to sign",
                     log_line=f"returned 1: {'A' * MAX_QUOTE}...")
        assert expect_result(wallet_cli(node, "hw", "getbalances"))["mine"]["trusted"] == self.hw_balance

        self.never_exits()
        self.hanging_wallet_calls()

    def set_up_wallets(self):
        """A wallet with the keys; two signer wallets of its descriptors, the first one funded."""
        node = self.node
        expect_result(wallet_cli(node, None, "createwallet", "keys"))
        descriptors = expect_result(wallet_cli(node, "keys", "listdescriptors"))["descriptors"]
        keyhash = {d["internal"]: d["desc"] for d in descriptors if d["desc"].startswith("wpkh(")}
        self.fingerprint = keyhash[False].split("[", 1)[1].split("/", 1)[0]
        self.honest = {
            "enumerate": {"json": [{"fingerprint": self.fingerprint, "model": "test device"}]},
            "getdescriptors": {"json": {"receive": [keyhash[False]], "internal": [keyhash[True]]}},
        }
        self.signer.reply(self.honest)
        for name in ("hw", "hw2"):
            expect_result(wallet_cli(node, None, "createwallet", named={
                "wallet_name": name, "disable_private_keys": True, "external_signer": True}))
        self.hw_address = expect_result(wallet_cli(node, "hw", "getnewaddress"))
        self.hw2_address = expect_result(wallet_cli(node, "hw2", "getnewaddress"))
        self.payee = signer.Key.from_seed("rpc_signer_programs payee").address
        node.generate(1, address=self.hw_address)
        node.generate(100)
        self.hw_balance = expect_result(wallet_cli(node, "hw", "getbalances"))["mine"]["trusted"]
        assert self.hw_balance > 2.25, self.hw_balance

    def bounded(self, action, reply, wallet, method, params, code, message, log_line=None):
        """One call meeting a reply of the signer: its error, and the node's peak memory meanwhile."""
        node = self.node
        pid = node.process.pid
        self.signer.reply({**self.honest, action: reply})
        before = rss_kib(pid)
        # Resets the peak figure (VmHWM) to the memory now resident.
        with open(f"/proc/{pid}/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
        log_start = node.debug_log_size()
        cpu_before = cpu_seconds(pid)
        kind, (got_code, got_message) = wallet_cli(node, wallet, method, *params)
        growth = (status_kib(pid, "VmHWM") - before) / 1024
        after = (rss_kib(pid) - before) / 1024
        self.log(f"  peak resident memory {growth:+.1f} MiB over {before / 1024:.1f} MiB, {after:+.1f} MiB after; "
                 f"the node's processor time {cpu_seconds(pid) - cpu_before:.2f} s")
        assert kind == "error" and (got_code, got_message) == (code, message), (kind, got_code, got_message[:200])
        assert len(got_message) < 2 * MAX_QUOTE
        bound = PEAK_GROWTH_MIB + (ASAN_EXTRA_MIB if self.asan else 0)
        assert growth < bound, (growth, bound)
        assert self.asan or after < LEFT_AFTER_MIB, after
        if log_line:
            assert log_line in node.debug_log(log_start), log_line
        # Every program has been waited for: the node has no child left, not even a zombie.
        assert children_of(pid) == [], children_of(pid)
        assert node.rpc("getblockcount") == 101

    def wait_for_runs(self, start, actions):
        """The runs since run number start once each action has one, by action."""
        def logged():
            return {run["action"] for run in self.signer.runs()[start:]} >= set(actions)
        wait_until(logged, self.node.timeout, f"the signer to run {actions}")
        return {run["action"]: run for run in self.signer.runs()[start:]}

    def stop_through_cli(self):
        out, err, status = self.node.cli("stop")
        assert (out, err, status) == ("Tarnwick stopping\n", "", 0), (out, err, status)
        self.node.wait_for_exit()

    def never_exits(self):
        self.log("a signer that never exits while enumeratesigners waits on it: stop ends it")
        start = len(self.signer.runs())
        self.signer.reply({"enumerate": HANG})
        waiting = Background(self.node, None, "enumeratesigners")
        run = self.wait_for_runs(start, ["enumerate"])["enumerate"]
        assert self.node.rpc("getblockcount") == 101
        self.stop_through_cli()
        expect_error(waiting.outcome(), -1, stopped_message(self.signer.command_line(run)))
        assert not process_alive(run["pid"])

    def hanging_wallet_calls(self):
        self.log("signing, displaying and fetching descriptors hang at once: stop ends every one")
        node = self.node
        node.start_and_wait(self.args)
        for name in ("keys", "hw", "hw2"):
            expect_result(wallet_cli(node, None, "loadwallet", name))
        start = len(self.signer.runs())
        self.signer.reply({**self.honest, "signtx": HANG, "displayaddress": HANG, "getdescriptors": HANG})
        sending = Background(node, "hw", "send", {self.payee: 2.25})
        displaying = Background(node, "hw2", "walletdisplayaddress", self.hw2_address)
        creating = Background(node, None, "createwallet", named={
            "wallet_name": "hw3", "disable_private_keys": True, "external_signer": True})
        runs = self.wait_for_runs(start, ["signtx", "displayaddress", "getdescriptors"])
        # The signing wallet's lock is held while its signer runs; other wallets and the node answer.
        balance = Background(node, "hw", "getbalance")
        # The wallet that holds the keys has the signer wallets' coins too.
        assert expect_result(wallet_cli(node, "keys", "getbalance")) == self.hw_balance
        assert expect_result(wallet_cli(node, None, "getblockcount")) == 101
        self.stop_through_cli()
        expect_error(sending.outcome(), -1, stopped_message(self.signer.command_line(runs["signtx"])))
        expect_error(displaying.outcome(), -1, stopped_message(self.signer.command_line(runs["displayaddress"])))
        expect_error(creating.outcome(), -4,
                     "Wallet creation failed. " + stopped_message(self.signer.command_line(runs["getdescriptors"])))
        # Answered before the stop or refused by it; either way it returned.
        kind, value = balance.outcome()
        assert kind == "result" and value == self.hw_balance or kind == "error", (kind, value)
        for run in runs.values():
            assert not process_alive(run["pid"]), run

        self.log("after a restart: nothing was sent, and the third wallet was not made")
        node.start_and_wait(self.args)
        names = [w["name"] for w in expect_result(wallet_cli(node, None, "listwalletdir"))["wallets"]]
        assert sorted(names) == ["hw", "hw2", "keys"], names
        expect_result(wallet_cli(node, None, "loadwallet", "hw"))
        assert expect_result(wallet_cli(node, "hw", "getbalances"))["mine"]["trusted"] == self.hw_balance
        sent = [t for t in expect_result(wallet_cli(node, "hw", "listtransactions")) if t["category"] == "send"]
        assert sent == [], sent
        node.stop()


if __name__ == "__main__":
    RpcSignerProgramsTest().main()
