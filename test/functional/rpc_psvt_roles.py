#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""decodepsvt, analyzepsvt, joinpsvts, combinepsvt and finalizepsvt over HTTP, every reply checked against its
help: PSVTs written and signed here go from updater to extractor, and the finished transactions are
taken by the pool."""

import base64
import struct

from rpc_rawtransaction_create import read_psvt_map
from test_framework import signer
from test_framework.blocktools import Tx, TxIn, hash_to_hex, hex_to_hash, ser_bytes
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

NOW = REGTEST_GENESIS_TIME + 3600
FEE = 20_000


def record(key, value):
    return ser_bytes(key) + ser_bytes(value)


def write_psvt(tx, inputs, outputs):
    """A PSVT of tx (written without witness) with the given input and output records, each a list of (key, value)."""
    data = b"psvt\xff" + record(b"\x00", tx.serialize(with_witness=False)) + b"\x00"
    for records in inputs + outputs:
        data += b"".join(record(k, v) for k, v in records) + b"\x00"
    return base64.b64encode(data).decode()


def read_psvt(text):
    """(global records, input maps, output maps) of a PSVT whose counts the node tells."""
    data = base64.b64decode(text, validate=True)
    assert data[:5] == b"psvt\xff", data[:5]
    global_map, at = read_psvt_map(data, 5)
    maps = []
    while at < len(data):
        records, at = read_psvt_map(data, at)
        maps.append(dict(records))
    return dict(global_map), maps


class PsvtRolesTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.key = signer.Key.from_seed("rpc_psvt_roles")
        node.generate(3, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.check_single_spend()
        self.check_join_and_combine()
        self.check_errors()

    def spend_of(self, height, fee=FEE):
        """A transaction spending the coinbase at height back to the key, with its spent output."""
        txid, n, value = signer.coinbase_output(self.node, height)
        tx = Tx(vin=[TxIn(prev_txid=hex_to_hash(txid), prev_n=n, sequence=0xFFFFFFFD)],
                vout=[(value - fee, self.key.script)])
        return tx, (value, self.key.script)

    def utxo_record(self, spent):
        return (b"\x01", struct.pack("<q", spent[0]) + ser_bytes(spent[1]))

    def deriv_record(self):
        return (b"\x06" + self.key.pubkey, b"\x11\x22\x33\x44" + struct.pack("<I", 7))

    def sig_record(self, tx, spent_outputs, n_in):
        digest = signer.unified_sighash(tx, spent_outputs, n_in)
        return (b"\x02" + self.key.pubkey, self.key.sign(digest) + bytes([signer.SIGHASH_KEYHASH]))

    def check_single_spend(self):
        node, key = self.node, self.key
        self.log("analyzepsvt follows one input from updater to extractor; finalizepsvt's bytes enter the pool")
        tx, spent = self.spend_of(1)
        key_id = signer.hash160(key.pubkey).hex()
        stages = [
            ([], {"inputs": [{"has_utxo": False, "is_final": False, "next": "updater"}], "next": "updater"}),
            ([self.utxo_record(spent)],
             {"inputs": [{"has_utxo": True, "is_final": False, "next": "updater"}], "fee": FEE / signer.COIN,
              "next": "updater"}),
            ([self.utxo_record(spent), self.deriv_record()],
             {"inputs": [{"has_utxo": True, "is_final": False, "next": "signer", "missing": {"signatures": [key_id]}}],
              "next": "signer"}),
            ([self.utxo_record(spent), self.deriv_record(), self.sig_record(tx, [spent], 0)],
             {"inputs": [{"has_utxo": True, "is_final": False, "next": "finalizer"}], "next": "finalizer"}),
        ]
        for records, expected in stages:
            text = write_psvt(tx, [records], [[]])
            analysis = node.rpc("analyzepsvt", text)
            for size_key in ("estimated_vsize", "estimated_feerate"):
                # Sizes come once the input could be finished with placeholders.
                assert (size_key in analysis) == (expected["next"] in ("signer", "finalizer")), analysis
                analysis.pop(size_key, None)
            if expected["next"] in ("signer", "finalizer"):
                expected["fee"] = FEE / signer.COIN
            assert analysis == expected, (analysis, expected)
        signed = write_psvt(tx, [stages[-1][0]], [[]])
        decoded = node.rpc("decodepsvt", signed)
        assert decoded["tx"] == node.rpc("decoderawtransaction", tx.serialize().hex()), decoded["tx"]
        assert (decoded["global_xpubs"], decoded["psvt_version"], decoded["proprietary"], decoded["unknown"]) == ([], 0, [], {})
        assert decoded["outputs"] == [{}] and decoded["fee"] == FEE / signer.COIN, decoded
        entry = decoded["inputs"][0]
        assert list(entry) == ["witness_utxo", "partial_signatures", "vep32_derivs"], entry
        assert entry["witness_utxo"]["amount"] == spent[0] / signer.COIN
        assert entry["witness_utxo"]["scriptPubKey"]["address"] == key.address
        assert entry["partial_signatures"] == {key.pubkey.hex(): stages[-1][0][2][1].hex()}
        assert entry["vep32_derivs"] == [{"pubkey": key.pubkey.hex(), "master_fingerprint": "11223344", "path": "m/7"}]

        kept = node.rpc("finalizepsvt", signed, False)
        assert list(kept) == ["psvt", "complete"] and kept["complete"] is True, kept
        final = node.rpc("analyzepsvt", kept["psvt"])
        assert final["inputs"] == [{"has_utxo": True, "is_final": True, "next": "extractor"}] and final["next"] == "extractor"
        done = node.rpc("finalizepsvt", signed)
        assert list(done) == ["hex", "complete"] and done["complete"] is True, done
        signer.sign_input(tx, 0, key, [spent])
        assert done["hex"] == tx.serialize().hex(), (done["hex"], tx.serialize().hex())
        assert node.rpc("sendrawtransaction", done["hex"]) == hash_to_hex(tx.txid())

    def check_join_and_combine(self):
        node = self.node
        self.log("joinpsvts keeps every record with its input; halves signed apart combine and finish")
        tx_a, spent_a = self.spend_of(2)
        tx_b, spent_b = self.spend_of(3, fee=FEE + 1000)
        tx_b.version, tx_b.locktime = 1, 5
        part_a = write_psvt(tx_a, [[self.utxo_record(spent_a)]], [[(b"\xf0", b"a")]])
        part_b = write_psvt(tx_b, [[self.utxo_record(spent_b)]], [[(b"\xf0", b"b")]])
        joined = node.rpc("joinpsvts", [part_a, part_b])
        global_map, maps = read_psvt(joined)
        decoded = node.rpc("decoderawtransaction", global_map[b"\x00"].hex())
        assert decoded["version"] == 2 and decoded["locktime"] == 0, decoded
        assert len(decoded["vin"]) == 2 and len(decoded["vout"]) == 2 and len(maps) == 4, (decoded, maps)
        by_txid = {hash_to_hex(tx_a.vin[0].prev_txid): spent_a, hash_to_hex(tx_b.vin[0].prev_txid): spent_b}
        spent = [by_txid[vin["txid"]] for vin in decoded["vin"]]
        for i in range(2):
            assert maps[i] == {b"\x01": self.utxo_record(spent[i])[1]}, maps[i]
        by_value = {tx_a.vout[0][0]: b"a", tx_b.vout[0][0]: b"b"}
        for i, vout in enumerate(decoded["vout"]):
            assert maps[2 + i] == {b"\xf0": by_value[round(vout["value"] * signer.COIN)]}, maps[2 + i]

        joined_tx = Tx(vin=[TxIn(prev_txid=hex_to_hash(v["txid"]), prev_n=v["vout"], sequence=v["sequence"])
                            for v in decoded["vin"]],
                       vout=[(round(v["value"] * signer.COIN), bytes.fromhex(v["scriptPubKey"]["hex"])) for v in decoded["vout"]],
                       version=2, locktime=0)
        halves = []
        for signed_input in range(2):
            inputs = [[self.utxo_record(spent[i])] + ([self.sig_record(joined_tx, spent, i)] if i == signed_input else [])
                      for i in range(2)]
            halves.append(write_psvt(joined_tx, inputs, [[], []]))
        assert node.rpc("finalizepsvt", halves[0])["complete"] is False
        combined = node.rpc("combinepsvt", halves)
        assert node.rpc("analyzepsvt", combined)["next"] == "finalizer"
        done = node.rpc("finalizepsvt", combined)
        assert done["complete"] is True, done
        signer.sign_tx(joined_tx, [self.key, self.key], spent)
        assert done["hex"] == joined_tx.serialize().hex()
        assert node.rpc("sendrawtransaction", done["hex"]) == hash_to_hex(joined_tx.txid())

    def check_errors(self):
        node = self.node
        self.log("refusals, with their codes")
        tx, spent = self.spend_of(4)
        one = write_psvt(tx, [[self.utxo_record(spent)]], [[]])
        other_tx, _ = self.spend_of(5)
        other = write_psvt(other_tx, [[]], [[]])
        outpoint = f"{hash_to_hex(tx.vin[0].prev_txid)}:{tx.vin[0].prev_n}"
        cases = [
            ("combinepsvt", [[]], -8, "Parameter 'txs' cannot be empty"),
            ("combinepsvt", [[one, other]], -8, "PSVTs not compatible (different transactions)"),
            ("combinepsvt", [[one, "not base64"]], -22, "TX decode failed invalid base64"),
            ("joinpsvts", [[one]], -8, "At least two PSVTs are required to join PSVTs."),
            ("joinpsvts", [[one, one, "%%"]], -22, "TX decode failed invalid base64"),
            ("joinpsvts", [[one, one]], -8, f"Input {outpoint} exists in multiple PSVTs"),
            ("finalizepsvt", ["not base64"], -22, "TX decode failed invalid base64"),
            ("analyzepsvt", ["not base64"], -22, "TX decode failed invalid base64"),
            ("decodepsvt", ["not base64"], -22, "TX decode failed invalid base64"),
            ("decodepsvt", [base64.b64encode(base64.b64decode(one) + b"\x00").decode()], -22, "TX decode failed extra data after PSVT"),
        ]
        for method, params, code, message in cases:
            assert_rpc_error(code, message, node.rpc, method, *params)
        assert node.rpc("combinepsvt", [one]) == one


if __name__ == "__main__":
    PsvtRolesTest().main()
