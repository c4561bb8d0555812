#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Payments that could never confirm and payments that come back, through tarnwick-cli on a real node.
A payment spending its block's coinbase is abandoned with it when the block is invalidated and, when
the block is reconsidered, is back in the mempool at once with the balances as before, also when the
node was restarted while the block was out; a payment whose lock time (the wallet's own, its tip) is
later than the block that makes the coinbase mature again is back in the mempool once it is final. An input that a mined wallet transaction spent is refused
by send, fundrawtransaction and walletcreatefundedpsvt with error -8 before anything is stored, locked
or reserved; an input spent only by a transaction in the mempool may be spent again, which replaces
that payment. The fee of the history commands is documented in COIN."""

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

# The first line of the "fee" result's help, as the help lays it out.
FEE_HELP = "(numeric, optional) The amount of the fee in COIN. This is negative and only available for the\n"


class WalletUnconfirmableAndRevivedTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", "-keypool=3", "-wallet=w"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        expect_result(wallet_cli(node, None, "createwallet", "w"))
        self.good = signer.Key.from_seed("wallet_unconfirmable_and_revived").address
        mine = self.cli("getnewaddress", "", "bech32")
        node.generate(4, address=mine)
        # Block 15 pays the wallet too; block 4's coinbase is mature at the tip, block 104.
        node.generate(10)
        node.generate(1, address=mine)
        node.generate(signer.COINBASE_MATURITY - 11)
        self.revived_with_its_coinbase()
        self.revived_final_later()
        self.inputs_spent_in_the_chain()
        self.fee_help()
        node.stop()

    def cli(self, method, *params, **named):
        if named:
            return expect_result(wallet_cli(self.node, "w", method, named=named))
        return expect_result(wallet_cli(self.node, "w", method, *params))

    def trusted(self):
        return self.cli("getbalances")["mine"]["trusted"]

    def in_mempool(self, txid):
        # A wallet call first: it returns once the wallet has handled every block so far.
        self.cli("getwalletinfo")
        return txid in self.node.rpc("getrawmempool")

    def revived_with_its_coinbase(self):
        self.log("a payment of block 4's coinbase is abandoned with the block and back in the mempool with it")
        node = self.node
        block = node.rpc("getblockhash", 4)
        coinbase = node.rpc("getblock", block)["tx"][0]
        payment = self.cli("send", outputs={self.good: 5}, options={"inputs": [{"txid": coinbase, "vout": 0}]})["txid"]
        assert self.in_mempool(payment)
        trusted = self.trusted()
        for restart in (False, True):
            node.rpc("invalidateblock", block)
            assert not self.in_mempool(payment)
            assert self.cli("gettransaction", payment)["details"][0]["abandoned"]
            if restart:
                self.log("the same with the node restarted while the block is out")
                node.stop()
                node.start_and_wait()
            node.rpc("reconsiderblock", block)
            assert self.in_mempool(payment), node.rpc("getrawmempool")
            tx = self.cli("gettransaction", payment)
            assert tx["confirmations"] == 0 and not tx["details"][0]["abandoned"], tx
            # Its change counts as that of any payment of the wallet in the mempool.
            assert self.trusted() == trusted, (self.trusted(), trusted)

    def revived_final_later(self):
        self.log("a payment at height 120 of block 15's coinbase, with the wallet's lock time: in the mempool once final")
        node = self.node
        node.generate(120 - node.rpc("getblockcount"))
        block = node.rpc("getblockhash", 15)
        coinbase = node.rpc("getblock", block)["tx"][0]
        payment = self.cli("send", outputs={self.good: 5}, options={"inputs": [{"txid": coinbase, "vout": 0}]})["txid"]
        lock_time = self.cli("gettransaction", payment, False, True)["decoded"]["locktime"]
        # The tip, but for one payment in ten that the wallet dates up to 99 blocks earlier.
        assert 21 <= lock_time <= 120, lock_time
        assert self.in_mempool(payment)
        trusted = self.trusted()
        log_from = node.debug_log_size()
        node.rpc("invalidateblock", block)
        assert not self.in_mempool(payment)
        node.rpc("reconsiderblock", block)
        # Spendable again by block 115, final once the wallet has the block of its lock time (120, as
        # a rule): offered then, once, and taken.
        assert self.in_mempool(payment), node.rpc("getrawmempool")
        assert f"SubmitRevivedTransactions: Transaction {payment}" not in node.debug_log(log_from)
        tx = self.cli("gettransaction", payment)
        assert tx["confirmations"] == 0 and not tx["details"][0]["abandoned"], tx
        assert self.trusted() == trusted, (self.trusted(), trusted)

    def wallet_state(self):
        """Balances, locked coins, the key pools and the stored transactions: what a refusal leaves."""
        info = self.cli("getwalletinfo")
        return (self.cli("getbalances"), self.cli("listlockunspent"), info["keypoolsize"], info.get("keypoolsize_hd_internal"),
                info["txcount"], self.cli("listtransactions", "*", 1000), self.node.rpc("getrawmempool"))

    def inputs_spent_in_the_chain(self):
        self.log("an input a mined payment spent is refused, exit status 8, and nothing changes")
        node = self.node
        mined = self.cli("sendtoaddress", self.good, 1)
        node.generate(1)
        pooled = self.cli("sendtoaddress", self.good, 1)
        spent = {txid: self.cli("gettransaction", txid, False, True)["decoded"]["vin"][0] for txid in (mined, pooled)}

        def calls(vin):
            coin = {"txid": vin["txid"], "vout": vin["vout"]}
            raw = node.rpc("createrawtransaction", [coin], [{self.good: 1}])
            return [
                ("send", {"outputs": {self.good: 1}, "options": {"inputs": [coin], "lock_unspents": True, "fee_rate": 100}}),
                ("fundrawtransaction", [raw, {"lockUnspents": True}]),
                ("walletcreatefundedpsvt", [[coin], [{self.good: 1}], 0, {"lockUnspents": True}]),
            ]

        def call(method, params):
            if isinstance(params, dict):
                return wallet_cli(node, "w", method, named=params)
            return wallet_cli(node, "w", method, *params)

        vin = spent[mined]
        message = f"Input not available. UTXO ({vin['txid']}:{vin['vout']}) was already spent."
        out, err, status = node.cli("-rpcwallet=w", "-named", "send", f'outputs={{"{self.good}": 1}}',
                                    f'options={{"inputs": [{{"txid": "{vin["txid"]}", "vout": {vin["vout"]}}}]}}')
        assert (out, err, status) == ("", f"error code: -8\nerror message:\n{message}\n", 8), (out, err, status)
        before = self.wallet_state()
        for method, params in calls(vin):
            expect_error(call(method, params), -8, message)
        assert self.wallet_state() == before

        self.log("an input only a payment in the mempool spends may be spent again: send replaces that payment")
        for method, params in calls(spent[pooled]):
            result = expect_result(call(method, params))
            if method == "send":
                replacement = result["txid"]
        assert self.in_mempool(replacement) and not self.in_mempool(pooled)
        assert self.cli("gettransaction", pooled)["walletconflicts"] == [replacement]

    def fee_help(self):
        self.log("the fee of gettransaction, listtransactions and listsinceblock is documented in COIN")
        for method in ("gettransaction", "listtransactions", "listsinceblock"):
            text = expect_result(wallet_cli(self.node, None, "help", method))
            assert FEE_HELP in text, (method, text)


if __name__ == "__main__":
    WalletUnconfirmableAndRevivedTest().main()
