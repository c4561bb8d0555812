#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A stop requested while a wallet rescans at start-up: the node stops cleanly (status 0, no question
about the wallet), and the next start rescans the wallet to the end and loads it.

The chain comes from tarnwick-blockgen; each wallet is made offline with key times at the start of the
clock, so its first load rescans every block. A rescan of a few thousand blocks is short, so a signal
can arrive after it ended; then a new wallet is tried, a few times.
"""

import os
import signal
import time

from test_framework.blockgen import write_datadir
from test_framework.framework import TarnwickTestFramework
from test_framework.walletgen import make_wallets

BLOCKS = 4000
ATTEMPTS = 6


class WalletStartupInterruptTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-keypool=1"]]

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

    def run_test(self):
        self.node = self.nodes[0]
        walletdir = os.path.join(self.node.netdir, "wallets")
        self.log(f"mining {BLOCKS} blocks")
        write_datadir(self.binary, self.node.datadir, BLOCKS, kinds="0")

        interrupted = None
        for attempt in range(ATTEMPTS):
            name = f"w{attempt}"
            make_wallets(self.binary, walletdir, [name], mocktime=1)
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
        self.node.stop()


if __name__ == "__main__":
    WalletStartupInterruptTest().main()
