#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The node commands over a running daemon, through HTTP and through tarnwick-cli: the general
information against the node's paths, version and user agent, the memory report in both modes,
changing the debug log categories (libevent's own debug output included), and the index status
of a chain of a few hundred blocks restarted with the transaction and block filter indexes.
"""

import json
import os
import time

from test_framework.blockgen import write_datadir
from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import RPCError, wait_until

CATEGORIES = [
    "addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http", "i2p", "ipc", "leveldb",
    "libevent", "mempool", "mempoolrej", "net", "proxy", "prune", "qt", "rand", "reindex", "rpc", "scan",
    "selectcoins", "tor", "txpackages", "txreconciliation", "validation", "walletdb", "zmq",
]
CHAIN_HEIGHT = 300


def expect_error(call, code, message=None):
    try:
        call()
    except RPCError as e:
        assert e.code == code, f"code {e.code} ({e}), expected {code}"
        if message is not None:
            assert e.message == message, f"message {e.message!r}, expected {message!r}"
        return
    raise AssertionError(f"no error {code}")


def enabled(reply):
    return [name for name, on in reply.items() if on]


class RpcNodeTest(TarnwickTestFramework):
    def run_test(self):
        node = self.nodes[0]
        write_datadir(self.binary, node.datadir, CHAIN_HEIGHT, start_time=int(time.time()) - CHAIN_HEIGHT * 720)

        before = int(time.time())
        node.start_and_wait(["-uacomment=nodeprobe", "-rpcdoccheck=1"])
        after = int(time.time())
        self.check_general(node, before, after)
        self.check_memory(node)
        self.check_logging(node)
        self.check_help(node)

        self.log("no index: an empty object")
        assert node.rpc("getindexinfo") == {}
        assert node.rpc("getindexinfo", "txindex") == {}
        node.stop()

        self.log("both indexes catch up with the chain")
        node.start_and_wait(["-txindex", "-blockfilterindex=basic", "-rpcdoccheck=1"])
        names = ["txindex", "basic block filter index"]

        def caught_up():
            info = node.rpc("getindexinfo")
            return list(info) == names and all(v == {"synced": True, "best_block_height": CHAIN_HEIGHT}
                                                for v in info.values())

        wait_until(caught_up, 60, "both indexes synced")
        assert node.rpc("getindexinfo", "txindex") == {"txindex": {"synced": True, "best_block_height": CHAIN_HEIGHT}}
        assert node.rpc("getindexinfo", "TxIndex") == {}
        assert node.rpc("getindexinfo", "coinstatsindex") == {}
        out, _, status = node.cli("getindexinfo", "basic block filter index")
        assert status == 0 and json.loads(out) == {"basic block filter index": {"synced": True, "best_block_height": CHAIN_HEIGHT}}, out
        node.stop()

        self.log("under mock time the start-up time moves with the node clock")
        mock = int(time.time()) + 86400
        before = time.monotonic()
        node.start_and_wait([f"-mocktime={mock}"])
        uptime = time.monotonic() - before
        start = node.rpc("getgeneralinfo")["startuptime"]
        assert mock - uptime - 2 <= start <= mock, (mock, uptime, start)
        node.stop()

    def check_general(self, node, before, after):
        self.log("getgeneralinfo: paths, version, user agent and start time")
        info = node.rpc("getgeneralinfo")
        assert list(info) == ["clientversion", "useragent", "datadir", "blocksdir", "startuptime"], info
        assert info["clientversion"].startswith("v29.6.1"), info
        assert info["useragent"] == node.rpc("getnetworkinfo")["subversion"], info
        assert "nodeprobe" in info["useragent"], info
        assert info["datadir"] == os.path.join(node.datadir, "regtest"), info
        assert info["blocksdir"] == os.path.join(node.datadir, "regtest", "blocks"), info
        # The process starts between the two readings; truncation may put it a second early.
        assert before - 1 <= info["startuptime"] <= after, (before, info["startuptime"], after)
        out, _, status = node.cli("getgeneralinfo")
        assert status == 0 and json.loads(out)["datadir"] == info["datadir"], out

    def check_memory(self, node):
        self.log("getmemoryinfo: both forms of stats, the heap report and unknown modes")
        for params in ([], ["stats"]):
            reply = node.rpc("getmemoryinfo", *params)
            locked = reply["locked"]
            assert list(reply) == ["locked"], reply
            assert list(locked) == ["used", "free", "total", "locked", "chunks_used", "chunks_free"], locked
            assert locked["used"] + locked["free"] == locked["total"], locked
        for mode in ("STATS", "malloc"):
            expect_error(lambda: node.rpc("getmemoryinfo", mode), -8, f"unknown mode {mode}")
        report = node.rpc("getmemoryinfo", "mallocinfo")
        assert isinstance(report, str) and report.startswith('<malloc version="1">'), report[:80]
        out, _, status = node.cli("getmemoryinfo", "mallocinfo")
        assert status == 0 and out.startswith('<malloc version="1">'), out[:80]

    def check_logging(self, node):
        self.log("logging: listing, includes before excludes, errors, and libevent's switch")
        start = node.rpc("logging")
        assert list(start) == CATEGORIES, list(start)
        assert node.rpc("logging") == start
        assert enabled(node.rpc("logging", ["all"])) == CATEGORIES
        assert enabled(node.rpc("logging", [], ["all"])) == []
        for special in ("1", ""):
            assert enabled(node.rpc("logging", [special])) == CATEGORIES
            assert enabled(node.rpc("logging", None, [special])) == []
        assert enabled(node.rpc("logging", ["net", "http"], ["net"])) == ["http"]
        for name in ("none", "0", "NET"):
            expect_error(lambda: node.rpc("logging", [name]), -8, f"unknown logging category {name}")
        expect_error(lambda: node.rpc("logging", ["net", "bogus"]), -8, "unknown logging category bogus")
        assert enabled(node.rpc("logging")) == ["http", "net"]
        expect_error(lambda: node.rpc("logging", [42]), -3,
                     "JSON value of type number is not of expected type string")

        # The client converts both arrays.
        out, _, status = node.cli("logging", '["tor"]', '["http", "net"]')
        assert status == 0 and enabled(json.loads(out)) == ["tor"], out

        # libevent's debug lines reach the debug log only while its category is on.
        node.rpc("logging", ["libevent"])
        count = node.debug_log().count("[libevent")
        node.rpc("getblockcount")
        wait_until(lambda: node.debug_log().count("[libevent") > count, 10, "libevent debug lines")
        node.rpc("logging", None, ["libevent"])
        # One round trip lets a line already in flight at the switch land first.
        node.rpc("getblockcount")
        quiet = node.debug_log().count("[libevent")
        for _ in range(3):
            node.rpc("getblockcount")
        assert node.debug_log().count("[libevent") == quiet, "libevent still logging after its exclusion"
        node.rpc("logging", None, ["all"])

    def check_help(self, node):
        self.log("help: the general listing and a command by name")
        general = node.rpc("help")
        for name in ("getmemoryinfo", "getgeneralinfo", "logging", "getindexinfo"):
            assert f"\n{name}" in general, name
        assert node.rpc("help", "logging").startswith('logging ( ["include_category",...] ["exclude_category",...] )\n')


if __name__ == "__main__":
    RpcNodeTest().main()
