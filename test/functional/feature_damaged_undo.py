#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Undo data that is not the block's own, through tarnwick-cli. Blocks A and B share a parent, each
with one transaction of one input (A's spends a 1.5 coin, B's a 50 coin coinbase); A is invalidated
and B is the tip. B's block index entry is given A's undo position, its checksums valid: the undo
record's checksum binds only the parent, which the two share. No start takes it for B's, no reader
shows it (nor once A's entry no longer names the record, when only what it holds can tell),
invalidateblock, reconsiderblock and preciousblock answer why, no coin is restored from it, and a
chain state rebuilt from the block files mends it."""

import os
import shutil

from test_framework.damage import block_location
from test_framework.framework import TarnwickTestFramework
from test_framework.leveldb import BLOCK_HAVE_UNDO, BlockIndexRecord, NodeDatabase, block_index_key, block_index_path
from test_framework.rest import rest_request
from test_framework.test_node import wait_until
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

ARGS = ["-wallet=w", "-coinstatsindex", "-rest"]
# The start-up check of the last blocks would read the damage first; these starts skip the undo level.
PAST_VERIFICATION = ARGS + ["-checklevel=1"]
UNDO_UNREADABLE = (-32603, "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a "
                           "pruning event.")


class DamagedUndoTest(TarnwickTestFramework):
    num_nodes = 1

    def cli(self, method, *params):
        return wallet_cli(self.node, None, method, *params)

    def wallet(self, method, *params):
        return expect_result(wallet_cli(self.node, "w", method, *params))

    def signed_spend(self, txid, vout, value):
        """A wallet-signed transaction spending the output to the wallet, less a fee."""
        raw = expect_result(self.cli("createrawtransaction", [{"txid": txid, "vout": vout}], {self.address: round(value - 0.001, 8)}))
        signed = self.wallet("signrawtransactionwithwallet", raw)
        assert signed["complete"], signed
        return signed["hex"]

    def run_test(self):
        self.node = node = self.nodes[0]
        node.start_and_wait(ARGS[1:])
        expect_result(self.cli("createwallet", "w"))
        self.address = self.wallet("getnewaddress")
        node.generate(110, address=self.address)
        self.coin_b = (expect_result(self.cli("getblock", node.rpc("getblockhash", 1), 1))["tx"][0], 0)
        # Kept out of the wallet's choice of coins, which would otherwise take it for A's payment now and then.
        assert self.wallet("lockunspent", "false", [{"txid": self.coin_b[0], "vout": self.coin_b[1]}]) is True
        paid = self.wallet("sendtoaddress", self.address, 1.5)
        node.generate(1, address=self.address)
        decoded = expect_result(self.cli("decoderawtransaction", self.wallet("gettransaction", paid)["hex"]))
        self.coin_a = (paid, next(out["n"] for out in decoded["vout"] if out["value"] == 1.5))
        # An empty sibling of both, kept for later: received after them, it never wins a tie with B.
        self.sibling = expect_result(wallet_cli(node, None, "generateblock", named={"output": self.address, "transactions": [],
                                                                                   "submit": False}))

        spend_a = self.signed_spend(*self.coin_a, 1.5)
        spend_b = self.signed_spend(*self.coin_b, 50)
        self.a = expect_result(self.cli("generateblock", self.address, [spend_a]))["hash"]
        # A's branch is the longer one, for the reorganisation below.
        node.generate(1, address=self.address)
        assert expect_result(self.cli("invalidateblock", self.a)) is None
        self.b = expect_result(self.cli("generateblock", self.address, [spend_b]))["hash"]
        self.spend_b = expect_result(self.cli("getblock", self.b, 1))["tx"][1]
        assert node.rpc("getbestblockhash") == self.b
        self.script_a = self.gettxout(self.coin_a)["scriptPubKey"]["hex"]
        self.script_b = expect_result(self.cli("getblock", self.b, 3))["tx"][1]["vin"][0]["prevout"]["scriptPubKey"]["hex"]
        assert self.gettxout(self.coin_b) is None
        self.stats = self.txoutset()
        self.undo_file = os.path.join(node.netdir, "blocks", f"rev{block_location(node, self.b)['file']:05d}.dat")
        self.stop_text = (f"Failed to disconnect block {self.b} at height 112: its undo data in {self.undo_file} is damaged or "
                          "missing, or does not fit the chain state. Please restart with -reindex to rebuild the block index, the "
                          "undo data and the chain state from the block files.")
        node.stop()
        self.move_undo_of_b_onto_a()
        saved = os.path.join(self.tmpdir, "damaged")
        shutil.copytree(node.netdir, saved)

        self.start_as_written()
        self.readers_and_invalidateblock()
        for case in (self.misfit_alone, self.reorganisation, self.preciousblock, self.mended_by_rebuilding_the_chain_state):
            shutil.rmtree(node.netdir)
            shutil.copytree(saved, node.netdir)
            case()

    def gettxout(self, coin):
        """The coin in the chain state, whatever the mempool spends."""
        return expect_result(self.cli("gettxout", *coin, "false"))

    def txoutset(self):
        """The set's statistics, computed from the coins and taken from the index: they must agree."""
        stats, indexed = (expect_result(wallet_cli(self.node, None, "gettxoutsetinfo", named={"hash_type": "muhash", "use_index": use}))
                          for use in (False, True))
        for key in ("muhash", "total_amount", "txouts", "height", "bestblock"):
            assert stats[key] == indexed[key], (key, stats, indexed)
        return {key: stats[key] for key in ("muhash", "total_amount", "txouts", "height", "bestblock")}

    def move_undo_of_b_onto_a(self):
        self.log("B's block index entry rewritten whole to name A's undo record, its checksums valid")
        db = NodeDatabase(block_index_path(self.node))
        record_a = BlockIndexRecord(db.get(block_index_key(self.a)))
        record_b = BlockIndexRecord(db.get(block_index_key(self.b)))
        assert record_a.file == record_b.file and record_a.undo_pos != record_b.undo_pos
        record_b.undo_pos = self.undo_pos_a = record_a.undo_pos
        db.put(block_index_key(self.b), record_b.serialize())

    def expect_unchanged(self):
        """Nothing restored: B's spend still spent, A's coin as A left it, the set as it was."""
        assert self.node.rpc("getbestblockhash") == self.b
        assert self.gettxout(self.coin_b) is None
        coin_a = self.gettxout(self.coin_a)
        assert coin_a["value"] == 1.5 and coin_a["scriptPubKey"]["hex"] == self.script_a, coin_a
        assert self.txoutset() == self.stats

    def start_as_written(self):
        self.log("a start as the repro made it: its verification finds the record named twice and stops")
        status, _, err = self.node.run_to_exit(ARGS)
        assert status == 1, (status, err)
        # Both remedies now mend it: connecting B again gives it a record of its own.
        assert "Corrupted block database detected." in err and "Please restart with -reindex or -reindex-chainstate to recover." in err, err
        text = self.node.debug_log()
        assert f"Verification error: found bad undo data at 112, hash={self.b}" in text
        assert (f"ReadBlockUndo: blocks {self.b} at height 112 and {self.a} at height 112 both name the undo record at "
                f"FlatFilePos(nFile=0, nPos={self.undo_pos_a}) in {self.undo_file}: the block index is damaged, and the record is "
                "taken for neither") in text
        assert "No coin database inconsistencies" not in text

    def readers_and_invalidateblock(self):
        self.log("past the verification: getblock 3 and 2, the other readers and invalidateblock answer the damage")
        self.node.start_and_wait(PAST_VERIFICATION)
        self.expect_damage_answered((self.b, self.a))
        self.node.stop()

    def misfit_alone(self):
        self.log("A's entry no longer naming the record either: only what it holds tells that it is not B's, and every reader does")
        node = self.node
        db = NodeDatabase(block_index_path(node))
        record_a = BlockIndexRecord(db.get(block_index_key(self.a)))
        record_a.status &= ~BLOCK_HAVE_UNDO
        db.put(block_index_key(self.a), record_a.serialize())
        node.start_and_wait(PAST_VERIFICATION)
        self.expect_damage_answered((self.b,))
        text = node.debug_log()
        # B's spend of 50 less its fee, against A's coin of 1.5.
        assert (f"in {self.undo_file} does not fit block {self.b} at height 112, so it is not that block's: the coins transaction "
                f"{self.spend_b} spends (150000000) pay less than its outputs (4999900000)") in text, text[-3000:]
        assert "both name the undo record" not in text
        node.stop()

    def expect_damage_answered(self, blocks):
        """getblock 3 and 2 of the blocks, B's other readers and invalidateblock B answer the damage; nothing is restored."""
        node = self.node
        for block in blocks:
            for verbosity in (3, 2):
                expect_error(self.cli("getblock", block, verbosity), *UNDO_UNREADABLE)
        assert len(expect_result(self.cli("getblock", self.b, 1))["tx"]) == 2
        expect_error(self.cli("getrawtransaction", self.spend_b, 2, self.b), *UNDO_UNREADABLE)
        expect_error(self.cli("getblockstats", self.b), -1, "Can't read undo data from disk")
        status, _, body = rest_request(node, f"/rest/spenttxouts/{self.b}.json")
        assert (status, body) == (404, f"{self.b} undo not available\r\n".encode()), (status, body)
        assert rest_request(node, f"/rest/block/{self.b}.json")[0] == 500

        expect_error(self.cli("invalidateblock", self.b), -20, self.stop_text)
        self.expect_unchanged()
        assert "Internal bug detected" not in node.debug_log()

    def reorganisation(self):
        self.log("reconsiderblock A, whose branch has more work: -20, the chain reconnected, the node stops; so does every start")
        node = self.node
        node.start_and_wait(PAST_VERIFICATION)
        expect_error(self.cli("reconsiderblock", self.a), -20, self.stop_text)
        node.wait_for_exit(1)
        for text in (node.stderr(), node.debug_log()):
            assert self.stop_text in text and "Assertion" not in text, text[-3000:]
        status, _, err = node.run_to_exit(PAST_VERIFICATION)
        assert status == 1 and self.stop_text in err and "Assertion" not in err, (status, err)

    def preciousblock(self):
        self.log("an equal-work sibling made precious: -20, the node stops")
        node = self.node
        node.start_and_wait(PAST_VERIFICATION)
        self.cli("submitblock", self.sibling["hex"])
        assert node.rpc("getbestblockhash") == self.b
        assert self.sibling["hash"] in {tip["hash"] for tip in node.rpc("getchaintips")}
        expect_error(self.cli("preciousblock", self.sibling["hash"]), -20, self.stop_text)
        node.wait_for_exit(1)
        assert self.stop_text in node.stderr() and "Assertion" not in node.stderr()

    def mended_by_rebuilding_the_chain_state(self):
        self.log("-reindex-chainstate connects B again: it gets a record of its own, and invalidateblock restores B's coin")
        node = self.node
        node.start_and_wait(ARGS + ["-reindex-chainstate"])
        wait_until(lambda: node.rpc("getbestblockhash") == self.b, node.timeout, "the chain state rebuilt up to B")
        node.stop()
        log_start = node.debug_log_size()
        node.start_and_wait(ARGS)
        assert "No coin database inconsistencies" in node.debug_log(log_start)
        assert expect_result(self.cli("getblock", self.b, 3))["tx"][1]["fee"] == 0.001
        assert self.txoutset() == self.stats
        assert expect_result(self.cli("invalidateblock", self.b)) is None
        coin_b = self.gettxout(self.coin_b)
        assert coin_b["value"] == 50 and coin_b["scriptPubKey"]["hex"] == self.script_b, coin_b
        # The honest transaction spending it is taken back into the pool.
        assert self.spend_b in expect_result(self.cli("getrawmempool"))
        self.txoutset()
        node.stop()


if __name__ == "__main__":
    DamagedUndoTest().main()
