#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""backupwallet and restorewallet on real nodes, every reply checked against its description
(-rpcdoccheck): a wallet with coins and history backed up on one node and restored on another with the
same descriptors, balances and history; a relative backup name in the daemon's working directory; a
directory as destination; load_on_startup through a restart; refused restores (missing file, taken
names, random bytes, a truncated backup, an SQLite file that is no wallet) that leave the wallets
directory, settings.json and the loaded wallets as they were; wallet files cut short, whose loading
reports the damage, and one the other node holds, whose loading reports the lock; callers restricted
to one wallet;
dumpwallet and importwallet refusing descriptor wallets; and a backup kept whole through SIGKILL right
after its reply."""

import json
import os
import sqlite3

from rpc_auth import rpcauth_value
from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import start_star, wait_same_tip
from test_framework.test_node import RPCError, assert_rpc_error

LEGACY_ONLY = "Only legacy wallets are supported by this command"
NOT_FOR_RESTRICTED = "Method not available for wallet-restricted RPC users"
RESTRICTED_USER = ("alice", "alice-pw")


class WalletBackupTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        auth = [f"-rpcauth={rpcauth_value(RESTRICTED_USER[0], RESTRICTED_USER[1], 'w')}"]
        self.args = start_star(self.nodes, [auth, []])
        self.source, self.target = self.nodes
        self.files = os.path.join(self.tmpdir, "files")
        os.makedirs(self.files, exist_ok=True)
        self.fund()
        self.backup()
        self.restore_elsewhere()
        self.refused_restores()
        self.damaged_and_held_files()
        self.restricted_callers()
        self.key_dumps_need_legacy_wallets()
        self.killed_after_backup()
        for node in self.nodes:
            node.stop()

    def w(self, node, wallet, method, *params):
        return node.rpc_as(method, list(params), path=f"/wallet/{wallet}")

    def fund(self):
        self.log("a wallet with coinbases, a payment to itself and labels")
        self.source.rpc("createwallet", "w")
        address = self.w(self.source, "w", "getnewaddress", "mined")
        self.source.generate(3, address=address)
        self.source.generate(101)
        self.w(self.source, "w", "sendtoaddress", self.w(self.source, "w", "getnewaddress", "paid"), 1.5)
        self.source.generate(1)
        wait_same_tip(self.nodes)

    def contents(self, node, wallet):
        balances = self.w(node, wallet, "getbalances")
        balances.pop("lastprocessedblock", None)
        history = sorted(json.dumps(entry, sort_keys=True) for entry in self.w(node, wallet, "listtransactions", "*", 1000))
        return (self.w(node, wallet, "listdescriptors", True)["descriptors"], balances, history,
                self.w(node, wallet, "getaddressesbylabel", "paid"))

    def backup(self):
        self.log("backupwallet: an absolute name, a relative one, a directory")
        self.backup_path = os.path.join(self.files, "w.bak")
        assert self.w(self.source, "w", "backupwallet", self.backup_path) is None
        assert os.path.getsize(self.backup_path) > 0
        cwd = os.readlink(f"/proc/{self.source.process.pid}/cwd")
        relative = "tw_wallet_backup_relative.bak"
        assert not os.path.exists(os.path.join(cwd, relative))
        try:
            assert self.w(self.source, "w", "backupwallet", relative) is None
            assert os.path.getsize(os.path.join(cwd, relative)) > 0
        finally:
            if os.path.exists(os.path.join(cwd, relative)):
                os.remove(os.path.join(cwd, relative))
        assert_rpc_error(-4, "Error: Wallet backup failed!", self.w, self.source, "w", "backupwallet", self.files)

    def settings(self, node):
        path = os.path.join(node.netdir, "settings.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def restore_elsewhere(self):
        self.log("restorewallet on the other node: the same descriptors, balances and history")
        reply = self.target.rpc("restorewallet", "r", self.backup_path, True)
        assert reply == {"name": "r"}, reply
        assert self.contents(self.target, "r") == self.contents(self.source, "w")
        assert self.settings(self.target).get("wallet") == ["r"], self.settings(self.target)
        # Omitted: the start-up list stays as it is.
        assert self.target.rpc("restorewallet", "r2", self.backup_path) == {"name": "r2"}
        assert self.settings(self.target).get("wallet") == ["r"], self.settings(self.target)
        self.target.stop()
        self.target.start_and_wait(self.args[1])
        assert self.target.rpc("listwallets") == ["r"], self.target.rpc("listwallets")
        assert self.contents(self.target, "r") == self.contents(self.source, "w")

    def refused_restores(self):
        self.log("refused restores change nothing")
        wallets = os.path.join(self.target.netdir, "wallets")
        os.makedirs(os.path.join(wallets, "taken"), exist_ok=True)
        with open(os.path.join(wallets, "taken", "wallet.dat"), "wb") as f:
            f.write(b"theirs")
        with open(os.path.join(wallets, "plainfile"), "wb") as f:
            f.write(b"theirs")
        random_path = os.path.join(self.files, "random.bak")
        with open(random_path, "wb") as f:
            f.write(os.urandom(16384))
        truncated_path = os.path.join(self.files, "truncated.bak")
        with open(self.backup_path, "rb") as src, open(truncated_path, "wb") as dst:
            data = src.read()
            dst.write(data[:len(data) // 2])
        other_path = os.path.join(self.files, "other.sqlite")
        db = sqlite3.connect(other_path)
        db.execute("CREATE TABLE t(x)")
        db.execute("INSERT INTO t VALUES (1)")
        db.commit()
        db.close()

        def listing():
            return sorted(os.listdir(wallets))
        before = (listing(), self.settings(self.target), self.target.rpc("listwallets"))
        cases = [
            ("new", os.path.join(self.files, "missing.bak"), -8, "Backup file does not exist", False),
            ("taken", self.backup_path, -36,
             f"Failed to restore wallet. Database file exists in '{os.path.join(wallets, 'taken', 'wallet.dat')}'.", False),
            ("plainfile", self.backup_path, -36,
             f"Failed to restore wallet. Database file exists '{os.path.join(wallets, 'plainfile')}'.", False),
            ("new", random_path, None, "Wallet file verification failed. ", True),
            ("new", truncated_path, None, "Wallet file verification failed. ", True),
            ("new", other_path, -18, "Wallet file verification failed. ", True),
        ]
        for name, path, code, message, prefix in cases:
            for startup in (None, True):
                params = [name, path] + ([startup] if startup is not None else [])
                try:
                    self.target.rpc("restorewallet", *params)
                    raise AssertionError(f"restorewallet {params} succeeded")
                except RPCError as e:
                    assert code is None or e.code == code, (params, e.code, e.message)
                    assert e.message.startswith(message) if prefix else e.message == message, (params, e.message)
                assert (listing(), self.settings(self.target), self.target.rpc("listwallets")) == before, params
        with open(os.path.join(wallets, "taken", "wallet.dat"), "rb") as f:
            assert f.read() == b"theirs"

    def damaged_and_held_files(self):
        self.log("a wallet file cut short reports its damage; one the other node holds reports the lock")
        with open(self.backup_path, "rb") as f:
            data = f.read()
        assert len(data) > 200_000, len(data)
        wallets = os.path.join(self.target.netdir, "wallets")
        for name, length in (("cut4", len(data) * 4 // 100), ("cut50", len(data) // 2), ("cut90", len(data) * 9 // 10),
                             ("cut100000", 100_000)):
            os.makedirs(os.path.join(wallets, name))
            with open(os.path.join(wallets, name, "wallet.dat"), "wb") as f:
                f.write(data[:length])
            assert_rpc_error(-4, "Wallet file verification failed. SQLiteDatabase: Unable to begin exclusive lock transaction: "
                             "database disk image is malformed\n", self.target.rpc, "loadwallet", name)
        held = os.path.join(self.source.netdir, "wallets", "w")
        assert_rpc_error(-4, "Wallet file verification failed. SQLiteDatabase: Unable to obtain an exclusive lock on the database, "
                         "is it being used by another instance of Tarnwick?\n", self.target.rpc, "loadwallet", held)
        assert self.w(self.source, "w", "getwalletinfo")["walletname"] == "w"

    def restricted_callers(self):
        self.log("callers restricted to one wallet, the addressed one included")
        user, password = RESTRICTED_USER
        for method, params in (("backupwallet", [os.path.join(self.files, "x.bak")]),
                               ("restorewallet", ["x", self.backup_path]),
                               ("dumpwallet", [os.path.join(self.files, "x.bak")]),
                               ("importwallet", [self.backup_path])):
            try:
                self.source.rpc_as(method, params, auth=(user, password), path="/wallet/w")
                raise AssertionError(f"{method} succeeded")
            except RPCError as e:
                assert (e.code, e.message) == (-32601, NOT_FOR_RESTRICTED), (method, e.code, e.message)
        assert not os.path.exists(os.path.join(self.files, "x.bak"))
        assert not os.path.exists(os.path.join(self.source.netdir, "wallets", "x"))

    def key_dumps_need_legacy_wallets(self):
        self.log("dumpwallet and importwallet refuse a descriptor wallet before looking at the file")
        dump = os.path.join(self.files, "dump.txt")
        for method, path in (("dumpwallet", dump), ("dumpwallet", self.backup_path), ("importwallet", dump)):
            assert_rpc_error(-4, LEGACY_ONLY, self.w, self.source, "w", method, path)
        assert not os.path.exists(dump)

    def killed_after_backup(self):
        self.log("SIGKILL right after a backup over an older one: the new backup stands and restores")
        self.w(self.source, "w", "setlabel", self.w(self.source, "w", "getnewaddress"), "late")
        assert self.w(self.source, "w", "backupwallet", self.backup_path) is None
        self.source.kill()
        assert self.target.rpc("restorewallet", "late", self.backup_path) == {"name": "late"}
        assert len(self.w(self.target, "late", "getaddressesbylabel", "late")) == 1
        self.source.start_and_wait(self.args[0])


if __name__ == "__main__":
    WalletBackupTest().main()
