#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The chainstate stage of start-up with a generated chain: -loadblock, -reindex,
-stopafterblockimport, a data directory written by the block generator, -blocknotify and the RPC
warm-up answers while the chain loads; a missing, cut or wrong blocks-directory key refused with and
without -reindex, the block files untouched; a reindex that keeps the bytes it cannot read."""

import http.client
import os
import re
import time

from test_framework.blockgen import generate_blocks, write_datadir
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until

CHAIN_LENGTH = 60

# What RPC may answer while the node starts: the server's first text, then the init messages of the
# steps before the warm-up ends.
WARMUP_TEXTS = {"RPC server started", "Verifying wallet(s)…", "Loading wallet…", "Loading P2P addresses…",
                "Loading banlist…", "Loading block index…", "Verifying blocks…", "Pruning blockstore…",
                "Starting network threads…"}


class ChainstateBlocksTest(TarnwickTestFramework):
    num_nodes = 1

    def wait_lines(self, node, offset, lines):
        wait_until(lambda: all(line in node.debug_log()[offset:] for line in lines), node.timeout,
                   f"{lines} in the debug log")

    def run_test(self):
        node = self.nodes[0]
        chain = generate_blocks(self.binary, os.path.join(self.tmpdir, "chain.dat"), CHAIN_LENGTH)
        assert chain.heights == list(range(1, CHAIN_LENGTH + 1)), chain.heights
        again = generate_blocks(self.binary, os.path.join(self.tmpdir, "again.dat"), CHAIN_LENGTH)
        assert again.hashes == chain.hashes
        with open(chain.path, "rb") as a, open(again.path, "rb") as b:
            assert a.read() == b.read(), "the generator is not deterministic"

        self.log("-loadblock imports every generated block; a restart loads them")
        node.start_and_wait([f"-loadblock={chain.path}"])
        node.wait_for_log(f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} ")
        node.stop()
        offset = len(node.debug_log())
        node.start_and_wait()
        self.wait_lines(node, offset, ["Block index and chainstate loaded", f"block tree size = {CHAIN_LENGTH + 1}",
                                       f"nBestHeight = {CHAIN_LENGTH}"])
        node.stop()

        self.log("-reindex rebuilds the same chain from the block files, genesis connected first")
        offset = len(node.debug_log())
        node.start_and_wait(["-reindex"])
        self.wait_lines(node, offset, ["Reindexing finished", f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} "])
        text = node.debug_log()[offset:]
        assert re.search(r"UpdateTip: new best=[0-9a-f]{64} height=0 ", text), "genesis not connected on reindex"
        node.stop()
        offset = len(node.debug_log())
        node.start_and_wait()
        self.wait_lines(node, offset, [f"block tree size = {CHAIN_LENGTH + 1}", f"nBestHeight = {CHAIN_LENGTH}"])
        node.stop()

        self.key_file_case(node)
        self.unreadable_bytes_case(node, chain)

        self.log("a data directory written by the generator loads as it stands")
        other = self.new_node(1)
        self.nodes.append(other)
        written = write_datadir(self.binary, other.datadir, 12, kinds="3")
        assert written.path is None and written.tip_height == 12
        other.start_and_wait()
        self.wait_lines(other, 0, ["block tree size = 13", "nBestHeight = 12"])
        other.stop()

        self.log("-stopafterblockimport imports the whole file, exits 0 and loads no mempool")
        fresh = self.new_node(2)
        self.nodes.append(fresh)
        status, _, err = fresh.run_to_exit([f"-loadblock={chain.path}", "-stopafterblockimport"])
        assert status == 0 and err == "", (status, err)
        text = fresh.debug_log()
        assert "Stopping after block import" in text
        assert f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} " in text
        assert "Imported mempool transactions" not in text
        offset = len(text)
        fresh.start_and_wait()
        self.wait_lines(fresh, offset, [f"nBestHeight = {CHAIN_LENGTH}"])
        fresh.stop()

        self.log("RPC polled from launch answers only -28 with start-up texts, then succeeds")
        node.start()
        seen = []
        deadline = time.monotonic() + node.timeout
        while True:
            node.check_running()
            assert time.monotonic() < deadline, f"RPC still warming up; texts seen: {seen}"
            try:
                node.rpc("getrpcinfo", timeout=10)
                break
            except RPCError as e:
                assert e.code == -28, (e.code, e.message)
                if not seen or seen[-1] != e.message:
                    seen.append(e.message)
            except (ConnectionError, http.client.HTTPException, OSError):
                # Before the HTTP server listens (or before the cookie exists).
                pass
            time.sleep(0.005)
        assert seen, "no warm-up answer was seen"
        self.log(f"warm-up texts seen: {seen}")
        unexpected = [text for text in seen if text not in WARMUP_TEXTS]
        assert not unexpected, f"unexpected warm-up texts: {unexpected} (all seen: {seen})"
        node.stop()

        self.blocknotify_case()

    @staticmethod
    def block_store(blocks):
        """The bytes of every block and undo file."""
        store = {}
        for name in sorted(os.listdir(blocks)):
            if name.startswith(("blk", "rev")):
                with open(os.path.join(blocks, name), "rb") as f:
                    store[name] = f.read()
        return store

    def key_file_case(self, node):
        blocks = os.path.join(node.netdir, "blocks")
        key_path = os.path.join(blocks, "xor.dat")
        with open(key_path, "rb") as f:
            key = f.read()
        assert len(key) == 8 and key != bytes(8), key
        stored = self.block_store(blocks)
        put_back = "Put the original xor.dat back and start again"
        cases = [
            ("the key file missing", None,
             f"Error: The block files in {blocks} are obfuscated, but their key file {key_path} is missing. {put_back}: "
             "without it no block can be read, and -reindex cannot rebuild from them either.\n"),
            ("the key file cut to 3 bytes", key[:3],
             f"Error: The block files' key file {key_path} holds 3 bytes instead of 8. {put_back}.\n"),
            ("another key", bytes(b ^ 0x5a for b in key),
             f"Error: The block files' key file {key_path} does not fit the block files in {blocks}: read with it, none of "
             f"them begins with a whole block of this network. {put_back}.\n"),
        ]
        for what, content, expected in cases:
            self.log(f"{what}: the start is refused, with -reindex too, and the block files stay as they were")
            if os.path.exists(key_path):
                os.remove(key_path)
            if content is not None:
                with open(key_path, "wb") as f:
                    f.write(content)
            for args in ([], ["-reindex"]):
                node.assert_start_fails(expected, args)
                if content is None:
                    assert not os.path.exists(key_path), "a key file was written"
                else:
                    with open(key_path, "rb") as f:
                        assert f.read() == content
                assert self.block_store(blocks) == stored, f"{what} {args}: the block files changed"

        self.log("the key put back: the chain loads as it was")
        with open(key_path, "wb") as f:
            f.write(key)
        offset = len(node.debug_log())
        node.start_and_wait()
        self.wait_lines(node, offset, [f"block tree size = {CHAIN_LENGTH + 1}", f"nBestHeight = {CHAIN_LENGTH}"])
        node.stop()

    def unreadable_bytes_case(self, node, chain):
        self.log("a reindex keeps the bytes it cannot read and a second one recovers every block from them")
        blocks = os.path.join(node.netdir, "blocks")
        first = os.path.join(blocks, "blk00000.dat")
        with open(first, "r+b") as f:
            f.write(b"\xde\xad\xbe\xef")  # the genesis record's message start
        with open(first, "rb") as f:
            damaged = f.read()
        offset = len(node.debug_log())
        node.start_and_wait(["-reindex"])
        self.wait_lines(node, offset, [f"Keeping bytes 0 to {len(damaged)} of blk00000.dat, which the reindex could not use",
                                       "Reindexing finished", "initload thread exit"])
        assert node.rpc("getblockcount") == 0
        node.stop()
        with open(first, "rb") as f:
            assert f.read()[:len(damaged)] == damaged, "the reindex wrote over bytes it could not read"
        offset = len(node.debug_log())
        node.start_and_wait(["-reindex"])
        self.wait_lines(node, offset, ["Reindexing finished", f"UpdateTip: new best={chain.tip_hash} height={CHAIN_LENGTH} "])
        node.stop()

    def blocknotify_case(self):
        self.log("-blocknotify: tips connected while importing belong to initial download and run no command")
        notified = os.path.join(self.tmpdir, "notified.txt")
        commands = [f"-blocknotify=echo a%s >> {notified}", f"-blocknotify=echo b%s >> {notified}"]
        recent = self.new_node(3, commands)
        self.nodes.append(recent)
        count = 10
        # Recent enough that the node leaves initial download once the import is over.
        recent_chain = generate_blocks(self.binary, os.path.join(self.tmpdir, "recent.dat"), count,
                                       start_time=int(time.time()) - count * 720)
        recent.start_and_wait([f"-loadblock={recent_chain.path}"])
        recent.wait_for_log(f"UpdateTip: new best={recent_chain.tip_hash} height={count} ")
        recent.wait_for_log("Leaving InitialBlockDownload")
        recent.stop()
        assert not os.path.exists(notified), open(notified, encoding="utf-8").read()

        self.log("-blocknotify: each tip mined after initial download runs both commands")
        recent.start_and_wait()
        mined = recent.generate(2)

        def lines():
            if not os.path.exists(notified):
                return []
            with open(notified, encoding="utf-8") as f:
                return sorted(line.strip() for line in f if line.strip())
        wait_until(lambda: len(lines()) >= 4, recent.timeout, "four -blocknotify lines")
        expected = sorted(f"{prefix}{block}" for block in mined for prefix in ("a", "b"))
        assert lines() == expected, (lines(), expected)
        recent.stop()


if __name__ == "__main__":
    ChainstateBlocksTest().main()
