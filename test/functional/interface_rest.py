#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The REST interface over raw HTTP GETs: off without -rest, routing and request errors, /rest/tx for
pool and confirmed transactions with and without -txindex, /rest/block and /rest/block/notxdetails in
every format for active, stale, header-only, damaged (-blocksxor=0) and pruned blocks."""

import json
import os

from test_framework import signer
from test_framework.blocktools import TestBlock, create_coinbase
from test_framework.framework import TarnwickTestFramework
from test_framework.rest import rest_request
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = [f"-mocktime={NOW}", "-blocksxor=0"]
# The witness key-hash output of the harness's mining address.
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")
FORMAT_ERROR = "output format not found (available: .bin, .hex, .json)\r\n"
# Blocks that pruning always keeps below the tip.
KEEP = 288


class RestTest(TarnwickTestFramework):
    num_nodes = 1

    def get(self, path):
        return rest_request(self.node, path)

    def expect(self, path, status, body, content_type="text/plain"):
        got = self.get(path)
        want_body = body.encode() if isinstance(body, str) else body
        assert got[0] == status and got[2] == want_body, (path, got, status, want_body)
        if content_type is not None:
            assert got[1] == content_type, (path, got[1])

    def get_ok(self, path, content_type):
        status, ctype, body = self.get(path)
        assert status == 200, (path, status, body)
        assert ctype == content_type, (path, ctype)
        return body

    def get_json(self, path):
        body = self.get_ok(path, "application/json")
        assert body.endswith(b"\n") and not body.endswith(b"\n\n"), body[-10:]
        return json.loads(body)

    def run_test(self):
        self.node = node = self.nodes[0]
        self.key = signer.Key.from_seed("interface_rest")

        self.log("without -rest every REST path is an empty 404")
        node.start_and_wait(BASE_ARGS)
        node.generate(5, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY)
        tip = node.rpc("getbestblockhash")
        for path in (f"/rest/block/{tip}.json", f"/rest/tx/{'00' * 32}.hex", "/rest/nosuchendpoint"):
            self.expect(path, 404, "", content_type=None)
        node.stop()

        node.start_and_wait(BASE_ARGS + ["-rest"])
        self.test_routing(node)
        confirmed = self.test_tx(node)
        self.test_blocks(node)
        self.test_stale_and_header_only(node)
        node.stop()

        self.log("with -txindex a confirmed transaction is found, with its block hash")
        node.start_and_wait(BASE_ARGS + ["-rest", "-txindex"])
        txid, block_hash = confirmed
        wait_until(lambda: node.rpc("getindexinfo")["txindex"]["synced"], what="the transaction index")
        tx = self.get_json(f"/rest/tx/{txid}.json")
        assert tx["txid"] == txid and tx["blockhash"] == block_hash, tx
        # Damaged last: the index has read every block by now.
        self.test_damaged_block(node)
        node.stop()

        self.test_pruned(node)

    def test_routing(self, node):
        self.log("routing: first matching prefix, the format after the lookup")
        tip = node.rpc("getbestblockhash")
        self.expect("/rest/nosuchendpoint", 404, "", content_type=None)
        self.expect("/rest/block/notxdetails", 400, "Invalid hash: notxdetails\r\n")
        self.expect(f"/rest/block/{tip}.BIN", 400, f"Invalid hash: {tip}.BIN\r\n")
        self.expect(f"/rest/block/{tip}.xml", 400, f"Invalid hash: {tip}.xml\r\n")
        unknown = "11" * 32
        # A stored block without a format is a format error; an unknown one is not found whatever the suffix.
        for suffix in ("", "."):
            self.expect(f"/rest/block/{tip}{suffix}", 404, FORMAT_ERROR)
            self.expect(f"/rest/block/{unknown}{suffix}", 404, f"{unknown} not found\r\n")
        self.expect(f"/rest/block/{unknown}.bin", 404, f"{unknown} not found\r\n")
        self.expect(f"/rest/block/notxdetails/{tip}", 404, FORMAT_ERROR)
        # The query is cut before the suffix is looked for.
        assert self.get_json(f"/rest/block/notxdetails/{tip}.json?fmt=x.bin")["hash"] == tip

    def test_tx(self, node):
        self.log("/rest/tx: a pool transaction, then the same one confirmed")
        spend = signer.spend_coinbase(node, self.key, 1)
        txid = node.rpc("sendrawtransaction", spend.serialize().hex())
        tx = self.get_json(f"/rest/tx/{txid}.json")
        assert tx["txid"] == txid and "blockhash" not in tx, tx
        assert tx["hex"] == spend.serialize().hex()
        upper = self.get_json(f"/rest/tx/{txid.upper()}.json")
        assert upper == tx
        raw = self.get_ok(f"/rest/tx/{txid}.bin", "application/octet-stream")
        assert raw == spend.serialize()
        hex_body = self.get_ok(f"/rest/tx/{txid}.hex", "text/plain")
        assert hex_body.endswith(b"\n") and bytes.fromhex(hex_body.decode()[:-1]) == raw
        self.expect(f"/rest/tx/{txid}", 404, FORMAT_ERROR)
        self.expect(f"/rest/tx/{txid[:63]}.json", 400, f"Invalid hash: {txid[:63]}\r\n")

        block_hash = node.generate(1)[0]
        assert node.rpc("getrawmempool") == []
        # Without a transaction index only the pool is searched.
        self.expect(f"/rest/tx/{txid}.json", 404, f"{txid} not found\r\n")
        self.expect(f"/rest/tx/{txid}", 404, f"{txid} not found\r\n")
        return txid, block_hash

    def test_blocks(self, node):
        self.log("/rest/block and /notxdetails: the stored bytes and both JSON forms")
        block_hash = node.rpc("getbestblockhash")
        raw = self.get_ok(f"/rest/block/{block_hash}.bin", "application/octet-stream")
        assert raw.hex() == node.rpc("getblock", block_hash, 0)
        assert self.get_ok(f"/rest/block/notxdetails/{block_hash}.bin", "application/octet-stream") == raw
        for prefix in ("/rest/block/", "/rest/block/notxdetails/"):
            hex_body = self.get_ok(f"{prefix}{block_hash}.hex", "text/plain")
            assert hex_body == raw.hex().encode() + b"\n"
        full = self.get_json(f"/rest/block/{block_hash}.json")
        assert full == node.rpc("getblock", block_hash, 3)
        assert len(full["tx"]) == 2 and "prevout" in full["tx"][1]["vin"][0], full["tx"]
        ids = self.get_json(f"/rest/block/notxdetails/{block_hash}.json")
        assert ids == node.rpc("getblock", block_hash, 1)
        assert ids["tx"] == [t["txid"] for t in full["tx"]]

    def child(self, node, prev, tag):
        header = node.rpc("getblockheader", prev)
        self.clock = max(getattr(self, "clock", 0), header["time"]) + 1
        bits = int(header["bits"], 16)
        coinbase = create_coinbase(header["height"] + 1, PAYOUT, extra=b"\x01" + tag)
        return TestBlock(kind=1, prev=prev, time=self.clock, bits=bits, height=header["height"] + 1, txs=[coinbase])

    def test_stale_and_header_only(self, node):
        self.log("a stale-branch block is served; a header-only block is not fully downloaded")
        tip = node.rpc("getbestblockhash")
        parent = node.rpc("getblockheader", tip)["previousblockhash"]
        side = self.child(node, parent, b"side")
        assert side.solve(node) == "inconclusive"
        stale = side.identity()
        assert node.rpc("getbestblockhash") == tip
        raw = self.get_ok(f"/rest/block/{stale}.bin", "application/octet-stream")
        assert raw == side.serialize()
        block = self.get_json(f"/rest/block/notxdetails/{stale}.json")
        assert block["hash"] == stale and block["confirmations"] == -1, block

        header_only = self.child(node, tip, b"header")
        assert header_only.solve(node, method="submitheader") is None
        hash_only = header_only.identity()
        for prefix in ("/rest/block/", "/rest/block/notxdetails/"):
            for suffix in (".bin", ".json", ""):
                self.expect(f"{prefix}{hash_only}{suffix}", 404, f"{hash_only} not available (not fully downloaded)\r\n")

    def test_damaged_block(self, node):
        self.log("-blocksxor=0: a stored block with a raised transaction count is damaged on disk in every format, a 500")
        block_hash = node.rpc("getblockhash", 3)
        raw = bytes.fromhex(node.rpc("getblock", block_hash, 0))
        header_size = len(node.rpc("getblockheader", block_hash, False)) // 2
        assert raw[header_size] == 1, raw[header_size]
        blk = os.path.join(node.netdir, "blocks", "blk00000.dat")
        with open(blk, "r+b") as f:
            offset = f.read().index(raw)
            f.seek(offset + header_size)
            f.write(b"\x02")
        for prefix in ("/rest/block/", "/rest/block/notxdetails/"):
            for suffix in (".bin", ".hex", ".json"):
                self.expect(f"{prefix}{block_hash}{suffix}", 500, f"{block_hash} damaged on disk\r\n")
        try:
            node.rpc("getblock", block_hash, 0)
            raise AssertionError("getblock gave out a damaged block")
        except RPCError as e:
            assert e.message == "Block damaged on disk (blk00000.dat)", e.message
        # The node keeps serving.
        tip = node.rpc("getbestblockhash")
        assert self.get_json(f"/rest/block/notxdetails/{tip}.json")["hash"] == tip
        assert node.rpc("getblockcount") > 3

    def test_pruned(self, node):
        self.log("after pruning, a block whose file went is pruned data")
        args = BASE_ARGS + ["-rest", "-prune=1", "-fastprune"]
        node.start_and_wait(args)
        first = node.rpc("getblockhash", 1)
        while True:
            height = node.rpc("getblockcount")
            try:
                node.rpc("getblockfileinfo", 1)
                if node.rpc("getblockfileinfo", 0)["highest_block"] < height - KEEP:
                    break
            except RPCError:
                pass
            node.generate(100)
        assert node.rpc("pruneblockchain", height - KEEP) >= 1
        for prefix in ("/rest/block/", "/rest/block/notxdetails/"):
            for suffix in (".bin", ".hex", ".json", ""):
                self.expect(f"{prefix}{first}{suffix}", 404, f"{first} not available (pruned data)\r\n")
        tip = node.rpc("getbestblockhash")
        assert self.get_ok(f"/rest/block/{tip}.bin", "application/octet-stream").hex() == node.rpc("getblock", tip, 0)
        node.stop()

if __name__ == "__main__":
    RestTest().main()
