#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Sweeping private keys into a wallet on a real node: the coins of a key in blocks and in the pool
go to a fresh address of the wallet in one transaction of the documented shape that pays the wallet's
fee for its size and carries the label; each coin once for a key given twice; the refusals (no
wallet, bad keys, labels and options, nothing or dust to sweep, a broadcast the pool refuses) leave
no label behind; and a sweep runs to its end while a UTXO-set scan holds its reservation."""

import threading

from rpc_mining_descriptors import mining_ext_keys
from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error, wait_until

NO_WALLET = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
             "(Note: A default wallet is no longer automatically created)")
# The wallet's fee rate: -paytxfee of 0.0002 COIN per 1000 virtual bytes.
SWEEP_FEE_PER_VBYTE = 20
# Indexes of a descriptor whose expansion keeps a UTXO-set scan's reservation for seconds.
SWEEP_LONG_RANGE_END = 150_000


def sweep_outpoint_key(txid, vout):
    """The order of outpoints in the UTXO set: the stored txid bytes (the hex reversed), then the index."""
    return bytes.fromhex(txid)[::-1], vout


class SweepPrivKeysTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={REGTEST_GENESIS_TIME + 3600}", "-paytxfee=0.0002"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.key = signer.Key.from_seed("sweep key")
        self.other = signer.Key.from_seed("sweep other")
        self.conflict = signer.Key.from_seed("sweep conflict")
        self.small = signer.Key.from_seed("sweep small")
        self.late = signer.Key.from_seed("sweep late")
        self.empty = signer.Key.from_seed("sweep empty")

        self.log("without a wallet the sweep is refused")
        assert_rpc_error(-18, NO_WALLET, node.rpc, "sweepprivkeys", {"privkeys": [self.key.wif()]})
        node.rpc("createwallet", "sweeper")

        # Heights 1-2 pay the key, 3-4 another key, 5 the conflict key; then maturity.
        node.rpc("generatetodescriptor", 2, f"wpkh({self.key.wif()})")
        node.generate(2, address=self.other.address)
        node.rpc("generatetodescriptor", 1, f"wpkh({self.conflict.wif()})")
        node.generate(signer.COINBASE_MATURITY)
        # In the pool: 5 COIN to the key, 500 tokens to the small key and 1 COIN to the late key out of
        # height 3's coinbase.
        _, _, value3 = signer.coinbase_output(node, 3)
        outputs = [(5 * signer.COIN, self.key.script), (500, self.small.script), (signer.COIN, self.late.script)]
        outputs.append((value3 - sum(v for v, _ in outputs) - 10_000, self.other.script))
        self.pool_tx = signer.spend_coinbase(node, self.other, 3, outputs=outputs)
        node.rpc("sendrawtransaction", self.pool_tx.serialize().hex())

        self.test_sweep()
        self.test_refusals()
        self.test_beside_a_scan()
        node.stop()

    def test_sweep(self):
        node = self.node
        self.log("the key's coins in blocks and in the pool go to one new wallet address")
        pool_txid = hash_to_hex(self.pool_tx.txid())
        coins = {}
        for height in (1, 2):
            txid, n, value = signer.coinbase_output(node, height)
            coins[(txid, n)] = value
        coins[(pool_txid, 0)] = 5 * signer.COIN
        total = sum(coins.values())
        assert node.rpc("getbalance") == 0

        # The key given twice sweeps each coin once.
        txid = node.rpc("sweepprivkeys", {"privkeys": [self.key.wif(), self.key.wif()], "label": "swept"})
        tx = node.rpc("getrawtransaction", txid, 1)
        assert tx["version"] == 2 and tx["locktime"] == 0, tx
        spent = [(i["txid"], i["vout"]) for i in tx["vin"]]
        assert sorted(spent) == sorted(coins), spent
        assert spent == sorted(spent, key=lambda o: sweep_outpoint_key(*o)), spent
        assert all(i["sequence"] == 0xFFFFFFFF for i in tx["vin"]), tx["vin"]
        assert len(tx["vout"]) == 1, tx["vout"]
        address = tx["vout"][0]["scriptPubKey"]["address"]
        paid = round(tx["vout"][0]["value"] * signer.COIN)
        fee = total - paid
        # The fee is the wallet's for the size the first signing pass measured; the final signatures
        # can come out a byte shorter than those, never longer.
        assert SWEEP_FEE_PER_VBYTE * tx["vsize"] <= fee <= SWEEP_FEE_PER_VBYTE * (tx["vsize"] + 1), (fee, tx["vsize"])
        entry = node.rpc("getmempoolentry", txid)
        assert round(entry["fees"]["base"] * signer.COIN) == fee, entry
        assert node.rpc("getaddressesbylabel", "swept") == {address: {"purpose": "receive"}}

        node.generate(1)
        assert round(node.rpc("getbalance") * signer.COIN) == paid
        for (coin_txid, n) in coins:
            assert node.rpc("gettxout", coin_txid, n) is None
        # Nothing is left to sweep.
        assert_rpc_error(-6, "No value to sweep", node.rpc, "sweepprivkeys", {"privkeys": [self.key.wif()]})

    def test_refusals(self):
        node = self.node
        self.log("refusals leave no label")
        nobody = self.empty.wif()
        cases = [
            ({"privkeys": ["not a key"], "label": "bad key"}, -5, "Invalid private key encoding"),
            # A well-formed key text with another network's prefix byte.
            ({"privkeys": [signer.b58check(b"\x80" + bytes(32 * [1]) + b"\x01")], "label": "bad key"}, -5,
             "Invalid private key encoding"),
            ({"privkeys": [nobody], "label": "*"}, -11, "Invalid label name"),
            ({"privkeys": [nobody], "x": 1}, -8, "Unrecognised option 'x'"),
            ({"privkeys": [nobody], "label": "nothing"}, -6, "No value to sweep"),
            ({"privkeys": [], "label": "nothing"}, -6, "No value to sweep"),
            ({"privkeys": [self.small.wif()], "label": "dust"}, -26, "Swept value would be dust"),
        ]
        for options, code, message in cases:
            assert_rpc_error(code, message, node.rpc, "sweepprivkeys", options)
        # The options may come as named parameters too.
        assert_rpc_error(-6, "No value to sweep", node.rpc_as, "sweepprivkeys",
                         {"privkeys": [nobody], "label": "nothing"})

        # The conflict key's coin is spent in the pool by a transaction paying more than the sweep
        # would: the pool refuses the sweep, and its label goes again.
        node.rpc("sendrawtransaction", signer.spend_coinbase(node, self.conflict, 5, outputs=[
            (signer.coinbase_output(node, 5)[2] - 10_000, self.other.script)]).serialize().hex())
        try:
            node.rpc("sweepprivkeys", {"privkeys": [self.conflict.wif()], "label": "refused"})
            raise AssertionError("the pool took a sweep of a coin it has spent")
        except RPCError as e:
            assert e.code == -26 and e.message, (e.code, e.message)
        for label in ("bad key", "dust", "nothing", "refused"):
            assert_rpc_error(-11, f"No addresses with label {label}", node.rpc, "getaddressesbylabel", label)
        assert node.rpc("listlabels") == ["swept"]

    def test_beside_a_scan(self):
        node = self.node
        self.log("a sweep runs while a UTXO-set scan holds its reservation")
        _, xpub = mining_ext_keys(signer.Key.from_seed("sweep scan xpub"), bytes(range(64, 96)))
        objects = [{"desc": f"wpkh({xpub}/*)", "range": SWEEP_LONG_RANGE_END}, f"wpkh({self.late.wif()})"]
        box = {}

        def scan():
            try:
                box["reply"] = node.rpc("scantxoutset", "start", objects, timeout=600)
            except RPCError as e:
                box["error"] = e

        thread = threading.Thread(target=scan)
        thread.start()
        wait_until(lambda: node.rpc("scantxoutset", "status") is not None or not thread.is_alive(),
                   what="the scan to hold its reservation")
        assert thread.is_alive(), box
        txid = node.rpc("sweepprivkeys", {"privkeys": [self.late.wif()]})
        assert node.rpc("scantxoutset", "status") is not None, "the scan ended before the sweep"
        assert node.rpc("scantxoutset", "abort") is True
        thread.join()
        assert "error" not in box, box
        assert node.rpc("getmempoolentry", txid)["vsize"] > 0


if __name__ == "__main__":
    SweepPrivKeysTest().main()
