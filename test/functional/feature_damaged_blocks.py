#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Blocks and undo data damaged on disk on one node: a block whose header is whole but whose coinbase
was changed (block 60 of 110, block 301 of 601) is given out by no getblock verbosity and pays the
wallet nothing in a rescan, which fails and stays owed; a byte of a payment's witness, then of one of
its output values, flipped in block 102: getrawtransaction with the block hash answers the damage, with
and without -txindex, and the block mended answers the payment again; invalidateblock through damaged
undo data (of block 126 of 130) answers why instead of null, and reconsiderblock brings the chain back."""

from test_framework.damage import (block_location, coinbase_script_byte, flip_block_byte, flip_undo_byte, output_value_byte,
                                   witness_byte)
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import wait_indexes_synced
from test_framework.test_node import assert_rpc_error
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

ARGS = ["-rpcdoccheck", "-wallet=w"]
RESCAN_FAILED = (-1, "Rescan failed. Potentially corrupted data files.")
DAMAGED = "Block damaged on disk (blk00000.dat)"


class DamagedBlocksTest(TarnwickTestFramework):
    num_nodes = 1

    def wallet(self, method, *params):
        return wallet_cli(self.node, "w", method, *params)

    def restart_with_damage(self, damage):
        """Stops the node, applies damage(), starts it again with the wallet."""
        self.node.stop()
        damage()
        self.node.start_and_wait(ARGS)

    def run_test(self):
        self.node = self.nodes[0]
        self.node.start_and_wait(["-rpcdoccheck"])
        expect_result(wallet_cli(self.node, None, "createwallet", "w"))
        self.address = expect_result(self.wallet("getnewaddress"))
        self.node.generate(101, address=self.address)
        # A payment of the wallet's, confirmed in block 102.
        self.payment = expect_result(self.wallet("sendtoaddress", self.address, 1))
        self.node.generate(9, address=self.address)
        self.damaged_payment_lookups(102)
        self.damaged_coinbase(60, 50, 70)
        self.invalidate_through_damaged_undo()
        self.node.generate(601 - self.node.rpc("getblockcount"), address=self.address)
        self.damaged_coinbase(301, 290, 310)
        self.node.stop()

    def damaged_coinbase(self, height, scan_from, scan_to):
        self.log(f"block {height} of {self.node.rpc('getblockcount')} with a coinbase byte flipped: "
                 f"rescanblockchain {scan_from} {scan_to} fails, getblock refuses it")
        block = self.node.rpc("getblockhash", height)
        balances = expect_result(self.wallet("getbalances"))
        transactions = expect_result(self.wallet("listtransactions", "*", 1000))
        offset = coinbase_script_byte(self.node, block)
        location = block_location(self.node, block)
        log_start = len(self.node.debug_log())
        self.restart_with_damage(lambda: flip_block_byte(self.node, block, offset, location))

        expect_error(self.wallet("rescanblockchain", scan_from, scan_to), *RESCAN_FAILED)
        # Nothing of the damaged block reached the wallet, and it is still owed: the scan went on past it.
        assert expect_result(self.wallet("getbalances")) == balances
        assert expect_result(self.wallet("listtransactions", "*", 1000)) == transactions
        owed = expect_result(self.wallet("getwalletinfo"))["incomplete_history"]
        assert owed["height"] <= height <= owed["stop_height"] < scan_to, owed
        for verbosity in (0, 1, 2, 3):
            assert_rpc_error(-1, DAMAGED, self.node.rpc, "getblock", block, verbosity)
        assert self.node.rpc("getblock", self.node.rpc("getblockhash", height - 1), 1)["height"] == height - 1
        text = self.node.debug_log()[log_start:]
        assert f"ReadBlock: block {block} at height {height} is damaged on disk in " in text
        assert "bad-txnmrklroot" in text
        assert "InvalidChainFound" not in text
        assert self.node.rpc("verifychain", 4, 0) is False

    def damaged_payment_lookups(self, height):
        block = self.node.rpc("getblockhash", height)
        txs = self.node.rpc("getblock", block, 1)["tx"]
        position = txs.index(self.payment)
        sound = expect_result(wallet_cli(self.node, None, "getrawtransaction", self.payment, 0, block))
        # The index is built while the block is sound: one synced later would read the damaged block itself.
        self.node.stop()
        self.node.start_and_wait(ARGS + ["-txindex"])
        wait_indexes_synced(self.node, self.node.rpc("getblockcount"), ["txindex"])
        location = block_location(self.node, block)
        damages = [("its witness", witness_byte(self.node, block, position)),
                   ("an output value", output_value_byte(self.node, block, position))]
        self.node.stop()
        for what, offset in damages:
            flip_block_byte(self.node, block, offset, location)
            for index_args in (["-txindex"], []):
                self.log(f"block {height} with a byte of {what} in the payment flipped, {index_args or 'no index'}: "
                         "getrawtransaction with the block hash answers the damage")
                self.node.start_and_wait(ARGS + index_args)
                for verbosity in (0, 2):
                    expect_error(wallet_cli(self.node, None, "getrawtransaction", self.payment, verbosity, block), -1, DAMAGED)
                expect_error(wallet_cli(self.node, None, "getblock", block), -1, DAMAGED)
                self.node.stop()
            flip_block_byte(self.node, block, offset, location)
        self.log(f"block {height} mended: the payment is answered again, from the block and from the index")
        self.node.start_and_wait(ARGS + ["-txindex"])
        assert expect_result(wallet_cli(self.node, None, "getrawtransaction", self.payment, 0, block)) == sound
        assert expect_result(wallet_cli(self.node, None, "getrawtransaction", self.payment)) == sound
        self.node.stop()
        self.node.start_and_wait(ARGS)

    def invalidate_through_damaged_undo(self):
        self.log("block 126 of 130 with damaged undo data: invalidateblock 120 answers why, reconsiderblock recovers")
        self.node.generate(130 - self.node.rpc("getblockcount"), address=self.address)
        damaged = self.node.rpc("getblockhash", 126)
        # While the node runs: the start-up check of the last blocks would read it first.
        flip_undo_byte(self.node, damaged)

        target = self.node.rpc("getblockhash", 120)
        undo_file = f"{self.node.netdir}/blocks/rev00000.dat"
        assert_rpc_error(-20, f"Failed to disconnect block {damaged} at height 126: its undo data in {undo_file} is damaged or "
                              "missing, or does not fit the chain state. Please restart with -reindex to rebuild the block "
                              "index, the undo data and the chain state from the block files.",
                         self.node.rpc, "invalidateblock", target)
        # The chain went down as far as it could; the blocks that left it are the invalid ones.
        assert self.node.rpc("getblockcount") == 126
        tips = {tip["hash"]: tip["status"] for tip in self.node.rpc("getchaintips")}
        assert tips[damaged] == "active" and list(tips.values()).count("invalid") == 1, tips
        assert "DisconnectBlock(): failure reading undo data" in self.node.debug_log()

        assert self.node.rpc("reconsiderblock", target) is None
        assert self.node.rpc("getblockcount") == 130


if __name__ == "__main__":
    DamagedBlocksTest().main()
