#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A wallet whose writes fail while the node runs: a command whose write fails (keypoolrefill) fails
with its error and the node goes on; a block whose change the wallet cannot store stops the node
cleanly, with status 1 and the fatal-error message naming the wallet, the block and the failed write,
never an abort; the restart has every block and the wallet's balance (the wallet scans the block
again).

The writes fail on a full filesystem: the node's network directory on a small tmpfs, filled up, where
the machine allows the mount. Otherwise (no right to mount) a file-size limit put on the running node
makes them fail: every write that would reach past the wallet file's size (the wallet is the only
file that grows that far while the limit holds) fails as on a full disk. The mode in use is logged."""

import http.client
import os
import re

from test_framework import full_disk
from test_framework.full_disk import FullDiskTestFramework, ignore_file_size_signal
from test_framework.test_node import NodeError, RPCError
from test_framework.wallet_cli import expect_result, wallet_cli

WALLET = "fw"
KEYPOOL = 300
FATAL = "Error: A fatal internal error occurred, see debug.log for details: "
TOP_UP_FAILURES = ("Error during descriptors keypool top up. Cannot commit changes for wallet [fw]",
                   "TopUpWithDB: writing cache items failed", "TopUpWithDB: writing the descriptor failed")
REFILL_FAILURE = "Error: The refilled keypool could not be stored: a write to the wallet file of [fw] failed: "
FULL_REASONS = ("database or disk is full", "disk I/O error")
RECORD_FAILURE = "DB error adding transaction to wallet, write failed"


def units(amount):
    return round(amount * 100_000_000)


class WalletFullDiskTest(FullDiskTestFramework):
    num_nodes = 1
    extra_args = [[f"-keypool={KEYPOOL}"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        use_tmpfs = self.mount_small_filesystem()
        self.mode = "tmpfs" if use_tmpfs else "file-size limit"
        self.log(f"writes fail through a {self.mode}")
        node.start(preexec_fn=None if self.mounted else ignore_file_size_signal)
        node.wait_for_rpc()
        expect_result(wallet_cli(node, None, "createwallet", WALLET))
        address = self.w("getnewaddress", "", "bech32")
        node.generate(5, address=address)
        # An address the wallet watches but has not handed out, at the far end of its keypool: a payment
        # to it makes the wallet derive a keypool's worth of new keys, so its file must grow.
        far = self.far_address()
        balances = self.w("getbalances")

        self.make_writes_fail()
        # A command's failed write fails that command only, saying why; the wallet keeps what it had.
        kind, (code, message) = wallet_cli(node, WALLET, "keypoolrefill", 3 * KEYPOOL)
        assert kind == "error" and code == -4 and message.startswith(REFILL_FAILURE), (kind, code, message)
        assert message[len(REFILL_FAILURE):] in FULL_REASONS, message
        assert node.rpc("getblockcount") == 5
        assert self.w("getbalances") == balances

        # A block's: the node stops. The reply may be cut short by the stop (the message then names the
        # block).
        try:
            hashes = node.generate(1, address=far)
        except (OSError, http.client.HTTPException, NodeError, RPCError):
            hashes = None
        node.wait_for_exit(expected_status=1)
        err = node.stderr()
        for crash in ("terminate called", "EXCEPTION", "Assertion", "Aborted"):
            assert crash not in err, err
        prefix = FATAL + ("Disk space is too low! " if self.mounted else "")
        block = re.escape(hashes[0]) if hashes else "[0-9a-f]{64}"
        failure = "|".join(re.escape(text) for text in TOP_UP_FAILURES + (RECORD_FAILURE,))
        pattern = f"{re.escape(prefix)}Wallet \\[fw\\] could not store block ({block}) \\(height 6\\): ({failure})\n"
        found = re.search(pattern, err)
        assert found, err
        block_hash = found.group(1)

        self.make_writes_work()
        node.start_and_wait()
        # The blocks written after the last flush are found at start-up and connected by start-up's
        # activation, which may still be running when the node first answers.
        tip = node.rpc("waitforblock", block_hash, int(node.timeout * 1000))
        assert tip == {"hash": block_hash, "height": 6}, tip
        assert node.rpc("getblockcount") == 6
        expect_result(wallet_cli(node, None, "loadwallet", WALLET))
        coinbase = node.rpc("getblock", block_hash, 2)["tx"][0]
        assert self.w("gettransaction", coinbase["txid"])["blockhash"] == block_hash
        assert self.w("getwalletinfo")["lastprocessedblock"]["height"] == 6
        after = self.w("getbalances")
        assert units(after["mine"]["immature"]) == units(balances["mine"]["immature"]) + units(coinbase["vout"][0]["value"]), \
            (balances, after, coinbase)
        scanned = self.w("rescanblockchain", 0)
        assert scanned == {"start_height": 0, "stop_height": 6}, scanned
        assert self.w("getbalances") == after
        node.stop()

    def w(self, method, *params):
        return expect_result(wallet_cli(self.node, WALLET, method, *params))

    def far_address(self):
        for desc in self.w("listdescriptors")["descriptors"]:
            if desc["desc"].startswith("wpkh(") and desc["active"] and not desc["internal"]:
                last = desc["range"][1]
                return self.node.rpc("deriveaddresses", desc["desc"], [last, last])[0]
        raise AssertionError("no active bech32 receive descriptor")

    # The two ways of failing writes.
    def mount_small_filesystem(self):
        """Mounts a 128 MiB tmpfs on the node's network directory; False when the machine refuses."""
        return self.mount_tmpfs(self.node.netdir, "128m")

    def make_writes_fail(self):
        if self.mounted:
            self.filler = full_disk.fill(self.mounted)
            return
        wallet_file = os.path.join(self.node.netdir, "wallets", WALLET, "wallet.dat")
        limit = os.path.getsize(wallet_file)
        # Every other file the node writes while the limit holds stays below it.
        assert self.node.debug_log_size() < limit // 2, (self.node.debug_log_size(), limit)
        full_disk.limit_file_size(self.node.process.pid, limit)

    def make_writes_work(self):
        # A new process has no limit; a filled filesystem gets its space back.
        if self.mounted:
            os.remove(self.filler)


if __name__ == "__main__":
    WalletFullDiskTest().main()
