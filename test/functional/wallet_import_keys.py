#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Key reveals and key, address and script imports on a real node with -debug=all, whose wallets are
all descriptor wallets: the legacy-only commands refuse them (a wallet without private keys hears
about its keys first); importaddress on a watch-only wallet finds past payments to an address and to a
raw script and stores "addr(...)" and "raw(...)" descriptors; two imports at once (exactly one
refused, the other going on), one without a rescan meanwhile, abortrescan during an import rescan;
a pruned node refusing an import rescan; and no private key text in the log."""

import re
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.signer import Key
from test_framework.test_node import RPCError, assert_rpc_error

ARGS = ["-rpcdoccheck", "-debug=all", "-rpcthreads=8"]
#: Blocks of the chain: enough for an import rescan that can be met by other calls and stopped.
CHAIN = 1500
#: Blocks that pruning always keeps below the tip.
KEEP = 288
BUSY = "Wallet is currently rescanning. Abort existing rescan or wait."
LEGACY_ONLY = "Only legacy wallets are supported by this command"
KEYS_DISABLED = "Cannot import private keys to a wallet with private keys disabled"
WITH_KEYS = ("Cannot import address in wallet with private keys enabled. Create wallet with no private keys to watch "
             "specific addresses/scripts")
#: A script no wallet owns, given in hex (blocks may pay only key-hash witness and ML-DSA scripts).
RAW_SCRIPT = Key.from_seed("import keys raw script").script.hex()


class WalletImportKeysTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait(ARGS)
        node.rpc("createwallet", "keys")
        node.rpc("createwallet", "watch", True)
        self.key = Key.from_seed("import keys")
        self.paid_address = self.key.address
        self.log(f"mining {CHAIN} blocks, the first paying a key's address, the second a raw script")
        node.generate(1, address=self.paid_address)
        node.rpc("generatetodescriptor", 1, node.rpc("getdescriptorinfo", f"raw({RAW_SCRIPT})")["descriptor"])
        node.generate(CHAIN - 2)
        self.legacy_only()
        self.watch_only_imports()
        self.rescans_meet()
        self.no_secret_in_log()
        node.stop()
        self.pruned_node()

    def call(self, method, *params, wallet, node=None):
        return (node or self.node).rpc_as(method, list(params), path=f"/wallet/{wallet}")

    def legacy_only(self):
        self.log("legacy-only commands on descriptor wallets: -4, a wallet without keys hearing about its keys first")
        wif = self.key.wif()
        pubkey = self.key.pubkey.hex()
        request = [{"scriptPubKey": {"address": self.paid_address}, "timestamp": "now"}]
        for wallet in ("keys", "watch"):
            assert_rpc_error(-4, LEGACY_ONLY, self.call, "dumpprivkey", self.paid_address, wallet=wallet)
            assert_rpc_error(-4, LEGACY_ONLY, self.call, "dumpmasterprivkey", wallet=wallet)
            assert_rpc_error(-4, LEGACY_ONLY, self.call, "importpubkey", pubkey, wallet=wallet)
            assert_rpc_error(-4, LEGACY_ONLY, self.call, "importmulti", request, wallet=wallet)
        assert_rpc_error(-4, LEGACY_ONLY, self.call, "importprivkey", wif, wallet="keys")
        assert_rpc_error(-4, KEYS_DISABLED, self.call, "importprivkey", wif, wallet="watch")
        assert_rpc_error(-4, KEYS_DISABLED, self.call, "importprivkey", "not a key", "*", wallet="watch")
        # The label is looked at only after the wallet kind.
        assert_rpc_error(-4, WITH_KEYS, self.call, "importaddress", self.paid_address, "*", wallet="keys")
        # Through the client the same refusal and exit status.
        out, err, status = self.node.cli("-rpcwallet=keys", "dumpprivkey", self.paid_address)
        assert status == 4 and LEGACY_ONLY in err and out == "", (status, out, err)

    def watch_only_imports(self):
        self.log("importaddress on a watch-only wallet: past payments found, addr() and raw() descriptors stored")
        assert_rpc_error(-5, "Cannot use the p2sh flag with an address - use a script instead", self.call, "importaddress",
                         self.paid_address, "", False, True, wallet="watch")
        assert_rpc_error(-4, "P2SH import feature disabled for descriptors' wallet. Use 'importdescriptors' to specify inner "
                         "P2SH function", self.call, "importaddress", RAW_SCRIPT, "", False, True, wallet="watch")
        assert_rpc_error(-5, "Invalid Veldrin address or script", self.call, "importaddress", "not an address",
                         wallet="watch")
        assert self.call("listdescriptors", wallet="watch")["descriptors"] == []

        assert self.call("importaddress", self.paid_address, "paid", wallet="watch") is None
        assert self.call("importaddress", RAW_SCRIPT, wallet="watch") is None
        listed = self.call("listdescriptors", wallet="watch")["descriptors"]
        texts = sorted(d["desc"].split("#")[0] for d in listed)
        assert texts == sorted([f"addr({self.paid_address})", f"raw({RAW_SCRIPT})"]), texts
        assert all(d["timestamp"] == 1 and len(d["desc"].split("#")[1]) == 8 for d in listed), listed
        assert [d["desc"] for d in listed] == [self.node.rpc("getdescriptorinfo", t)["descriptor"] for t in sorted(texts)]
        # Both coinbases were found by the import rescans.
        for height in (1, 2):
            txid = self.node.rpc("getblock", self.node.rpc("getblockhash", height))["tx"][0]
            assert self.call("gettransaction", txid, True, wallet="watch")["txid"] == txid
        assert self.call("getaddressesbylabel", "paid", wallet="watch") == {self.paid_address: {"purpose": "receive"}}

    def rescans_meet(self):
        self.log("two imports at once: one refused and importing nothing, one without rescan passes, abortrescan ends it")
        # A fast machine may finish the first scan before the second import arrives: then the chain grows
        # and a fresh wallet tries again.
        for attempt in range(4):
            if self.imports_meet(f"busy{attempt}"):
                return
            self.log(f"the first import rescan ended before the second import; mining {CHAIN} more blocks")
            self.node.generate(CHAIN)
        raise AssertionError("no import met a running import rescan")

    def imports_meet(self, wallet):
        """Returns False when the first import's rescan ended before the second import could meet it."""
        node = self.node
        node.rpc("createwallet", wallet, True)
        addresses = [Key.from_seed(f"{wallet} {i}").address for i in range(3)]
        outcome = {}

        def run():
            try:
                outcome["result"] = self.call("importaddress", addresses[0], wallet=wallet)
            except RPCError as e:
                outcome["error"] = (e.code, e.message)
        offset = node.debug_log_size()
        worker = threading.Thread(target=run)
        worker.start()
        deadline = time.time() + 60
        while f"[{wallet}] Rescan started from block" not in node.debug_log(offset):
            assert time.time() < deadline and not outcome, outcome
            time.sleep(0.01)
        try:
            self.call("importaddress", addresses[1], wallet=wallet)
        except RPCError as e:
            assert (e.code, e.message) == (-4, BUSY), (e.code, e.message)
        else:
            worker.join()
            assert outcome == {"result": None}, outcome
            return False
        assert self.call("importaddress", addresses[2], "", False, wallet=wallet) is None
        aborted = self.call("abortrescan", wallet=wallet)
        worker.join()
        if not aborted:
            assert outcome == {"result": None}, outcome
            return False
        assert outcome == {"error": (-1, "Rescan aborted by user.")}, outcome
        # The aborted import and the one without rescan stay; the refused one left nothing.
        texts = sorted(d["desc"].split("#")[0] for d in self.call("listdescriptors", wallet=wallet)["descriptors"])
        assert texts == sorted(f"addr({a})" for a in (addresses[0], addresses[2])), texts
        assert self.call("getwalletinfo", wallet=wallet)["scanning"] is False
        return True

    def no_secret_in_log(self):
        self.log("-debug=all: no private key text in the log")
        # The wallet's own extended private keys, and the key text refused by importprivkey.
        listed = self.call("listdescriptors", True, wallet="keys")["descriptors"]
        # Extended keys are the long Base58 runs of the private descriptor texts.
        secrets = [key for d in listed for key in re.findall(r"[1-9A-HJ-NP-Za-km-z]{100,}", d["desc"])]
        assert secrets, "no extended private key listed"
        secrets.append(self.key.wif())
        log = self.node.debug_log()
        for secret in secrets:
            assert secret not in log, secret[:12]

    def pruned_node(self):
        self.log("pruned node: an import rescan is refused, an import without one passes")
        node = self.nodes[1]
        args = ["-rpcdoccheck", "-fastprune", "-prune=1"]
        node.start_and_wait(args)
        node.rpc("createwallet", "p", True)
        while True:
            files = node.block_files()
            if len(files) > 2 and files[1]["highest_block"] <= node.rpc("getblockcount") - KEEP:
                break
            node.generate(50)
        assert node.rpc("pruneblockchain", node.rpc("getblockcount") - KEEP) > 0
        assert_rpc_error(-4, "Rescan is disabled when blocks are pruned", self.call, "importaddress", RAW_SCRIPT, wallet="p",
                         node=node)
        assert self.call("listdescriptors", wallet="p", node=node)["descriptors"] == []
        assert self.call("importaddress", RAW_SCRIPT, "", False, wallet="p", node=node) is None
        assert len(self.call("listdescriptors", wallet="p", node=node)["descriptors"]) == 1
        node.stop()


if __name__ == "__main__":
    WalletImportKeysTest().main()
