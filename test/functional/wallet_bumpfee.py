#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Stuck transactions on real nodes over HTTP, every reply checked against its description
(-rpcdoccheck): bumpfee replaces a payment from one node to another (bech32 inputs, then ML-DSA-87
inputs), the replaced and replacing records marked, only the replacement relayed and mined, the
replaced one then refused by abandontransaction as conflicting with a block; the refusals in their
order; psvtbumpfee on a watch-only copy of a wallet changes nothing, and its PSVT, signed by the
wallet the copy watches, replaces the payment; and abandontransaction on a parent, child and
grandchild out of the mempool after a restart, its refusals, and a SIGKILL right after it replies."""

from decimal import Decimal

from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import connect_args, listen_args, wait_connected, wait_same_pool, wait_same_tip
from test_framework.test_node import RPCError, assert_rpc_error, wait_until

LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
BASE_ARGS = ["-rpcdoccheck", "-keypool=1"]


def bump_amount(value):
    return Decimal(str(value)).quantize(Decimal("0.00000001"))


class WalletBumpFeeTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node, other = self.nodes
        self.node = node
        self.args = BASE_ARGS + listen_args(node)
        node.start_and_wait(self.args)
        other.start_and_wait(BASE_ARGS + connect_args(node))
        wait_connected(node, 1)
        for name, options in (("miner", {}), ("bech", {}), ("locked", {"passphrase": "secret"}),
                              ("watch", {"disable_private_keys": True}), ("family", {}), ("chain", {}),
                              ("signer", {})):
            node.rpc_as("createwallet", {"wallet_name": name, **options})
        other.rpc_as("createwallet", {"wallet_name": "payee"})
        node.generate(10, address=self.w("miner", "getnewaddress"))
        node.generate(101)
        for _ in range(3):
            self.w("miner", "sendtoaddress", self.w("bech", "getnewaddress", "", "bech32"), 20)
        self.w("miner", "sendtoaddress", self.w("family", "getnewaddress", "", "bech32"), 10)
        for _ in range(2):
            self.w("miner", "sendtoaddress", self.w("signer", "getnewaddress", "", "bech32"), 5)
        node.generate(1)
        wait_same_tip(self.nodes)

        bech_kinds = self.bump_between_nodes("bech")
        mldsa_kinds = self.bump_between_nodes("miner")
        assert bech_kinds != mldsa_kinds, (bech_kinds, mldsa_kinds)
        self.refusals()
        self.psvt_bump_on_watch_only()
        self.abandon()
        node.stop()

    def w(self, wallet, method, *params, node=None, **named):
        return (node or self.node).rpc_as(method, named if named else list(params), path=f"/wallet/{wallet}")

    def error(self, wallet, method, *params, **named):
        try:
            self.w(wallet, method, *params, **named)
        except RPCError as e:
            return e.code, e.message
        raise AssertionError(f"{method} {params} {named} succeeded")

    def decoded(self, wallet, txid):
        return self.node.rpc("decoderawtransaction", self.w(wallet, "gettransaction", txid)["hex"])

    def bump_between_nodes(self, wallet):
        node, other = self.nodes
        self.log(f"bumpfee on a payment from wallet {wallet} to the other node")
        to = self.w("payee", "getnewaddress", node=other)
        txid = self.w(wallet, "sendtoaddress", to, 1)
        wait_until(lambda: txid in other.rpc("getrawmempool"), what="the payment relayed")
        spent = [(vin["txid"], vin["vout"]) for vin in self.decoded(wallet, txid)["vin"]]
        # Check the kind of the coins the payment spent: all of one address type.
        kinds = {self.decoded(wallet, prev)["vout"][n]["scriptPubKey"]["type"] for prev, n in spent}
        assert len(kinds) == 1, kinds

        bump = self.w(wallet, "bumpfee", txid)
        assert list(bump) == ["txid", "origfee", "fee", "errors"], bump
        assert bump_amount(bump["origfee"]) < bump_amount(bump["fee"]), bump
        assert bump["errors"] == [], bump
        new = bump["txid"]
        assert self.w(wallet, "gettransaction", txid)["replaced_by_txid"] == new
        assert self.w(wallet, "gettransaction", new)["replaces_txid"] == txid
        new_inputs = {(vin["txid"], vin["vout"]) for vin in self.decoded(wallet, new)["vin"]}
        assert set(spent) <= new_inputs, (spent, new_inputs)
        wait_until(lambda: other.rpc("getrawmempool") == [new], what="only the replacement in the other pool")
        node.generate(1)
        wait_same_tip(self.nodes)
        assert self.w("payee", "gettransaction", new, node=other)["confirmations"] == 1
        # The replaced payment now conflicts with a block: not eligible for abandonment.
        assert self.w(wallet, "gettransaction", txid)["confirmations"] < 0
        assert self.error(wallet, "abandontransaction", txid) == (-5, "Transaction not eligible for abandonment")
        return kinds

    def refusals(self):
        self.log("refusals in their order")
        node = self.node
        to = self.w("miner", "getnewaddress", "", "bech32")
        rbf = self.w("miner", "sendtoaddress", to, 1)
        final = self.w("miner", "sendtoaddress", to, 1, None, None, False, False)
        short = rbf[1:]
        cases = [
            ("watch", [rbf], (-4, "bumpfee is not available with wallets that have private keys disabled. Use psvtbumpfee instead.")),
            ("miner", [short], (-8, f"txid must be of length 64 (not 63, for '{short}')")),
            ("miner", [rbf, {"confTarget": 6, "conf_target": 6}],
             (-8, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is deprecated).")),
            ("miner", [rbf, {"outputs": []}], (-8, "Invalid parameter, output argument cannot be an empty array")),
            ("miner", [rbf, {"outputs": [{to: 0.5}], "original_change_index": 0}],
             (-8, "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new "
                  "set of outputs, or designate a change output to be recycled.")),
            ("miner", [rbf, {"original_change_index": -1}], (-1, "JSON integer out of range")),
            ("miner", [final], (-4, "Transaction is not VEP 125 replaceable")),
            ("miner", ["ab" * 32], (-5, "Invalid or non-wallet transaction id")),
            ("locked", ["ab" * 32], (-13, LOCKED)),
        ]
        for wallet, params, expected in cases:
            assert self.error(wallet, "bumpfee", *params) == expected, (wallet, params, expected)
        assert self.error("locked", "psvtbumpfee", "ab" * 32) == (-13, LOCKED)
        assert_rpc_error(-8, "Insufficient total fee ", self.w, "miner", "bumpfee", rbf, {"fee_rate": 1}, prefix=True)
        # With the check switched off, the bumper decides about the non-signalling payment.
        code, _ = self.error("miner", "bumpfee", final, {"require_replacable": False, "outputs": [{to: 0.5}],
                                                          "original_change_index": 0})
        assert code == -8
        # A named confTarget is not a declared name.
        assert self.error("miner", "bumpfee", txid=rbf, confTarget=6) == (-8, "Unknown named parameter confTarget")

        self.log("a child in the wallet blocks the bump; the deprecated confTarget works; twice is refused")
        parent = self.w("family", "sendtoaddress", self.w("family", "getnewaddress"), 9)
        child = self.w("family", "sendtoaddress", self.w("family", "getnewaddress"), 8)
        assert any(vin["txid"] == parent for vin in self.decoded("family", child)["vin"])
        assert self.error("family", "bumpfee", parent) == (-8, "Transaction has descendants in the wallet")
        bumped = self.w("miner", "bumpfee", rbf, {"confTarget": 6})["txid"]
        assert self.error("miner", "bumpfee", rbf) == \
            (-4, f"Cannot bump transaction {rbf} which was already bumped by transaction {bumped}")
        # Not signalling: the sequences of a replacement asked not to be replaceable.
        plain = self.w("miner", "sendtoaddress", to, 1)
        unmarked = self.w("miner", "bumpfee", plain, {"replaceable": False, "outputs": {}})["txid"]
        assert {vin["sequence"] for vin in self.decoded("miner", unmarked)["vin"]} == {0xfffffffe}
        node.generate(1)
        wait_same_tip(self.nodes)
        # Mined: its first input is found spent before the depth is looked at.
        first = self.decoded("miner", unmarked)["vin"][0]
        assert self.error("miner", "bumpfee", unmarked, {"require_replacable": False}) == \
            (-1, f"{first['txid']}:{first['vout']} is already spent")

    def psvt_bump_on_watch_only(self):
        self.log("psvtbumpfee on a watch-only copy of a wallet changes nothing")
        # The copy watches the signer's bech32 coins, which are all it has before the payment.
        descriptors = [d for d in self.w("signer", "listdescriptors")["descriptors"] if d["desc"].startswith("wpkh(")]
        self.node.rpc_as("createwallet", {"wallet_name": "copy", "disable_private_keys": True})
        to = self.w("payee", "getnewaddress", node=self.nodes[1])
        txid = self.w("signer", "sendtoaddress", to, 2)
        requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False),
                     **({"range": d["range"], "next_index": d["next"]} if "range" in d else {})} for d in descriptors]
        imported = self.w("copy", "importdescriptors", requests)
        assert all(r["success"] for r in imported), (requests, imported)
        count = self.w("copy", "getwalletinfo")["txcount"]
        # The signer's change is of a type the copy cannot make: it is named, so it is recycled.
        change = [n for n, out in enumerate(self.decoded("signer", txid)["vout"]) if out["scriptPubKey"].get("address") != to]
        assert len(change) == 1, change
        for _ in range(2):
            reply = self.w("copy", "psvtbumpfee", txid, {"original_change_index": change[0]})
            assert list(reply) == ["psvt", "origfee", "fee", "errors"], reply
            assert bump_amount(reply["origfee"]) < bump_amount(reply["fee"]), reply
            decoded = self.node.rpc("decodepsvt", reply["psvt"])
            assert {(vin["txid"], vin["vout"]) for vin in decoded["tx"]["vin"]} >= \
                {(vin["txid"], vin["vout"]) for vin in self.decoded("signer", txid)["vin"]}
            assert self.w("copy", "getwalletinfo")["txcount"] == count
            assert "replaced_by_txid" not in self.w("copy", "gettransaction", txid)
            assert txid in self.node.rpc("getrawmempool")
        self.log("the signer signs the bumped PSVT; sent, it replaces the original on both nodes")
        processed = self.w("signer", "walletprocesspsvt", reply["psvt"])
        assert list(processed) == ["psvt", "complete", "hex"] and processed["complete"] is True, processed
        replacement = self.node.rpc("sendrawtransaction", processed["hex"])
        assert replacement == decoded["tx"]["txid"], (replacement, decoded["tx"]["txid"])
        wait_same_pool(self.nodes, [replacement])
        self.node.generate(1)
        wait_same_tip(self.nodes)
        assert self.w("signer", "gettransaction", replacement)["confirmations"] == 1
        assert self.w("payee", "gettransaction", replacement, node=self.nodes[1])["confirmations"] == 1

    def abandon(self):
        node = self.node
        self.log("abandontransaction: a parent, child and grandchild out of the mempool after a restart")
        self.w("miner", "sendtoaddress", self.w("chain", "getnewaddress"), 3)
        mined_tx = self.w("miner", "sendtoaddress", self.w("miner", "getnewaddress"), 1)
        node.generate(1)
        wait_same_tip(self.nodes)
        # Each one sends the whole balance to the wallet itself, so it can only spend the one before.
        family = []
        for _ in range(3):
            balance = self.w("chain", "getbalance")
            family.append(self.w("chain", "sendtoaddress", self.w("chain", "getnewaddress"), balance, None, None, True))
        for earlier, later in zip(family, family[1:]):
            assert [vin["txid"] for vin in self.decoded("chain", later)["vin"]] == [earlier], (earlier, later)

        # The other node would hand the unconfirmed ones back: it goes first.
        self.nodes[1].stop()
        restart = self.args + ["-persistmempool=0", "-walletbroadcast=0", "-wallet=miner", "-wallet=chain"]
        node.stop()
        node.start_and_wait(restart)
        assert node.rpc("getrawmempool") == []
        before = bump_amount(self.w("chain", "getbalance"))
        pool_tx = self.w("miner", "sendtoaddress", self.w("miner", "getnewaddress"), 1)
        node.rpc("sendrawtransaction", self.w("miner", "gettransaction", pool_tx)["hex"])
        not_eligible = (-5, "Transaction not eligible for abandonment")
        for wallet, txid, expected in (("miner", pool_tx, not_eligible), ("miner", mined_tx, not_eligible),
                                       ("miner", "cd" * 32, (-5, "Invalid or non-wallet transaction id")),
                                       ("miner", "a" * 63 + "g", (-8, f"txid must be hexadecimal string (not '{'a' * 63}g')"))):
            assert self.error(wallet, "abandontransaction", txid) == expected, (txid, expected)

        assert self.w("chain", "abandontransaction", family[0]) is None
        # Killed right after the reply: the marks were written before it.
        node.kill()
        node.start_and_wait(restart)
        after = bump_amount(self.w("chain", "getbalance"))
        assert (before, after) == (0, 3), (before, after)
        entries = [e for e in self.w("chain", "listtransactions", "*", 100) if e["txid"] in family and e["category"] == "send"]
        assert entries and all(e["abandoned"] for e in entries), entries
        assert {e["txid"] for e in entries} == set(family), entries
        # Again: null, nothing changes.
        assert self.w("chain", "abandontransaction", family[0]) is None
        assert bump_amount(self.w("chain", "getbalance")) == after
        node.stop()
        node.start_and_wait(self.args)


if __name__ == "__main__":
    WalletBumpFeeTest().main()
