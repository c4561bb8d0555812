#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""gettxoutproof and verifytxoutproof over HTTP with every reply checked against its help: proofs of
confirmed spends in the standard and the witness form, byte for byte as built here, verified on the
node and on a second one with -txindex; the search through unspent outputs and through the index; a
block without witness commitment; the refusals in their order; a block taken off the chain; a pruned
block."""

import struct

from test_framework import signer
from test_framework.blocktools import (TestBlock, create_coinbase, hash_to_hex, hex_to_hash, ser_compact_size,
                                       sha256d)
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = ["-rpcdoccheck", f"-mocktime={NOW}"]
PRUNE_ARGS = BASE_ARGS + ["-prune=1", "-fastprune"]
# Blocks that pruning always keeps below the tip.
KEEP = 288
COMMITMENT_PREFIX = bytes.fromhex("6a24aa21a9ed")


def proof_tree(leaves, matched):
    """A partial merkle tree over the leaves (internal byte order) keeping the paths to the matched
    positions, in its wire form."""
    n = len(leaves)

    def width(height):
        return (n + (1 << height) - 1) >> height

    def node_hash(height, pos):
        if height == 0:
            return leaves[pos]
        left = node_hash(height - 1, pos * 2)
        right = node_hash(height - 1, pos * 2 + 1) if pos * 2 + 1 < width(height - 1) else left
        return sha256d(left + right)

    bits, hashes = [], []

    def traverse(height, pos):
        below = any(p in matched for p in range(pos << height, min((pos + 1) << height, n)))
        bits.append(below)
        if height == 0 or not below:
            hashes.append(node_hash(height, pos))
            return
        traverse(height - 1, pos * 2)
        if pos * 2 + 1 < width(height - 1):
            traverse(height - 1, pos * 2 + 1)

    top = 0
    while width(top) > 1:
        top += 1
    traverse(top, 0)
    flags = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        flags[i // 8] |= bit << (i % 8)
    return struct.pack("<I", n) + ser_compact_size(len(hashes)) + b"".join(hashes) + ser_compact_size(len(flags)) + \
        bytes(flags)


def has_commitment(coinbase):
    return any(bytes.fromhex(out["scriptPubKey"]["hex"]).startswith(COMMITMENT_PREFIX)
               and len(bytes.fromhex(out["scriptPubKey"]["hex"])) >= 38 for out in coinbase["vout"])


def expected_proof(node, block_hash, positions, witness):
    """The proof of the transactions at the positions, built here from the block's parts."""
    block = node.rpc("getblock", block_hash, 2)
    header = bytes.fromhex(node.rpc("getblockheader", block_hash, False))
    txids = [hex_to_hash(tx["txid"]) for tx in block["tx"]]
    if not witness:
        return (header + proof_tree(txids, set(positions))).hex()
    coinbase = block["tx"][0]
    if has_commitment(coinbase):
        wtxids = [b"\x00" * 32] + [hex_to_hash(tx["hash"]) for tx in block["tx"][1:]]
        return (struct.pack("<i", -2) + header + proof_tree(txids, {0}) + bytes.fromhex(coinbase["hex"]) +
                proof_tree(wtxids, set(positions))).hex()
    return (struct.pack("<i", -1) + header + proof_tree(txids, set(positions) | {0}) + bytes.fromhex(coinbase["hex"]) +
            (b"\x01" if 0 in positions else b"\x00")).hex()


class TxoutProofTest(TarnwickTestFramework):
    num_nodes = 3

    def run_test(self):
        node, second = self.nodes[0], self.nodes[1]
        node.start_and_wait(BASE_ARGS)
        self.key = signer.Key.from_seed("rpc_txoutproof")
        node.generate(3, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        self.mine_spends(node)

        self.check_proofs(node)
        self.check_refusals(node)
        self.check_without_commitment(node)

        self.log("a second node with -txindex verifies the same proofs and finds spent transactions")
        second.start_and_wait(BASE_ARGS + ["-txindex"])
        for height in range(1, node.rpc("getblockcount") + 1):
            second.rpc("submitblock", node.rpc("getblock", node.rpc("getblockhash", height), 0))
        assert second.rpc("getbestblockhash") == node.rpc("getbestblockhash")
        wait_until(lambda: second.rpc("getindexinfo").get("txindex", {}).get("synced"), what="the index synced")
        self.check_with_index(node, second)
        self.check_off_chain(node)
        node.stop()
        second.stop()

        self.check_pruned(self.nodes[2])

    def mine_spends(self, node):
        """Block B holds spend1 (both outputs spent later, in block C) and spend2 (outputs unspent)."""
        _, _, value = signer.coinbase_output(node, 1)
        half = value // 2
        self.spend1 = signer.spend_coinbase(node, self.key, height=1,
                                            outputs=[(half, self.key.script), (half - 20_000, self.key.script)])
        self.spend2 = signer.spend_coinbase(node, self.key, height=2)
        for tx in (self.spend1, self.spend2):
            node.rpc("sendrawtransaction", tx.serialize().hex())
        self.block_b = node.generate(1, address=self.key.address)[0]
        spend1_id = hash_to_hex(self.spend1.txid())
        self.spend3 = signer.create_spend(self.key, [(spend1_id, 0, half), (spend1_id, 1, half - 20_000)],
                                          [(value - 40_000, self.key.script)])
        node.rpc("sendrawtransaction", self.spend3.serialize().hex())
        self.block_c = node.generate(1, address=self.key.address)[0]
        self.ids = {name: hash_to_hex(tx.txid()) for name, tx in
                    (("spend1", self.spend1), ("spend2", self.spend2), ("spend3", self.spend3))}

    def positions(self, node, block_hash, txids):
        block = node.rpc("getblock", block_hash, 1)
        return sorted(block["tx"].index(txid) for txid in txids)

    def check_proofs(self, node):
        self.log("a proof of an unspent transaction, found through its outputs, both forms as built here")
        spend2 = self.ids["spend2"]
        proof = node.rpc("gettxoutproof", [spend2])
        pos = self.positions(node, self.block_b, [spend2])
        assert proof == expected_proof(node, self.block_b, pos, witness=False), proof
        assert node.rpc("verifytxoutproof", proof) == [spend2]
        assert node.rpc("gettxoutproof", [spend2], self.block_b) == proof

        block = node.rpc("getblock", self.block_b, 2)
        assert has_commitment(block["tx"][0]), "the miner commits to the witnesses"
        for wanted in ([spend2], [spend2, self.ids["spend1"]], [block["tx"][0]["txid"]],
                       [block["tx"][0]["txid"], spend2]):
            reply = node.rpc("gettxoutproof", wanted, self.block_b, {"prove_witness": True})
            pos = self.positions(node, self.block_b, wanted)
            assert reply["proof"] == expected_proof(node, self.block_b, pos, witness=True), wanted
            assert reply["proof"].startswith("feffffff"), reply["proof"][:8]
            txs = [{"txid": block["tx"][p]["txid"], "wtxid": block["tx"][p]["hash"], "blockindex": p} for p in pos]
            assert reply["proven"] == {"blockhash": self.block_b, "blockheight": block["height"], "tx": txs}, reply
            verified = node.rpc("verifytxoutproof", reply["proof"], {"verify_witness": True})
            # The coinbase is named by its txid.
            wtxids = [{"wtxid": block["tx"][p]["txid"] if p == 0 else block["tx"][p]["hash"], "blockindex": p} for p in pos]
            tip = node.rpc("getblockcount")
            assert verified == {"blockheight": block["height"], "confirmations": tip - block["height"] + 1,
                                "blockhash": self.block_b, "tx": wtxids}, verified
            assert list(verified) == ["blockheight", "confirmations", "blockhash", "tx"], list(verified)
            named = node.rpc_as("verifytxoutproof", {"proof": reply["proof"], "verify_witness": True})
            assert named == verified, named
            # Each form read as the other proves nothing or does not read.
            for call in (lambda: node.rpc("verifytxoutproof", reply["proof"]),
                         lambda: node.rpc("verifytxoutproof", proof, {"verify_witness": True})):
                try:
                    assert call() in ([], {}), call()
                except RPCError as e:
                    assert e.code == -1, e.message
        # Bytes after a proof change nothing; a tree that matches nothing proves nothing, even for an
        # unknown block.
        assert node.rpc("verifytxoutproof", proof + "00ff") == [spend2]
        header = bytes.fromhex(node.rpc("getblockheader", self.block_b, False))
        txids = [hex_to_hash(t) for t in node.rpc("getblock", self.block_b, 1)["tx"]]
        assert node.rpc("verifytxoutproof", (header + proof_tree(txids, set())).hex()) == []
        stranger = bytearray(header)
        stranger[4] ^= 1  # another previous block: an unknown block
        assert node.rpc("verifytxoutproof", (bytes(stranger) + proof_tree(txids, set())).hex()) == []
        assert_rpc_error(-5, "Block not found in chain", node.rpc, "verifytxoutproof",
                         (bytes(stranger) + proof_tree(txids, {1})).hex())
        wrong_root = bytearray(header)
        wrong_root[36] ^= 1
        assert node.rpc("verifytxoutproof", (bytes(wrong_root) + proof_tree(txids, {1})).hex()) == []

    def check_refusals(self, node):
        self.log("refusals in their order")
        spend1, spend2, spend3 = self.ids["spend1"], self.ids["spend2"], self.ids["spend3"]
        assert_rpc_error(-5, "Transaction not yet in block", node.rpc, "gettxoutproof", [spend1])
        assert node.rpc("verifytxoutproof", node.rpc("gettxoutproof", [spend1], self.block_b)) == [spend1]
        assert_rpc_error(-8, "Parameter 'txids' cannot be empty", node.rpc, "gettxoutproof", [])
        assert_rpc_error(-8, "Invalid parameter, duplicated txid: " + spend2.upper(), node.rpc, "gettxoutproof",
                         [spend2, spend2.upper()])
        assert_rpc_error(-8, "txid must be of length 64 (not 2, for 'ab')", node.rpc, "gettxoutproof", ["ab"])
        assert_rpc_error(-5, "Block not found", node.rpc, "gettxoutproof", [spend2], "ab" * 32)
        assert_rpc_error(-8, "blockhash must be of length 64 (not 2, for 'ab')", node.rpc, "gettxoutproof", [spend2],
                         "ab")
        assert_rpc_error(-5, "Not all transactions found in specified or retrieved block", node.rpc, "gettxoutproof",
                         [spend2, spend3])
        assert_rpc_error(-5, "Not all transactions found in specified or retrieved block", node.rpc, "gettxoutproof",
                         [spend3], self.block_b)
        for text in ("abc", ""):
            assert_rpc_error(-8, f"proof must be hexadecimal string (not '{text}')", node.rpc, "verifytxoutproof", text)
        assert_rpc_error(-1, "DataStream::read(): end of data", node.rpc, "verifytxoutproof", "00" * 10, prefix=True)

    def check_without_commitment(self, node):
        self.log("a block of its coinbase alone, without witness commitment: marker -1 and the coinbase flag")
        tip = node.rpc("getbestblockhash")
        header = node.rpc("getblockheader", tip)
        height = header["height"] + 1
        coinbase = create_coinbase(height, self.key.script, extra=b"\x01proof")
        block = TestBlock(kind=1, prev=tip, time=max(NOW, header["time"] + 1), bits=int(header["bits"], 16),
                          height=height, txs=[coinbase])
        assert block.solve(node) is None
        block_hash = node.rpc("getbestblockhash")
        assert node.rpc("getblockcount") == height
        coinbase_id = hash_to_hex(coinbase.txid())
        reply = node.rpc("gettxoutproof", [coinbase_id], None, {"prove_witness": True})
        assert reply["proof"] == expected_proof(node, block_hash, [0], witness=True), reply["proof"]
        assert reply["proof"].startswith("ffffffff") and reply["proof"].endswith("01"), reply["proof"]
        standard = node.rpc("gettxoutproof", [coinbase_id])
        # One transaction: count 1, one hash, one flag byte 01.
        assert standard == node.rpc("getblockheader", block_hash, False) + "01000000" + "01" + \
            hex_to_hash(coinbase_id).hex() + "01" + "01", standard
        verified = node.rpc("verifytxoutproof", reply["proof"], {"verify_witness": True})
        assert verified["tx"] == [{"wtxid": coinbase_id, "blockindex": 0}], verified
        self.block_d = block_hash

    def check_with_index(self, node, second):
        spend1 = self.ids["spend1"]
        for proof in (node.rpc("gettxoutproof", [self.ids["spend2"]]),
                      node.rpc("gettxoutproof", [self.ids["spend2"]], None, {"prove_witness": True})["proof"]):
            witness = proof.startswith("feffffff")
            options = [{"verify_witness": True}] if witness else []
            assert second.rpc("verifytxoutproof", proof, *options) == node.rpc("verifytxoutproof", proof, *options)
        found = second.rpc("gettxoutproof", [spend1])
        assert found == node.rpc("gettxoutproof", [spend1], self.block_b), found
        # Two blocks: the one of the first txid with an unspent output lacks the other.
        both = [self.ids["spend3"], spend1]
        assert_rpc_error(-5, "Not all transactions found in specified or retrieved block", second.rpc, "gettxoutproof",
                         both)

    def check_off_chain(self, node):
        self.log("a block taken off the chain: its proof no longer verifies")
        proof = node.rpc("gettxoutproof", [self.ids["spend2"]], self.block_b)
        node.rpc("invalidateblock", self.block_b)
        assert_rpc_error(-5, "Block not found in chain", node.rpc, "verifytxoutproof", proof)
        node.rpc("reconsiderblock", self.block_b)
        assert node.rpc("verifytxoutproof", proof) == [self.ids["spend2"]]

    def check_pruned(self, node):
        self.log("a pruned block: its data is not available")
        node.start_and_wait(PRUNE_ARGS)
        node.generate(1)
        first_hash = node.rpc("getblockhash", 1)
        coinbase_id = node.rpc("getblock", first_hash)["tx"][0]
        while True:
            height = node.rpc("getblockcount")
            second = self.block_file(node, 1) if self.block_file(node, 2) else None
            if second and second["highest_block"] <= height - KEEP:
                break
            node.generate(50)
        node.rpc("pruneblockchain", second["highest_block"])
        assert node.rpc("getblockchaininfo")["pruneheight"] > 1
        assert_rpc_error(-1, "Block not available (pruned data)", node.rpc, "gettxoutproof", [coinbase_id], first_hash)
        node.stop()

    @staticmethod
    def block_file(node, n):
        try:
            return node.rpc("getblockfileinfo", n)
        except RPCError:
            return None


if __name__ == "__main__":
    TxoutProofTest().main()
