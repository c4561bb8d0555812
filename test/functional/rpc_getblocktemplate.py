#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""getblocktemplate over HTTP: a template of each work kind turned into a block that submitblock
accepts, the request's option errors, long polling (including a stop during a poll) and proposals."""

import threading
import time

from test_framework.blocktools import (
    TemplateTx,
    TestBlock,
    WORK_KINDS,
    create_coinbase,
    sha256d,
)
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

# The witness key-hash output of the harness's mining address.
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")
NOW = REGTEST_GENESIS_TIME + 3600
RULES = ["segwit", "blake2b"]


class GetBlockTemplateTest(TarnwickTestFramework):
    num_nodes = 1

    def gbt(self, **request):
        request.setdefault("rules", RULES)
        return self.nodes[0].rpc("getblocktemplate", request)

    def block_from(self, tmpl, tag=b""):
        """The block a miner makes of the template: a coinbase paying "coinbasevalue" with the
        template's witness commitment and the zero witness nonce, then the template's transactions."""
        coinbase = create_coinbase(tmpl["height"], PAYOUT, value=tmpl["coinbasevalue"], extra=b"\x01" + tag,
                                   witness_nonce=True)
        if "default_witness_commitment" in tmpl:
            coinbase.vout.append((0, bytes.fromhex(tmpl["default_witness_commitment"])))
        txs = [coinbase] + [TemplateTx(entry) for entry in tmpl["transactions"]]
        kind = WORK_KINDS.index(tmpl["work_kind"])
        return TestBlock(kind=kind, prev=tmpl["previousblockhash"], time=tmpl["curtime"], bits=int(tmpl["bits"], 16),
                         height=tmpl["height"], txs=txs, version=tmpl["version"] & 0x7FFFFFFF)

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(["-rpcdoccheck", f"-mocktime={NOW}"])
        node.generate(2)

        self.log("a template of each kind becomes a block that submitblock accepts")
        for kind in WORK_KINDS:
            tmpl = self.gbt(work_kind=kind)
            assert tmpl["work_kind"] == kind
            assert tmpl["version"] >= 1 << 31
            assert tmpl["previousblockhash"] == node.rpc("getbestblockhash")
            assert tmpl["rules"] == ["csv", "!segwit", "!blake2b", "!sha256d", "!fp8gym", "!poseidon2", "reduced_data"]
            height = node.rpc("getblockcount")
            assert tmpl["height"] == height + 1
            block = self.block_from(tmpl)
            assert block.solve(node) is None, kind
            assert node.rpc("getblockcount") == height + 1
            assert node.rpc("submitblock", block.hex()) == "duplicate"
        default = self.gbt()
        assert default["work_kind"] == "blake2b"
        assert default["longpollid"].startswith(node.rpc("getbestblockhash"))

        self.log("option errors")
        segwit_text = ("getblocktemplate must be called with the segwit rule set "
                       "(call with {\"rules\": [\"segwit\"]})")
        assert_rpc_error(-8, segwit_text, self.gbt, rules=["blake2b"])
        assert_rpc_error(-8, segwit_text, self.gbt, rules=[])
        assert_rpc_error(-8, "Support for 'blake2b' rule requires explicit client support", self.gbt, rules=["segwit"])
        assert_rpc_error(-8, "Specified blockmaxsize (87841638446236) exceeds consensus maximum block size",
                         self.gbt, blockmaxsize=87841638446236)
        assert self.gbt(blockmaxsize=87841638446235)["height"] == default["height"]
        assert_rpc_error(-3, "Amount out of range", self.gbt, minfeerate=-1)
        assert_rpc_error(-8, "work_kind must be blake2b, sha256d, fp8gym, or poseidon2", self.gbt, work_kind="SHA256D")
        assert_rpc_error(-1, "options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT", self.gbt,
                         blockreservedweight=1999, contains=True)
        assert self.gbt(blockreservedweight=2000)["height"] == default["height"]
        assert_rpc_error(-8, "Invalid mode", self.gbt, mode=5)

        self.log("proposals: valid, stored, another parent, bad hex, a mutated sha256d copy")
        tmpl = self.gbt(work_kind="sha256d")
        block = self.block_from(tmpl)
        reply = node.rpc("getblocktemplate", {"mode": "proposal", "data": block.hex()})
        assert reply is None, reply
        assert block.solve(node) is None
        assert node.rpc("getblocktemplate", {"mode": "proposal", "data": block.hex()}) == "duplicate"
        mutated = TestBlock(kind=1, prev=block.prev, time=block.time, bits=block.bits, height=block.height + 1,
                            txs=block.txs, nonce=block.nonce, version=block.version)
        assert mutated.identity() == block.identity()
        assert node.rpc("getblocktemplate", {"mode": "proposal", "data": mutated.hex()}) == "bad-header-mutated"
        stale = self.block_from(tmpl, tag=b"stale")
        assert node.rpc("getblocktemplate", {"mode": "proposal", "data": stale.hex()}) == "inconclusive-not-best-prevblk"
        assert_rpc_error(-22, "Block decode failed", node.rpc, "getblocktemplate", {"mode": "proposal", "data": "zz"})
        wrong_root = self.block_from(self.gbt(work_kind="sha256d"))
        wrong_root.merkle = sha256d(b"wrong")
        assert node.rpc("getblocktemplate", {"mode": "proposal", "data": wrong_root.hex()}) == "bad-txnmrklroot"

        self.log("long poll: another block's id at once; a 63-character id; the tip's id until another client mines")
        tmpl = self.gbt()
        old_id = node.rpc("getblockhash", tmpl["height"] - 2) + "0"
        start = time.monotonic()
        assert self.gbt(longpollid=old_id)["height"] == tmpl["height"]
        assert time.monotonic() - start < 5
        assert_rpc_error(-8, f"longpollid must be of length 64 (not 63, for '{tmpl['longpollid'][:63]}')",
                         self.gbt, longpollid=tmpl["longpollid"][:63])

        replies = []
        poller = threading.Thread(target=lambda: replies.append(self.gbt(longpollid=tmpl["longpollid"])))
        poller.start()
        time.sleep(0.5)
        assert poller.is_alive()
        node.generate(1)
        poller.join(node.timeout)
        assert not poller.is_alive()
        assert replies[0]["height"] == tmpl["height"] + 1

        self.log("a stop request during a poll ends the node within seconds")
        tmpl = self.gbt()
        errors = []

        def poll():
            try:
                self.gbt(longpollid=tmpl["longpollid"])
            except Exception as e:  # the reply may be an error or a dropped connection
                errors.append(e)

        poller = threading.Thread(target=poll)
        poller.start()
        time.sleep(0.5)
        assert poller.is_alive()
        start = time.monotonic()
        node.rpc("stop")
        node.wait_for_exit()
        assert time.monotonic() - start < 10, time.monotonic() - start
        poller.join(node.timeout)
        assert not poller.is_alive()


if __name__ == "__main__":
    GetBlockTemplateTest().main()
