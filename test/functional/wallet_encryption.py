#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Encrypting, unlocking, locking and re-keying wallets through tarnwick-cli on a real node, passphrases
always on the client's standard input: the timed unlock with its cap and relock timers (replaced by a
later unlock, superseded by walletlock, one per wallet, harmless after an unload), the refusals in
order, a locked wallet restored from an older backup that owes the history it cannot derive until
walletpassphrase completes it, a wallet that hands out addresses, is locked and paid at them that owes
nothing, also after a restart, and no passphrase byte in any reply or any file of the data directory."""

import os
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error, wait_until
from test_framework.wallet_cli import expect_error, expect_result, first_receiving_addresses, wallet_cli

NOW = REGTEST_GENESIS_TIME + 3600
CAP = 100_000_000
WRONG = "Error: The wallet passphrase entered was incorrect."
WRONG_NUL = ("Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). If "
             "the passphrase was set with a version of this software prior to 25.0, please try again with only the "
             "characters up to \u2014 but not including \u2014 the first null character. If this is successful, please "
             "set a new passphrase to avoid this issue in the future.")
# Distinctive, so that a stray copy anywhere is found.
FIRST = "Qx7-first-passphrase-zebra-8812"
SECOND = "Qx7-second-passphrase-okapi-5530"
OTHER = "Qx7-other-wallet-passphrase-4471"


class WalletEncryptionTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.args = ["-rpcdoccheck", "-debug=1", f"-mocktime={NOW}", "-keypool=10"]
        node.start_and_wait(self.args)
        self.outputs = []
        for name, named in (("w", {}), ("other", {}), ("plain", {}), ("watch", {"disable_private_keys": True})):
            expect_result(wallet_cli(node, None, "createwallet", named={"wallet_name": name, **named}))
        self.refusals_before_encryption()
        self.encrypting()
        self.timed_unlocks()
        self.two_wallets()
        self.changing()
        self.locked_restore()
        self.handed_out_and_paid()
        self.secrets()

    def call(self, wallet, method, *params, options=(), stdin=None):
        outcome = wallet_cli(self.node, wallet, method, *params, options=options, stdin=stdin)
        self.outputs.append(repr(outcome))
        return outcome

    def unlock(self, wallet, passphrase, timeout):
        return self.call(wallet, "walletpassphrase", timeout, options=["-stdinwalletpassphrase"], stdin=passphrase + "\n")

    def unlocked_until(self, wallet):
        return expect_result(self.call(wallet, "getwalletinfo"))["unlocked_until"]

    def locked(self, wallet):
        # Signing needs the keys; a locked wallet refuses before it reads the address.
        outcome = self.call(wallet, "signmessage", "not an address", "text")
        return outcome[1][0] == -13

    def refusals_before_encryption(self):
        self.log("an unencrypted wallet: the other three commands refuse; without private keys nothing to encrypt")
        for method, options, stdin in (("walletpassphrase", ["-stdinwalletpassphrase"], "x\n"),
                                       ("walletpassphrasechange", ["-stdinwalletpassphrase", "-stdin"], "x\ny\n"),
                                       ("walletlock", [], None)):
            params = [60] if method == "walletpassphrase" else []
            expect_error(self.call("plain", method, *params, options=options, stdin=stdin), -15,
                         f"Error: running with an unencrypted wallet, but {method} was called.")
        expect_error(self.call("watch", "encryptwallet", options=["-stdin"], stdin="x\n"), -16,
                     "Error: wallet does not contain private keys, nothing to encrypt.")
        expect_error(self.call("plain", "encryptwallet", options=["-stdin"], stdin="\n"), -8, "passphrase cannot be empty")

    def encrypting(self):
        self.log("encryptwallet answers its text and leaves the wallet locked")
        reply = expect_result(self.call("w", "encryptwallet", options=["-stdin"], stdin=FIRST + "\n"))
        assert reply == ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to "
                         "make a new backup with the backupwallet RPC."), reply
        assert self.unlocked_until("w") == 0 and self.locked("w")
        expect_error(self.call("w", "encryptwallet", options=["-stdin"], stdin=FIRST + "\n"), -15,
                     "Error: running with an encrypted wallet, but encryptwallet was called.")
        expect_result(self.call("other", "encryptwallet", options=["-stdin"], stdin=OTHER + "\n"))

    def timed_unlocks(self):
        self.log("walletpassphrase: the relock time on the node clock, the cap, the timers")
        locked_before = self.node.rpc("getmemoryinfo")["locked"]["used"]
        assert expect_result(self.unlock("w", FIRST, 60)) is None
        assert self.unlocked_until("w") == NOW + 60 and not self.locked("w")
        # The timer is the wallet's own, and the unlocked wallet signs.
        self.node.wait_for_log("queue run of timer lockwallet(w) in 60 seconds (using HTTP)")
        _, address = first_receiving_addresses(self.node, "w")[0]
        signature = expect_result(self.call("w", "signmessage", address, "unlocked"))
        assert self.node.rpc("verifymessage", address, signature, "unlocked") is True
        assert expect_result(self.call("w", "walletlock")) is None
        assert self.unlocked_until("w") == 0 and self.locked("w")
        # The locked pool's use is back where it was before the wallet held its key.
        used = self.node.rpc("getmemoryinfo")["locked"]["used"]
        assert used == locked_before, (used, locked_before)

        expect_result(self.unlock("w", FIRST, CAP + 1))
        assert self.unlocked_until("w") == NOW + CAP
        self.call("w", "walletlock")

        # The timeout is read first: -8 even with an empty passphrase.
        expect_error(self.unlock("w", "", -1), -8, "Timeout cannot be negative.")
        expect_error(self.unlock("w", "", 10), -8, "passphrase cannot be empty")
        expect_error(self.unlock("w", FIRST + "x", 10), -14, WRONG)
        # A NUL byte inside a passphrase goes over HTTP, as a JSON escape, and is kept.
        assert_rpc_error(-14, WRONG_NUL, self.node.rpc_as, "walletpassphrase", [FIRST[:3] + "\0" + FIRST[3:], 10],
                         path="/wallet/w")
        assert self.locked("w")

        self.log("short unlocks relock on their own; 0 at once")
        for timeout in (1, 0):
            expect_result(self.unlock("w", FIRST, timeout))
            wait_until(lambda: self.unlocked_until("w") == 0, timeout=10, what=f"relock after {timeout} s")
            assert self.locked("w")

        self.log("a second unlock replaces the first timer; walletlock supersedes a pending one")
        expect_result(self.unlock("w", FIRST, 2))
        expect_result(self.unlock("w", FIRST, 60))
        time.sleep(3)
        assert not self.locked("w") and self.unlocked_until("w") == NOW + 60
        expect_result(self.unlock("w", FIRST, 2))
        self.call("w", "walletlock")
        expect_result(self.unlock("w", FIRST, 60))
        time.sleep(3)
        assert not self.locked("w")
        self.call("w", "walletlock")

    def two_wallets(self):
        self.log("two wallets keep separate timers; unloading one before its timer fires is harmless")
        expect_result(self.unlock("w", FIRST, 1))
        expect_result(self.unlock("other", OTHER, 60))
        wait_until(lambda: self.locked("w"), timeout=10, what="first wallet relocked")
        assert not self.locked("other")
        expect_result(self.unlock("other", OTHER, 1))
        expect_result(self.call(None, "unloadwallet", "other"))
        time.sleep(2)
        assert self.node.running()
        expect_result(self.call(None, "loadwallet", "other"))
        assert self.locked("other")

    def changing(self):
        self.log("walletpassphrasechange keeps the lock state and the timer; a wrong old passphrase locks")
        change = ["-stdinwalletpassphrase", "-stdin"]
        assert expect_result(self.call("w", "walletpassphrasechange", options=change, stdin=f"{FIRST}\n{SECOND}\n")) is None
        assert self.locked("w")
        expect_error(self.unlock("w", FIRST, 60), -14, WRONG)
        # The unlocked state and its relock time outlast a change. The unlock is long, as the change's two
        # key derivations can take seconds on a loaded machine.
        expect_result(self.unlock("w", SECOND, 600))
        expect_result(self.call("w", "walletpassphrasechange", options=change, stdin=f"{SECOND}\n{FIRST}\n"))
        assert not self.locked("w") and self.unlocked_until("w") == NOW + 600
        # So does the pending timer: a short one set before a change still relocks after it.
        expect_result(self.unlock("w", FIRST, 2))
        expect_result(self.call("w", "walletpassphrasechange", options=change, stdin=f"{FIRST}\n{SECOND}\n"))
        wait_until(lambda: self.locked("w"), timeout=10, what="the pending timer still relocks")
        expect_result(self.call("w", "walletpassphrasechange", options=change, stdin=f"{SECOND}\n{FIRST}\n"))
        assert self.locked("w")
        expect_result(self.unlock("w", FIRST, 60))
        expect_error(self.call("w", "walletpassphrasechange", options=change, stdin=f"{SECOND}\n{FIRST}\n"), -14, WRONG)
        assert self.locked("w")
        expect_error(self.call("w", "walletpassphrasechange", options=change, stdin=f"{FIRST}\n\n"), -8,
                     "passphrase cannot be empty")
        # Left unlocked, so that a secret would be in memory while the node stops.
        expect_result(self.unlock("w", FIRST, 600))

    def locked_restore(self):
        self.log("a locked restore owes what it cannot derive; walletpassphrase completes it")
        # Backed up before the wallet hands out ML-DSA-44 addresses 0 to 24 and is paid at six of them:
        # locked, the restored copy recognises only its cached indexes 0 to 9.
        backup = os.path.join(self.node.datadir, "w-before-payments.bak")
        assert expect_result(self.call("w", "backupwallet", backup)) is None
        addresses = [expect_result(self.call("w", "getnewaddress", "", "mldsa44")) for _ in range(25)]
        coinbases = []
        for index in (0, 5, 10, 15, 20, 24):
            block = self.node.rpc("generatetoaddress", 1, addresses[index])[0]
            coinbases.append(self.node.rpc("getblock", block)["tx"][0])
            if index == 0:
                first_paid = block, self.node.rpc("getblockcount")
        reply = expect_result(self.call(None, "restorewallet", "restored", backup))
        warning = ("The wallet must be unlocked to complete its history: locked, it cannot derive the addresses that payments "
                   f"from block {first_paid[0]} (height {first_paid[1]}) on may have used. Unlock it with walletpassphrase.")
        assert reply == {"name": "restored", "warnings": [warning]}, reply
        owed = {"hash": first_paid[0], "height": first_paid[1]}

        def found():
            listed = expect_result(self.call("restored", "listtransactions", "*", 100))
            return sorted(coinbases.index(entry["txid"]) for entry in listed if entry["txid"] in coinbases)

        assert found() == [0, 1] and expect_result(self.call("restored", "getwalletinfo"))["incomplete_history"] == owed
        self.node.rpc("generatetoaddress", 1, addresses[0])
        assert found() == [0, 1] and expect_result(self.call("restored", "getwalletinfo"))["incomplete_history"] == owed
        expect_result(self.unlock("restored", FIRST, 600))
        assert found() == [0, 1, 2, 3, 4, 5], found()
        assert "incomplete_history" not in expect_result(self.call("restored", "getwalletinfo"))

    def handed_out_and_paid(self):
        self.log("addresses handed out, the wallet locked and paid at them: nothing owed, across a restart")
        expect_result(self.call(None, "createwallet", "cycle"))
        expect_result(self.call("cycle", "encryptwallet", options=["-stdin"], stdin=FIRST + "\n"))
        expect_result(self.unlock("cycle", FIRST, 600))
        addresses = [expect_result(self.call("cycle", "getnewaddress", "", kind))
                     for kind in ("mldsa44", "mldsa87", "bech32") for _ in range(2)]
        self.call("cycle", "walletlock")
        coinbases = []
        for address in addresses:
            block = self.node.rpc("generatetoaddress", 1, address)[0]
            coinbases.append(self.node.rpc("getblock", block)["tx"][0])

        def paid_and_owed():
            listed = expect_result(self.call("cycle", "listtransactions", "*", 100))
            info = expect_result(self.call("cycle", "getwalletinfo"))
            return sorted(entry["txid"] for entry in listed if entry["txid"] in coinbases), "incomplete_history" in info

        assert paid_and_owed() == (sorted(coinbases), False), paid_and_owed()
        self.node.stop()
        self.node.start_and_wait(self.args)
        log_from = self.node.debug_log_size()
        # Loaded locked without a warning; the unlock scans nothing.
        assert expect_result(self.call(None, "loadwallet", "cycle")) == {"name": "cycle"}
        assert paid_and_owed() == (sorted(coinbases), False), paid_and_owed()
        expect_result(self.unlock("cycle", FIRST, 600))
        assert expect_result(self.call("cycle", "getwalletinfo"))["scanning"] is False
        assert "Completing the wallet's history" not in self.node.debug_log(log_from)
        assert paid_and_owed() == (sorted(coinbases), False), paid_and_owed()

    def secrets(self):
        self.log("no passphrase byte in any reply or any file of the data directory")
        self.node.stop()
        replies = "\n".join(self.outputs)
        secrets = [FIRST, SECOND, OTHER]
        for secret in secrets:
            assert secret not in replies, secret
        found = []
        for root, _, files in os.walk(self.node.datadir):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    data = f.read()
                found += [(path, s) for s in secrets if s.encode() in data or s.encode("utf-16-le") in data]
        assert not found, found


if __name__ == "__main__":
    WalletEncryptionTest().main()
