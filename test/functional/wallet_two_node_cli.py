#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Two wallets on two connected nodes, every wallet call made through tarnwick-cli: node A mines with
-generate and pays node B's bech32, ML-DSA-44, ML-DSA-87 and ML-DSA policy addresses (the policy
descriptor imported into B); B pays back from each kind alone; a bumped payment confirms only as its
replacement; a watch-only wallet on A with B's public descriptors builds a PSVT that B signs
and A broadcasts; B is encrypted, unlocked with -stdinwalletpassphrase, pays, is locked and refused;
B's backup restored on a third node and rescanned equals B. After each step the nodes agree on the
tip and on every payment between them, and each wallet's balance equals the sum of its
listtransactions entries less its fees. No key, seed or passphrase reaches a debug log. Prints its
running time."""

import json
import os
import re
import time
from decimal import Decimal

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import connect_args, listen_args, wait_connected, wait_same_pool, wait_same_tip
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

# Transactions go to a noban peer at once, without the relay delay.
ARGS = ["-rpcdoccheck", "-debug=1", "-keypool=5", "-whitelist=noban@127.0.0.1"]
PASSPHRASE = "Tw2-two-node-passphrase-lynx-6093"
LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
#: What A pays to each of B's address kinds, and what B pays back from each.
PAYMENTS = {"bech32": "3", "mldsa44": "4", "mldsa87": "5", "policy": "6"}
PAYBACK = "1.5"
#: An extended key inside a descriptor: a long run of base58 (checksums and paths are short).
EXTENDED_KEY = re.compile(r"[1-9A-HJ-NP-Za-km-z]{100,}")


def units(amount):
    """An amount of a reply (number or text) in base units, exactly."""
    return int(Decimal(str(amount)) * signer.COIN)


class WalletTwoNodeCliTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        started = time.monotonic()
        self.a_node, self.b_node = self.nodes
        self.a_node.start_and_wait(ARGS + listen_args(self.a_node))
        self.b_node.start_and_wait(ARGS + connect_args(self.a_node))
        wait_connected(self.a_node, 1)
        self.secrets = [PASSPHRASE]

        self.setup_wallets()
        self.pay_every_kind()
        self.pay_back_from_every_kind()
        self.bump()
        self.psvt_round_trip()
        self.encryption()
        self.restore()
        self.no_secret_in_logs()
        for node in self.nodes:
            node.stop()
        self.log(f"suite time {time.monotonic() - started:.1f} s")

    # Calls through the client.
    def a(self, method, *params, **kwargs):
        return expect_result(wallet_cli(self.a_node, "a", method, *params, **kwargs))

    def b(self, method, *params, **kwargs):
        return expect_result(wallet_cli(self.b_node, "b", method, *params, **kwargs))

    def mine(self, count=1):
        """A mines with -generate to a new address of its wallet; both nodes reach the new tip."""
        out, err, status = self.a_node.cli("-rpcwallet=a", "-generate", str(count))
        assert status == 0 and err == "", (status, err)
        reply = json.loads(out)
        assert len(reply["blocks"]) == count, reply
        wait_same_tip(self.nodes, reply["blocks"][-1])
        return reply

    def relayed(self, txid):
        wait_same_pool(self.nodes)
        assert txid in self.b_node.rpc("getrawmempool"), txid

    def decoded(self, node_call, txid):
        return self.a_node.rpc("decoderawtransaction", node_call("gettransaction", txid)["hex"])

    # Steps.
    def setup_wallets(self):
        self.log("wallets a and b; A mines with -generate until its coins mature")
        for node, name in ((self.a_node, "a"), (self.b_node, "b")):
            expect_result(wallet_cli(node, None, "createwallet", name))
            self.collect_secrets(node, name)
        reply = self.mine()
        assert self.a("getaddressinfo", reply["address"])["desc"].startswith("mldsa87("), reply
        self.mine(signer.COINBASE_MATURITY + 5)
        self.check_wallets()

        self.log("b imports an ML-DSA policy descriptor of three keys, two of them needed")
        policy_keys = [signer.Key.from_seed(f"wallet_two_node_cli policy {i}") for i in range(3)]
        self.secrets += [key.wif() for key in policy_keys]
        text = "mldsapolicy(2," + ",".join(key.wif() for key in policy_keys) + ")"
        desc = f"{text}#{self.b_node.rpc('getdescriptorinfo', text)['checksum']}"
        imported = self.b("importdescriptors", [{"desc": desc, "timestamp": "now", "label": "policy"}])
        assert imported == [{"success": True}], imported
        self.addresses = {kind: self.b("getnewaddress", "", kind) for kind in ("bech32", "mldsa44", "mldsa87")}
        self.addresses["policy"] = self.b_node.rpc("deriveaddresses", desc)[0]
        assert self.b("getaddressinfo", self.addresses["policy"])["ismine"], self.addresses
        public = [d["desc"] for d in self.b("listdescriptors")["descriptors"]]
        assert any(d.startswith("mldsapolicy(") for d in public), public

    def pay_every_kind(self):
        self.log("A pays each of B's address kinds; both nodes agree on every payment and balance")
        for kind, amount in PAYMENTS.items():
            txid = self.a("sendtoaddress", self.addresses[kind], amount)
            self.relayed(txid)
        self.mine()
        coins = {c["address"]: c for c in self.b("listunspent")}
        for kind, amount in PAYMENTS.items():
            coin = coins[self.addresses[kind]]
            assert units(coin["amount"]) == units(amount) and coin["spendable"], (kind, coin)
        assert units(self.b("getbalances")["mine"]["trusted"]) == sum(units(v) for v in PAYMENTS.values())
        self.check_wallets()

    def pay_back_from_every_kind(self):
        self.log("B pays back from each kind alone, the other coins locked")
        back = self.a("getnewaddress")
        for kind in PAYMENTS:
            others = [{"txid": c["txid"], "vout": c["vout"]} for c in self.b("listunspent", 0)
                      if c["address"] != self.addresses[kind]]
            assert self.b("lockunspent", False, others) is True
            txid = self.b("sendtoaddress", back, PAYBACK)
            assert self.b("lockunspent", True) is True
            spent = [(vin["txid"], vin["vout"]) for vin in self.decoded(self.b, txid)["vin"]]
            sources = {self.decoded(self.b, prev)["vout"][n]["scriptPubKey"]["address"] for prev, n in spent}
            assert sources == {self.addresses[kind]}, (kind, sources)
            self.relayed(txid)
        self.mine()
        self.check_wallets()

    def bump(self):
        self.log("a bumped payment confirms only as its replacement, on both nodes")
        original = self.a("sendtoaddress", named={"address": self.addresses["bech32"], "amount": 2, "replaceable": True})
        self.relayed(original)
        reply = self.a("bumpfee", original)
        replacement = reply["txid"]
        assert units(reply["fee"]) > units(reply["origfee"]) and reply["errors"] == [], reply
        self.relayed(replacement)
        assert original not in self.b_node.rpc("getrawmempool")
        self.mine()
        for call in (self.a, self.b):
            assert call("gettransaction", replacement)["confirmations"] == 1
            assert call("gettransaction", original)["confirmations"] < 0
        assert self.a("gettransaction", original)["replaced_by_txid"] == replacement
        assert self.a("gettransaction", replacement)["replaces_txid"] == original
        self.check_wallets()

    def psvt_round_trip(self):
        self.log("a watch-only wallet on A with B's public descriptors builds a PSVT; B signs; A broadcasts")
        expect_result(wallet_cli(self.a_node, None, "createwallet", named={"wallet_name": "watch",
                                                                          "disable_private_keys": True}))
        public = [d for d in self.b("listdescriptors")["descriptors"] if d["desc"].startswith("wpkh(")]
        requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False),
                     **({"range": d["range"], "next_index": d["next"]} if "range" in d else {})} for d in public]
        imported = self.watch("importdescriptors", requests)
        assert all(r["success"] for r in imported), imported
        self.watch_agrees()
        back = self.a("getnewaddress")
        funded = self.watch("walletcreatefundedpsvt", [], [{back: 1}], 0, {"change_type": "bech32"})
        assert list(funded) == ["psvt", "fee", "changepos"], funded
        unsigned = self.a_node.rpc("decodepsvt", funded["psvt"])
        # The watch-only wallet fills in the coins it spends but signs nothing.
        assert all("non_witness_utxo" in i or "witness_utxo" in i for i in unsigned["inputs"]), unsigned["inputs"]
        assert not any("partial_signatures" in i or "final_scriptwitness" in i for i in unsigned["inputs"])
        processed = self.b("walletprocesspsvt", funded["psvt"])
        assert processed["complete"] is True, processed
        txid = expect_result(wallet_cli(self.a_node, None, "sendrawtransaction", processed["hex"]))
        assert txid == self.a_node.rpc("decodepsvt", funded["psvt"])["tx"]["txid"], txid
        self.relayed(txid)
        self.mine()
        assert self.b("gettransaction", txid)["confirmations"] == 1
        assert self.watch("gettransaction", txid)["confirmations"] == 1
        self.watch_agrees()
        self.check_wallets()

    def watch(self, method, *params, **kwargs):
        return expect_result(wallet_cli(self.a_node, "watch", method, *params, **kwargs))

    def watch_agrees(self):
        """A's watch-only copy holds exactly B's coins of the kinds it watches."""
        watched = {(c["txid"], c["vout"], units(c["amount"])) for c in self.watch("listunspent", 0)}
        kinds = {(c["txid"], c["vout"], units(c["amount"])) for c in self.b("listunspent", 0)
                 if self.b("getaddressinfo", c["address"])["desc"].startswith("wpkh(")}
        assert watched == kinds and watched, (watched, kinds)

    def encryption(self):
        self.log("B encrypted, unlocked from standard input, pays; locked, it is refused")
        self.b("encryptwallet", options=["-stdin"], stdin=PASSPHRASE + "\n")
        back = self.a("getnewaddress")
        expect_error(wallet_cli(self.b_node, "b", "sendtoaddress", back, "1"), -13, LOCKED)
        assert self.b("walletpassphrase", 600, options=["-stdinwalletpassphrase"], stdin=PASSPHRASE + "\n") is None
        self.collect_secrets(self.b_node, "b")  # encrypting made a new seed
        txid = self.b("sendtoaddress", back, "1")
        self.relayed(txid)
        assert self.b("walletlock") is None
        expect_error(wallet_cli(self.b_node, "b", "sendtoaddress", back, "1"), -13, LOCKED)
        assert self.b("getwalletinfo")["unlocked_until"] == 0
        self.mine()
        self.check_wallets()

    def restore(self):
        self.log("B's backup restored on a third node and rescanned equals B")
        backup = os.path.join(self.tmpdir, "b.backup")
        assert self.b("backupwallet", backup) is None
        c_node = self.new_node(2)
        self.nodes.append(c_node)
        c_node.start_and_wait(ARGS + connect_args(self.a_node))
        wait_same_tip(self.nodes)
        assert expect_result(wallet_cli(c_node, None, "restorewallet", "b", backup)) == {"name": "b"}

        def c(method, *params, **kwargs):
            return expect_result(wallet_cli(c_node, "b", method, *params, **kwargs))
        # Restored encrypted and locked: the rescan needs the passphrase, which opens it as on B.
        assert c("getwalletinfo")["unlocked_until"] == 0
        expect_error(wallet_cli(c_node, "b", "rescanblockchain"), -13, LOCKED)
        assert c("walletpassphrase", 600, options=["-stdinwalletpassphrase"], stdin=PASSPHRASE + "\n") is None
        rescan = c("rescanblockchain")
        assert rescan["stop_height"] == c_node.rpc("getblockcount"), rescan
        assert c("walletlock") is None
        assert c("getbalances")["mine"] == self.b("getbalances")["mine"]
        assert self.history_balance(c)[0] == self.history_balance(self.b)[0]

        def history(call):
            return sorted((e["txid"], e["category"], e.get("vout", -1), e["amount"], e.get("fee", 0))
                          for e in call("listtransactions", "*", 100000))
        assert history(c) == history(self.b)
        assert c("listdescriptors")["descriptors"] == self.b("listdescriptors")["descriptors"]
        expect_error(wallet_cli(c_node, "b", "sendtoaddress", self.a("getnewaddress"), "1"), -13, LOCKED)

    # Checks.
    def collect_secrets(self, node, wallet):
        """Remembers the wallet's extended private keys, to look for them in the logs."""
        listed = expect_result(wallet_cli(node, wallet, "listdescriptors", True))["descriptors"]
        public = expect_result(wallet_cli(node, wallet, "listdescriptors"))["descriptors"]
        found = {key for d in listed for key in EXTENDED_KEY.findall(d["desc"])}
        found -= {key for d in public for key in EXTENDED_KEY.findall(d["desc"])}
        keys = expect_result(wallet_cli(node, wallet, "gethdkeys", named={"private": True, "active_only": True}))
        # The private forms hold the wallet's active master key (and, after encryption, the old one).
        assert len(keys) == 1 and keys[0]["xprv"] in found, (keys, found)
        self.secrets += sorted(found)

    def history_balance(self, call):
        """The wallet's listtransactions entries summed, each fee once per transaction, conflicted
        transactions left out; in base units."""
        entries = call("listtransactions", "*", 100000)
        total = 0
        fees = {}
        for entry in entries:
            if entry["confirmations"] < 0 or entry["category"] == "orphan":
                continue
            total += units(entry["amount"])
            if "fee" in entry:
                fees[entry["txid"]] = units(entry["fee"])
        return total + sum(fees.values()), entries

    def check_wallets(self):
        """Each balance equals its history; the two nodes agree on the tip, and every payment between
        them shows the same amounts on both sides."""
        wait_same_tip(self.nodes)
        histories = {}
        for name, call in (("a", self.a), ("b", self.b)):
            mine = call("getbalances")["mine"]
            balance = units(mine["trusted"]) + units(mine["untrusted_pending"]) + units(mine["immature"])
            summed, histories[name] = self.history_balance(call)
            assert balance == summed, (name, balance, summed)
        b_addresses = {e["address"] for e in histories["b"] if e["category"] == "receive"}
        a_addresses = {e["address"] for e in histories["a"] if e["category"] in ("receive", "generate", "immature")}
        for sender, receiver, addresses in (("a", "b", b_addresses), ("b", "a", a_addresses)):
            sent = sorted((e["txid"], e["address"], -units(e["amount"])) for e in histories[sender]
                          if e["category"] == "send" and e["address"] in addresses and e["confirmations"] >= 0)
            received = sorted((e["txid"], e["address"], units(e["amount"])) for e in histories[receiver]
                              if e["category"] == "receive" and e["confirmations"] >= 0
                              and any(s[0] == e["txid"] for s in sent))
            assert sent == received, (sender, receiver, sent, received)

    def no_secret_in_logs(self):
        self.log("no key, seed or passphrase in any debug log")
        assert len(self.secrets) > 5, self.secrets
        for node in self.nodes:
            log = node.debug_log()
            assert "sendtoaddress" in log, "the log records the calls"
            found = [secret for secret in self.secrets if secret in log]
            assert not found, (node.index, found)


if __name__ == "__main__":
    WalletTwoNodeCliTest().main()
