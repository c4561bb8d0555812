#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""getblocktemplate over a pool of signed transactions sent with sendrawtransaction: the cached
template and a pool change (the 5-second rule, with mock time), "depends" of a child spending two
outputs of its parent, "minfeerate", and a block made of the template's transactions that
submitblock accepts."""

from test_framework import signer
from test_framework.blocktools import TemplateTx, TestBlock, WORK_KINDS, create_coinbase, hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME

NOW = REGTEST_GENESIS_TIME + 3600
RULES = ["segwit", "blake2b"]


class GetBlockTemplatePoolTest(TarnwickTestFramework):
    num_nodes = 1

    def gbt(self, **request):
        request.setdefault("rules", RULES)
        return self.nodes[0].rpc("getblocktemplate", request)

    def send(self, tx):
        txid = hash_to_hex(tx.txid())
        assert self.nodes[0].rpc("sendrawtransaction", tx.serialize().hex()) == txid
        return txid

    @staticmethod
    def txids(tmpl):
        return [entry["txid"] for entry in tmpl["transactions"]]

    def run_test(self):
        node = self.nodes[0]
        # No coin-age area, so that the template orders transactions by fee rate alone.
        node.start_and_wait(["-rpcdoccheck", f"-mocktime={NOW}", "-blockprioritysize=0"])
        key = signer.Key.from_seed("rpc_getblocktemplate_pool")
        node.generate(4, address=key.address)
        node.generate(signer.COINBASE_MATURITY)

        self.log("a pool change shows in default templates only once the cached one is more than 5 seconds old")
        built = self.gbt()
        assert built["transactions"] == [], built["transactions"]
        first = self.send(signer.spend_coinbase(node, key, height=1, fee=50_000))
        held = self.gbt()
        assert held["transactions"] == [] and held["longpollid"] == built["longpollid"], held["longpollid"]
        # Custom options and skipping the validity test build a template of their own and store nothing.
        assert self.txids(self.gbt(blockmaxweight=2_000_000)) == [first]
        node.rpc("setmocktime", NOW + 5)
        assert self.gbt()["transactions"] == []
        node.rpc("setmocktime", NOW + 6)
        assert self.txids(self.gbt(capabilities=["skip_validity_test"])) == [first]
        node.rpc("setmocktime", NOW + 3)
        assert self.gbt()["longpollid"] == built["longpollid"]
        node.rpc("setmocktime", NOW + 6)
        rebuilt = self.gbt()
        assert self.txids(rebuilt) == [first], rebuilt["transactions"]
        assert rebuilt["longpollid"] != built["longpollid"]

        self.log("depends: a child spending both outputs of its parent names the parent's position twice")
        _, _, value = signer.coinbase_output(node, 2)
        half = (value - 40_000) // 2
        parent_tx = signer.spend_coinbase(node, key, height=2, outputs=[(half, key.script), (half, key.script)],
                                          fee=40_000)
        parent = self.send(parent_tx)
        child = self.send(signer.create_spend(key, [(parent, 0, half), (parent, 1, half)],
                                              [(2 * half - 30_000, key.script)]))
        node.rpc("setmocktime", NOW + 12)
        tmpl = self.gbt()
        order = self.txids(tmpl)
        assert sorted(order) == sorted([first, parent, child]), order
        entries = {entry["txid"]: entry for entry in tmpl["transactions"]}
        position = order.index(parent) + 1
        assert order.index(child) + 1 > position, order
        assert entries[child]["depends"] == [position, position], entries[child]
        assert entries[parent]["depends"] == [] and entries[first]["depends"] == []
        assert entries[parent]["fee"] == value - 2 * half and entries[child]["fee"] == 30_000, entries
        assert entries[first]["fee"] == 50_000, entries[first]

        self.log("minfeerate 0.5 leaves out a transaction paying below 500 per 1000 virtual bytes")
        # About 110 virtual bytes for 20 units: 0.18 per virtual byte.
        cheap = self.send(signer.spend_coinbase(node, key, height=3, fee=20))
        entry = node.rpc("getmempoolentry", cheap)
        assert entry["vsize"] * 0.5 > 20, entry["vsize"]
        node.rpc("setmocktime", NOW + 18)
        assert cheap in self.txids(self.gbt())
        assert cheap in self.txids(self.gbt(minfeerate=0.1))
        filtered = self.txids(self.gbt(minfeerate=0.5))
        assert cheap not in filtered and sorted(filtered) == sorted([first, parent, child]), filtered

        self.log("the template with its pool transactions becomes a block that submitblock accepts")
        tmpl = self.gbt()
        coinbase = create_coinbase(tmpl["height"], key.script, value=tmpl["coinbasevalue"], extra=b"\x01",
                                   witness_nonce=True)
        coinbase.vout.append((0, bytes.fromhex(tmpl["default_witness_commitment"])))
        block = TestBlock(kind=WORK_KINDS.index(tmpl["work_kind"]), prev=tmpl["previousblockhash"], time=tmpl["curtime"],
                          bits=int(tmpl["bits"], 16), height=tmpl["height"],
                          txs=[coinbase] + [TemplateTx(e) for e in tmpl["transactions"]],
                          version=tmpl["version"] & 0x7FFFFFFF)
        assert block.solve(node) is None
        assert node.rpc("getblockcount") == tmpl["height"]
        assert node.rpc("getrawmempool") == []
        assert self.gbt()["transactions"] == []
        node.stop()


if __name__ == "__main__":
    GetBlockTemplatePoolTest().main()
