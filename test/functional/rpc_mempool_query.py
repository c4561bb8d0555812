#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The mempool query commands over HTTP with every reply checked against its help: getrawmempool in
its three forms, getmempoolentry, getmempoolancestors and getmempooldescendants, getmempoolinfo with
and without the fee histogram, gettxspendingprevout, and getmempoolstats with statistics on and off."""

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error

BASE_ARGS = ["-rpcdoccheck", f"-mocktime={REGTEST_GENESIS_TIME + 3600}"]
INT64_MAX = 9223372036854775807


class MempoolQueryTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(BASE_ARGS + ["-statsenable"])
        self.check_fresh_pool(node)
        self.check_info_arguments(node)
        self.check_spending_arguments(node)
        self.check_pool_with_transactions(node)
        self.check_stats(node, enabled=True)
        node.stop()

        self.log("the replacement policy shows in fullrbf and rbf_policy")
        for args, policy in ((["-mempoolreplacement=fee,optin"], "optin"), (["-mempoolreplacement=0"], "never"),
                             ([], "always")):
            node.start_and_wait(BASE_ARGS + args)
            info = node.rpc("getmempoolinfo")
            assert info["rbf_policy"] == policy and info["fullrbf"] == (policy == "always"), (args, info)
            if not args:
                self.check_stats(node, enabled=False)
            node.stop()

        self.log("a raised relay floor and a lowered data-carrier limit are each logged once per start")
        raised = "Increasing minrelaytxfee to 0.00002000 COIN/kvB to match incrementalrelayfee"
        limited = "Limiting datacarriersize to 38"
        before = [node.debug_log().count(text) for text in (raised, limited)]
        node.start_and_wait(BASE_ARGS + ["-incrementalrelayfee=0.00002", "-datacarriersize=80"])
        assert node.rpc("getmempoolinfo")["minrelaytxfee"] == 0.00002
        node.stop()
        after = [node.debug_log().count(text) for text in (raised, limited)]
        assert [a - b for a, b in zip(after, before)] == [1, 1], (before, after)

    def check_stats(self, node, enabled):
        self.log(f"getmempoolstats is served, with statistics {'on' if enabled else 'off'}")
        stats = node.rpc("getmempoolstats")
        assert list(stats) == ["time_from", "time_to", "samples"], stats
        if not enabled:
            assert stats == {"time_from": 0, "time_to": 0, "samples": []}, stats
            return
        assert stats["samples"] and 0 < stats["time_from"] <= stats["time_to"], stats
        assert all(len(sample) == 4 for sample in stats["samples"]), stats

    def check_fresh_pool(self, node):
        self.log("help of each command, and the commands listed under blockchain")
        listing = node.rpc("help")
        for method in ("getrawmempool", "getmempoolentry", "getmempoolancestors", "getmempooldescendants",
                       "getmempoolinfo", "gettxspendingprevout"):
            assert node.rpc("help", method).startswith(method), method
            assert f"\n{method}" in listing.split("== Blockchain ==")[1].split("==")[0], method

        self.log("a fresh pool: empty listings, sequence 1, no histogram unless asked for")
        assert node.rpc("getrawmempool") == []
        assert node.rpc("getrawmempool", True) == {}
        assert node.rpc("getrawmempool", False, True) == {"txids": [], "mempool_sequence": 1}
        assert_rpc_error(-8, "Verbose results cannot contain mempool sequence values.", node.rpc, "getrawmempool",
                         True, True)
        for args in ((), (False,), (None,)):
            assert "fee_histogram" not in node.rpc("getmempoolinfo", *args), args
        info = node.rpc("getmempoolinfo", True)
        assert list(info)[:16] == ["loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee",
                                   "minrelaytxfee", "incrementalrelayfee", "dustrelayfee", "dustrelayfeefloor",
                                   "dustdynamic", "unbroadcastcount", "fullrbf", "rbf_policy", "truc_policy"], info
        histogram = info["fee_histogram"]
        assert len(histogram) == 46 and list(histogram)[0] == "1" and list(histogram)[44] == "10000", histogram
        assert list(histogram)[45] == "total_fees" and histogram["total_fees"] == 0, histogram
        assert histogram["10000"]["to_feerate"] == INT64_MAX, histogram["10000"]
        named = node.rpc_as("getmempoolinfo", {"with_fee_histogram": [0, 5]})["fee_histogram"]
        assert named["0"] == {"sizes": 0, "count": 0, "fees": 0, "from_feerate": 0, "to_feerate": 5}, named
        unknown = "ab" * 32
        for method in ("getmempoolentry", "getmempoolancestors", "getmempooldescendants"):
            assert_rpc_error(-5, "Transaction not in mempool", node.rpc, method, unknown)
            try:
                node.rpc_as(method, {"txid": "00"})
                raise AssertionError("a short txid passed")
            except RPCError as e:
                assert e.code == -8 and e.message == "parameter 1 must be of length 64 (not 2, for '00')", e.message

    def check_info_arguments(self, node):
        self.log("getmempoolinfo floor lists: each fault in order, before the pool is read")
        for floors, code, message in (([], -8, "Invalid number of parameters"),
                                      ([5, 5], -8, "Strictly increasing values are expected"),
                                      ([-1], -8, "Non-negative values are expected"),
                                      ([1.5], -1, "JSON integer out of range")):
            assert_rpc_error(code, message, node.rpc, "getmempoolinfo", floors)
        try:
            node.rpc("getmempoolinfo", "x")
            raise AssertionError("a string passed")
        except RPCError as e:
            assert e.code == -3, e.message

    def check_spending_arguments(self, node):
        self.log("gettxspendingprevout argument checks")
        txid = "cd" * 32
        assert_rpc_error(-8, "Invalid parameter, outputs are missing", node.rpc, "gettxspendingprevout", [])
        assert_rpc_error(-3, "Unexpected key other", node.rpc, "gettxspendingprevout",
                         [{"txid": txid, "vout": 0, "other": 1}])
        assert_rpc_error(-8, "Invalid parameter, vout cannot be negative", node.rpc, "gettxspendingprevout",
                         [{"txid": txid, "vout": -1}])
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "gettxspendingprevout",
                         [{"txid": txid, "vout": 4294967295}])
        assert node.rpc("gettxspendingprevout", [{"txid": txid, "vout": 2147483647}]) == [
            {"txid": txid, "vout": 2147483647}]

    def check_pool_with_transactions(self, node):
        self.log("a parent, its child and a lone transaction from the signer")
        key = signer.Key.from_seed("rpc_mempool_query")
        node.generate(2, address=key.address)
        node.generate(signer.COINBASE_MATURITY)
        _, _, value = signer.coinbase_output(node, 1)
        half = value // 2
        parent = signer.spend_coinbase(node, key, height=1, outputs=[(half, key.script), (half - 20_000, key.script)])
        parent_txid = hash_to_hex(parent.txid())
        # The child pays far more per byte than its parent and is still listed after it.
        child = signer.create_spend(key, [(parent_txid, 0, half)], [(half - 500_000, key.script)])
        lone = signer.spend_coinbase(node, key, height=2, fee=40_000)
        txids = [hash_to_hex(tx.txid()) for tx in (parent, child, lone)]
        for tx in (parent, child, lone):
            assert node.rpc("sendrawtransaction", tx.serialize().hex()) == hash_to_hex(tx.txid())
        parent_txid, child_txid, lone_txid = txids

        plain = node.rpc("getrawmempool")
        assert sorted(plain) == sorted(txids), plain
        assert plain.index(parent_txid) < plain.index(child_txid), plain
        with_sequence = node.rpc("getrawmempool", False, True)
        assert with_sequence == {"txids": plain, "mempool_sequence": 4}, with_sequence
        verbose = node.rpc("getrawmempool", True)
        assert list(verbose) == plain, verbose
        for txid in txids:
            entry = node.rpc("getmempoolentry", txid)
            assert verbose[txid] == entry, (verbose[txid], entry)
            assert list(entry)[10:12] == ["wtxid", "hash"], list(entry)
        child_entry = verbose[child_txid]
        assert child_entry["depends"] == [parent_txid] and child_entry["ancestorcount"] == 2, child_entry
        assert verbose[parent_txid]["spentby"] == [child_txid], verbose[parent_txid]
        assert child_entry["vep125-replaceable"] is True, child_entry
        assert child_entry["currentpriority"] == child_entry["startingpriority"], child_entry

        assert node.rpc("getmempoolancestors", child_txid) == [parent_txid]
        assert node.rpc("getmempooldescendants", parent_txid) == [child_txid]
        assert node.rpc("getmempoolancestors", parent_txid) == []
        assert node.rpc("getmempooldescendants", child_txid, True) == {}
        assert node.rpc("getmempoolancestors", child_txid, True) == {parent_txid: node.rpc("getmempoolentry", parent_txid)}

        info = node.rpc("getmempoolinfo", True)
        assert info["size"] == 3 and info["unbroadcastcount"] == 3, info
        fees = sum(round(verbose[t]["fees"]["base"] * signer.COIN) for t in txids)
        assert info["fee_histogram"]["total_fees"] == fees, (info["fee_histogram"]["total_fees"], fees)
        assert sum(group["count"] for name, group in info["fee_histogram"].items() if name != "total_fees") == 3

        self.log("gettxspendingprevout: a pool spender, an unspent output, a duplicate")
        spent = {"txid": parent_txid, "vout": 0}
        unspent = {"txid": parent_txid, "vout": 1}
        assert node.rpc("gettxspendingprevout", [spent, unspent, spent]) == [
            dict(spent, spendingtxid=child_txid), unspent, dict(spent, spendingtxid=child_txid)]

        self.log("mined transactions leave the pool")
        node.generate(1)
        assert node.rpc("getrawmempool") == []
        for method in ("getmempoolentry", "getmempoolancestors", "getmempooldescendants"):
            assert_rpc_error(-5, "Transaction not in mempool", node.rpc, method, child_txid)
        assert node.rpc("gettxspendingprevout", [spent]) == [spent]


if __name__ == "__main__":
    MempoolQueryTest().main()
