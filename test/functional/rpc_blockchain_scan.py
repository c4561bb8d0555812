#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""UTXO lookup and scans on a real node: gettxout with and without the mempool, scantxoutset over
key, address, ML-DSA and extended-key descriptors with its status and abort actions (also an abort
sent while a long descriptor expands), scanblocks over the block filter index with its height and
type refusals and its false-positive check, and getdescriptoractivity's events and refusals."""

import threading
import time

from rpc_mining_descriptors import mining_ext_keys
from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import wait_indexes_synced
from test_framework.test_node import MINING_ADDRESS, REGTEST_GENESIS_TIME, RPCError, assert_rpc_error, wait_until

SCAN_IN_PROGRESS = 'Scan already in progress, use action "abort" or "status"'
UNSPENT_KEYS = ["txid", "vout", "scriptPubKey", "desc", "amount", "coinbase", "height", "blockhash", "confirmations"]
SPEND_KEYS = ["type", "amount", "blockhash", "height", "spend_txid", "spend_vin", "prevout_txid", "prevout_vout", "prevout_spk"]
RECEIVE_KEYS = ["type", "amount", "blockhash", "height", "txid", "vout", "output_spk"]
# Indexes a long expansion covers: long enough for an abort to arrive while it runs.
LONG_RANGE_END = 150_000
# Coins of the fan-out transactions: together more than the 8192 coins between two abort checks.
FANOUT_TXS = 4
FANOUT_OUTPUTS = 2500


def scan_amount(value):
    return round(value * signer.COIN)


class BlockchainScanTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={REGTEST_GENESIS_TIME + 3600}", "-blockfilterindex=basic"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.key = signer.Key.from_seed("utxo scans")
        self.wif = self.key.wif()
        self.other = signer.Key.from_seed("utxo scans other")
        self.fan = signer.Key.from_seed("utxo scans fan-out")
        self.xprv, self.xpub = mining_ext_keys(signer.Key.from_seed("utxo scans xpub"), bytes(range(32, 64)))

        # Heights 1-3 pay the key, 4 another address, 5 an ML-DSA script of the key, 6-7 the
        # extended key's positions 1000 and 1001; then maturity.
        node.rpc("generatetodescriptor", 3, f"wpkh({self.wif})")
        node.generate(1, address=self.other.address)
        node.rpc("generatetodescriptor", 1, f"mldsa({self.wif})")
        node.rpc("generatetodescriptor", 1, f"wpkh({self.xprv}/1000)")
        node.rpc("generatetodescriptor", 1, f"wpkh({self.xprv}/1001)")
        self.fan_heights = [h for h in range(8, 8 + FANOUT_TXS)]
        node.generate(FANOUT_TXS, address=self.fan.address)
        node.generate(signer.COINBASE_MATURITY)

        self.test_gettxout()
        self.test_scantxoutset()
        self.test_scan_abort_during_expansion()
        self.test_scanblocks()
        self.test_getdescriptoractivity()

    def coinbase(self, height):
        return self.node.rpc("getblock", self.node.rpc("getblockhash", height), 2)["tx"][0]

    def test_gettxout(self):
        node = self.node
        self.log("gettxout: tip, pool and pool-spent outputs, index limits")
        tip = node.rpc("getbestblockhash")
        tip_coinbase = self.coinbase(node.rpc("getblockcount"))
        out = node.rpc("gettxout", tip_coinbase["txid"], 0)
        assert list(out) == ["bestblock", "confirmations", "value", "scriptPubKey", "coinbase"], out
        assert out["bestblock"] == tip and out["confirmations"] == 1 and out["coinbase"] is True, out
        assert out["scriptPubKey"]["address"] == MINING_ADDRESS, out
        assert out["value"] == tip_coinbase["vout"][0]["value"], out

        # A spend of the key's coinbase at height 1, in the pool.
        spend = signer.spend_coinbase(node, self.key, 1)
        spend_id = hash_to_hex(spend.txid())
        node.rpc("sendrawtransaction", spend.serialize().hex())
        pooled = node.rpc("gettxout", spend_id, 0)
        assert pooled["confirmations"] == 0 and pooled["coinbase"] is False and pooled["bestblock"] == tip, pooled
        assert pooled["scriptPubKey"]["hex"] == self.key.script.hex(), pooled
        assert node.rpc("gettxout", spend_id, 0, False) is None
        spent_txid = self.coinbase(1)["txid"]
        assert node.rpc("gettxout", spent_txid, 0) is None
        confirmed = node.rpc("gettxout", spent_txid, 0, False)
        assert confirmed["confirmations"] == node.rpc("getblockcount"), confirmed
        assert node.rpc("gettxout", spent_txid, 4294967295) is None
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "gettxout", spent_txid, -1)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "gettxout", spent_txid, 4294967296)
        assert_rpc_error(-8, "txid must be of length 64 (not 3, for 'abc')", node.rpc, "gettxout", "abc", 0)
        node.generate(1)
        self.spend_height = node.rpc("getblockcount")
        assert node.rpc("gettxout", spend_id, 0)["confirmations"] == 1

    def test_scantxoutset(self):
        node = self.node
        self.log("scantxoutset: key, address and ML-DSA descriptors")
        assert node.rpc("scantxoutset", "status") is None
        assert node.rpc("scantxoutset", "abort") is False
        assert_rpc_error(-1, "scanobjects argument is required for the start action", node.rpc, "scantxoutset", "start")
        assert_rpc_error(-8, "Invalid action 'stop'", node.rpc, "scantxoutset", "stop")
        assert node.rpc("scantxoutset", "status") is None

        mldsa_script = self.coinbase(5)["vout"][0]["scriptPubKey"]["hex"]
        objects = [f"wpkh({self.wif})", f"addr({self.other.address})", {"desc": f"mldsa({self.wif})"}]
        reply = node.rpc("scantxoutset", "start", objects)
        height = node.rpc("getblockcount")
        assert list(reply) == ["success", "txouts", "height", "bestblock", "unspents", "total_amount"], reply
        assert reply["success"] is True and reply["height"] == height, reply
        assert reply["bestblock"] == node.rpc("getbestblockhash"), reply
        assert reply["txouts"] == node.rpc("gettxoutsetinfo", "none")["txouts"], reply
        # The coinbases of heights 2 to 5 (height 1's was spent), and the spend of height 1's.
        found = {(u["txid"], u["vout"]): u for u in reply["unspents"]}
        expected = {(self.coinbase(h)["txid"], 0): h for h in (2, 3, 4, 5)}
        assert set(expected) <= set(found), reply
        assert len(found) == 5, reply
        # Outpoint order: the stored txid bytes (the hex text reversed), then the index.
        order = [bytes.fromhex(u["txid"])[::-1] + u["vout"].to_bytes(4, "big") for u in reply["unspents"]]
        assert order == sorted(order), reply
        for unspent in reply["unspents"]:
            assert list(unspent) == UNSPENT_KEYS, unspent
            assert unspent["blockhash"] == node.rpc("getblockhash", unspent["height"]), unspent
            assert unspent["confirmations"] == height - unspent["height"] + 1, unspent
            assert unspent["coinbase"] is ((unspent["txid"], unspent["vout"]) in expected), unspent
        scripts = {expected[k]: found[k]["scriptPubKey"] for k in expected}
        assert scripts == {2: self.key.script.hex(), 3: self.key.script.hex(), 4: self.other.script.hex(),
                           5: mldsa_script}, scripts
        descs = {expected[k]: found[k]["desc"] for k in expected}
        # Inferred from the keys the expansion knew, with the key's origin (its fingerprint).
        origin = f"[{signer.hash160(self.key.pubkey)[:4].hex()}]{self.key.pubkey.hex()}"
        assert descs[2].startswith(f"wpkh({origin})#") and descs[3] == descs[2], descs
        assert descs[5].startswith(f"mldsa({origin})#"), descs
        assert descs[4].startswith(f"addr({self.other.address})#"), descs
        for desc in descs.values():
            assert node.rpc("getdescriptorinfo", desc)["descriptor"] == desc, desc
        total = sum(scan_amount(u["amount"]) for u in reply["unspents"])
        assert scan_amount(reply["total_amount"]) == total, reply

        self.log("scantxoutset: an extended key without a range covers positions 0 to 1000")
        at1000 = (self.coinbase(6)["txid"], 0)
        at1001 = (self.coinbase(7)["txid"], 0)
        reply = node.rpc("scantxoutset", "start", [f"wpkh({self.xpub}/*)"])
        assert [(u["txid"], u["vout"]) for u in reply["unspents"]] == [at1000], reply
        reply = node.rpc("scantxoutset", "start", [{"desc": f"wpkh({self.xpub}/*)", "range": [1001, 1001]}])
        assert [(u["txid"], u["vout"]) for u in reply["unspents"]] == [at1001], reply
        # The same script from two objects is found once, with the first object's descriptor.
        reply = node.rpc("scantxoutset", "start", [f"addr({self.key.address})", f"wpkh({self.wif})"])
        assert len(reply["unspents"]) == 3 and all(u["desc"].startswith("addr(") for u in reply["unspents"]), reply
        assert_rpc_error(-5, "Cannot derive script without private keys: ", node.rpc, "scantxoutset", "start",
                         [f"mldsa({self.key.pubkey.hex()})"], prefix=True)
        assert_rpc_error(-8, "Scan object needs to be either a string or an object", node.rpc, "scantxoutset", "start", [1])
        assert node.rpc("scantxoutset", "status") is None

    def start_scan_in_thread(self, objects):
        """Starts a scan on a thread; join() the thread, then read the box's "reply" or "error". A
        "status" of the main thread holds the reservation for its instant: a start refused then is
        sent again."""
        box = {}

        def call():
            deadline = time.monotonic() + self.node.timeout
            while True:
                try:
                    box["reply"] = self.node.rpc("scantxoutset", "start", objects, timeout=600)
                    return
                except RPCError as e:
                    if e.message != SCAN_IN_PROGRESS or time.monotonic() > deadline:
                        box["error"] = e
                        return
        thread = threading.Thread(target=call)
        thread.start()
        return thread, box

    def test_scan_abort_during_expansion(self):
        node = self.node
        self.log("scantxoutset: an abort sent while the descriptors expand ends the walk")
        for height in self.fan_heights:
            _, _, value = signer.coinbase_output(node, height)
            each = (value - 1_000_000) // FANOUT_OUTPUTS
            fanout = signer.spend_coinbase(node, self.fan, height, outputs=[(each, self.fan.script)] * FANOUT_OUTPUTS)
            node.rpc("sendrawtransaction", fanout.serialize().hex())
        node.generate(1)
        assert node.rpc("gettxoutsetinfo", "none")["txouts"] > 8192
        objects = [{"desc": f"wpkh({self.xpub}/*)", "range": LONG_RANGE_END}, f"wpkh({self.wif})"]
        thread, box = self.start_scan_in_thread(objects)
        wait_until(lambda: node.rpc("scantxoutset", "status") is not None, what="the scan to hold its reservation")
        assert node.rpc("scantxoutset", "status") == {"progress": 0}
        assert_rpc_error(-8, SCAN_IN_PROGRESS, node.rpc, "scantxoutset", "start", [f"wpkh({self.wif})"])
        assert node.rpc("scantxoutset", "abort") is True
        thread.join()
        assert "error" not in box, box
        reply = box["reply"]
        # The abort was not cleared when the walk began: it ends at the first check.
        assert reply["success"] is False and reply["txouts"] == 8192, {k: reply[k] for k in ("success", "txouts")}
        assert node.rpc("scantxoutset", "status") is None
        assert node.rpc("scantxoutset", "start", [f"wpkh({self.wif})"])["success"] is True

    def scanblocks(self, *params):
        return self.node.rpc("scanblocks", "start", *params)

    def test_scanblocks(self):
        node = self.node
        tip_height = node.rpc("getblockcount")
        wait_indexes_synced(node, tip_height, names=["basic block filter index"])
        self.log("scanblocks: matches, ranges and refusals")
        assert node.rpc("scanblocks", "status") is None
        assert node.rpc("scanblocks", "abort") is False
        key_desc = [f"wpkh({self.wif})"]
        hashes = [node.rpc("getblockhash", h) for h in range(tip_height + 1)]
        reply = self.scanblocks(key_desc)
        assert list(reply) == ["from_height", "to_height", "relevant_blocks", "completed"], reply
        assert reply["from_height"] == 0 and reply["to_height"] == tip_height and reply["completed"] is True, reply
        # Heights 1 to 3 pay the key; the block that mined the spend of height 1's coinbase both
        # spends and pays the key's script.
        spend_height = self.spend_height
        relevant = [hashes[h] for h in (1, 2, 3, spend_height)]
        assert reply["relevant_blocks"] == relevant, reply
        single = self.scanblocks(key_desc, 2, 2)
        assert single == {"from_height": 2, "to_height": 2, "relevant_blocks": [hashes[2]], "completed": True}, single
        assert self.scanblocks(key_desc, 4, 4)["relevant_blocks"] == []
        assert_rpc_error(-1, "Invalid stop_height", node.rpc, "scanblocks", "start", key_desc, 5, 4)
        assert_rpc_error(-1, "Invalid stop_height", node.rpc, "scanblocks", "start", key_desc, 0, tip_height + 1)
        assert_rpc_error(-1, "Invalid start_height", node.rpc, "scanblocks", "start", key_desc, tip_height + 1)
        assert_rpc_error(-1, "Invalid start_height", node.rpc, "scanblocks", "start", key_desc, -1)
        assert_rpc_error(-5, "Unknown filtertype", node.rpc, "scanblocks", "start", key_desc, 0, 1, "nosuchtype")
        assert_rpc_error(-1, "Index is not enabled for filtertype v0", node.rpc, "scanblocks", "start", key_desc, 0, 1, "v0")
        assert_rpc_error(-8, "Invalid action 'begin'", node.rpc, "scanblocks", "begin")
        assert node.rpc("scanblocks", "status") is None

        self.log("scanblocks: the false-positive check keeps a block that only spends a watched output")
        # The key's coinbase at height 2 is spent to another key: that block pays nothing to the key.
        spend = signer.spend_coinbase(node, self.key, 2, outputs=[(scan_amount(self.coinbase(2)["vout"][0]["value"]) - 10_000,
                                                                   self.other.script)])
        node.rpc("sendrawtransaction", spend.serialize().hex())
        spend_only = node.generate(1)[0]
        wait_indexes_synced(node, tip_height + 1, names=["basic block filter index"])
        checked = self.scanblocks(key_desc, 0, tip_height + 1, "basic", {"filter_false_positives": True})
        assert checked["relevant_blocks"] == relevant + [spend_only], checked

    def activity(self, blocks, objects, *rest):
        return self.node.rpc("getdescriptoractivity", blocks, objects, *rest)["activity"]

    def test_getdescriptoractivity(self):
        node = self.node
        self.log("getdescriptoractivity: events of blocks and of the pool")
        assert node.rpc("getdescriptoractivity", [], [], False) == {"activity": []}
        key_desc = [f"wpkh({self.wif})"]
        h1, h2 = node.rpc("getblockhash", 1), node.rpc("getblockhash", 2)
        receives = self.activity([h1], key_desc, False)
        assert len(receives) == 1 and list(receives[0]) == RECEIVE_KEYS, receives
        assert receives[0]["type"] == "receive" and receives[0]["height"] == 1 and receives[0]["vout"] == 0, receives
        assert receives[0]["txid"] == self.coinbase(1)["txid"] and receives[0]["blockhash"] == h1, receives
        assert receives[0]["output_spk"]["address"] == self.key.address, receives
        both = self.activity([h2, h1, h2], key_desc, False)
        assert [(e["type"], e["height"]) for e in both] == [("receive", 1), ("receive", 2)], both

        # The block that holds the spend of height 1's coinbase back to the key: spend, then receive.
        spend_block = None
        for h in range(node.rpc("getblockcount"), 0, -1):
            block = node.rpc("getblock", node.rpc("getblockhash", h), 2)
            if any(tx["vin"][0].get("txid") == self.coinbase(1)["txid"] for tx in block["tx"][1:]):
                spend_block = block
                break
        assert spend_block is not None
        events = self.activity([spend_block["hash"]], key_desc, False)
        assert [e["type"] for e in events] == ["spend", "receive"], events
        spend, receive = events
        assert list(spend) == SPEND_KEYS, spend
        assert spend["prevout_txid"] == self.coinbase(1)["txid"] and spend["prevout_vout"] == 0, spend
        assert spend["spend_txid"] == receive["txid"] and spend["spend_vin"] == 0, events
        assert spend["amount"] == self.coinbase(1)["vout"][0]["value"], spend
        assert spend["prevout_spk"]["hex"] == self.key.script.hex(), spend

        self.log("getdescriptoractivity: a pool child spending a pool parent")
        parent = signer.spend_coinbase(node, self.key, 3, fee=20_000)
        parent_value = parent.vout[0][0]
        child = signer.create_spend(self.key, [(hash_to_hex(parent.txid()), 0, parent_value)],
                                    [(parent_value - 10_000, self.key.script)])
        node.rpc("sendrawtransaction", parent.serialize().hex())
        node.rpc("sendrawtransaction", child.serialize().hex())
        pool_events = self.activity([], key_desc)
        assert [(e["type"], e.get("spend_txid", e.get("txid"))) for e in pool_events] == [
            ("spend", hash_to_hex(parent.txid())),
            ("receive", hash_to_hex(parent.txid())),
            ("spend", hash_to_hex(child.txid())),
            ("receive", hash_to_hex(child.txid()))], pool_events
        child_spend = pool_events[2]
        assert "blockhash" not in child_spend and "height" not in child_spend, child_spend
        assert scan_amount(child_spend["amount"]) == parent_value, child_spend

        self.log("getdescriptoractivity: refusals")
        assert_rpc_error(-5, "Block not found", node.rpc, "getdescriptoractivity", ["00" * 32], key_desc)
        short = "0" * 63
        assert_rpc_error(-8, f"blockhash must be of length 64 (not 63, for '{short}')", node.rpc,
                         "getdescriptoractivity", [short], key_desc)
        tip = node.rpc("getbestblockhash")
        node.rpc("invalidateblock", tip)
        node.generate(1, address=self.other.address)
        assert_rpc_error(-8, "Block is not in main chain", node.rpc, "getdescriptoractivity", [h1, tip], key_desc)
        # The first bad element decides, before any descriptor is read.
        assert_rpc_error(-5, "Block not found", node.rpc, "getdescriptoractivity", ["11" * 32, tip], ["bad"])


if __name__ == "__main__":
    BlockchainScanTest().main()
