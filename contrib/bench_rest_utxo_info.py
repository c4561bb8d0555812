#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""/rest/getutxos with 15 outpoints (JSON and binary, with and without the pool) and
/rest/mempool/contents.json with --count pool entries, on loopback over a keep-alive connection.
Printed: the median and best time of each request kind and the reply size.

A regtest node mines coinbases to the harness's key; fan-out transactions split them into --count
outputs, mined; --count one-input spends of those fill the pool.

    contrib/bench_rest_utxo_info.py --tarnwickd build-dev/src/tarnwickd [--count 10000] [--rounds 20]

Not a test: it prints figures and exits 0 unless the node fails. Run it pinned, e.g.
`taskset -c 4-7 contrib/bench_rest_utxo_info.py ...`.
"""

import argparse
import http.client
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))

from test_framework import signer  # noqa: E402
from test_framework.blocktools import hash_to_hex  # noqa: E402
from test_framework.framework import PORT_MIN  # noqa: E402
from test_framework.test_node import REGTEST_GENESIS_TIME, TestNode  # noqa: E402

FAN_OUT_LIMIT = 2000  # outputs per fan-out transaction, well inside the standard size


def timed(conn, method, path, body=None):
    t0 = time.perf_counter()
    conn.request(method, path, body=body)
    resp = conn.getresponse()
    data = resp.read()
    return time.perf_counter() - t0, resp.status, data


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwickd", required=True)
    parser.add_argument("--count", type=int, default=10000, help="pool entries")
    parser.add_argument("--rounds", type=int, default=20, help="requests of each kind, taken in turn")
    options = parser.parse_args()

    tmpdir = tempfile.mkdtemp(prefix="tw_bench_rest_utxo_info_")
    port_base = PORT_MIN + 900 * 20 + 400 + os.getpid() % 200 * 2
    node = TestNode(0, tmpdir, os.path.abspath(options.tarnwickd), port_base)
    now = REGTEST_GENESIS_TIME + 3600
    node.start_and_wait([f"-mocktime={now}", "-rest", "-maxmempool=1000", "-checkmempool=0"])
    try:
        started = time.monotonic()
        key = signer.Key.from_seed("bench_rest_utxo_info")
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
        pool = []
        for txid, n, value in coins:
            tx = signer.create_spend(key, [(txid, n, value)], [(value - 2_000, key.script)])
            pool.append(node.rpc("sendrawtransaction", tx.serialize().hex()))
        assert node.rpc("getmempoolinfo")["size"] == options.count
        print(f"{options.count} pool entries (built in {time.monotonic() - started:.1f} s, not measured)")

        # Eight confirmed outputs (spent in the pool), seven pool outputs.
        chain_items = [f"{txid}-{n}" for txid, n, _ in coins[:8]]
        pool_items = [f"{txid}-0" for txid in pool[:7]]
        items = "/".join(chain_items + pool_items)
        body = b"\x01\x0f" + b"".join(bytes.fromhex(t)[::-1] + struct.pack("<I", n) for t, n in
                                      [(c[0], c[1]) for c in coins[:8]] + [(p, 0) for p in pool[:7]])
        cases = [
            ("getutxos 15 .json", "GET", f"/rest/getutxos/{items}.json", None),
            ("getutxos 15 pool .json", "GET", f"/rest/getutxos/checkmempool/{items}.json", None),
            ("getutxos 15 pool .bin", "POST", "/rest/getutxos.bin", body),
            ("mempool contents", "GET", "/rest/mempool/contents.json", None),
            ("mempool txids", "GET", "/rest/mempool/contents.json?verbose=false", None),
        ]
        conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=120)
        times = {name: [] for name, *_ in cases}
        sizes = {}
        for name, method, path, data in cases:
            timed(conn, method, path, data)
        for _ in range(options.rounds):
            for name, method, path, data in cases:
                seconds, status, reply = timed(conn, method, path, data)
                if status != 200:
                    raise RuntimeError(f"{name}: status {status}: {reply[:200]!r}")
                times[name].append(seconds)
                sizes[name] = len(reply)
        for name, values in times.items():
            print(f"{name:24} median {statistics.median(values) * 1000:8.3f} ms   best {min(values) * 1000:8.3f} ms   "
                  f"{sizes[name]} bytes")
        conn.close()
    finally:
        node.stop()
        shutil.rmtree(tmpdir, ignore_errors=True)


if __name__ == "__main__":
    main()
