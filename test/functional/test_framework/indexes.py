#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The optional indexes through a running node: a prepared chain with transactions shared by the
index tests, and the answers two nodes must agree on.

    chain = prepared_chain(self.binary, 2000, os.path.dirname(self.tmpdir))  # built once per run
    chain.copy_to(node.datadir)                       # before the node's first start
    node.start_and_wait(ALL_INDEX_ARGS + chain.mock_args())
    wait_indexes_synced(node, chain.tip_height)
    answers = index_answers(node, chain.hashes, txids)

The chain is written by tarnwick-blockgen with -txs: blocks of every work kind and signed spends in
every block once the first coinbase matures. It is cached in the directory the caller names (the test
runner's directory of the run, which it removes when every test passed), named after the generator
binary and the options, so the index tests of one run generate it once; a lock file keeps two tests
started together from generating it twice.
"""

import fcntl
import hashlib
import json
import os
import shutil
from dataclasses import dataclass, field

from test_framework.blockgen import DEFAULT_SPACING, blockgen_binary, write_datadir
from test_framework.rest import rest_request
from test_framework.test_node import REGTEST_GENESIS_TIME, wait_until

FILTER_TYPES = ("basic", "v0")
ALL_INDEX_ARGS = ["-txindex", "-blockfilterindex=basic", "-blockfilterindex=v0", "-coinstatsindex"]
# getindexinfo's names, in the order start-up creates the indexes.
ALL_INDEX_NAMES = ["txindex", "basic block filter index", "v0 block filter index", "coinstatsindex"]
# What a restart after a kill must never say.
REBUILD_TEXTS = ["Please rebuild the index", "index may be corrupted", "Failed to start indexes",
                 "A fatal internal error occurred"]


@dataclass
class PreparedChain:
    """A regtest data directory holding `count` blocks above genesis, kept in `directory`."""

    directory: str
    hashes: list = field(default_factory=list)

    @property
    def tip_height(self):
        return len(self.hashes)

    @property
    def tip_time(self):
        return REGTEST_GENESIS_TIME + self.tip_height * DEFAULT_SPACING

    def copy_to(self, datadir):
        """Puts the chain into a node's data directory, which must not hold one yet."""
        shutil.copytree(os.path.join(self.directory, "regtest"), os.path.join(datadir, "regtest"))

    def mock_args(self):
        """A clock just after the tip, so that blocks mined over RPC follow it and are the same on
        every node that mines them with the same arguments."""
        return [f"-mocktime={self.tip_time + DEFAULT_SPACING}"]


# Every work kind, but fp8gym (kind 2) once in 40 blocks instead of once in 4: its proof of work is
# checked again whenever a block or header is read back (index sync, block index load), and at about a
# hundred times the cost of the others it would make up most of the tests' time, above all under the
# sanitizers. The speed per work kind is contrib/bench_index_build.py's concern, which uses "mix".
INDEX_TEST_KINDS = "0123" + "013" * 12


def prepared_chain(daemon, count, cache_dir, txs=3, kinds=INDEX_TEST_KINDS):
    """The chain of `count` blocks with up to `txs` spends per block, generated on first use into
    cache_dir (a test passes the parent of its directory: the runner's directory for the whole run)."""
    binary = blockgen_binary(daemon)
    stat = os.stat(binary)
    key = hashlib.sha256(json.dumps([os.path.abspath(binary), stat.st_size, stat.st_mtime_ns, count, txs, kinds])
                         .encode()).hexdigest()[:16]
    directory = os.path.join(cache_dir, f"tw_index_chain_{key}")
    hashes_path = os.path.join(directory, "hashes.json")
    with open(directory + ".lock", "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(hashes_path):
            shutil.rmtree(directory, ignore_errors=True)
            building = directory + ".tmp"
            shutil.rmtree(building, ignore_errors=True)
            os.makedirs(building)
            generated = write_datadir(daemon, building, count, kinds=kinds, txs=txs)
            # The blockgen run leaves no debug log worth keeping, but a node copies whatever is there.
            with open(os.path.join(building, "hashes.json"), "w", encoding="ascii") as f:
                json.dump(generated.hashes, f)
            os.rename(building, directory)
    with open(hashes_path, encoding="ascii") as f:
        return PreparedChain(directory, json.load(f))


def indexes_synced(node, height, names=None):
    """Whether getindexinfo lists exactly these indexes, all synced at this height."""
    info = node.rpc("getindexinfo")
    names = ALL_INDEX_NAMES if names is None else names
    return sorted(info) == sorted(names) and all(
        v == {"synced": True, "best_block_height": height} for v in info.values())


def wait_indexes_synced(node, height, names=None, timeout=None):
    wait_until(lambda: indexes_synced(node, height, names), node.timeout if timeout is None else timeout,
               f"the indexes synced at height {height}")


def block_filters(node, hashes, types=FILTER_TYPES):
    """{(hash, type): {"filter", "header"}} of every block and type, asked in batches."""
    calls = [(h, t) for h in hashes for t in types]
    found = {}
    for start in range(0, len(calls), 500):
        part = calls[start:start + 500]
        status, replies = node.rpc_batch([{"method": "getblockfilter", "params": [h, t], "id": i}
                                          for i, (h, t) in enumerate(part)])
        assert status == 200 and replies is not None, status
        for reply in replies:
            assert reply.get("error") is None, reply
            found[part[reply["id"]]] = reply["result"]
    return found


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def assert_header_chain(node, first_height, last_height, filter_type="basic"):
    """Each filter header of the active chain from first_height to last_height is the double SHA-256
    of its filter's hash and the previous header, computed here from the filters alone."""
    hashes = [node.rpc("getblockhash", h) for h in range(first_height - 1, last_height + 1)]
    filters = block_filters(node, hashes, (filter_type,))
    previous = bytes.fromhex(filters[(hashes[0], filter_type)]["header"])[::-1]
    for block_hash in hashes[1:]:
        answer = filters[(block_hash, filter_type)]
        header = sha256d(sha256d(bytes.fromhex(answer["filter"])) + previous)
        assert header[::-1].hex() == answer["header"], f"{filter_type} filter header of {block_hash} does not follow"
        previous = header


def block_txids(node, hashes):
    """The transaction ids of these blocks, in block order."""
    txids = []
    for start in range(0, len(hashes), 500):
        part = hashes[start:start + 500]
        status, replies = node.rpc_batch([{"method": "getblock", "params": [h, 1], "id": i}
                                          for i, h in enumerate(part)])
        assert status == 200 and replies is not None, status
        for reply in sorted(replies, key=lambda r: r["id"]):
            assert reply.get("error") is None, reply
            txids.extend(reply["result"]["tx"])
    return txids


def rest_transactions(node, txids):
    """{txid: hex} through /rest/tx, which finds confirmed transactions through the transaction index."""
    found = {}
    for txid in txids:
        status, _, body = rest_request(node, f"/rest/tx/{txid}.hex")
        assert status == 200, (txid, status, body)
        found[txid] = body.decode().strip()
    return found


def index_answers(node, hashes, txids):
    """Everything the indexes answer about these blocks and transactions."""
    return {"filters": block_filters(node, hashes), "transactions": rest_transactions(node, txids),
            "indexinfo": node.rpc("getindexinfo")}


def assert_same_answers(got, expected, what):
    for part in ("indexinfo", "filters", "transactions"):
        if got[part] != expected[part]:
            differing = [k for k in expected[part] if got[part].get(k) != expected[part][k]][:5]
            raise AssertionError(f"{what}: {part} differ from a node never killed (first keys: {differing})")


def assert_no_rebuild(text, what):
    for bad in REBUILD_TEXTS:
        assert bad not in text, f"{what}: '{bad}' in the debug log"
