#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""REST headers, block hash by height and spent outputs; block filters over getblockfilter,
/rest/blockfilter and /rest/blockfilterheaders, on one node with -rest and -blockfilterindex."""

import json
from urllib.parse import quote

from test_framework import signer
from test_framework.blocktools import TestBlock, create_coinbase
from test_framework.framework import TarnwickTestFramework
from test_framework.rest import rest_request
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = [f"-mocktime={NOW}", "-rest", "-rpcdoccheck"]
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")
FORMAT_ERROR = "output format not found (available: .bin, .hex, .json)\r\n"
COUNT_ERROR = "Header count is invalid or out of acceptable range (1-2000): {}\r\n"


def compact_size(n):
    assert n < 0xfd
    return bytes([n])


class RestHeadersFiltersTest(TarnwickTestFramework):
    num_nodes = 1

    def get(self, path):
        return rest_request(self.node, path)

    def expect(self, path, status, body):
        got = self.get(path)
        assert got[:1] + got[2:] == (status, body.encode()), (path, got, status, body)
        assert got[1] == "text/plain", (path, got[1])

    def get_ok(self, path, content_type):
        status, ctype, body = self.get(path)
        assert status == 200, (path, status, body)
        assert ctype == content_type, (path, ctype)
        return body

    def get_json(self, path):
        body = self.get_ok(path, "application/json")
        assert body.endswith(b"\n") and not body.endswith(b"\n\n"), body[-10:]
        return json.loads(body)

    def get_hex(self, path):
        body = self.get_ok(path, "text/plain")
        assert body.endswith(b"\n"), body[-10:]
        return body[:-1].decode()

    def run_test(self):
        self.node = node = self.nodes[0]
        self.key = signer.Key.from_seed("interface_rest_headers_filters")

        self.log("without the index: getblockfilter -1, /rest/blockfilter 400")
        node.start_and_wait(BASE_ARGS)
        node.generate(2, address=self.key.address)
        node.generate(signer.COINBASE_MATURITY + 8)
        tip = node.rpc("getbestblockhash")
        assert_rpc_error(-1, "Index is not enabled for filtertype basic", node.rpc, "getblockfilter", tip)
        self.expect(f"/rest/blockfilter/basic/{tip}.bin", 400, "Index is not enabled for filtertype basic\r\n")
        self.expect(f"/rest/blockfilterheaders/basic/{tip}.json", 400, "Index is not enabled for filtertype basic\r\n")
        node.stop()

        node.start_and_wait(BASE_ARGS + ["-blockfilterindex"])
        wait_until(lambda: node.rpc("getindexinfo")["basic block filter index"]["synced"], what="the filter index")
        self.test_headers(node)
        self.test_block_hash_by_height(node)
        self.test_spent_outputs(node)
        self.test_filters(node)
        self.test_filter_headers(node)
        self.test_header_only_and_reorg(node)
        node.stop()

    def test_headers(self, node):
        self.log("/rest/headers: both path forms, the count rules and the byte layout")
        start = node.rpc("getblockhash", 1)
        default = self.get_json(f"/rest/headers/{start}.json")
        assert len(default) == 5 and default == self.get_json(f"/rest/headers/5/{start}.json")
        assert [h["height"] for h in default] == [1, 2, 3, 4, 5]
        assert default[0] == node.rpc("getblockheader", start), default[0]
        # The path's count wins over the query.
        assert len(self.get_json(f"/rest/headers/5/{start}.json?count=7")) == 5
        assert len(self.get_json(f"/rest/headers/{start}.json?count=7")) == 7
        for bad in ("0", "2001", "-1", "abc", "+5"):
            self.expect(f"/rest/headers/{start}.json?count={quote(bad, safe='')}", 400, COUNT_ERROR.format(bad))
            self.expect(f"/rest/headers/{bad}/{start}.json", 400, COUNT_ERROR.format(bad))
        height = node.rpc("getblockcount")
        assert len(self.get_json(f"/rest/headers/{start}.json?count=2000")) == height
        self.expect(f"/rest/headers/1/2/{start}.json", 400,
                    "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>\r\n")
        self.expect(f"/rest/headers/{start}/.json", 400, COUNT_ERROR.format(start))
        self.expect(f"/rest/headers/{start[:63]}.json", 400, f"Invalid hash: {start[:63]}\r\n")
        self.expect(f"/rest/headers/{start}", 404, FORMAT_ERROR)

        tip = node.rpc("getbestblockhash")
        raw = self.get_ok(f"/rest/headers/{tip}.bin?count=10", "application/octet-stream")
        assert len(raw) == 166 and raw.hex() == node.rpc("getblockheader", tip, False), raw.hex()
        assert self.get_hex(f"/rest/headers/{tip}.hex?count=10") == raw.hex()
        # A run from genesis holds its 80-byte version-1 header before the 166-byte ones.
        genesis = node.rpc("getblockhash", 0)
        run = self.get_ok(f"/rest/headers/3/{genesis}.bin", "application/octet-stream")
        expected = b"".join(bytes.fromhex(node.rpc("getblockheader", node.rpc("getblockhash", h), False)) for h in range(3))
        assert run == expected and len(node.rpc("getblockheader", genesis, False)) // 2 in (80, 166), len(run)
        unknown = "11" * 32
        assert self.get_ok(f"/rest/headers/{unknown}.bin", "application/octet-stream") == b""
        assert self.get_ok(f"/rest/headers/{unknown}.hex", "text/plain") == b"\n"
        assert self.get_ok(f"/rest/headers/{unknown}.json", "application/json") == b"[]\n"

    def test_block_hash_by_height(self, node):
        self.log("/rest/blockhashbyheight: display text in hex and JSON, stored order in binary")
        genesis = node.rpc("getblockhash", 0)
        assert self.get_hex("/rest/blockhashbyheight/0.hex") == genesis
        assert self.get_ok("/rest/blockhashbyheight/0.bin", "application/octet-stream") == bytes.fromhex(genesis)[::-1]
        assert self.get_json("/rest/blockhashbyheight/0.json") == {"blockhash": genesis}
        height = node.rpc("getblockcount")
        assert self.get_hex(f"/rest/blockhashbyheight/{height}.hex") == node.rpc("getbestblockhash")
        self.expect(f"/rest/blockhashbyheight/{height + 1}.hex", 404, "Block height out of range\r\n")
        for bad, shown in (("-1", "-1"), ("1.5", "1.5"), ("12a", "12a"), ("2147483648", "2147483648"),
                           ("1<2", "12"), ("", "")):
            self.expect(f"/rest/blockhashbyheight/{bad}.json", 400, f"Invalid height: {shown}\r\n")
        assert self.get_hex("/rest/blockhashbyheight/+7.hex") == node.rpc("getblockhash", 7)
        self.expect("/rest/blockhashbyheight/7", 404, FORMAT_ERROR)

    def test_spent_outputs(self, node):
        self.log("/rest/spenttxouts: genesis, and a block whose one transaction spends two outputs")
        genesis = node.rpc("getblockhash", 0)
        assert self.get_ok(f"/rest/spenttxouts/{genesis}.bin", "application/octet-stream") == b"\x01\x00"
        assert self.get_hex(f"/rest/spenttxouts/{genesis}.hex") == "0100"
        assert self.get_json(f"/rest/spenttxouts/{genesis}.json") == [[]]

        prevouts = [signer.coinbase_output(node, h) for h in (1, 2)]
        total = sum(value for _, _, value in prevouts)
        spend = signer.create_spend(self.key, prevouts, [(total - 20_000, self.key.script)])
        node.rpc("sendrawtransaction", spend.serialize().hex())
        block_hash = node.generate(1)[0]
        raw = self.get_ok(f"/rest/spenttxouts/{block_hash}.bin", "application/octet-stream")
        out = b"".join(signer._ser_output(value, self.key.script) for _, _, value in prevouts)
        assert raw == b"\x02\x00\x02" + out, raw.hex()
        assert self.get_hex(f"/rest/spenttxouts/{block_hash}.hex") == raw.hex()
        spent = self.get_json(f"/rest/spenttxouts/{block_hash}.json")
        assert len(spent) == 2 and spent[0] == [] and len(spent[1]) == 2, spent
        for entry, (txid, n, value) in zip(spent[1], prevouts):
            output = node.rpc("getblock", node.rpc("getblockhash", 1 + prevouts.index((txid, n, value))), 2)["tx"][0]["vout"][0]
            assert list(entry) == ["value", "scriptPubKey"], entry
            assert round(entry["value"] * signer.COIN) == value and entry["value"] == output["value"], (entry, output)
            assert entry["scriptPubKey"] == output["scriptPubKey"], (entry, output)
        self.expect(f"/rest/spenttxouts/{block_hash}/x.json", 400,
                    "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>\r\n")
        self.expect(f"/rest/spenttxouts/{block_hash}", 404, FORMAT_ERROR)
        unknown = "11" * 32
        self.expect(f"/rest/spenttxouts/{unknown}.bin", 404, f"{unknown} not found\r\n")
        self.expect(f"/rest/spenttxouts/{unknown[:10]}.bin", 400, f"Invalid hash: {unknown[:10]}\r\n")

    def test_filters(self, node):
        self.log("getblockfilter and /rest/blockfilter: one filter, three forms")
        block_hash = node.rpc("getbestblockhash")
        result = node.rpc("getblockfilter", block_hash)
        assert result == node.rpc("getblockfilter", block_hash, "basic")
        raw = self.get_ok(f"/rest/blockfilter/basic/{block_hash}.bin", "application/octet-stream")
        filt = bytes.fromhex(result["filter"])
        assert raw == b"\x00" + bytes.fromhex(block_hash)[::-1] + compact_size(len(filt)) + filt, raw.hex()
        assert self.get_hex(f"/rest/blockfilter/basic/{block_hash}.hex") == raw.hex()
        assert self.get_json(f"/rest/blockfilter/basic/{block_hash}.json") == {"filter": result["filter"]}
        assert_rpc_error(-5, "Unknown filtertype", node.rpc, "getblockfilter", block_hash, "BASIC")
        assert_rpc_error(-1, "Index is not enabled for filtertype v0", node.rpc, "getblockfilter", block_hash, "v0")
        assert_rpc_error(-5, "Block not found", node.rpc, "getblockfilter", "11" * 32)
        assert_rpc_error(-8, "blockhash", node.rpc, "getblockfilter", "xx", contains=True)
        self.expect(f"/rest/blockfilter/BASIC/{block_hash}.bin", 400, "Unknown filtertype BASIC\r\n")
        self.expect(f"/rest/blockfilter/v0/{block_hash}.bin", 400, "Index is not enabled for filtertype v0\r\n")
        self.expect(f"/rest/blockfilter/{block_hash}.bin", 400,
                    "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>\r\n")
        self.expect(f"/rest/blockfilter/basic/{block_hash}", 404, FORMAT_ERROR)
        self.expect(f"/rest/blockfilter/basic/{block_hash}.xml", 400, f"Invalid hash: {block_hash}.xml\r\n")
        self.expect(f"/rest/blockfilter/basic/{'11' * 32}.bin", 404, f"{'11' * 32} not found\r\n")

    def test_filter_headers(self, node):
        self.log("/rest/blockfilterheaders: count rules, the path's count first, opposite byte orders")
        start = node.rpc("getblockhash", 1)
        headers = [node.rpc("getblockfilter", node.rpc("getblockhash", h))["header"] for h in range(1, 11)]
        assert self.get_json(f"/rest/blockfilterheaders/basic/{start}.json") == headers[:5]
        assert self.get_json(f"/rest/blockfilterheaders/basic/10/{start}.json?count=3") == headers
        assert self.get_json(f"/rest/blockfilterheaders/basic/{start}.json?count=3") == headers[:3]
        raw = self.get_ok(f"/rest/blockfilterheaders/basic/{start}.bin", "application/octet-stream")
        assert raw == b"".join(bytes.fromhex(h)[::-1] for h in headers[:5]), raw.hex()
        hex_text = self.get_hex(f"/rest/blockfilterheaders/basic/{start}.hex?count=1")
        assert hex_text == bytes.fromhex(headers[0])[::-1].hex() and hex_text != headers[0]
        for bad in ("0", "2001", "-1", "abc", "+5"):
            self.expect(f"/rest/blockfilterheaders/basic/{start}.json?count={quote(bad, safe='')}", 400, COUNT_ERROR.format(bad))
            self.expect(f"/rest/blockfilterheaders/basic/{bad}/{start}.json", 400, COUNT_ERROR.format(bad))
        height = node.rpc("getblockcount")
        assert len(self.get_json(f"/rest/blockfilterheaders/basic/{start}.json?count=2000")) == height
        self.expect(f"/rest/blockfilterheaders/basic/1/2/{start}.json", 400,
                    "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>\r\n")
        self.expect(f"/rest/blockfilterheaders/basic/{start}", 404, FORMAT_ERROR)
        self.expect(f"/rest/blockfilterheaders/basic/{start}.xml", 400, f"Invalid hash: {start}.xml\r\n")
        self.expect(f"/rest/blockfilterheaders/nope/{start}.json", 400, "Unknown filtertype nope\r\n")
        unknown = "11" * 32
        assert self.get_ok(f"/rest/blockfilterheaders/basic/{unknown}.bin", "application/octet-stream") == b""
        assert self.get_ok(f"/rest/blockfilterheaders/basic/{unknown}.hex", "text/plain") == b"\n"
        assert self.get_ok(f"/rest/blockfilterheaders/basic/{unknown}.json", "application/json") == b"[]\n"

    def child(self, node, prev, tag):
        header = node.rpc("getblockheader", prev)
        self.clock = max(getattr(self, "clock", 0), header["time"]) + 1
        bits = int(header["bits"], 16)
        coinbase = create_coinbase(header["height"] + 1, PAYOUT, extra=b"\x01" + tag)
        return TestBlock(kind=1, prev=prev, time=self.clock, bits=bits, height=header["height"] + 1, txs=[coinbase])

    def test_header_only_and_reorg(self, node):
        self.log("a header-only block has no filter and no undo; a block reorganised away keeps its filter")
        tip = node.rpc("getbestblockhash")
        header_only = self.child(node, tip, b"header")
        assert header_only.solve(node, method="submitheader") is None
        hash_only = header_only.identity()
        message = "Filter not found. Block was not connected to active chain."
        assert_rpc_error(-5, message, node.rpc, "getblockfilter", hash_only)
        self.expect(f"/rest/blockfilter/basic/{hash_only}.bin", 404, message + "\r\n")
        self.expect(f"/rest/spenttxouts/{hash_only}.json", 404, f"{hash_only} undo not available\r\n")
        assert self.get_json(f"/rest/headers/{hash_only}.json") == []

        stale = tip
        stale_filter = node.rpc("getblockfilter", stale)
        # Two blocks on the old tip's parent outweigh it.
        parent = node.rpc("getblockheader", stale)["previousblockhash"]
        first = self.child(node, parent, b"fork1")
        first.solve(node)
        second = self.child(node, first.identity(), b"fork2")
        second.solve(node)
        assert node.rpc("getbestblockhash") == second.identity()
        assert node.rpc("getbestblockhash") != stale
        assert node.rpc("getblockheader", stale)["confirmations"] == -1
        assert node.rpc("getblockfilter", stale) == stale_filter
        assert self.get_json(f"/rest/blockfilter/basic/{stale}.json") == {"filter": stale_filter["filter"]}
        assert self.get_json(f"/rest/blockfilterheaders/basic/{stale}.json") == []
        assert self.get_json(f"/rest/headers/{stale}.json") == []
        # Undo data stays for a connected block off the active chain.
        assert self.get_json(f"/rest/spenttxouts/{stale}.json")[0] == []


if __name__ == "__main__":
    RestHeadersFiltersTest().main()
