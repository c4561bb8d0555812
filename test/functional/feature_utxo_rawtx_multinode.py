#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Three nodes agree on one UTXO set through the UTXO-set, proof, raw-transaction and PSVT commands,
across a reorganisation and a restart of each node.

Nodes 1 and 2 connect to node 0. Node 0 mines to wpkh, mldsa and mldsapolicy descriptors; spends of
those coins and of the prepared chain's coins are created, signed with keys and through PSVTs on
different nodes, combined and sent at different nodes, reach every pool and are mined. On every node
then: gettxout of each output, scantxoutset of the descriptors, a text dump and gettxoutsetinfo
agree, getblockstats is equal, proofs made on node 0 verify on the others, and the blocks of
getdescriptoractivity lie within what scanblocks reports. Node 2 then mines a longer branch while cut
off: once it is back, the old block's proofs are refused, scans and activity follow the new chain and
the returned transaction is listed only from sequence 0; a restart of each node changes no answer.
"""

import os

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import wait_indexes_synced
from test_framework.multinode import (
    MULTINODE_PREPARED as PREPARED,
    prepare_chain,
    same_answer,
    start_star,
    wait_connected,
    wait_same_pool,
    wait_same_tip,
)
from test_framework.test_node import RPCError, assert_rpc_error, wait_until

FEE = 20_000
# Peers on loopback get transactions announced without the relay delay.
INDEX_ARGS = ["-txindex", "-blockfilterindex=1", "-whitelist=noban@127.0.0.1"]
INDEX_NAMES = ["txindex", "basic block filter index"]
DUMP_FIELDS = ["txid", "vout", "value"]
# gettxoutsetinfo figures every node must share (disk_size is each database's own).
SET_FIELDS = ("height", "bestblock", "txouts", "bogosize", "hash_serialized_3", "total_amount")
NOT_IN_CHAIN = "Block not found in chain"


def coins(value):
    return f"{value / signer.COIN:.8f}"


def units(amount):
    return round(amount * signer.COIN)


class UtxoRawtxMultinodeTest(TarnwickTestFramework):
    num_nodes = 3

    def run_test(self):
        self.key = signer.Key.from_seed("feature_utxo_rawtx_multinode")
        self.d = signer.Key.from_seed("feature_utxo_rawtx_multinode d")
        mldsa_key = signer.Key.from_seed("feature_utxo_rawtx_multinode m")
        policy_keys = [signer.Key.from_seed(f"feature_utxo_rawtx_multinode p{i}") for i in range(3)]
        self.descs = {
            "wpkh": f"wpkh({self.d.wif()})",
            "mldsa": f"mldsa({mldsa_key.wif()})",
            "policy": "mldsapolicy(2," + ",".join(k.wif() for k in policy_keys) + ")",
            "key": f"addr({self.key.address})",
        }
        prepare_chain(self.binary, self.nodes, PREPARED, self.key.script)
        self.args = start_star(self.nodes, [INDEX_ARGS] * 3)
        a, b, c = self.nodes

        self.log("node 0 mines to wpkh, mldsa and mldsapolicy descriptors; the coins mature")
        a.rpc("generatetodescriptor", 2, self.descs["wpkh"])
        a.rpc("generatetodescriptor", 1, self.descs["mldsa"])
        a.rpc("generatetodescriptor", 1, self.descs["policy"])
        a.generate(signer.COINBASE_MATURITY)
        wait_same_tip(self.nodes)
        self.coinbase = {name: signer.coinbase_output(a, PREPARED + h)
                         for name, h in (("wpkh1", 1), ("wpkh2", 2), ("mldsa", 3), ("policy", 4))}
        found = same_answer(self.nodes, "scantxoutset", "start", [self.descs["mldsa"], self.descs["policy"]])
        assert [(u["txid"], u["height"]) for u in sorted(found["unspents"], key=lambda u: u["height"])] == \
            [(self.coinbase["mldsa"][0], PREPARED + 3), (self.coinbase["policy"][0], PREPARED + 4)], found

        self.log("spends signed with keys and through PSVTs on different nodes, combined, sent at every node")
        txids = self.send_spends()
        wait_same_pool(self.nodes, txids)
        for txid in txids:
            for n in range(len(a.rpc("getrawtransaction", txid, 1)["vout"])):
                same_answer(self.nodes, "gettxout", txid, n)
        [block] = a.generate(1, address=self.key.address)
        wait_same_tip(self.nodes, block)
        assert sorted(a.rpc("getblock", block)["tx"][1:]) == sorted(txids)
        self.txids = txids
        # The descriptor-mined blocks and the block of the spends.
        self.heights = list(range(PREPARED + 1, PREPARED + 5)) + [a.rpc("getblockcount")]
        self.check_agreement("mined", txids, self.heights)

        self.reorganise()
        self.restart_each()
        for node in self.nodes:
            node.stop()

    # Transactions.
    def send_spends(self):
        """Six spends, each created, signed and sent through other nodes; returns their txids."""
        a, b, c = self.nodes
        key, d = self.key, self.d
        sent = []

        # Keys: created and signed on node 1, sent there.
        txid, n, value = signer.coinbase_output(a, 1)
        raw = b.rpc("createrawtransaction", [{"txid": txid, "vout": n}], [{d.address: coins(value - FEE)}])
        signed = b.rpc("signrawtransactionwithkey", raw, [key.wif()])
        assert signed["complete"] and units(signed["fee"]) == FEE, signed
        sent.append(b.rpc("sendrawtransaction", signed["hex"]))

        # Two parties: node 2 creates, node 0 updates, nodes 0 and 1 each sign their own input, node 2
        # combines, finalizes and sends.
        w_txid, w_n, w_value = self.coinbase["wpkh1"]
        k_txid, k_n, k_value = signer.coinbase_output(a, 2)
        created = c.rpc("createpsvt", [{"txid": w_txid, "vout": w_n}, {"txid": k_txid, "vout": k_n}],
                        [{key.address: coins(w_value)}, {d.address: coins(k_value - FEE)}])
        updated = a.rpc("utxoupdatepsvt", created)
        inputs = b.rpc("decodepsvt", updated)["inputs"]
        # With the transaction index the whole previous transactions are attached.
        assert all("non_witness_utxo" in i for i in inputs), inputs
        halves = [a.rpc("descriptorprocesspsvt", updated, [self.descs["wpkh"]]),
                  b.rpc("descriptorprocesspsvt", updated, [f"wpkh({key.wif()})"])]
        assert [h["complete"] for h in halves] == [False, False], halves
        combined = c.rpc("combinepsvt", [h["psvt"] for h in halves])
        analysis = a.rpc("analyzepsvt", combined)
        # Each party finalized its own input: the combination only waits for extraction.
        assert analysis["next"] == "extractor" and units(analysis["fee"]) == FEE, analysis
        finished = c.rpc("finalizepsvt", combined)
        assert finished["complete"], finished
        sent.append(c.rpc("sendrawtransaction", finished["hex"]))

        # ML-DSA and ML-DSA policy coins through descriptorprocesspsvt on one node, sent at another.
        for name, signer_node, sender in (("mldsa", b, a), ("policy", c, b)):
            txid, n, value = self.coinbase[name]
            psvt = a.rpc("createpsvt", [{"txid": txid, "vout": n}], {key.address: coins(value - FEE)})
            done = signer_node.rpc("descriptorprocesspsvt", psvt, [self.descs[name]])
            assert done["complete"] and "hex" in done, done
            sent.append(sender.rpc("sendrawtransaction", done["hex"]))

        # Two variants, each signing one input on its own node, merged by a third.
        w_txid, w_n, w_value = self.coinbase["wpkh2"]
        k_txid, k_n, k_value = signer.coinbase_output(a, 3)
        raw = a.rpc("createrawtransaction", [{"txid": w_txid, "vout": w_n}, {"txid": k_txid, "vout": k_n}],
                    [{key.address: coins(w_value + k_value - FEE)}])
        first = a.rpc("signrawtransactionwithkey", raw, [d.wif()])
        second = c.rpc("signrawtransactionwithkey", raw, [key.wif()])
        assert not first["complete"] and not second["complete"], (first, second)
        merged = b.rpc("combinerawtransaction", [first["hex"], second["hex"]])
        assert b.rpc("testmempoolaccept", [merged])[0]["allowed"]
        sent.append(a.rpc("sendrawtransaction", merged))

        # A child of the first spend, signed on node 2 from its pool's copy of the parent.
        parent = sent[0]
        wait_until(lambda: parent in c.rpc("getrawmempool"), c.timeout, "the first spend to reach node 2")
        raw = c.rpc("createrawtransaction", [{"txid": parent, "vout": 0}],
                    [{key.address: coins(value_of_output(c, parent, 0) - FEE)}])
        child = c.rpc("signrawtransactionwithkey", raw, [d.wif()])
        assert child["complete"] and units(child["fee"]) == FEE, child
        sent.append(c.rpc("sendrawtransaction", child["hex"]))
        return sent

    # Agreement.
    def check_agreement(self, tag, txids, heights):
        """Every node gives the same UTXO-set, proof and scan answers for the blocks at the heights and
        for the outputs of txids, pools left aside (they may differ after a reorganisation). Returns those answers, for a comparison after a restart."""
        nodes = self.nodes
        a = nodes[0]
        height = same_answer(nodes, "getblockcount")
        tip = same_answer(nodes, "getbestblockhash")
        blocks = [a.rpc("getblockhash", h) for h in heights]
        answers = {}

        outputs = {}
        for txid in txids:
            tx = a.rpc("getrawtransaction", txid, 1)
            for vin in tx["vin"]:
                assert same_answer(nodes, "gettxout", vin["txid"], vin["vout"], False) is None, vin
            for n in range(len(tx["vout"])):
                outputs[(txid, n)] = same_answer(nodes, "gettxout", txid, n, False)
        answers["gettxout"] = outputs

        info = [{k: n.rpc("gettxoutsetinfo")[k] for k in SET_FIELDS} for n in nodes]
        assert info[1] == info[0] and info[2] == info[0], info
        assert info[0]["height"] == height and info[0]["bestblock"] == tip, info[0]
        answers["gettxoutsetinfo"] = info[0]

        scan = same_answer(nodes, "scantxoutset", "start", list(self.descs.values()))
        assert scan["success"] is True and scan["height"] == height and scan["bestblock"] == tip, scan
        assert units(scan["total_amount"]) == sum(units(u["amount"]) for u in scan["unspents"]), scan
        for unspent in scan["unspents"]:
            coin = a.rpc("gettxout", unspent["txid"], unspent["vout"], False)
            assert coin is not None and coin["value"] == unspent["amount"], (unspent, coin)
            assert coin["scriptPubKey"]["hex"] == unspent["scriptPubKey"], (unspent, coin)
        for (txid, n), coin in outputs.items():
            mine = coin is not None and coin["scriptPubKey"]["hex"] in (self.key.script.hex(), self.d.script.hex())
            assert mine == any((u["txid"], u["vout"]) == (txid, n) for u in scan["unspents"]), (txid, n, coin)
        answers["scantxoutset"] = scan

        dumps = []
        for node in nodes:
            reply = node.rpc("dumptxoutset", f"{tag}.txt", DUMP_FIELDS, False)
            assert reply["base_hash"] == tip and reply["base_height"] == height, reply
            with open(os.path.join(node.netdir, f"{tag}.txt"), encoding="ascii") as f:
                dumps.append(f.read())
        assert dumps[1] == dumps[0] and dumps[2] == dumps[0], tag
        lines = [line.split(",") for line in dumps[0].splitlines()]
        assert len(lines) == info[0]["txouts"], (len(lines), info[0])
        assert sum(int(value) for _, _, value in lines) == units(info[0]["total_amount"]), info[0]
        dumped = {(txid, int(n)): int(value) for txid, n, value in lines}
        for (txid, n), coin in outputs.items():
            assert dumped.get((txid, n)) == (None if coin is None else units(coin["value"])), (txid, n, coin)

        answers["getblockstats"] = [same_answer(nodes, "getblockstats", h) for h in heights]
        answers["proofs"] = self.check_proofs(blocks)
        answers["activity"] = self.check_activity(blocks, heights[0], heights[-1])
        return answers

    def check_proofs(self, blocks):
        """Proofs of every transaction of the blocks, made on node 0, verify on the others in both forms."""
        a = self.nodes[0]
        proofs = []
        for block in blocks:
            txids = a.rpc("getblock", block)["tx"]
            for txid in txids[1:] or txids:
                proof = a.rpc("gettxoutproof", [txid], block)
                assert a.rpc("gettxoutproof", [txid]) == proof
                assert same_answer(self.nodes, "verifytxoutproof", proof) == [txid]
                witness = a.rpc("gettxoutproof", [txid], block, {"prove_witness": True})
                proven = same_answer(self.nodes, "verifytxoutproof", witness["proof"], {"verify_witness": True})
                assert proven["blockhash"] == block == witness["proven"]["blockhash"], (proven, witness)
                # A proven coinbase is named by its txid: its leaf in the witness tree is zero.
                made = [(t["blockindex"], t["txid"] if t["blockindex"] == 0 else t["wtxid"])
                        for t in witness["proven"]["tx"]]
                assert [(t["blockindex"], t["wtxid"]) for t in proven["tx"]] == made, (proven, witness)
                proofs.append((txid, block, proof, witness["proof"]))
        return proofs

    def check_activity(self, blocks, first_height, last_height):
        """getdescriptoractivity of the blocks agrees across nodes, and every block it names is one
        that scanblocks reports for the same descriptors."""
        nodes = self.nodes
        for node in nodes:
            wait_indexes_synced(node, node.rpc("getblockcount"), names=INDEX_NAMES)
        descs = list(self.descs.values())
        activity = same_answer(nodes, "getdescriptoractivity", blocks, descs, False)["activity"]
        assert activity, "no activity in the checked blocks"
        scanned = same_answer(nodes, "scanblocks", "start", descs, first_height, last_height)
        assert scanned["completed"] is True, scanned
        named = {event["blockhash"] for event in activity}
        assert named <= set(scanned["relevant_blocks"]), (named, scanned)
        return activity, scanned

    # Reorganisation.
    def reorganise(self):
        a, b, c = self.nodes
        key = self.key
        fork_height = a.rpc("getblockcount")
        self.log("node 2 leaves; node 0 mines a transaction that node 1 follows, and proves it")
        assert c.rpc("setnetworkactive", False) is False
        wait_until(lambda: len(a.rpc("getpeerinfo")) == 1, a.timeout, "node 2 to be gone")
        old_tx = signer.spend_coinbase(a, key, 4, fee=FEE)
        old_txid = a.rpc("sendrawtransaction", old_tx.serialize().hex())
        wait_same_pool([a, b], [old_txid])
        [old_block] = a.generate(1, address=key.address)
        wait_same_tip([a, b], old_block)
        proof = a.rpc("gettxoutproof", [old_txid])
        witness = a.rpc("gettxoutproof", [old_txid], old_block, {"prove_witness": True})["proof"]
        assert b.rpc("verifytxoutproof", proof) == [old_txid]
        old_scan = a.rpc("scantxoutset", "start", [self.descs["key"]])
        assert any(u["txid"] == old_txid for u in old_scan["unspents"]), old_scan

        self.log("node 2 mines a longer branch with a spend of its own, then comes back")
        new_tx = signer.spend_coinbase(c, key, 5, outputs=[(signer.coinbase_output(c, 5)[2] - FEE, self.d.script)])
        new_txid = c.rpc("sendrawtransaction", new_tx.serialize().hex())
        new_blocks = c.generate(2, kind="sha256d", address=key.address)
        assert c.rpc("getblock", new_blocks[0])["tx"][1:] == [new_txid]
        assert c.rpc("setnetworkactive", True) is True
        wait_same_tip(self.nodes, new_blocks[-1])

        self.log("old-branch proofs are refused everywhere; the returned transaction is listed only from 0")
        for node in self.nodes:
            assert_rpc_error(-5, NOT_IN_CHAIN, node.rpc, "verifytxoutproof", proof)
            assert_rpc_error(-5, NOT_IN_CHAIN, node.rpc, "verifytxoutproof", witness, {"verify_witness": True})
        for node in (a, b):
            assert_rpc_error(-8, "Block is not in main chain", node.rpc, "getdescriptoractivity", [old_block],
                             [self.descs["key"]], False)
            wait_until(lambda node=node: old_txid in node.rpc("getrawmempool"), node.timeout,
                       f"the old spend back in node{node.index}'s pool")
            listed = node.rpc("listmempooltransactions", 0)
            assert {"entry_sequence": 0, "txid": old_txid} in listed["txs"], listed
            later = node.rpc("listmempooltransactions", 1)
            assert old_txid not in [t["txid"] for t in later["txs"]], later
            assert node.rpc("gettxout", old_txid, 0, False) is None
            assert node.rpc("gettxout", old_txid, 0)["confirmations"] == 0
        # Node 2 may have heard of the old block by now, as a side block; else it knows nothing of it.
        try:
            c.rpc("getblockheader", old_block)
            refusal = (-8, "Block is not in main chain")
        except RPCError:
            refusal = (-5, "Block not found")
        assert_rpc_error(*refusal, c.rpc, "getdescriptoractivity", [old_block], [self.descs["key"]])

        self.log("scans, dumps, statistics and activity follow the new chain on every node")
        self.new_heights = [fork_height + 1, fork_height + 2]
        answers = self.check_agreement("reorged", [new_txid], self.new_heights)
        scan = answers["scantxoutset"]
        assert scan["bestblock"] == new_blocks[-1], scan
        assert not any(u["txid"] == old_txid for u in scan["unspents"]), scan
        assert any(u["txid"] == new_txid for u in scan["unspents"]), scan
        assert [block for _, block, _, _ in answers["proofs"]] == [new_blocks[0], new_blocks[1]], answers["proofs"]
        activity, scanned = answers["activity"]
        assert {e["blockhash"] for e in activity} == set(new_blocks), activity
        assert old_block not in scanned["relevant_blocks"], scanned
        self.reorg = {"old_txid": old_txid, "new_txid": new_txid, "old_proofs": (proof, witness)}

    def restart_each(self):
        """Each node in turn stops and starts again; no answer changes."""
        self.log("a restart of each node changes no answer")
        txids = self.txids + [self.reorg["new_txid"]]
        heights = self.heights + self.new_heights
        before = self.check_agreement("before", txids, heights)
        for node, args in zip(self.nodes, self.args):
            pool = sorted(node.rpc("listmempooltransactions", 0)["txs"], key=lambda t: t["txid"])
            node.stop()
            node.start_and_wait(args)
            wait_until(lambda node=node: node.rpc("getmempoolinfo")["loaded"], node.timeout, "the saved pool to load")
            assert sorted([t["txid"] for t in node.rpc("listmempooltransactions", 0)["txs"]]) == \
                [t["txid"] for t in pool], pool
        wait_connected(self.nodes[0], 2)
        wait_same_tip(self.nodes)
        after = self.check_agreement("after", txids, heights)
        assert after == before, [k for k in before if before[k] != after[k]]
        proof, witness = self.reorg["old_proofs"]
        for node in self.nodes:
            assert_rpc_error(-5, NOT_IN_CHAIN, node.rpc, "verifytxoutproof", proof)
            assert_rpc_error(-5, NOT_IN_CHAIN, node.rpc, "verifytxoutproof", witness, {"verify_witness": True})


def value_of_output(node, txid, n):
    return units(node.rpc("getrawtransaction", txid, 1)["vout"][n]["value"])


if __name__ == "__main__":
    UtxoRawtxMultinodeTest().main()
