#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""dumptxoutset never writes through what stands at its temporary name: a symbolic link planted at
<dir>/utxo.dat.incomplete that points at an unloaded wallet's wallet.dat leaves the wallet as it was
and the dump a file of its own; so do a hard link, a dangling link and a stale file there, in binary
and in text mode; a directory there refuses the dump; a link at the final name refuses it before
anything is written."""

import hashlib
import os

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import assert_rpc_error
from test_framework.wallet_cli import expect_result, wallet_cli

EXISTS = " already exists. If you are sure this is what you want, move it out of the way first"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class DumpTxOutSetLinksTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait()
        node.generate(3)
        expect_result(wallet_cli(node, None, "createwallet", "victim"))
        expect_result(wallet_cli(node, None, "unloadwallet", "victim"))
        self.wallet_file = os.path.join(node.netdir, "wallets", "victim", "wallet.dat")
        self.wallet_size = os.path.getsize(self.wallet_file)
        self.wallet_digest = digest(self.wallet_file)
        self.dir = os.path.join(self.tmpdir, "dumps")
        os.makedirs(self.dir)

        self.log("the report: a link at utxo.dat.incomplete to an unloaded wallet's wallet.dat")
        target = os.path.join(self.dir, "utxo.dat")
        os.symlink(self.wallet_file, target + ".incomplete")
        result = node.rpc("dumptxoutset", target, "latest")
        assert result["path"] == target and result["base_height"] == 3, result
        self.check_dump(target)
        expect_result(wallet_cli(node, None, "loadwallet", "victim"))
        expect_result(wallet_cli(node, "victim", "getwalletinfo"))
        expect_result(wallet_cli(node, None, "unloadwallet", "victim"))
        # Loading wrote to the wallet: what must stay from here on is the file as it is now.
        self.wallet_size = os.path.getsize(self.wallet_file)
        self.wallet_digest = digest(self.wallet_file)

        self.log("a hard link, a dangling link and a stale file at the temporary name, binary and text")
        planted = {
            "hard": lambda at: os.link(self.wallet_file, at),
            "dangling": lambda at: os.symlink(os.path.join(self.dir, "nowhere"), at),
            "stale": lambda at: open(at, "wb").write(b"left by an earlier dump"),
        }
        for kind, plant in planted.items():
            for text_mode in (False, True):
                target = os.path.join(self.dir, f"{kind}-{'text' if text_mode else 'binary'}.dat")
                plant(target + ".incomplete")
                options = {"format": ["txid", "vout"]} if text_mode else {}
                result = node.rpc("dumptxoutset", target, "latest", options)
                assert result["coins_written"] > 0, result
                self.check_dump(target)
                if text_mode:
                    with open(target, encoding="utf-8") as f:
                        assert f.readline().startswith("#(blockhash "), target
        assert not os.path.lexists(os.path.join(self.dir, "nowhere")), "a dangling link's target was created"
        assert os.stat(self.wallet_file).st_nlink == 1

        self.log("a directory at the temporary name: refused, the directory kept")
        target = os.path.join(self.dir, "blocked.dat")
        os.makedirs(target + ".incomplete")
        assert_rpc_error(-8, f"Couldn't open file {target}.incomplete for writing.", node.rpc, "dumptxoutset", target, "latest")
        assert os.path.isdir(target + ".incomplete") and not os.path.lexists(target)

        self.log("a link at the final name: refused before anything is written")
        target = os.path.join(self.dir, "linked.dat")
        os.symlink(self.wallet_file, target)
        assert_rpc_error(-8, target + EXISTS, node.rpc, "dumptxoutset", target, "latest")
        assert not os.path.lexists(target + ".incomplete")
        assert digest(self.wallet_file) == self.wallet_digest

        node.stop()

    def check_dump(self, target):
        """The dump is a file of its own under the final name, nothing stays at the temporary name,
        and the wallet file is as it was."""
        assert os.path.isfile(target) and not os.path.islink(target), target
        assert os.stat(target).st_ino != os.stat(self.wallet_file).st_ino, target
        assert not os.path.lexists(target + ".incomplete"), target
        assert os.path.getsize(self.wallet_file) == self.wallet_size
        assert digest(self.wallet_file) == self.wallet_digest, "the wallet file was written through the link"


if __name__ == "__main__":
    DumpTxOutSetLinksTest().main()
