#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""importdescriptors and listdescriptors on a real node with -debug=all: descriptors of a funded
wallet (secp256k1 and ML-DSA) imported into a blank wallet find their past payments with one rescan
from the lowest timestamp less two hours; a watch-only wallet given the public descriptors takes the
secp256k1 one and refuses the ML-DSA ones as needing their private keys; abortrescan during the
import rescan; a damaged block reported against the requests older than it; a codex32 seed as key
material; no private key in the log; and a SIGKILL during the import rescan, after which the
descriptors are listed and the repeated call finds the payments."""

import os
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, assert_rpc_error

#: Blocks paying the source wallet, enough for a rescan that can be watched and stopped.
PAID_BLOCKS = 1000
ARGS = ["-rpcdoccheck", "-debug=all", "-rpcthreads=8"]
SEED_SHARE = "ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw"


class WalletImportDescriptorsTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait(ARGS)
        node.rpc("createwallet", "src")
        listed = self.call("listdescriptors", True, wallet="src")["descriptors"]
        self.secrets = [d["desc"] for d in listed]
        receive = [d for d in listed if d["active"] and not d["internal"]]
        self.wpkh = next(d["desc"] for d in receive if d["desc"].startswith("wpkh("))
        self.mldsa = next(d["desc"] for d in receive if d["desc"].startswith("mldsa("))
        # Never paid: the change descriptor.
        self.unpaid = next(d["desc"] for d in listed if d["active"] and d["internal"] and d["desc"].startswith("wpkh("))
        public = self.public = {d["desc"].split("(")[0]: d["desc"] for d in self.call("listdescriptors", wallet="src")["descriptors"]
                                if d["active"] and not d["internal"]}
        wpkh_addresses = node.rpc("deriveaddresses", public["wpkh"], [0, 9])
        # ML-DSA keys are derived from private material only.
        mldsa_address = node.rpc("deriveaddresses", self.mldsa, [0, 0])[0]
        self.log(f"mining {PAID_BLOCKS} blocks to the source wallet's secp256k1 addresses, one to its ML-DSA address")
        node.generate(1, address=mldsa_address)
        for address in wpkh_addresses:
            node.generate(PAID_BLOCKS // len(wpkh_addresses), address=address)
        self.tip = node.rpc("getblockcount")

        self.import_finds_payments()
        self.watch_only_import()
        self.abort_during_import()
        self.seed_import()
        self.no_secret_in_log()
        self.damaged_block()
        self.kill_during_import()
        node.stop()

    def call(self, method, *params, wallet):
        return self.node.rpc_as(method, list(params), path=f"/wallet/{wallet}")

    def requests(self, timestamp, end=20):
        return [{"desc": self.wpkh, "timestamp": timestamp, "active": True, "range": [0, end]},
                {"desc": self.mldsa, "timestamp": timestamp, "range": [0, end]}]

    def rescans_started(self, wallet=""):
        return [line for line in self.node.debug_log().splitlines() if f"{wallet}Rescan started from block" in line]

    def wait_for_scan(self, wallet, offset, outcome):
        """Waits until the wallet's block scan has started (its log line past `offset`), not only its reservation."""
        deadline = time.time() + 60
        while f"[{wallet}] Rescan started from block" not in self.node.debug_log(offset):
            assert time.time() < deadline and not outcome, outcome
            time.sleep(0.01)

    def import_finds_payments(self):
        self.log("two descriptors of the funded wallet, imported into a blank one, find its payments")
        node = self.node
        node.rpc("createwallet", "dst", False, True)
        before = len(self.rescans_started())
        # The failing request's timestamp counts too: the rescan starts two hours before the lowest.
        lowest = node.rpc("getblockheader", node.rpc("getblockhash", PAID_BLOCKS // 2))["time"]
        results = self.call("importdescriptors", self.requests("now") + [{"desc": "wpkh(not a key)", "timestamp": lowest}],
                            wallet="dst")
        assert [r["success"] for r in results] == [True, True, False], results
        started = self.rescans_started()[before:]
        assert len(started) == 1, started
        first = next(h for h in range(self.tip + 1)
                     if node.rpc("getblockheader", node.rpc("getblockhash", h))["time"] >= lowest - 7200)
        assert node.rpc("getblockhash", first) in started[0], (first, started)
        # Rescanned from block 1 or later: the timestamp 0 of a new call reaches the ML-DSA payment too.
        self.call("importdescriptors", self.requests(0), wallet="dst")
        assert self.call("getwalletinfo", wallet="dst")["txcount"] == self.call("getwalletinfo", wallet="src")["txcount"]
        listed = self.call("listdescriptors", wallet="dst")["descriptors"]
        assert [d["desc"] for d in listed] == sorted(d["desc"] for d in listed), listed
        assert len(listed) == 2 and {d.get("internal") for d in listed} == {False, None}, listed
        # Found payments move the next index, and the managers derive further ahead of it.
        assert all(d["range"][0] == 0 and d["range"][1] >= 20 and d["next"] == d["next_index"] for d in listed), listed

    def watch_only_import(self):
        self.log("a watch-only wallet takes the public secp256k1 descriptor; the ML-DSA ones are refused, saying why")
        self.node.rpc_as("createwallet", {"wallet_name": "watch", "disable_private_keys": True})
        mldsa = [self.public[name] for name in ("mldsa", "mldsa87")]
        results = self.call("importdescriptors", [{"desc": desc, "timestamp": "now", "range": [0, 5]}
                                                  for desc in [self.public["wpkh"]] + mldsa], wallet="watch")
        refusal = {"code": -4, "message": "ML-DSA descriptors need their private keys to derive addresses; import them with their "
                                          "private keys"}
        assert results == [{"success": True}] + [{"success": False, "error": refusal}] * len(mldsa), results
        listed = self.call("listdescriptors", wallet="watch")["descriptors"]
        assert [d["desc"] for d in listed] == [self.public["wpkh"]], listed

    def abort_during_import(self):
        self.log("abortrescan during the import rescan: -1, the descriptors stay")
        self.node.rpc("createwallet", "aborted", False, True)
        outcome = {}

        def run():
            try:
                outcome["result"] = self.call("importdescriptors", self.requests(0), wallet="aborted")
            except RPCError as e:
                outcome["error"] = (e.code, e.message)
        offset = self.node.debug_log_size()
        worker = threading.Thread(target=run)
        worker.start()
        self.wait_for_scan("aborted", offset, outcome)
        assert self.call("getwalletinfo", wallet="aborted")["scanning"] is not False
        assert self.call("abortrescan", wallet="aborted") is True
        worker.join()
        assert outcome == {"error": (-1, "Rescan aborted by user.")}, outcome
        assert len(self.call("listdescriptors", wallet="aborted")["descriptors"]) == 2
        assert self.call("getwalletinfo", wallet="aborted")["txcount"] < self.call("getwalletinfo", wallet="src")["txcount"]

    def seed_import(self):
        self.log("a codex32 seed as key material: accepted beside a descriptor it does not cover, refused when malformed")
        self.node.rpc("createwallet", "seeded", False, True)
        public = next(d["desc"] for d in self.call("listdescriptors", wallet="src")["descriptors"]
                      if d["active"] and not d["internal"] and d["desc"].startswith("wpkh("))
        results = self.call("importdescriptors", [{"desc": public, "timestamp": "now", "range": [0, 2]}], [[SEED_SHARE]],
                            wallet="seeded")
        assert results == [{"success": True, "warnings": [
            "Not all private keys provided. Some wallet functionality may return unexpected errors"]}], results
        assert_rpc_error(-5, "Invalid codex32: single share must be the S share", self.call, "importdescriptors", [],
                         [["ms13casha320zyxwvutsrqpnmlkjhgfedca2a8d0zehn8a0t"]], wallet="seeded")
        assert_rpc_error(-3, "JSON value of type string is not of expected type array", self.call, "importdescriptors", [],
                         [SEED_SHARE], wallet="seeded")
        assert_rpc_error(-4, "Can't get descriptor string.", self.call, "listdescriptors", True, wallet="seeded")

    def no_secret_in_log(self):
        self.log("-debug=all: no private key or share in the log")
        log = self.node.debug_log()
        for secret in self.secrets:
            key_text = secret.split("(")[1].split("/")[0].split(")")[0]
            assert key_text not in log, key_text[:12]
        assert SEED_SHARE not in log

    def damaged_block(self):
        self.log("a damaged block: the requests older than it fail, newer ones keep their success")
        node = self.node
        height = self.tip // 2
        block = node.rpc("getblockhash", height)
        location = node.rpc("getblocklocations", block, 1)[0]
        block_time = max(node.rpc("getblockheader", node.rpc("getblockhash", h))["time"] for h in range(height + 1))
        path = os.path.join(node.netdir, "blocks", f"blk{location['file']:05d}.dat")
        node.stop()
        with open(path, "r+b") as f:
            f.seek(location["data"] - 8)
            f.write(b"\0\0\0\0")
        node.start_and_wait(ARGS)
        node.rpc("createwallet", "damaged", False, True)
        later = block_time + 7201
        results = self.call("importdescriptors",
                            [{"desc": self.mldsa, "timestamp": 0, "range": [0, 5]},
                             {"desc": self.unpaid, "timestamp": later, "range": [0, 5]}],
                            wallet="damaged")
        message = (f"Rescan failed for descriptor with timestamp 0. There was an error reading a block from time {block_time}, "
                   "which is after or within 7200 seconds of key creation, and could contain transactions pertaining to the "
                   "desc. As a result, transactions and coins using this desc may not appear in the wallet. This error could "
                   "potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option).")
        assert results == [{"success": False, "error": {"code": -1, "message": message}}, {"success": True}], results

    def kill_during_import(self):
        self.log("SIGKILL during the import rescan: the descriptors are kept, the repeated call finds the payments")
        node = self.node
        node.rpc("createwallet", "killed", False, True)
        offset = self.node.debug_log_size()
        worker = threading.Thread(target=self.quiet_import, args=("killed",))
        worker.start()
        self.wait_for_scan("killed", offset, {})
        node.kill()
        worker.join()
        node.start_and_wait(ARGS)
        node.rpc("loadwallet", "killed")
        assert len(self.call("listdescriptors", wallet="killed")["descriptors"]) == 2
        # Repeated with a range that holds what the managers derived ahead of the payments found before
        # the kill. A damaged block in the range (the previous step's) has the requests reported.
        results = self.call("importdescriptors", self.requests(0, end=5000), wallet="killed")
        assert all(r == {"success": True} or r["error"]["message"].startswith("Rescan failed for descriptor with timestamp 0.")
                   for r in results), results
        assert self.call("getwalletinfo", wallet="killed")["txcount"] >= self.tip // 2

    def quiet_import(self, wallet):
        try:
            self.call("importdescriptors", self.requests(0), wallet=wallet)
        except (RPCError, OSError, ValueError):
            pass


if __name__ == "__main__":
    WalletImportDescriptorsTest().main()
