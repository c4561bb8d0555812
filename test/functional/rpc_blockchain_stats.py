#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Block and UTXO-set statistics over HTTP with -rpcdoccheck: getblockstats of the genesis block, a
coinbase-only block and a block of signed witness spends against a recomputation from getblock
verbosity 3, its selections and refusals, a pruned block; gettxoutsetinfo by source with and without
-coinstatsindex, its refusals in their order; a stop during a long walk of the UTXO set."""

import os
import threading
import time

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import prepared_chain, wait_indexes_synced
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = ["-rpcdoccheck", f"-mocktime={NOW}"]
PRUNE_ARGS = BASE_ARGS + ["-prune=1", "-fastprune"]
# Blocks that pruning always keeps below the tip.
KEEP = 288
PER_UTXO_OVERHEAD = 41
MAX_SCRIPT_SIZE = 10_000
# A chain whose UTXO set takes a while to walk: spends from height 101 on, one more each block, each
# adding two coins (about 120,000 coins at the tip).
LARGE_CHAIN_LENGTH = 450
LARGE_CHAIN_TXS = 1000

ALL_STATS = ["avgfee", "avgfeerate", "avgtxsize", "blockhash", "feerate_percentiles", "height", "ins", "maxfee",
             "maxfeerate", "maxtxsize", "medianfee", "mediantime", "mediantxsize", "minfee", "minfeerate", "mintxsize",
             "outs", "subsidy", "swtotal_size", "swtotal_weight", "swtxs", "time", "total_out", "total_size",
             "total_weight", "totalfee", "txs", "utxo_increase", "utxo_size_inc", "utxo_increase_actual",
             "utxo_size_inc_actual"]
WALK_KEYS = ["height", "bestblock", "txouts", "bogosize", "total_amount", "transactions", "disk_size"]
INDEX_KEYS = ["height", "bestblock", "txouts", "bogosize", "total_amount", "total_unspendable_amount", "block_info"]
NEEDS_INDEX = "Querying specific block heights requires coinstatsindex"
NO_SERIALIZED = "hash_serialized_3 hash type cannot be queried for a specific block"
NEEDS_USE_INDEX = "Cannot set use_index to false when querying for a specific block"


def sats(value):
    return round(value * signer.COIN)


def compact_size_len(n):
    return 1 if n < 253 else 3 if n <= 0xFFFF else 5 if n <= 0xFFFFFFFF else 9


def utxo_size(script_hex):
    script = bytes.fromhex(script_hex)
    return 8 + compact_size_len(len(script)) + len(script) + PER_UTXO_OVERHEAD


def spendable(script_hex):
    script = bytes.fromhex(script_hex)
    return not (script[:1] == b"\x6a" or len(script) > MAX_SCRIPT_SIZE)


def with_hash_key(keys, hash_key):
    return keys[:4] + [hash_key] + keys[4:] if hash_key else keys


def truncated_median(values):
    if not values:
        return 0
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) // 2


def feerate_percentiles(pairs, total_weight):
    """The five rates, with the thresholds in the same double arithmetic as the node."""
    result = [0] * 5
    if not pairs:
        return result
    pairs = sorted(pairs)
    w = float(total_weight)
    thresholds = [w / 10.0, w * 0.25, 0.5 * w, (3.0 * w) * 0.25, (w * 9.0) / 10.0]
    index, cumulative = 0, 0
    for rate, weight in pairs:
        cumulative += weight
        while index < 5 and float(cumulative) >= thresholds[index]:
            result[index] = rate
            index += 1
    for i in range(index, 5):
        result[i] = pairs[-1][0]
    return result


def expected_block_stats(node, height):
    """Every statistic of the block at height, computed from getblock verbosity 3 alone."""
    block_hash = node.rpc("getblockhash", height)
    block = node.rpc("getblock", block_hash, 3)
    s = dict(ins=0, outs=0, total_out=0, totalfee=0, total_size=0, total_weight=0, swtxs=0, swtotal_size=0,
             swtotal_weight=0, utxos=0, utxo_size_inc=0, utxo_size_inc_actual=0)
    fees, sizes, rates, pairs = [], [], [], []
    for i, tx in enumerate(block["tx"]):
        s["outs"] += len(tx["vout"])
        tx_out = 0
        for out in tx["vout"]:
            tx_out += sats(out["value"])
            size = utxo_size(out["scriptPubKey"]["hex"])
            s["utxo_size_inc"] += size
            # The genesis block's outputs never enter the set.
            if height > 0 and spendable(out["scriptPubKey"]["hex"]):
                s["utxos"] += 1
                s["utxo_size_inc_actual"] += size
        if i == 0:
            continue
        s["ins"] += len(tx["vin"])
        s["total_out"] += tx_out
        sizes.append(tx["size"])
        s["total_size"] += tx["size"]
        s["total_weight"] += tx["weight"]
        if tx["weight"] != 4 * tx["size"]:
            s["swtxs"] += 1
            s["swtotal_size"] += tx["size"]
            s["swtotal_weight"] += tx["weight"]
        tx_in = 0
        for vin in tx["vin"]:
            tx_in += sats(vin["prevout"]["value"])
            size = utxo_size(vin["prevout"]["scriptPubKey"]["hex"])
            s["utxo_size_inc"] -= size
            s["utxo_size_inc_actual"] -= size
        fee = tx_in - tx_out
        assert fee == sats(tx["fee"]), (fee, tx["fee"])
        fees.append(fee)
        s["totalfee"] += fee
        rate = fee * 4 // tx["weight"]
        rates.append(rate)
        pairs.append((rate, tx["weight"]))
    spends = len(block["tx"]) - 1
    times = []
    walk = block_hash
    while walk and len(times) < 11:
        header = node.rpc("getblockheader", walk)
        times.append(header["time"])
        walk = header.get("previousblockhash")
    coinbase_value = sum(sats(out["value"]) for out in block["tx"][0]["vout"])
    return {
        "avgfee": s["totalfee"] // spends if spends else 0,
        "avgfeerate": s["totalfee"] * 4 // s["total_weight"] if s["total_weight"] else 0,
        "avgtxsize": s["total_size"] // spends if spends else 0,
        "blockhash": block_hash,
        "feerate_percentiles": feerate_percentiles(pairs, s["total_weight"]),
        "height": height,
        "ins": s["ins"],
        "maxfee": max(fees, default=0),
        "maxfeerate": max(rates, default=0),
        "maxtxsize": max(sizes, default=0),
        "medianfee": truncated_median(fees),
        "mediantime": sorted(times)[len(times) // 2],
        "mediantxsize": truncated_median(sizes),
        "minfee": min(fees, default=0),
        "minfeerate": min(rates, default=0),
        "mintxsize": min(sizes, default=0),
        "outs": s["outs"],
        # The miner claims exactly subsidy and fees.
        "subsidy": coinbase_value - s["totalfee"],
        "swtotal_size": s["swtotal_size"],
        "swtotal_weight": s["swtotal_weight"],
        "swtxs": s["swtxs"],
        "time": block["time"],
        "total_out": s["total_out"],
        "total_size": s["total_size"],
        "total_weight": s["total_weight"],
        "totalfee": s["totalfee"],
        "txs": len(block["tx"]),
        "utxo_increase": s["outs"] - s["ins"],
        "utxo_size_inc": s["utxo_size_inc"],
        "utxo_increase_actual": s["utxos"] - s["ins"],
        "utxo_size_inc_actual": s["utxo_size_inc_actual"],
    }


class BlockchainStatsTest(TarnwickTestFramework):
    num_nodes = 3

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(BASE_ARGS)
        self.key = signer.Key.from_seed("rpc_blockchain_stats")
        node.generate(6, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.coinbase_only = node.rpc("getblockcount")
        self.spend_height = self.mine_spends(node)

        self.test_getblockstats(node)
        self.test_selections(node)
        self.test_txoutsetinfo_sources(node, with_index=False)
        self.test_refusals(node, with_index=False)

        node.stop()
        node.start_and_wait(BASE_ARGS + ["-coinstatsindex"])
        wait_indexes_synced(node, node.rpc("getblockcount"), ["coinstatsindex"])
        self.test_txoutsetinfo_sources(node, with_index=True)
        self.test_refusals(node, with_index=True)
        self.test_index_figures(node)
        node.stop()

        self.test_pruned_block(self.nodes[1])
        self.test_stop_during_walk(self.nodes[2])

    def mine_spends(self, node):
        """A block of signed witness spends of the key's first coinbases: one to three outputs, one or
        two inputs, fees that differ; its height."""
        coins = [signer.coinbase_output(node, h) for h in range(1, 7)]
        other = signer.Key.from_seed("rpc_blockchain_stats other")
        plans = [([coins[0]], 1, 1_000), ([coins[1], coins[2]], 2, 25_000), ([coins[3]], 3, 7_777), ([coins[4]], 1, 123_456)]
        for prevouts, n_outputs, fee in plans:
            total = sum(value for _, _, value in prevouts) - fee
            outputs = [(total // n_outputs, other.script if k % 2 else self.key.script) for k in range(n_outputs)]
            outputs[0] = (outputs[0][0] + total - sum(v for v, _ in outputs), outputs[0][1])
            tx = signer.create_spend(self.key, prevouts, outputs)
            node.rpc("sendrawtransaction", tx.serialize().hex())
        node.generate(1)
        height = node.rpc("getblockcount")
        assert len(node.rpc("getblock", node.rpc("getblockhash", height))["tx"]) == 1 + len(plans)
        return height

    def test_getblockstats(self, node):
        self.log("getblockstats of the genesis block, a coinbase-only block and a block of spends")
        for height in (0, self.coinbase_only, self.spend_height):
            stats = node.rpc("getblockstats", height)
            assert list(stats) == ALL_STATS, list(stats)
            assert stats == expected_block_stats(node, height), (height, stats)
            assert node.rpc("getblockstats", node.rpc("getblockhash", height)) == stats
        genesis = node.rpc("getblockstats", 0)
        assert genesis["utxo_increase"] == genesis["outs"] and genesis["utxo_increase_actual"] == 0
        # The coinbase's witness commitment: counted in the plain figures, not in the "_actual" ones.
        cb_only = node.rpc("getblockstats", self.coinbase_only)
        commitment = node.rpc("getblock", node.rpc("getblockhash", self.coinbase_only), 2)["tx"][0]["vout"][-1]
        assert commitment["scriptPubKey"]["hex"].startswith("6a24aa21a9ed"), commitment
        assert cb_only["utxo_increase"] == cb_only["utxo_increase_actual"] + 1, cb_only
        assert cb_only["utxo_size_inc"] == cb_only["utxo_size_inc_actual"] + utxo_size(commitment["scriptPubKey"]["hex"])
        assert cb_only["feerate_percentiles"] == [0] * 5 and cb_only["txs"] == 1, cb_only
        spends = node.rpc("getblockstats", self.spend_height)
        assert spends["totalfee"] == 1_000 + 25_000 + 7_777 + 123_456 and spends["ins"] == 5, spends

    def test_selections(self, node):
        self.log("selections: all, repeats merged, ascending order, refusals after the work")
        height = self.spend_height
        full = node.rpc("getblockstats", height)
        assert node.rpc("getblockstats", height, []) == full
        assert node.rpc("getblockstats", height, ["avgfee", "avgfee"]) == {"avgfee": full["avgfee"]}
        pair = node.rpc("getblockstats", height, ["utxo_size_inc", "utxo_increase_actual"])
        assert list(pair) == ["utxo_increase_actual", "utxo_size_inc"], pair
        assert pair == {k: full[k] for k in pair}
        for name in ALL_STATS:
            assert node.rpc("getblockstats", height, [name]) == {name: full[name]}, name
        assert_rpc_error(-8, "Invalid selected statistic 'nosuch'", node.rpc, "getblockstats", height, ["height", "nosuch"])
        assert_rpc_error(-3, "JSON value of type number is not of expected type string", node.rpc, "getblockstats",
                         height, ["height", 5])
        assert_rpc_error(-8, "Target block height -1 is negative", node.rpc, "getblockstats", -1)
        tip = node.rpc("getblockcount")
        assert_rpc_error(-8, f"Target block height {tip + 1} after current tip {tip}", node.rpc, "getblockstats", tip + 1)
        assert_rpc_error(-8, "hash_or_height must be of length 64 (not 3, for '100')", node.rpc, "getblockstats", "100")
        assert_rpc_error(-5, "Block not found", node.rpc, "getblockstats", "11" * 32)

    def test_txoutsetinfo_sources(self, node, with_index):
        self.log(f"gettxoutsetinfo by source, {'with' if with_index else 'without'} the coin statistics index")
        tip = node.rpc("getblockcount")
        rows = [
            ([], with_hash_key(WALK_KEYS, "hash_serialized_3"), tip),
            (["hash_serialized_3", None, True], with_hash_key(WALK_KEYS, "hash_serialized_3"), tip),
            (["muhash", None, False], with_hash_key(WALK_KEYS, "muhash"), tip),
            (["none", None, False], WALK_KEYS, tip),
        ]
        if with_index:
            rows += [
                (["muhash"], with_hash_key(INDEX_KEYS, "muhash"), tip),
                (["none"], INDEX_KEYS, tip),
                (["muhash", 3], with_hash_key(INDEX_KEYS, "muhash"), 3),
                (["none", node.rpc("getblockhash", 5)], INDEX_KEYS, 5),
            ]
        else:
            rows += [
                (["muhash"], with_hash_key(WALK_KEYS, "muhash"), tip),
                (["none"], WALK_KEYS, tip),
            ]
        for params, keys, height in rows:
            info = node.rpc("gettxoutsetinfo", *params)
            assert list(info) == keys, (params, list(info))
            assert info["height"] == height and info["bestblock"] == node.rpc("getblockhash", height), (params, info)

    def test_refusals(self, node, with_index):
        self.log("gettxoutsetinfo refusals, in their order")
        assert_rpc_error(-8, "'MuHash' is not a valid hash_type", node.rpc, "gettxoutsetinfo", "MuHash")
        first = NEEDS_INDEX if not with_index else None
        for params, message in (([None, 3], first or NO_SERIALIZED), (["hash_serialized_3", 3, False], first or NO_SERIALIZED),
                                (["muhash", 3, False], first or NEEDS_USE_INDEX), (["none", -1], first or "Target block height -1 is negative")):
            assert_rpc_error(-8, message, node.rpc, "gettxoutsetinfo", *params)

    def test_index_figures(self, node):
        self.log("the index agrees with the walk; block_info of the genesis block is its own totals")
        walked = node.rpc("gettxoutsetinfo", "muhash", None, False)
        indexed = node.rpc("gettxoutsetinfo", "muhash")
        for key in ("height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"):
            assert walked[key] == indexed[key], (key, walked[key], indexed[key])
        genesis = node.rpc("gettxoutsetinfo", "none", 0)
        genesis_value = sum(out["value"] for out in node.rpc("getblock", node.rpc("getblockhash", 0), 2)["tx"][0]["vout"])
        assert genesis["total_unspendable_amount"] == genesis_value, genesis
        assert genesis["block_info"] == {
            "prevout_spent": 0, "coinbase": 0, "new_outputs_ex_coinbase": 0, "unspendable": genesis_value,
            "unspendables": {"genesis_block": genesis_value, "vep30": 0, "scripts": 0, "unclaimed_rewards": 0}}, genesis
        # The block of spends: what its transactions spent and created.
        info = node.rpc("gettxoutsetinfo", "muhash", self.spend_height)["block_info"]
        stats = node.rpc("getblockstats", self.spend_height)
        assert sats(info["new_outputs_ex_coinbase"]) == stats["total_out"], (info, stats)
        assert sats(info["prevout_spent"]) == stats["total_out"] + stats["totalfee"], (info, stats)

    def test_pruned_block(self, node):
        self.log("getblockstats of a pruned block fails with the pruned text, whatever is selected")
        node.start_and_wait(PRUNE_ARGS)
        while True:
            height = node.rpc("getblockcount")
            second = node.rpc("getblockfileinfo", 1) if self.file_exists(node, 2) else None
            if second and second["highest_block"] <= height - KEEP:
                break
            node.generate(50)
        node.rpc("pruneblockchain", second["highest_block"])
        assert node.rpc("getblockchaininfo")["pruneheight"] > 1
        for selection in ([], ["height"]):
            assert_rpc_error(-1, "Block not available (pruned data)", node.rpc, "getblockstats", 1, selection)
        assert node.rpc("getblockstats", height, ["height"]) == {"height": height}
        assert node.rpc("gettxoutsetinfo")["height"] == height
        node.stop()

    @staticmethod
    def file_exists(node, n):
        try:
            node.rpc("getblockfileinfo", n)
            return True
        except RPCError:
            return False

    def test_stop_during_walk(self, node):
        self.log("a stop during a long walk of the UTXO set ends the call with -9 and the node exits")
        chain = prepared_chain(self.binary, LARGE_CHAIN_LENGTH, os.path.dirname(self.tmpdir), txs=LARGE_CHAIN_TXS, kinds="0")
        chain.copy_to(node.datadir)
        node.start_and_wait(BASE_ARGS[:1] + chain.mock_args())
        start = time.monotonic()
        info = node.rpc("gettxoutsetinfo", "muhash")
        walk_seconds = time.monotonic() - start
        self.log(f"a MuHash walk over {info['txouts']} coins takes {walk_seconds:.2f} s")
        assert info["txouts"] > 100_000, info

        outcome = {}

        def walk():
            try:
                outcome["result"] = node.rpc("gettxoutsetinfo", "muhash")
            except RPCError as e:
                outcome["error"] = (e.code, e.message)

        caller = threading.Thread(target=walk)
        caller.start()
        time.sleep(walk_seconds / 3)
        stop_at = time.monotonic()
        node.rpc("stop")
        caller.join(node.timeout)
        node.wait_for_exit()
        exit_seconds = time.monotonic() - stop_at
        self.log(f"the node exited {exit_seconds:.2f} s after the stop")
        assert outcome.get("error") == (-9, "Shutting down"), outcome


if __name__ == "__main__":
    BlockchainStatsTest().main()
