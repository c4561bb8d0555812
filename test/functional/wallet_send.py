#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Paying from a wallet with sendtoaddress and sendmany on a real node over HTTP, every reply checked
against its description (-rpcdoccheck): a wallet funded by mined blocks pays a second one; replies,
subtracted fees, replaceability under -walletrbf=0, the argument refusals and their order (locked
wallets, wallets without private keys), payees of every address kind in one transaction, shuffled
outputs, a refused broadcast, and eight threads sending from one wallet at once."""

import concurrent.futures
from decimal import Decimal

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until

LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
NO_KEYS = "Error: Private keys are disabled for this wallet"
SEND_THREADS = 8


def send_amount(value):
    return Decimal(str(value)).quantize(Decimal("0.00000001"))


class WalletSendTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", "-keypool=1", "-walletrbf=0", "-rpcthreads=8"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        for name, options in (("payer", {}), ("payee", {}), ("locked", {"passphrase": "secret"}),
                              ("watch", {"disable_private_keys": True})):
            node.rpc_as("createwallet", {"wallet_name": name, **options})
        node.generate(10, address=self.w("payer", "getnewaddress"))
        node.generate(101)
        self.replies_and_fees()
        self.refusals()
        self.every_address_kind_and_shuffled_outputs()
        self.refused_broadcast()
        self.concurrent_sends()
        node.stop()

    def w(self, wallet, method, *params, **named):
        return self.node.rpc_as(method, named if named else list(params), path=f"/wallet/{wallet}")

    def error(self, wallet, method, *params, **named):
        try:
            self.w(wallet, method, *params, **named)
        except RPCError as e:
            return e.code, e.message
        raise AssertionError(f"{method} {params} {named} succeeded")

    def raw(self, txid, wallet="payer"):
        """The decoded transaction as the paying wallet stored it."""
        return self.node.rpc("decoderawtransaction", self.w(wallet, "gettransaction", txid)["hex"])

    def fee_of(self, txid):
        return send_amount(self.node.rpc("getmempoolentry", txid)["fees"]["base"])

    def replies_and_fees(self):
        self.log("replies: a bare txid, or the txid and the fee reason")
        to = self.w("payee", "getnewaddress")
        txid = self.w("payer", "sendtoaddress", to, 1, "rent", "landlord")
        assert isinstance(txid, str) and len(txid) == 64 and int(txid, 16) >= 0, txid
        stored = self.w("payer", "gettransaction", txid)
        assert (stored["comment"], stored["to"]) == ("rent", "landlord"), stored
        verbose = self.w("payer", "sendtoaddress", to, "0.5", "", "", False, None, None, None, None, None, True)
        assert list(verbose) == ["txid", "fee_reason"], verbose
        assert verbose["fee_reason"] == "Fallback fee", verbose
        stored = self.w("payer", "gettransaction", verbose["txid"])
        assert "comment" not in stored and "to" not in stored, stored

        self.log("the fee is taken from the amount when asked")
        txid = self.w("payer", "sendtoaddress", to, "0.3", None, None, True)
        outputs = self.raw(txid)["vout"]
        paid = [send_amount(out["value"]) for out in outputs if out["scriptPubKey"].get("address") == to]
        assert paid == [send_amount("0.3") - self.fee_of(txid)], (paid, self.fee_of(txid))

        self.log("under -walletrbf=0 a fee rate alone signals replaceability, beside replaceable false not")
        for named, signals in (({"fee_rate": 2}, True), ({"fee_rate": 2, "replaceable": False}, False), ({}, False)):
            txid = self.w("payer", "sendtoaddress", address=to, amount=0.1, **named)
            sequences = [vin["sequence"] for vin in self.raw(txid)["vin"]]
            assert all((seq <= 0xfffffffd) == signals for seq in sequences), (named, sequences)
            if "fee_rate" in named:
                entry = self.node.rpc("getmempoolentry", txid)
                assert self.fee_of(txid) >= send_amount(Decimal(2) * entry["vsize"] / Decimal(10**8)), entry
        self.node.generate(1)

    def refusals(self):
        self.log("argument refusals, each in its command's order")
        good = self.w("payee", "getnewaddress")
        cases = [
            ("payer", "sendmany", ["x", {good: 1}], (-8, 'Dummy value must be set to ""')),
            ("payer", "sendmany", ['""', {good: 1}], (-8, 'Dummy value must be set to ""')),
            ("payer", "sendmany", ["", {}], (-6, "Transaction must have at least one recipient")),
            ("payer", "sendmany", [None, {}], (-6, "Transaction must have at least one recipient")),
            ("payer", "sendmany", ["", {good: 1, good.upper(): 1}], (-8, "Invalid parameter, duplicated address: " + good.upper())),
            ("payer", "sendtoaddress", [good, 100000], (-6, "Insufficient funds")),
            ("payer", "sendtoaddress", [good, 1, None, None, False, None, None, None, True],
             (-4, 'wallet does not have the "avoid reuse" feature enabled')),
            ("locked", "sendtoaddress", ["nonsense", 1], (-13, LOCKED)),
            ("locked", "sendmany", ["", {"nonsense": 1}], (-5, "Invalid Veldrin address: nonsense")),
            ("locked", "sendmany", ["", {good: 1}], (-13, LOCKED)),
            ("watch", "sendtoaddress", ["nonsense", 1], (-5, "Invalid Veldrin address: nonsense")),
            ("watch", "sendtoaddress", [good, 1], (-4, NO_KEYS)),
            ("watch", "sendmany", ["", {good: 1}], (-4, NO_KEYS)),
        ]
        for wallet, method, params, expected in cases:
            assert self.error(wallet, method, *params) == expected, (wallet, method, params, self.error(wallet, method, *params))
        # Named, without the dummy: the call goes through.
        txid = self.w("payer", "sendmany", amounts={good: 1}, minconf=7)
        assert len(txid) == 64, txid
        # A data output can never be mined on this chain: refused, nothing stored.
        stored = len(self.w("payer", "listtransactions", "*", 1000))
        assert self.error("payer", "sendmany", "", {good: 1, "data": "cafe"}) == (-8, "Data outputs cannot be created on this chain")
        assert len(self.w("payer", "listtransactions", "*", 1000)) == stored

    def every_address_kind_and_shuffled_outputs(self):
        self.log("bech32, ML-DSA-44 and ML-DSA-87 payees in one sendmany confirm")
        kinds = {kind: self.w("payee", "getnewaddress", "", kind) for kind in ("bech32", "mldsa44", "mldsa87")}
        txid = self.w("payer", "sendmany", "", {address: 0.2 for address in kinds.values()})
        block = self.node.generate(1)[0]
        assert txid in self.node.rpc("getblock", block)["tx"]

        self.log("identical requests give different output orders; the named outputs pay the fee")
        payees = [self.w("payee", "getnewaddress") for _ in range(4)]
        amounts = {address: str(Decimal(i + 1) / 10) for i, address in enumerate(payees)}
        orders = set()
        for _ in range(8):
            txid = self.w("payer", "sendmany", "", amounts, None, "", [payees[1], payees[3]])
            outputs = {out["scriptPubKey"].get("address"): send_amount(out["value"]) for out in self.raw(txid)["vout"]}
            orders.add(tuple(out["scriptPubKey"].get("address") for out in self.raw(txid)["vout"]))
            fee = self.fee_of(txid)
            assert outputs[payees[0]] == send_amount(amounts[payees[0]]) and outputs[payees[2]] == send_amount(amounts[payees[2]])
            shares = [send_amount(amounts[p]) - outputs[p] for p in (payees[1], payees[3])]
            assert sum(shares) == fee and abs(shares[0] - shares[1]) <= Decimal("0.00000001"), (shares, fee)
        assert len(orders) > 1, orders
        self.node.generate(1)

    def refused_broadcast(self):
        self.log("a broadcast the pool refuses still answers the txid and stays in the wallet")
        node = self.node
        key = signer.Key.from_seed("wallet_send")
        first = node.rpc("getblockcount") + 1
        node.generate(40, address=key.address)
        node.generate(signer.COINBASE_MATURITY)
        node.stop()
        # Descendant packages of 25 kvB let the pool shrink to 1 MB.
        restart = ["-wallet=payer", "-wallet=payee", "-persistmempool=0"]
        node.start_and_wait(restart + ["-limitdescendantsize=25", "-checkmempool=0"])
        # Transactions of about 20 kvB, each paying more than the last, until the pool holds over 1 MB.
        height = first
        while node.rpc("getmempoolinfo")["usage"] < 1_300_000:
            txid, n, value = signer.coinbase_output(node, height)
            fee = 100_000 + 20_000 * (height - first)
            each = (value - fee) // 600
            tx = signer.create_spend(key, [(txid, n, value)], [(each, key.script)] * 599 + [(value - fee - each * 599, key.script)])
            node.rpc("sendrawtransaction", tx.serialize().hex())
            height += 1
        node.rpc("maxmempool", 1)
        minimum = Decimal(str(node.rpc("getmempoolinfo")["mempoolminfee"]))
        assert minimum > Decimal("0.00001"), minimum

        to = self.w("payee", "getnewaddress")
        offset = len(node.debug_log())
        txid = self.w("payer", "sendtoaddress", to, 0.01, None, None, False, None, None, None, None, 1)
        assert len(txid) == 64, txid
        try:
            node.rpc("getmempoolentry", txid)
            raise AssertionError("the low-fee payment entered the pool")
        except RPCError as e:
            assert e.code == -5, e.message
        assert "Transaction cannot be broadcast immediately" in node.debug_log()[offset:], "no refusal logged"

        # After a restart the pool is empty: the wallet submits its stored payment again.
        node.stop()
        node.start_and_wait(restart)
        wait_until(lambda: txid in node.rpc("getrawmempool"), what="the stored payment back in the pool")
        node.generate(1)

    def concurrent_sends(self):
        self.log(f"{SEND_THREADS} threads send from one wallet at once: no input is spent twice")
        to = self.w("payee", "getnewaddress")

        def send(_):
            try:
                return "txid", self.w("payer", "sendtoaddress", to, 1)
            except RPCError as e:
                return "error", (e.code, e.message)

        with concurrent.futures.ThreadPoolExecutor(max_workers=SEND_THREADS) as pool:
            results = list(pool.map(send, range(SEND_THREADS)))
        txids = [value for kind, value in results if kind == "txid"]
        assert all(kind == "txid" or value[0] == -6 for kind, value in results), results
        assert txids, results
        spent = [(vin["txid"], vin["vout"]) for txid in txids for vin in self.raw(txid)["vin"]]
        assert len(spent) == len(set(spent)), "an input was spent twice"
        block = self.node.generate(1)[0]
        assert set(txids) <= set(self.node.rpc("getblock", block)["tx"])


if __name__ == "__main__":
    WalletSendTest().main()
