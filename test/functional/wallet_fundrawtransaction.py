#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Funding raw transactions from a wallet with fundrawtransaction on a real node over HTTP, every
reply checked against its description (-rpcdoccheck): outputs kept, wallet inputs and at most one
change output added, memory-only input locks, an exact match without change, the two spellings of
the subtract-fee option, the witness switch of the decoder, and inputs the wallet does not own sized
from solving data or from a given weight."""

from decimal import Decimal

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError

FUND_FOREIGN = signer.Key.from_seed("wallet_fundrawtransaction foreign")


def fund_amount(value):
    return Decimal(str(value)).quantize(Decimal("0.00000001"))


class WalletFundRawTransactionTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", "-keypool=1", "-persistmempool=0"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        node.rpc_as("createwallet", {"wallet_name": "funder"})
        node.rpc_as("createwallet", {"wallet_name": "single"})
        self.coinbases = [node.rpc("getblock", block)["tx"][0]
                          for block in node.generate(5, address=self.w("funder", "getnewaddress"))]
        self.single_coinbase = node.rpc("getblock", node.generate(1, address=self.w("single", "getnewaddress"))[0])["tx"][0]
        node.generate(signer.COINBASE_MATURITY)
        self.outputs_kept_and_change_added()
        self.subtract_fee_spellings_and_exact_match()
        self.witness_switch()
        self.locks_last_until_restart()
        self.foreign_inputs()
        self.watch_only()
        node.stop()

    def w(self, wallet, method, *params, **named):
        return self.node.rpc_as(method, named if named else list(params), path=f"/wallet/{wallet}")

    def error(self, wallet, method, *params, **named):
        try:
            self.w(wallet, method, *params, **named)
        except RPCError as e:
            return e.code, e.message
        raise AssertionError(f"{method} succeeded")

    def decode(self, hexstring):
        return self.node.rpc("decoderawtransaction", hexstring)

    def outputs_kept_and_change_added(self):
        self.log("createrawtransaction, then fundrawtransaction: the outputs stay, wallet inputs and one change come")
        to = FUND_FOREIGN.address
        other = signer.Key.from_seed("wallet_fundrawtransaction other").address
        raw = self.node.rpc("createrawtransaction", [], [{to: 7}, {other: 1}])
        funded = self.w("funder", "fundrawtransaction", raw)
        assert list(funded) == ["hex", "fee", "changepos"], funded
        tx = self.decode(funded["hex"])
        values = [(out["scriptPubKey"].get("address"), fund_amount(out["value"])) for out in tx["vout"]]
        assert (to, fund_amount(7)) in values and (other, fund_amount(1)) in values, values
        assert len(tx["vout"]) == 3 and 0 <= funded["changepos"] < 3, (tx["vout"], funded)
        inputs = {(vin["txid"], vin["vout"]) for vin in tx["vin"]}
        assert inputs <= {(txid, 0) for txid in self.coinbases}, inputs
        # Unsigned, so in the legacy form: no input carries a witness.
        assert all("txinwitness" not in vin for vin in tx["vin"]), tx["vin"]
        assert funded["hex"][8:12] != "0001", funded["hex"][:16]
        spent = sum(fund_amount(50) for _ in tx["vin"])
        assert spent - sum(value for _, value in values) == fund_amount(funded["fee"]), (spent, values, funded)
        # A data output can never be mined on this chain: nothing is funded.
        with_data = self.node.rpc("createrawtransaction", [], [{to: 7}, {"data": "beef"}])
        assert self.error("funder", "fundrawtransaction", with_data) == (-8, "Data outputs cannot be created on this chain")
        # An explicit position puts the change there; one past the outputs is refused.
        assert self.w("funder", "fundrawtransaction", raw, {"changePosition": 2})["changepos"] == 2
        assert self.error("funder", "fundrawtransaction", raw, {"change_position": 3}) == (-8, "changePosition out of bounds")
        # The options may come as named parameters.
        named = self.w("funder", "fundrawtransaction", hexstring=raw, changePosition=0, fee_rate=3)
        assert named["changepos"] == 0, named
        vsize = self.decode(named["hex"])["vsize"]
        assert fund_amount(named["fee"]) >= fund_amount(Decimal(3) * vsize / Decimal(10**8)), (named, vsize)

    def subtract_fee_spellings_and_exact_match(self):
        self.log("subtractFeeFromOutputs takes the fee from output 0; subtract_fee_from_outputs changes nothing")
        to = FUND_FOREIGN.address
        raw = self.node.rpc("createrawtransaction", [], [{to: 3}])
        taken = self.w("funder", "fundrawtransaction", raw, {"subtractFeeFromOutputs": [0]})
        out = self.decode(taken["hex"])["vout"][0 if taken["changepos"] != 0 else 1]
        assert fund_amount(out["value"]) == fund_amount(3) - fund_amount(taken["fee"]), (out, taken)
        kept = self.w("funder", "fundrawtransaction", raw, {"subtract_fee_from_outputs": [0]})
        out = self.decode(kept["hex"])["vout"][0 if kept["changepos"] != 0 else 1]
        assert fund_amount(out["value"]) == fund_amount(3), out

        self.log("changepos is -1 when the inputs pay the outputs and the fee exactly")
        coinbase = self.coinbases[0]
        raw = self.node.rpc("createrawtransaction", [{"txid": coinbase, "vout": 0}], [{to: 50}])
        exact = self.w("funder", "fundrawtransaction", raw, {"add_inputs": False, "subtractFeeFromOutputs": [0]})
        assert exact["changepos"] == -1, exact
        tx = self.decode(exact["hex"])
        assert len(tx["vin"]) == 1 and len(tx["vout"]) == 1, tx
        assert fund_amount(tx["vout"][0]["value"]) == fund_amount(50) - fund_amount(exact["fee"])

    def witness_switch(self):
        self.log('"iswitness" restricts decoding to one reading')
        # No inputs: only the legacy reading takes every byte.
        raw = self.node.rpc("createrawtransaction", [], [{FUND_FOREIGN.address: 1}])
        assert self.error("funder", "fundrawtransaction", raw, None, True) == (-22, "TX decode failed")
        assert self.w("funder", "fundrawtransaction", raw, None, False)["changepos"] >= 0
        # A signed payment with witness data: only the witness reading takes every byte.
        txid = self.w("funder", "sendtoaddress", FUND_FOREIGN.address, 1)
        signed = self.node.rpc("getrawtransaction", txid)
        assert self.error("funder", "fundrawtransaction", signed, None, False) == (-22, "TX decode failed")
        assert self.error("funder", "fundrawtransaction", "zz") == (-22, "TX decode failed")
        self.node.generate(1)

    def locks_last_until_restart(self):
        self.log("lockUnspents locks the chosen inputs in memory only, after a successful build")
        raw = self.node.rpc("createrawtransaction", [], [{FUND_FOREIGN.address: 10}])
        expensive = self.node.rpc("createrawtransaction", [], [{FUND_FOREIGN.address: 1000}])
        # A failed build locks nothing.
        assert self.error("single", "fundrawtransaction", expensive, {"lock_unspents": True})[0] == -4
        funded = self.w("single", "fundrawtransaction", raw, {"lockUnspents": True})
        assert [vin["txid"] for vin in self.decode(funded["hex"])["vin"]] == [self.single_coinbase]
        assert self.w("single", "listlockunspent") == [{"txid": self.single_coinbase, "vout": 0}]
        # The only coin is locked: nothing is left to fund with.
        assert self.error("single", "fundrawtransaction", raw) == (-4, "Insufficient funds")
        self.node.stop()
        self.node.start_and_wait(["-wallet=funder", "-wallet=single"])
        assert self.w("single", "listlockunspent") == []
        again = self.w("single", "fundrawtransaction", raw)
        assert [vin["txid"] for vin in self.decode(again["hex"])["vin"]] == [self.single_coinbase]

    def foreign_inputs(self):
        self.log("an input the wallet does not own is sized from solving data or from a given weight")
        node = self.node
        txid = self.w("funder", "sendtoaddress", FUND_FOREIGN.address, 2)
        n = [out["n"] for out in node.rpc("getrawtransaction", txid, True)["vout"]
             if out["scriptPubKey"].get("address") == FUND_FOREIGN.address][0]
        node.generate(1)
        raw = node.rpc("createrawtransaction", [{"txid": txid, "vout": n}], [{self.w("funder", "getnewaddress"): 5}])
        # Without solving data the input cannot be sized.
        assert self.error("funder", "fundrawtransaction", raw)[0] == -4
        pubkey = FUND_FOREIGN.pubkey.hex()
        descriptor = node.rpc("getdescriptorinfo", f"wpkh({pubkey})")["descriptor"]
        fees = {}
        for name, options in (("pubkeys", {"solving_data": {"pubkeys": [pubkey]}}),
                              ("descriptors", {"solving_data": {"descriptors": [descriptor]}}),
                              ("weight", {"input_weights": [{"txid": txid, "vout": n, "weight": 4000}]})):
            funded = self.w("funder", "fundrawtransaction", raw, {**options, "fee_rate": 10})
            tx = self.decode(funded["hex"])
            assert (txid, n) in {(vin["txid"], vin["vout"]) for vin in tx["vin"]}, (name, tx["vin"])
            fees[name] = fund_amount(funded["fee"])
            # At 10 token/vB the fee covers the unsigned size plus what the foreign input's signature adds.
            assert fees[name] >= fund_amount(Decimal(10) * tx["vsize"] / Decimal(10**8)), (name, fees, tx["vsize"])
        assert fees["pubkeys"] == fees["descriptors"], fees
        # A given weight of 4000 (1000 vB) is far above a key-hash input's: the fee covers it.
        assert fees["weight"] >= fees["pubkeys"] + fund_amount(Decimal(10) * 900 / Decimal(10**8)), fees
        # The public descriptor without its checksum is refused.
        bare = descriptor.split("#")[0]
        code, message = self.error("funder", "fundrawtransaction", raw, {"solving_data": {"descriptors": [bare]}})
        assert code == -8 and message.startswith(f"Unable to parse descriptor '{bare}': "), message

    def watch_only(self):
        self.log("a wallet without private keys funds from the public descriptors it imported")
        node = self.node
        # Coins at a key-hash address: the public key-hash descriptors expand without private keys.
        self.w("funder", "sendtoaddress", self.w("funder", "getnewaddress", "", "bech32"), 5)
        node.generate(1)
        node.rpc_as("createwallet", {"wallet_name": "watch", "disable_private_keys": True})
        public = self.w("funder", "listdescriptors")["descriptors"]
        requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False),
                     "range": d["range"]} for d in public if d["desc"].startswith("wpkh(")]
        assert len(requests) == 2, public
        results = self.w("watch", "importdescriptors", requests)
        assert all(result["success"] for result in results), results
        raw = node.rpc("createrawtransaction", [], [{FUND_FOREIGN.address: 1}])
        # A descriptor wallet owns its descriptors' scripts whether or not it holds their keys, so its
        # coins are never watch-only and the options' watch-only switch leaves them selectable.
        change = self.w("funder", "getnewaddress", "", "bech32")
        for options in ({"includeWatching": True}, {"includeWatching": False}, {"include_watching": None}, {}):
            funded = self.w("watch", "fundrawtransaction", raw, {**options, "changeAddress": change})
            assert self.decode(funded["hex"])["vin"], (options, funded)


if __name__ == "__main__":
    WalletFundRawTransactionTest().main()
