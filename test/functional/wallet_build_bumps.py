#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What the fee bumper builds, every wallet call through tarnwick-cli, on two connected nodes: each
replacement pays at least the old fee plus the incremental relay fee for its own size and the rate
asked (or the old rate raised by the wallet's increments), spends every input of the transaction it
replaces and adds only confirmed coins, and leaves every output but the change as it was (a payment
of only change, made by sendall, is paid alone, less the new fee); a rate that does not pay the
increment is refused. A payment with an input of another wallet is bumped with psvtbumpfee: the
replacement pays for that input's estimated signed weight, both wallets sign, and the replacement
takes the original's place in both pools and confirms."""

from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import start_star, wait_same_pool, wait_same_tip
from test_framework.test_node import wait_until
from test_framework.wallet_build import CliWallet, amount, check_paid_for, fee_for, inspect_tx, tokens
from test_framework.wallet_cli import expect_result, wallet_cli

FALLBACK_RATE = 20_000
MAX_FEE = 10_000_000
WALLET_INCREMENT = 5_000
FEE_ARGS = [f"-fallbackfee={amount(FALLBACK_RATE)}", f"-maxtxfee={amount(MAX_FEE)}", "-keypool=1"]
# The largest ECDSA signature with its hash-type byte: what a re-signed key-hash input may need.
MAX_SIG = 72


def outpoint(coin):
    return coin["txid"], coin["vout"]


class WalletBuildBumpsTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node, other = self.nodes
        start_star(self.nodes, [FEE_ARGS, FEE_ARGS])
        for n, name in ((node, "miner"), (node, "alice"), (node, "bob"), (node, "steer"), (node, "carol"), (other, "payee")):
            expect_result(wallet_cli(n, None, "createwallet", named={"wallet_name": name}))
        self.miner, self.alice, self.bob, self.steer, self.carol = (CliWallet(node, n) for n in ("miner", "alice", "bob", "steer", "carol"))
        self.payee = CliWallet(other, "payee")
        self.increment = tokens(node.rpc("getnetworkinfo")["incrementalfee"])
        node.generate(10, address=self.miner("getnewaddress"))
        node.generate(101)
        amounts = {self.alice.new_address(kind): 3 for kind in ("mldsa87", "mldsa44", "bech32") for _ in range(2)}
        amounts.update({self.steer.new_address("mldsa87"): 2 for _ in range(3)})
        amounts.update({self.carol.new_address("mldsa87"): 2 for _ in range(2)})
        amounts[self.bob.new_address("bech32")] = 4
        self.miner("sendmany", "", amounts)
        self.mine()
        self.bump_rules()
        self.only_confirmed_inputs_added()
        self.foreign_input()
        for n in self.nodes:
            n.stop()

    def mine(self):
        tip = self.nodes[0].generate(1)[0]
        wait_same_tip(self.nodes, tip)

    def estimated_bump_rate(self, old):
        """The rate of a bump that names none: the old rate, one token per kvB more and the larger
        increment, or the wallet's own rate when that is higher."""
        return max(old.fee * 1000 // old.vsize + 1 + max(self.increment, WALLET_INCREMENT), FALLBACK_RATE)

    def check_replacement(self, wallet, old, new, rate):
        """The replacement spends every input of the original, pays the rate for its signed size and
        at least the original's fee plus the incremental relay fee for its size, and has taken the
        original's place in both pools."""
        assert set(old.outpoints()) <= set(new.outpoints()), (old.inputs, new.inputs)
        check_paid_for(new, rate, max_fee=MAX_FEE)
        assert new.fee >= old.fee + fee_for(self.increment, new.vsize), (old.fee, new.fee, new.vsize)
        wait_same_pool(self.nodes)
        pool = self.nodes[1].rpc("getrawmempool")
        assert new.txid in pool and old.txid not in pool, pool
        assert wallet("gettransaction", old.txid)["replaced_by_txid"] == new.txid
        assert wallet("gettransaction", new.txid)["replaces_txid"] == old.txid

    def send_all_to_own_change(self, wallet):
        """sendall of one confirmed ML-DSA-87 coin of the wallet to a change address of its own: a
        payment whose only output is change. Its txid."""
        coin = [c for c in wallet.rpc("listunspent") if wallet.kind_of(c["address"]) == "mldsa87"][0]
        change = wallet("getrawchangeaddress", "mldsa87")
        reply = wallet("sendall", [change], None, "unset", None, {"inputs": [{"txid": coin["txid"], "vout": coin["vout"]}]})
        return reply["txid"]

    def bump_rules(self):
        self.log("bumpfee with and without a rate: increments, inputs kept, both pools hold only the replacement")
        to = self.payee.new_address("mldsa87")
        cases = [
            # (payment fee_rate, None for the wallet's, or "only change" for a sendall to an own change
            # address; bumpfee options; rate the replacement must pay or None)
            (None, {}, None),
            (2, {"fee_rate": 9}, 9_000),
            (3, {}, None),
            ("only change", {}, None),
            ("only change", {"fee_rate": 40}, 40_000),
        ]
        for pay_rate, options, bump_rate in cases:
            if pay_rate == "only change":
                wallet = self.carol
                old = inspect_tx(wallet, self.send_all_to_own_change(wallet))
                assert len(old.outputs) == 1, old.outputs
            else:
                wallet = self.alice
                named = {"address": to, "amount": 1} | ({"fee_rate": pay_rate} if pay_rate else {})
                old = inspect_tx(wallet, wallet("sendtoaddress", **named))
            wait_same_pool(self.nodes)
            reply = wallet("bumpfee", old.txid, options) if options else wallet("bumpfee", old.txid)
            assert (tokens(reply["origfee"]), reply["errors"]) == (old.fee, []), (reply, old.fee)
            new = inspect_tx(wallet, reply["txid"])
            assert tokens(reply["fee"]) == new.fee, (reply, new.fee)
            bump_rate = bump_rate or self.estimated_bump_rate(old)
            self.check_replacement(wallet, old, new, bump_rate)
            if new.input_kinds() <= {"mldsa87", "mldsa44"}:
                # Fixed-size signatures: the fee is exactly the rate's fee for the signed size.
                assert new.fee == fee_for(bump_rate, new.vsize), (new.fee, bump_rate, new.vsize)
            # The old inputs pay the new fee: none is added, and the change alone gives up the
            # difference of the fees, to the address it had.
            assert sorted(new.outpoints()) == sorted(old.outpoints()), (old.inputs, new.inputs)
            takes_fee = [address for address, _ in old.outputs if address != to]
            assert len(takes_fee) == 1, old.outputs
            expected = sorted((address, value + (old.fee - new.fee if address == takes_fee[0] else 0)) for address, value in old.outputs)
            assert sorted(new.outputs) == expected, (old.outputs, new.outputs)

        self.log("a rate whose fee does not pay the increment is refused")
        old = inspect_tx(self.alice, self.alice("sendtoaddress", address=to, amount=1, fee_rate=4))
        code, message = self.alice.error("bumpfee", old.txid, {"fee_rate": 4})
        assert code == -8 and message.startswith("Insufficient total fee "), (code, message)
        assert self.alice("gettransaction", old.txid).get("replaced_by_txid") is None
        self.mine()

    def only_confirmed_inputs_added(self):
        self.log("a bump that needs more inputs adds confirmed ones only")
        steer = self.steer
        c1, c2, c3 = sorted(steer("listunspent"), key=outpoint)
        # An unconfirmed payment to itself (from c1): its outputs are the wallet's own, trusted, unconfirmed.
        steer("lockunspent", False, [{"txid": c["txid"], "vout": c["vout"]} for c in (c2, c3)])
        own = inspect_tx(steer, steer("sendtoaddress", steer.new_address("mldsa87"), "1.5"))
        assert own.outpoints() == [outpoint(c1)], own.inputs
        unconfirmed = [outpoint(c) for c in steer("listunspent", 0) if c["confirmations"] == 0]
        assert len(unconfirmed) == 2, unconfirmed
        # The payment to bump spends c2 alone.
        steer("lockunspent", True)
        steer("lockunspent", False, [{"txid": t, "vout": n} for t, n in unconfirmed + [outpoint(c3)]])
        to = self.payee.new_address("mldsa87")
        old = inspect_tx(steer, steer("sendtoaddress", to, 1))
        assert old.outpoints() == [outpoint(c2)], old.inputs
        steer("lockunspent", True)
        wait_same_pool(self.nodes)

        # 5 needs c2, c3 and the unconfirmed coins: refused, although they would pay.
        code, message = steer.error("bumpfee", old.txid, {"outputs": [{to: 5}]})
        assert (code, message) == (-4, "Unable to create transaction. Insufficient funds"), (code, message)
        # 3 needs c3 besides c2: added, and the unconfirmed ones are not.
        reply = steer("bumpfee", old.txid, {"outputs": [{to: 3}]})
        new = inspect_tx(steer, reply["txid"])
        assert set(new.outpoints()) == {outpoint(c2), outpoint(c3)}, new.inputs
        assert (to, 300_000_000) in new.outputs, new.outputs
        self.check_replacement(steer, old, new, self.estimated_bump_rate(old))
        self.mine()

    @staticmethod
    def sign(wallet, psvt):
        """The PSVT with every input the wallet can sign signed by it."""
        return wallet("walletprocesspsvt", psvt)

    def foreign_input(self):
        node = self.nodes[0]
        self.log("a payment with an input of another wallet, signed by both")
        mine = [c for c in self.alice("listunspent") if self.alice.kind_of(c["address"]) == "mldsa87"][0]
        theirs = self.bob("listunspent")[0]
        to = self.payee.new_address("mldsa87")
        change = self.alice("getrawchangeaddress")
        fee = 20_000
        total = tokens(mine["amount"]) + tokens(theirs["amount"])
        psvt = node.rpc("createpsvt", [{"txid": c["txid"], "vout": c["vout"]} for c in (mine, theirs)],
                        [{to: 5}, {change: amount(total - 500_000_000 - fee)}], 0, True)
        half = self.sign(self.alice, psvt)
        assert not half["complete"], half
        signed = self.sign(self.bob, half["psvt"])
        assert signed["complete"], signed
        txid = node.rpc("sendrawtransaction", signed["hex"])
        wait_until(lambda: wallet_cli(node, "alice", "gettransaction", txid)[0] == "result", what="alice to see her payment")
        old = inspect_tx(self.alice, txid, input_wallets=(self.bob,))
        assert old.fee == fee, old.fee
        wait_same_pool(self.nodes)

        self.log("psvtbumpfee pays for the foreign input's estimated signed weight")
        reply = self.alice("psvtbumpfee", txid, {"fee_rate": 30})
        assert tokens(reply["origfee"]) == fee, reply
        # The other wallet's key-hash input may need a longer signature than the one it has now.
        witness = [vin for vin in old.tx["vin"] if (vin["txid"], vin["vout"]) == outpoint(theirs)][0]["txinwitness"]
        allowance = MAX_SIG - len(witness[0]) // 2
        estimated_vsize = (old.weight + allowance + 3) // 4
        assert tokens(reply["fee"]) == fee_for(30_000, estimated_vsize), (reply, old.weight, allowance)
        assert "replaced_by_txid" not in self.alice("gettransaction", txid)

        half = self.sign(self.bob, reply["psvt"])
        assert not half["complete"], half
        signed = self.sign(self.alice, half["psvt"])
        assert signed["complete"], signed
        new_txid = node.rpc("sendrawtransaction", signed["hex"])
        new = node.rpc("decoderawtransaction", signed["hex"])
        assert {(v["txid"], v["vout"]) for v in new["vin"]} == set(old.outpoints()), new["vin"]
        paid = fee_for(30_000, new["vsize"])
        assert tokens(reply["fee"]) >= max(paid, new["vsize"] // 12, fee + fee_for(self.increment, new["vsize"])), (reply, new["vsize"])
        wait_same_pool(self.nodes, [new_txid])
        self.mine()
        assert self.payee("gettransaction", new_txid)["confirmations"] == 1


if __name__ == "__main__":
    WalletBuildBumpsTest().main()
