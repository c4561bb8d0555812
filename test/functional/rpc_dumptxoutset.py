#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""dumptxoutset over HTTP with -rpcdoccheck: a binary dump read back and hashed in Python, text dumps
in the positional and the named form, argument refusals, an existing target, a FIFO target, rollback
dumps (networking restored, or left off), a pruned node, and SIGKILL during a large dump and during a
rollback dump (the restart undoes the rollback)."""

import hashlib
import os
import struct
import threading

from test_framework import signer
from test_framework.framework import TarnwickTestFramework
from test_framework.indexes import prepared_chain
from test_framework.test_node import REGTEST_GENESIS_TIME, RPCError, assert_rpc_error, wait_until

NOW = REGTEST_GENESIS_TIME + 3600
BASE_ARGS = ["-rpcdoccheck", f"-mocktime={NOW}"]
PRUNE_ARGS = BASE_ARGS + ["-prune=1", "-fastprune"]
KEEP = 288
ALL_FIELDS = ["txid", "vout", "value", "coinbase", "height", "scriptPubKey"]
NO_SNAPSHOT_HEIGHTS = "No snapshot heights are listed for this network; give the rollback option a height or block hash"
EXISTS = " already exists. If you are sure this is what you want, move it out of the way first"
LARGE_CHAIN_LENGTH = 450
LARGE_CHAIN_TXS = 1000
SECP256K1_P = 2**256 - 2**32 - 977


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        assert self.pos + n <= len(self.data), "snapshot cut short"
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def compact_size(self):
        first = self.take(1)[0]
        if first < 253:
            return first
        size = {253: 2, 254: 4, 255: 8}[first]
        return int.from_bytes(self.take(size), "little")

    def varint(self):
        n = 0
        while True:
            byte = self.take(1)[0]
            n = (n << 7) | (byte & 0x7F)
            if not byte & 0x80:
                return n
            n += 1


def decompress_amount(x):
    if x == 0:
        return 0
    x -= 1
    e = x % 10
    x //= 10
    if e < 9:
        d = x % 9 + 1
        x //= 9
        n = x * 10 + d
    else:
        n = x + 1
    return n * 10 ** e


def decompress_script(reader):
    kind = reader.varint()
    if kind == 0:
        return b"\x76\xa9\x14" + reader.take(20) + b"\x88\xac"
    if kind == 1:
        return b"\xa9\x14" + reader.take(20) + b"\x87"
    if kind in (2, 3):
        return b"\x21" + bytes([kind]) + reader.take(32) + b"\xac"
    if kind in (4, 5):
        x = int.from_bytes(reader.take(32), "big")
        y = pow((x ** 3 + 7) % SECP256K1_P, (SECP256K1_P + 1) // 4, SECP256K1_P)
        if y % 2 != kind - 4:
            y = SECP256K1_P - y
        return b"\x41\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big") + b"\xac"
    return reader.take(kind - 6)


def read_snapshot(data):
    """(header fields, [(txid bytes, n, height, coinbase, value, script)]) of a binary snapshot."""
    reader = Reader(data)
    magic, version, net, base, count = reader.take(5), *struct.unpack("<H", reader.take(2)), reader.take(4), \
        reader.take(32), *struct.unpack("<Q", reader.take(8))
    assert magic == b"utxo\xff" and version == 2, (magic, version)
    coins, txids = [], []
    while len(coins) < count:
        txid = reader.take(32)
        txids.append(txid)
        group = reader.compact_size()
        assert group >= 1
        for _ in range(group):
            n = reader.compact_size()
            code = reader.varint()
            value = decompress_amount(reader.varint())
            coins.append((txid, n, code >> 1, code & 1, value, decompress_script(reader)))
    assert reader.pos == len(data), "bytes after the last coin"
    assert len(txids) == len(set(txids)), "a txid in two groups"
    return {"net": net, "base": base[::-1].hex(), "count": count}, coins


def ser_script(script):
    n = len(script)
    size = bytes([n]) if n < 253 else b"\xfd" + struct.pack("<H", n) if n <= 0xFFFF else b"\xfe" + struct.pack("<I", n)
    return size + script


def serialized_hash(coins):
    """The serialized UTXO-set hash: double SHA-256 over every coin's entry, in cursor order."""
    h = hashlib.sha256()
    for txid, n, height, coinbase, value, script in coins:
        h.update(txid + struct.pack("<IIQ", n, height * 2 + coinbase, value) + ser_script(script))
    return hashlib.sha256(h.digest()).digest()[::-1].hex()


def text_line(coin, fields, separator):
    txid, n, height, coinbase, value, script = coin
    texts = {"txid": txid[::-1].hex(), "vout": str(n), "value": str(value), "coinbase": str(coinbase),
             "height": str(height), "scriptPubKey": script.hex()}
    return separator.join(texts[f] for f in fields) + "\n"


class DumpTxOutSetTest(TarnwickTestFramework):
    num_nodes = 3

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait(BASE_ARGS)
        key = signer.Key.from_seed("rpc_dumptxoutset")
        node.generate(2, address=key.address)
        node.generate(signer.COINBASE_MATURITY)
        # A transaction with three outputs: one group of three coins.
        coin = signer.coinbase_output(node, 1)
        third = (coin[2] - 10_000) // 3
        tx = signer.create_spend(key, [coin], [(third, key.script)] * 3)
        node.rpc("sendrawtransaction", tx.serialize().hex())
        node.generate(3)

        self.binary_dump(node)
        self.text_dumps(node)
        self.refusals(node)
        self.fifo_dump(node)
        self.rollback_dumps(node)
        node.stop()
        self.pruned_node(self.nodes[1])
        self.killed_dumps(self.nodes[2])

    def path(self, node, name):
        return os.path.join(node.netdir, name)

    def binary_dump(self, node):
        self.log("a latest binary dump read back: counts, groups and the serialized hash")
        result = node.rpc("dumptxoutset", "utxo.dat", "latest")
        tip = node.rpc("getblockcount")
        assert list(result) == ["coins_written", "base_hash", "base_height", "path", "txoutset_hash", "nchaintx"], result
        assert result["path"] == self.path(node, "utxo.dat") and os.path.isabs(result["path"]), result
        assert result["base_height"] == tip and result["base_hash"] == node.rpc("getbestblockhash"), result
        assert result["nchaintx"] == node.rpc("getchaintxstats")["txcount"], result
        assert not os.path.exists(self.path(node, "utxo.dat.incomplete"))
        with open(result["path"], "rb") as f:
            header, coins = read_snapshot(f.read())
        assert header["base"] == result["base_hash"] and header["count"] == result["coins_written"] == len(coins), header
        assert header["net"] == bytes.fromhex("fabfb5da") or len(header["net"]) == 4
        info = node.rpc("gettxoutsetinfo")
        assert serialized_hash(coins) == result["txoutset_hash"] == info["hash_serialized_3"], (result, info)
        assert info["txouts"] == len(coins)
        assert max(sum(1 for c in coins if c[0] == txid) for txid in {c[0] for c in coins}) == 3
        self.coins = coins

    def text_dumps(self, node):
        self.log("text dumps: positional and named, header on and off, columns repeated")
        tip_hash = node.rpc("getbestblockhash")
        cases = [
            (["t1.txt", ["txid", "vout"]], ["txid", "vout"], True, ","),
            (["t2.txt", ["txid", "vout"], False, ":"], ["txid", "vout"], False, ":"),
            (["t3.txt", []], ALL_FIELDS, True, ","),
            (["t4.txt", ["vout", "txid", "vout"]], ["vout", "txid", "vout"], True, ","),
            ({"path": "t5.txt", "format": ["txid", "vout"], "show_header": False, "separator": ":"}, ["txid", "vout"], False, ":"),
            ({"path": "t6.txt", "type": "latest", "options": {"format": [], "separator": "||"}}, ALL_FIELDS, True, "||"),
        ]
        for params, fields, header, separator in cases:
            if isinstance(params, dict):
                result = node.rpc_as("dumptxoutset", params)
            else:
                result = node.rpc("dumptxoutset", *params)
            with open(result["path"], "rb") as f:
                text = f.read().decode()
            expected = "".join(text_line(c, fields, separator) for c in self.coins)
            if header:
                expected = f"#(blockhash {tip_hash} ) " + separator.join(fields) + "\n" + expected
            assert text == expected, (params, text[:200], expected[:200])
            assert result["coins_written"] == len(self.coins), result

    def refusals(self, node):
        self.log("argument refusals and an existing target left untouched")
        assert_rpc_error(-8, "unable to find item 'TXID'", node.rpc, "dumptxoutset", "r1.txt", ["TXID"])
        assert_rpc_error(-8, 'Invalid snapshot type "" specified. Please specify "rollback" or "latest"',
                         node.rpc, "dumptxoutset", "r2.dat")
        assert_rpc_error(-8, 'Invalid snapshot type "latest" specified with rollback option',
                         node.rpc, "dumptxoutset", "r3.dat", "latest", {"rollback": 1})
        try:
            node.rpc("dumptxoutset", "r4.dat", "latest", None, ":")
            raise AssertionError("a fourth argument to a binary dump was accepted")
        except RPCError as e:
            assert e.code == -1 and e.message.startswith("dumptxoutset "), (e.code, e.message[:100])
        assert_rpc_error(-3, "", node.rpc, "dumptxoutset", "r5.dat", "latest", 5, contains=True)
        existing = self.path(node, "utxo.dat")
        before = (os.stat(existing).st_mtime_ns, open(existing, "rb").read())
        assert_rpc_error(-8, existing + EXISTS, node.rpc, "dumptxoutset", "utxo.dat", "latest")
        assert (os.stat(existing).st_mtime_ns, open(existing, "rb").read()) == before
        # No network lists snapshot heights, so a rollback must name its block; the help's advice on
        # the client's timeout names this system's client.
        assert "(tarnwick-cli -rpcclienttimeout=0)" in node.rpc("help", "dumptxoutset")
        assert_rpc_error(-8, NO_SNAPSHOT_HEIGHTS, node.rpc, "dumptxoutset", "r6.dat", "rollback")
        assert_rpc_error(-8, NO_SNAPSHOT_HEIGHTS, node.rpc_as, "dumptxoutset", {"path": "r6.dat", "type": "rollback"})
        for name in ("r1.txt", "r2.dat", "r3.dat", "r4.dat", "r5.dat", "r6.dat"):
            assert not os.path.exists(self.path(node, name)), name
            assert not os.path.exists(self.path(node, name + ".incomplete")), name

    def fifo_dump(self, node):
        self.log("a FIFO target is written directly")
        fifo = self.path(node, "pipe")
        os.mkfifo(fifo)
        received = {}

        def read():
            with open(fifo, "rb") as f:
                received["data"] = f.read()

        reader = threading.Thread(target=read)
        reader.start()
        result = node.rpc("dumptxoutset", "pipe", "latest")
        reader.join(node.timeout)
        with open(self.path(node, "utxo.dat"), "rb") as f:
            assert received["data"] == f.read()
        assert result["path"] == fifo and not os.path.exists(fifo + ".incomplete")

    def rollback_dumps(self, node):
        self.log("rollback dumps: the base block, the tip and networking restored")
        tip, tip_hash = node.rpc("getblockcount"), node.rpc("getbestblockhash")
        target = tip - 3
        result = node.rpc("dumptxoutset", "rb1.dat", None, {"rollback": target})
        assert result["base_height"] == target and result["base_hash"] == node.rpc("getblockhash", target), result
        assert node.rpc("getbestblockhash") == tip_hash and node.rpc("getnetworkinfo")["networkactive"]
        with open(result["path"], "rb") as f:
            _, coins = read_snapshot(f.read())
        assert serialized_hash(coins) == result["txoutset_hash"] and len(coins) == result["coins_written"]
        # Named, to the tip itself: no rollback at all.
        assert node.rpc_as("dumptxoutset", {"path": "rb2.dat", "rollback": tip})["base_hash"] == tip_hash
        # With networking off before, it stays off.
        node.rpc("setnetworkactive", False)
        result = node.rpc("dumptxoutset", "rb3.dat", "", {"rollback": node.rpc("getblockhash", target + 1)})
        assert result["base_height"] == target + 1 and node.rpc("getbestblockhash") == tip_hash
        assert node.rpc("getnetworkinfo")["networkactive"] is False
        node.rpc("setnetworkactive", True)

        self.log("a block off the active chain is refused before anything changes")
        node.rpc("invalidateblock", tip_hash)
        # Another payee: the same block again would be the invalidated one.
        node.generate(2, address=signer.Key.from_seed("rpc_dumptxoutset branch").address)
        node.rpc("reconsiderblock", tip_hash)
        assert node.rpc("getbestblockhash") != tip_hash
        assert_rpc_error(-8, "Block is not in main chain", node.rpc, "dumptxoutset", "rb4.dat", None, {"rollback": tip_hash})
        assert not os.path.exists(self.path(node, "rb4.dat.incomplete"))
        assert node.rpc("getnetworkinfo")["networkactive"]

    def pruned_node(self, node):
        self.log("a pruned node refuses a rollback below its block data")
        node.start_and_wait(PRUNE_ARGS)
        while True:
            height = node.rpc("getblockcount")
            second = node.rpc("getblockfileinfo", 1) if self.file_exists(node, 2) else None
            if second and second["highest_block"] <= height - KEEP:
                break
            node.generate(50)
        node.rpc("pruneblockchain", second["highest_block"])
        assert node.rpc("getblockchaininfo")["pruneheight"] > 1
        assert_rpc_error(-1, "Could not roll back to requested height since necessary block data is already pruned.",
                         node.rpc, "dumptxoutset", "p.dat", None, {"rollback": 1})
        assert node.rpc("getnetworkinfo")["networkactive"] and node.rpc("getblockcount") == height
        node.stop()

    @staticmethod
    def file_exists(node, n):
        try:
            node.rpc("getblockfileinfo", n)
            return True
        except RPCError:
            return False

    def killed_dumps(self, node):
        self.log("SIGKILL during a large dump and during a rollback dump")
        chain = prepared_chain(self.binary, LARGE_CHAIN_LENGTH, os.path.dirname(self.tmpdir), txs=LARGE_CHAIN_TXS, kinds="0")
        chain.copy_to(node.datadir)
        args = BASE_ARGS[:1] + chain.mock_args()
        node.start_and_wait(args)
        tip, tip_hash = node.rpc("getblockcount"), node.rpc("getbestblockhash")
        expected = node.rpc("gettxoutsetinfo")

        self.dump_and_kill(node, "big.dat", ["latest"], lambda: os.path.exists(self.path(node, "big.dat.incomplete")))
        assert not os.path.exists(self.path(node, "big.dat"))
        node.start_and_wait(args)
        assert node.rpc("getbestblockhash") == tip_hash
        assert node.rpc("gettxoutsetinfo")["hash_serialized_3"] == expected["hash_serialized_3"]

        target = tip - 2
        # Killed once the rolled-back state was flushed and the writing began.
        marker = f"WriteUTXOSnapshot: writing UTXO snapshot at height {target} "
        self.dump_and_kill(node, "rolled.dat", [None, {"rollback": target}], lambda: marker in node.debug_log())
        assert not os.path.exists(self.path(node, "rolled.dat"))
        log_start = node.debug_log_size()
        node.start_and_wait(args)
        # The rolled-back state was flushed with the two blocks marked invalid; the start undoes the
        # rollback the kill left unfinished and start-up's activation reconnects the blocks.
        first = node.rpc("getblockhash", target + 1)
        undone = f"Undid a rollback left unfinished by dumptxoutset: 2 block(s) from block {first} on are no longer marked invalid"
        assert undone in node.debug_log(log_start)
        wait_until(lambda: node.rpc("getbestblockhash") == tip_hash)
        assert [t for t in node.rpc("getchaintips") if t["status"] == "invalid"] == []
        assert node.rpc("gettxoutsetinfo")["hash_serialized_3"] == expected["hash_serialized_3"]
        node.stop()

    def dump_and_kill(self, node, name, params, ready):
        outcome = {}

        def dump():
            try:
                outcome["result"] = node.rpc("dumptxoutset", name, *params)
            except Exception as e:  # the connection drops with the node
                outcome["error"] = e

        caller = threading.Thread(target=dump)
        caller.start()
        wait_until(lambda: ready() or "result" in outcome)
        node.kill()
        caller.join(30)
        assert "result" not in outcome, "the dump finished before the kill"


if __name__ == "__main__":
    DumpTxOutSetTest().main()
