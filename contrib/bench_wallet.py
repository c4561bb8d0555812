#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Wallet figures of tarnwickd on a prepared chain (not run by CI).

The chain holds --blocks blocks (tarnwick-blockgen, --txs spends per block once coinbases mature, all
of private key 1). A wallet holding that key's descriptor owns every coinbase and every spend, about
--blocks * (--txs + 1) transactions: 100,000 for the defaults; it is filled by an import with the
database's disk syncs off, which only the preparation uses. Figures, medians of --runs:

- start-up to "Done loading" in the debug log (and to RPC ready) without a wallet and with the big
  wallet, and the difference;
- rescanblockchain in blocks/s, without and with -blockfilterindex, from genesis for a fresh wallet
  (no block matches its filter) and over the last --big-rescan blocks for the big wallet (every block
  matches);
- getbalances on the big wallet: the first call after a start and warm calls.

    taskset -c 4,5 python3 contrib/bench_wallet.py --tarnwickd build-release/src/tarnwickd

The chain is cached under --cache (default: the system's temporary directory) like the index tests'
chains; nodes run in a temporary directory removed at the end unless --tmpdir is given.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.indexes import prepared_chain, wait_indexes_synced  # noqa: E402
from test_framework.signer import Key  # noqa: E402
from test_framework.test_node import TestNode  # noqa: E402
from startup_timing import parse_stamp, wait_rpc_ready  # noqa: E402

DONE = "init message: Done loading"


def timed_start(node, args):
    """(seconds from launch to "Done loading", seconds to RPC ready); the node is left running."""
    offset = len(node.debug_log())
    launch = time.time()
    began = time.monotonic()
    node.start(["-logtimemicros"] + args)
    wait_rpc_ready(node, timeout=600)
    ready = time.monotonic() - began
    done = [line for line in node.debug_log()[offset:].splitlines() if DONE in line]
    if not done:
        raise RuntimeError("no \"Done loading\" line")
    return parse_stamp(done[0]) - launch, ready


def wallet_call(node, wallet, method, *params, timeout=3600):
    """A wallet call with a long timeout: rescans of the big wallet take a while."""
    node.timeout = timeout
    return node.rpc_as(method, list(params), path=f"/wallet/{wallet}")


def median_ms(values):
    return f"{statistics.median(values) * 1000:.0f} ms (runs: {', '.join(f'{v * 1000:.0f}' for v in values)})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--blocks", type=int, default=10000)
    parser.add_argument("--txs", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--big-rescan", type=int, default=500,
                        help="blocks below the tip that the big wallet's rescans cover (every one holds its transactions)")
    parser.add_argument("--cache", default=tempfile.gettempdir())
    parser.add_argument("--tmpdir")
    parser.add_argument("--portseed", type=int, default=os.getpid() % 1000)
    options = parser.parse_args()
    daemon = os.path.abspath(options.tarnwickd)
    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_bench_wallet_")
    os.makedirs(tmpdir, exist_ok=True)
    port_base = PORT_MIN + options.portseed * 20

    os.makedirs(options.cache, exist_ok=True)
    began = time.monotonic()
    chain = prepared_chain(daemon, options.blocks, options.cache, txs=options.txs, kinds="0")
    print(f"chain of {chain.tip_height} blocks ready in {time.monotonic() - began:.0f} s")
    node = TestNode(0, tmpdir, daemon, port_base, ["-keypool=100"], timeout=3600)
    try:
        chain.copy_to(node.datadir)
        # Only the preparation skips the disk syncs: the import writes every transaction on its own.
        node.start_and_wait(["-unsafesqlitesync"])
        key = Key.from_int(1)
        desc = f"wpkh({key.wif()})"
        desc += "#" + node.rpc("getdescriptorinfo", desc)["checksum"]
        node.rpc("createwallet", "big", False, True)
        node.rpc("createwallet", "fresh")
        began = time.monotonic()
        [imported] = wallet_call(node, "big", "importdescriptors", [{"desc": desc, "timestamp": 0}])
        assert imported["success"], imported
        took = time.monotonic() - began
        txcount = wallet_call(node, "big", "getwalletinfo")["txcount"]
        print(f"import with rescan (disk syncs off): {txcount} transactions in {took:.1f} s")
        node.stop()

        print("\nstart-up (launch to \"Done loading\"; to RPC ready)")
        figures = {}
        for label, args in (("no wallet", []), ("big wallet", ["-wallet=big"])):
            done, ready, first = [], [], []
            for _ in range(options.runs):
                d, r = timed_start(node, args)
                done.append(d)
                ready.append(r)
                if args:
                    start = time.monotonic()
                    wallet_call(node, "big", "getbalances")
                    first.append(time.monotonic() - start)
                node.stop()
            figures[label] = statistics.median(done)
            print(f"  {label:10s} Done loading {median_ms(done)}; RPC ready {median_ms(ready)}")
            if first:
                print(f"  getbalances, first call after the start: {median_ms(first)}")
        print(f"  the wallet adds {(figures['big wallet'] - figures['no wallet']) * 1000:.0f} ms "
              f"({txcount} transactions)")

        print("\ngetbalances, warm")
        node.start_and_wait(["-wallet=big"])
        warm = []
        for _ in range(max(5, options.runs)):
            start = time.monotonic()
            wallet_call(node, "big", "getbalances")
            warm.append(time.monotonic() - start)
        print(f"  {median_ms(warm)}")
        node.stop()

        print(f"\nrescanblockchain to the tip over {chain.tip_height} blocks (the big wallet: the last {options.big_rescan})")
        for label, args in (("without -blockfilterindex", []), ("with -blockfilterindex", ["-blockfilterindex=1"])):
            node.start_and_wait(["-wallet=big", "-wallet=fresh"] + args)
            if args:
                wait_indexes_synced(node, chain.tip_height, ["basic block filter index"], timeout=3600)
            for wallet, first in (("fresh", 0), ("big", max(0, chain.tip_height - options.big_rescan))):
                times = []
                for _ in range(options.runs):
                    start = time.monotonic()
                    wallet_call(node, wallet, "rescanblockchain", first)
                    times.append(time.monotonic() - start)
                blocks = chain.tip_height - first + 1
                rate = blocks / statistics.median(times)
                print(f"  {label:26s} {wallet:5s} wallet, {blocks} blocks: {rate:8.0f} blocks/s ({median_ms(times)})")
            node.stop()
    finally:
        node.kill()
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
