#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A wallet's balances, received amounts, unspent outputs, coin locks and own fee rate on a real node:
mined and incoming coins in every balance figure, getbalance's modes and refusals, the "used" figure
after paying an address spent from, received totals by address and label that keep spent outputs,
listunspent's filters and entries for bech32 and ML-DSA coins, locks checked element by element and
never selected by sendtoaddress, persistent and memory-only locks across a SIGKILL, and settxfee and
setfeerate within their bounds, used by sendtoaddress and gone after a restart. Incoming payments are
signed here, by the test's own key."""

from decimal import Decimal

from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import MINING_ADDRESS, RPCError

SUBSIDY = Decimal(50)
COIN = 100_000_000
FOREIGN = MINING_ADDRESS
ENTRY_KEYS = ["txid", "vout", "address", "label", "scriptPubKey", "amount", "confirmations", "spendable", "solvable",
              "desc", "parent_descs", "safe"]
ANCESTRY_KEYS = ["ancestorcount", "ancestorsize", "ancestorfees"]
#: Coinbases mined to the test's key before the wallets get anything: one funds each payment.
FUNDING_BLOCKS = 12


def amount(value):
    """A reply's JSON number as an exact decimal of 8 places."""
    return Decimal(str(value)).quantize(Decimal("0.00000001"))


def entry_keys(entry, pending=False):
    """The keys a listunspent entry must have, in the reply's order: "label" only for an address-book
    address (not for change), the ancestry only for a coin in the mempool."""
    keys = [key for key in ENTRY_KEYS if key != "label" or "label" in entry]
    if pending:
        at = keys.index("confirmations") + 1
        keys[at:at] = ANCESTRY_KEYS
    return keys


def json_param(value):
    """An exact decimal goes as its text, which every amount argument takes; options objects likewise."""
    if isinstance(value, Decimal):
        return str(value)
    if isinstance(value, dict):
        return {key: json_param(item) for key, item in value.items()}
    return value


def json_params(params):
    return [json_param(value) for value in params]


def script_of(address):
    """The output script an address of the regtest network pays to."""
    try:
        return signer.keyhash_script(signer.decode_witness_v0_address(address))
    except ValueError:
        return signer.decode_modern_address(address)


class WalletCoinsTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.node = self.nodes[0]
        self.start_args = ["-rpcdoccheck", "-maxtxfee=0.1", "-minrelaytxfee=0.00001"]
        node.start_and_wait(self.start_args)
        self.key = signer.Key.from_seed("wallet_coins")
        node.generate(FUNDING_BLOCKS, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.next_coinbase = 1
        for name in ("miner", "payee"):
            node.rpc("createwallet", name)
        node.rpc("createwallet", "reuse", False, False, None, True)
        self.balances()
        self.used_under_avoid_reuse()
        self.received()
        self.unspent()
        self.locks()
        self.fee_settings()
        self.locks_across_kills()
        node.stop()

    def w(self, wallet, method, *params):
        return self.node.rpc_as(method, json_params(params), path="/wallet/" + wallet)

    def w_named(self, wallet, method, **params):
        return self.node.rpc_as(method, {name: json_param(value) for name, value in params.items()}, path="/wallet/" + wallet)

    def error(self, wallet, method, *params):
        try:
            result = self.node.rpc_as(method, json_params(params), path="/wallet/" + wallet)
        except RPCError as e:
            return e.code, e.message
        raise AssertionError(f"{method} {params} succeeded: {result}")

    def pay(self, payments):
        """Sends the (address, coins) payments in one transaction from a mature coinbase of the test's
        key, change back to the key; the txid."""
        txid, n, value = signer.coinbase_output(self.node, self.next_coinbase)
        self.next_coinbase += 1
        outputs = [(int(Decimal(coins) * COIN), script_of(address)) for address, coins in payments]
        outputs.append((value - sum(v for v, _ in outputs) - 20_000, self.key.script))
        tx = signer.create_spend(self.key, [(txid, n, value)], outputs)
        sent = self.node.rpc("sendrawtransaction", tx.serialize().hex())
        assert sent == hash_to_hex(tx.txid()), sent
        return sent

    def mine(self, n=1, address=None):
        return self.node.generate(n, address=address)

    def balances(self):
        self.log("balances of mined and incoming coins, getbalance's modes")
        mined = self.w("miner", "getnewaddress", "", "bech32")
        self.mine(1, mined)
        reply = self.w("miner", "getbalances")
        assert list(reply) == ["mine", "lastprocessedblock"], reply
        assert reply["mine"] == {"trusted": 0, "untrusted_pending": 0, "immature": SUBSIDY}, reply
        assert reply["lastprocessedblock"] == {"hash": self.node.rpc("getbestblockhash"),
                                               "height": self.node.rpc("getblockcount")}, reply
        # An avoid-reuse wallet has the "used" figure as well.
        assert list(self.w("reuse", "getbalances")["mine"]) == ["trusted", "untrusted_pending", "immature", "used"]

        to_payee = self.w("payee", "getnewaddress")
        self.pay([(to_payee, 10)])
        payee = self.w("payee", "getbalances")["mine"]
        assert list(payee) == ["trusted", "untrusted_pending", "immature"], payee
        assert amount(payee["untrusted_pending"]) == 10 and amount(payee["trusted"]) == 0, payee
        assert amount(self.w("payee", "getunconfirmedbalance")) == 10
        assert amount(self.w("payee", "getbalance")) == 0
        # "*" counts from one confirmation unless told otherwise.
        assert amount(self.w("payee", "getbalance", "*")) == 0
        assert amount(self.w("payee", "getbalance", "*", 0)) == 10
        assert amount(self.w_named("payee", "getbalance", account="*", minconf=0)) == 10
        refusals = [
            ("payee", [""], -32, "dummy first argument must be excluded or set to \"*\"."),
            ("payee", [None, 1], -8, "getbalance minconf option is only currently supported if dummy is set to \"*\""),
            ("payee", [None, None, None, True], -4, "wallet does not have the \"avoid reuse\" feature enabled"),
            ("reuse", ["*"], -8, "getbalance avoid_reuse flag is not supported if dummy is set to \"*\""),
        ]
        for wallet, params, code, message in refusals:
            assert self.error(wallet, "getbalance", *params) == (code, message), (wallet, params)
        assert amount(self.w("reuse", "getbalance", "*", 1, None, False)) == 0
        self.mine()
        assert amount(self.w("payee", "getbalance", "*")) == 10
        assert amount(self.w("payee", "getbalance")) == 10
        assert amount(self.w("payee", "getunconfirmedbalance")) == 0

    def used_under_avoid_reuse(self):
        self.log("the used figure after paying an address spent from")
        address = self.w("reuse", "getnewaddress")
        self.pay([(address, 5)])
        self.mine()
        mine = self.w("reuse", "getbalances")["mine"]
        assert amount(mine["used"]) == 0 and amount(mine["trusted"]) == 5, mine
        self.w("reuse", "sendtoaddress", FOREIGN, 1)
        self.mine()
        change = amount(self.w("reuse", "getbalances")["mine"]["trusted"])
        assert 3 < change < 4, change
        self.pay([(address, 3)])
        self.mine()
        mine = self.w("reuse", "getbalances")["mine"]
        assert amount(mine["used"]) == 3 and amount(mine["trusted"]) == change, mine
        assert amount(self.w("reuse", "getbalance")) == change
        assert amount(self.w("reuse", "getbalance", None, None, None, False)) == change + 3
        coins = self.w("reuse", "listunspent")
        assert sorted((entry["reused"], amount(entry["amount"])) for entry in coins) == [(False, change), (True, 3)], coins

    def received(self):
        self.log("received amounts by address and by label")
        tabby = self.w("payee", "getnewaddress", "tabby", "bech32")
        tabby_pq = self.w("payee", "getnewaddress", "tabby", "mldsa87")
        self.pay([(tabby, 2), (tabby_pq, 3)])
        assert amount(self.w("payee", "getreceivedbyaddress", tabby)) == 0
        assert amount(self.w("payee", "getreceivedbyaddress", tabby, 0)) == 2
        assert amount(self.w("payee", "getreceivedbylabel", "tabby", 0)) == 5
        assert amount(self.w("payee", "getreceivedbylabel", "tabby")) == 0
        self.mine()
        assert amount(self.w("payee", "getreceivedbylabel", "tabby")) == 5
        assert amount(self.w("payee", "getreceivedbyaddress", tabby_pq)) == 3
        # Spent outputs still count: the figure is what was received.
        spent = self.w("payee", "sendtoaddress", FOREIGN, 14)
        # 14 takes all three coins: the 10 and both of the label.
        inputs = {(i["txid"], i["vout"]) for i in self.node.rpc("getrawtransaction", spent, True)["vin"]}
        assert len(inputs) == 3, inputs
        self.mine()
        assert amount(self.w("payee", "getreceivedbylabel", "tabby")) == 5
        assert amount(self.w("payee", "getreceivedbyaddress", tabby)) == 2
        # An immature coinbase counts only when asked for.
        coinbase_to = self.w("payee", "getnewaddress", "mined")
        self.mine(1, coinbase_to)
        assert amount(self.w("payee", "getreceivedbyaddress", coinbase_to)) == 0
        assert amount(self.w("payee", "getreceivedbyaddress", coinbase_to, 1, True)) == SUBSIDY
        assert amount(self.w("payee", "getreceivedbylabel", "mined", 1, True)) == SUBSIDY
        assert amount(self.w("payee", "getreceivedbylabel", "mined", 2, True)) == 0
        # A wallet with nothing but a change address has no entry for the default label.
        self.node.rpc("createwallet", "changeonly")
        self.w("changeonly", "getrawchangeaddress")
        refusals = [
            ("changeonly", "getreceivedbylabel", [""], -4, "Label not found in wallet"),
            ("payee", "getreceivedbylabel", ["nosuch"], -4, "Label not found in wallet"),
            ("payee", "getreceivedbyaddress", [FOREIGN], -4, "Address not found in wallet"),
            ("payee", "getreceivedbyaddress", ["nonsense"], -5, "Invalid Veldrin address"),
            ("payee", "getreceivedbylabel", ["*"], -11, "Invalid label name"),
            ("payee", "getreceivedbyaddress", [tabby, 1.5], -1, "JSON integer out of range"),
        ]
        for wallet, method, params, code, message in refusals:
            assert self.error(wallet, method, *params) == (code, message), (method, params)
        self.node.rpc("unloadwallet", "changeonly")

    def unspent(self):
        self.log("listunspent's defaults, filters and entries")
        bech32 = self.w("payee", "getnewaddress", "b32", "bech32")
        mldsa = self.w("payee", "getnewaddress", "pq", "mldsa87")
        self.mine()
        settled = self.w("payee", "listunspent")
        assert settled and all(list(entry) == entry_keys(entry) for entry in settled), settled[:2]
        assert all(entry["confirmations"] >= 1 and entry["safe"] for entry in settled)
        more = self.w("payee", "getnewaddress")
        txid = self.funding = self.pay([(bech32, Decimal("1.25")), (mldsa, Decimal("2.5")), (more, 4), (more, 6)])
        pending = [entry for entry in self.w("payee", "listunspent", 0) if entry["confirmations"] == 0]
        assert sorted(entry["address"] for entry in pending) == sorted([bech32, mldsa, more, more]), pending
        size = self.node.rpc("getmempoolentry", txid)["vsize"]
        for entry in pending:
            assert "label" in entry and list(entry) == entry_keys(entry, pending=True), entry
            assert entry["txid"] == txid and entry["safe"] is False, entry
            assert entry["ancestorcount"] == 1 and entry["ancestorsize"] == size and entry["ancestorfees"] == 20_000, entry
        # Without unsafe coins the pending ones are left out.
        by_outpoint = lambda entries: sorted(entries, key=lambda entry: (entry["txid"], entry["vout"]))
        assert by_outpoint(self.w("payee", "listunspent", 0, 9999999, [], False)) == by_outpoint(settled)
        self.mine()
        assert self.w("payee", "listunspent", 5, 2) == []
        by_address = {entry["address"]: entry for entry in self.w("payee", "listunspent", 1, 9999999, [bech32, mldsa])}
        assert sorted(by_address) == sorted([bech32, mldsa]), by_address
        assert by_address[bech32]["desc"].startswith("wpkh(") and by_address[mldsa]["desc"].startswith("mldsa87("), by_address
        for entry in by_address.values():
            assert len(entry["parent_descs"]) == 1, entry
            assert entry["parent_descs"][0].split("(")[0] == entry["desc"].split("(")[0], entry
            assert "reused" not in entry
        refusals = [
            ([1, 9999999, [bech32, mldsa, bech32]], -8, "Invalid parameter, duplicated address: " + bech32),
            ([1, 9999999, ["nonsense"]], -5, "Invalid Veldrin address: nonsense"),
            ([1, 9999999, [], True, {"minimumamount": 1}], -3, "Unexpected key minimumamount"),
        ]
        for params, code, message in refusals:
            assert self.error("payee", "listunspent", *params) == (code, message), params
        # The limits stop after the coin that reaches them; the options may be named parameters.
        everything = self.w("payee", "listunspent")
        assert len(everything) >= 5, everything
        assert len(self.w("payee", "listunspent", 1, 9999999, [], True, {"maximumCount": 2})) == 2
        assert len(self.w_named("payee", "listunspent", maximumCount=1)) == 1
        smallest = min(amount(entry["amount"]) for entry in everything)
        first = self.w("payee", "listunspent", 1, 9999999, [], True, {"minimumSumAmount": smallest})
        assert len(first) == 1 and amount(first[0]["amount"]) >= smallest, first
        total = sum(amount(entry["amount"]) for entry in everything)
        assert len(self.w("payee", "listunspent", 1, 9999999, [], True, {"minimumSumAmount": total})) == len(everything)
        with_immature = self.w("payee", "listunspent", 1, 9999999, [], True, {"include_immature_coinbase": True})
        assert len(with_immature) == len(everything) + 1, with_immature

    def locks(self):
        self.log("lockunspent and listlockunspent")
        # Two outputs of the funding transaction, which has four payments and the change.
        one, two = {"txid": self.funding, "vout": 0}, {"txid": self.funding, "vout": 1}
        assert self.w("payee", "lockunspent", False, [one]) is True
        assert self.error("payee", "lockunspent", False, [one]) == (-8, "Invalid parameter, output already locked")
        assert self.w("payee", "lockunspent", False, [one], True) is True
        outputs = 5
        refusals = [
            (False, [two, {"txid": "00" * 32, "vout": 0}], "Invalid parameter, unknown transaction"),
            (False, [two, dict(two, vout=outputs)], "Invalid parameter, vout index out of bounds"),
            (False, [two, dict(two, vout=-1)], "Invalid parameter, vout cannot be negative"),
            (True, [one, two], "Invalid parameter, expected locked output"),
        ]
        for unlock, transactions, message in refusals:
            assert self.error("payee", "lockunspent", unlock, transactions) == (-8, message), transactions
        # The failing lists changed nothing, the good elements before the bad one included.
        assert self.w("payee", "listlockunspent") == [one]
        listed = [{"txid": c["txid"], "vout": c["vout"]} for c in self.w("payee", "listunspent")]
        assert one not in listed and two in listed
        assert self.w("payee", "lockunspent", True) is True
        assert self.w("payee", "listlockunspent") == []

        # sendtoaddress never selects a locked coin: with every coin locked it finds no funds, and with
        # all but one locked it spends that one.
        outpoints = [{"txid": c["txid"], "vout": c["vout"]} for c in self.w("payee", "listunspent")]
        assert self.w("payee", "lockunspent", False, outpoints) is True
        code, _ = self.error("payee", "sendtoaddress", FOREIGN, Decimal("0.01"))
        assert code == -6, code
        assert self.w("payee", "lockunspent", True, outpoints[:1]) is True
        txid = self.w("payee", "sendtoaddress", FOREIGN, Decimal("0.01"))
        inputs = [{"txid": i["txid"], "vout": i["vout"]} for i in self.node.rpc("getrawtransaction", txid, True)["vin"]]
        assert inputs == outpoints[:1], (inputs, outpoints[:1])
        assert self.w("payee", "lockunspent", True) is True
        self.mine()

    def fee_settings(self):
        self.log("settxfee and setfeerate")
        relay = Decimal(str(self.node.rpc("getmempoolinfo")["minrelaytxfee"]))
        unit = Decimal("0.00000001")
        assert relay > 0, relay
        assert self.w("payee", "settxfee", 0) is True
        assert self.w("payee", "settxfee", relay) is True
        assert self.error("payee", "settxfee", relay - unit) == (
            -8, f"txfee cannot be less than min relay tx fee ({relay:.8f} COIN/kvB)")
        assert self.w("payee", "settxfee", Decimal("0.1")) is True
        assert self.error("payee", "settxfee", Decimal("0.10000001")) == (
            -8, "txfee cannot be more than wallet max tx fee (0.10000000 COIN/kvB)")

        unset = "Fee rate for transactions with this wallet successfully unset. By default, automatic fee selection will be used."
        assert self.w("payee", "setfeerate", 0) == {"wallet_name": "payee", "fee_rate": 0, "result": unset}
        assert self.error("payee", "setfeerate", Decimal("0.0001")) == (-3, "Invalid amount")
        relay_vb = relay * 100_000
        below = relay_vb - Decimal("0.001")
        reply = self.w("payee", "setfeerate", below)
        assert reply == {"wallet_name": "payee", "fee_rate": 0, "error":
                         f"The requested fee rate of {below:.3f} token/vB cannot be less than the minimum relay fee rate "
                         f"of {relay_vb:.3f} token/vB. The current setting of 0 (unset) for this wallet remains unchanged."}, reply
        # A rate set here is what sendtoaddress pays when given none.
        assert self.w("payee", "setfeerate", Decimal("2.5")) == {
            "wallet_name": "payee", "fee_rate": 2.5,
            "result": "Fee rate for transactions with this wallet successfully set to 2.500 token/vB"}
        sent = self.w_named("payee", "sendtoaddress", address=FOREIGN, amount=Decimal("0.5"), verbose=True)
        assert sent["fee_reason"] == "PayTxFee set", sent
        entry = self.node.rpc("getmempoolentry", sent["txid"])
        assert amount(entry["fees"]["base"]) * COIN >= Decimal("2.5") * entry["vsize"], entry
        assert self.w("payee", "settxfee", Decimal("0.00003")) is True
        self.mine()

        # Neither setting outlives the node.
        self.node.stop()
        self.restart()
        sent = self.w_named("payee", "sendtoaddress", address=FOREIGN, amount=Decimal("0.5"), verbose=True)
        assert sent["fee_reason"] != "PayTxFee set", sent
        assert self.w("payee", "setfeerate", below)["fee_rate"] == 0
        self.mine()

    def restart(self):
        self.node.start_and_wait(self.start_args)
        self.node.rpc("loadwallet", "payee")

    def locks_across_kills(self):
        self.log("persistent and memory-only locks across a SIGKILL")
        coins = self.w("payee", "listunspent")
        kept, memory, erased = ({"txid": c["txid"], "vout": c["vout"]} for c in coins[:3])
        assert self.w("payee", "lockunspent", False, [erased], True) is True
        assert self.w("payee", "lockunspent", True, [erased]) is True
        assert self.w("payee", "lockunspent", False, [memory]) is True
        assert self.w("payee", "lockunspent", False, [kept], True) is True
        self.node.kill()
        self.restart()
        assert self.w("payee", "listlockunspent") == [kept]
        assert self.w("payee", "lockunspent", True, [kept]) is True
        self.node.kill()
        self.restart()
        assert self.w("payee", "listlockunspent") == []


if __name__ == "__main__":
    WalletCoinsTest().main()
