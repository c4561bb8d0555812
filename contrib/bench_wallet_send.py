#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""sendtoaddress through tarnwick-cli from a wallet of many coins: a regtest node, a wallet given
--coins coins of 0.01 on as many fresh addresses of one kind, then --count payments timed from the
client's start to its exit (listing, selection among all the coins, signing, commit and the reply).
Printed: each time, the median and the slowest, and whether the median is under 1.5 s.

    contrib/bench_wallet_send.py --tarnwickd build/src/tarnwickd [--coins 10000] [--kind mldsa87] [--count 11]

Not a test: it prints figures and exits 0 unless the node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_wallet_send.py ...`.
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
from test_framework.test_node import MINING_ADDRESS, TestNode  # noqa: E402
from test_framework.wallet_build import CliWallet  # noqa: E402

OUTPUTS_PER_TX = 500
# Unconfirmed payments the funder makes before a block confirms them: within the pool's package limits.
PAYMENTS_PER_BLOCK = 4
LIMIT_SECONDS = 1.5


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--coins", type=int, default=10_000, help="coins of the paying wallet")
    parser.add_argument("--kind", default="mldsa87", choices=("mldsa87", "mldsa44", "bech32"), help="their address kind")
    parser.add_argument("--count", type=int, default=11, help="payments to time")
    parser.add_argument("--tmpdir", help="directory for the node (default: a new temporary one)")
    options = parser.parse_args()

    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_bench_wallet_send_")
    port_base = PORT_MIN + 900 * 20 + 600 + os.getpid() % 200 * 2
    node = TestNode(0, tmpdir, os.path.abspath(options.tarnwickd), port_base)
    # Funding thousands of outputs takes minutes on an unoptimised build.
    node.timeout = 3600
    node.start_and_wait(["-fallbackfee=0.0002", "-keypool=1"])
    try:
        for name in ("funder", "payer"):
            node.rpc("createwallet", name)
        funder, payer = CliWallet(node, "funder"), CliWallet(node, "payer")
        blocks = options.coins // 5000 + 2
        node.generate(blocks, address=funder("getnewaddress"))
        node.generate(101)

        # The wallet's own receiving descriptor of the kind, widened at once to as many addresses as coins.
        started = time.monotonic()
        head = {"mldsa87": "mldsa87(", "mldsa44": "mldsa(", "bech32": "wpkh("}[options.kind]
        desc = [d["desc"] for d in payer("listdescriptors", True)["descriptors"]
                if d["desc"].startswith(head) and not d["internal"]][0]
        imported = payer("importdescriptors", [{"desc": desc, "timestamp": "now", "active": True,
                                                "range": [0, options.coins - 1]}])
        assert imported[0]["success"], imported
        addresses = node.rpc("deriveaddresses", desc, [0, options.coins - 1])
        print(f"{options.coins} {options.kind} addresses in {time.monotonic() - started:.1f} s")
        started = time.monotonic()
        for n, first in enumerate(range(0, options.coins, OUTPUTS_PER_TX)):
            chunk = addresses[first:first + OUTPUTS_PER_TX]
            node.rpc_as("sendmany", ["", {address: 0.01 for address in chunk}], path="/wallet/funder")
            if n % PAYMENTS_PER_BLOCK == PAYMENTS_PER_BLOCK - 1:
                node.generate(1)
        node.generate(1)
        coins = len(payer("listunspent"))
        assert coins == options.coins, coins
        print(f"{coins} coins funded in {time.monotonic() - started:.1f} s")

        times = []
        for _ in range(options.count):
            t0 = time.perf_counter()
            txid = payer("sendtoaddress", MINING_ADDRESS, "0.1")
            times.append(time.perf_counter() - t0)
            assert len(txid) == 64, txid
        median = statistics.median(times)
        print("sendtoaddress through tarnwick-cli: " + ", ".join(f"{t:.3f}" for t in times) + " s")
        print(f"median {median:.3f} s, slowest {max(times):.3f} s from {options.coins} {options.kind} coins: "
              f"{'under' if median < LIMIT_SECONDS else 'NOT under'} {LIMIT_SECONDS} s")
    finally:
        node.stop()
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
