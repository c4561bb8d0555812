#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""createrawtransaction, createpsvt, converttopsvt, decoderawtransaction and decodescript over HTTP
and through tarnwick-cli, every reply checked against its help: created bytes against a serialization
made here, a created transaction signed here and accepted by the pool, blank PSVTs read back here, and
decoded transactions against the pool's own view."""

import base64
import json

from test_framework import signer
from test_framework.blocktools import Tx, TxIn, hash_to_hex, hex_to_hash
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

NOW = REGTEST_GENESIS_TIME + 3600
BLOCK_KEYS = ("hex", "in_active_chain", "blockhash", "confirmations", "time", "blocktime")


def read_compact_size(data, at):
    first = data[at]
    if first < 253:
        return first, at + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[at + 1:at + 1 + width], "little"), at + 1 + width


def read_psvt_map(data, at):
    """The (key, value) records of one map and the position after its separator."""
    records = []
    while True:
        key_len, at = read_compact_size(data, at)
        if key_len == 0:
            return records, at
        key, at = data[at:at + key_len], at + key_len
        value_len, at = read_compact_size(data, at)
        records.append((key, data[at:at + value_len]))
        at += value_len


def read_blank_psvt(text):
    """The unsigned transaction bytes of a Base64 PSVT that must hold nothing else."""
    data = base64.b64decode(text, validate=True)
    assert data[:5] == b"psvt\xff", data[:5]
    records, at = read_psvt_map(data, 5)
    assert len(records) == 1 and records[0][0] == b"\x00", records
    return records[0][1], data, at


class RawTransactionCreateTest(TarnwickTestFramework):
    num_nodes = 1
    extra_args = [["-rpcdoccheck", f"-mocktime={NOW}"]]

    def run_test(self):
        node = self.node = self.nodes[0]
        node.start_and_wait()
        self.key = signer.Key.from_seed("rpc_rawtransaction_create")
        node.generate(2, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.check_create_and_spend()
        self.check_creation_errors()
        self.check_psvts()
        self.check_decodescript()
        self.check_cli()

    def check_create_and_spend(self):
        node, key = self.node, self.key
        self.log("createrawtransaction gives the bytes built here; signed here, the pool takes it")
        txid, n, value = signer.coinbase_output(node, 1)
        other = signer.Key.from_seed("other")
        pay = value // 3
        # Data outputs are built exactly but never admitted on this chain: checked here, not sent.
        with_data = node.rpc("createrawtransaction", [{"txid": txid, "vout": n}],
                             [{other.address: pay / signer.COIN}, {"data": "cafe"}], 7)
        assert with_data == Tx(vin=[TxIn(prev_txid=hex_to_hash(txid), prev_n=n, sequence=0xFFFFFFFD)],
                               vout=[(pay, other.script), (0, b"\x6a\x02\xca\xfe")], locktime=7).serialize().hex()
        hex_tx = node.rpc("createrawtransaction", [{"txid": txid, "vout": n}],
                          [{other.address: pay / signer.COIN}, {key.address: (value - pay - 20_000) / signer.COIN}], 0, False)
        expected = Tx(vin=[TxIn(prev_txid=hex_to_hash(txid), prev_n=n, sequence=0xFFFFFFFF)],
                      vout=[(pay, other.script), (value - pay - 20_000, key.script)])
        assert hex_tx == expected.serialize().hex(), (hex_tx, expected.serialize().hex())

        self.log("decoderawtransaction of the unsigned and the signed transaction")
        decoded = node.rpc("decoderawtransaction", hex_tx)
        assert decoded["txid"] == hash_to_hex(expected.txid()) and decoded["hash"] == decoded["txid"]
        assert decoded["vin"][0]["sequence"] == 0xFFFFFFFF and "txinwitness" not in decoded["vin"][0]
        signer.sign_tx(expected, [key], [(value, key.script)])
        signed_hex = expected.serialize().hex()
        for iswitness in ((), (None,), (True,)):
            assert node.rpc("decoderawtransaction", signed_hex, *iswitness)["hash"] == hash_to_hex(expected.wtxid())
        assert_rpc_error(-22, "TX decode failed", node.rpc, "decoderawtransaction", signed_hex, False)
        assert_rpc_error(-22, "TX decode failed", node.rpc, "decoderawtransaction", "not hex")
        assert node.rpc("sendrawtransaction", signed_hex) == hash_to_hex(expected.txid())
        in_pool = node.rpc("getrawtransaction", hash_to_hex(expected.txid()), 1)
        decoded = node.rpc("decoderawtransaction", signed_hex)
        assert not any(k in decoded for k in BLOCK_KEYS), decoded.keys()
        assert decoded == {k: v for k, v in in_pool.items() if k not in BLOCK_KEYS}, (decoded, in_pool)

        self.log("no inputs and no outputs: the ten-byte transaction")
        assert node.rpc("createrawtransaction", [], []) == "02000000" + "00" + "00" + "00000000"
        assert node.rpc("createrawtransaction", [], {}, 0, True) == "02000000" + "00" + "00" + "00000000"

    def check_creation_errors(self):
        node, key = self.node, self.key
        self.log("creation errors in order, with their codes, from both creators")
        txid = "ab" * 32
        final_inputs = [{"txid": txid, "vout": 0, "sequence": 4294967294}, {"txid": txid, "vout": 1, "sequence": 4294967294}]
        contradiction = "Invalid parameter combination: Sequence number(s) contradict replaceable option"
        cases = [
            ([[{"txid": txid, "vout": 0}], {key.address: 1}, 4294967296], -8, "Invalid parameter, locktime out of range"),
            ([[{"txid": txid, "vout": 0}], {key.address: 1}, -1], -8, "Invalid parameter, locktime out of range"),
            ([[{"txid": txid, "vout": 0}], [{"data": "00"}, {"data": "01"}]], -8, "Invalid parameter, duplicate key: data"),
            ([[{"txid": txid, "vout": 0}], [{key.address: 1}, {key.address: 2}]], -8,
             "Invalid parameter, duplicated address: " + key.address),
            ([[{"txid": txid, "vout": 0}], [{"bad": 1}]], -5, "Invalid Veldrin address: bad"),
            ([[{"txid": txid, "vout": 0}], [{"bad": "x"}]], -3, "Invalid amount"),
            ([final_inputs, {key.address: 1}, 0, True], -8, contradiction),
            ([[{"txid": txid}], {key.address: 1}], -8, "Invalid parameter, missing vout key"),
            ([[{"txid": txid, "vout": 0}], None], -8, "Invalid parameter, output argument must be non-null"),
        ]
        for method in ("createrawtransaction", "createpsvt"):
            for params, code, message in cases:
                assert_rpc_error(code, message, node.rpc, method, *params)
            # The same all-final inputs without the flag are accepted.
            node.rpc(method, final_inputs, {key.address: 1})
        raw = node.rpc("createrawtransaction", [{"txid": txid, "vout": 0, "sequence": "9"}], {key.address: 1}, 1, False)
        assert node.rpc("decoderawtransaction", raw)["vin"][0]["sequence"] == 0xFFFFFFFE

    def check_psvts(self):
        node, key = self.node, self.key
        self.log("createpsvt and converttopsvt give one blank PSVT, read back here")
        txid = "cd" * 32
        for inputs in ([{"txid": txid, "vout": 0}], [{"txid": txid, "vout": 0}, {"txid": txid, "vout": 7}]):
            args = [inputs, [{key.address: 0.25}, {"data": "00"}], 3]
            raw = node.rpc("createrawtransaction", *args)
            created = node.rpc("createpsvt", *args)
            assert node.rpc("converttopsvt", raw) == created
            tx_bytes, data, at = read_blank_psvt(created)
            assert tx_bytes.hex() == raw
            # One empty map (the lone separator) per input and per output, then nothing.
            assert data[at:] == b"\x00" * (len(inputs) + 2), data[at:].hex()

        self.log("converttopsvt refuses signature data unless told to drop it")
        a, b = TxIn(prev_txid=hex_to_hash(txid), prev_n=0), TxIn(prev_txid=hex_to_hash(txid), prev_n=1, witness=[b"\x01"])
        signed = Tx(vin=[a, b], vout=[(1000, key.script)]).serialize().hex()
        refused = "Inputs must not have scriptSigs and scriptWitnesses"
        assert_rpc_error(-22, refused, node.rpc, "converttopsvt", signed)
        assert_rpc_error(-22, refused, node.rpc, "converttopsvt", signed, False)
        assert_rpc_error(-22, "TX decode failed", node.rpc, "converttopsvt", "zz")
        stripped, _, _ = read_blank_psvt(node.rpc("converttopsvt", signed, True))
        b.witness = []
        assert stripped == Tx(vin=[a, b], vout=[(1000, key.script)]).serialize(), stripped.hex()

    def check_decodescript(self):
        node, key = self.node, self.key
        self.log("decodescript: a key-hash program gets p2sh only; the empty script both wrappings")
        p2wpkh = node.rpc("decodescript", key.script.hex())
        assert list(p2wpkh) == ["asm", "desc", "address", "type", "p2sh"], p2wpkh
        assert p2wpkh["address"] == key.address and p2wpkh["type"] == "witness_v0_keyhash"
        empty = node.rpc("decodescript", "")
        assert empty["type"] == "nonstandard" and "p2sh" in empty
        assert empty["segwit"]["hex"] == "0020" + signer.sha256(b"").hex()
        bare = node.rpc("decodescript", (bytes([33]) + key.pubkey + b"\xac").hex())
        assert bare["segwit"]["hex"] == key.script.hex() and bare["segwit"]["address"] == key.address
        for bad in ("0", "zz"):
            assert_rpc_error(-8, f"argument must be hexadecimal string (not '{bad}')", node.rpc, "decodescript", bad)

    def check_cli(self):
        node, key = self.node, self.key
        self.log("the client gives what HTTP gives")
        inputs = [{"txid": "ef" * 32, "vout": 2}]
        outputs = {key.address: 0.5}
        out, err, status = node.cli("createrawtransaction", json.dumps(inputs), json.dumps(outputs))
        assert status == 0, err
        raw = out.strip()
        assert raw == node.rpc("createrawtransaction", inputs, outputs)
        out, err, status = node.cli("-named", "createpsvt", "inputs=" + json.dumps(inputs), "outputs=" + json.dumps(outputs))
        assert status == 0 and out.strip() == node.rpc("converttopsvt", raw), err
        out, err, status = node.cli("decoderawtransaction", raw, "false")
        assert status == 0 and json.loads(out) == node.rpc("decoderawtransaction", raw), err
        out, err, status = node.cli("decodescript", key.script.hex())
        assert status == 0 and json.loads(out) == node.rpc("decodescript", key.script.hex()), err
        out, err, status = node.cli("converttopsvt", "zz")
        assert status == 22 and "TX decode failed" in err, (status, err)


if __name__ == "__main__":
    RawTransactionCreateTest().main()
