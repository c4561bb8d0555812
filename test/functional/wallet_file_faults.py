#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Wallet files under faults, through tarnwick-cli. First the reported steps, with the wallet's own
defaults: a createwallet on a full wallet directory fails and leaves no wallet, a second one fails the
same way, loadwallet finds nothing and the node serves on, also when started with -wallet of the name;
a backup of one wallet onto another's file is refused and that wallet keeps its coins after a
restart; encryptwallet with 32 and 200 KiB free fails saying that nothing changed, the wallet then
unencrypted on its old seed; loadwallet on a full directory never calls the wallet corrupted. Then,
with a small keypool: creations with growing room fail at their first writes and in the middle, each
leaving nothing; createwallet killed at moments chosen by fixed seeds leaves no wallet or the whole
one; a backup onto a full filesystem fails and leaves no file; encryptwallet with growing room fails
with nothing changed until it encrypts on a new seed.

The writes fail on a full filesystem: the wallets directory is a small tmpfs, filled up to what a step
leaves free, where the machine allows the mount. Otherwise a file-size limit put on the running node
for the step's command makes every write past that size fail, as a full disk would (the node then
writes no debug log, which would pass the limit). The mode in use is logged."""

import os
import random
import threading
import time

from test_framework.full_disk import FullDiskTestFramework
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

KEYPOOL = 20
FULL_REASONS = ("database or disk is full", "disk I/O error")
NOTHING_CHANGED = "Nothing was changed: the wallet is not encrypted and keeps its keys."
SEEDS = range(4)


class WalletFileFaultsTest(FullDiskTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.args = self.wallet_dir_args()
        self.start()
        node.generate(1)

        # The reported steps, with the wallet's defaults.
        self.creation_on_a_full_directory()
        self.backup_onto_another_wallet()
        self.encryption_with_little_room("c", free_kibs=(32, 200), room_after=False)
        self.load_on_a_full_directory()

        # Around them, with a small keypool that keeps each step short.
        node.stop()
        self.args.append(f"-keypool={KEYPOOL}")
        self.start()
        self.creations_with_growing_room()
        self.killed_creations()
        self.backup_onto_a_full_filesystem()
        self.encryption_with_little_room("e", free_kibs=(8, 32, 48, 96, 200), room_after=True)
        node.stop()

    def start(self, extra=()):
        self.start_for_faults(self.node, self.args + list(extra))

    def cli(self, wallet, method, *params):
        return wallet_cli(self.node, wallet, method, *params)

    def w(self, wallet, method, *params):
        return expect_result(self.cli(wallet, method, *params))

    def creation_on_a_full_directory(self):
        """createwallet x on a full wallet directory (188 KiB free): it fails and leaves nothing, so a
        second createwallet fails the same way rather than finding a database, loadwallet finds no
        wallet, and a start with -wallet=x serves without it."""
        node = self.node
        x = os.path.join(self.walletdir, "x")
        with self.writes_failing(new_file_kib=188):
            for _ in range(2):
                kind, value = self.cli(None, "createwallet", "x")
                assert kind == "error", (kind, value)
                code, message = value
                assert code == -4 and message.startswith("Wallet creation failed. "), value
                assert any(reason in message for reason in FULL_REASONS), message
                assert not os.path.exists(x), value
            expect_error(self.cli(None, "loadwallet", "x"), -18,
                         f"Wallet file verification failed. Failed to load database path '{x}'. Path does not exist.")
        assert node.rpc("getblockcount") == 1
        node.stop()
        self.start(["-wallet=x"])
        assert self.w(None, "listwallets") == []
        assert self.w(None, "listwalletdir") == {"wallets": []}

    def creations_with_growing_room(self):
        """A createwallet that fails for the full directory is absent: load and a second creation find
        nothing of it. The room left grows until the creation goes through, so that it fails at its
        first writes and in the middle."""
        node = self.node
        self.w(None, "createwallet", "probe")
        self.w(None, "unloadwallet", "probe")
        whole_kib = os.path.getsize(os.path.join(self.walletdir, "probe", "wallet.dat")) // 1024
        self.log(f"a new wallet's file: {whole_kib} KiB")
        failures = []
        for free_kib in range(4, 2 * whole_kib, 4):
            with self.writes_failing(new_file_kib=free_kib):
                kind, value = self.cli(None, "createwallet", "x")
            if kind == "result":
                break
            code, message = value
            assert code == -4 and any(reason in message for reason in FULL_REASONS), value
            failures.append(message.split(". ")[0])
            assert not os.path.exists(os.path.join(self.walletdir, "x")), value
            assert {"name": "x"} not in self.w(None, "listwalletdir")["wallets"]
            # The node serves on; the wallet is not there to load.
            expect_error(self.cli(None, "loadwallet", "x"), -18,
                         f"Wallet file verification failed. Failed to load database path "
                         f"'{os.path.join(self.walletdir, 'x')}'. Path does not exist.")
            assert node.rpc("getblockcount") > 0
        self.log(f"creations that failed: {failures}")
        assert "Wallet creation failed" in failures, failures
        assert kind == "result" and value == {"name": "x"}, (kind, value)
        self.w("x", "getnewaddress")

    def killed_creations(self):
        """createwallet killed at seeded moments, with and without a passphrase: after a restart the
        wallet loads whole, or is absent (what the killed creation left is replaced by the next one)."""
        node = self.node
        took = {}
        for passphrase in ("", "kill pass"):
            start = time.monotonic()
            expect_result(self.create(f"timed{len(passphrase)}", passphrase))
            took[passphrase] = time.monotonic() - start
        self.log(f"undisturbed creations: {took}")
        outcomes = set()
        for seed in SEEDS:
            passphrase = "kill pass" if seed % 2 else ""
            name = f"k{seed}"
            worker = threading.Thread(target=self.create_until_killed, args=(name, passphrase))
            worker.start()
            time.sleep(random.Random(f"create-{seed}").uniform(0.0, 1.5 * took[passphrase]))
            node.kill()
            worker.join()
            self.start()
            kind, value = self.cli(None, "loadwallet", name)
            if kind == "result":
                outcomes.add("whole")
                info = self.w(name, "getwalletinfo")
                assert ("unlocked_until" in info) == bool(passphrase), info
                assert len([d for d in self.w(name, "listdescriptors")["descriptors"] if d["active"]]) == 6
                expect_error(self.cli(None, "createwallet", name), -4,
                             f"Wallet file verification failed. Failed to create database path "
                             f"'{os.path.join(self.walletdir, name)}'. Database already exists.")
                continue
            outcomes.add("absent")
            code, message = value
            assert code == -18, value
            assert message.endswith("Path does not exist.") or "did not finish" in message, message
            made = expect_result(self.create(name, passphrase))
            assert made["name"] == name, made
            for warning in made.get("warnings", []):
                assert warning.startswith("An earlier creation of this wallet did not finish; "), made
            assert ("unlocked_until" in self.w(name, "getwalletinfo")) == bool(passphrase)
        self.log(f"killed creations: {sorted(outcomes)}")

    def backup_onto_another_wallet(self):
        """createwallet a, createwallet b, 101 blocks mined to b, then a's backup onto b's file: refused,
        and after a restart b still holds its keys and coins."""
        node = self.node
        self.w(None, "createwallet", "a")
        self.w(None, "createwallet", "b")
        node.generate(101, address=self.w("b", "getnewaddress"))
        balances = self.w("b", "getbalances")
        assert balances["mine"]["trusted"] > 0, balances
        b_file = os.path.join(self.walletdir, "b", "wallet.dat")
        expect_error(self.cli("a", "backupwallet", b_file), -8,
                     f"Error: {b_file} is the database file of the wallet [b], which a backup must not replace. "
                     "Choose another destination.")
        node.stop()
        self.start(["-wallet=b"])
        assert self.w("b", "getbalances") == balances

    def backup_onto_a_full_filesystem(self):
        """A backup that does not fit fails and leaves neither the file nor its temporary; with room it
        is written."""
        self.w(None, "loadwallet", "b")
        destination = os.path.join(self.walletdir, "b-backup.dat")
        with self.writes_failing(new_file_kib=8):
            expect_error(self.cli("b", "backupwallet", destination), -4, "Error: Wallet backup failed!")
        assert not os.path.exists(destination) and not os.path.exists(destination + ".tmp")
        assert self.w("b", "backupwallet", destination) is None
        assert os.path.getsize(destination) > 0

    def encryption_with_little_room(self, name, free_kibs, room_after):
        """encryptwallet with each amount of room left in turn: it fails saying that nothing changed,
        the wallet unencrypted and on its old seed, or it encrypts on a new seed (then the rest are
        not tried). With room_after, it encrypts once there is room."""
        self.w(None, "createwallet", name)
        handed_out = self.w(name, "getnewaddress", "", "bech32")
        seed = self.active_xpub(name)
        kind = "error"
        for free_kib in free_kibs:
            with self.writes_failing(grow_kib=free_kib, wallet=name):
                kind, value = self.cli(name, "encryptwallet", "pass")
            self.log(f"encryptwallet of {name} with {free_kib} KiB free: {kind}")
            if kind == "result":
                break
            code, message = value
            assert code == -16 and message.startswith("Error: Failed to encrypt the wallet. "), value
            assert message.endswith(NOTHING_CHANGED) and any(r in message for r in FULL_REASONS), message
            info = self.w(name, "getwalletinfo")
            assert "unlocked_until" not in info, info
            expect_error(self.cli(name, "walletpassphrase", "pass", 10), -15,
                         "Error: running with an unencrypted wallet, but walletpassphrase was called.")
            assert self.active_xpub(name) == seed
            assert self.w(name, "getaddressinfo", handed_out)["ismine"]
            assert self.w(name, "getnewaddress", "", "bech32") != handed_out
        if kind == "error" and not room_after:
            return
        assert free_kibs.index(free_kib) > 0, "the least room never fails"
        if kind == "error":
            self.w(name, "encryptwallet", "pass")
        assert self.active_xpub(name) != seed
        self.w(name, "walletpassphrase", "pass", 10)
        assert self.w(name, "getaddressinfo", handed_out)["ismine"]
        self.w(name, "walletlock")

    def load_on_a_full_directory(self):
        """A wallet loaded while nothing can be written: it loads, or the error gives the store's
        reason; it is never called corrupted. Its coins are there either way."""
        balances = self.w("b", "getbalances")
        self.w(None, "unloadwallet", "b")
        with self.writes_failing(grow_kib=0, wallet="b"):
            kind, value = self.cli(None, "loadwallet", "b")
        self.log(f"loadwallet with no room: {kind}")
        if kind == "error":
            code, message = value
            assert "corrupted" not in message and "a write to the wallet file failed: " in message, value
            self.w(None, "loadwallet", "b")
        assert self.w("b", "getbalances") == balances

    def active_xpub(self, wallet):
        keys = expect_result(wallet_cli(self.node, wallet, "gethdkeys", named={"active_only": True}))
        assert len(keys) == 1, keys
        return keys[0]["xpub"]

    def create_until_killed(self, name, passphrase):
        """create, whose client may see the node go away in the middle."""
        try:
            self.create(name, passphrase)
        except (AssertionError, OSError):
            pass

    def create(self, name, passphrase):
        """createwallet of the name, encrypted with the passphrase unless it is empty."""
        return self.cli(None, "createwallet", name, *((False, False, passphrase) if passphrase else ()))

    def writes_failing(self, new_file_kib=None, grow_kib=None, wallet=None):
        """While the block runs, writes fail beyond about new_file_kib KiB in new files, or beyond
        grow_kib KiB more than the wallet's file holds now."""
        grown = None if wallet is None else os.path.join(self.walletdir, wallet, "wallet.dat")
        return self.failing_writes(self.node, new_file_kib=new_file_kib, grow_kib=grow_kib, grown_file=grown)


if __name__ == "__main__":
    WalletFileFaultsTest().main()
