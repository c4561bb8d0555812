#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The one-call payments send and sendall on two real nodes over HTTP, every reply checked against its
description (-rpcdoccheck): send's replies by option (committed and relayed to the other node, a PSVT
with nothing committed, a transaction for sendrawtransaction, a watch-only wallet's PSVT, a refused
broadcast's warning), the lock times it gives, its refusals; sendall emptying a wallet of ML-DSA-87
coinbases and bech32 coins into the other node's wallet, its refusals, and coin locks that last until
a restart."""

import time
from decimal import Decimal

from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import connect_args, listen_args, wait_connected, wait_same_tip
from test_framework.test_node import RPCError, wait_until

# -mintxfee of 2 token/vB, so that an explicit rate of 1 is below the wallet's minimum.
BASE_ARGS = ["-rpcdoccheck", "-keypool=1", "-mintxfee=0.00002"]
RETRY = "Transaction was not broadcast yet and is being retried: "
SNIPING_SPREAD = 99
STALE_TIP_AGE = 8 * 60 * 60


def coins(value):
    return Decimal(str(value)).quantize(Decimal("0.00000001"))


class WalletSendPsvtTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node, other = self.nodes
        self.node = node
        self.args = BASE_ARGS + listen_args(node)
        node.start_and_wait(self.args)
        other.start_and_wait(BASE_ARGS + connect_args(node))
        wait_connected(node, 1)
        for name, options in (("payer", {}), ("signer", {}), ("watch", {"disable_private_keys": True}),
                              ("emptied", {}), ("locker", {})):
            node.rpc_as("createwallet", {"wallet_name": name, **options})
        other.rpc_as("createwallet", {"wallet_name": "payee"})
        node.generate(10, address=self.w("payer", "getnewaddress"))
        node.generate(101)
        wait_same_tip(self.nodes)

        self.send_replies()
        self.send_on_watch_only()
        self.send_refused_broadcast()
        self.send_lock_times()
        self.send_refusals()
        self.sendall_empties_a_wallet()
        self.sendall_refusals()
        self.sendall_locks_until_restart()
        self.stale_tip_lock_time()
        node.stop()
        other.stop()

    def w(self, wallet, method, *params, node=None, **named):
        return (node or self.node).rpc_as(method, named if named else list(params), path=f"/wallet/{wallet}")

    def error(self, wallet, method, *params, **named):
        try:
            self.w(wallet, method, *params, **named)
        except RPCError as e:
            return e.code, e.message
        raise AssertionError(f"{method} {params} {named} succeeded")

    def payee_address(self, kind="bech32"):
        return self.w("payee", "getnewaddress", "", kind, node=self.nodes[1])

    def decode(self, hex_text):
        return self.node.rpc("decoderawtransaction", hex_text)

    def in_wallet(self, wallet, txid):
        try:
            self.w(wallet, "gettransaction", txid)
            return True
        except RPCError as e:
            assert e.code == -5, e.message
            return False

    def send_replies(self):
        self.log("send by default commits and the other node's pool receives it")
        to = self.payee_address()
        reply = self.w("payer", "send", [{to: 1}])
        assert list(reply) == ["txid", "complete"] and reply["complete"] is True, reply
        wait_until(lambda: reply["txid"] in self.nodes[1].rpc("getrawmempool"), what="the payment relayed")

        self.log("psvt: true and add_to_wallet: false hand the transaction back and commit nothing")
        for options in ({"psvt": True}, {"add_to_wallet": False}):
            pool = sorted(self.node.rpc("getrawmempool"))
            reply = self.w("payer", "send", outputs=[{to: 1}], **options)
            assert list(reply) == ["psvt", "txid", "hex", "complete"] and reply["complete"] is True, reply
            assert not self.in_wallet("payer", reply["txid"]), options
            assert sorted(self.node.rpc("getrawmempool")) == pool, options
            assert self.node.rpc("decodepsvt", reply["psvt"])["tx"]["txid"] == reply["txid"]
            assert self.decode(reply["hex"])["txid"] == reply["txid"]
        # The last one goes out by hand.
        assert self.node.rpc("sendrawtransaction", reply["hex"]) == reply["txid"]
        wait_until(lambda: reply["txid"] in self.nodes[1].rpc("getrawmempool"), what="the raw transaction relayed")
        self.node.generate(1)
        wait_same_tip(self.nodes)

    def send_on_watch_only(self):
        self.log("a watch-only wallet gets a PSVT and complete: false only")
        self.w("payer", "sendtoaddress", self.w("signer", "getnewaddress", "", "bech32"), 5)
        self.node.generate(1)
        # A watch-only copy of the signer's bech32 descriptors (its ML-DSA ones derive hardened keys,
        # which need the private key), so its change is of that type.
        descriptors = [d for d in self.w("signer", "listdescriptors")["descriptors"] if d["desc"].startswith("wpkh(")]
        # Under -keypool=1 the next index may lie just past the listed range: the range is widened to it.
        requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False),
                     **({"range": [d["range"][0], max(d["range"][1], d["next"])], "next_index": d["next"]} if "range" in d else {})}
                    for d in descriptors]
        imported = self.w("watch", "importdescriptors", requests)
        assert all(r["success"] for r in imported), imported
        count = self.w("watch", "getwalletinfo")["txcount"]
        reply = self.w("watch", "send", [{self.payee_address(): 1}], None, None, None, {"change_type": "bech32"})
        assert list(reply) == ["psvt", "complete"] and reply["complete"] is False, reply
        decoded = self.node.rpc("decodepsvt", reply["psvt"])
        assert len(decoded["tx"]["vin"]) >= 1 and all("final_scriptwitness" not in i for i in decoded["inputs"]), decoded
        assert self.w("watch", "getwalletinfo")["txcount"] == count

    def send_refused_broadcast(self):
        self.log("a broadcast the pool refuses: the retry warning comes first, the payment is committed")
        # A lock time ahead of the chain: the pool refuses the transaction until that height.
        locktime = self.node.rpc("getblockcount") + 10
        reply = self.w("payer", "send", [{self.payee_address(): "0.1"}], None, None, None, {"locktime": locktime})
        assert list(reply) == ["warnings", "txid", "complete"], reply
        assert len(reply["warnings"]) == 1 and reply["warnings"][0].startswith(RETRY), reply
        assert self.in_wallet("payer", reply["txid"]) and reply["txid"] not in self.node.rpc("getrawmempool")
        self.w("payer", "abandontransaction", reply["txid"])

    def send_lock_times(self):
        self.log("lock times: anti-fee-sniping without a locktime key, kept when one is given")
        to = self.payee_address()
        tip = self.node.rpc("getblockcount")
        coin = next(c for c in self.w("payer", "listunspent") if c["confirmations"] > 0 and coins(c["amount"]) > 2)
        final_input = [{"txid": coin["txid"], "vout": coin["vout"], "sequence": 0xffffffff}]
        cases = [
            ({}, "sniping"),
            ({"locktime": 0}, 0),
            ({"replaceable": False, "inputs": final_input}, 0),
        ]
        for options, expected in cases:
            reply = self.w("payer", "send", outputs=[{to: 1}], add_to_wallet=False, **options)
            lock_time = self.decode(reply["hex"])["locktime"]
            if expected == "sniping":
                assert tip - SNIPING_SPREAD <= lock_time <= tip, (options, lock_time, tip)
            else:
                assert lock_time == expected, (options, lock_time)

    def send_refusals(self):
        self.log("send's refusals in their order")
        out = [{self.payee_address(): 1}]
        cases = [
            ([out, None, None, 1, {"fee_rate": 1}], (-8, "Pass the fee_rate either as an argument, or in the options object, but not both")),
            ([out, 6, "economical", None, {"conf_target": 6}],
             (-8, "Pass conf_target and estimate_mode either as arguments or in the options object, but not both")),
            ([out, 6], (-8, "Specify estimate_mode")),
            ([out, None, None, None, {"changeAddress": "x"}], (-8, "Use change_address instead of changeAddress")),
            ([out, None, None, None, {"lockUnspents": True}], (-8, "Use lock_unspents instead of lockUnspents")),
            ([out, None, None, None, {"replaceable": None}], (-3, "JSON value of type null is not of expected type bool")),
            ([out, None, None, None, {"input_weights": []}], (-8, "Input weights should be specified in inputs rather than in options.")),
            ([out, None, None, 1], (-4, "Fee rate (1.000 token/vB) is lower than the minimum fee rate setting (2.000 token/vB)")),
        ]
        for params, expected in cases:
            got = self.error("payer", "send", *params)
            assert got == expected, (params, got)

    def sendall_empties_a_wallet(self):
        self.log("sendall empties a wallet of ML-DSA-87 coinbases and bech32 coins into the other node's wallet")
        default = self.w("emptied", "getnewaddress")
        self.node.generate(3, address=default)
        self.node.generate(101)
        for amount in ("1.5", "2.25"):
            self.w("payer", "sendtoaddress", self.w("emptied", "getnewaddress", "", "bech32"), amount)
        self.node.generate(1)
        wait_same_tip(self.nodes)
        kinds = {c["address"] == default: self.node.rpc("decodescript", c["scriptPubKey"])["type"]
                 for c in self.w("emptied", "listunspent")}
        assert set(kinds) == {True, False} and kinds[False] == "witness_v0_keyhash" and kinds[True] != kinds[False], kinds
        total = coins(self.w("emptied", "getbalance"))
        to = self.payee_address()
        reply = self.w("emptied", "sendall", recipients=[to], fee_rate=3)
        assert list(reply) == ["txid", "complete"], reply
        txid = reply["txid"]
        wait_until(lambda: txid in self.nodes[1].rpc("getrawmempool"), what="the sweep relayed")
        assert coins(self.w("emptied", "getbalance")) == 0
        assert self.w("emptied", "listunspent", 0) == []
        entry = self.node.rpc("getmempoolentry", txid)
        fee = coins(entry["fees"]["base"])
        # The size estimate is never below the signed size: the fee covers the real size at the rate.
        assert fee >= coins(Decimal(3) * entry["vsize"] / Decimal(10**8)), (fee, entry["vsize"])
        outputs = self.decode(self.w("emptied", "gettransaction", txid)["hex"])["vout"]
        assert len(outputs) == 1 and coins(outputs[0]["value"]) == total - fee, (outputs, total, fee)
        self.node.generate(1)
        wait_same_tip(self.nodes)
        assert coins(self.w("payee", "getreceivedbyaddress", to, node=self.nodes[1])) == total - fee

    def sendall_refusals(self):
        self.log("sendall's refusals, each before anything is committed")
        a, b = self.payee_address(), self.payee_address()
        coin = self.w("payer", "listunspent")[0]
        given = [{"txid": coin["txid"], "vout": coin["vout"]}]
        cases = [
            ([[{b: "0.25"}]], (-8, "Must provide at least one address without a specified amount")),
            ([[a, a]], (-8, "Invalid parameter, duplicated address: " + a)),
            ([[a], None, None, None, {"inputs": []}],
             (-6, "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding uneconomic UTXOs with 'send_max' option.")),
            ([[a], None, None, None, {"inputs": given, "send_max": False}], (-8, "Cannot combine send_max with specific inputs.")),
            ([[a], None, None, None, {"minconf": -1}], (-8, "Invalid minconf (minconf cannot be negative): -1")),
            ([[a], None, None, None, {"minconf": 1, "maxconf": 0}], (-8, "maxconf can't be lower than minconf: 0 < 1")),
            ([[a], None, None, None, {"maxconf": -1}], (-8, "maxconf can't be lower than minconf: -1 < 0")),
            ([[{b: "0.00000001"}, a]], (-8, f"Specified output amount to {b} is below dust threshold.")),
            ([[a], None, None, 1], (-8, "Fee rate (1.000 token/vB) is lower than the minimum fee rate setting (2.000 token/vB)")),
        ]
        count = self.w("payer", "getwalletinfo")["txcount"]
        for params, expected in cases:
            got = self.error("payer", "sendall", *params)
            assert got == expected, (params, got)
        assert self.w("payer", "getwalletinfo")["txcount"] == count
        assert self.w("payer", "listlockunspent") == []

    def sendall_locks_until_restart(self):
        self.log("lock_unspents with add_to_wallet false locks the inputs in memory until a restart")
        for amount in ("1", "2"):
            self.w("payer", "sendtoaddress", self.w("locker", "getnewaddress"), amount)
        self.node.generate(1)
        reply = self.w("locker", "sendall", recipients=[self.payee_address()], options={"add_to_wallet": False, "lock_unspents": True})
        spent = sorted((vin["txid"], vin["vout"]) for vin in self.decode(reply["hex"])["vin"])
        assert len(spent) == 2, spent
        assert sorted((c["txid"], c["vout"]) for c in self.w("locker", "listlockunspent")) == spent
        # Locked coins are not listed: a second sweep finds nothing to spend.
        assert self.error("locker", "sendall", [self.payee_address()])[0] == -6
        self.node.stop()
        self.node.start_and_wait(self.args + ["-wallet=payer", "-wallet=locker"])
        assert self.w("locker", "listlockunspent") == []
        assert coins(self.w("locker", "getbalance")) == 3

    def stale_tip_lock_time(self):
        self.log("with a stale tip the wallet cannot tell the height to aim at: lock time 0")
        self.node.rpc("setmocktime", int(time.time()) + STALE_TIP_AGE + 3600)
        try:
            reply = self.w("payer", "send", outputs=[{self.payee_address(): 1}], add_to_wallet=False)
            assert self.decode(reply["hex"])["locktime"] == 0, reply
        finally:
            self.node.rpc("setmocktime", 0)


if __name__ == "__main__":
    WalletSendPsvtTest().main()
