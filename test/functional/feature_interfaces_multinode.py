#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Three nodes on loopback agree through every interface on one chain state.

Nodes 1 and 2 connect to node 0, all three start from the same prepared chain. Node 0 mines one block
of each work kind with generatetoaddress and one of each with getblocktemplate + submitblock; signed
transactions enter through sendrawtransaction (at node 0 and at node 2) and submitpackage and reach
every pool; a template block then takes them all. With the pools full and again once they are empty,
getbestblockhash, getblock at every verbosity, getchaintips and getmempoolinfo agree across the nodes,
and /rest/block, /rest/headers, /rest/chaininfo and /rest/mempool/info agree with the RPC answers.
"""

from test_framework import signer
from test_framework.blocktools import WORK_KINDS, hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import (
    MULTINODE_PREPARED as PREPARED,
    mine_from_template,
    prepare_chain,
    rest_json,
    rest_ok,
    same_answer,
    start_star,
    wait_same_pool,
    wait_same_tip,
)
from test_framework.test_node import wait_until

OCTETS = "application/octet-stream"


class InterfacesMultinodeTest(TarnwickTestFramework):
    num_nodes = 3

    def run_test(self):
        self.key = signer.Key.from_seed("feature_interfaces_multinode")
        prepare_chain(self.binary, self.nodes, PREPARED, self.key.script)
        hub, left, right = self.nodes
        start_star(self.nodes)
        assert same_answer(self.nodes, "getblockcount") == PREPARED

        self.log("generatetoaddress: one block of each work kind reaches every node")
        for kind in WORK_KINDS:
            [block] = hub.generate(1, kind=kind, address=self.key.address)
            assert self.kind_of(hub, block) == kind
            wait_same_tip(self.nodes, block)

        self.log("getblocktemplate + submitblock: one block of each work kind reaches every node")
        for kind in WORK_KINDS:
            _, block = mine_from_template(hub, kind, self.key.script, tag=kind.encode())
            assert self.kind_of(hub, block) == kind
            wait_same_tip(self.nodes, block)
        for node in self.nodes:
            assert {self.kind_of(node, node.rpc("getblockhash", h)) for h in range(PREPARED + 1, PREPARED + 9)} == set(
                WORK_KINDS)

        self.log("signed transactions through sendrawtransaction and submitpackage reach every pool")
        txids = self.send_transactions()
        wait_same_pool(self.nodes, txids)
        # Every transaction has been asked for by a peer, so no node still counts one as unbroadcast.
        wait_until(lambda: all(n.rpc("getmempoolinfo")["unbroadcastcount"] == 0 for n in self.nodes), hub.timeout,
                   "the pools' first broadcasts")
        self.check_agreement(first_height=PREPARED - 2)

        self.log("a template block takes the whole pool; the nodes agree once more")
        tmpl, block = mine_from_template(hub, "poseidon2", self.key.script, tag=b"pool")
        assert sorted(entry["txid"] for entry in tmpl["transactions"]) == sorted(txids)
        wait_same_tip(self.nodes, block)
        wait_same_pool(self.nodes, [])
        assert same_answer(self.nodes, "getblock", block, 1)["tx"][1:] == [e["txid"] for e in tmpl["transactions"]]
        self.check_agreement(first_height=PREPARED + 7)

        for node in self.nodes:
            node.stop()

    @staticmethod
    def kind_of(node, block):
        return WORK_KINDS[(node.rpc("getblockheader", block)["version"] >> 8) & 3]

    def send_transactions(self):
        """Five signed transactions: two through sendrawtransaction (at the hub and at an outer node),
        a parent and child through submitpackage at the hub, and a child of the package's child through
        sendrawtransaction at the other outer node. Returns their txids."""
        hub, left, right = self.nodes
        key = self.key
        first = signer.spend_coinbase(hub, key, 1, fee=20_000)
        assert hub.rpc("sendrawtransaction", first.serialize().hex()) == hash_to_hex(first.txid())
        second = signer.spend_coinbase(right, key, 2, fee=30_000)
        assert right.rpc("sendrawtransaction", second.serialize().hex()) == hash_to_hex(second.txid())

        txid, n, value = signer.coinbase_output(hub, 3)
        parent = signer.create_spend(key, [(txid, n, value)], [(value - 15_000, key.script)])
        child = signer.create_spend(key, [(hash_to_hex(parent.txid()), 0, value - 15_000)],
                                    [(value - 40_000, key.script)])
        reply = hub.rpc("submitpackage", [parent.serialize().hex(), child.serialize().hex()])
        assert reply["package_msg"] == "success", reply
        assert [e["txid"] for e in reply["tx-results"].values()] == [hash_to_hex(parent.txid()),
                                                                      hash_to_hex(child.txid())], reply
        # The outer node learns of the package's child by relay alone, then spends it.
        child_txid = hash_to_hex(child.txid())
        wait_until(lambda: child_txid in left.rpc("getrawmempool"), left.timeout, "the package to reach node1")
        grandchild = signer.create_spend(key, [(child_txid, 0, value - 40_000)], [(value - 55_000, key.script)])
        assert left.rpc("sendrawtransaction", grandchild.serialize().hex()) == hash_to_hex(grandchild.txid())
        return [hash_to_hex(tx.txid()) for tx in (first, second, parent, child, grandchild)]

    def check_agreement(self, first_height):
        """RPC answers agree across nodes; REST answers agree with RPC on every node."""
        nodes = self.nodes
        tip = same_answer(nodes, "getbestblockhash")
        height = same_answer(nodes, "getblockcount")
        tips = same_answer(nodes, "getchaintips")
        assert tips == [{"height": height, "hash": tip, "branchlen": 0, "status": "active"}], tips
        pool_info = same_answer(nodes, "getmempoolinfo")
        assert pool_info["size"] == len(nodes[0].rpc("getrawmempool")) and pool_info["loaded"] is True, pool_info
        # Entry times are each node's own clock; everything else about an entry is the same everywhere.
        entries = [{txid: {k: v for k, v in e.items() if k != "time"} for txid, e in n.rpc("getrawmempool", True).items()}
                   for n in nodes]
        assert entries[1] == entries[0] and entries[2] == entries[0], entries
        blocks = [nodes[0].rpc("getblockhash", h) for h in range(first_height, height + 1)]
        for block in blocks:
            raw = same_answer(nodes, "getblock", block, 0)
            for verbosity in (1, 2, 3):
                same_answer(nodes, "getblock", block, verbosity)
            same_answer(nodes, "getblockheader", block)
            for node in nodes:
                assert rest_ok(node, f"/rest/block/{block}.bin", OCTETS) == bytes.fromhex(raw)
        # A block with transactions beside the coinbase: the REST JSON carries the previous outputs
        # exactly as getblock at verbosity 3 does.
        busiest = max(blocks, key=lambda b: nodes[0].rpc("getblockheader", b)["nTx"])
        for node in nodes:
            assert rest_json(node, f"/rest/block/{busiest}.json") == node.rpc("getblock", busiest, 3)

        count = len(blocks)
        headers = [nodes[0].rpc("getblockheader", b, False) for b in blocks]
        header_json = [nodes[0].rpc("getblockheader", b) for b in blocks]
        for node in nodes:
            assert rest_ok(node, f"/rest/headers/{count}/{blocks[0]}.bin", OCTETS) == bytes.fromhex("".join(headers))
            assert rest_ok(node, f"/rest/headers/{blocks[0]}.hex?count={count}").decode() == "".join(headers) + "\n"
            assert rest_json(node, f"/rest/headers/{blocks[0]}.json?count={count + 5}") == header_json
            assert rest_json(node, "/rest/mempool/info.json") == node.rpc("getmempoolinfo") == pool_info
            assert rest_json(node, "/rest/chaininfo.json") == node.rpc("getblockchaininfo")
        same_answer(nodes, "getblockchaininfo")


if __name__ == "__main__":
    InterfacesMultinodeTest().main()
