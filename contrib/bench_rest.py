#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A full block over REST on loopback: /rest/block/<hash>.bin, .hex and .json, each request on a
keep-alive connection, against getblock verbosity 3 over JSON-RPC. Printed: the median and best time
of each, and the ratio of the JSON endpoint to getblock verbosity 3.

A regtest node mines coinbases to the harness's key; fan-out transactions split them into --count
outputs; --count one-input key-hash witness spends of those are sent and mined into one block.

    contrib/bench_rest.py --tarnwickd build-dev/src/tarnwickd [--count 4000] [--rounds 20] [--tmpdir DIR]

Not a test: it prints figures and exits 0 unless the node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_rest.py ...`.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework import signer  # noqa: E402
from test_framework.blocktools import hash_to_hex  # noqa: E402
from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.test_node import REGTEST_GENESIS_TIME, TestNode  # noqa: E402

FAN_OUT_LIMIT = 2000  # outputs per fan-out transaction, well inside the standard size


def timed(conn, method, path, body=None, headers=None):
    """(seconds, status, body) of one request on the kept-alive connection."""
    t0 = time.perf_counter()
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    return time.perf_counter() - t0, resp.status, data


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--count", type=int, default=4000, help="spends in the block")
    parser.add_argument("--rounds", type=int, default=20, help="requests of each kind, taken in turn")
    parser.add_argument("--tmpdir", help="directory for the node (default: a new temporary one)")
    options = parser.parse_args()

    tmpdir = options.tmpdir or tempfile.mkdtemp(prefix="tw_bench_rest_")
    port_base = PORT_MIN + 900 * 20 + os.getpid() % 200 * 2
    node = TestNode(0, tmpdir, os.path.abspath(options.tarnwickd), port_base)
    now = REGTEST_GENESIS_TIME + 3600
    node.start_and_wait([f"-mocktime={now}", "-rest", "-maxmempool=1000", "-checkmempool=0"])
    try:
        # A kept --tmpdir already holds the block: a second run measures without building it again.
        marker = os.path.join(tmpdir, "bench_rest_block.txt")
        started = time.monotonic()
        if os.path.exists(marker):
            with open(marker, encoding="utf-8") as f:
                block_hash = f.read().strip()
        else:
            key = signer.Key.from_seed("bench_rest")
            fan_outs = -(-options.count // FAN_OUT_LIMIT)
            node.generate(fan_outs, address=key.address)
            node.generate(signer.COINBASE_MATURITY)
            coins = []
            for height in range(1, fan_outs + 1):
                txid, n, value = signer.coinbase_output(node, height)
                outputs = min(FAN_OUT_LIMIT, options.count - len(coins))
                each = (value - 10_000_000) // outputs
                fan = signer.create_spend(key, [(txid, n, value)], [(each, key.script)] * outputs)
                node.rpc("sendrawtransaction", fan.serialize().hex(), 0)
                coins += [(hash_to_hex(fan.txid()), i, each) for i in range(outputs)]
            node.generate(1)
            for txid, n, value in coins:
                tx = signer.create_spend(key, [(txid, n, value)], [(value - 2_000, key.script)])
                node.rpc("sendrawtransaction", tx.serialize().hex())
            block_hash = node.generate(1)[0]
            with open(marker, "w", encoding="utf-8") as f:
                f.write(block_hash)
        info = node.rpc("getblock", block_hash, 1)
        print(f"block {block_hash}: {len(info['tx'])} transactions, {info['size']} bytes, weight {info['weight']}"
              f" (built in {time.monotonic() - started:.1f} s, not measured)")

        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=120)
        rpc_headers = {"Authorization": node.auth_header(), "Content-Type": "application/json"}
        rpc_body = json.dumps({"method": "getblock", "params": [block_hash, 3], "id": 1})
        cases = [
            ("rest .bin", "GET", f"/rest/block/{block_hash}.bin", None, None),
            ("rest .hex", "GET", f"/rest/block/{block_hash}.hex", None, None),
            ("rest .json", "GET", f"/rest/block/{block_hash}.json", None, None),
            ("rpc getblock 3", "POST", "/", rpc_body, rpc_headers),
        ]
        # Rounds take the cases in turn, so that a change in the machine's load touches each alike.
        times = {name: [] for name, *_ in cases}
        sizes = {}
        for name, method, path, body, headers in cases:
            timed(conn, method, path, body, headers)  # warm the file cache and the connection
        for _ in range(options.rounds):
            for name, method, path, body, headers in cases:
                seconds, status, data = timed(conn, method, path, body, headers)
                if status != 200:
                    raise RuntimeError(f"{name}: status {status}: {data[:200]!r}")
                times[name].append(seconds)
                sizes[name] = len(data)
        medians = {name: statistics.median(values) for name, values in times.items()}
        for name, values in times.items():
            print(f"{name:16} median {medians[name] * 1000:8.2f} ms   best {min(values) * 1000:8.2f} ms   "
                  f"{sizes[name]} bytes")
        print(f"rest .json / getblock 3 over RPC: {medians['rest .json'] / medians['rpc getblock 3']:.2f}")
        conn.close()
    finally:
        node.stop()
        if not options.tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
