#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Wallet files under faults, through tarnwick-cli, with the wallet's own defaults. First the reported
steps: a backup never replaces a wallet that the wallets directory holds through a directory link (by
its path through the link or its real one); on a full wallet directory walletpassphrasechange,
setlabel and a persistent lockunspent answer errors naming the wallet and the store's reason, show no
change and still show none after a restart (the old passphrase still opens the wallet); a failed
createwallet p/q/r leaves no p; two creations of one wallet at once: the second is told that the
wallet is being created.

The first of the two creations is held inside the node by its external signer, a small program that
waits for a file the test writes, so that the second one comes while it runs whatever the machine's
speed. The writes fail on a full filesystem: the wallets directory is a small tmpfs, filled up, where
the machine allows the mount; otherwise a file-size limit put on the running node for the step makes
every write past it fail (the node then writes no debug log). The mode in use is logged."""

import os
import sys
import threading

from test_framework.full_disk import FullDiskTestFramework
from test_framework.test_node import wait_until
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

FULL_REASONS = ("database or disk is full", "disk I/O error")

# Run by the node as its -signer: tells that it started, then waits until the test lets it answer
# (with no device, so that its creation fails).
HOLDING_SIGNER = """import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
open(os.path.join(here, "signer_started"), "w").close()
while not os.path.exists(os.path.join(here, "signer_release")):
    time.sleep(0.02)
sys.stderr.write("no device\\n")
sys.exit(1)
"""


class WalletFailedWritesTest(FullDiskTestFramework):
    num_nodes = 1

    def run_test(self):
        self.node = self.nodes[0]
        self.args = self.wallet_dir_args()
        self.signer_dir = os.path.join(self.tmpdir, "signer")
        os.makedirs(self.signer_dir)
        program = os.path.join(self.signer_dir, "holding_signer.py")
        with open(program, "w", encoding="utf-8") as f:
            f.write(HOLDING_SIGNER)
        self.args.append(f"-signer={sys.executable} {program}")
        self.start()

        self.backup_onto_a_linked_wallet()
        self.two_creations_at_once()
        self.full_wallet_directory()

    def start(self, extra=()):
        self.start_for_faults(self.node, self.args + list(extra))

    def cli(self, wallet, method, *params, **kwargs):
        return wallet_cli(self.node, wallet, method, *params, **kwargs)

    def w(self, wallet, method, *params, **kwargs):
        return expect_result(self.cli(wallet, method, *params, **kwargs))

    def backup_onto_a_linked_wallet(self):
        """Wallet c lives outside the wallets directory, linked in as wallets/c, holds 101 coinbases and
        is unloaded: a's backup onto <walletdir>/c/wallet.dat is refused, and so is one onto c's real
        path; c then loads with its coins and its own address."""
        node = self.node
        self.w(None, "createwallet", "a")
        real = os.path.join(self.tmpdir, "elsewhere", "c")
        os.makedirs(os.path.dirname(real))
        self.w(None, "createwallet", real)
        own = self.w(real, "getnewaddress")
        node.generate(101, address=own)
        balances = self.w(real, "getbalances")
        assert balances["mine"]["trusted"] > 0, balances
        self.w(None, "unloadwallet", real)
        os.symlink(real, os.path.join(self.walletdir, "c"))
        assert {"name": "c"} in self.w(None, "listwalletdir")["wallets"]
        before = open(os.path.join(real, "wallet.dat"), "rb").read()
        for destination in (os.path.join(self.walletdir, "c", "wallet.dat"), os.path.join(real, "wallet.dat")):
            expect_error(self.cli("a", "backupwallet", destination), -8,
                         f"Error: {destination} is the database file of the wallet [c], which a backup must not "
                         "replace. Choose another destination.")
        assert open(os.path.join(real, "wallet.dat"), "rb").read() == before
        self.w(None, "loadwallet", "c")
        assert self.w("c", "getbalances") == balances
        assert self.w("c", "getaddressinfo", own)["ismine"]
        self.w(None, "unloadwallet", "c")

    def two_creations_at_once(self):
        """createwallet r while another createwallet r runs (held by its signer): told that the wallet
        is being created, by its name and by its path; once the first one has ended, r can be made."""
        path = os.path.join(self.walletdir, "r")
        outcome = {}

        def first():
            outcome["first"] = self.cli(None, "createwallet", named={
                "wallet_name": "r", "disable_private_keys": True, "external_signer": True})

        holder = threading.Thread(target=first)
        holder.start()
        try:
            wait_until(lambda: os.path.exists(os.path.join(self.signer_dir, "signer_started")),
                       what="the first creation asking its signer")
            for name in ("r", path):
                expect_error(self.cli(None, "createwallet", name), -4, "Wallet already being created.")
            expect_error(self.cli(None, "loadwallet", "r"), -4, "Wallet already being created.")
        finally:
            open(os.path.join(self.signer_dir, "signer_release"), "w").close()
            holder.join()
        kind, value = outcome["first"]
        assert kind == "error", outcome
        # The first one's failure left nothing: r is made now, and is whole.
        assert not os.path.exists(path), os.listdir(self.walletdir)
        assert self.w(None, "createwallet", "r") == {"name": "r"}
        self.w("r", "getnewaddress")

    def full_wallet_directory(self):
        """On a full wallet directory: walletpassphrasechange, setlabel and lockunspent false [coin]
        true, each refused with the store's reason and no change shown; createwallet p/q/r fails and
        leaves no p. After a restart the wallets show the same."""
        node = self.node
        self.w(None, "createwallet", "e", False, False, "pass")
        self.w(None, "createwallet", "l")
        address = self.w("l", "getnewaddress")
        node.generate(1, address=address)
        coin = [{"txid": self.w("l", "listtransactions")[0]["txid"], "vout": 0}]
        shown = {w: self.shown(w) for w in ("e", "l")}

        with self.failing_writes(self.node, new_file_kib=1):
            for wallet, method, params, prefix in (
                    ("e", "walletpassphrasechange", ("pass", "new"), "Error: The wallet passphrase could not be changed: "),
                    ("l", "setlabel", (address, "renamed"), "Error: The label could not be stored: "),
                    ("l", "lockunspent", (False, coin, True), "Locking coin failed: ")):
                kind, value = self.cli(wallet, method, *params)
                self.log(f"{method} on a full wallet directory: {value}")
                assert kind == "error", (method, value)
                code, message = value
                assert code == -4, (method, value)
                expected = f"{prefix}a write to the wallet file of [{wallet}] failed: "
                assert message.startswith(expected) and any(r in message for r in FULL_REASONS), (method, message)
                if method == "walletpassphrasechange":
                    assert message.endswith(". The old passphrase still unlocks the wallet."), message
            kind, value = self.cli(None, "createwallet", "p/q/r")
            assert kind == "error" and value[0] == -4 and any(r in value[1] for r in FULL_REASONS), value
            assert not os.path.exists(os.path.join(self.walletdir, "p")), os.listdir(self.walletdir)
        for wallet in ("e", "l"):
            assert self.shown(wallet) == shown[wallet], wallet
        self.passphrase_is("e", "pass")

        node.stop()
        self.start(["-wallet=e", "-wallet=l"])
        for wallet in ("e", "l"):
            assert self.shown(wallet) == shown[wallet], wallet
        self.passphrase_is("e", "pass")
        # With room the same steps are stored, and a restart finds them.
        self.w("e", "walletpassphrasechange", "pass", "new")
        self.w("l", "setlabel", address, "renamed")
        assert self.w("l", "lockunspent", False, coin, True)
        node.stop()
        self.start(["-wallet=e", "-wallet=l"])
        self.passphrase_is("e", "new")
        assert list(self.w("l", "getaddressesbylabel", "renamed")) == [address]
        assert self.w("l", "listlockunspent") == coin
        node.stop()

    def shown(self, wallet):
        """The wallet's labels with their addresses and its locked coins."""
        labels = {label: self.w(wallet, "getaddressesbylabel", label) for label in self.w(wallet, "listlabels")}
        return labels, self.w(wallet, "listlockunspent")

    def passphrase_is(self, wallet, passphrase):
        """The passphrase opens the wallet, and no other one does."""
        expect_error(self.cli(wallet, "walletpassphrase", "wrong", 10), -14, "Error: The wallet passphrase entered was incorrect.")
        assert self.w(wallet, "walletpassphrase", passphrase, 10) is None
        self.w(wallet, "walletlock")


if __name__ == "__main__":
    WalletFailedWritesTest().main()
