#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Blocks a node stored after its last flush survive SIGKILL: a node that mined blocks and was killed
before any flush, or killed in the middle of mining, restarts without -reindex on the same tip with
the same coins as a node that received the same blocks and stopped cleanly; a block file torn in the
middle of its last block resumes at the last complete block, and the next block is written over the
torn record and reads back."""

import json
import os
import re
import struct
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.rest import rest_request
from test_framework.test_node import wait_until

MINED = 200
MORE = 5
# The coins tip flush after the node caught up would end the test's premise ("killed before any flush").
NODE_ARGS = ["-rest", "-debug=coindb"]
POST_SYNC_FLUSH = "Finished syncing to tip, syncing chainstate to disk"
RECOVERED = re.compile(r"Recovered (\d+) blocks written after the last flush \((blk\d{5}\.dat)(?: to (blk\d{5}\.dat))?\)")
UTXOS_PER_REQUEST = 15


def tip_lines(text):
    """(hash, height) of every tip update in a piece of debug log."""
    return [(h, int(n)) for h, n in re.findall(r"UpdateTip: new best=([0-9a-f]{64}) height=(\d+)", text)]


def block_records(node, n):
    """(offset, size) of every record in blkNNNNN.dat up to the space never written, read as the
    node stores them: each byte XORed with the blocks directory's key."""
    blocks = os.path.join(node.netdir, "blocks")
    with open(os.path.join(blocks, "xor.dat"), "rb") as f:
        key = f.read()
    with open(os.path.join(blocks, f"blk{n:05d}.dat"), "rb") as f:
        data = f.read()
    records = []
    pos = 0
    while pos + 12 <= len(data):
        raw = data[pos:pos + 12]
        if raw == bytes(12):
            break
        head = bytes(b ^ key[(pos + i) % len(key)] for i, b in enumerate(raw))
        size = struct.unpack("<Q", head[4:])[0]
        records.append((pos, size))
        pos += 12 + size
    return records


class UnflushedBlocksTest(TarnwickTestFramework):
    num_nodes = 5

    def restart(self, node, extra=None):
        """Starts the node again (no -reindex) and waits for start-up's activation of the best chain; the
        offset of this start in the debug log."""
        offset = len(node.debug_log())
        node.start_and_wait(NODE_ARGS + (extra or []))
        wait_until(lambda: "initload thread exit" in node.debug_log()[offset:], node.timeout, "the start-up activation")
        return offset

    def kill(self, node):
        assert POST_SYNC_FLUSH not in node.debug_log(), "a flush came before the kill"
        node.kill()

    def coins(self, node):
        """The unspent coinbase outputs of the active chain, as the coins view answers them: every
        coin of these chains, which hold coinbases only."""
        height = node.rpc("getblockcount")
        outpoints = []
        for h in range(1, height + 1):
            txid = node.rpc("getblock", node.rpc("getblockhash", h))["tx"][0]
            outpoints.append(f"{txid}-0")
        found = []
        for i in range(0, len(outpoints), UTXOS_PER_REQUEST):
            status, _, body = rest_request(node, "/rest/getutxos/" + "/".join(outpoints[i:i + UTXOS_PER_REQUEST]) + ".json")
            assert status == 200, (status, body)
            reply = json.loads(body)
            found.append((reply["bitmap"], [(u["height"], u["value"], u["scriptPubKey"]["hex"]) for u in reply["utxos"]]))
        return found

    def check_like_clean_node(self, node, reference):
        """The node's chain and coins against a reference that received the same blocks and stopped
        cleanly; the node's coins also pass the deepest check over the whole chain."""
        assert node.rpc("verifychain", 4, 0)
        height = node.rpc("getblockcount")
        reference.start_and_wait(NODE_ARGS)
        for h in range(1, height + 1):
            assert reference.rpc("submitblock", node.rpc("getblock", node.rpc("getblockhash", h), 0)) is None
        reference.stop()
        reference.start_and_wait(NODE_ARGS)
        assert reference.rpc("getbestblockhash") == node.rpc("getbestblockhash")
        assert self.coins(reference) == self.coins(node)
        reference.stop()

    def mine_more_and_restart(self, node, height):
        node.generate(MORE)
        node.stop()
        offset = self.restart(node)
        assert node.rpc("getblockcount") == height + MORE
        assert "after the last flush" not in node.debug_log()[offset:]
        node.stop()

    def run_test(self):
        self.killed_after_mining(self.nodes[0], self.nodes[1])
        self.killed_while_mining(self.nodes[2], self.nodes[3])
        self.torn_last_record(self.nodes[4])

    def killed_after_mining(self, node, reference):
        self.log(f"mined {MINED} blocks, killed before any flush")
        node.start_and_wait(NODE_ARGS)
        node.generate(MINED)
        tip = node.rpc("getbestblockhash")
        self.kill(node)
        offset = self.restart(node)
        assert node.rpc("getblockcount") == MINED
        assert node.rpc("getbestblockhash") == tip
        found = RECOVERED.search(node.debug_log()[offset:])
        assert found and int(found.group(1)) == MINED and found.group(3) is None, found
        self.check_like_clean_node(node, reference)
        self.mine_more_and_restart(node, MINED)

    def killed_while_mining(self, node, reference):
        self.log(f"killed in the middle of mining {MINED} blocks")
        node.start_and_wait(NODE_ARGS)
        errors = []

        def mine():
            try:
                node.generate(MINED)
            except Exception as e:  # the kill ends the call
                errors.append(e)

        miner = threading.Thread(target=mine)
        miner.start()
        deadline = time.monotonic() + node.timeout
        while not (tips := tip_lines(node.debug_log())) or tips[-1][1] < MINED // 3:
            assert time.monotonic() < deadline, "mining did not get going"
            time.sleep(0.002)
        self.kill(node)
        miner.join()
        last_hash, last_height = tip_lines(node.debug_log())[-1]
        assert last_height < MINED, "mining ended before the kill"
        self.log(f"killed at height {last_height} or just above")

        offset = self.restart(node)
        height = node.rpc("getblockcount")
        assert last_height <= height < MINED, (last_height, height)
        assert node.rpc("getblockhash", last_height) == last_hash
        assert RECOVERED.search(node.debug_log()[offset:]), "no recovery line"
        self.check_like_clean_node(node, reference)
        self.mine_more_and_restart(node, height)

    def torn_last_record(self, node):
        self.log("the last block's record torn in the middle")
        node.start_and_wait(NODE_ARGS)
        node.generate(MINED)
        below = node.rpc("getblockhash", MINED - 1)
        self.kill(node)
        records = block_records(node, 0)
        start, size = records[-1]
        with open(os.path.join(node.netdir, "blocks", "blk00000.dat"), "r+b") as f:
            f.truncate(start + 12 + size // 2)

        offset = self.restart(node)
        assert node.rpc("getblockcount") == MINED - 1
        assert node.rpc("getbestblockhash") == below
        log = node.debug_log()[offset:]
        # (Which check stops it depends on whether pre-allocation extended the file again meanwhile.)
        assert f"Stopped reading the records written after the last flush in blk00000.dat at offset {start}: " in log, log
        assert f"Truncated blk00000.dat to {start} bytes" in log, log
        assert node.rpc("verifychain", 4, 0)

        # The next block goes where the torn record began.
        new_tip = node.generate(1)[0]
        assert block_records(node, 0)[len(records) - 1][0] == start
        node.stop()
        offset = self.restart(node)
        assert "after the last flush" not in node.debug_log()[offset:]
        assert node.rpc("getblockcount") == MINED
        assert node.rpc("getbestblockhash") == new_tip
        assert node.rpc("getblock", new_tip, 0)
        assert node.rpc("verifychain", 4, 0)
        node.stop()


if __name__ == "__main__":
    UnflushedBlocksTest().main()
