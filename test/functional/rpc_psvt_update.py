#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""utxoupdatepsvt and descriptorprocesspsvt on a real node, every reply checked against its help:
spends of coins mined to descriptors are filled in from the UTXO set and, with -txindex, from the
transaction index; key-hash, ML-DSA and ML-DSA policy coins are signed from descriptors and the
results mined; two parties each sign their own input, over HTTP and through tarnwick-cli."""

import json

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import wait_indexes_synced
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

NOW = REGTEST_GENESIS_TIME + 3600
FEE = 20_000


def coins(value):
    return f"{value / signer.COIN:.8f}"


class PsvtUpdateTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.a = signer.Key.from_seed("rpc_psvt_update a")
        self.b = signer.Key.from_seed("rpc_psvt_update b")
        self.c = signer.Key.from_seed("rpc_psvt_update c")
        # Heights 1-4 pay a, 5-7 pay b, 8 an ML-DSA script of a, 9 a 2-of-3 ML-DSA policy.
        node.rpc("generatetodescriptor", 4, self.wpkh(self.a))
        node.rpc("generatetodescriptor", 3, self.wpkh(self.b))
        node.rpc("generatetodescriptor", 1, f"mldsa({self.a.wif()})")
        node.rpc("generatetodescriptor", 1, self.policy())
        node.generate(signer.COINBASE_MATURITY)

        self.check_update()
        self.check_process()
        self.check_mldsa()
        self.check_two_parties(2, 5, via_cli=False)
        self.check_two_parties(3, 6, via_cli=True)
        self.check_update_with_txindex()

    @staticmethod
    def wpkh(key):
        return f"wpkh({key.wif()})"

    def policy(self):
        return f"mldsapolicy(2,{self.a.wif()},{self.b.wif()},{self.c.wif()})"

    def spend_psvt(self, heights, key=None):
        """An unsigned PSVT spending the coinbases at the heights to key (a by default), less FEE."""
        inputs, total = [], 0
        for height in heights:
            txid, n, value = signer.coinbase_output(self.node, height)
            inputs.append({"txid": txid, "vout": n})
            total += value
        return self.node.rpc("createpsvt", inputs, {(key or self.a).address: coins(total - FEE)})

    def decode(self, psvt):
        return self.node.rpc("decodepsvt", psvt)

    def send_and_mine(self, hex_tx):
        txid = self.node.rpc("sendrawtransaction", hex_tx)
        self.node.generate(1)
        assert self.node.rpc("getrawtransaction", txid, 1, self.node.rpc("getbestblockhash"))["confirmations"] == 1

    def check_update(self):
        node = self.node
        self.log("utxoupdatepsvt fills the spent outputs from the UTXO set; private descriptors add derivations only")
        psvt = self.spend_psvt([1])
        assert "witness_utxo" not in self.decode(psvt)["inputs"][0]
        plain = self.decode(node.rpc("utxoupdatepsvt", psvt))["inputs"][0]
        assert plain["witness_utxo"]["scriptPubKey"]["hex"] == self.a.script.hex(), plain
        assert "non_witness_utxo" not in plain and "vep32_derivs" not in plain, plain
        decoded = self.decode(node.rpc("utxoupdatepsvt", psvt, [self.wpkh(self.a), {"desc": self.wpkh(self.b)}]))
        update = decoded["inputs"][0]
        assert [d["pubkey"] for d in update["vep32_derivs"]] == [self.a.pubkey.hex()], update
        for field in ["partial_signatures", "final_scriptwitness", "final_scriptSig", "sighash"]:
            assert field not in update, (field, update)
        assert decoded["outputs"][0]["vep32_derivs"][0]["pubkey"] == self.a.pubkey.hex(), decoded["outputs"]
        tx = node.rpc("getblock", node.rpc("getblockhash", 1), 2)["tx"][0]["hex"]
        assert_rpc_error(-22, "Duplicate txids in prev_txs " + signer.coinbase_output(node, 1)[0],
                         node.rpc, "utxoupdatepsvt", psvt, None, [tx, tx])
        assert_rpc_error(-22, "TX decode failed invalid base64", node.rpc, "utxoupdatepsvt", "not base64")
        given = self.decode(node.rpc("utxoupdatepsvt", psvt, [], [tx]))["inputs"][0]
        assert "non_witness_utxo" in given, given

    def check_process(self):
        node = self.node
        self.log("descriptorprocesspsvt signs, finalizes and reports; its options in both forms")
        psvt = self.spend_psvt([1])
        done = node.rpc("descriptorprocesspsvt", psvt, [self.wpkh(self.a)])
        assert done["complete"] is True and "hex" in done, done
        assert node.rpc("testmempoolaccept", [done["hex"]])[0]["allowed"], done

        partial = node.rpc("descriptorprocesspsvt", psvt, [self.wpkh(self.a)], "ALL|UNIFIED", True, False)
        assert partial["complete"] is False and "hex" not in partial, partial
        signed = self.decode(partial["psvt"])["inputs"][0]
        assert signed["sighash"] == "ALL|UNIFIED" and len(signed["partial_signatures"]) == 1, signed
        assert "final_scriptwitness" not in signed, signed
        # Through the client a bare sighash name and the two flags keep their places, positional or named.
        descriptors = json.dumps([self.wpkh(self.a)])
        for words in [("descriptorprocesspsvt", psvt, descriptors, "ALL|UNIFIED", "true", "false"),
                      ("-named", "descriptorprocesspsvt", f"psvt={psvt}", f"descriptors={descriptors}",
                       "sighashtype=ALL|UNIFIED", "finalize=false")]:
            out, err, status = node.cli(*words)
            assert status == 0 and json.loads(out) == partial, (words, out, err)
        finished = node.rpc("finalizepsvt", partial["psvt"])
        assert finished["complete"] and node.rpc("testmempoolaccept", [finished["hex"]])[0]["allowed"], finished

        hidden = node.rpc("descriptorprocesspsvt", psvt, [self.wpkh(self.a)], {"vep32derivs": False, "finalize": False})
        decoded = self.decode(hidden["psvt"])
        assert "vep32_derivs" not in decoded["inputs"][0] and "vep32_derivs" not in decoded["outputs"][0], decoded
        named = node.rpc_as("descriptorprocesspsvt", {"psvt": psvt, "descriptors": [self.wpkh(self.a)], "finalize": False})
        assert named["complete"] is False, named

        empty = node.rpc("descriptorprocesspsvt", psvt, [])
        assert empty["complete"] is False and "witness_utxo" in self.decode(empty["psvt"])["inputs"][0], empty
        no_inputs = node.rpc("descriptorprocesspsvt", node.rpc("createpsvt", [], {self.a.address: "1"}), [])
        assert no_inputs["complete"] is True and "hex" in no_inputs, no_inputs

        assert_rpc_error(-8, "'all' is not a valid sighash parameter.", node.rpc, "descriptorprocesspsvt", psvt, [], "all")
        assert_rpc_error(-3, "Unexpected key sighash", node.rpc, "descriptorprocesspsvt", psvt, [], {"sighash": "ALL"})
        assert_rpc_error(-1, "descriptorprocesspsvt \"psvt\"", node.rpc, "descriptorprocesspsvt", psvt, [],
                         {"finalize": True}, True, prefix=True)
        # Descriptors are read before the options, and the options before the PSVT.
        assert_rpc_error(-5, "", node.rpc, "descriptorprocesspsvt", "not base64", ["wpkh(nokey)"], "all", prefix=True)
        assert_rpc_error(-8, "'all' is not a valid sighash parameter.", node.rpc, "descriptorprocesspsvt", "not base64", [], "all")
        self.send_and_mine(done["hex"])

    def check_mldsa(self):
        node = self.node
        self.log("ML-DSA and ML-DSA policy coins are spent through descriptorprocesspsvt and mined")
        for height, descriptor in [(8, f"mldsa({self.a.wif()})"), (9, self.policy())]:
            done = node.rpc("descriptorprocesspsvt", self.spend_psvt([height]), [descriptor])
            assert done["complete"] is True, done
            self.send_and_mine(done["hex"])

    def process(self, via_cli, psvt, descriptors):
        if not via_cli:
            return self.node.rpc("descriptorprocesspsvt", psvt, descriptors)
        out, err, status = self.node.cli("descriptorprocesspsvt", psvt, json.dumps(descriptors))
        assert status == 0, err
        return json.loads(out)

    def call(self, via_cli, method, *params):
        if not via_cli:
            return self.node.rpc(method, *params)
        words = [p if isinstance(p, str) else json.dumps(p) for p in params]
        out, err, status = self.node.cli(method, *words)
        assert status == 0, err
        text = out.strip()
        return json.loads(text) if text.startswith(("{", "[")) else text

    def check_two_parties(self, height_a, height_b, via_cli):
        self.log(f"two parties sign their own inputs and combine ({'tarnwick-cli' if via_cli else 'HTTP'})")
        created = self.spend_psvt([height_a, height_b], key=self.c)
        updated = self.call(via_cli, "utxoupdatepsvt", created)
        assert all("witness_utxo" in i for i in self.decode(updated)["inputs"])
        part_a = self.process(via_cli, updated, [self.wpkh(self.a)])
        part_b = self.process(via_cli, updated, [self.wpkh(self.b)])
        assert part_a["complete"] is False and part_b["complete"] is False, (part_a, part_b)
        combined = self.call(via_cli, "combinepsvt", [part_a["psvt"], part_b["psvt"]])
        assert self.call(via_cli, "analyzepsvt", combined)["next"] == "extractor"
        finished = self.call(via_cli, "finalizepsvt", combined)
        assert finished["complete"] is True, finished
        txid = self.call(via_cli, "sendrawtransaction", finished["hex"])
        self.node.generate(1)
        assert self.node.rpc("getrawtransaction", txid, 1, self.node.rpc("getbestblockhash"))["confirmations"] == 1

    def check_update_with_txindex(self):
        node = self.node
        self.log("with -txindex a confirmed spend gives the whole previous transaction")
        done = node.rpc("descriptorprocesspsvt", self.spend_psvt([4]), [self.wpkh(self.a)])
        txid = node.rpc("sendrawtransaction", done["hex"])
        node.generate(1)
        _, _, value = signer.coinbase_output(node, 4)
        psvt = node.rpc("createpsvt", [{"txid": txid, "vout": 0}], {self.a.address: coins(value - 2 * FEE)})
        before = self.decode(node.rpc("utxoupdatepsvt", psvt))["inputs"][0]
        assert "non_witness_utxo" not in before and "witness_utxo" in before, before
        node.stop()
        node.start_and_wait(["-txindex"])
        wait_indexes_synced(node, node.rpc("getblockcount"), names=["txindex"])
        after = self.decode(node.rpc("utxoupdatepsvt", psvt))["inputs"][0]
        assert after["non_witness_utxo"]["txid"] == txid, after
        final = node.rpc("descriptorprocesspsvt", psvt, [self.wpkh(self.a)])
        assert final["complete"] is True, final
        self.send_and_mine(final["hex"])
        node.stop()


if __name__ == "__main__":
    PsvtUpdateTest().main()
