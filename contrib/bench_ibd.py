#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Initial block download over loopback, against the same node's -reindex of the same blocks.

A source node holds a generated chain of all four work kinds (tarnwick-blockgen, mined into its data
directory with recent times, so that the syncing node leaves initial download at the end; the coinbases
pay a key of the harness's signer). The last --tx-blocks blocks are mined by the source itself, each
over --txs-per-block transactions the signer made, spending mature coinbases of the chain. A fresh node connects to it and downloads the chain: the time from its start to its tip
reaching the source's is the download time. The syncing node is then restarted with -reindex over the
blocks it stored, and the time to the same tip is the reindex time. Printed: blocks/s and MB/s of the
download (the serialized size of the blocks), both times and their ratio (the aim is a download within
1.25 x the reindex).

    contrib/bench_ibd.py --tarnwickd build-dev/src/tarnwickd [--blocks 10000] [--tx-blocks 1000]
                         [--txs-per-block 2] [--tmpdir DIR]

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
from test_framework.signer import Key, coinbase_output, create_spend  # noqa: E402
from test_framework.test_node import TestNode, wait_until  # noqa: E402

KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]
FEE = 10_000


def wait_for_height(node, height, timeout):
    wait_until(lambda: int(node.rpc("getblockcount")) >= height, timeout, f"node{node.index} at height {height}")


def chain_bytes(node, blocks):
    """The serialized size of the blocks above genesis (block files are allocated ahead, so their
    sizes say nothing)."""
    return sum(int(node.rpc("getblock", node.rpc("getblockhash", h), 1)["size"]) for h in range(1, blocks + 1))


def mine_with_transactions(source, key, tx_blocks, txs_per_block):
    """Mines tx_blocks blocks on the source, each over txs_per_block signed spends of the oldest
    unspent coinbases (mature: the chain below is far longer than 100 blocks). The regtest subsidy
    halves every 150 blocks: coinbases too small to pay the fee are passed over."""
    next_coinbase = 1
    for i in range(tx_blocks):
        for _ in range(txs_per_block):
            while True:
                txid, n, value = coinbase_output(source, next_coinbase)
                next_coinbase += 1
                if value > 2 * FEE:
                    break
            tx = create_spend(key, [(txid, n, value)], [(value - FEE, key.script)])
            source.rpc("sendrawtransaction", tx.serialize().hex())
        source.generate(1, kind=KINDS[i % len(KINDS)], address=key.address)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--blocks", type=int, default=10000)
    parser.add_argument("--tx-blocks", type=int, default=1000, help="blocks at the top that carry transactions")
    parser.add_argument("--txs-per-block", type=int, default=2)
    parser.add_argument("--tmpdir")
    parser.add_argument("--portseed", type=int, default=900)
    parser.add_argument("--timeout", type=float, default=3600)
    args = parser.parse_args()

    tmpdir = args.tmpdir or tempfile.mkdtemp(prefix="tw_bench_ibd_")
    port_base = PORT_MIN + args.portseed * 20
    source = TestNode(0, tmpdir, args.tarnwickd, port_base, ["-maxsigcachesize=1"], timeout=args.timeout)
    sync = TestNode(1, tmpdir, args.tarnwickd, port_base, ["-maxsigcachesize=1"], timeout=args.timeout)
    try:
        key = Key.from_seed("bench_ibd")
        base_blocks = args.blocks - args.tx_blocks
        assert base_blocks > 100 + args.tx_blocks * args.txs_per_block, "too few blocks for mature coinbases"
        start_time = int(time.time()) - args.blocks * DEFAULT_SPACING
        t0 = time.monotonic()
        chain = write_datadir(args.tarnwickd, source.datadir, base_blocks, kinds="mix", start_time=start_time,
                              payout=key.script.hex(), timeout=args.timeout)
        print(f"generated {base_blocks} blocks in {time.monotonic() - t0:.1f} s")
        source.start_and_wait(["-listen=1", f"-bind=127.0.0.1:{source.p2p_port}"])
        assert source.rpc("getbestblockhash") == chain.tip_hash
        t0 = time.monotonic()
        mine_with_transactions(source, key, args.tx_blocks, args.txs_per_block)
        assert int(source.rpc("getblockcount")) == args.blocks
        tip = source.rpc("getbestblockhash")
        print(f"mined {args.tx_blocks} blocks of {args.txs_per_block} signed transactions each in "
              f"{time.monotonic() - t0:.1f} s")
        size = chain_bytes(source, args.blocks)

        t0 = time.monotonic()
        sync.start_and_wait([f"-connect=127.0.0.1:{source.p2p_port}"])
        wait_for_height(sync, args.blocks, args.timeout)
        download = time.monotonic() - t0
        assert sync.rpc("getbestblockhash") == tip
        sync.stop()
        source.stop()

        t0 = time.monotonic()
        sync.start_and_wait(["-reindex", "-connect=0"])
        wait_for_height(sync, args.blocks, args.timeout)
        reindex = time.monotonic() - t0
        assert sync.rpc("getbestblockhash") == tip
        sync.stop()

        print(f"chain: {args.blocks} blocks, {size / 1e6:.1f} MB")
        print(f"download: {download:.2f} s, {args.blocks / download:.0f} blocks/s, {size / 1e6 / download:.2f} MB/s")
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
