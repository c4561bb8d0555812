#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""kill -9 of the node while tarnwick-cli importdescriptors works on a blank wallet.

During its rescan: once the node is up again, loading the wallet completes its history. Every
transaction of the chain that pays or spends the imported key is in it, its balances equal those of a
wallet that scanned without interruption, and getwalletinfo reports nothing missing.

While it stores the six descriptors of another wallet (before its rescan): after the restart the
wallet holds some of them, each whole, and the same tarnwick-cli call run again imports all six and
gives the wallet the other wallet's history and balances.

The chain comes from tarnwick-blockgen with one spend per block: its coinbases pay private key 1 and
the spends move that key's coins, so every block holds transactions of the key. A rescan of a few
hundred blocks is short: when it ended before the kill, another blank wallet is tried; so is an
import that the kill did not cut between two of its descriptors.
"""

import json
import subprocess
import time

from test_framework import signer
from test_framework.blockgen import write_datadir
from test_framework.framework import TarnwickTestFramework

BLOCKS = 400
ATTEMPTS = 5
# The range each of the six imported descriptors is derived over: long enough (ML-DSA keys derive
# slowly) that a kill can land between two of them.
SIX_RANGE_END = 200
# Where in the measured time from the call to its rescan each attempt kills the node.
CUT_FRACTIONS = (0.5, 0.35, 0.65, 0.25, 0.8)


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
        call, offset = self.start_import(name, request)
        started = f"[{name}] Rescan started from block"
        deadline = time.monotonic() + self.node.timeout
        while started not in self.node.debug_log()[offset:]:
            assert time.monotonic() < deadline, f"no '{started}' in the debug log"
            self.node.check_running()
            time.sleep(0.002)
        self.node.kill()
        call.wait(timeout=self.node.timeout)
        return f"[{name}] Rescan completed" not in self.node.debug_log()[offset:]

    def start_import(self, name, request):
        """tarnwick-cli importdescriptors in the background; the debug log's offset at the call."""
        offset = len(self.node.debug_log())
        call = subprocess.Popen(self.node.cli_args() + [f"-rpcwallet={name}", "importdescriptors", request],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return call, offset

    def run_test(self):
        self.node = self.nodes[0]
        self.log(f"mining {BLOCKS} blocks with one spend each")
        write_datadir(self.binary, self.node.datadir, BLOCKS, kinds="0", txs=1)
        self.node.start_and_wait()
        self.rescan_cut_by_kill()
        self.import_cut_by_kill()
        self.node.stop()

    def rescan_cut_by_kill(self):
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

    def import_cut_by_kill(self):
        self.log("a wallet with six descriptors, paid to each of them")
        self.cli("createwallet", "six")
        for address_type in ("mldsa87", "mldsa44", "bech32"):
            self.cli("generatetoaddress", "1", self.cli("getnewaddress", "", address_type, wallet="six"))
            self.cli("generatetoaddress", "1", self.cli("getrawchangeaddress", address_type, wallet="six"))
        expected = self.summary("six")
        listed = self.cli("listdescriptors", "true", wallet="six")["descriptors"]
        assert len(listed) == 6, listed
        requests = [{"desc": d["desc"], "timestamp": d["timestamp"], "active": True, "internal": d["internal"],
                     "range": [0, SIX_RANGE_END], "next_index": d["next_index"]} for d in listed]
        request = json.dumps(requests)
        succeeded = [{"success": True}] * 6

        self.log("the time the import takes to store the six, up to its rescan")
        self.cli("createwallet", "probe", "false", "true")
        begin = time.monotonic()
        call, offset = self.start_import("probe", request)
        deadline = begin + self.node.timeout
        while "[probe] Rescan started" not in self.node.debug_log()[offset:]:
            assert time.monotonic() < deadline, "the import did not reach its rescan"
            time.sleep(0.002)
        storing = time.monotonic() - begin
        call.wait(timeout=self.node.timeout)
        self.log(f"storing the six took {storing:.2f} s")

        cut = None
        for attempt, fraction in enumerate(CUT_FRACTIONS):
            name = f"six{attempt}"
            self.cli("createwallet", name, "false", "true")
            call, _ = self.start_import(name, request)
            time.sleep(storing * fraction)
            self.node.check_running()
            self.node.kill()
            call.wait(timeout=self.node.timeout)
            self.node.start_and_wait()
            self.cli("loadwallet", name)
            held = len(self.cli("listdescriptors", wallet=name)["descriptors"])
            if 0 < held < 6:
                self.log(f"killed with {held} of the six stored in {name}")
                cut = name
                break
            self.log(f"the kill left {held} of the six in {name}; another wallet")
        assert cut is not None, f"no kill between two descriptors in {len(CUT_FRACTIONS)} attempts"

        self.log("the same import again: all six, and the other wallet's history")
        assert self.cli("importdescriptors", request, wallet=cut) == succeeded
        assert len(self.cli("listdescriptors", wallet=cut)["descriptors"]) == 6
        assert self.summary(cut) == expected, (self.summary(cut), expected)
        assert "incomplete_history" not in self.cli("getwalletinfo", wallet=cut)


if __name__ == "__main__":
    WalletRescanKillTest().main()
