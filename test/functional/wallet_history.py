#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The wallet's history over RPC on two nodes: node 0 holds a wallet, node 1 mines and pays it from a
test key. listtransactions windows, labels and coinbase categories (immature until 101
confirmations, then generate, orphan once the block is invalidated); gettransaction of payments
and coinbases; listsinceblock's depth rule, lastblock and the "removed" entries of a stale branch
made with invalidateblock; listreceivedbyaddress and listreceivedbylabel. Every reply is checked
against its description (-rpcdoccheck); key orders are checked here."""

import json

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import MULTINODE_PREPARED as PREPARED, prepare_chain, start_star, wait_same_pool, wait_same_tip
from test_framework.test_node import assert_rpc_error, wait_until

FEE = 10_000
NEGATIVE_COUNT = "Negative count"
BLOCK_NOT_FOUND = "Block not found"


def units(amount):
    return round(amount * signer.COIN)


def address_script(address):
    return signer.keyhash_script(signer.decode_witness_v0_address(address))


class WalletHistoryTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        self.key = signer.Key.from_seed("wallet_history")
        prepare_chain(self.binary, self.nodes, PREPARED, self.key.script)
        start_star(self.nodes)
        self.a, self.b = self.nodes
        self.a.rpc("createwallet", "w")
        # Test-key coinbases not yet spent, lowest height first.
        self.next_coinbase = 1
        self.addr = {label: self.a.rpc("getnewaddress", label, "bech32") for label in ("", "a", "B")}
        self.a.rpc("setlabel", self.key.address, "payee")

        self.empty_wallet()
        self.coinbase_categories()
        self.payments_and_windows()
        self.gettransaction_answers()
        self.received_lists()
        self.sends()
        self.since_block()
        self.stale_branch()
        self.orphaned_coinbase()
        for node in self.nodes:
            node.stop()

    # Helpers.
    def pay(self, outputs, mine=True):
        """A payment from the next test-key coinbase to (address, value) outputs, sent at node 1 and
        mined unless mine is False; its txid."""
        txid, n, value = signer.coinbase_output(self.b, self.next_coinbase)
        self.next_coinbase += 1
        outs = [(v, address_script(addr)) for addr, v in outputs]
        change = value - sum(v for _, v in outputs) - FEE
        tx = signer.create_spend(self.key, [(txid, n, value)], outs + [(change, self.key.script)])
        sent = self.b.rpc("sendrawtransaction", tx.serialize().hex())
        wait_until(lambda: sent in self.a.rpc("getrawmempool"), self.a.timeout, "the payment to reach node 0")
        # The wallet hears of a relayed payment through node 0's queued notifications, which may not
        # have run yet when the pool holds it.
        self.a.rpc("syncwithvalidationinterfacequeue")
        if mine:
            self.mine(1)
        return sent

    def mine(self, n, address=None):
        blocks = self.b.generate(n, address=address)
        wait_same_tip(self.nodes, blocks[-1])
        return blocks

    def entries(self, *params):
        return [(e["txid"], e["category"], e["vout"]) for e in self.a.rpc("listtransactions", *params)]

    # Parts.
    def empty_wallet(self):
        self.log("an empty wallet lists nothing, whatever the window")
        for params in ([], ["*", 0], ["*", 10, 5]):
            assert self.a.rpc("listtransactions", *params) == [], params
        assert self.a.rpc("listsinceblock")["transactions"] == []
        assert self.a.rpc("listreceivedbyaddress") == []

    def coinbase_categories(self):
        self.log("a coinbase paying the wallet: immature up to 100 confirmations, then generate")
        [block] = self.mine(1, address=self.addr[""])
        self.coinbase_block = block
        self.coinbase_txid = self.a.rpc("getblock", block)["tx"][0]
        [entry] = self.a.rpc("listtransactions")
        assert (entry["category"], entry["confirmations"], entry["generated"]) == ("immature", 1, True), entry
        tx = self.a.rpc("gettransaction", self.coinbase_txid)
        # An immature coinbase credits nothing yet; its entry shows the whole output.
        assert units(tx["amount"]) == 0 and "fee" not in tx, tx
        [detail] = tx["details"]
        assert detail["category"] == "immature" and units(detail["amount"]) > 0, detail
        self.coinbase_value = units(detail["amount"])

        self.mine(99)
        [entry] = self.a.rpc("listtransactions")
        assert (entry["category"], entry["confirmations"]) == ("immature", 100), entry
        assert self.a.rpc("listreceivedbyaddress", 1, False, None, self.addr[""]) == []
        [counted] = self.a.rpc("listreceivedbyaddress", 1, False, None, self.addr[""], True)
        assert (units(counted["amount"]), counted["confirmations"]) == (self.coinbase_value, 100), counted

        self.mine(1)
        [entry] = self.a.rpc("listtransactions")
        assert (entry["category"], entry["confirmations"]) == ("generate", 101), entry
        for include in (False, True):
            [counted] = self.a.rpc("listreceivedbyaddress", 1, False, None, self.addr[""], include)
            assert counted["txids"] == [self.coinbase_txid], counted

    def payments_and_windows(self):
        self.log("payments from outside: entries per own output, windows, label filters and their errors")
        self.twice = self.pay([(self.addr["a"], 30_000), (self.addr["a"], 20_000), (self.addr["B"], 40_000)])
        self.pending = self.pay([(self.addr["B"], 5_000)], mine=False)
        everything = [(self.coinbase_txid, "generate", 0), (self.twice, "receive", 2), (self.twice, "receive", 1),
                      (self.twice, "receive", 0), (self.pending, "receive", 0)]
        cases = [
            ([], everything),
            (["*"], everything),
            (["*", 2], everything[-2:]),
            (["*", 2, 1], everything[-3:-1]),
            (["*", 0], []),
            (["*", 10, 5], []),
            (["*", 2147483647, 1], everything[:-1]),
            (["a"], [(self.twice, "receive", 1), (self.twice, "receive", 0)]),
            (["B"], [(self.twice, "receive", 2), (self.pending, "receive", 0)]),
        ]
        for params, expected in cases:
            assert self.entries(*params) == expected, (params, self.entries(*params))

        newest = self.a.rpc("listtransactions", "*", 1)[0]
        # Receive side: the status members follow "abandoned".
        assert list(newest) == ["address", "parent_descs", "category", "amount", "label", "vout", "abandoned",
                                "confirmations", "trusted", "in_mempool", "txid", "wtxid", "walletconflicts",
                                "mempoolconflicts", "time", "timereceived", "vep125-replaceable"], list(newest)
        assert (newest["label"], newest["in_mempool"], newest["trusted"]) == ("B", True, False), newest
        # The test key's spends signal replaceability.
        assert newest["vep125-replaceable"] == "yes", newest
        assert len(newest["parent_descs"]) == 1 and newest["parent_descs"][0].startswith("wpkh("), newest

        assert_rpc_error(-8, 'Label argument must be a valid label name or "*".', self.a.rpc, "listtransactions", "")
        assert_rpc_error(-8, NEGATIVE_COUNT, self.a.rpc, "listtransactions", "*", -1, -1)
        assert_rpc_error(-8, "Negative from", self.a.rpc, "listtransactions", "*", 1, -1)

        # Through the client, the same window.
        out, err, status = self.a.cli("listtransactions", "*", "2", "1")
        assert status == 0 and err == "", (status, err)
        assert json.loads(out) == self.a.rpc("listtransactions", "*", 2, 1), out
        self.mine(1)

    def gettransaction_answers(self):
        self.log("gettransaction: a payment received, verbose, and refusals")
        tx = self.a.rpc("gettransaction", self.twice)
        assert units(tx["amount"]) == 90_000 and "fee" not in tx, tx
        assert [(d["category"], d["vout"], units(d["amount"])) for d in tx["details"]] == \
            [("receive", 0, 30_000), ("receive", 1, 20_000), ("receive", 2, 40_000)], tx["details"]
        assert tx["confirmations"] == 2, tx
        assert list(tx)[-3:] == ["details", "hex", "lastprocessedblock"], list(tx)
        verbose = self.a.rpc("gettransaction", self.twice, False, True)
        assert list(verbose)[-4:] == ["details", "hex", "decoded", "lastprocessedblock"], list(verbose)
        assert verbose["decoded"]["txid"] == self.twice and verbose["hex"] == tx["hex"], verbose
        tip = self.a.rpc("getbestblockhash")
        assert verbose["lastprocessedblock"] == {"hash": tip, "height": self.a.rpc("getblockcount")}, verbose
        assert_rpc_error(-8, f"txid must be of length 64 (not 63, for '{self.twice[1:]}')", self.a.rpc,
                         "gettransaction", self.twice[1:])
        assert_rpc_error(-5, "Invalid or non-wallet transaction id", self.a.rpc, "gettransaction", "00" * 32)

    def received_lists(self):
        self.log("listreceivedbyaddress and listreceivedbylabel")
        by_address = {e["address"]: e for e in self.a.rpc("listreceivedbyaddress")}
        assert set(by_address) == {self.addr[""], self.addr["a"], self.addr["B"]}, by_address
        entry = by_address[self.addr["a"]]
        assert (units(entry["amount"]), entry["confirmations"], entry["txids"], entry["label"]) == \
            (50_000, 2, [self.twice, self.twice], "a"), entry
        assert list(entry) == ["address", "amount", "confirmations", "label", "txids"], list(entry)
        assert units(by_address[self.addr["B"]]["amount"]) == 45_000, by_address

        # A labelled payee is listed with nothing received only with include_empty.
        with_empty = {e["address"]: e for e in self.a.rpc("listreceivedbyaddress", 1, True)}
        payee = with_empty[self.key.address]
        assert (units(payee["amount"]), payee["confirmations"], payee["txids"], payee["label"]) == (0, 0, [], "payee"), payee
        assert self.a.rpc("listreceivedbyaddress", 1, False, None, "") == self.a.rpc("listreceivedbyaddress")
        assert_rpc_error(-4, "address_filter parameter was invalid", self.a.rpc, "listreceivedbyaddress", 1, False, None,
                         "notanaddress")

        # An unconfirmed payment counts from minconf 0.
        self.pending2 = self.pay([(self.addr["a"], 7_000)], mine=False)
        pending = {e["address"]: e for e in self.a.rpc("listreceivedbyaddress", 0)}
        assert (units(pending[self.addr["a"]]["amount"]), pending[self.addr["a"]]["confirmations"]) == (57_000, 0), pending

        labels = self.a.rpc("listreceivedbylabel", 1, True)
        assert [e["label"] for e in labels] == ["", "B", "a", "payee"], labels
        assert [units(e["amount"]) for e in labels] == [self.coinbase_value, 45_000, 50_000, 0], labels
        assert list(labels[0]) == ["amount", "confirmations", "label"], labels[0]

    def input_total(self, decoded):
        total = 0
        for vin in decoded["vin"]:
            parent = self.a.rpc("gettransaction", vin["txid"], False, True)["decoded"]
            total += units(parent["vout"][vin["vout"]]["value"])
        return total

    def sends(self):
        self.log("payments from the wallet: one send entry per paid output, change never listed")
        a = self.a
        outside = signer.Key.from_seed("wallet_history outside").address
        # A payment with change and metadata: one send entry, amount and fee from the wallet's view.
        paid = a.rpc("sendtoaddress", outside, 1, "rent", "landlord")
        tx = a.rpc("gettransaction", paid, False, True)
        fee = self.input_total(tx["decoded"]) - sum(units(o["value"]) for o in tx["decoded"]["vout"])
        assert fee > 0 and units(tx["fee"]) == -fee and units(tx["amount"]) == -signer.COIN, tx
        [detail] = tx["details"]
        assert (detail["category"], detail["address"], units(detail["amount"]), units(detail["fee"])) == \
            ("send", outside, -signer.COIN, -fee), detail
        assert (tx["comment"], tx["to"]) == ("rent", "landlord"), tx
        [entry] = a.rpc("listtransactions", "*", 1)
        # Send side: the status members come before "abandoned"; the metadata last, in key order.
        assert list(entry) == ["address", "category", "amount", "vout", "fee", "confirmations", "trusted", "in_mempool",
                               "txid", "wtxid", "walletconflicts", "mempoolconflicts", "time", "timereceived",
                               "vep125-replaceable", "comment", "to", "abandoned"], list(entry)
        assert (entry["trusted"], entry["in_mempool"]) == (True, True), entry

        # Two paid outputs, one of them the wallet's own labelled address: three entries, the receive
        # entry first, then the sends by descending output index; the change appears nowhere.
        own = self.addr["B"]
        both = a.rpc("sendmany", "", {outside: 2, own: "0.5"})
        decoded = a.rpc("gettransaction", both, False, True)["decoded"]
        index = {o["scriptPubKey"].get("address"): o["n"] for o in decoded["vout"]}
        [change] = [n for address, n in index.items() if address not in (outside, own)]
        entries = [(e["category"], e["vout"]) for e in a.rpc("listtransactions", "*", 3)]
        sends = sorted([index[outside], index[own]], reverse=True)
        assert entries == [("receive", index[own])] + [("send", n) for n in sends], (entries, index)
        assert all(e["vout"] != change for e in a.rpc("listtransactions", "*", 100) if e["txid"] == both)
        tx = a.rpc("gettransaction", both)
        assert units(tx["amount"]) == -2 * signer.COIN, tx
        # Details keep the building order: sends by output index, then the receive entry.
        assert [(d["category"], d["vout"]) for d in tx["details"]] == \
            [("send", n) for n in sorted(sends)] + [("receive", index[own])], tx["details"]

        # Paying itself: nothing leaves the wallet but the fee.
        itself = a.rpc("sendtoaddress", self.addr["a"], "0.25")
        tx = a.rpc("gettransaction", itself)
        assert units(tx["amount"]) == 0 and units(tx["fee"]) < 0, tx
        assert sorted(d["category"] for d in tx["details"]) == ["receive", "send"], tx["details"]
        # A label filter leaves every send out.
        assert all(e["category"] != "send" for e in a.rpc("listtransactions", "a", 100))
        # Mined by node 1 once its pool holds the wallet's payments.
        wait_same_pool(self.nodes)
        self.mine(1)
        assert all(a.rpc("gettransaction", t)["confirmations"] == 1 for t in (paid, both, itself))

    def since_block(self):
        self.log("listsinceblock: the depth rule, lastblock and refusals")
        waiting = self.pay([(self.addr["B"], 6_000)], mine=False)
        height = self.a.rpc("getblockcount")
        tip = self.a.rpc("getbestblockhash")
        at = lambda h: self.a.rpc("getblockhash", h)
        txids = lambda result: sorted({e["txid"] for e in result["transactions"]})

        at_tip = self.a.rpc("listsinceblock", tip)
        assert txids(at_tip) == [waiting] and at_tip["lastblock"] == tip and at_tip["removed"] == [], at_tip
        # A transaction n deep is listed since the block n below the tip, not since the one above it.
        depth = self.a.rpc("gettransaction", self.twice)["confirmations"]
        assert depth >= 2, depth
        assert self.twice in txids(self.a.rpc("listsinceblock", at(height - depth)))
        assert self.twice not in txids(self.a.rpc("listsinceblock", at(height - depth + 1)))
        five = self.a.rpc("listsinceblock", at(height - 5), 6)
        assert five["lastblock"] == at(height - 5), five
        assert self.a.rpc("listsinceblock", tip, height + 1)["lastblock"] == at(0)
        assert self.a.rpc("listsinceblock", "", 1000)["lastblock"] == at(0)
        assert list(self.a.rpc("listsinceblock", tip, 1, None, False)) == ["transactions", "lastblock"]

        assert_rpc_error(-8, "Invalid parameter", self.a.rpc, "listsinceblock", tip, 0)
        assert_rpc_error(-5, BLOCK_NOT_FOUND, self.a.rpc, "listsinceblock", "11" * 32)
        assert_rpc_error(-5, BLOCK_NOT_FOUND, self.a.rpc, "listsinceblock", "11" * 32, 0)
        assert_rpc_error(-11, "Invalid label name", self.a.rpc, "listsinceblock", tip, 1, None, True, False, "*")
        self.mine(1)

    def stale_branch(self):
        self.log("a stale branch: its blocks' entries in \"removed\", newest first, a re-mined payment in both")
        a, b = self.nodes
        fork_height = a.rpc("getblockcount")
        paid = self.pay([(self.addr["B"], 11_000)], mine=False)
        # Two blocks on node 1, each with a coinbase paying the wallet; the first holds the payment.
        stale = self.mine(2, address=self.addr["a"])
        stale_coinbases = [a.rpc("getblock", h)["tx"][0] for h in stale]
        assert paid in a.rpc("getblock", stale[0])["tx"]

        # Node 0 drops them and mines a longer branch, which takes the payment again; node 1 follows.
        a.rpc("invalidateblock", stale[0])
        wait_until(lambda: paid in a.rpc("getrawmempool"), a.timeout, "the payment to return to node 0's pool")
        new = a.generate(3)
        wait_same_tip(self.nodes, new[-1])
        assert paid in a.rpc("getblock", new[0])["tx"]

        result = a.rpc("listsinceblock", stale[-1])
        removed = [(e["txid"], e["category"]) for e in result["removed"]]
        assert removed == [(stale_coinbases[1], "orphan"), (stale_coinbases[0], "orphan"), (paid, "receive")], removed
        # The payment is back in the active chain: listed in both arrays, confirmed again.
        again = [e for e in result["removed"] if e["txid"] == paid][0]
        assert again["confirmations"] == 3, again
        listed = {(e["txid"], e["category"]) for e in result["transactions"]}
        assert {(paid, "receive"), (stale_coinbases[0], "orphan"), (stale_coinbases[1], "orphan")} <= listed, listed
        assert result["lastblock"] == new[-1]
        assert all(e["confirmations"] < 4 for e in result["transactions"]), result["transactions"]
        assert a.rpc("getblockcount") == fork_height + 3

        without = a.rpc("listsinceblock", stale[-1], 1, None, False)
        assert list(without) == ["transactions", "lastblock"], without

    def orphaned_coinbase(self):
        self.log("the first coinbase turns orphan once its block is invalidated")
        self.a.rpc("invalidateblock", self.coinbase_block)
        entry = [e for e in self.a.rpc("listtransactions", "*", 1000) if e["txid"] == self.coinbase_txid][0]
        assert (entry["category"], entry["confirmations"]) == ("orphan", 0), entry
        assert self.coinbase_txid not in {t for e in self.a.rpc("listreceivedbyaddress", 0) for t in e["txids"]}


if __name__ == "__main__":
    WalletHistoryTest().main()
