#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A reorganisation seen through the interfaces of three nodes, then a restart of each.

Nodes 1 and 2 connect to node 0 and share a prepared chain; node 1 runs in prune mode. Node 2 goes off
the network and mines a longer branch holding a transaction of its own, while node 0 mines a block
holding a pool transaction that node 1 follows. Once node 2 is back, all three are on its branch: the
old block reports "confirmations" -1, its transaction is back in the pools, /rest/spenttxouts of the new
blocks shows what they spent, and the deployment report at an old block agrees with its REST form. The
old block is then marked invalid everywhere, prune locks are set, and each node in turn is restarted:
it keeps its tip, its prune locks, the invalid mark and its saved pool.
"""

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import (
    MULTINODE_PREPARED as PREPARED,
    handshaken_peers,
    prepare_chain,
    rest_json,
    rest_ok,
    same_answer,
    start_star,
    wait_connected,
    wait_same_pool,
    wait_same_tip,
)
from test_framework.test_node import wait_until

UNBROADCAST = ("unbroadcastcount",)
LOCKS = {"old": {"desc": "an old stretch", "height": [20, 60]}, "one": {"desc": "", "height": 100}}


class InterfacesReorgTest(TarnwickTestFramework):
    num_nodes = 3

    def run_test(self):
        self.key = signer.Key.from_seed("feature_interfaces_reorg")
        prepare_chain(self.binary, self.nodes, PREPARED, self.key.script)
        hub, left, right = self.nodes
        self.args = start_star(self.nodes, [[], ["-prune=1"], []])
        fork_point = wait_same_tip(self.nodes)

        self.log("node 2 leaves the network; node 0 mines a pool transaction that node 1 follows")
        assert right.rpc("setnetworkactive", False) is False
        wait_until(lambda: len(hub.rpc("getpeerinfo")) == 1, hub.timeout, "node 2 to be gone")
        key = self.key
        old_tx = signer.spend_coinbase(hub, key, 1, fee=25_000)
        old_txid = hub.rpc("sendrawtransaction", old_tx.serialize().hex())
        wait_same_pool([hub, left], [old_txid])
        [old_block] = hub.generate(1, address=key.address)
        wait_same_tip([hub, left], old_block)
        assert hub.rpc("getblock", old_block)["tx"][1] == old_txid
        wait_same_pool([hub, left], [])

        self.log("node 2 mines a longer branch of its own, spending another coinbase")
        new_tx = signer.spend_coinbase(right, key, 4, fee=35_000)
        spent_txid, _, spent_value = signer.coinbase_output(right, 4)
        new_txid = right.rpc("sendrawtransaction", new_tx.serialize().hex())
        new_blocks = right.generate(2, kind="sha256d", address=key.address)
        assert right.rpc("getblock", new_blocks[0])["tx"][1] == new_txid

        self.log("node 2 comes back: every node takes its branch")
        assert right.rpc("setnetworkactive", True) is True
        tip = wait_same_tip(self.nodes, new_blocks[-1])
        assert same_answer(self.nodes, "getblockcount") == PREPARED + 2
        for node in (hub, left):
            for verbose in (True, 2):
                old = node.rpc("getblock", old_block, verbose)
                assert old["confirmations"] == -1 and "nextblockhash" not in old, old
            assert node.rpc("getblockheader", old_block)["confirmations"] == -1
            tips = node.rpc("getchaintips")
            assert tips == [{"height": PREPARED + 2, "hash": tip, "branchlen": 0, "status": "active"},
                            {"height": PREPARED + 1, "hash": old_block, "branchlen": 1, "status": "valid-fork"}], tips
        assert same_answer(self.nodes, "getblockheader", fork_point)["confirmations"] == 3

        self.log("the old block's transaction is back in the pools of the nodes that left that block")
        wait_same_pool([hub, left], [old_txid])
        # A transaction returned from a disconnected block is not announced again: node 2, which never
        # had it, gets it by hand, and the new chain still accepts it.
        assert right.rpc("getrawmempool") == []
        assert right.rpc("sendrawtransaction", old_tx.serialize().hex()) == old_txid
        wait_same_pool(self.nodes, [old_txid])
        # Node 2 counts its copy as unbroadcast: its peers, which have it, never ask for it.
        assert same_answer(self.nodes, "getmempoolinfo", ignore=UNBROADCAST)["size"] == 1

        self.log("/rest/spenttxouts of the new blocks, on every node")
        spent_output = right.rpc("getblock", right.rpc("getblockhash", 4), 2)["tx"][0]["vout"][0]
        assert spent_output["scriptPubKey"]["hex"] == key.script.hex(), spent_output
        for node in self.nodes:
            spent = rest_json(node, f"/rest/spenttxouts/{new_blocks[0]}.json")
            assert len(spent) == 2 and spent[0] == [] and len(spent[1]) == 1, spent
            assert list(spent[1][0]) == ["value", "scriptPubKey"], spent
            assert round(spent[1][0]["value"] * signer.COIN) == spent_value, spent
            assert spent[1][0]["scriptPubKey"] == spent_output["scriptPubKey"], spent
            assert rest_json(node, f"/rest/spenttxouts/{new_blocks[1]}.json") == [[]]
            raw = rest_ok(node, f"/rest/spenttxouts/{new_blocks[0]}.bin", "application/octet-stream")
            assert raw == b"\x02\x00\x01" + signer._ser_output(spent_value, key.script), raw.hex()
            assert rest_ok(node, f"/rest/spenttxouts/{new_blocks[0]}.hex").decode() == raw.hex() + "\n"
        assert right.rpc("getblock", new_blocks[0], 3)["tx"][1]["vin"][0]["txid"] == spent_txid

        self.log("the deployment report at an old block agrees across nodes and with REST")
        for height in (1, 50, PREPARED):
            block = hub.rpc("getblockhash", height)
            report = same_answer(self.nodes, "getdeploymentinfo", block)
            assert report["hash"] == block and report["height"] == height, report
            for node in self.nodes:
                assert rest_json(node, f"/rest/deploymentinfo/{block}.json") == report
        stale_report = hub.rpc("getdeploymentinfo", old_block)
        assert stale_report["hash"] == old_block and stale_report["height"] == PREPARED + 1
        assert rest_json(left, f"/rest/deploymentinfo/{old_block}.json") == stale_report

        self.log("the old block marked invalid everywhere; prune locks on every node")
        # Node 2 never saw the old block: it gets it by hand first, as a side block.
        assert right.rpc("submitblock", hub.rpc("getblock", old_block, 0)) in (None, "inconclusive")
        for node in self.nodes:
            node.rpc("invalidateblock", old_block)
            assert node.rpc("getbestblockhash") == tip
            for lock_id, info in LOCKS.items():
                assert node.rpc("setprunelock", lock_id, info) == {"success": True}
        tips = same_answer(self.nodes, "getchaintips")
        assert tips[1] == {"height": PREPARED + 1, "hash": old_block, "branchlen": 1, "status": "invalid"}, tips
        locks = self.locks(hub)
        assert locks == {"old": ("an old stretch", [20, 60]), "one": ("", [100])}, locks
        pool = same_answer(self.nodes, "getrawmempool")

        self.log("each node in turn restarts and keeps its tip, prune locks, invalid mark and pool")
        for node, args in zip(self.nodes, self.args):
            before = {"locks": self.locks(node), "chaininfo": node.rpc("getblockchaininfo")}
            node.stop()
            node.start_and_wait(args)
            wait_until(lambda: node.rpc("getmempoolinfo")["loaded"], node.timeout, "the saved pool to load")
            assert node.rpc("getbestblockhash") == tip
            assert node.rpc("getchaintips") == tips, node.rpc("getchaintips")
            assert self.locks(node) == before["locks"], self.locks(node)
            assert sorted(node.rpc("getrawmempool")) == sorted(pool), node.rpc("getrawmempool")
            after = node.rpc("getblockchaininfo")
            for field in ("bestblockhash", "blocks", "headers", "chainwork", "pruned"):
                assert after[field] == before["chaininfo"][field], (field, after, before["chaininfo"])
            assert node.rpc("getblock", old_block)["confirmations"] == -1
            assert rest_json(node, "/rest/chaininfo.json")["bestblockhash"] == tip
            assert rest_json(node, "/rest/mempool/info.json") == node.rpc("getmempoolinfo")

        self.log("reconnected, the three still agree")
        wait_connected(hub, 2)
        assert len(handshaken_peers(left)) == 1 and len(handshaken_peers(right)) == 1
        wait_same_tip(self.nodes, tip)
        same_answer(self.nodes, "getchaintips")
        same_answer(self.nodes, "getmempoolinfo", ignore=UNBROADCAST)
        wait_same_pool(self.nodes, pool)
        for node in self.nodes:
            node.stop()

    @staticmethod
    def locks(node):
        return {lock["id"]: (lock["desc"], lock["height"]) for lock in node.rpc("listprunelocks")["prune_locks"]}


if __name__ == "__main__":
    InterfacesReorgTest().main()
