#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Mempool management over HTTP with every reply checked against its help: maxmempool (its minimum,
eviction and a restart), savemempool and importmempool with their options and refusals,
getorphantxs with orphans from a harness peer, prioritisetransaction and getprioritisedtransactions
(a fee delta decides which transaction a one-transaction block takes), and the command table."""

import hashlib
import hmac
import os
import secrets

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import P2PPeer, ser_version
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error, wait_until
from test_framework.v2_transport import make_rng

START_TIME = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = ["-rpcdoccheck", "-debug=mempool", "-blockprioritysize=0"]
DAY = 24 * 3600
# Room beside the reserved weight (and enough signature operations for the coinbase's reserve) for
# one transaction of about 90 outputs, not two.
ONE_TX_BLOCK = ["-blockmaxweight=24000"]


def rpcauth_value(user, password, wallet=None):
    salt = secrets.token_hex(16)
    digest = hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()
    return f"{user}:{salt}${digest}" + (f":{wallet}" if wallet is not None else "")


class MempoolManageTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        self.key = signer.Key.from_seed("rpc_mempool_manage")
        self.next_coinbase = 1

        self.password = "pw-" + secrets.token_hex(8)
        self.main_args = BASE_ARGS + [f"-mocktime={START_TIME}", "-limitdescendantsize=101", "-listen=1",
                                      f"-bind=127.0.0.1:{node.p2p_port}",
                                      f"-rpcauth={rpcauth_value('carol', self.password, 'mywallet')}"] + ONE_TX_BLOCK
        node.start_and_wait(self.main_args)
        self.check_table(node)
        self.check_maxmempool_minimum(node)
        node.generate(90, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.check_prioritisation(node)
        self.check_orphans(node)
        self.check_persistence(node)
        node.stop()

        self.check_eviction(node)

    # Transactions.
    def spend_coinbase(self, node, fee=10_000, outputs=1):
        height = self.next_coinbase
        self.next_coinbase += 1
        txid, n, value = signer.coinbase_output(node, height)
        each = (value - fee) // outputs
        return signer.create_spend(self.key, [(txid, n, value)],
                                   [(each, self.key.script)] * (outputs - 1) + [(value - fee - each * (outputs - 1),
                                                                                 self.key.script)])

    def send(self, node, tx):
        assert node.rpc("sendrawtransaction", tx.serialize().hex()) == hash_to_hex(tx.txid())
        return hash_to_hex(tx.txid())

    def check_table(self, node):
        self.log("help lists the management commands and hides getorphantxs, which answers")
        listing = node.rpc("help")
        blockchain = listing.split("== Blockchain ==")[1].split("==")[0]
        for method in ("importmempool", "savemempool", "maxmempool"):
            assert f"\n{method}" in blockchain, method
        mining = listing.split("== Mining ==")[1].split("==")[0]
        for method in ("prioritisetransaction", "getprioritisedtransactions"):
            assert f"\n{method}" in mining, method
        raw = listing.split("== Rawtransactions ==")[1].split("==")[0]
        for method in ("sendrawtransaction", "testmempoolaccept", "submitpackage"):
            assert f"\n{method}" in raw, method
        assert "getorphantxs" not in listing
        assert node.rpc("help", "getorphantxs").startswith("getorphantxs")
        assert node.rpc("getorphantxs") == []

    def check_maxmempool_minimum(self, node):
        self.log("maxmempool: 40 descendant packages of 101 kvB is the least, -1 and 0 refused")
        for megabytes in (4, 0, -1):
            assert_rpc_error(-8, f"MaxMempool size {megabytes} is too small", node.rpc, "maxmempool", megabytes)
        assert node.rpc("getmempoolinfo")["maxmempool"] == 300_000_000
        assert node.rpc("maxmempool", 5) is None
        assert node.rpc("getmempoolinfo")["maxmempool"] == 5_000_000
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "maxmempool", 1.5)
        assert node.rpc("maxmempool", 300) is None

    def check_prioritisation(self, node):
        self.log("prioritisation records: none from a zero call, removed at zero, a priority alone")
        a = self.spend_coinbase(node, fee=30_000, outputs=90)
        b = self.spend_coinbase(node, fee=10_000, outputs=90)
        txid_a, txid_b = hash_to_hex(a.txid()), hash_to_hex(b.txid())
        assert node.rpc("prioritisetransaction", txid_a) is True
        assert node.rpc("getprioritisedtransactions") == {}
        node.rpc("prioritisetransaction", txid_a, 0, 1000)
        node.rpc("prioritisetransaction", txid_a, 0, -1000)
        assert node.rpc("getprioritisedtransactions") == {}
        node.rpc("prioritisetransaction", txid_a, 0.5)
        assert node.rpc("getprioritisedtransactions") == {
            txid_a: {"fee_delta": 0, "in_mempool": False, "priority_delta": 0.5}}
        node.rpc("prioritisetransaction", txid_a, -0.5)
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "prioritisetransaction", txid_a, 0, 1.5)
        assert node.rpc("prioritisetransaction", txid_a, 0, -9223372036854775808) is True
        node.rpc("prioritisetransaction", txid_a, 0, 9223372036854775807)
        node.rpc("prioritisetransaction", txid_a, 0, 1)
        assert node.rpc("getprioritisedtransactions") == {}

        self.log("a fee delta set before the transaction arrives shows in its modified fee")
        node.rpc("prioritisetransaction", txid_b, 0, 50_000)
        assert node.rpc("getprioritisedtransactions")[txid_b] == {"fee_delta": 50_000, "in_mempool": False,
                                                                   "priority_delta": 0}
        self.send(node, a)
        self.send(node, b)
        assert node.rpc("getprioritisedtransactions")[txid_b] == {"fee_delta": 50_000, "in_mempool": True,
                                                                   "modified_fee": 60_000, "priority_delta": 0}
        assert node.rpc("getmempoolentry", txid_b)["fees"]["modified"] == 0.0006

        self.log("with room for one transaction, the fee delta decides which is mined")
        block = node.rpc("getblock", node.generate(1)[0])
        assert block["tx"][1:] == [txid_b], block["tx"]
        assert node.rpc("getrawmempool") == [txid_a]
        assert node.rpc("getprioritisedtransactions") == {}
        node.generate(1)
        assert node.rpc("getrawmempool") == []

    def check_persistence(self, node):
        self.log("savemempool writes mempool.dat in the regtest directory")
        txs = [self.spend_coinbase(node, fee=20_000 + 1000 * i) for i in range(3)]
        txids = [self.send(node, tx) for tx in txs]
        node.rpc("prioritisetransaction", txids[0], 0, 1234)
        path = node.rpc("savemempool")["filename"]
        assert path == os.path.join(node.netdir, "mempool.dat"), path
        assert os.path.isfile(path)

        self.log("importmempool of it: every transaction is already there; fee deltas add on each import")
        assert node.rpc("importmempool", path) == {}
        assert sorted(node.rpc("getrawmempool")) == sorted(txids)
        assert node.rpc("getprioritisedtransactions")[txids[0]]["fee_delta"] == 1234
        for _ in range(2):
            assert node.rpc("importmempool", path, {"apply_fee_delta_priority": True}) == {}
        assert node.rpc("getprioritisedtransactions")[txids[0]]["fee_delta"] == 3 * 1234
        # The options may also come as named parameters.
        assert node.rpc_as("importmempool", {"filepath": path, "apply_unbroadcast_set": False}) == {}

        self.log("importmempool refusals")
        assert_rpc_error(-1, "Unable to import mempool file, see debug log for details.", node.rpc, "importmempool",
                         os.path.join(self.tmpdir, "missing.dat"))
        try:
            node.rpc("importmempool", path, {"use_current_time": 1})
            raise AssertionError("a number passed as a bool")
        except RPCError as e:
            assert e.code == -3, e.message
        assert_rpc_error(-3, "Unexpected key other", node.rpc, "importmempool", path, {"other": True})
        try:
            node.rpc_as("importmempool", [path], auth=("carol", self.password))
            raise AssertionError("a wallet-restricted user imported")
        except RPCError as e:
            assert e.code == -32601, e.message

        self.log("use_current_time false with entries older than the expiry age imports nothing")
        node.stop()
        node.start_and_wait(self.main_args + ["-persistmempool=0"])
        assert node.rpc("getrawmempool") == []
        # A start that does not load the file sets it aside, where it can still be imported.
        assert not os.path.exists(path)
        path += ".old"
        node.rpc("setmocktime", START_TIME + 15 * DAY)
        assert node.rpc("importmempool", path, {"use_current_time": False}) == {}
        assert node.rpc("getrawmempool") == []
        assert node.rpc("importmempool", path) == {}
        assert sorted(node.rpc("getrawmempool")) == sorted(txids)

    def check_orphans(self, node):
        self.log("getorphantxs: two children of a parent the node has never seen, from a harness peer")
        rng = make_rng(117)
        peer = P2PPeer.connect(node.p2p_port, rng)
        peer.handshake()
        peer.send_message("version", ser_version(rng.getrandbits(64) or 1))
        peer.wait_for_message("version")
        peer.send_message("wtxidrelay")
        peer.wait_for_message("verack")
        peer.send_message("verack")
        wait_until(lambda: len(node.rpc("getpeerinfo")) == 1, node.timeout, "the peer connected")
        peer_id = node.rpc("getpeerinfo")[0]["id"]

        parent = self.spend_coinbase(node, outputs=2)
        value = parent.vout[0][0]
        children = [signer.create_spend(self.key, [(hash_to_hex(parent.txid()), n, value)],
                                        [(value - 20_000, self.key.script)]) for n in (0, 1)]
        for child in children:
            peer.send_message("tx", child.serialize())
        wait_until(lambda: len(node.rpc("getorphantxs")) == 2, node.timeout, "two orphans")

        expected = {hash_to_hex(c.txid()): c for c in children}
        assert sorted(node.rpc("getorphantxs", 0)) == sorted(expected)
        for verbosity in (1, 2):
            orphans = node.rpc("getorphantxs", verbosity)
            assert sorted(o["txid"] for o in orphans) == sorted(expected), orphans
            for o in orphans:
                tx = expected[o["txid"]]
                assert o["wtxid"] == hash_to_hex(tx.wtxid()), o
                assert o["from"] == [peer_id], o
                assert o["expiration"] - o["entry"] == 1200, o
                assert o["bytes"] == len(tx.serialize()), o
                assert ("hex" in o) == (verbosity == 2), o
                if verbosity == 2:
                    assert o["hex"] == tx.serialize().hex(), o
        for verbosity in (3, -1):
            assert_rpc_error(-8, f"Invalid verbosity value {verbosity}", node.rpc, "getorphantxs", verbosity)
        assert_rpc_error(-3, "Verbosity was boolean but only integer allowed", node.rpc, "getorphantxs", True)
        peer.close()

    def check_eviction(self, node):
        self.log("maxmempool below usage evicts the lowest fee rates first and raises the minimum fee")
        # Without the consistency check after every transaction, which costs seconds at this size.
        node.start_and_wait(BASE_ARGS + [f"-mocktime={START_TIME}", "-limitdescendantsize=25",
                                         "-persistmempool=0", "-checkmempool=0"])
        # Transactions of about 20 kvB, each paying more than the last, until the pool holds over 1 MB.
        sent = []
        while node.rpc("getmempoolinfo")["usage"] < 1_300_000:
            tx = self.spend_coinbase(node, fee=100_000 + 20_000 * len(sent), outputs=600)
            sent.append(self.send(node, tx))
        before = node.rpc("getmempoolinfo")
        self.log(f"{len(sent)} transactions, {before['usage']} bytes of memory")
        assert node.rpc("maxmempool", 1) is None
        after = node.rpc("getmempoolinfo")
        assert after["maxmempool"] == 1_000_000 and after["usage"] <= 1_000_000, after
        assert after["mempoolminfee"] > before["mempoolminfee"], (before, after)
        pool = set(node.rpc("getrawmempool"))
        kept = [txid in pool for txid in sent]
        assert not kept[0] and kept[-1], kept
        # What is left is the best-paying run.
        assert kept == sorted(kept), kept
        node.stop()

        self.log("a restart returns to the configured limit; importmempool during initial download is -10")
        # A month later the tip is too old: the node is back in initial block download.
        node.start_and_wait(BASE_ARGS + [f"-mocktime={START_TIME + 30 * DAY}", "-persistmempool=0"])
        assert node.rpc("getmempoolinfo")["maxmempool"] == 300_000_000
        assert_rpc_error(-10, "Can only import the mempool after the block download and sync is done.", node.rpc,
                         "importmempool", os.path.join(self.tmpdir, "nothing.dat"))
        node.stop()


if __name__ == "__main__":
    MempoolManageTest().main()
