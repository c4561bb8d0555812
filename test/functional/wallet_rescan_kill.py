#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""kill -9 of the node while tarnwick-cli importdescriptors rescans a blank wallet: once the node is
up again, loading the wallet completes its history. Every transaction of the chain that pays or spends
the imported key is in it, its balances equal those of a wallet that scanned without interruption, and
getwalletinfo reports nothing missing.

The chain comes from tarnwick-blockgen with one spend per block: its coinbases pay private key 1 and
the spends move that key's coins, so every block holds transactions of the key. A rescan of a few
hundred blocks is short: when it ended before the kill, another blank wallet is tried.
"""

import json
import subprocess
import time

from test_framework import signer
from test_framework.blockgen import write_datadir
from test_framework.framework import TarnwickTestFramework

BLOCKS = 400
ATTEMPTS = 5


class WalletRescanKillTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-keypool=1"]]

    def cli(self, *args, wallet=None):
        """The JSON (or text) result of a tarnwick-cli call that must succeed."""
        extra = [f"-rpcwallet={wallet}"] if wallet is not None else []
        out, err, status = self.node.cli(*extra, *args)
        assert status == 0, (args, status, err)
        out = out.strip()
        try:
            return json.loads(out)
        except ValueError:
            return out

    def summary(self, wallet):
        """The wallet's transactions and balances."""
        listed = self.cli("listsinceblock", wallet=wallet)["transactions"]
        return sorted({entry["txid"] for entry in listed}), self.cli("getbalances", wallet=wallet)["mine"]

    def kill_when_the_rescan_started(self, name, request):
        """Starts the import and kills the node as soon as its rescan has begun; whether it was cut."""
        offset = len(self.node.debug_log())
        call = subprocess.Popen(self.node.cli_args() + [f"-rpcwallet={name}", "importdescriptors", request],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = f"[{name}] Rescan started from block"
        deadline = time.monotonic() + self.node.timeout
        while started not in self.node.debug_log()[offset:]:
            assert time.monotonic() < deadline, f"no '{started}' in the debug log"
            self.node.check_running()
            time.sleep(0.002)
        self.node.kill()
        call.wait(timeout=self.node.timeout)
        return f"[{name}] Rescan completed" not in self.node.debug_log()[offset:]

    def run_test(self):
        self.node = self.nodes[0]
        self.log(f"mining {BLOCKS} blocks with one spend each")
        write_datadir(self.binary, self.node.datadir, BLOCKS, kinds="0", txs=1)
        self.node.start_and_wait()
        key = signer.Key.from_int(1)
        desc = f"wpkh({key.wif()})"
        desc += "#" + self.node.rpc("getdescriptorinfo", desc)["checksum"]
        request = json.dumps([{"desc": desc, "timestamp": 0}])

        self.log("a wallet that rescans without interruption")
        self.cli("createwallet", "ref", "false", "true")
        assert self.cli("importdescriptors", request, wallet="ref") == [{"success": True}]
        expected = self.summary("ref")
        assert len(expected[0]) > BLOCKS, len(expected[0])

        cut = None
        for attempt in range(ATTEMPTS):
            name = f"w{attempt}"
            self.cli("createwallet", name, "false", "true")
            if self.kill_when_the_rescan_started(name, request):
                cut = name
                break
            self.log(f"the rescan of {name} ended before the kill; another wallet")
            self.node.start_and_wait()
        assert cut is not None, f"no rescan cut in {ATTEMPTS} attempts"

        self.log("loading the wallet after the kill completes its history")
        self.node.start_and_wait()
        offset = len(self.node.debug_log())
        self.cli("loadwallet", cut)
        assert f"[{cut}] Rescan completed" in self.node.debug_log()[offset:]
        assert self.summary(cut) == expected
        assert "incomplete_history" not in self.cli("getwalletinfo", wallet=cut)
        self.node.stop()


if __name__ == "__main__":
    WalletRescanKillTest().main()
