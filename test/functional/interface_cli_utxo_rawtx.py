#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""tarnwick-cli against plain HTTP for the UTXO-set, proof, output-script, raw-transaction and PSVT
commands on a node holding coins of every output kind: scans that find coins, proofs in both forms,
text dumps, and PSVTs signed with key-hash, ML-DSA and ML-DSA policy descriptors give through the
client, positionally and by name, what HTTP gives; refusals exit with the client's status and print
the same code and message. Calls run one after another: scans reserve node-wide."""

import json
import os

from interface_cli_parity import CliParityTest
from test_framework import signer
from test_framework.blocktools import hash_to_hex
from test_framework.indexes import wait_indexes_synced
from test_framework.test_node import REGTEST_GENESIS_TIME

NOW = REGTEST_GENESIS_TIME + 3600
FEE = 20_000


def coins(value):
    return f"{value / signer.COIN:.8f}"


class UtxoRawtxCliTest(CliParityTest):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}", "-blockfilterindex=1", "-txindex"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        key = signer.Key.from_seed("interface_cli_utxo_rawtx")
        other = signer.Key.from_seed("interface_cli_utxo_rawtx other")
        policy_keys = [signer.Key.from_seed(f"interface_cli_utxo_rawtx p{i}") for i in range(3)]
        wpkh, other_wpkh = f"wpkh({key.wif()})", f"wpkh({other.wif()})"
        mldsa = f"mldsa({key.wif()})"
        policy = "mldsapolicy(2," + ",".join(k.wif() for k in policy_keys) + ")"
        # Heights 1-2 pay key, 3 other, 4 the ML-DSA script, 5 the policy; then they mature.
        node.rpc("generatetodescriptor", 2, wpkh)
        node.rpc("generatetodescriptor", 1, other_wpkh)
        node.rpc("generatetodescriptor", 1, mldsa)
        node.rpc("generatetodescriptor", 1, policy)
        node.generate(signer.COINBASE_MATURITY)
        outs = {h: signer.coinbase_output(node, h) for h in range(1, 6)}

        # A confirmed spend and a pool spend of key's coins.
        confirmed = signer.spend_coinbase(node, key, 1, fee=FEE)
        confirmed_id = node.rpc("sendrawtransaction", confirmed.serialize().hex())
        [block] = node.generate(1)
        pooled = signer.spend_coinbase(node, key, 2, outputs=[(outs[2][2] - FEE, other.script)])
        pooled_id = node.rpc("sendrawtransaction", pooled.serialize().hex())
        wait_indexes_synced(node, node.rpc("getblockcount"), names=["txindex", "basic block filter index"])
        tip_height = node.rpc("getblockcount")
        mldsa_script = node.rpc("getblock", node.rpc("getblockhash", 4), 2)["tx"][0]["vout"][0]["scriptPubKey"]["hex"]

        descs = [wpkh, other_wpkh, mldsa, policy]
        proof = node.rpc("gettxoutproof", [confirmed_id], block)
        witness_proof = node.rpc("gettxoutproof", [confirmed_id], block, {"prove_witness": True})["proof"]
        spend_other = node.rpc("createpsvt", [{"txid": outs[3][0], "vout": 0}], {key.address: coins(outs[3][2] - FEE)})
        spend_pair = node.rpc("createpsvt", [{"txid": outs[3][0], "vout": 0}, {"txid": confirmed_id, "vout": 0}],
                              [{other.address: coins(outs[3][2])}, {key.address: coins(confirmed.vout[0][0] - FEE)}])
        half_other = node.rpc("descriptorprocesspsvt", spend_pair, [other_wpkh])["psvt"]
        half_key = node.rpc("descriptorprocesspsvt", spend_pair, [wpkh])["psvt"]
        raw_pair = node.rpc("createrawtransaction", [{"txid": outs[3][0], "vout": 0}, {"txid": confirmed_id, "vout": 0}],
                            [{key.address: coins(outs[3][2] + confirmed.vout[0][0] - FEE)}])
        raw_halves = [node.rpc("signrawtransactionwithkey", raw_pair, [k.wif()])["hex"] for k in (key, other)]
        missing = "00" * 32

        table = [
            ("gettxout", [("txid", confirmed_id), ("n", 0), ("include_mempool", False)]),
            ("gettxout", [("txid", outs[2][0]), ("n", 0), ("include_mempool", True)]),
            ("gettxout", [("txid", pooled_id), ("n", 0)]),
            ("gettxoutsetinfo", [("hash_type", "hash_serialized_3")]),
            ("gettxoutsetinfo", [("hash_type", "muhash"), ("hash_or_height", tip_height)]),
            ("scantxoutset", [("action", "start"), ("scanobjects", descs + [f"addr({key.address})"])]),
            ("scantxoutset", [("action", "start"), ("scanobjects", [{"desc": "wpkh(" + key.pubkey.hex() + ")"}])]),
            ("scantxoutset", [("action", "status")]),
            ("scantxoutset", [("action", "abort")]),
            ("scantxoutset", [("action", "start"), ("scanobjects", ["wpkh(nokey)"])]),
            ("scanblocks", [("action", "start"), ("scanobjects", descs), ("start_height", 0),
                            ("stop_height", tip_height), ("filtertype", "basic"),
                            ("options", {"filter_false_positives": True})]),
            ("scanblocks", [("action", "start"), ("scanobjects", [mldsa]), ("start_height", 3)]),
            ("scanblocks", [("action", "start"), ("scanobjects", descs), ("start_height", tip_height + 1)]),
            ("getdescriptoractivity", [("blockhashes", [node.rpc("getblockhash", h) for h in (1, 4, tip_height)]),
                                       ("scanobjects", descs), ("include_mempool", True)]),
            ("getdescriptoractivity", [("blockhashes", [block]), ("scanobjects", ["pkh(nokey)"])]),
            ("getblockstats", [("hash_or_height", tip_height)]),
            ("getblockstats", [("hash_or_height", block), ("stats", ["txs", "totalfee", "utxo_increase"])]),
            ("getblockstats", [("hash_or_height", tip_height + 1)]),
            ("gettxoutproof", [("txids", [confirmed_id]), ("blockhash", block)]),
            ("gettxoutproof", [("txids", [confirmed_id]), ("blockhash", block), ("options", {"prove_witness": True})]),
            ("gettxoutproof", [("txids", [missing])]),
            ("verifytxoutproof", [("proof", proof)]),
            ("verifytxoutproof", [("proof", witness_proof), ("options", {"verify_witness": True})]),
            ("verifytxoutproof", [("proof", proof[:-2])]),
            ("listmempooltransactions", [("start_sequence", 0), ("verbose", True)]),
            ("validateaddress", [("address", key.address)]),
            ("getdescriptorinfo", [("descriptor", policy)]),
            ("deriveaddresses", [("descriptor", mldsa)]),
            ("deriveaddresses", [("descriptor", f"mldsa({key.pubkey.hex()})")]),
            ("decodescript", [("hexstring", mldsa_script)]),
            ("getrawtransaction", [("txid", confirmed_id), ("verbosity", 2), ("blockhash", block)]),
            ("decoderawtransaction", [("hexstring", confirmed.serialize().hex())]),
            ("signrawtransactionwithkey", [("hexstring", raw_pair), ("privkeys", [key.wif(), other.wif()])]),
            ("signrawtransactionwithkey", [("hexstring", raw_pair), ("privkeys", [key.wif()])]),
            ("combinerawtransaction", [("txs", raw_halves)]),
            ("utxoupdatepsvt", [("psvt", spend_pair), ("descriptors", [wpkh])]),
            ("descriptorprocesspsvt", [("psvt", spend_other), ("descriptors", [other_wpkh])]),
            ("descriptorprocesspsvt", [("psvt", spend_pair), ("descriptors", [wpkh]),
                                       ("options", {"finalize": False, "vep32derivs": False})]),
            ("descriptorprocesspsvt", [("psvt", spend_pair), ("descriptors", ["wpkh(nokey)"])]),
            ("combinepsvt", [("txs", [half_other, half_key])]),
            ("analyzepsvt", [("psvt", half_other)]),
            ("decodepsvt", [("psvt", half_key)]),
            ("finalizepsvt", [("psvt", node.rpc("combinepsvt", [half_other, half_key]))]),
            ("finalizepsvt", [("psvt", half_key), ("extract", False)]),
            ("converttopsvt", [("hexstring", raw_pair)]),
        ]
        # ML-DSA signing through a PSVT: both routes give a complete spend of each coin.
        for height, descriptor in ((4, mldsa), (5, policy)):
            psvt = node.rpc("createpsvt", [{"txid": outs[height][0], "vout": 0}],
                            {key.address: coins(outs[height][2] - FEE)})
            table.append(("descriptorprocesspsvt", [("psvt", psvt), ("descriptors", [descriptor])]))

        calls = [(method, arguments, named) for method, arguments in table for named in (False, True)]
        self.log(f"{len(calls)} calls of {len(table)} rows, positional and named, over HTTP and through the client")
        errors = 0
        for call in calls:
            errors += self.compare(call, self.http(*call), self.run_cli(*call))
        assert errors >= 12, errors  # the table's refusals really failed

        self.check_text_dumps(node)
        node.stop()

    def check_text_dumps(self, node):
        self.log("a text dump through the client and over HTTP: the same reply and the same file")
        columns = ["txid", "vout", "value", "height"]
        http_reply = node.rpc("dumptxoutset", "http.txt", columns, True, "|")
        out, err, status = node.cli("-named", "dumptxoutset", "path=cli.txt", "format=" + str(columns).replace("'", '"'),
                                    "show_header=true", "separator=|")
        assert status == 0 and err == "", (status, err)
        cli_reply = json.loads(out)
        for reply, name in ((http_reply, "http.txt"), (cli_reply, "cli.txt")):
            assert reply.pop("path") == os.path.join(node.netdir, name), reply
        assert cli_reply == http_reply, (cli_reply, http_reply)
        with open(os.path.join(node.netdir, "http.txt"), encoding="ascii") as f:
            http_text = f.read()
        with open(os.path.join(node.netdir, "cli.txt"), encoding="ascii") as f:
            assert f.read() == http_text
        assert http_text.startswith(f"#(blockhash {node.rpc('getbestblockhash')} ) txid|vout|value|height\n"), http_text[:200]
        assert len(http_text.splitlines()) == node.rpc("gettxoutsetinfo", "none")["txouts"] + 1


if __name__ == "__main__":
    UtxoRawtxCliTest().main()
