#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""PSVTs and raw transactions with the wallet's keys on real nodes over HTTP, every reply checked
against its description (-rpcdoccheck): a watch-only wallet W on one node holds the public
descriptors of a signing wallet S on the other; W funds a PSVT (with and without derivation paths,
from bech32 and from ML-DSA-87 coins), S signs it with walletprocesspsvt, the hex is sent and
confirmed. Then the lock-time, sequence, fee and change rules of walletcreatefundedpsvt, a PSVT S
cannot sign, a locked wallet, and signrawtransactionwithwallet with its refusals."""

import base64
from decimal import Decimal

from test_framework.framework import TarnwickTestFramework
from test_framework.multinode import connect_args, listen_args, wait_connected, wait_same_pool, wait_same_tip
from test_framework.test_node import RPCError, assert_rpc_error

LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
BASE_ARGS = ["-rpcdoccheck", "-keypool=3"]
# W's node has a wallet minimum far above the 1 token/vB the PSVTs are funded at.
MINTXFEE = Decimal("0.0001")
TOKENS = Decimal("0.00000001")


def coins(value):
    return Decimal(str(value)).quantize(TOKENS)


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xffff:
        return b"\xfd" + n.to_bytes(2, "little")
    return b"\xfe" + n.to_bytes(4, "little")


def tokens(value):
    return int(coins(value) / TOKENS)


class WalletPsvtTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        s_node, w_node = self.nodes
        s_node.start_and_wait(BASE_ARGS + listen_args(s_node))
        w_node.start_and_wait(BASE_ARGS + [f"-mintxfee={MINTXFEE}"] + connect_args(s_node))
        wait_connected(s_node, 1)
        for name, options in (("miner", {}), ("S", {}), ("locked", {"passphrase": "secret"})):
            s_node.rpc_as("createwallet", {"wallet_name": name, **options})
        w_node.rpc_as("createwallet", {"wallet_name": "W", "disable_private_keys": True})
        w_node.rpc_as("createwallet", {"wallet_name": "payee"})
        s_node.generate(10, address=self.s("miner", "getnewaddress"))
        s_node.generate(101)
        self.kinds = {}
        for kind in ("bech32", "mldsa87"):
            self.kinds[kind] = [self.s("S", "getnewaddress", "", kind) for _ in range(3)]
            for address in self.kinds[kind]:
                self.s("miner", "sendtoaddress", address, 5)
        funding = self.s("miner", "sendtoaddress", self.s("locked", "getnewaddress", "", "bech32"), 5)
        # The miner's coins are ML-DSA-87 ones: an input of its payment weighs what any such input does,
        # the outpoint, sequence and empty script (41 bytes, four weight units each) and the witness.
        vin = s_node.rpc("decoderawtransaction", self.s("miner", "gettransaction", funding)["hex"])["vin"]
        witness = bytes.fromhex("".join(compact_size(len(item) // 2).hex() + item for item in vin[0]["txinwitness"]))
        self.mldsa87_input_weight = 41 * 4 + len(compact_size(len(vin[0]["txinwitness"]))) + len(witness)
        s_node.generate(1)
        wait_same_tip(self.nodes)

        self.import_public_descriptors()
        for kind in ("bech32", "mldsa87"):
            self.fund_sign_send(kind)
        self.creation_rules()
        self.processing_edges()
        self.sign_raw()
        for node in self.nodes:
            node.stop()

    def s(self, wallet, method, *params, **named):
        return self.nodes[0].rpc_as(method, named if named else list(params), path=f"/wallet/{wallet}")

    def w(self, method, *params, wallet="W", **named):
        return self.nodes[1].rpc_as(method, named if named else list(params), path=f"/wallet/{wallet}")

    def w_coin(self, kind):
        """A coin of S's of this address kind that W watches and no PSVT of this test spent yet."""
        for entry in self.w("listunspent"):
            if entry["address"] in self.kinds[kind] and (entry["txid"], entry["vout"]) not in self.used:
                self.used.add((entry["txid"], entry["vout"]))
                return entry
        raise AssertionError(f"no {kind} coin left")

    def import_public_descriptors(self):
        self.log("W imports the public descriptors of S")
        self.used = set()
        requests = []
        # No private extended key of S in its public listing (a text test for "prv" would also meet a
        # public key whose encoding happens to hold those letters).
        secrets = [key["xprv"] for key in self.s("S", "gethdkeys", private=True)]
        assert secrets
        for d in self.s("S", "listdescriptors")["descriptors"]:
            assert not any(secret in d["desc"] for secret in secrets), d
            # ML-DSA keys derive only with the private key: W watches S's ML-DSA-87 addresses one by one
            # and gives the weight of their inputs itself.
            if not d["desc"].startswith("wpkh("):
                continue
            request = {"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d.get("internal", False)}
            if "range" in d:
                request.update(range=d["range"], next_index=d["next"])
            requests.append(request)
        requests += [{"desc": self.nodes[0].rpc("getdescriptorinfo", f"addr({address})")["descriptor"], "timestamp": 0}
                     for address in self.kinds["mldsa87"]]
        imported = self.w("importdescriptors", requests)
        assert all(r["success"] for r in imported), (requests, imported)
        watched = {entry["address"] for entry in self.w("listunspent")}
        assert set(self.kinds["bech32"] + self.kinds["mldsa87"]) <= watched, watched
        assert self.w("getwalletinfo")["private_keys_enabled"] is False

    def input_of(self, coin, kind):
        """The coin as an "inputs" element; an ML-DSA-87 coin, which W cannot solve, with its weight."""
        element = {"txid": coin["txid"], "vout": coin["vout"]}
        if kind == "mldsa87":
            element["weight"] = self.mldsa87_input_weight
        return element

    def fund_sign_send(self, kind):
        s_node, w_node = self.nodes
        for derivs in (True, False):
            self.log(f"W funds a PSVT from a {kind} coin (derivation paths {derivs}), S signs it, it confirms")
            coin = self.w_coin(kind)
            to = self.w("getnewaddress", wallet="payee")
            created = self.w("walletcreatefundedpsvt", [self.input_of(coin, kind)], [{to: 1}], None, {"fee_rate": 1}, derivs)
            assert list(created) == ["psvt", "fee", "changepos"], created
            base64.b64decode(created["psvt"], validate=True)
            decoded = w_node.rpc("decodepsvt", created["psvt"])
            assert [(i["txid"], i["vout"]) for i in decoded["tx"]["vin"]] == [(coin["txid"], coin["vout"])], decoded
            assert coins(decoded["fee"]) == coins(created["fee"]), (decoded["fee"], created["fee"])
            assert all("final_scriptwitness" not in i and "partial_signatures" not in i for i in decoded["inputs"])
            change = created["changepos"]
            assert change in (0, 1), created
            assert decoded["tx"]["vout"][1 - change]["scriptPubKey"]["address"] == to
            # Paths where W knows the key: S's bech32 inputs, and the change, which W derives from S's
            # bech32 change descriptor.
            with_paths = [decoded["outputs"][change]] + (decoded["inputs"] if kind == "bech32" else [])
            assert all(("vep32_derivs" in record) == derivs for record in with_paths), with_paths

            processed = self.s("S", "walletprocesspsvt", created["psvt"])
            assert list(processed) == ["psvt", "complete", "hex"], processed
            assert processed["complete"] is True
            final = s_node.rpc("decoderawtransaction", processed["hex"])
            assert final["txid"] == decoded["tx"]["txid"]
            # The rate asked for stands although W's node has a minimum ten times higher.
            fee = tokens(created["fee"])
            assert final["vsize"] <= fee <= final["vsize"] + 5, (fee, final["vsize"])
            assert coins(created["fee"]) * 1000 < MINTXFEE * final["vsize"]

            txid = w_node.rpc("sendrawtransaction", processed["hex"])
            assert txid == final["txid"]
            wait_same_pool(self.nodes, [txid])
            s_node.generate(1)
            wait_same_tip(self.nodes)
            assert self.w("gettransaction", txid)["confirmations"] == 1
            assert self.w("gettransaction", txid, wallet="payee")["confirmations"] == 1
            assert self.s("S", "gettransaction", txid)["confirmations"] == 1

    def creation_rules(self):
        self.log("walletcreatefundedpsvt: lock time, sequences, no change, and that it stores nothing")
        w_node = self.nodes[1]
        height = w_node.rpc("getblockcount")
        to = self.w("getnewaddress", wallet="payee")
        count = self.w("getwalletinfo")["txcount"]
        pool = w_node.rpc("getrawmempool")

        automatic = self.w("walletcreatefundedpsvt", [], [{to: 1}])
        tx = w_node.rpc("decodepsvt", automatic["psvt"])["tx"]
        assert height - 99 <= tx["locktime"] <= height, (height, tx["locktime"])
        assert {i["sequence"] for i in tx["vin"]} == {0xfffffffd}

        coin = self.w_coin("bech32")
        outpoint = {"txid": coin["txid"], "vout": coin["vout"]}
        for locktime, sequence in ((0, 0xffffffff), (None, 0xffffffff), (7, 0xfffffffe)):
            reply = self.w("walletcreatefundedpsvt", [outpoint], [{to: 1}], locktime, {"replaceable": False})
            tx = w_node.rpc("decodepsvt", reply["psvt"])["tx"]
            assert [i["sequence"] for i in tx["vin"]] == [sequence], (locktime, tx["vin"])
            assert tx["locktime"] == (locktime or 0), (locktime, tx["locktime"])

        whole = self.w("walletcreatefundedpsvt", [outpoint], [{to: coin["amount"]}], 0,
                       {"subtractFeeFromOutputs": [0], "fee_rate": 1})
        assert whole["changepos"] == -1, whole
        tx = w_node.rpc("decodepsvt", whole["psvt"])["tx"]
        assert len(tx["vout"]) == 1 and coins(tx["vout"][0]["value"]) == coins(coin["amount"]) - coins(whole["fee"])

        assert_rpc_error(-8, "Input weights should be specified in inputs rather than in options.",
                         self.w, "walletcreatefundedpsvt", [outpoint], [{to: 1}], 0, {"input_weights": []})
        assert_rpc_error(-3, "Unexpected key nonsense", self.w, "walletcreatefundedpsvt", [], [{to: 1}], 0, {"nonsense": 1})
        # Named options join the options object.
        named = self.w("walletcreatefundedpsvt", outputs=[{to: 1}], fee_rate=1, locktime=0)
        assert w_node.rpc("decodepsvt", named["psvt"])["tx"]["locktime"] == 0
        assert self.w("getwalletinfo")["txcount"] == count
        assert w_node.rpc("getrawmempool") == pool

    def processing_edges(self):
        self.log("walletprocesspsvt: a PSVT S cannot sign, a locked wallet, the unified type")
        s_node = self.nodes[0]
        to = self.w("getnewaddress", wallet="payee")
        foreign = self.s("miner", "walletcreatefundedpsvt", [], [{to: 1}])["psvt"]
        updated = self.s("S", "walletprocesspsvt", foreign)
        assert list(updated) == ["psvt", "complete"] and updated["complete"] is False, updated

        # Locked, the wallet derives bech32 change from its public keys; ML-DSA change would need the seed.
        own = self.s("locked", "walletcreatefundedpsvt", [], [{to: 1}], None, {"change_type": "bech32"})["psvt"]
        unsigned = self.s("locked", "walletprocesspsvt", own, False)
        assert unsigned["complete"] is False and "hex" not in unsigned, unsigned
        assert self.s("locked", "walletprocesspsvt", own, {"sign": False})["complete"] is False
        for params in ([own], [own, True], [own, {"sign": True}]):
            assert_rpc_error(-13, LOCKED, self.s, "locked", "walletprocesspsvt", *params)
        s_node.rpc_as("walletpassphrase", ["secret", 60], path="/wallet/locked")
        signed = self.s("locked", "walletprocesspsvt", own)
        assert signed["complete"] is True and "hex" in signed, signed
        s_node.rpc_as("walletlock", [], path="/wallet/locked")

        psvt = self.w("walletcreatefundedpsvt", [self.input_of(self.w_coin("mldsa87"), "mldsa87")], [{to: 1}])["psvt"]
        unified = self.s("S", "walletprocesspsvt", psvt, {"sighashtype": "ALL|ANYONECANPAY|UNIFIED"})
        assert list(unified)[:2] == ["psvt", "complete"], unified
        assert_rpc_error(-8, "'all' is not a valid sighash parameter.", self.s, "S", "walletprocesspsvt", psvt, {"sighashtype": "all"})
        assert_rpc_error(-22, "TX decode failed invalid base64", self.s, "S", "walletprocesspsvt", "not base64!")

    def sign_raw(self):
        self.log("signrawtransactionwithwallet: S signs a raw spend of its coin, refusals, nothing stored")
        s_node = self.nodes[0]
        coin = next(c for c in self.s("S", "listunspent") if c["address"] in self.kinds["bech32"])
        to = self.w("getnewaddress", wallet="payee")
        fee = Decimal("0.0001")
        raw = s_node.rpc("createrawtransaction", [{"txid": coin["txid"], "vout": coin["vout"]}],
                         [{to: str(coins(coin["amount"]) - fee)}])
        count = self.s("S", "getwalletinfo")["txcount"]

        signed = self.s("S", "signrawtransactionwithwallet", raw)
        assert list(signed) == ["hex", "complete", "fee", "feerate"], signed
        assert signed["complete"] is True and coins(signed["fee"]) == fee
        vsize = s_node.rpc("decoderawtransaction", signed["hex"])["vsize"]
        assert tokens(signed["feerate"]) == tokens(fee) * 1000 // vsize, (signed["feerate"], vsize)
        assert s_node.rpc("testmempoolaccept", [signed["hex"]])[0]["allowed"] is True

        unknown = {"txid": "ab" * 32, "vout": 3}
        partial = self.s("S", "signrawtransactionwithwallet",
                         s_node.rpc("createrawtransaction", [unknown], [{to: 1}]))
        assert list(partial) == ["hex", "complete", "errors"] and partial["complete"] is False, partial
        assert len(partial["errors"]) == 1, partial
        entry = partial["errors"][0]
        assert list(entry) == ["txid", "vout", "witness", "scriptSig", "sequence", "error"], entry
        assert (entry["txid"], entry["vout"], entry["error"]) == ("ab" * 32, 3, "Input not found or already spent"), entry

        other = "0014" + "11" * 20
        mismatch = ("Previous output scriptPubKey mismatch:\n" + s_node.rpc("decodescript", coin["scriptPubKey"])["asm"] +
                    "\nvs:\n" + s_node.rpc("decodescript", other)["asm"])
        prev = {"txid": coin["txid"], "vout": coin["vout"]}
        assert_rpc_error(-22, mismatch, self.s, "S", "signrawtransactionwithwallet", raw, [{**prev, "scriptPubKey": other, "amount": 1}])
        assert_rpc_error(-3, "Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=", self.s, "S",
                         "signrawtransactionwithwallet", raw, [{**prev, "scriptPubKey": coin["scriptPubKey"]}], prefix=True)
        decode_failed = "TX decode failed. Make sure the tx has at least one input."
        assert_rpc_error(-22, decode_failed, self.s, "S", "signrawtransactionwithwallet", raw + "00")
        assert_rpc_error(-22, decode_failed, self.s, "locked", "signrawtransactionwithwallet", raw + "00")
        assert_rpc_error(-13, LOCKED, self.s, "locked", "signrawtransactionwithwallet", raw)
        try:
            self.s("S", "signrawtransactionwithwallet", raw, None, "all")
            raise AssertionError("a lower-case sighash name was taken")
        except RPCError as e:
            assert (e.code, e.message) == (-8, "'all' is not a valid sighash parameter."), e
        assert self.s("S", "getwalletinfo")["txcount"] == count
        txid = s_node.rpc("decoderawtransaction", signed["hex"])["txid"]
        assert txid not in s_node.rpc("getrawmempool")


if __name__ == "__main__":
    WalletPsvtTest().main()
