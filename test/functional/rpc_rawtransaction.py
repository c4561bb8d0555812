#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""getrawtransaction and listmempooltransactions over HTTP with every reply checked against its help:
pool transactions at every verbosity, confirmed ones without and with -txindex and in a named block,
a block taken off the chain, fee and spent outputs against a computation here, the refusals in their
order, a pruned block; listmempooltransactions polled by sequence, across a reorganisation."""

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = ["-rpcdoccheck", f"-mocktime={NOW}"]
PRUNE_ARGS = BASE_ARGS + ["-prune=1", "-fastprune"]
# Blocks that pruning always keeps below the tip.
KEEP = 288
HINT = ". Use gettransaction for wallet transactions."
NO_INDEX = "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries"
BLOCK_KEYS = ("in_active_chain", "blockhash", "confirmations", "confirmations_assumed", "time", "blocktime")
DECODED_KEYS = ["txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout"]


def rawtx_weight(tx):
    """Base size times three plus total size, as consensus counts it."""
    return len(tx.serialize(with_witness=False)) * 3 + len(tx.serialize())


def rawtx_amount(value):
    """An amount of a reply (a JSON number of whole coins) in the smallest unit."""
    return round(value * signer.COIN)


class RawTransactionTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(BASE_ARGS)
        self.key = signer.Key.from_seed("rpc_rawtransaction")
        node.generate(3, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)

        self.check_fresh_pool(node)
        pool_txs = self.check_pool(node)
        block_hash = self.check_confirmed_without_index(node, pool_txs)
        self.check_off_chain(node, pool_txs, block_hash)
        node.stop()

        self.log("with -txindex: found without a block, with its confirmations and times")
        node.start_and_wait(BASE_ARGS + ["-txindex"])
        wait_until(lambda: node.rpc("getindexinfo").get("txindex", {}).get("synced"), what="the index synced")
        self.check_with_index(node, pool_txs, block_hash)
        node.stop()

        self.check_pruned(self.nodes[1])

    def check_fresh_pool(self, node):
        self.log("a fresh pool lists nothing at sequence 1; its arguments are checked")
        assert node.rpc("listmempooltransactions") == {"mempool_sequence": 1, "txs": []}
        assert node.rpc("listmempooltransactions", 0, True) == {"mempool_sequence": 1, "txs": []}
        for bad in (-1, 1.5, 2**64):
            assert_rpc_error(-1, "JSON integer out of range", node.rpc, "listmempooltransactions", bad)
        for params in (("x",), (0, 1)):
            try:
                node.rpc("listmempooltransactions", *params)
                raise AssertionError(f"{params} passed")
            except RPCError as e:
                assert e.code == -3, (params, e.message)
        help_text = node.rpc("help", "listmempooltransactions")
        assert help_text.startswith("listmempooltransactions ( start_sequence verbose )"), help_text
        assert "The transaction id of the mempool transaction" in help_text, help_text

    def check_pool(self, node):
        self.log("a pool transaction at every verbosity: hex, or the decoded form without block keys")
        _, _, value = signer.coinbase_output(node, 1)
        first = signer.spend_coinbase(node, self.key, height=1,
                                      outputs=[(value // 2, self.key.script), (value // 2 - 30_000, self.key.script)])
        first_id = hash_to_hex(first.txid())
        node.rpc("sendrawtransaction", first.serialize().hex())
        for verbosity in (0, False, -1, None):
            params = (first_id,) if verbosity is None else (first_id, verbosity)
            assert node.rpc("getrawtransaction", *params) == first.serialize().hex(), verbosity
        decoded = node.rpc("getrawtransaction", first_id, 1)
        assert list(decoded) == DECODED_KEYS + ["hex"], list(decoded)
        assert decoded["txid"] == first_id and decoded["hash"] == hash_to_hex(first.wtxid()), decoded
        weight = rawtx_weight(first)
        assert (decoded["size"], decoded["weight"], decoded["vsize"]) == (len(first.serialize()), weight,
                                                                          (weight + 3) // 4), decoded
        assert decoded["vin"][0]["txinwitness"] == [item.hex() for item in first.vin[0].witness], decoded["vin"]
        assert [rawtx_amount(out["value"]) for out in decoded["vout"]] == [v for v, _ in first.vout], decoded["vout"]
        for verbosity in (True, 2, 3):
            assert node.rpc("getrawtransaction", first_id, verbosity) == decoded, verbosity
        named = node.rpc_as("getrawtransaction", {"txid": first_id, "verbose": True})
        assert named == decoded, named

        self.log("listmempooltransactions: polling by the last reply's sequence returns only what came since")
        listed = node.rpc("listmempooltransactions")
        assert listed == {"mempool_sequence": 2, "txs": [{"entry_sequence": 1, "txid": first_id}]}, listed
        assert node.rpc("listmempooltransactions", 2) == {"mempool_sequence": 2, "txs": []}
        second = signer.spend_coinbase(node, self.key, height=2)
        second_id = hash_to_hex(second.txid())
        node.rpc("sendrawtransaction", second.serialize().hex())
        assert node.rpc("listmempooltransactions", 2) == {
            "mempool_sequence": 3, "txs": [{"entry_sequence": 2, "txid": second_id}]}
        assert node.rpc("listmempooltransactions", 100) == {"mempool_sequence": 3, "txs": []}
        full = node.rpc("listmempooltransactions", 0, True)
        assert full["mempool_sequence"] == 3 and len(full["txs"]) == 2, full
        for entry in full["txs"]:
            assert list(entry) == ["entry_sequence"] + DECODED_KEYS, list(entry)
            expected = dict(node.rpc("getrawtransaction", entry["txid"], 1))
            del expected["hex"]
            assert {k: v for k, v in entry.items() if k != "entry_sequence"} == expected, entry
        return {"first": first, "second": second}

    def check_confirmed_without_index(self, node, pool_txs):
        self.log("mined: without an index only a named block finds it")
        first, second = pool_txs["first"], pool_txs["second"]
        first_id = hash_to_hex(first.txid())
        block_hash = node.generate(1, address=self.key.address)[0]
        height = node.rpc("getblockcount")
        assert node.rpc("listmempooltransactions") == {"mempool_sequence": 5, "txs": []}
        assert_rpc_error(-5, NO_INDEX + HINT, node.rpc, "getrawtransaction", first_id)
        assert_rpc_error(-5, NO_INDEX + HINT, node.rpc, "getrawtransaction", first_id, 1)

        header = node.rpc("getblockheader", block_hash)
        in_block = node.rpc("getrawtransaction", first_id, 1, block_hash)
        keys = list(in_block)
        assert keys[0] == "in_active_chain" and keys[-5:] == ["hex", "blockhash", "confirmations", "time",
                                                                "blocktime"], keys
        assert in_block["in_active_chain"] is True and in_block["blockhash"] == block_hash, in_block
        assert in_block["confirmations"] == 1 and in_block["time"] == in_block["blocktime"] == header["time"], in_block
        assert node.rpc("getrawtransaction", first_id, 0, block_hash) == first.serialize().hex()

        self.log("verbosity 2: the fee and each input's spent output from the undo data")
        self.check_prevouts(node, first, node.rpc("getrawtransaction", first_id, 2, block_hash), heights=[1])
        self.check_prevouts(node, second, node.rpc("getrawtransaction", hash_to_hex(second.txid()), 2, block_hash),
                            heights=[2])
        coinbase_id = node.rpc("getblock", block_hash)["tx"][0]
        coinbase = node.rpc("getrawtransaction", coinbase_id, 2, block_hash)
        assert "fee" not in coinbase and "prevout" not in coinbase["vin"][0], coinbase
        assert coinbase == node.rpc("getrawtransaction", coinbase_id, 1, block_hash), coinbase

        self.log("refusals: the genesis coinbase first, then the block, then the lookup")
        genesis_root = node.rpc("getblock", node.rpc("getblockhash", 0))["merkleroot"]
        genesis_text = "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved"
        for params in ((genesis_root,), (genesis_root, "x"), (genesis_root, 1, "zz"), (genesis_root, 1, block_hash)):
            assert_rpc_error(-5, genesis_text, node.rpc, "getrawtransaction", *params)
        assert_rpc_error(-5, "Block hash not found", node.rpc, "getrawtransaction", first_id, 1, "ab" * 32)
        other = node.rpc("getblockhash", height - 1)
        assert_rpc_error(-5, "No such transaction found in the provided block" + HINT, node.rpc, "getrawtransaction",
                         first_id, 1, other)
        assert_rpc_error(-8, "parameter 3 must be of length 64 (not 2, for 'ab')", node.rpc, "getrawtransaction",
                         first_id, 1, "ab")
        assert_rpc_error(-8, "parameter 1 must be of length 64 (not 1, for 'x')", node.rpc, "getrawtransaction", "x")
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "getrawtransaction", first_id, 2**31)
        try:
            node.rpc("getrawtransaction", first_id, "1")
            raise AssertionError("a text verbosity passed")
        except RPCError as e:
            assert e.code == -3, e.message
        return block_hash

    def check_prevouts(self, node, tx, reply, heights):
        spent = []
        for txin, height in zip(tx.vin, heights):
            txid, n, value = signer.coinbase_output(node, height)
            assert (hash_to_hex(txin.prev_txid), txin.prev_n) == (txid, n), (txid, n)
            spent.append(value)
        assert rawtx_amount(reply["fee"]) == sum(spent) - sum(v for v, _ in tx.vout), reply["fee"]
        for entry, height, value in zip(reply["vin"], heights, spent):
            prevout = entry["prevout"]
            assert list(prevout) == ["generated", "height", "value", "scriptPubKey"], prevout
            assert prevout["generated"] is True and prevout["height"] == height, prevout
            assert rawtx_amount(prevout["value"]) == value, prevout
            assert prevout["scriptPubKey"]["hex"] == self.key.script.hex(), prevout
            assert prevout["scriptPubKey"]["address"] == self.key.address, prevout
        assert list(reply)[-6:] == ["fee", "hex", "blockhash", "confirmations", "time", "blocktime"], list(reply)

    def check_off_chain(self, node, pool_txs, block_hash):
        self.log("a block taken off the chain: its transactions back in the pool at entry sequence 0")
        first_id = hash_to_hex(pool_txs["first"].txid())
        second_id = hash_to_hex(pool_txs["second"].txid())
        before = node.rpc("listmempooltransactions")["mempool_sequence"]
        node.rpc("invalidateblock", block_hash)
        listed = node.rpc("listmempooltransactions")
        assert listed["mempool_sequence"] > before, listed
        assert sorted((e["entry_sequence"], e["txid"]) for e in listed["txs"]) == sorted(
            [(0, first_id), (0, second_id)]), listed
        assert node.rpc("listmempooltransactions", before)["txs"] == [], before
        assert node.rpc("listmempooltransactions", 1)["txs"] == []

        off = node.rpc("getrawtransaction", first_id, 1, block_hash)
        assert off["in_active_chain"] is False and off["confirmations"] == 0, off
        assert "time" not in off and "blocktime" not in off and list(off)[-2:] == ["blockhash", "confirmations"], off
        # The block was connected once, so its undo data is still there.
        self.check_prevouts_off_chain(node, pool_txs["first"], node.rpc("getrawtransaction", first_id, 2, block_hash))
        # Without a block the pool answers, with no block keys.
        assert not set(BLOCK_KEYS) & set(node.rpc("getrawtransaction", first_id, 1)), first_id
        node.rpc("reconsiderblock", block_hash)
        assert node.rpc("getbestblockhash") == block_hash
        assert node.rpc("listmempooltransactions")["txs"] == []

    def check_prevouts_off_chain(self, node, tx, reply):
        _, _, value = signer.coinbase_output(node, 1)
        assert rawtx_amount(reply["fee"]) == value - sum(v for v, _ in tx.vout), reply
        assert reply["vin"][0]["prevout"]["height"] == 1 and reply["confirmations"] == 0, reply

    def check_with_index(self, node, pool_txs, block_hash):
        first = pool_txs["first"]
        first_id = hash_to_hex(first.txid())
        height = node.rpc("getblockheader", block_hash)["height"]
        node.generate(2)
        tip = node.rpc("getblockcount")
        found = node.rpc("getrawtransaction", first_id, True)
        assert "in_active_chain" not in found and found["blockhash"] == block_hash, found
        assert found["confirmations"] == tip + 1 - height, (found["confirmations"], tip, height)
        header_time = node.rpc("getblockheader", block_hash)["time"]
        assert found["time"] == found["blocktime"] == header_time, found
        assert node.rpc("getrawtransaction", first_id) == first.serialize().hex()
        self.check_prevouts(node, first, node.rpc("getrawtransaction", first_id, 2), heights=[1])
        assert_rpc_error(-5, "No such mempool or blockchain transaction" + HINT, node.rpc, "getrawtransaction",
                         "cd" * 32)
        coinbase_id = node.rpc("getblock", node.rpc("getblockhash", 5))["tx"][0]
        coinbase = node.rpc("getrawtransaction", coinbase_id, 2)
        assert "fee" not in coinbase and coinbase["confirmations"] == tip + 1 - 5, coinbase

    def check_pruned(self, node):
        self.log("a pruned block named by hash: the block is not available")
        node.start_and_wait(PRUNE_ARGS)
        node.generate(1)
        first_hash = node.rpc("getblockhash", 1)
        coinbase_id = node.rpc("getblock", first_hash)["tx"][0]
        assert node.rpc("getrawtransaction", coinbase_id, 0, first_hash)
        while True:
            height = node.rpc("getblockcount")
            second = self.block_file(node, 1) if self.block_file(node, 2) else None
            if second and second["highest_block"] <= height - KEEP:
                break
            node.generate(50)
        node.rpc("pruneblockchain", second["highest_block"])
        assert node.rpc("getblockchaininfo")["pruneheight"] > 1
        for verbosity in (0, 1, 2):
            assert_rpc_error(-1, "Block not available", node.rpc, "getrawtransaction", coinbase_id, verbosity, first_hash)
        assert_rpc_error(-5, NO_INDEX + HINT, node.rpc, "getrawtransaction", coinbase_id)
        node.stop()

    @staticmethod
    def block_file(node, n):
        try:
            return node.rpc("getblockfileinfo", n)
        except RPCError:
            return None


if __name__ == "__main__":
    RawTransactionTest().main()
