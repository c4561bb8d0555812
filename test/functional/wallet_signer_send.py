#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""An external-signer wallet whose signing device (the -signer program, a key-holding fake device)
answers with a signed PSVT of another transaction than it was sent: for send {"<dest>": 2.25}
through tarnwick-cli, one that pays the first output elsewhere and one that drops the change, each
refused with nothing in the mempool, nothing in the wallet's list and the balance unchanged; the same
refusal on every other command that signs through the device (sendall, walletprocesspsvt, bumpfee),
the commands that never reach it (sendtoaddress, sendmany, walletcreatefundedpsvt, psvtbumpfee), and
an honest device that only adds its signatures, whose payment and fee bump go out as the wallet
built them."""

import json
import os
import sys
from decimal import Decimal

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.signer import COINBASE_MATURITY
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

OTHER_TRANSACTION = "External signer returned a different transaction than the one it was asked to sign"
LOGGED = "Failed to sign: Signer returned a PSVT of a different transaction: txid "
NO_PRIVATE_KEYS = "Error: Private keys are disabled for this wallet"
DEVICE_SEED = "wallet_signer_send device"
WALLET = "hww"


def coins(value):
    return Decimal(str(value)).quantize(Decimal("0.00000001"))


class WalletSignerSendTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_framework", "fake_signer.py")
        self.replies = os.path.join(node.datadir, "signer_replies.json")
        self.calls = os.path.join(node.datadir, "signer_calls.log")
        root = signer.ExtKey.from_seed(DEVICE_SEED)
        fingerprint = root.fingerprint().hex()
        account = f"[{fingerprint}/84h/1h/0h]{root.derive(signer.ACCOUNT_PATH).xpub()}"
        self.device = {
            "enumerate": {"json": [{"fingerprint": fingerprint, "model": "test device"}]},
            "getdescriptors": {"json": {"receive": [f"wpkh({account}/0/*)"], "internal": [f"wpkh({account}/1/*)"]}},
        }
        self.attacker = signer.Key.from_seed("wallet_signer_send attacker")
        self.device_mode("honest")
        os.makedirs(os.path.dirname(self.replies), exist_ok=True)
        node.start_and_wait(["-rpcdoccheck", "-keypool=3", f"-signer={sys.executable} {program} --replies {self.replies} --log {self.calls}"])

        expect_result(wallet_cli(node, None, "createwallet", named={"wallet_name": WALLET, "disable_private_keys": True,
                                                                     "external_signer": True}))
        expect_result(wallet_cli(node, None, "createwallet", named={"wallet_name": "payee"}))
        funded = self.w("getnewaddress", "", "bech32")
        node.generate(1, address=funded)
        node.generate(COINBASE_MATURITY)
        self.dest = expect_result(wallet_cli(node, "payee", "getnewaddress", "", "bech32"))

        self.changed_transactions_refused()
        self.commands_that_never_reach_the_device()
        self.honest_device_signs()
        self.changed_bump_refused()
        node.stop()

    def w(self, method, *params):
        return expect_result(wallet_cli(self.node, WALLET, method, *params))

    def device_mode(self, mode, **options):
        replies = dict(self.device, signtx={"sign": {"seed": DEVICE_SEED, "mode": mode, **options}})
        with open(self.replies, "w", encoding="utf-8") as f:
            json.dump(replies, f)

    def device_runs(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def wallet_state(self):
        """What a refused signing must leave as it was: the pool, the wallet's list, coins and balances."""
        return (self.node.rpc("getrawmempool"), self.w("listtransactions", "*", 1000), self.w("listunspent", 0),
                self.w("listlockunspent"), self.w("getbalances")["mine"])

    def expect_refused(self, method, *params, code=-25, message=OTHER_TRANSACTION):
        """The call fails with the refusal after the device was asked to sign, and nothing changed."""
        before = self.wallet_state()
        runs = len(self.device_runs())
        log_size = self.node.debug_log_size()
        expect_error(wallet_cli(self.node, WALLET, method, *params), code, message)
        # The device is found (enumerate), then asked to sign.
        asked = self.device_runs()[runs:]
        assert [run["args"][-1] for run in asked[:-1]] == ["enumerate"] and asked[-1]["stdin"].startswith("signtx "), asked
        assert LOGGED in self.node.debug_log(log_size), method
        assert self.wallet_state() == before, method

    def changed_transactions_refused(self):
        self.log("send {dest: 2.25}: a device that pays the first output elsewhere is refused, nothing committed")
        before = self.wallet_state()
        assert before[0] == [] and coins(before[4]["trusted"]) > 2, before
        self.device_mode("pay_first_output_to", script=self.attacker.script.hex())
        self.expect_refused("send", {self.dest: 2.25})

        self.log("send {dest: 2.25}: a device that drops the change (a fee of the whole rest) is refused")
        self.device_mode("drop_change")
        self.expect_refused("send", {self.dest: 2.25})
        # The refusal names both transactions: neither is the wallet's nor in the pool.
        line = next(l for l in reversed(self.node.debug_log().splitlines()) if LOGGED in l)
        answered, sent = line.split(LOGGED)[1].split(", sent ")
        for txid in (answered, sent.strip()):
            expect_error(wallet_cli(self.node, WALLET, "gettransaction", txid), -5, "Invalid or non-wallet transaction id")

        self.log("sendall and walletprocesspsvt refuse the changed answer alike")
        self.device_mode("pay_first_output_to", script=self.attacker.script.hex())
        self.expect_refused("sendall", [self.dest])
        runs = len(self.device_runs())
        created = self.w("walletcreatefundedpsvt", [], {self.dest: 1})
        assert len(self.device_runs()) == runs, "creating a PSVT asked the device"
        self.expect_refused("walletprocesspsvt", created["psvt"])
        self.device_mode("drop_change")
        self.expect_refused("walletprocesspsvt", created["psvt"])

    def commands_that_never_reach_the_device(self):
        self.log("sendtoaddress and sendmany never ask the device: the wallet has no private keys")
        runs = len(self.device_runs())
        before = self.wallet_state()
        expect_error(wallet_cli(self.node, WALLET, "sendtoaddress", self.dest, 1), -4, NO_PRIVATE_KEYS)
        expect_error(wallet_cli(self.node, WALLET, "sendmany", "", {self.dest: 1}), -4, NO_PRIVATE_KEYS)
        assert len(self.device_runs()) == runs and self.wallet_state() == before

    def honest_device_signs(self):
        self.log("an honest device only adds its signatures: walletprocesspsvt completes, send commits")
        self.device_mode("honest")
        created = self.w("walletcreatefundedpsvt", [], {self.dest: 1})
        processed = self.w("walletprocesspsvt", created["psvt"])
        assert processed["complete"] is True, processed
        decoded = self.node.rpc("decodepsvt", created["psvt"])
        assert self.node.rpc("decoderawtransaction", processed["hex"])["txid"] == decoded["tx"]["txid"]

        reply = self.w("send", {self.dest: 2.25})
        assert reply["complete"] is True, reply
        self.paid = reply["txid"]
        assert self.node.rpc("getrawmempool") == [self.paid]
        self.expect_pays(self.paid, 2.25)

    def expect_pays(self, txid, amount):
        """The pool's transaction pays the destination the amount and the rest back to the wallet, at
        the fee the wallet reckoned."""
        entry = self.node.rpc("getmempoolentry", txid)
        wtx = self.w("gettransaction", txid)
        assert coins(entry["fees"]["base"]) == -coins(wtx["fee"]), (entry, wtx)
        outputs = self.node.rpc("decoderawtransaction", self.node.rpc("getrawtransaction", txid))["vout"]
        paid = {o["scriptPubKey"]["address"]: coins(o["value"]) for o in outputs}
        assert paid.pop(self.dest) == coins(amount), outputs
        assert len(paid) == 1 and self.w("getaddressinfo", next(iter(paid)))["ismine"], outputs

    def changed_bump_refused(self):
        self.log("bumpfee: a device that changes the replacement is refused; the payment stays in the pool")
        self.device_mode("pay_first_output_to", script=self.attacker.script.hex())
        self.expect_refused("bumpfee", self.paid, code=-4)

        self.log("psvtbumpfee never asks the device; an honest device's bump replaces the payment")
        runs = len(self.device_runs())
        bumped = self.w("psvtbumpfee", self.paid)
        assert "psvt" in bumped and len(self.device_runs()) == runs, bumped
        self.device_mode("honest")
        replacement = self.w("bumpfee", self.paid)["txid"]
        assert self.node.rpc("getrawmempool") == [replacement]
        self.expect_pays(replacement, 2.25)


if __name__ == "__main__":
    WalletSignerSendTest().main()
