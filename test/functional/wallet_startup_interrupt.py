#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A wallet far behind the tip at start-up: RPC answers -28 "Rescanning…" while it catches up, then the
wallet shows every payment of the chain. A stop requested during that rescan: the node stops cleanly
(status 0, no question about the wallet), and the next start rescans the wallet to the end and loads it
with every payment.

The chain comes from tarnwick-blockgen, its last blocks mined over RPC paying one wallet, made on a
scratch node with its clock at the chain's start, so its first load rescans every block; each start
uses a fresh copy of it.
A rescan of a few thousand blocks is short, so a signal can arrive after it ended; then a new copy is
tried, a few times.
"""

import os
import shutil
import signal
import time

from test_framework.blockgen import write_datadir
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError

BLOCKS = 4000
# Blocks at the top of the chain paying the wallet (each payment costs the rescan a write).
PAID = 20
ATTEMPTS = 6
RESCANNING = "Rescanning…"


class WalletStartupInterruptTest(TarnwickTestFramework):
    # Node 1 only makes the wallet.
    num_nodes = 2
    extra_args = [["-keypool=1"], ["-keypool=1", f"-mocktime={REGTEST_GENESIS_TIME}"]]

    def signal_at(self, text, offset):
        """Polls the debug log closely and sends SIGTERM as soon as text appears after offset."""
        deadline = time.monotonic() + self.node.timeout
        while time.monotonic() < deadline:
            if text in self.node.debug_log()[offset:]:
                self.node.send_signal(signal.SIGTERM)
                return
            if not self.node.running():
                raise AssertionError(f"the node ended before '{text}'")
            time.sleep(0.002)
        raise AssertionError(f"no '{text}' in the debug log")

    def make_paid_wallet(self):
        """The wallet the top of the chain pays, kept aside unloaded; one of its addresses."""
        scratch = self.nodes[1]
        scratch.start_and_wait()
        scratch.rpc("createwallet", "paid")
        address = scratch.rpc_as("getnewaddress", [], path="/wallet/paid")
        scratch.stop()
        self.pristine = os.path.join(self.tmpdir, "paid wallet")
        shutil.copytree(os.path.join(scratch.netdir, "wallets", "paid"), self.pristine)
        return address

    def copy_wallet(self, name):
        shutil.copytree(self.pristine, os.path.join(self.walletdir, name))

    def expect_every_payment(self, name):
        call = lambda method, *params: self.node.rpc_as(method, list(params), path=f"/wallet/{name}")
        assert call("getwalletinfo")["txcount"] == PAID
        listed = call("listtransactions", "*", PAID)
        assert [(e["category"], e["confirmations"]) for e in listed] == \
            [("immature", c) for c in range(PAID, 0, -1)], listed
        mine = call("getbalances")["mine"]
        assert mine["trusted"] == 0 and mine["immature"] > 0, mine

    def rescan_in_warmup(self):
        self.log("a wallet far behind: -28 \"Rescanning…\" during start-up, then every payment")
        self.copy_wallet("far")
        self.node.start(["-wallet=far"])
        seen = set()
        deadline = time.monotonic() + self.node.timeout
        while True:
            assert time.monotonic() < deadline, f"still in warm-up: {seen}"
            try:
                self.node.rpc("getrpcinfo")
                break
            except RPCError as e:
                assert e.code == -28, (e.code, e.message)
                seen.add(e.message)
            except (ConnectionError, OSError):
                self.node.check_running()
            time.sleep(0.005)
        assert RESCANNING in seen, seen
        self.expect_every_payment("far")
        self.node.stop()

    def run_test(self):
        self.node = self.nodes[0]
        self.walletdir = os.path.join(self.node.netdir, "wallets")
        address = self.make_paid_wallet()
        self.log(f"mining {BLOCKS} blocks, the last {PAID} paying one wallet")
        write_datadir(self.binary, self.node.datadir, BLOCKS - PAID, kinds="0")
        self.node.start_and_wait()
        self.node.generate(PAID, address=address)
        self.node.stop()
        self.rescan_in_warmup()

        interrupted = None
        for attempt in range(ATTEMPTS):
            name = f"w{attempt}"
            self.copy_wallet(name)
            offset = len(self.node.debug_log())
            self.node.start([f"-wallet={name}"])
            self.signal_at(f"[{name}] Rescanning last {BLOCKS} blocks", offset)
            self.node.wait_for_exit(0)
            text = self.node.debug_log()[offset:]
            assert "Continue without this wallet?" not in text and "Error:" not in self.node.stderr(), text[-3000:]
            if f"[{name}] Rescan interrupted by shutdown request" in text:
                interrupted = name
                break
            self.log(f"the rescan of {name} ended before the signal; another wallet")
        assert interrupted is not None, f"no rescan interrupted in {ATTEMPTS} attempts"

        self.log("the next start rescans the interrupted wallet to the end")
        offset = len(self.node.debug_log())
        self.node.start_and_wait([f"-wallet={interrupted}"])
        text = self.node.debug_log()[offset:]
        assert f"[{interrupted}] Rescan completed" in text, text[-3000:]
        assert self.node.rpc("getrpcwhitelist")["wallets"] == {interrupted: None}
        self.expect_every_payment(interrupted)
        self.node.stop()


if __name__ == "__main__":
    WalletStartupInterruptTest().main()
