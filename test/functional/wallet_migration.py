#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Legacy wallet files migrated through tarnwick-cli migratewallet on a chain that pays them: the migrated
wallet and its watch-only side wallet find every payment (balances and history equal to those of a copy
migrated before the payments, which followed them live), and a SIGKILL at random moments (fixed seeds)
during a migration: after the restart the wallet is either migrated whole, or still the legacy file and
migrates again, or converted to the new file format but not yet migrated (a legacy wallet holding every
transaction); in every case restorewallet refuses the backup the migration wrote, in the old file format,
and the backup put in place migrates to the same wallet.

The legacy files come from tarnwick-legacywalletgen: the same seed, watched script and solvable script
every time, so copies of one file are the same wallet."""

import glob
import os
import random
import shutil
import threading
import time

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli
from test_framework.walletgen import make_legacy_wallet

SEEDS = range(4)
# The watched key of the generated legacy file (32 bytes of 0x52), paid by the test.
WATCHED = signer.Key(int.from_bytes(bytes([0x52]) * 32, "big"))
FEE = 10_000
NO_BERKELEY = "Build does not support Berkeley DB database format."
VERIFY = "Wallet file verification failed. "


class WalletMigrationTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-keypool=3", "-rpcthreads=8"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.walletdir = os.path.join(node.netdir, "wallets")
        self.pristine = os.path.join(self.tmpdir, "legacy.dat")
        make_legacy_wallet(self.binary, self.pristine, side_scripts=True)
        self.key = signer.Key.from_seed("wallet_migration")
        node.generate(signer.COINBASE_MATURITY + 5, address=self.key.address)

        self.probe_follows_payments()
        self.migrated_after_payments()
        self.killed_migrations()
        node.stop()

    # Helpers.
    def place(self, name, source=None):
        os.makedirs(os.path.join(self.walletdir, name))
        shutil.copyfile(source or self.pristine, os.path.join(self.walletdir, name, "wallet.dat"))

    def cli(self, wallet, method, *params):
        return expect_result(wallet_cli(self.node, wallet, method, *params))

    def migrate(self, name):
        result = self.cli(None, "migratewallet", name)
        assert (result["wallet_name"], result["watchonly_name"], result["solvables_name"]) == \
            (name, f"{name}_watchonly", f"{name}_solvables"), result
        assert os.path.isfile(result["backup_path"]), result
        return result

    def view(self, name):
        """What a migrated wallet and its watch-only side show: balances and history (txid, category,
        amount, confirmations), side by side."""
        def history(wallet):
            return sorted((e["txid"], e["category"], e["amount"], e["confirmations"])
                          for e in self.cli(wallet, "listtransactions", "*", 1000, 0, True))
        return (self.cli(name, "getbalances"), history(name), history(f"{name}_watchonly"))

    # Parts.
    def probe_follows_payments(self):
        self.log("a copy migrated first, then paid: the wallet's address and the watched script")
        node = self.node
        self.place("probe")
        self.migrate("probe")
        address = self.cli("probe", "getnewaddress", "", "bech32")
        script = bytes.fromhex(self.cli("probe", "getaddressinfo", address)["scriptPubKey"])
        for height, outputs in ((1, [(2 * signer.COIN, script)]), (2, [(signer.COIN, WATCHED.script)]),
                                (3, [(3 * signer.COIN, script), (signer.COIN // 2, WATCHED.script)])):
            txid, n, value = signer.coinbase_output(node, height)
            change = value - sum(v for v, _ in outputs) - FEE
            tx = signer.create_spend(self.key, [(txid, n, value)], outputs + [(change, self.key.script)])
            node.rpc("sendrawtransaction", tx.serialize().hex())
            node.generate(1, address=self.key.address)
        node.generate(1, address=address)
        self.expected = self.view("probe")
        balances, history, watched = self.expected
        assert round(balances["mine"]["trusted"] * signer.COIN) == 5 * signer.COIN, balances
        assert balances["mine"]["immature"] > 0, balances
        assert [e[1] for e in history] .count("receive") == 2 and len(history) == 3, history
        assert sorted(e[2] for e in watched) == [0.5, 1], watched

    def migrated_after_payments(self):
        self.log("a copy migrated after the payments finds them all")
        self.place("late")
        self.migrate("late")
        assert self.view("late") == self.expected, (self.view("late"), self.expected)
        solvables = self.cli("late_solvables", "getwalletinfo")
        assert solvables["private_keys_enabled"] is False and solvables["txcount"] == 0, solvables

    def killed_migrations(self):
        node = self.node
        started = time.monotonic()
        self.place("timed")
        self.migrate("timed")
        took = time.monotonic() - started
        self.log(f"SIGKILL during migratewallet (an undisturbed one took {took:.2f} s)")
        # A clean stop writes the chain state, so that each restart below finds the chain complete
        # before it loads any wallet.
        node.stop()
        node.start_and_wait()
        outcomes = []
        for seed in SEEDS:
            name = f"k{seed}"
            self.place(name)
            worker = threading.Thread(target=self.migrate_until_killed, args=(name,))
            worker.start()
            time.sleep(random.Random(f"migrate-{seed}").uniform(0.0, 1.2 * took))
            node.kill()
            worker.join()
            node.start_and_wait()
            outcomes.append(self.after_kill(name))
            node.stop()
            node.start_and_wait()
        self.log(f"outcomes: {outcomes}")

    def migrate_until_killed(self, name):
        try:
            wallet_cli(self.node, None, "migratewallet", name)
        except AssertionError:
            pass  # the client's connection died with the node: not an RPC error

    def after_kill(self, name):
        """Checks the wallet after a kill during its migration; what was found."""
        node = self.node
        # The side wallets the migration made are on the start-up list, the migrated one is not.
        loaded = self.cli(None, "listwallets")
        kind, value = wallet_cli(node, None, "loadwallet", name)
        backups = glob.glob(os.path.join(self.walletdir, name, "*.legacy.bak"))
        converted = kind == "result" and self.cli(name, "getwalletinfo")["descriptors"] is False
        if converted:
            # Killed after the conversion to the new file format, before the descriptors: a legacy
            # wallet that loads and finds what its keys and watched script were paid (the address the
            # descriptors handed out lies beyond its key pool), and the backup to start again from.
            outcome = "converted"
            held = {e["txid"] for e in self.cli(name, "listtransactions", "*", 1000, 0, True)}
            watched = {e[0] for e in self.expected[2]}
            assert watched <= held <= watched | {e[0] for e in self.expected[1]}, (held, self.expected)
            assert len(backups) == 1, backups
            self.cli(None, "unloadwallet", name, False)
        else:
            if kind == "result":
                assert self.cli(name, "getwalletinfo")["descriptors"] is True
                for side in ("watchonly", "solvables"):
                    if f"{name}_{side}" not in loaded:
                        self.cli(None, "loadwallet", f"{name}_{side}")
                outcome = "migrated"
            else:
                code, message = value
                assert code == -18 and NO_BERKELEY in message, value
                # Still the file as it was: migrating it again does the work.
                assert not any(f"{name}_{side}" in loaded for side in ("watchonly", "solvables")), loaded
                self.migrate(name)
                outcome = "legacy"
            assert self.view(name) == self.expected, (name, self.view(name), self.expected)
            for wallet in (name, f"{name}_watchonly", f"{name}_solvables"):
                self.cli(None, "unloadwallet", wallet, False)

        # The backup written before anything else holds the original. restorewallet cannot load a file
        # of the old format and leaves nothing behind; put in place and migrated, it is the same wallet.
        if backups:
            restored = f"r{name}"
            path = os.path.join(self.walletdir, restored)
            expect_error(wallet_cli(node, None, "restorewallet", restored, backups[0]), -18,
                         f"{VERIFY}Failed to open database path '{path}'. {NO_BERKELEY}")
            assert not os.path.exists(path)
            self.place(restored, backups[0])
            self.migrate(restored)
            assert self.view(restored) == self.expected
            for wallet in (restored, f"{restored}_watchonly", f"{restored}_solvables"):
                self.cli(None, "unloadwallet", wallet, False)
        return outcome


if __name__ == "__main__":
    WalletMigrationTest().main()
