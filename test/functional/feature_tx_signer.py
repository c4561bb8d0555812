#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The harness's transaction signer: known answers made once with independent libraries (keys,
addresses, RFC 6979 signatures, unified signature hashes, signed transactions and their ids), then
a node accepting the signer's spend of a coinbase mined to its address in a block built here, and
refusing the same spend with a broken signature."""

import json
import os

from test_framework import signer
from test_framework.blocktools import TestBlock, Tx, TxIn, create_coinbase, hash_to_hex, hex_to_hash, witness_commitment_script
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "tx_signer_vectors.json")
NOW = REGTEST_GENESIS_TIME + 3600


def signer_check(condition, what):
    if not condition:
        raise AssertionError(what)


def signer_tx_from_vector(vector):
    tx = Tx(vin=[TxIn(prev_txid=hex_to_hash(i["txid"]), prev_n=i["n"], sequence=i["sequence"]) for i in vector["vin"]],
            vout=[(o["value"], bytes.fromhex(o["script"])) for o in vector["vout"]],
            version=vector["version"], locktime=vector["locktime"])
    spent = [(i["spent"]["value"], bytes.fromhex(i["spent"]["script"])) for i in vector["vin"]]
    return tx, spent


class TxSignerTest(TarnwickTestFramework):
    num_nodes = 1

    def known_answers(self):
        with open(VECTORS, encoding="utf-8") as f:
            vectors = json.load(f)
        keys = {}
        for k in vectors["keys"]:
            key = signer.Key(int(k["secret"]))
            keys[k["secret"]] = key
            got = (key.pubkey.hex(), key.key_hash.hex(), key.script.hex(), key.address)
            signer_check(got == (k["pubkey"], k["hash160"], k["script"], k["address"]), (k, got))
            signer_check(signer.decode_witness_v0_address(k["address"]) == key.key_hash, k["address"])
            signer_check(signer._ripemd160(signer.sha256(bytes.fromhex(k["pubkey"]))) == key.key_hash, "pure-Python RIPEMD-160")
        for s in vectors["signatures"]:
            key, msg = keys[s["secret"]], bytes.fromhex(s["msg"])
            der = key.sign(msg)
            signer_check(der.hex() == s["der"], (s, der.hex()))
            signer_check(signer.der_decode(der)[1] <= signer.N // 2, "low S")
            signer_check(signer.ecdsa_verify(key.pubkey, msg, der), "verifies")
            signer_check(not signer.ecdsa_verify(key.pubkey, bytes([msg[0] ^ 1]) + msg[1:], der), "wrong message")
        key_list = list(keys.values())
        txs = [signer_tx_from_vector(v) for v in vectors["transactions"]]
        for h in vectors["sighashes"]:
            tx, spent = txs[h["tx"]]
            got = signer.unified_sighash(tx, spent, h["input"], h["hash_type"], h["sigversion"])
            signer_check(got.hex() == h["sighash"], (h, got.hex()))
        for vector, (tx, spent) in zip(vectors["transactions"], txs):
            signer.sign_tx(tx, [key_list[i["key"]] for i in vector["vin"]], spent)
            signer_check(tx.serialize().hex() == vector["hex"], ("hex", vector["hex"]))
            signer_check(hash_to_hex(tx.txid()) == vector["txid"], "txid")
            signer_check(hash_to_hex(tx.wtxid()) == vector["wtxid"], "wtxid")
        # Hash types the unified message refuses, and SINGLE without its output.
        tx, spent = txs[0]
        two_inputs = Tx(vin=tx.vin * 2, vout=tx.vout)
        for args in ((tx, spent, 0, 0x01), (tx, spent, 0, 0x81), (two_inputs, spent * 2, 1, 0x23)):
            try:
                signer.unified_sighash(*args)
            except ValueError:
                continue
            raise AssertionError(f"hash type {args[3]:#x} accepted")

    def run_test(self):
        self.log("known answers: keys, addresses, signatures, signature hashes, transactions")
        self.known_answers()

        self.log("a spend of a coinbase mined to the signer's address is accepted in a block")
        node = self.nodes[0]
        node.start_and_wait(["-rpcdoccheck", f"-mocktime={NOW}"])
        key, other = signer.Key.from_seed("feature_tx_signer"), signer.Key.from_seed("other")
        node.generate(1, address=key.address)
        node.generate(signer.COINBASE_MATURITY)
        txid, _, value = signer.coinbase_output(node, 1)
        spend = signer.spend_coinbase(node, key, height=1, outputs=[(value - 20_000, other.script), (10_000, key.script)])

        broken = signer.create_spend(key, [(txid, 0, value)], [(value - 30_000, other.script)])
        sig = bytearray(broken.vin[0].witness[0])
        sig[10] ^= 1
        broken.vin[0].witness[0] = bytes(sig)
        refusal = self.block_with(node, broken)
        signer_check(str(refusal).startswith("mandatory-script-verify-flag-failed ("), refusal)

        reply = self.block_with(node, spend)
        signer_check(reply is None, reply)
        block = node.rpc("getblock", node.rpc("getbestblockhash"), 2)
        signer_check([t["txid"] for t in block["tx"]][1:] == [hash_to_hex(spend.txid())], block["tx"])
        signer_check(block["tx"][1]["hash"] == hash_to_hex(spend.wtxid()), "wtxid")

    def block_with(self, node, tx):
        tip = node.rpc("getbestblockhash")
        header = node.rpc("getblockheader", tip)
        height = header["height"] + 1
        bits = int(node.rpc("getmininginfo")["next"]["bits"], 16)
        coinbase = create_coinbase(height, signer.Key(1).script, extra=b"\x01", witness_nonce=True)
        txs = [coinbase, tx]
        coinbase.vout.append((0, witness_commitment_script(txs)))
        block = TestBlock(kind=1, prev=tip, time=max(NOW, header["time"] + 1), bits=bits, height=height, txs=txs)
        return block.solve(node)


if __name__ == "__main__":
    TxSignerTest().main()
