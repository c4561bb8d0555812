#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What the wallet builds for a payment, every wallet call through tarnwick-cli, on two connected
nodes: a wallet holding ML-DSA-87, ML-DSA-44 and bech32 coins pays with sendtoaddress, sendmany and
send with preselected inputs (fee from the wallet or from the amounts; too little preselected value
refused); each fee, recomputed in integers from the decoded transaction, covers the rate for the signed size and one token per 12 vB; change goes to a fresh
internal address of the -changetype kind, or of the address type; one coin kind pays whenever one
suffices; 300 small bech32 coins pay at 1 token/vB and confirm; lock times follow the tip, and are 0
once the wallet's last block is over 8 hours old under mock time; -maxtxfee is enforced; a chain of 25
unconfirmed payments reaches the long-chain error, which -walletrejectlongchains=0 lifts, while with
-avoidpartialspends=1 confirmed coins still pay."""

from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import connect_args, start_star, wait_same_pool, wait_same_tip
from test_framework.test_node import MINING_ADDRESS
from test_framework.wallet_build import COIN, CliWallet, amount, check_change, check_paid_for, inspect_tx, tokens
from test_framework.wallet_cli import expect_result, wallet_cli

FALLBACK_RATE = 20_000
DISCARD_RATE = 10_000
MAX_FEE = 5_000_000
FEE_ARGS = [f"-fallbackfee={amount(FALLBACK_RATE)}", f"-discardfee={amount(DISCARD_RATE)}", f"-maxtxfee={amount(MAX_FEE)}",
            "-keypool=1"]
KINDS = ("mldsa87", "mldsa44", "bech32")
PRESELECTED_SHORT = ("The preselected coins total amount does not cover the transaction target. Please allow other inputs "
                     "to be automatically selected or include more coins manually")
LONG_CHAIN = "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected by the mempool"
ANTI_SNIPING_AGE = 8 * 3600


class WalletBuildPaymentsTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node, other = self.nodes
        # node0 leaves the change type to the wallet; node1 names it and avoids partial spends.
        self.args = start_star(self.nodes, [FEE_ARGS, FEE_ARGS + ["-changetype=bech32", "-avoidpartialspends=1"]])
        for n, name in ((node, "miner"), (node, "payer"), (node, "kinds"), (node, "many"), (node, "picker"), (other, "payee"),
                        (other, "chain"), (other, "picker")):
            expect_result(wallet_cli(n, None, "createwallet", named={"wallet_name": name}))
        self.miner, self.payer, self.kinds, self.many = (CliWallet(node, n) for n in ("miner", "payer", "kinds", "many"))
        self.payee, self.chain = CliWallet(other, "payee"), CliWallet(other, "chain")
        # Wallets that pay with send from coins they name, one on each node (so of each change type).
        self.pickers = (CliWallet(node, "picker"), CliWallet(other, "picker"))
        self.seen = set()
        node.generate(30, address=self.miner("getnewaddress"))
        node.generate(101)
        self.fund()
        self.payments()
        self.send_preselected()
        self.one_kind_when_one_suffices()
        self.three_hundred_inputs()
        self.max_fee()
        self.long_chains()
        # Last: a node's relay timers follow its mock time, so transactions relay no more after it.
        self.lock_times_under_mock_time()
        for n in self.nodes:
            n.stop()

    def mine(self, count=1):
        hashes = self.nodes[0].generate(count)
        wait_same_tip(self.nodes, hashes[-1])
        return hashes

    def fund(self):
        self.log("the payer gets four coins of 5 of each kind, the kinds wallet three of 4, the pickers three of 5, "
                 "the chain wallet two of 10")
        amounts = {}
        for kind in KINDS:
            for _ in range(4):
                amounts[self.payer.new_address(kind)] = 5
            for _ in range(3):
                amounts[self.kinds.new_address(kind)] = 4
                for picker in self.pickers:
                    amounts[picker.new_address(kind)] = 5
        self.chain_coins = [self.chain.new_address("bech32") for _ in range(2)]
        amounts.update({address: 10 for address in self.chain_coins})
        self.miner("sendmany", "", amounts)
        # 300 coins of 0.01 to fresh bech32 addresses of one wallet, in one transaction.
        self.many("keypoolrefill", 310)
        desc = [d["desc"] for d in self.many("listdescriptors")["descriptors"]
                if d["desc"].startswith("wpkh(") and not d.get("internal")]
        assert len(desc) == 1, desc
        addresses = self.nodes[0].rpc("deriveaddresses", desc[0], [0, 299])
        self.miner("sendmany", amounts={address: "0.01" for address in addresses})
        # Six confirmations: coins from another wallet count from there for single-kind selection.
        self.mine(6)
        assert tokens(self.many("getbalance")) == 300 * 1_000_000

    def pay(self, wallet, method, payees, rate, change_kind, sffo=False, **named):
        """One payment: its fee, size, change and lock time judged; the payment is then mined."""
        tip = self.nodes[0].rpc("getblockcount")
        reply = wallet(method, **named)
        if method == "send":
            # Complete, stored and broadcast: only the txid comes back.
            assert list(reply) == ["txid", "complete"] and reply["complete"] is True, reply
            txid = reply["txid"]
        else:
            txid = reply
        built = inspect_tx(wallet, txid)
        change = check_change(built, payees, change_kind, self.seen, DISCARD_RATE)
        fixed_size = built.input_kinds() <= {"mldsa87", "mldsa44"}
        check_paid_for(built, rate, max_fee=MAX_FEE, exact=fixed_size and (change is not None or sffo))
        assert tip - 99 <= built.locktime <= tip, (built.txid, built.locktime, tip)
        wait_same_pool(self.nodes)
        self.mine()
        return built, change

    def payments(self):
        self.log("sendtoaddress and sendmany: fees cover the rate for the signed size, change is fresh and internal")
        to = {kind: self.payee.new_address(kind) for kind in KINDS}
        cases = [
            ("sendtoaddress", {"address": to["mldsa87"], "amount": 3}, FALLBACK_RATE, False),
            ("sendtoaddress", {"address": to["mldsa44"], "amount": 2, "fee_rate": 7}, 7_000, False),
            ("sendtoaddress", {"address": to["bech32"], "amount": "2.5", "fee_rate": "2.5", "subtractfeefromamount": True}, 2_500, True),
            ("sendmany", {"amounts": {to["mldsa87"]: 1, to["mldsa44"]: "1.5", to["bech32"]: "0.5"}, "fee_rate": "3.5"}, 3_500, False),
            ("sendmany", {"amounts": {to["mldsa87"]: 4, to["bech32"]: 2}, "subtractfeefrom": [to["mldsa87"], to["bech32"]]},
             FALLBACK_RATE, True),
            # Bigger than any coin: several inputs.
            ("sendtoaddress", {"address": to["mldsa44"], "amount": 12, "fee_rate": 1}, 1_000, False),
        ]
        for method, named, rate, sffo in cases:
            built, _ = self.pay(self.payer, method, set(to.values()), rate, "mldsa87", sffo=sffo, **named)
            payees = named["amounts"] if method == "sendmany" else {named["address"]: named["amount"]}
            paid = {address: value for address, value in built.outputs if address in payees}
            share = [tokens(payees[a]) - paid[a] for a in paid]
            if sffo:
                # The fee comes out of the named payments, split evenly with the rest on the first.
                assert sum(share) == built.fee, (method, share, built.fee)
                assert max(share) - min(share) <= len(share), share
            else:
                assert share == [0] * len(paid), (method, share)
            assert self.payee("gettransaction", built.txid)["confirmations"] == 1

    def coin_of(self, wallet, kind):
        """An outpoint of one of the wallet's confirmed coins of 5 of the kind."""
        coins = [(c["txid"], c["vout"]) for c in wallet("listunspent")
                 if tokens(c["amount"]) == 5 * COIN and wallet.kind_of(c["address"]) == kind]
        assert coins, (wallet.name, kind)
        return coins[0]

    def send_preselected(self):
        self.log("send with preselected inputs: too little value without added inputs is refused and changes nothing")
        to = {kind: self.payee.new_address(kind) for kind in KINDS}
        picker = self.pickers[0]
        before = picker("getwalletinfo")["txcount"]
        refused = [
            ("add_inputs false", ["mldsa44"], {to["mldsa44"]: 6}, {"add_inputs": False}),
            ("add_inputs left out", ["mldsa44"], {to["mldsa44"]: 6}, {}),
            # The coin's whole value leaves nothing for the fee.
            ("whole coin, fee from the wallet", ["bech32"], {to["bech32"]: 5}, {"add_inputs": False}),
            ("two kinds", ["mldsa87", "bech32"], {to["mldsa87"]: 7, to["bech32"]: 3}, {"add_inputs": False}),
        ]
        for name, kinds, outputs, options in refused:
            inputs = [{"txid": txid, "vout": vout} for txid, vout in (self.coin_of(picker, kind) for kind in kinds)]
            error = picker.error("send", outputs=outputs, fee_rate=2, options={"inputs": inputs, **options})
            assert error == (-4, PRESELECTED_SHORT), (name, error)
        assert picker("getwalletinfo")["txcount"] == before
        assert picker("listlockunspent") == []

        self.log("send with preselected ML-DSA-87, ML-DSA-44 and bech32 inputs: the given coins are spent, the fee "
                 "covers the signed size, change is fresh and internal of the wallet's kind or the one asked for")
        # (name, picker, kinds of the given coins, outputs, options, rate, change kind (None: no change),
        # subtract-fee positions, whether the wallet may add coins).
        cases = [
            ("ML-DSA-87 coin", 0, ["mldsa87"], {to["mldsa87"]: 3}, {"add_inputs": False, "fee_rate": 4}, 4_000,
             "mldsa87", [], False),
            ("bech32 coin, fee from the amount", 0, ["bech32"], {to["bech32"]: 5},
             {"add_inputs": False, "subtract_fee_from_outputs": [0]}, FALLBACK_RATE, None, [0], False),
            ("one coin of each kind, fee from the second output, change type asked", 0, ["mldsa87", "mldsa44", "bech32"],
             [{to["mldsa87"]: 6}, {to["bech32"]: 4}],
             {"add_inputs": False, "subtract_fee_from_outputs": [1], "change_type": "mldsa44", "fee_rate": 3}, 3_000,
             "mldsa44", [1], False),
            ("ML-DSA coins, -changetype=bech32", 1, ["mldsa87", "mldsa44"], {to["mldsa44"]: 6}, {"fee_rate": 5}, 5_000,
             "bech32", [], False),
            ("ML-DSA-44 coin, more added", 0, ["mldsa44"], [{to["mldsa44"]: 7}], {"add_inputs": True, "fee_rate": 2}, 2_000,
             "mldsa87", [], True),
        ]
        for name, index, kinds, outputs, options, rate, change_kind, sffo, added in cases:
            picker = self.pickers[index]
            given = [self.coin_of(picker, kind) for kind in kinds]
            inputs = [{"txid": txid, "vout": vout} for txid, vout in given]
            built, change = self.pay(picker, "send", set(to.values()), rate, change_kind, sffo=bool(sffo), outputs=outputs,
                                     options={"inputs": inputs, **options})
            assert (change is None) == (change_kind is None), (name, change)
            spent = built.outpoints()
            assert set(given) <= set(spent) and (len(spent) > len(given)) == added, (name, given, spent)
            # Each output in the caller's order; the named positions alone bear the fee.
            payments = [(address, tokens(value)) for pair in (outputs if isinstance(outputs, list) else [outputs])
                        for address, value in pair.items()]
            paid = dict(built.outputs)
            share = [value - paid[address] for address, value in payments]
            assert sum(share) == (built.fee if sffo else 0), (name, share, built.fee)
            assert all(share[n] == 0 for n in range(len(share)) if n not in sffo), (name, share)

    def one_kind_when_one_suffices(self):
        self.log("one coin kind pays whenever one suffices; kinds mix only when none does")
        to = self.payee.new_address("mldsa87")
        built, _ = self.pay(self.kinds, "sendtoaddress", {to}, 2_000, "mldsa87", address=to, amount=10, fee_rate=2)
        assert len(built.input_kinds()) == 1 and len(built.inputs) == 3, built.inputs
        # 20 is more than any one kind now holds (12 each, 14 with the change).
        built, _ = self.pay(self.kinds, "sendtoaddress", {to}, 2_000, "mldsa87", address=to, amount=20, fee_rate=2)
        assert len(built.input_kinds()) >= 2, built.inputs

    def three_hundred_inputs(self):
        self.log("300 bech32 coins pay at 1 token/vB; the payment confirms on both nodes")
        to = self.payee.new_address("bech32")
        built, _ = self.pay(self.many, "sendtoaddress", {to}, 1_000, "mldsa87", address=to, amount="2.9", fee_rate=1)
        assert len(built.inputs) >= 291 and built.input_kinds() == {"bech32"}, len(built.inputs)
        assert self.payee("gettransaction", built.txid)["confirmations"] == 1

    def lock_times_under_mock_time(self):
        node = self.nodes[0]
        tip = node.rpc("getblockcount")
        tip_time = node.rpc("getblockheader", node.rpc("getbestblockhash"))["time"]
        to = self.payee.new_address("mldsa87")
        self.log("8 hours after the wallet's last block the lock time still follows the tip; a second later it is 0")
        for age, expected in ((ANTI_SNIPING_AGE, range(tip - 99, tip + 1)), (ANTI_SNIPING_AGE + 1, range(0, 1))):
            node.rpc("setmocktime", tip_time + age)
            for _ in range(4):
                locktime = inspect_tx(self.payer, self.payer("sendtoaddress", to, "0.1")).locktime
                assert locktime in expected, (age, locktime, expected)
        node.rpc("setmocktime", 0)
        self.mine()

    def max_fee(self):
        self.log("a fee above -maxtxfee is refused; one below it is paid")
        to = self.payee.new_address("mldsa87")
        # Even the smallest payment (one bech32 input, about 110 vB) pays more than -maxtxfee at this rate.
        error = self.payer.error("sendtoaddress", address=to, amount=1, fee_rate=50_000)
        assert error == (-6, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"), error
        built, _ = self.pay(self.payer, "sendtoaddress", {to}, 1_000_000, "mldsa87", address=to, amount=1, fee_rate=1000)
        assert built.fee <= MAX_FEE

    def long_chains(self):
        node, other = self.nodes
        a, b = ([u for u in self.chain("listunspent") if u["address"] == address] for address in self.chain_coins)
        assert len(a) == len(b) == 1, (a, b)
        a, b = a[0], b[0]
        self.log("25 chained unconfirmed payments; the 26th meets the long-chain error")
        assert self.chain("lockunspent", False, [{"txid": a["txid"], "vout": a["vout"]}]) is True
        previous = (b["txid"], b["vout"])
        for _ in range(25):
            coins = self.chain("listunspent", 0)
            assert [(c["txid"], c["vout"]) for c in coins] == [previous], (coins, previous)
            txid = self.chain("sendtoaddress", self.chain.new_address("bech32"), coins[0]["amount"], "", "", True)
            built = inspect_tx(self.chain, txid)
            assert built.outpoints() == [previous] and len(built.outputs) == 1, built.inputs
            check_paid_for(built, FALLBACK_RATE, max_fee=MAX_FEE)
            previous = (txid, 0)
        end = self.chain("listunspent", 0)[0]
        assert self.chain.error("sendtoaddress", self.payer.new_address("mldsa87"), 1) == (-6, LONG_CHAIN)

        self.log("with -avoidpartialspends=1 the confirmed coin pays what it covers")
        assert self.chain("lockunspent", True, [{"txid": a["txid"], "vout": a["vout"]}]) is True
        to = self.payer.new_address("mldsa87")
        txid = self.chain("sendtoaddress", to, 5)
        built = inspect_tx(self.chain, txid)
        assert built.outpoints() == [(a["txid"], a["vout"])], built.inputs
        check_change(built, {to}, "bech32", self.seen, DISCARD_RATE)
        check_paid_for(built, FALLBACK_RATE, max_fee=MAX_FEE)
        # More than the change of that payment: only the long chain's coin would cover it.
        assert self.chain.error("sendtoaddress", to, "9.5") == (-6, LONG_CHAIN)

        self.log("-walletrejectlongchains=0 lifts the limit: the payment is built and stored, the pool refuses it")
        other.stop()
        other.start_and_wait(self.args[1] + ["-walletrejectlongchains=0", "-wallet=payee", "-wallet=chain"])
        txid = self.chain("sendtoaddress", to, "9.5")
        built = inspect_tx(self.chain, txid)
        assert (end["txid"], end["vout"]) in built.outpoints(), built.inputs
        check_paid_for(built, FALLBACK_RATE, max_fee=MAX_FEE)
        assert txid not in other.rpc("getrawmempool")
        assert self.chain("gettransaction", txid)["confirmations"] == 0
        self.mine()


if __name__ == "__main__":
    WalletBuildPaymentsTest().main()
