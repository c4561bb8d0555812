#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Compact block relay between nodes and with the harness's peer.

Two nodes negotiate compact blocks; once B has supplied A a block that alone was in flight, A
chooses B as a high-bandwidth announcer (both sides report it in getpeerinfo) and B's next block
reaches A as a "cmpctblock" that A rebuilds without asking for anything. A harness peer that sent
"sendcmpct" (true, 2) receives each new block of A as a "cmpctblock", asks for the coinbase with
"getblocktxn" and gets it. A peer sending a new block's compact form with a prefilled position past
the transaction count is disconnected ("invalid compact block", then the line of a local peer),
while the others keep relaying. Finally a third node behind B measures the time a new block takes
to cross the two hops.
"""

import struct
import time

from test_framework.blocktools import TestBlock, create_coinbase, hex_to_hash
from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import (
    INV_BLOCK,
    P2PPeer,
    deser_compact_size,
    header_size,
    ser_compact_size,
    ser_inv,
    ser_sendcmpct,
)
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng

DEBUG = ["-debug=net", "-debug=cmpctblock"]


def deser_cmpctblock(payload):
    """Header, nonce, short ids and prefilled entries (index, transaction bytes) of a compact block
    whose only prefilled transaction is the last thing in it."""
    size = header_size(payload[:4])
    header = payload[:size]
    nonce, = struct.unpack_from("<Q", payload, size)
    count, pos = deser_compact_size(payload, size + 8)
    short_ids = [int.from_bytes(payload[pos + 6 * i:pos + 6 * (i + 1)], "little") for i in range(count)]
    pos += 6 * count
    prefilled_count, pos = deser_compact_size(payload, pos)
    assert prefilled_count == 1, prefilled_count
    index, pos = deser_compact_size(payload, pos)
    return {"header": header, "nonce": nonce, "short_ids": short_ids, "prefilled": [(index, payload[pos:])]}


class P2PCompactBlocksTest(TarnwickTestFramework):
    num_nodes = 3
    extra_args = [["-maxsigcachesize=1"]] * num_nodes

    def run_test(self):
        self.rng = make_rng(109)
        node_a, node_b, node_c = self.nodes
        node_a.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node_a.p2p_port}"] + DEBUG)
        node_b.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{node_b.p2p_port}",
                               f"-connect=127.0.0.1:{node_a.p2p_port}"] + DEBUG)
        wait_until(lambda: len(node_a.rpc("getpeerinfo")) == 1, node_a.timeout, "B connected to A")

        self.log("B's blocks reach A; the one block in flight makes A choose B as high-bandwidth announcer")
        for _ in range(3):
            self.mine_and_sync(node_b, [node_a])
        wait_until(lambda: node_a.rpc("getpeerinfo")[0]["vep152_hb_to"], node_a.timeout, "A chose B")
        wait_until(lambda: node_b.rpc("getpeerinfo")[0]["vep152_hb_from"], node_b.timeout, "B saw it")
        assert not node_a.rpc("getpeerinfo")[0]["vep152_hb_from"]

        self.log("B's next block reaches A as a compact block, rebuilt without a request")
        tip = self.mine_and_sync(node_b, [node_a])
        node_b.wait_for_log(f"PeerManager::NewPoWValidBlock sending header-and-ids {tip} to peer=")
        node_a.wait_for_log(f"Successfully reconstructed block {tip} with 1 txn prefilled, 0 txn from mempool "
                            "(incl at least 0 from extra pool) and 0 txn requested\n")
        assert "sending getblocktxn " not in node_a.debug_log()
        assert "sending getdata " not in node_a.debug_log().split(f"Saw new cmpctblock header hash={tip}")[1]

        self.log("a harness peer in high-bandwidth mode gets each new block as a compact block")
        listener = self.connected_peer(node_a)
        listener.send_message("sendcmpct", ser_sendcmpct(True, 2))
        listener.send_message("inv", ser_inv([(INV_BLOCK, hex_to_hash(tip))]))
        listener.ping()
        for _ in range(2):
            tip = node_b.generate(1)[0]
            cmpct = deser_cmpctblock(listener.wait_for_message("cmpctblock"))
            assert cmpct["header"][4:36] == hex_to_hash(node_a.rpc("getblockheader", tip)["previousblockhash"])
            assert cmpct["short_ids"] == [] and cmpct["prefilled"][0][0] == 0, cmpct
            self.wait_tip(node_a, tip)
        # The coinbase asked for by position comes back as the block holds it.
        listener.send_message("getblocktxn", hex_to_hash(tip) + ser_compact_size(1) + ser_compact_size(0))
        blocktxn = listener.wait_for_message("blocktxn")
        assert blocktxn[:32] == hex_to_hash(tip)
        assert blocktxn[32:33] == ser_compact_size(1)
        assert blocktxn[33:] == cmpct["prefilled"][0][1]

        self.log("a compact block with a prefilled position past the transaction count disconnects its sender")
        bad = self.connected_peer(node_a)
        bad_id = self.peer_id(node_a, bad)
        header = node_a.rpc("getblockheader", tip)
        height = header["height"] + 1
        block = TestBlock(kind=1, prev=tip, time=header["time"] + 1, bits=int(header["bits"], 16), height=height,
                          txs=[create_coinbase(height, bytes.fromhex("0014") + bytes(20), commit_witness=True,
                                               witness_nonce=True)])
        block.solve(node_a, method="submitheader")
        coinbase = block.txs[0].serialize()
        payload = block.header() + struct.pack("<Q", 7) + ser_compact_size(0) + ser_compact_size(1)
        payload += ser_compact_size(1) + coinbase
        bad.send_message("cmpctblock", payload)
        assert bad.wait_closed(node_a.timeout), "the connection stays open"
        node_a.wait_for_log(f"Misbehaving: peer={bad_id}: invalid compact block\n")
        node_a.wait_for_log(f"Warning: disconnecting but not discouraging local peer {bad_id}!\n")
        tip = node_b.generate(1)[0]
        listener.wait_for_message("cmpctblock")
        self.wait_tip(node_a, tip)
        listener.ping()

        self.log("time for a new block to cross two hops: B to A to C")
        node_c.start_and_wait([f"-connect=127.0.0.1:{node_a.p2p_port}"] + DEBUG)
        self.wait_tip(node_c, tip)
        for _ in range(2):
            self.mine_and_sync(node_b, [node_a, node_c])
        timings = []
        for _ in range(5):
            start = time.monotonic()
            tip = node_b.generate(1)[0]
            deadline = start + node_c.timeout
            while node_c.rpc("getbestblockhash") != tip:
                assert time.monotonic() < deadline, "the block did not reach C"
                time.sleep(0.002)
            timings.append(time.monotonic() - start)
        self.log("two hops: " + ", ".join(f"{t * 1000:.0f} ms" for t in timings) +
                 f"; median {sorted(timings)[len(timings) // 2] * 1000:.0f} ms (generatetoaddress included)")
        assert f"Successfully reconstructed block {tip}" in node_c.debug_log()

        listener.close()
        node_c.stop()
        node_b.stop()
        node_a.stop()

    def mine_and_sync(self, miner, others):
        tip = miner.generate(1)[0]
        for node in others:
            self.wait_tip(node, tip)
        return tip

    @staticmethod
    def wait_tip(node, tip):
        wait_until(lambda: node.rpc("getbestblockhash") == tip, node.timeout, f"the node at {tip}")

    def connected_peer(self, node):
        peer = P2PPeer.connect(node.p2p_port, self.rng)
        peer.handshake()
        peer.version_handshake()
        return peer

    @staticmethod
    def peer_id(node, peer):
        def entry():
            return next((p for p in node.rpc("getpeerinfo") if p["addr"].endswith(f":{peer.local_port}")), None)
        wait_until(lambda: entry() is not None, node.timeout, "the node to list the peer")
        return entry()["id"]


if __name__ == "__main__":
    P2PCompactBlocksTest().main()
