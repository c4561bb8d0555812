#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Wallets at tarnwickd's start-up and shutdown: the -wallet list and -walletdir checks, loading,
unloading in reverse order, the "/wallet/" path, -disablewallet, and a kill during shutdown.

The wallets are made offline by tarnwick-walletgen before the node starts.
"""

import json
import os
import signal

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until
from test_framework.walletgen import make_wallets

INVALID_VALUE = ("Error: Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, "
                 "while '-nowallet' accepts only '1' to disable all wallets\n")


class WalletStartupTest(TarnwickTestFramework):
    num_nodes = 1
    # Loading tops a wallet's key pool up to -keypool: one key ahead keeps the starts quick.
    extra_args = [["-keypool=1"]]

    def run_test(self):
        self.node = self.nodes[0]
        self.walletdir = os.path.join(self.node.netdir, "wallets")
        make_wallets(self.binary, self.walletdir, ["a", "b", "c"])
        self.test_load_and_unload_order()
        self.test_list_problems()
        self.test_walletdir_errors()
        self.test_symlinked_walletdir()
        self.test_unnamed_wallet_without_setting()
        self.test_disablewallet()
        self.test_kill_during_shutdown_flush()

    # Helpers.
    def log_since(self, offset):
        return self.node.debug_log()[offset:]

    def run_started(self, args):
        """Starts with args until RPC answers; the debug log offset where this run began."""
        offset = len(self.node.debug_log())
        self.node.start_and_wait(args)
        return offset

    def test_load_and_unload_order(self):
        self.log("two wallets load, answer at /wallet/<name>, and unload in reverse order")
        offset = self.run_started(["-wallet=a", "-wallet=b"])
        text = self.log_since(offset)
        assert text.count("Wallet completed loading") == 2, text
        assert "[a] Wallet completed loading" in text and "[b] Wallet completed loading" in text
        assert f"Using wallet directory {self.walletdir}\n" in text
        assert self.node.rpc("getrpcwhitelist")["wallets"] == {"a": None, "b": None}
        status, _, body = self.node.http_post({"method": "getrpcinfo", "params": [], "id": 1}, path="/wallet/a")
        assert status == 200, (status, body)
        assert json.loads(body)["error"] is None, body
        self.node.stop()
        text = self.log_since(offset)
        released_b = text.find("[b] Releasing wallet b..")
        released_a = text.find("[a] Releasing wallet a..")
        assert 0 <= released_b < released_a, text[-2000:]
        assert text.rstrip().endswith("Shutdown: done"), text[-500:]

    def test_list_problems(self):
        self.log("a duplicate is loaded once, with one warning")
        offset = self.run_started(["-wallet=a", "-wallet=a"])
        assert self.node.stderr().count("Warning: Ignoring duplicate -wallet a.\n") == 1, self.node.stderr()
        assert self.log_since(offset).count("Wallet completed loading") == 1
        self.node.stop()

        self.log("a missing wallet is skipped with a warning and start-up goes on")
        offset = self.run_started(["-wallet=nope", "-wallet=a"])
        err = self.node.stderr()
        missing = os.path.join(self.walletdir, "nope")
        assert err.startswith("Warning: Skipping -wallet path that doesn't exist. "), err
        assert missing in err, err
        assert self.node.rpc("getrpcwhitelist")["wallets"] == {"a": None}
        self.node.stop()

        self.log("a corrupt wallet stops start-up")
        os.makedirs(os.path.join(self.walletdir, "bad"))
        with open(os.path.join(self.walletdir, "bad", "wallet.dat"), "wb") as f:
            f.write(b"\x07" * 8192)
        offset = len(self.node.debug_log())
        status, _, err = self.node.run_to_exit(["-wallet=a", "-wallet=bad"])
        assert status == 1, (status, err)
        assert err.startswith("Error: ") and os.path.join(self.walletdir, "bad") in err, err
        # Verification refused it before anything loaded.
        assert "Wallet completed loading" not in self.log_since(offset)

        self.log("a wallet value that is not a string stops start-up")
        settings = os.path.join(self.node.netdir, "settings.json")
        with open(settings, "w", encoding="utf-8") as f:
            json.dump({"wallet": [1]}, f)
        self.node.assert_start_fails(INVALID_VALUE)
        os.remove(settings)

    def test_walletdir_errors(self):
        self.log("-walletdir missing, a file, or relative")
        missing = os.path.join(self.node.datadir, "no_such_dir")
        a_file = os.path.join(self.node.datadir, "a_file")
        with open(a_file, "w", encoding="utf-8") as f:
            f.write("x")
        relative = os.path.relpath(self.walletdir)
        assert not os.path.isabs(relative)
        for value, message in [
            (missing, f'Error: Specified -walletdir "{missing}" does not exist\n'),
            (a_file, f'Error: Specified -walletdir "{a_file}" is not a directory\n'),
            (relative, f'Error: Specified -walletdir "{relative}" is a relative path\n'),
        ]:
            self.node.assert_start_fails(message, [f"-walletdir={value}"])

    def test_symlinked_walletdir(self):
        self.log("an absolute symlinked -walletdir is used by its canonical path")
        link = os.path.join(self.node.datadir, "wallets_link")
        os.symlink(self.walletdir, link)
        offset = self.run_started([f"-walletdir={link}", "-wallet=c"])
        text = self.log_since(offset)
        assert f"Using wallet directory {os.path.realpath(self.walletdir)}\n" in text, text
        assert "[c] Wallet completed loading" in text
        self.node.stop()

    def test_unnamed_wallet_without_setting(self):
        self.log("no wallet setting: the unnamed wallet loads and the settings file never lists it")
        make_wallets(self.binary, self.walletdir, [""])
        settings = os.path.join(self.node.netdir, "settings.json")
        if os.path.exists(settings):
            os.remove(settings)
        offset = self.run_started([])
        assert "[default wallet] Wallet completed loading" in self.log_since(offset)
        assert self.node.rpc("getrpcwhitelist")["wallets"] == {"": None}
        self.node.stop()
        with open(settings, encoding="utf-8") as f:
            assert "wallet" not in json.load(f)

    def test_disablewallet(self):
        self.log("-disablewallet: no loader and no wallet")
        offset = self.run_started(["-disablewallet", "-wallet=a"])
        text = self.log_since(offset)
        assert "parameter interaction: -disablewallet -> ignoring -wallet=a" in text
        assert "Wallet disabled!" in text and "Wallet completed loading" not in text
        assert "Using wallet directory" not in text
        assert self.node.rpc("getrpcwhitelist")["wallets"] == {}
        # The wallet support is built in, so the path stays served; no wallet is behind it.
        status, _, body = self.node.http_post({"method": "getrpcwhitelist", "params": [], "id": 1}, path="/wallet/a")
        assert status == 200 and json.loads(body)["result"]["wallets"] == {}, (status, body)
        self.node.stop()

    def test_kill_during_shutdown_flush(self):
        self.log("a kill while the wallets are released at shutdown loses nothing")
        names = ["a", "b", "c"]
        args = [f"-wallet={name}" for name in names]
        self.run_started(args)
        # Blocks the wallets follow, so that each has a best block beyond the one it loaded with.
        self.node.generate(3)
        offset = len(self.node.debug_log())
        self.node.send_signal(signal.SIGTERM)
        wait_until(lambda: "Releasing wallet" in self.node.debug_log()[offset:], self.node.timeout,
                   "the first wallet release")
        released = self.node.debug_log()[offset:]
        self.node.kill()
        # The first wallet released is the last registered; its best block was written before.
        assert "[c] Releasing wallet c.." in released, released[-2000:]
        offset = self.run_started(args)
        text = self.log_since(offset)
        for name in names:
            assert f"[{name}] Wallet completed loading" in text, text
        assert "[c] Rescanning" not in text, "the released wallet kept its best block"
        assert self.node.rpc("getrpcwhitelist")["wallets"] == {name: None for name in names}
        self.node.stop()


if __name__ == "__main__":
    WalletStartupTest().main()
