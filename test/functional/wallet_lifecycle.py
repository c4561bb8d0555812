#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Creating, listing, loading, unloading and migrating wallets on a real node, through tarnwick-cli and
over raw HTTP: each flag of createwallet and its refusals, the wallet directory listing, the load and
unload errors, the start-up list in settings.json across a restart and when it cannot be written, users
whom -rpcauth restricts to one wallet or to none, and the migration of legacy wallet files."""

import json
import os
import shutil

from rpc_auth import rpcauth_value
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError
from test_framework.walletgen import make_legacy_wallet

HERE = os.path.dirname(os.path.abspath(__file__))
LEGACY_FIXTURE = os.path.join(HERE, "..", "..", "src", "test", "data", "legacy_wallet", "simple_le.dat")

RESTRICTED = "Wallet usage is restricted."
NOT_LOADED = "Requested wallet does not exist or is not loaded"
DIFFERENT = "The RPC endpoint wallet and the wallet name parameter specify different wallets"
NEITHER = "Either the RPC endpoint wallet or the wallet name parameter must be provided"
LEGACY = "Legacy wallets are not supported. Create a descriptor wallet."
SIGNER = "Private keys must be disabled when using an external signer"
WATCH_PASS = ("Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, "
              "so cannot be used for wallets with private keys disabled.")
EMPTY_PASS = "Empty string given as passphrase, wallet will not be encrypted."
VERIFY = "Wallet file verification failed. "
NO_BERKELEY = "Build does not support Berkeley DB database format."
NOT_FOR_RESTRICTED = "Method not available for wallet-restricted RPC users"
ADD_WARNING = "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."
DECRYPTION = "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."
ALREADY_DESCRIPTORS = "Error: This wallet is already a descriptor wallet"
REMOVE_WARNING = ("Wallet load on startup setting could not be updated, so wallet may still be loaded next node "
                  "startup.")

USERS = {"alice": ("alice-pw", "a"), "nobody": ("nobody-pw", "-")}


class WalletLifecycleTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.start_args = ["-rpcdoccheck", "-debug=rpc"] + [f"-rpcauth={rpcauth_value(user, password, wallet)}"
                                              for user, (password, wallet) in USERS.items()]
        node.start_and_wait(self.start_args)
        self.wallet_dir = os.path.join(node.netdir, "wallets")
        assert os.path.isdir(self.wallet_dir), self.wallet_dir
        self.creating()
        self.listing()
        self.loading()
        self.unloading()
        self.restricted_users()
        self.load_on_startup()
        self.unwritable_settings()
        self.migrating()
        node.stop()

    # One call, by the client or by HTTP; ("result", value) or ("error", (code, message)).
    def call(self, via, method, *params, wallet=None, user=None, named=None):
        if via == "cli":
            return self.cli_call(method, params, wallet, user, named)
        path = "/" if wallet is None else "/wallet/" + wallet
        auth = None if user is None else (user, USERS[user][0])
        try:
            return "result", self.node.rpc_as(method, named if named is not None else list(params), auth=auth,
                                              path=path)
        except RPCError as e:
            return "error", (e.code, e.message)

    def cli_call(self, method, params, wallet, user, named):
        words = []
        if wallet is not None:
            words.append(f"-rpcwallet={wallet}")
        if user is not None:
            words += [f"-rpcuser={user}", f"-rpcpassword={USERS[user][0]}"]
        if named is not None:
            words += ["-named", method]
            words += [f"{k}={v if isinstance(v, str) else json.dumps(v)}" for k, v in named.items()]
        else:
            words += [method] + [p if isinstance(p, str) else json.dumps(p) for p in params]
        out, err, status = self.node.cli(*words)
        if status != 0:
            head, _, message = err.partition("\nerror message:\n")
            assert head.startswith("error code: ") and message.endswith("\n"), (words, status, err)
            code = int(head[len("error code: "):])
            assert status == abs(code) % 256, (words, status, code)
            return "error", (code, message[:-1])
        assert err == "", (words, err)
        return "result", json.loads(out)

    def expect(self, outcome, kind, value, prefix=False):
        got_kind, got = outcome
        assert got_kind == kind, outcome
        if kind == "error" and prefix:
            assert got[0] == value[0] and got[1].startswith(value[1]), (got, value)
        else:
            assert got == value, (got, value)

    def loaded(self):
        return self.node.rpc("listwallets")

    def settings(self):
        with open(os.path.join(self.node.netdir, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def creating(self):
        self.log("createwallet: each flag, by the client and over HTTP")
        made = [
            ("cli", "plain", None, [], {"name": "plain"}),
            ("http", "watch", None, ["watch", True], {"name": "watch"}),
            ("cli", "blank", None, ["blank", False, True], {"name": "blank"}),
            ("http", "reuse", None, ["reuse", False, False, None, True], {"name": "reuse"}),
            ("cli", "emptypass", {"wallet_name": "emptypass", "passphrase": ""}, [],
             {"name": "emptypass", "warnings": [EMPTY_PASS]}),
            ("http", "enc", None, ["enc", False, False, "correct horse battery"], {"name": "enc"}),
            ("http", "", None, [""], {"name": ""}),
        ]
        for via, name, named, params, result in made:
            outcome = self.call(via, "createwallet", *(params or [name]), named=named)
            self.expect(outcome, "result", result)
        assert self.loaded() == ["plain", "watch", "blank", "reuse", "emptypass", "enc", ""], self.loaded()

        self.log("createwallet refusals leave nothing loaded and nothing on disk")
        refused = [
            ("cli", {"wallet_name": "old", "descriptors": False}, (-4, LEGACY), False),
            ("http", {"wallet_name": "old", "disable_private_keys": True, "blank": True, "avoid_reuse": True,
                      "descriptors": False, "load_on_startup": True, "external_signer": True}, (-4, LEGACY), False),
            ("cli", {"wallet_name": "plain"}, (-4, VERIFY), True),
            ("http", {"wallet_name": "plain"}, (-4, VERIFY), True),
            ("cli", {"wallet_name": "signer", "external_signer": True}, (-4, SIGNER), False),
            ("http", {"wallet_name": "watchpass", "disable_private_keys": True, "passphrase": "pw"}, (-4, WATCH_PASS),
             False),
        ]
        for via, named, error, prefix in refused:
            self.expect(self.call(via, "createwallet", named=named), "error", error, prefix=prefix)
        assert self.loaded() == ["plain", "watch", "blank", "reuse", "emptypass", "enc", ""], self.loaded()
        for name in ("old", "signer", "watchpass"):
            assert not os.path.exists(os.path.join(self.wallet_dir, name)), name
        assert "correct horse battery" not in self.node.debug_log()

    def listing(self):
        self.log("listwallets and listwalletdir, a file directly in the directory named \"\"")
        os.makedirs(os.path.join(self.wallet_dir, "legacy"))
        shutil.copyfile(LEGACY_FIXTURE, os.path.join(self.wallet_dir, "legacy", "wallet.dat"))
        for via in ("cli", "http"):
            kind, listed = self.call(via, "listwalletdir")
            assert kind == "result" and list(listed) == ["wallets"], listed
            names = sorted(entry["name"] for entry in listed["wallets"])
            assert names == sorted(["plain", "watch", "blank", "reuse", "emptypass", "enc", "", "legacy"]), names
            self.expect(self.call(via, "listwallets"), "result",
                        ["plain", "watch", "blank", "reuse", "emptypass", "enc", ""])

    def loading(self):
        self.log("loadwallet: loaded, missing and legacy wallets")
        self.expect(self.call("cli", "loadwallet", "plain"), "error", (-35, 'Wallet "plain" is already loaded.'))
        self.expect(self.call("http", "loadwallet", "plain"), "error", (-35, 'Wallet "plain" is already loaded.'))
        self.expect(self.call("cli", "loadwallet", "missing"), "error", (-18, VERIFY), prefix=True)
        for via in ("cli", "http"):
            kind, (code, message) = self.call(via, "loadwallet", "legacy")
            assert kind == "error" and code == -18, (code, message)
            assert message.startswith(VERIFY + "Failed to open database path") and NO_BERKELEY in message, message
        assert not os.path.exists(os.path.join(self.wallet_dir, "missing"))

    def unloading(self):
        self.log("unloadwallet: names from the endpoint and the argument, and its refusals")
        self.expect(self.call("http", "unloadwallet", "blank", wallet="plain"), "error", (-8, DIFFERENT))
        self.expect(self.call("cli", "unloadwallet", "blank", wallet="plain"), "error", (-8, DIFFERENT))
        self.expect(self.call("http", "unloadwallet"), "error", (-8, NEITHER))
        self.expect(self.call("cli", "unloadwallet"), "error", (-8, NEITHER))
        self.expect(self.call("http", "unloadwallet", "unknown"), "error", (-18, NOT_LOADED))
        self.expect(self.call("cli", "unloadwallet", wallet="blank"), "result", {})
        self.expect(self.call("cli", "unloadwallet", wallet="blank"), "error", (-18, NOT_LOADED))
        self.expect(self.call("http", "unloadwallet", "reuse", wallet="reuse"), "result", {})
        self.expect(self.call("http", "unloadwallet", "reuse"), "error", (-18, NOT_LOADED))
        # The unload returns once the wallet is gone, so it loads again at once.
        for via in ("cli", "http"):
            self.expect(self.call(via, "loadwallet", "blank"), "result", {"name": "blank"})
            self.expect(self.call(via, "unloadwallet", "blank"), "result", {})
        self.expect(self.call("http", "loadwallet", "reuse"), "result", {"name": "reuse"})
        assert self.loaded() == ["plain", "watch", "emptypass", "enc", "", "reuse"], self.loaded()

    def restricted_users(self):
        self.log("-rpcauth users restricted to one wallet and to none")
        everything = self.loaded()
        for via in ("cli", "http"):
            for user in USERS:
                self.expect(self.call(via, "listwallets", user=user), "result", everything)
                self.expect(self.call(via, "loadwallet", "blank", user=user), "error", (-18, RESTRICTED))
                self.expect(self.call(via, "createwallet", "other", user=user), "error", (-4, RESTRICTED))
                self.expect(self.call(via, "unloadwallet", "plain", user=user), "error", (-18, NOT_LOADED))
                self.expect(self.call(via, "migratewallet", "plain", user=user), "error", (-32601, NOT_FOR_RESTRICTED))
        self.expect(self.call("cli", "createwallet", "-", user="nobody"), "error", (-4, RESTRICTED))
        self.expect(self.call("http", "loadwallet", "-", user="nobody"), "error", (-18, RESTRICTED))
        self.expect(self.call("cli", "createwallet", "a", user="alice"), "result", {"name": "a"})
        self.expect(self.call("http", "unloadwallet", wallet="a", user="alice"), "result", {})
        self.expect(self.call("cli", "loadwallet", "a", user="alice"), "result", {"name": "a"})
        self.expect(self.call("cli", "unloadwallet", "a", user="alice"), "result", {})
        assert self.loaded() == everything, self.loaded()
        assert not os.path.exists(os.path.join(self.wallet_dir, "other"))

    def load_on_startup(self):
        self.log("load_on_startup: true, false and absent, in settings.json and after a restart")
        self.expect(self.call("cli", "createwallet", named={"wallet_name": "s1", "load_on_startup": True}), "result",
                    {"name": "s1"})
        assert self.settings().get("wallet") == ["s1"], self.settings()
        self.expect(self.call("http", "createwallet", "s2", False, True, None, False, True, False), "result",
                    {"name": "s2"})
        assert self.settings().get("wallet") == ["s1"], self.settings()
        self.expect(self.call("http", "unloadwallet", "s1"), "result", {})
        assert self.settings().get("wallet") == ["s1"], self.settings()
        self.expect(self.call("cli", "loadwallet", "s1", True), "result", {"name": "s1"})
        self.expect(self.call("http", "unloadwallet", "s2", True), "result", {})
        self.expect(self.call("cli", "loadwallet", "s2", True), "result", {"name": "s2"})
        assert self.settings().get("wallet") == ["s1", "s2"], self.settings()

        self.node.stop()
        self.node.start_and_wait(self.start_args)
        assert self.loaded() == ["s1", "s2"], self.loaded()
        assert self.settings().get("wallet") == ["s1", "s2"], self.settings()
        self.expect(self.call("cli", "unloadwallet", "s2", False), "result", {})
        self.expect(self.call("http", "unloadwallet", "s1"), "result", {})
        assert self.settings().get("wallet") == ["s1"], self.settings()

        # The next start loads what the list holds: s1, unloaded without a choice, and not s2.
        self.node.stop()
        self.node.start_and_wait(self.start_args)
        assert self.loaded() == ["s1"], self.loaded()
        # Loading a listed wallet with false takes it off the list for the next start.
        self.expect(self.call("http", "unloadwallet", "s1"), "result", {})
        self.expect(self.call("cli", "loadwallet", "s1", False), "result", {"name": "s1"})
        assert self.settings().get("wallet") == [], self.settings()
        self.node.stop()
        self.node.start_and_wait(self.start_args)
        assert self.loaded() == [], self.loaded()
        # Back to s1 listed and unloaded for what follows.
        self.expect(self.call("http", "loadwallet", "s1", True), "result", {"name": "s1"})
        self.expect(self.call("cli", "unloadwallet", "s1"), "result", {})
        assert self.settings().get("wallet") == ["s1"], self.settings()

    def unwritable_settings(self):
        self.log("an unwritable settings file: the command succeeds with a warning")
        # The file is written through a temporary file beside it; a directory in its place cannot be opened.
        blocker = os.path.join(self.node.netdir, "settings.json.tmp")
        os.makedirs(blocker)
        self.expect(self.call("cli", "loadwallet", "plain", True), "result",
                    {"name": "plain", "warnings": [ADD_WARNING]})
        self.expect(self.call("http", "unloadwallet", "plain", False), "result", {"warnings": [REMOVE_WARNING]})
        self.expect(self.call("cli", "loadwallet", "s1", False), "result", {"name": "s1", "warnings": [REMOVE_WARNING]})
        self.expect(self.call("http", "createwallet", named={"wallet_name": "s3", "load_on_startup": True}), "result",
                    {"name": "s3", "warnings": [ADD_WARNING]})
        # Leaving the list alone writes nothing and warns of nothing.
        self.expect(self.call("cli", "unloadwallet", "s1"), "result", {})
        assert "s3" in self.loaded()
        os.rmdir(blocker)
        assert self.settings().get("wallet") == ["s1"], self.settings()

    def migrating(self):
        self.log("migratewallet: a legacy wallet with side scripts, encrypted ones, a descriptor wallet")
        for name, side_scripts, passphrase in (("lw", True, None), ("le", False, "enc pw"), ("le2", False, "enc pw")):
            os.makedirs(os.path.join(self.wallet_dir, name))
            path = os.path.join(self.wallet_dir, name, "wallet.dat")
            make_legacy_wallet(self.node.binary, path, side_scripts, passphrase)
        before = self.loaded()

        kind, result = self.call("cli", "migratewallet", "lw")
        assert kind == "result", result
        assert list(result) == ["wallet_name", "watchonly_name", "solvables_name", "backup_path"], result
        assert (result["wallet_name"], result["watchonly_name"], result["solvables_name"]) == \
            ("lw", "lw_watchonly", "lw_solvables"), result
        backup = result["backup_path"]
        assert os.path.dirname(backup) == os.path.join(self.wallet_dir, "lw") and backup.endswith(".legacy.bak"), backup
        assert os.path.isfile(backup), backup
        assert self.loaded() == before + ["lw", "lw_watchonly", "lw_solvables"], self.loaded()
        self.expect(self.call("http", "loadwallet", "lw"), "error", (-35, 'Wallet "lw" is already loaded.'))

        self.expect(self.call("http", "migratewallet", "le"), "error", (-4, DECRYPTION))
        kind, result = self.call("http", "migratewallet", None, "enc pw", wallet="le2")
        assert kind == "result" and list(result) == ["wallet_name", "backup_path"], result
        assert result["wallet_name"] == "le2" and os.path.isfile(result["backup_path"]), result
        assert "le2" in self.loaded() and "le" not in self.loaded(), self.loaded()

        self.expect(self.call("cli", "migratewallet", "plain"), "error", (-4, ALREADY_DESCRIPTORS))
        self.expect(self.call("cli", "migratewallet", wallet="lw"), "error", (-4, ALREADY_DESCRIPTORS))
        assert "enc pw" not in self.node.debug_log()


if __name__ == "__main__":
    WalletLifecycleTest().main()
