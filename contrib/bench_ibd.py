#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Initial block download over loopback, against the same node's -reindex of the same blocks.

A source node holds a generated chain of coinbase-only blocks of all four work kinds (tarnwick-blockgen,
mined into its data directory with recent times, so that the syncing node leaves initial download at
the end). A fresh node connects to it and downloads the chain: the time from its start to its tip
reaching the source's is the download time. The syncing node is then restarted with -reindex over the
blocks it stored, and the time to the same tip is the reindex time. Printed: blocks/s of the download,
both times and their ratio (the aim is a download within 1.25 x the reindex).

    contrib/bench_ibd.py --tarnwickd build-dev/src/tarnwickd [--blocks 10000] [--tmpdir DIR]

Not a test: it prints figures and exits 0 unless a node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_ibd.py ...`.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework.blockgen import DEFAULT_SPACING, write_datadir  # noqa: E402
from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.test_node import TestNode, wait_until  # noqa: E402


def wait_for_height(node, height, timeout):
    wait_until(lambda: int(node.rpc("getblockcount")) >= height, timeout, f"node{node.index} at height {height}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--blocks", type=int, default=10000)
    parser.add_argument("--tmpdir")
    parser.add_argument("--portseed", type=int, default=900)
    parser.add_argument("--timeout", type=float, default=3600)
    args = parser.parse_args()

    tmpdir = args.tmpdir or tempfile.mkdtemp(prefix="tw_bench_ibd_")
    port_base = PORT_MIN + args.portseed * 20
    source = TestNode(0, tmpdir, args.tarnwickd, port_base, ["-maxsigcachesize=1"], timeout=args.timeout)
    sync = TestNode(1, tmpdir, args.tarnwickd, port_base, ["-maxsigcachesize=1"], timeout=args.timeout)
    try:
        start_time = int(time.time()) - args.blocks * DEFAULT_SPACING
        t0 = time.monotonic()
        chain = write_datadir(args.tarnwickd, source.datadir, args.blocks, kinds="mix", start_time=start_time,
                              timeout=args.timeout)
        print(f"generated {args.blocks} blocks in {time.monotonic() - t0:.1f} s")
        source.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
        assert source.rpc("getbestblockhash") == chain.tip_hash

        t0 = time.monotonic()
        sync.start_and_wait([f"-connect=127.0.0.1:{source.p2p_port}"])
        wait_for_height(sync, args.blocks, args.timeout)
        download = time.monotonic() - t0
        assert sync.rpc("getbestblockhash") == chain.tip_hash
        sync.stop()
        source.stop()

        t0 = time.monotonic()
        sync.start_and_wait(["-reindex", "-connect=0"])
        wait_for_height(sync, args.blocks, args.timeout)
        reindex = time.monotonic() - t0
        assert sync.rpc("getbestblockhash") == chain.tip_hash
        sync.stop()

        print(f"download: {download:.2f} s, {args.blocks / download:.0f} blocks/s")
        print(f"reindex:  {reindex:.2f} s, {args.blocks / reindex:.0f} blocks/s")
        print(f"download / reindex: {download / reindex:.2f} (aim: at most 1.25)")
    finally:
        for node in (source, sync):
            node.kill()
        if not args.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
