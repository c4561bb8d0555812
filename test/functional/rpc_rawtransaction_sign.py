#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""signrawtransactionwithkey and combinerawtransaction over HTTP with every reply checked against its
help: coinbases mined to wpkh() of private key texts spent by created transactions, signed with the
given keys only and accepted by the pool; per-input errors, previous outputs given by the caller and
their refusals; two half-signed variants merged into a spend the pool accepts; the refusals."""

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

NOW = REGTEST_GENESIS_TIME + 3600
FEE = 20_000
SIGNED_KEYS = ["hex", "complete", "fee", "feerate"]
ERROR_KEYS = ["txid", "vout", "witness", "scriptSig", "sequence", "error"]


def signraw_coins(value):
    """An amount in the smallest unit as the JSON number of whole coins the commands take."""
    return value / signer.COIN


class RawTransactionSignTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.key1 = signer.Key.from_seed("rpc_rawtransaction_sign 1")
        self.key2 = signer.Key.from_seed("rpc_rawtransaction_sign 2")
        self.key3 = signer.Key.from_seed("rpc_rawtransaction_sign 3")
        # Heights 1 and 2 pay key1, 3 pays key2, 4 an ML-DSA key; then they mature.
        for key, count in ((self.key1, 2), (self.key2, 1)):
            node.rpc("generatetodescriptor", count, self.with_checksum(f"wpkh({key.wif()})"))
        node.rpc("generatetodescriptor", 1, self.with_checksum(f"mldsa({self.key3.wif()})"))
        node.generate(signer.COINBASE_MATURITY)

        self.check_help()
        self.check_sign()
        self.check_prevtxs()
        self.check_refusals()
        self.check_combine()
        node.stop()

    def with_checksum(self, text):
        return f"{text}#{self.node.rpc('getdescriptorinfo', text)['checksum']}"

    def create(self, coins, value_out, script_to=None):
        """An unsigned transaction spending the coinbases at the given heights to key1, less FEE."""
        inputs = [{"txid": signer.coinbase_output(self.node, h)[0], "vout": 0} for h in coins]
        return self.node.rpc("createrawtransaction", inputs, [{script_to or self.key1.address: signraw_coins(value_out)}])

    def check_help(self):
        self.log("help shows the sighash default as a JSON string and the unified suffix")
        text = self.node.rpc("help", "signrawtransactionwithkey")
        assert text.startswith('signrawtransactionwithkey "hexstring" ['), text
        assert '(string, optional, default="DEFAULT for Taproot, ALL otherwise")' in text, text
        assert 'Append "|UNIFIED" for the unified signature hash' in text, text
        text = self.node.rpc("help", "combinerawtransaction")
        assert text.startswith('combinerawtransaction ["hexstring",...]'), text
        assert "\nCombine multiple partially signed transactions into one transaction.\n" in text, text
        assert "partially signed transaction or a \nfully signed transaction." in text, text

    def check_sign(self):
        node = self.node
        self.log("a coinbase of wpkh(key) spent with the key: complete, fee known, accepted by the pool")
        _, _, value = signer.coinbase_output(node, 1)
        raw = self.create([1], value - FEE)
        signed = node.rpc("signrawtransactionwithkey", raw, [self.key1.wif()])
        assert list(signed) == SIGNED_KEYS and signed["complete"], signed
        assert round(signed["fee"] * signer.COIN) == FEE, signed
        vsize = node.rpc("decoderawtransaction", signed["hex"])["vsize"]
        assert round(signed["feerate"] * signer.COIN) == FEE * 1000 // vsize, (signed, vsize)
        # A key given twice is one key; a key of no input changes nothing.
        assert node.rpc("signrawtransactionwithkey", raw, [self.key1.wif(), self.key1.wif(), self.key2.wif()]) == signed
        self.signed_first = signed["hex"]

        self.log("no key: an error entry per unsigned input, with what the input carries")
        unsigned = node.rpc("signrawtransactionwithkey", raw, [])
        assert not unsigned["complete"] and unsigned["hex"] == raw, unsigned
        entry = unsigned["errors"][0]
        assert list(entry) == ERROR_KEYS, entry
        assert entry["txid"] == signer.coinbase_output(node, 1)[0] and entry["vout"] == 0, entry
        assert entry["witness"] == [] and entry["scriptSig"] == "", entry

        self.log("ALL|UNIFIED signs with hash type 0x21; lowercase names are refused")
        unified = node.rpc("signrawtransactionwithkey", raw, [self.key1.wif()], None, "ALL|UNIFIED")
        assert unified["complete"], unified
        witness = node.rpc("decoderawtransaction", unified["hex"])["vin"][0]["txinwitness"]
        assert witness[0].endswith("21") and witness[1] == self.key1.pubkey.hex(), witness
        assert_rpc_error(-8, "'all' is not a valid sighash parameter.", node.rpc, "signrawtransactionwithkey", raw,
                         [self.key1.wif()], None, "all")
        assert node.rpc("testmempoolaccept", [unified["hex"]])[0]["allowed"]
        txid = node.rpc("sendrawtransaction", signed["hex"])
        assert txid == node.rpc("decoderawtransaction", signed["hex"])["txid"]

        self.log("an output of a pool transaction is found in the pool")
        child = node.rpc("createrawtransaction", [{"txid": txid, "vout": 0}],
                         [{self.key2.address: signraw_coins(value - 2 * FEE)}])
        child_signed = node.rpc("signrawtransactionwithkey", child, [self.key1.wif()])
        assert child_signed["complete"] and round(child_signed["fee"] * signer.COIN) == FEE, child_signed
        node.rpc("sendrawtransaction", child_signed["hex"])

        self.log("an unknown coin: an error entry and no fee")
        unknown = node.rpc("createrawtransaction", [{"txid": "ab" * 32, "vout": 1, "sequence": 7}],
                           [{self.key1.address: 1}])
        result = node.rpc("signrawtransactionwithkey", unknown, [self.key1.wif()])
        assert list(result) == ["hex", "complete", "errors"] and not result["complete"], result
        entry = result["errors"][0]
        assert (entry["txid"], entry["vout"], entry["sequence"]) == ("ab" * 32, 1, 7), entry

        self.log("an ML-DSA input cannot be signed with a private key text: an error entry")
        _, _, mldsa_value = signer.coinbase_output(node, 4)
        mldsa = node.rpc("signrawtransactionwithkey", self.create([4], mldsa_value - FEE), [self.key3.wif()])
        assert not mldsa["complete"] and len(mldsa["errors"]) == 1, mldsa
        assert mldsa["errors"][0]["txid"] == signer.coinbase_output(node, 4)[0], mldsa

    def check_prevtxs(self):
        node = self.node
        self.log("prevtxs: an unknown outpoint is taken as given; a known one must repeat its script")
        unknown = node.rpc("createrawtransaction", [{"txid": "cd" * 32, "vout": 0}], [{self.key2.address: 1}])
        prev = {"txid": "cd" * 32, "vout": 0, "scriptPubKey": self.key1.script.hex(), "amount": 2}
        result = node.rpc("signrawtransactionwithkey", unknown, [self.key1.wif()], [prev])
        assert result["complete"] and result["fee"] == 1, result

        txid, _, value = signer.coinbase_output(node, 2)
        raw = self.create([2], value - FEE)
        other = self.key2.script.hex()
        known_asm = node.rpc("decodescript", self.key1.script.hex())["asm"]
        other_asm = node.rpc("decodescript", other)["asm"]
        assert_rpc_error(-22, f"Previous output scriptPubKey mismatch:\n{known_asm}\nvs:\n{other_asm}",
                         node.rpc, "signrawtransactionwithkey", raw, [self.key1.wif()],
                         [{"txid": txid, "vout": 0, "scriptPubKey": other, "amount": 1}])
        # Repeating the known script is accepted (and the given amount is the one signed).
        same = {"txid": txid, "vout": 0, "scriptPubKey": self.key1.script.hex(), "amount": signraw_coins(value)}
        assert node.rpc("signrawtransactionwithkey", raw, [self.key1.wif()], [same])["complete"]

        self.log("prevtxs refusals in their order")
        p2wsh = "0020" + "11" * 32
        cases = [
            (-22, "vout cannot be negative", {"txid": "cd" * 32, "vout": -1, "scriptPubKey": p2wsh}),
            (-8, "Missing redeemScript/witnessScript", {"txid": "cd" * 32, "vout": 0, "scriptPubKey": p2wsh}),
            (-3, "Missing vout", {"txid": "cd" * 32, "scriptPubKey": p2wsh}),
            (-8, "txid must be of length 64 (not 2, for 'ab')", {"txid": "ab", "vout": 0, "scriptPubKey": p2wsh}),
        ]
        for code, message, entry in cases:
            assert_rpc_error(code, message, node.rpc, "signrawtransactionwithkey", unknown, [self.key1.wif()], [entry])
        assert_rpc_error(-22, 'expected object with {"txid\'","vout","scriptPubKey"}', node.rpc,
                         "signrawtransactionwithkey", unknown, [], ["x"])

        self.log("a witness spend of a given output without amount: -3 naming the output")
        no_amount = {"txid": "cd" * 32, "vout": 0, "scriptPubKey": self.key1.script.hex()}
        script_hex = self.key1.script.hex()
        assert_rpc_error(-3, lambda m: m.startswith("Missing amount for CTxOut(nValue=") and
                         f"scriptPubKey={script_hex[:30]}" in m and m.endswith(")"), node.rpc, "signrawtransactionwithkey", unknown, [self.key1.wif()], [no_amount])

    def check_refusals(self):
        node = self.node
        self.log("argument refusals")
        raw = self.create([2], 1)
        wif = self.key1.wif()
        broken = wif[:-1] + ("x" if wif[-1] != "x" else "y")
        for bad in (broken, "notakey", self.key1.pubkey.hex()):
            assert_rpc_error(-5, "Invalid private key", node.rpc, "signrawtransactionwithkey", raw, [wif, bad])
        assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.", node.rpc,
                         "signrawtransactionwithkey", "00", [])
        # Only the witness-capable reading is tried: outputs without inputs read as a marker and flag.
        no_inputs = node.rpc("createrawtransaction", [], [{self.key1.address: 1}])
        assert node.rpc("decoderawtransaction", no_inputs, False)["vin"] == []
        assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.", node.rpc,
                         "signrawtransactionwithkey", no_inputs, [])

    def check_combine(self):
        node = self.node
        self.log("combinerawtransaction: two variants, each signing one input, merge into an accepted spend")
        _, _, value2 = signer.coinbase_output(node, 2)
        _, _, value3 = signer.coinbase_output(node, 3)
        raw = self.create([2, 3], value2 + value3 - FEE)
        first = node.rpc("signrawtransactionwithkey", raw, [self.key1.wif()])
        second = node.rpc("signrawtransactionwithkey", raw, [self.key2.wif()])
        assert not first["complete"] and not second["complete"], (first, second)
        assert [e["txid"] for e in first["errors"]] == [signer.coinbase_output(node, 3)[0]], first
        assert [e["txid"] for e in second["errors"]] == [signer.coinbase_output(node, 2)[0]], second
        combined = node.rpc("combinerawtransaction", [first["hex"], second["hex"]])
        assert node.rpc("combinerawtransaction", [second["hex"], first["hex"]]) == combined
        result = node.rpc("testmempoolaccept", [combined])[0]
        assert result["allowed"], result
        # The merge adds nothing that signing both inputs at once would not.
        assert combined == node.rpc("signrawtransactionwithkey", raw, [self.key1.wif(), self.key2.wif()])["hex"]

        self.log("refusals: no transactions, a bad third element, a spent coin")
        assert_rpc_error(-22, "Missing transactions", node.rpc, "combinerawtransaction", [])
        assert_rpc_error(-22, "TX decode failed for tx 2. Make sure the tx has at least one input.", node.rpc,
                         "combinerawtransaction", [first["hex"], second["hex"], "zz"])
        node.rpc("sendrawtransaction", combined)
        node.generate(1)
        assert_rpc_error(-25, "Input not found or already spent", node.rpc, "combinerawtransaction", [first["hex"]])
        # The spend of height 1 went into the same block: its coin is gone too.
        assert_rpc_error(-25, "Input not found or already spent", node.rpc, "combinerawtransaction", [self.signed_first])

        self.log("the client gives the same answers")
        out, err, status = node.cli("combinerawtransaction", f'["{combined}"]')
        assert status != 0 and "Input not found or already spent" in err, (out, err, status)


if __name__ == "__main__":
    RawTransactionSignTest().main()
