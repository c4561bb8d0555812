#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Damage on disk met at start and by readers, through a node with a wallet paid by 110 blocks:

- xor.dat with byte 0, then byte 6, flipped: a plain start, -reindex and -reindex-chainstate are each
  refused naming xor.dat, nothing in the blocks directory or the chainstate changes, and the original
  key put back gives the whole chain and the wallet's balance;
- a reindex that reads not one block from a block file holding data stops naming the file, and once
  the file is mended the next start finishes the reindex;
- one byte flipped in the log of the transaction, coin statistics or block filter index database: the
  start with that index ends with exit status 1 and a message naming the index, its directory, LevelDB's
  reason and the remedy, and the remedy rebuilds the index;
- byte 5 (inside the stored block hash) of the genesis record of fltr00000.dat flipped, and of block
  2's: REST, getblockfilter and getcfilters no longer serve those records, scanblocks over them is
  refused rather than answered as completed, and the log names them;
- the total amount of the coin statistics index's record at height 150 (of 160) raised by one coin, its
  checksums valid: gettxoutsetinfo refuses that record, invalidateblock of block 151 and one block
  mined stop the index and not the node, gettxoutsetinfo then answers that the index cannot be used (a
  walk still answers), a restart stops it again, and the remedy it names rebuilds it.
"""

import os
import shutil
import struct

from test_framework.damage import flip_byte
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import wait_indexes_synced
from test_framework.leveldb import NodeDatabase
from test_framework.p2p import P2PPeer, deser_compact_size
from test_framework.rest import rest_request
from test_framework.test_node import wait_until
from test_framework.v2_transport import make_rng
from test_framework.wallet_cli import expect_error, expect_result, wallet_cli

HEIGHT = 110
# The wallet the node loads at every start.
WALLET = ["-wallet=w"]
FILTER_TYPE_BASIC = 0
# (getindexinfo's name, its option, its database below the network directory)
INDEXES = [
    ("txindex", "-txindex", os.path.join("indexes", "txindex")),
    ("coinstatsindex", "-coinstatsindex", os.path.join("indexes", "coinstats", "db")),
    ("basic block filter index", "-blockfilterindex=basic", os.path.join("indexes", "blockfilter", "basic", "db")),
]
INDEX_ARGS = [option for _, option, _ in INDEXES]
INDEX_NAMES = [name for name, _, _ in INDEXES]


def tree_bytes(top):
    """Every file below the directory, by relative path, with its bytes."""
    found = {}
    for root, _, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = f.read()
    return found


class DamagedStoresTest(TarnwickTestFramework):
    num_nodes = 1

    def run_test(self):
        node = self.nodes[0]
        self.blocks = os.path.join(node.netdir, "blocks")
        self.key_path = os.path.join(self.blocks, "xor.dat")

        node.start_and_wait()
        expect_result(wallet_cli(node, None, "createwallet", "w"))
        address = expect_result(wallet_cli(node, "w", "getnewaddress"))
        node.generate(HEIGHT, address=address)
        self.address = address
        self.balance = expect_result(wallet_cli(node, "w", "getbalance"))
        assert self.balance > 0, self.balance
        node.stop()

        self.flipped_key_case(node)
        self.unreadable_file_case(node)
        self.damaged_index_case(node)
        self.damaged_filter_record_case(node)
        self.damaged_coinstats_record_case(node)

    def expect_whole_chain(self, node):
        node.start_and_wait(WALLET)
        # A reindex that resumes runs on after the start.
        wait_until(lambda: node.rpc("getblockcount") == HEIGHT, node.timeout, f"the chain at height {HEIGHT}")
        assert expect_result(wallet_cli(node, "w", "getbalance")) == self.balance
        node.stop()

    def flipped_key_case(self, node):
        with open(self.key_path, "rb") as f:
            key = f.read()
        assert len(key) == 8 and key != bytes(8), key
        expected = (f"Error: The block files' key file {self.key_path} does not fit the block files in {self.blocks}: read with "
                    "it, none of them begins with a whole block of this network. Put the original xor.dat back and start "
                    "again.\n")
        for byte in (0, 6):
            self.log(f"xor.dat with byte {byte} flipped: every start is refused and nothing changes")
            # Everything but the key file itself.
            stores = {name: tree_bytes(os.path.join(node.netdir, name)) for name in ("blocks", "chainstate")}
            del stores["blocks"]["xor.dat"]
            flipped = bytearray(key)
            flipped[byte] ^= 0xFF
            with open(self.key_path, "wb") as f:
                f.write(flipped)
            for args in ([], ["-reindex"], ["-reindex-chainstate"]):
                node.assert_start_fails(expected, WALLET + args)
                for name, stored in stores.items():
                    now = tree_bytes(os.path.join(node.netdir, name))
                    now.pop("xor.dat", None)
                    assert now == stored, f"byte {byte} {args}: {name} changed"
            self.log(f"the original key back (after byte {byte}): the whole chain and the wallet's balance")
            with open(self.key_path, "wb") as f:
                f.write(key)
            self.expect_whole_chain(node)

    def unreadable_file_case(self, node):
        self.log("a reindex that reads no block from a block file holding data stops naming the file")
        damaged = os.path.join(self.blocks, "blk00001.dat")
        with open(damaged, "wb") as f:
            f.write(bytes(range(256)) * 8)
        status, _, err = node.run_to_exit(WALLET + ["-reindex"])
        assert status == 1, (status, err)
        message = (f"Reindexing found no block in {damaged}, though it holds data: the key in xor.dat does not fit it, or the "
                   "file is damaged or belongs to another network. Put the original xor.dat or a sound copy of the file back, "
                   "then start again to continue the reindex.")
        assert err == f"Error: A fatal internal error occurred, see debug.log for details: {message}\n", err
        assert "Reindexing finished" not in node.debug_log(), "the reindex went on after the file"
        self.log("the file mended (here: it never held blocks, so it goes): the next start finishes the reindex")
        os.remove(damaged)
        offset = len(node.debug_log())
        self.expect_whole_chain(node)
        assert "Reindexing finished" in node.debug_log()[offset:]

    def damaged_index_case(self, node):
        node.start_and_wait(INDEX_ARGS)
        wait_indexes_synced(node, HEIGHT, INDEX_NAMES)
        node.stop()
        for name, option, db_dir in INDEXES:
            self.log(f"one byte flipped in the log of the {name} database: a handled start-up error")
            db_path = os.path.join(node.netdir, db_dir)
            logs = [f for f in os.listdir(db_path) if f.endswith(".log") and os.path.getsize(os.path.join(db_path, f)) > 0]
            assert len(logs) == 1, os.listdir(db_path)
            flip_byte(os.path.join(db_path, logs[0]), 10)
            node.assert_start_fails(
                f"Error: The database of the index {name} in {db_path} cannot be opened or read (LevelDB: Corruption: checksum "
                "mismatch). Remove that directory and start again: the index is then built anew.\n", [option])
            shutil.rmtree(db_path)
        self.log("the damaged databases removed: the indexes are built anew")
        node.start_and_wait(INDEX_ARGS)
        wait_indexes_synced(node, HEIGHT, INDEX_NAMES)
        node.stop()

    def damaged_filter_record_case(self, node):
        self.log("byte 5 of the genesis filter record (its stored block hash) flipped, and of block 2's: never served")
        filters = os.path.join(node.netdir, "indexes", "blockfilter", "basic", "fltr00000.dat")
        with open(filters, "rb") as f:
            records = f.read()
        offsets = [0]
        for _ in range(2):
            length, pos = deser_compact_size(records, offsets[-1] + 32)
            offsets.append(pos + length)
        flip_byte(filters, offsets[0] + 5, 0x01)
        flip_byte(filters, offsets[2] + 5, 0x01)
        node.start_and_wait(["-blockfilterindex=basic", "-rest", "-listen=1", f"-bind=127.0.0.1:{node.p2p_port}",
                             "-peerblockfilters"])
        wait_indexes_synced(node, HEIGHT, ["basic block filter index"])
        hashes = [node.rpc("getblockhash", height) for height in range(3)]
        tip = node.rpc("getbestblockhash")
        for height in (0, 2):
            stored = bytearray(bytes.fromhex(hashes[height])[::-1])
            stored[5] ^= 0x01
            line = (f"ReadFilterFromDisk: the filter record of block {hashes[height]} in {filters} names block "
                    f"{bytes(stored)[::-1].hex()}: the record is damaged")
            status, _, body = rest_request(node, f"/rest/blockfilter/basic/{hashes[height]}.bin")
            assert status == 404 and body.startswith(b"Filter not found."), (height, status, body)
            assert line in node.debug_log(), f"no log line names the damaged record of block {height}"
        # The genesis block's scripts are never verified, so its reason is that of a block never connected.
        corruption = "Filter not found. This error is unexpected and indicates index corruption."
        status, _, body = rest_request(node, f"/rest/blockfilter/basic/{hashes[2]}.bin")
        assert body == (corruption + "\r\n").encode(), body
        expect_error(wallet_cli(node, None, "getblockfilter", hashes[2]), -32603, corruption)
        status, _, body = rest_request(node, f"/rest/blockfilter/basic/{hashes[1]}.bin")
        assert status == 200 and body[1:33] == bytes.fromhex(hashes[1])[::-1], (status, body)
        assert expect_result(wallet_cli(node, None, "getblockfilter", hashes[1]))["filter"]

        self.log("scanblocks: a range holding a damaged record is refused, never answered as completed")
        descriptor = '["raw(51)"]'
        expect_error(wallet_cli(node, None, "scanblocks", "start", descriptor, "1", "5"), -32603,
                     "Filters of blocks 1 to 5 could not be read. This error is unexpected and indicates index "
                     "corruption (see debug.log).")
        assert expect_result(wallet_cli(node, None, "scanblocks", "start", descriptor, "3"))["completed"] is True

        self.log("getcfilters: a range holding a damaged record is not served; one without is")
        client = P2PPeer.connect(node.p2p_port, make_rng(261))
        client.handshake()
        client.version_handshake()
        for start, stop in ((0, tip), (1, hashes[2]), (2, tip)):
            client.received.clear()
            client.send_message("getcfilters", struct.pack("<BI", FILTER_TYPE_BASIC, start) + bytes.fromhex(stop)[::-1])
            client.ping()
            assert [t for t, _ in client.received if t == "cfilter"] == [], f"filters {start} to {stop} were served"
        stop = bytes.fromhex(tip)[::-1]
        client.send_message("getcfilters", struct.pack("<BI", FILTER_TYPE_BASIC, 3) + stop)
        served = [client.wait_for_message("cfilter") for _ in range(3, HEIGHT + 1)]
        assert served[0][1:33] == bytes.fromhex(node.rpc("getblockhash", 3))[::-1]
        assert served[-1][1:33] == stop
        client.send_message("getcfilters", struct.pack("<BI", FILTER_TYPE_BASIC, 1) + bytes.fromhex(hashes[1])[::-1])
        assert client.wait_for_message("cfilter")[1:33] == bytes.fromhex(hashes[1])[::-1]
        client.close()
        wait_until(lambda: node.rpc("getconnectioncount") == 0, node.timeout, "the peer gone")
        node.stop()
    def damaged_coinstats_record_case(self, node):
        self.log("the total amount of the coin statistics record at height 150 raised by one coin")
        node.start_and_wait(["-coinstatsindex"])
        node.generate(160 - HEIGHT)
        wait_indexes_synced(node, 160, ["coinstatsindex"])
        damaged, next_block = node.rpc("getblockhash", 150), node.rpc("getblockhash", 151)
        node.stop()
        index_dir = os.path.join(node.netdir, "indexes", "coinstats")
        db = NodeDatabase(os.path.join(index_dir, "db"))
        key = b"t" + struct.pack(">I", 150)
        value = bytearray(db.get(key))
        # The block hash (32 bytes), then the record, whose total amount is its seventh word.
        assert value[:32] == bytes.fromhex(damaged)[::-1], value[:32].hex()
        total = struct.unpack_from("<q", value, 32 + 48)[0]
        struct.pack_into("<q", value, 32 + 48, total + 100_000_000)
        db.put(key, bytes(value))

        text = (f"its record of block {damaged} at height 150 does not balance (total_amount is not the outputs created "
                f"less those spent): the index is damaged. Remove {index_dir} and restart the node so that the index is "
                "built again.")
        unusable = "coinstatsindex cannot be used: " + text
        node.start_and_wait(["-coinstatsindex"])
        expect_error(wallet_cli(node, None, "gettxoutsetinfo", "muhash", 150), -20, unusable)
        self.log("invalidateblock 151 and one block mined: the index stops, the node goes on")
        assert expect_result(wallet_cli(node, None, "invalidateblock", next_block)) is None
        # Paid elsewhere than block 151 was: not the block just invalidated.
        mined = expect_result(wallet_cli(node, None, "generatetoaddress", 1, self.address))
        node.wait_for_log("coinstatsindex is stopped: " + text)
        assert node.running() and node.rpc("getbestblockhash") == mined[0]
        self.expect_index_unusable(node, unusable, 151)

        self.log("a restart: the index's sync meets the record again and stops it again")
        offset = len(node.debug_log())
        node.stop()
        node.start_and_wait(["-coinstatsindex"])
        wait_until(lambda: "coinstatsindex is stopped: " + text in node.debug_log()[offset:], node.timeout, "the index stopped")
        self.expect_index_unusable(node, unusable, 151)
        node.stop()

        self.log("the remedy: indexes/coinstats removed, the index is built again and agrees with a walk of the set")
        shutil.rmtree(index_dir)
        node.start_and_wait(["-coinstatsindex"])
        wait_indexes_synced(node, 151, ["coinstatsindex"])
        from_index = expect_result(wallet_cli(node, None, "gettxoutsetinfo", "muhash"))
        walked = expect_result(wallet_cli(node, None, "gettxoutsetinfo", named={"hash_type": "muhash", "use_index": False}))
        assert (from_index["muhash"], from_index["total_amount"]) == (walked["muhash"], walked["total_amount"]), (from_index, walked)
        assert expect_result(wallet_cli(node, None, "gettxoutsetinfo", "muhash", 150))["height"] == 150
        node.stop()

    def expect_index_unusable(self, node, unusable, height):
        for params in (["muhash"], ["none"], ["muhash", 100]):
            expect_error(wallet_cli(node, None, "gettxoutsetinfo", *params), -20, unusable)
        # A walk of the set does not need the index.
        walked = expect_result(wallet_cli(node, None, "gettxoutsetinfo"))
        assert walked["height"] == height and "transactions" in walked, walked
        assert node.rpc("getindexinfo")["coinstatsindex"]["synced"] is False


if __name__ == "__main__":
    DamagedStoresTest().main()
