#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Block and header submission over HTTP: submitblock and submitheader with blocks built here from
the tip, solved by resubmitting the next nonce while the node answers "high-hash"."""

import threading

from test_framework.blocktools import (
    TestBlock,
    WORK_KINDS,
    create_coinbase,
    sha256d,
    submit_or_error,
)
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import REGTEST_GENESIS_TIME, assert_rpc_error

# The witness key-hash output of the harness's mining address.
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")
NOW = REGTEST_GENESIS_TIME + 3600


class SubmitBlockTest(TarnwickTestFramework):
    num_nodes = 1

    def next_time(self):
        self.clock += 1
        return self.clock

    def child(self, kind, prev=None, height=None, coinbase=None, tag=b""):
        """An unsolved block of the kind on prev (default: the tip) at the right height."""
        node = self.nodes[0]
        if prev is None:
            prev, height = node.rpc("getbestblockhash"), node.rpc("getblockcount") + 1
        coinbase = coinbase or create_coinbase(height, PAYOUT, extra=b"\x01" + tag)
        return TestBlock(kind=kind, prev=prev, time=self.next_time(), bits=self.bits[kind], height=height, txs=[coinbase])

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(["-rpcdoccheck", f"-mocktime={NOW}"])
        self.clock = NOW + 60

        # The target of each kind, as the node reports it for the next block of the tip's kind.
        self.bits = {}
        for index, kind in enumerate(WORK_KINDS):
            node.generate(1, kind=kind)
            self.bits[index] = int(node.rpc("getmininginfo")["next"]["bits"], 16)

        self.log("a valid block of each kind: null and the new tip; again: duplicate, the dummy ignored")
        for index in range(len(WORK_KINDS)):
            height = node.rpc("getblockcount")
            old_tip = node.rpc("getbestblockhash")
            block = self.child(index)
            reply = block.solve(node)
            assert reply is None, (WORK_KINDS[index], reply)
            assert node.rpc("getblockcount") == height + 1
            tip = node.rpc("getbestblockhash")
            assert tip != old_tip and node.rpc("getblockhash", height + 1) == tip
            if index != 0:
                assert tip == block.identity(), (tip, block.identity())
            assert node.rpc("submitblock", block.hex()) == "duplicate"
            assert node.rpc("submitblock", block.hex(), "anything") == "duplicate"
            assert node.rpc("submitblock", block.hex(), None) == "duplicate"
            if index == 1:
                sha_block = block

        self.log("a wrong merkle root is a reply, not an error; the tip stays")
        tip = node.rpc("getbestblockhash")
        bad = self.child(1)
        bad.merkle = b"\x11" * 32
        assert bad.solve(node) == "bad-txnmrklroot"
        assert node.rpc("getbestblockhash") == tip

        self.log("a coinbase committing to its witness without the nonce is completed and accepted")
        height = node.rpc("getblockcount")
        wrong = self.child(2, coinbase=create_coinbase(height + 1, PAYOUT, commit_witness=True))
        wrong.txs[0].vout[1] = (0, wrong.txs[0].vout[1][1][:-1] + b"\x00")
        assert wrong.solve(node) == "bad-witness-merkle-match"
        committed = self.child(2, coinbase=create_coinbase(height + 1, PAYOUT, commit_witness=True))
        assert not committed.txs[0].has_witness()
        assert committed.solve(node) is None
        assert node.rpc("getbestblockhash") == committed.identity()

        self.log("a valid block on a side branch that does not become the tip: inconclusive")
        parent = node.rpc("getblockhash", height)
        side = self.child(3, prev=parent, height=height + 1, tag=b"side")
        assert side.solve(node) == "inconclusive"
        assert node.rpc("getbestblockhash") == committed.identity()

        self.log("text that is not a block: -22")
        for text in ("abc", "", "zz", sha_block.hex()[:200]):
            assert_rpc_error(-22, "Block decode failed", node.rpc, "submitblock", text)
            assert_rpc_error(-22, "Block decode failed", node.rpc, "submitblock", text, "dummy")

        self.log("a copy of an accepted sha256d block with another height is refused; the entry stays valid")
        tip, count = node.rpc("getbestblockhash"), node.rpc("getblockcount")
        mutated = TestBlock(kind=1, prev=sha_block.prev, time=sha_block.time, bits=sha_block.bits,
                            height=sha_block.height + 1, txs=sha_block.txs, nonce=sha_block.nonce)
        assert mutated.identity() == sha_block.identity()
        assert node.rpc("submitblock", mutated.hex()) == "bad-header-mutated"
        assert_rpc_error(-25, "bad-header-mutated", node.rpc, "submitheader", mutated.header().hex())
        assert (node.rpc("getbestblockhash"), node.rpc("getblockcount")) == (tip, count)
        # Still a valid, stored block: not "duplicate-invalid", and its header is still taken.
        assert node.rpc("submitblock", sha_block.hex()) == "duplicate"
        assert node.rpc("submitheader", sha_block.header().hex()) is None
        assert node.rpc("getblockhash", sha_block.height) == sha_block.identity()

        self.log("submitheader: a child of the tip twice null, its own child accepted, no new tip")
        header_block = self.child(1, tag=b"header")
        assert header_block.solve(node, method="submitheader") is None
        assert node.rpc("submitheader", header_block.header().hex()) is None
        assert (node.rpc("getbestblockhash"), node.rpc("getblockcount")) == (tip, count)
        assert node.rpc("getblockheader", header_block.identity())["nTx"] == 0
        assert_rpc_error(-1, "Block not available (not fully downloaded)", node.rpc, "getblock",
                            header_block.identity())
        grandchild = self.child(3, prev=header_block.identity(), height=count + 2, tag=b"grandchild")
        assert grandchild.solve(node, method="submitheader") is None
        # The headers alone do not move the tip; the block then does.
        assert node.rpc("getbestblockhash") == tip
        assert node.rpc("submitblock", header_block.hex()) is None
        assert node.rpc("getbestblockhash") == header_block.identity()

        self.log("submitheader: an unknown parent names the parent's hash")
        orphan = self.child(2, prev="ab" * 32, height=50)
        assert_rpc_error(-25, f"Must submit previous header ({'ab' * 32}) first", node.rpc, "submitheader",
                            orphan.header().hex())

        self.log("submitheader: a failing nonce is high-hash")
        failing = self.child(1, tag=b"failing")
        for _ in range(1000):
            if submit_or_error(node, "submitheader", failing) == "high-hash":
                break
            failing.nonce += 1
        else:
            raise AssertionError("every nonce met the target")

        self.log("submitheader: the 80-byte form decodes, and header checks refuse it; bad text is -22")
        v1 = self.child(1, tag=b"v1")
        v1.v1 = True
        assert len(v1.header()) == 80
        assert_rpc_error(-25, "bad-version-blake2b", node.rpc, "submitheader", v1.header().hex())
        good = self.child(1).header().hex()
        for text in (good[:158], good[:-1], "", "zz" * 80):
            assert_rpc_error(-22, "Block header decode failed", node.rpc, "submitheader", text)

        self.log("the header known first: a copy with another height is refused, then the honest block connects")
        honest = self.child(1, tag=b"honest")
        assert honest.solve(node, method="submitheader") is None
        copy = TestBlock(kind=1, prev=honest.prev, time=honest.time, bits=honest.bits, height=honest.height + 5,
                         txs=honest.txs, nonce=honest.nonce)
        assert node.rpc("submitblock", copy.hex()) == "bad-header-mutated"
        assert_rpc_error(-25, "bad-header-mutated", node.rpc, "submitheader", copy.header().hex())
        assert node.rpc("submitblock", honest.hex()) is None
        assert node.rpc("getbestblockhash") == honest.identity()

        self.log("two clients submitting different blocks at once each get their own block's verdict")
        for round_number in range(4):
            height = node.rpc("getblockcount")
            valid = self.child(1, tag=b"valid%d" % round_number)
            assert valid.solve(node, method="submitheader") is None
            broken = self.child(2, tag=b"broken%d" % round_number)
            broken.merkle = sha256d(b"broken")
            assert broken.solve(node) == "bad-txnmrklroot"
            replies = {}
            barrier = threading.Barrier(2)

            def send(name, block):
                barrier.wait()
                replies[name] = node.rpc("submitblock", block.hex())

            threads = [threading.Thread(target=send, args=("valid", valid)),
                       threading.Thread(target=send, args=("broken", broken))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(node.timeout)
            assert replies == {"valid": None, "broken": "bad-txnmrklroot"}, replies
            assert node.rpc("getblockcount") == height + 1
            assert node.rpc("getbestblockhash") == valid.identity()


if __name__ == "__main__":
    SubmitBlockTest().main()
